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

// A test's own unit folder: the "run" folder the programs keep their runtime
// files and the device lock in, and the `more` folders a suite wants beside it.
inline bool makeUnitFolder(const QTemporaryDir &dir, const QStringList &more = QStringList())
{
    if (!dir.isValid())
        return false;
    for (const QString &name : QStringList{QStringLiteral("run")} + more)
        if (!QDir().mkpath(dir.filePath(name)))
            return false;
    return true;
}

// The same for a station's line folder, and the environment of a unit there.
inline bool makeUnitFolder(const QTemporaryDir &dir, const QString &latency, QProcessEnvironment *env)
{
    if (!makeUnitFolder(dir))
        return false;
    *env = unitEnvironment(dir.path(), latency);
    return true;
}

// Sets (or, with a null value, unsets) an environment variable of this
// process for the scope.
class ScopedVariable {
public:
    ScopedVariable(const char *name, const QString &value)
        : m_name(name), m_saved(qgetenv(name)), m_wasSet(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, QFile::encodeName(value));
    }
    ~ScopedVariable()
    {
        if (m_wasSet)
            qputenv(m_name, m_saved);
        else
            qunsetenv(m_name);
    }
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

private:
    const char *m_name;
    QByteArray m_saved;
    bool m_wasSet;
};

// A program built beside the test.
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
