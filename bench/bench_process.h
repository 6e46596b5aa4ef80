// Running the project's programs from a benchmark: to its end, stderr passed
// through, stdout kept; and the files they are given. Header-only, shared by
// the benchmark programs.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Writes `bytes` as the whole file; false when it could not.
inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// True when the program ran to a normal exit with status 0 within two minutes.
inline bool runTool(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                    int *exitCode = nullptr, QByteArray *out = nullptr)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForFinished(120000))
        return false;
    if (exitCode)
        *exitCode = process.exitCode();
    if (out)
        *out = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The value of "--runs N" among a benchmark's arguments, at least 1.
inline int runsOption(const QStringList &arguments, int fallback)
{
    int runs = fallback;
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--runs") && i + 1 < arguments.size())
            runs = std::max(1, arguments[++i].toInt());
    }
    return runs;
}

// One unit of `uvccap station --json`: its whole cycle and its capture burn's
// step, in milliseconds (the burn 0 when the step did not run).
struct UnitTimes {
    double cycleMs = 0;
    double burnMs = 0;
};

inline UnitTimes firstUnitTimes(const QByteArray &stationJson)
{
    const QJsonObject unit =
        QJsonDocument::fromJson(stationJson).object().value(QStringLiteral("units")).toArray().at(0).toObject();
    UnitTimes times;
    times.cycleMs = unit.value(QStringLiteral("duration_ms")).toDouble();
    for (const QJsonValue &step : unit.value(QStringLiteral("steps")).toArray()) {
        if (step.toObject().value(QStringLiteral("step")).toString() == QLatin1String("capture_burn"))
            times.burnMs = step.toObject().value(QStringLiteral("duration_ms")).toDouble();
    }
    return times;
}

// A measured run of a program: whether it exited 0, its wall time, its peak
// resident memory (0 when unknown) and, when kept, its stdout.
struct Measured {
    bool ok = false;
    double seconds = 0;
    double peakMb = 0;
    QByteArray out;
};

// Where measure() takes a program's peak memory from: the kernel's account
// of the child (wait4), or GNU time run between them. A child forked from a
// process starts with that process's resident pages in its peak (wait4's
// ru_maxrss keeps them across the exec): after a large part of a benchmark
// they outweigh the program's own, and GNU time, small, forks the measured
// one and tells its peak; without /usr/bin/time the peak is 0.
enum class PeakFrom { Kernel, GnuTime };

// The program run to its end, its stdout kept or, with `keepOut` false, on
// /dev/null: its wall time and its peak resident memory.
inline Measured measure(const QString &program, const QStringList &args, PeakFrom peakFrom = PeakFrom::Kernel,
                        bool keepOut = true)
{
    Measured m;
    QTemporaryDir dir;
    const QByteArray outFile =
        keepOut ? QFile::encodeName(dir.filePath(QStringLiteral("out"))) : QByteArray("/dev/null");
    const QString peakFile = dir.filePath(QStringLiteral("peak"));
    const QString gnuTime = QStringLiteral("/usr/bin/time");
    const bool timed = peakFrom == PeakFrom::GnuTime && QFileInfo(gnuTime).isExecutable();
    std::vector<QByteArray> argBytes;
    if (timed) {
        for (const QString &a : {gnuTime, QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("-o"), peakFile})
            argBytes.push_back(QFile::encodeName(a));
    }
    argBytes.push_back(QFile::encodeName(program));
    for (const QString &a : args)
        argBytes.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    QElapsedTimer timer;
    std::fflush(stdout); // a child's copy of the buffer would print it twice
    timer.start();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!freopen(outFile.constData(), "w", stdout))
            _exit(127);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
        return m;
    m.seconds = double(timer.nsecsElapsed()) / 1e9;
    if (peakFrom == PeakFrom::Kernel) {
        m.peakMb = double(usage.ru_maxrss) / 1024.0;
    } else {
        QFile peak(peakFile);
        if (timed && peak.open(QIODevice::ReadOnly))
            m.peakMb = QString::fromUtf8(peak.readAll()).trimmed().section(QLatin1Char('\n'), -1).toDouble() / 1024.0;
    }
    QFile out(QString::fromLocal8Bit(outFile));
    if (keepOut && out.open(QIODevice::ReadOnly))
        m.out = out.readAll();
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

// A psql script of `statements` with \timing on and their rows thrown away.
inline QByteArray timedScript(const QStringList &statements)
{
    QByteArray text = "\\timing on\n\\o /dev/null\n";
    for (const QString &s : statements)
        text += s.toUtf8() + (s.endsWith(QLatin1Char(';')) ? "\n" : ";\n");
    return text;
}

// psql's arguments to run `script` on `database`, stopping at its first error.
inline QStringList psqlArguments(const QString &host, int port, const QString &user, const QString &database,
                                 const QString &script)
{
    return {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-h"), host, QStringLiteral("-p"),
            QString::number(port), QStringLiteral("-U"), user, QStringLiteral("-d"), database,
            QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-f"), script};
}

// The sum of the times of psql's \timing in its output, in ms.
inline double timedMs(const QByteArray &psqlOut)
{
    static const QRegularExpression timing(QStringLiteral("^Time: ([0-9.]+) ms"), QRegularExpression::MultilineOption);
    double ms = 0;
    for (auto it = timing.globalMatch(QString::fromUtf8(psqlOut)); it.hasNext();)
        ms += it.next().captured(1).toDouble();
    return ms;
}
