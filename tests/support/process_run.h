// One program run to its end in the end-to-end suites (uvccap, uvccap-sim and
// the other programs built beside the test): what it was asked, how it ended,
// what it printed, and how a failed check shows all of that.
#pragma once

#include "unit_environment.h"

#include <QByteArray>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtTest>

struct Run {
    QString program;
    QStringList args;
    int exitCode = -1;
    bool crashed = true; // also when it never started, was killed by a signal or timed out
    QByteArray out;
    QByteArray err;

    QStringList outLines() const { return lines(out); }
    QStringList errLines() const { return lines(err); }

    bool exited(int code) const { return !crashed && exitCode == code; }

    // For failure messages: the command, how it ended, what it printed. An
    // EDID table or an image on stdout would only garble the log.
    QString describe(int expected = -1) const
    {
        auto shown = [](const QByteArray &bytes) {
            for (char c : bytes) {
                const auto byte = static_cast<unsigned char>(c);
                if ((byte < 0x20 && c != '\n' && c != '\r' && c != '\t') || byte == 0x7F)
                    return QStringLiteral("<%1 bytes, binary>").arg(bytes.size());
            }
            const int cap = 4000;
            if (bytes.size() <= cap)
                return QString::fromUtf8(bytes);
            return QString::fromUtf8(bytes.left(cap)) + QStringLiteral("\n<%1 bytes more>").arg(bytes.size() - cap);
        };
        return QStringLiteral("%1 %2: %3%4\n--- stdout:\n%5\n--- stderr:\n%6")
            .arg(QFileInfo(program).fileName(), args.join(QLatin1Char(' ')),
                 crashed ? QStringLiteral("crashed, killed by a signal or timed out")
                         : QStringLiteral("exit %1").arg(exitCode),
                 expected >= 0 ? QStringLiteral(" (expected %1)").arg(expected) : QString(), shown(out), shown(err));
    }

    // The "error" of the run's JSON document, or why there is none.
    QString jsonError() const
    {
        const QJsonDocument document = QJsonDocument::fromJson(out);
        if (!document.isObject())
            return QStringLiteral("<no JSON document>");
        return document.object().value(QStringLiteral("error")).toString(QStringLiteral("<no \"error\">"));
    }
};

// How runProgram sets the process up beyond its stdin.
struct RunOptions {
    QString stdoutPath;       // the program's stdout is this file (a device, a terminal); `out` stays empty then
    QString workingDirectory; // empty: the test's own
    int timeoutMs = 120000;   // then the program is killed and counts as crashed
};

// `program` run to its end with `args` in `env`, fed `input` on stdin (then
// end of file; a program that stops reading early is no error here).
inline Run runProgram(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                      const QByteArray &input = QByteArray(), const RunOptions &options = RunOptions())
{
    Run run;
    run.program = program;
    run.args = args;
    QProcess process;
    process.setProcessEnvironment(env);
    if (!options.stdoutPath.isEmpty())
        process.setStandardOutputFile(options.stdoutPath);
    if (!options.workingDirectory.isEmpty())
        process.setWorkingDirectory(options.workingDirectory);
    process.start(program, args);
    if (!process.waitForStarted(30000)) {
        run.err = process.errorString().toUtf8();
        return run;
    }
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(options.timeoutMs);
    if (!finished) {
        process.kill();
        process.waitForFinished(30000);
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    run.crashed = !finished || process.exitStatus() != QProcess::NormalExit;
    run.exitCode = process.exitCode();
    return run;
}

// A run that must end with `code`; `run` is evaluated once, so it may be the call itself.
#define EXPECT_EXIT(run, code)                                                                                         \
    do {                                                                                                               \
        const Run &expectExitRun_ = (run);                                                                             \
        const int expectExitCode_ = (code);                                                                            \
        QVERIFY2(expectExitRun_.exited(expectExitCode_), qPrintable(expectExitRun_.describe(expectExitCode_)));       \
    } while (false)

// uvccap-sim, which must succeed: through the suite's own `simTool(QStringList)`.
#define SIM(...)                                                                                                       \
    do {                                                                                                               \
        const Run sim_ = simTool(QStringList{__VA_ARGS__});                                                            \
        QVERIFY2(sim_.exited(0), qPrintable(sim_.describe(0)));                                                        \
    } while (false)
