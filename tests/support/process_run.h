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
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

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

// A program running in the background: what it printed so far, and waits for
// a text to appear (or for it to end).
class Background {
public:
    Background(const QString &program, const QStringList &args, const QProcessEnvironment &env)
        : m_program(program), m_args(args)
    {
        m_process.setProcessEnvironment(env);
        m_process.start(program, args);
        m_process.waitForStarted(30000);
    }
    ~Background()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(30000);
        }
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // What it has printed on stdout so far.
    QStringList outLines()
    {
        collect();
        return lines(m_out);
    }

    // Until stdout (or stderr) holds `text` `times` times, or the process ends.
    bool waitForOut(const QString &text, int times = 1) { return waitFor(&m_out, text, times); }
    bool waitForErr(const QString &text, int times = 1) { return waitFor(&m_err, text, times); }
    // Until stderr has the line of a station step that has ended: "  NAME  OUTCOME (..)".
    bool waitForStep(const QString &step) { return waitFor(&m_err, QStringLiteral("\n  %1").arg(step, -14), 1); }

    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(30000);
        collect();
    }
    // The run to its end, stdin closed first.
    Run finish()
    {
        m_process.closeWriteChannel();
        // waitForFinished() is false for a process that has already ended.
        const bool finished = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(120000);
        collect();
        Run run;
        run.program = m_program;
        run.args = m_args;
        run.out = m_out;
        run.err = m_err;
        run.crashed = !finished || m_process.exitStatus() != QProcess::NormalExit;
        run.exitCode = m_process.exitCode();
        return run;
    }
    QString describe() const
    {
        return QStringLiteral("%1 %2 (running: %3)\n--- stdout:\n%4\n--- stderr:\n%5")
            .arg(QFileInfo(m_program).fileName(), m_args.join(QLatin1Char(' ')),
                 running() ? QStringLiteral("yes") : QStringLiteral("no"), QString::fromUtf8(m_out),
                 QString::fromUtf8(m_err));
    }

private:
    void collect()
    {
        m_out += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
    }
    bool waitFor(QByteArray *buffer, const QString &text, int times)
    {
        const QByteArray needle = text.toUtf8();
        auto found = [&] {
            collect();
            // A line start for the first line too.
            const QByteArray lines = '\n' + *buffer;
            int count = 0;
            for (int at = lines.indexOf(needle); at >= 0; at = lines.indexOf(needle, at + 1))
                ++count;
            return count >= times;
        };
        // The bound only keeps a broken run from hanging the suite.
        const bool settled = QTest::qWaitFor([&] { return found() || !running(); }, 60000);
        return settled && found();
    }

    QString m_program;
    QStringList m_args;
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

// The sample files (images, EDID tables, keys) uvccap-make-samples writes,
// made in `dir` once the programs the suite runs (`programs`, and the sample
// maker itself) are found built beside the test. False with the reason in `why`.
inline bool makeSamples(const QTemporaryDir &dir, QString *why,
                        const QStringList &programs = {QStringLiteral("uvccap"), QStringLiteral("uvccap-sim")})
{
    if (!dir.isValid()) {
        *why = QStringLiteral("no folder for the samples: ") + dir.errorString();
        return false;
    }
    const QString maker = binPath(QStringLiteral("uvccap-make-samples"));
    for (const QString &program : programs + QStringList{QFileInfo(maker).fileName()}) {
        if (!QFileInfo(binPath(program)).isExecutable()) {
            *why = binPath(program) + QStringLiteral(" is not built");
            return false;
        }
    }
    const Run made = runProgram(maker, {dir.path()}, QProcessEnvironment::systemEnvironment());
    if (!made.exited(0)) {
        *why = made.describe(0);
        return false;
    }
    return true;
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
