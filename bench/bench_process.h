// Running the project's programs from a benchmark: to its end, stderr passed
// through, stdout kept; and the files they are given. Header-only, shared by
// the benchmark programs.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <algorithm>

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
