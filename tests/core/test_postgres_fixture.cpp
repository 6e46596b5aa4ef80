// The private PostgreSQL server the store suites run against
// (tests/support/postgres_cluster.h): reachable through QtSql by the parts of
// its URI and only on its socket, what was committed survives a restart,
// and nothing of it is left after the stop. Skipped only where PostgreSQL's
// server is not installed.
#include "postgres_cluster.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>

#include <signal.h>

namespace {

// A QPSQL connection made from the URI alone, as a store would.
QSqlDatabase connectTo(const QString &uri, const QString &name)
{
    const QUrl url(uri);
    const QUrlQuery query(url);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(query.queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded));
    db.setUserName(query.queryItemValue(QStringLiteral("user"), QUrl::FullyDecoded));
    db.setDatabaseName(url.path().mid(1));
    db.open();
    return db;
}

// The server's process id from its pid file, 0 when there is none.
qint64 postmasterPid(const QString &folder)
{
    QFile f(folder + QStringLiteral("/data/postmaster.pid"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return f.readLine().trimmed().toLongLong();
}

// Running, not merely a zombie that no one has reaped yet.
bool alive(qint64 pid)
{
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(')');
    return end < 0 || line.mid(end + 2, 1) != "Z";
}

} // namespace

class TestPostgresFixture : public QObject {
    Q_OBJECT

    PostgresCluster m_pg;

private slots:
    void initTestCase()
    {
        if (!m_pg.start()) {
            if (!m_pg.unavailable().isEmpty())
                QSKIP(qPrintable(m_pg.unavailable()));
            QFAIL(qPrintable(m_pg.error()));
        }
        QVERIFY2(QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")),
                 "Qt's PostgreSQL driver is missing: install libqt5sql5-psql");
    }
    void cleanupTestCase() { m_pg.stop(); }

    void uriNamesTheSocketFolder()
    {
        QCOMPARE(m_pg.uri(), QStringLiteral("postgresql:///line?host=%1&user=uvccap").arg(m_pg.host()));
        QCOMPARE(qEnvironmentVariable(PostgresCluster::kUriVariable), m_pg.uri());
        QVERIFY(QFileInfo::exists(m_pg.host() + QStringLiteral("/.s.PGSQL.%1").arg(m_pg.port())));
    }

    // Socket only: the server has no TCP address, and it does not run as root.
    void serverListensOnItsSocketOnly()
    {
        QSqlDatabase db = connectTo(m_pg.uri(), QStringLiteral("settings"));
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SHOW listen_addresses")) && q.next());
        QCOMPARE(q.value(0).toString(), QString());
        QVERIFY(q.exec(QStringLiteral("SELECT inet_server_addr() IS NULL")) && q.next());
        QVERIFY(q.value(0).toBool());
        QVERIFY(q.exec(QStringLiteral("SHOW unix_socket_directories")) && q.next());
        QCOMPARE(q.value(0).toString(), m_pg.host());
        QVERIFY(q.exec(QStringLiteral("SHOW data_directory")) && q.next());
        QVERIFY(q.value(0).toString().startsWith(m_pg.folder() + QLatin1Char('/')));
        QFileInfo data(m_pg.folder() + QStringLiteral("/data"));
        QVERIFY(data.ownerId() != 0);
        db.close();
    }

    // What was committed before a restart is read after it; a connection of
    // before the restart is cut off, a new one works.
    void committedRowsSurviveARestart()
    {
        {
            QSqlDatabase db = connectTo(m_pg.uri(), QStringLiteral("before"));
            QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
            QSqlQuery q(db);
            QVERIFY2(q.exec(QStringLiteral("CREATE TABLE unit (serial text PRIMARY KEY, key_sha256 text NOT NULL)")),
                     qPrintable(q.lastError().text()));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO unit VALUES ('LINE-0001', 'aa'), ('LINE-0002', 'bb')")));
            const qint64 before = postmasterPid(m_pg.folder());
            QVERIFY(alive(before));
            QVERIFY2(m_pg.restart(), qPrintable(m_pg.error()));
            QVERIFY(!alive(before));
            QVERIFY(alive(postmasterPid(m_pg.folder())));
            QVERIFY(!q.exec(QStringLiteral("SELECT count(*) FROM unit")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("before"));
        QSqlDatabase db = connectTo(m_pg.uri(), QStringLiteral("after"));
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT serial, key_sha256 FROM unit ORDER BY serial")));
        QStringList rows;
        while (q.next())
            rows << q.value(0).toString() + QLatin1Char('=') + q.value(1).toString();
        QCOMPARE(rows, (QStringList{"LINE-0001=aa", "LINE-0002=bb"}));
        db.close();
    }

    // Stopped, then started again: connections fail in between.
    void stoppedServerRefusesConnections()
    {
        QVERIFY2(m_pg.stopServer(), qPrintable(m_pg.error()));
        {
            QSqlDatabase db = connectTo(m_pg.uri(), QStringLiteral("stopped"));
            QVERIFY(!db.isOpen());
        }
        QSqlDatabase::removeDatabase(QStringLiteral("stopped"));
        QVERIFY2(m_pg.startServer(), qPrintable(m_pg.error()));
        QVERIFY(m_pg.ready());
        QSqlDatabase db = connectTo(m_pg.uri(), QStringLiteral("started"));
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        db.close();
    }

    // A second cluster beside the first (another suite under ctest -j), and
    // its stop: no server process, no folder, no URI left behind.
    void stopLeavesNothing()
    {
        QString folder;
        qint64 pid = 0;
        {
            PostgresCluster other(QStringLiteral("other"));
            QVERIFY2(other.start(), qPrintable(other.error()));
            QVERIFY(other.host() != m_pg.host());
            folder = other.folder();
            pid = postmasterPid(folder);
            QVERIFY(alive(pid));
            QSqlDatabase db = connectTo(other.uri(), QStringLiteral("other"));
            QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
            db.close();
        } // the destructor stops it
        QSqlDatabase::removeDatabase(QStringLiteral("other"));
        QVERIFY(!alive(pid));
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(qEnvironmentVariable(PostgresCluster::kUriVariable), m_pg.uri());
    }

    // Where the server is not installed the fixture says so, as a reason to
    // skip, not as a failure.
    void missingServerIsAReasonToSkip()
    {
        QTemporaryDir empty;
        qputenv("UVCCAP_TEST_POSTGRES_BIN", empty.path().toUtf8());
        PostgresCluster none;
        const bool started = none.start();
        qunsetenv("UVCCAP_TEST_POSTGRES_BIN");
        QVERIFY(!started);
        QVERIFY2(none.unavailable().contains("not installed"), qPrintable(none.unavailable()));
        QCOMPARE(none.error(), QString());
    }
};

QTEST_GUILESS_MAIN(TestPostgresFixture)
#include "test_postgres_fixture.moc"
