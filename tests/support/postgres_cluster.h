// A private PostgreSQL server for one test suite: Debian's server binaries
// (/usr/lib/postgresql/<version>/bin) run a cluster of their own in a
// temporary folder, reachable only on a Unix socket in that folder (no TCP
// listener), with trust authentication for its one user. A suite starts it
// in initTestCase and stops it in cleanupTestCase (the destructor stops it
// too), so `ctest -j` runs suites side by side and no server outlives its
// suite; a watcher process stops the server and removes the folder should
// the suite itself be killed.
//
//     PostgresCluster pg;
//     if (!pg.start())
//         QSKIP(qPrintable(pg.unavailable()));  // only where PostgreSQL is not installed
//     QVERIFY2(pg.ready(), qPrintable(pg.error()));
//     ... pg.uri(), or host()/database()/user() for QSqlDatabase ...
//     QVERIFY2(pg.restart(), qPrintable(pg.error()));
//
// start() also sets UVCCAP_TEST_POSTGRES_URI for the processes the suite
// starts (stop() puts back what it was). initdb and the server refuse to run as root: as root, every server
// command runs as `nobody` (through runuser, else setpriv) on a folder that
// user owns.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QVersionNumber>

#include <algorithm>
#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

class PostgresCluster {
public:
    static constexpr const char *kUriVariable = "UVCCAP_TEST_POSTGRES_URI";

    explicit PostgresCluster(QString database = QStringLiteral("line")) : m_database(std::move(database)) {}
    ~PostgresCluster() { stop(); }
    PostgresCluster(const PostgresCluster &) = delete;
    PostgresCluster &operator=(const PostgresCluster &) = delete;

    // The folder of initdb and pg_ctl, newest version first; "" when
    // PostgreSQL's server is not installed. UVCCAP_TEST_POSTGRES_BIN chooses
    // another folder.
    static QString binDir()
    {
        const QString chosen = qEnvironmentVariable("UVCCAP_TEST_POSTGRES_BIN");
        if (!chosen.isEmpty())
            return hasServer(chosen) ? chosen : QString();
        QDir root(QStringLiteral("/usr/lib/postgresql"));
        QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        std::sort(versions.begin(), versions.end(), [](const QString &a, const QString &b) {
            return QVersionNumber::fromString(a) > QVersionNumber::fromString(b);
        });
        for (const QString &v : versions) {
            const QString bin = root.filePath(v + QStringLiteral("/bin"));
            if (hasServer(bin))
                return bin;
        }
        return QString();
    }

    // Makes the cluster, starts the server and creates the database. False
    // with unavailable() set when PostgreSQL is not there to run (the suite
    // skips), with error() set when it is there but failed (the suite fails).
    bool start()
    {
        if (m_dir)
            return ready();
        m_bin = binDir();
        if (m_bin.isEmpty()) {
            m_unavailable = QStringLiteral("PostgreSQL's server is not installed (no /usr/lib/postgresql/*/bin/initdb "
                                           "and pg_ctl); the set-up (scripts/test) installs the Debian package "
                                           "postgresql");
            return false;
        }
        if (::geteuid() == 0) {
            const passwd *pw = ::getpwnam("nobody");
            if (!pw)
                return failed(QStringLiteral("running as root and there is no user 'nobody' to run the server as"));
            m_uid = pw->pw_uid;
            m_gid = pw->pw_gid;
            m_runAs = runAsNobody();
            if (m_runAs.isEmpty())
                return failed(QStringLiteral("running as root and neither runuser nor setpriv is there to run the "
                                             "server as 'nobody'"));
        }
        // The socket's path must stay under the 107 bytes of sun_path: a
        // short folder in the temporary folder, else /tmp.
        QString base = QDir::tempPath();
        if (base.size() > 60)
            base = QStringLiteral("/tmp");
        m_dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/uvccap-pg-XXXXXX"));
        if (!m_dir->isValid())
            return failed(QStringLiteral("cannot make a temporary folder in %1: %2").arg(base, m_dir->errorString()));
        m_folder = m_dir->path();
        if (::geteuid() == 0 && ::chown(QFile::encodeName(m_folder).constData(), m_uid, m_gid) != 0)
            return failed(QStringLiteral("cannot give %1 to 'nobody'").arg(m_folder));
        ::chmod(QFile::encodeName(m_folder).constData(), 0700);
        watchOverTheSuite();
        if (!run(serverCommand(QStringLiteral("initdb"),
                               {QStringLiteral("-D"), dataDir(), QStringLiteral("-A"), QStringLiteral("trust"),
                                QStringLiteral("-U"), m_user, QStringLiteral("-E"), QStringLiteral("UTF8"),
                                QStringLiteral("--locale=C"), QStringLiteral("--no-sync")})))
            return false;
        // The same as `-c listen_addresses='' -k FOLDER` on the command
        // line, kept with the cluster so that a restart has them too.
        QFile conf(dataDir() + QStringLiteral("/postgresql.conf"));
        if (!conf.open(QIODevice::Append) ||
            conf.write(QStringLiteral("\nlisten_addresses = ''\nunix_socket_directories = '%1'\nport = %2\n%3")
                           .arg(m_folder)
                           .arg(m_port)
                           .arg(m_settings.isEmpty() ? QString() : m_settings.join(QLatin1Char('\n')) + QLatin1Char('\n'))
                           .toUtf8()) < 0)
            return failed(QStringLiteral("cannot write %1: %2").arg(conf.fileName(), conf.errorString()));
        conf.close();
        if (!startServer())
            return false;
        if (!run(clientCommand(QStringLiteral("createdb"),
                               {QStringLiteral("-h"), m_folder, QStringLiteral("-p"), QString::number(m_port),
                                QStringLiteral("-U"), m_user, m_database})))
            return false;
        m_previousUri = qgetenv(kUriVariable);
        m_hadPreviousUri = qEnvironmentVariableIsSet(kUriVariable);
        qputenv(kUriVariable, uri().toUtf8());
        m_ready = true;
        return true;
    }

    bool ready() const { return m_ready && m_running; }
    // Lines of postgresql.conf the cluster gets beside its own (before
    // start), e.g. "wal_level = logical".
    void setSettings(const QStringList &lines) { m_settings = lines; }
    QString unavailable() const { return m_unavailable; }
    QString error() const { return m_error; }

    // postgresql:///DB?host=SOCKETFOLDER&user=USER (a libpq URI).
    QString uri() const
    {
        return QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(m_database, m_folder, m_user);
    }
    QString host() const { return m_folder; } // the socket's folder, libpq's `host`
    int port() const { return m_port; }
    QString database() const { return m_database; }
    QString user() const { return m_user; }
    QString folder() const { return m_folder; }
    QString logFile() const { return m_folder + QStringLiteral("/server.log"); }

    // Stops the server (a fast shutdown: clients are cut off, what they
    // committed stays) and starts it again on the same cluster.
    bool restart() { return stopServer() && startServer(); }
    // Stops the server as a crash would (an immediate shutdown: no
    // checkpoint, what is not on the disk is gone) and starts it again,
    // replaying its log.
    bool crashAndStart() { return stopServer(QStringLiteral("immediate")) && startServer(); }

    bool stopServer(const QString &mode = QStringLiteral("fast"))
    {
        if (!m_running)
            return true;
        if (!run(serverCommand(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), dataDir(), QStringLiteral("-w"),
                                                          QStringLiteral("-t"), QStringLiteral("60"),
                                                          QStringLiteral("-m"), mode, QStringLiteral("stop")})))
            return false;
        m_running = false;
        return true;
    }

    bool startServer()
    {
        if (m_running)
            return true;
        if (!run(serverCommand(QStringLiteral("pg_ctl"),
                               {QStringLiteral("-D"), dataDir(), QStringLiteral("-l"), logFile(), QStringLiteral("-w"),
                                QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("start")})))
            return false;
        m_running = true;
        return true;
    }

    // Stops the server at once and removes the cluster. The destructor
    // calls it; safe to call twice.
    void stop()
    {
        if (!m_dir)
            return;
        if (m_running)
            run(serverCommand(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), dataDir(), QStringLiteral("-w"),
                                                         QStringLiteral("-m"), QStringLiteral("immediate"),
                                                         QStringLiteral("stop")}));
        m_running = false;
        if (m_watcher) {
            m_watcher->kill();
            m_watcher->waitForFinished(5000);
            m_watcher.reset();
        }
        if (m_ready && qEnvironmentVariable(kUriVariable) == uri()) {
            if (m_hadPreviousUri)
                qputenv(kUriVariable, m_previousUri);
            else
                qunsetenv(kUriVariable);
        }
        m_ready = false;
        m_dir.reset(); // removes the folder
    }

private:
    static bool hasServer(const QString &bin)
    {
        return QFileInfo(bin + QStringLiteral("/initdb")).isExecutable() &&
               QFileInfo(bin + QStringLiteral("/pg_ctl")).isExecutable() &&
               QFileInfo(bin + QStringLiteral("/createdb")).isExecutable();
    }

    // How root runs a command as `nobody`: runuser, else setpriv.
    QStringList runAsNobody() const
    {
        for (const QString &dir : {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"),
                                   QStringLiteral("/bin")}) {
            if (QFileInfo(dir + QStringLiteral("/runuser")).isExecutable())
                return {dir + QStringLiteral("/runuser"), QStringLiteral("-u"), QStringLiteral("nobody"),
                        QStringLiteral("--")};
        }
        for (const QString &dir : {QStringLiteral("/usr/bin"), QStringLiteral("/bin")}) {
            if (QFileInfo(dir + QStringLiteral("/setpriv")).isExecutable())
                return {dir + QStringLiteral("/setpriv"), QStringLiteral("--reuid=%1").arg(m_uid),
                        QStringLiteral("--regid=%1").arg(m_gid), QStringLiteral("--clear-groups"),
                        QStringLiteral("--")};
        }
        return {};
    }

    QString dataDir() const { return m_folder + QStringLiteral("/data"); }

    QStringList serverCommand(const QString &tool, const QStringList &args) const
    {
        return m_runAs + QStringList{m_bin + QLatin1Char('/') + tool} + args;
    }
    QStringList clientCommand(const QString &tool, const QStringList &args) const
    {
        return QStringList{m_bin + QLatin1Char('/') + tool} + args;
    }

    bool run(const QStringList &command)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(m_folder); // `nobody` may not enter the suite's own folder
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        for (const QString &name : {QStringLiteral("PGHOST"), QStringLiteral("PGPORT"), QStringLiteral("PGUSER"),
                                    QStringLiteral("PGDATABASE"), QStringLiteral("PGSERVICE"),
                                    QStringLiteral("PGPASSFILE")})
            env.remove(name);
        p.setProcessEnvironment(env);
        p.start(command.first(), command.mid(1));
        if (!p.waitForStarted(10000))
            return failed(QStringLiteral("cannot run %1: %2").arg(command.join(QLatin1Char(' ')), p.errorString()));
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished(5000);
            return failed(QStringLiteral("%1 did not finish in 120 s").arg(command.join(QLatin1Char(' '))));
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            QString log;
            QFile f(logFile());
            if (f.open(QIODevice::ReadOnly))
                log = QString::fromUtf8(f.readAll().right(2000));
            return failed(QStringLiteral("%1 failed (exit %2): %3%4")
                              .arg(command.join(QLatin1Char(' ')))
                              .arg(p.exitCode())
                              .arg(QString::fromLocal8Bit(p.readAll()).trimmed(),
                                   log.isEmpty() ? QString() : QStringLiteral("\nserver log:\n") + log));
        }
        return true;
    }

    // A shell that waits for this process to end, then stops the server at
    // once and removes the folder: a suite killed by a timeout or a signal
    // leaves no server behind. A normal stop() kills the watcher first.
    void watchOverTheSuite()
    {
        auto quote = [](const QString &s) { return QLatin1Char('\'') + QString(s).replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\''); };
        QStringList stopCommand;
        for (const QString &part : serverCommand(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), dataDir(),
                                                                            QStringLiteral("-m"),
                                                                            QStringLiteral("immediate"),
                                                                            QStringLiteral("stop")}))
            stopCommand << quote(part);
        const QString script = QStringLiteral("trap '' HUP INT TERM; while kill -0 %1 2>/dev/null; do sleep 1; done; "
                                              "%2 >/dev/null 2>&1; rm -rf %3")
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(stopCommand.join(QLatin1Char(' ')), quote(m_folder));
        m_watcher = std::make_unique<QProcess>();
        m_watcher->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // In a session of its own, so that a kill of the suite's process
        // group does not take the watcher with it.
        QStringList command{QStringLiteral("/bin/sh"), QStringLiteral("-c"), script};
        for (const QString &setsid : {QStringLiteral("/usr/bin/setsid"), QStringLiteral("/bin/setsid")}) {
            if (QFileInfo(setsid).isExecutable()) {
                command.prepend(setsid);
                break;
            }
        }
        m_watcher->start(command.first(), command.mid(1));
        m_watcher->waitForStarted(5000);
    }

    bool failed(const QString &why)
    {
        m_error = why;
        return false;
    }

    QString m_database;
    QString m_user = QStringLiteral("uvccap");
    int m_port = 5432; // the socket's name only: no TCP listener
    QString m_bin;
    QStringList m_runAs; // empty: the server runs as this process's user
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_folder;
    std::unique_ptr<QProcess> m_watcher;
    bool m_running = false;
    bool m_ready = false;
    QByteArray m_previousUri; // what UVCCAP_TEST_POSTGRES_URI was before start(), put back by stop()
    bool m_hadPreviousUri = false;
    QString m_unavailable;
    QString m_error;
    QStringList m_settings;
};
