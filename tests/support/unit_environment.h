// Running uvccap and uvccap-sim in the end-to-end suites. The environment:
// a simulated unit of the test's own (its state file in `root`), a runtime
// folder and a device lock folder of its own (both `root`/run), and the
// latencies asked for.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QString>
#include <QStringList>

inline QProcessEnvironment unitEnvironment(const QString &root, const QString &latency)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("UVCCAP_SIM_STATE"), QDir(root).filePath(QStringLiteral("sim.state")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir(root).filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("UVCCAP_LOCK_DIR"), QDir(root).filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("UVCCAP_SIM_LATENCY"), latency);
    return env;
}

// A program built beside the test.
// A test's own line folder with the "run" folder the programs keep their
// runtime files in, and the environment of a unit there.
inline bool makeUnitFolder(const QTemporaryDir &dir, const QString &latency, QProcessEnvironment *env)
{
    if (!dir.isValid() || !QDir().mkpath(dir.filePath(QStringLiteral("run"))))
        return false;
    *env = unitEnvironment(dir.path(), latency);
    return true;
}

inline QString binPath(const QString &name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

// A program's output as its lines, without the empty one after the last newline.
inline QStringList lines(const QByteArray &text)
{
    QStringList result = QString::fromUtf8(text).split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

// The station's record at `path`, one object a line; none when it does not exist.
inline QList<QJsonObject> recordLines(const QString &path)
{
    QFile file(path);
    QList<QJsonObject> result;
    if (file.open(QIODevice::ReadOnly))
        for (const QString &line : lines(file.readAll()))
            result << QJsonDocument::fromJson(line.toUtf8()).object();
    return result;
}
