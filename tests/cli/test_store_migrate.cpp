// uvccap store migrate end to end, on a real SQLite file and on a PostgreSQL
// server of the suite's own: a store of schema version 1, made and filled
// with version 1's own statements, is refused by the other commands until it
// is migrated, is refused the migration while a station holds it, and comes
// out of it with every row and every figure of the report.
#include "core/station/sql_store.h"

#include "file_fixtures.h"
#include "postgres_cluster.h"
#include "process_run.h"
#include "version1_store.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QProcess>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

QJsonObject document(const Run &run)
{
    return QJsonDocument::fromJson(run.out).object();
}

// A connection of the suite's own to a store's database.
class Database {
public:
    // Opens the connection at once. Qt keeps connections by name for the whole process, and
    // several of these objects can live side by side, so each takes a name with a fresh UUID. A
    // failure to open does not throw: it is kept for error(), which the callers look at where it
    // matters.
    Database(const QString &kind, const QString &database, const PostgresCluster &pg,
             const QString &user = QString(), const QString &options = QString())
        : m_name(QStringLiteral("migrate-%1").arg(QUuid::createUuid().toString(QUuid::Id128)))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(kind == QLatin1String("sqlite") ? "QSQLITE" : "QPSQL", m_name);
        db.setDatabaseName(database);
        // SQLite needs the file name alone; the host, port, user and connect options have a
        // meaning only on the server, and the caller's `user` stands in for the cluster's own when
        // it is given.
        if (kind != QLatin1String("sqlite")) {
            db.setHostName(pg.host());
            db.setPort(pg.port());
            db.setUserName(user.isEmpty() ? pg.user() : user);
            db.setConnectOptions(options);
        }
        if (!db.open())
            m_error = db.lastError().text();
    }
    ~Database()
    {
        // `false` asks for the handle without opening the connection again. Both handles here are
        // temporaries, because removeDatabase() wants no copy left alive; for the same reason the
        // class keeps the name and not a QSqlDatabase member.
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }
    QString error() const { return m_error; }

    // Each row's first column, or the reason in <>.
    QStringList column(const QString &sql) const
    {
        // A statement that works but returns no rows, such as CREATE, DROP or INSERT, gives an
        // empty list. That is why the cases compare such calls with QStringList(): a failure would
        // give one entry with the reason, and the comparison prints it.
        QSqlQuery q(db());
        if (!q.exec(sql))
            return {QStringLiteral("<%1>").arg(q.lastError().text())};
        QStringList values;
        while (q.next())
            values << q.value(0).toString();
        return values;
    }

private:
    QString m_name;
    QString m_error;
};

} // namespace

// The cases run once per kind of store. SKIP_WITHOUT_SERVER() sets m_kind from the row, newStore()
// then sets m_database and m_store, and connect() and the commands work on those, so the order
// matters. The PostgreSQL server is started once and shared by the cases, while folders and
// databases are new for each. Expected rows are compared as text put together in SQL, which lets
// one list serve both kinds.
class TestStoreMigrate : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    PostgresCluster m_pg;
    QString m_pgUnavailable;
    QString m_kind;
    QString m_store;    // the store text
    QString m_database; // the SQLite file, or the PostgreSQL database
    QString m_folder;   // the case's own folder

    Run uvccap(const QStringList &args) const
    {
        RunOptions options;
        // Relative names in a command, such as "keys" or "plan.json", are looked up in the case's
        // own folder.
        options.workingDirectory = m_folder;
        options.timeoutMs = 120000;
        return runProgram(binPath(QStringLiteral("uvccap")), args, QProcessEnvironment::systemEnvironment(), QByteArray(),
                          options);
    }

    // Connects to whatever m_database names at the time of the call. After a second newStore()
    // that is the new store, so a case that still needs the old one must keep the connection it
    // has.
    std::unique_ptr<Database> connect(const QString &user = QString(), const QString &options = QString()) const
    {
        return std::make_unique<Database>(m_kind, m_database, m_pg, user, options);
    }

    // A new, empty store of the row's kind in m_store; false with the reason.
    bool newStore(const QString &name, QString *why)
    {
        // For SQLite this settles only the names; the file comes later, from putFile() or from
        // `store init`.
        if (m_kind == QLatin1String("sqlite")) {
            m_database = QDir(m_folder).filePath(name + QStringLiteral(".db"));
            m_store = QStringLiteral("sqlite:") + m_database;
            return true;
        }
        // Databases stay on the shared server after their case, so ten digits of a UUID keep a
        // name like line_v2, which two cases use, from clashing.
        m_database = name + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::Id128).left(10);
        // CREATE DATABASE has to be sent from some other database, here the cluster's own.
        const Database admin(m_kind, m_pg.database(), m_pg);
        const QStringList made = admin.column(QStringLiteral("CREATE DATABASE %1").arg(m_database));
        // An empty list means it worked; both a failed connection and a failed statement end up in
        // *why.
        if (!admin.error().isEmpty() || !made.isEmpty()) {
            *why = admin.error() + made.join(' ');
            return false;
        }
        m_store = QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(m_database, m_pg.host(), m_pg.user());
        return true;
    }

    // The store of version 1 with the fixture's rows.
    bool version1Store(QString *why)
    {
        if (!newStore(QStringLiteral("line_v1"), why))
            return false;
        // The file is made empty first, so that its permissions can be cut down to the owner
        // before any row is in it.
        if (m_kind == QLatin1String("sqlite") && !putFile(m_database, QByteArray())) {
            *why = QStringLiteral("cannot make %1").arg(m_database);
            return false;
        }
        QFile::setPermissions(m_database, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const std::unique_ptr<Database> db = connect();
        if (!db->error().isEmpty()) {
            *why = db->error();
            return false;
        }
        *why = version1::make(db->db(), m_kind != QLatin1String("sqlite"));
        // The fixture reports by text, and an empty one means the store was made and filled.
        return why->isEmpty();
    }

    QString timeText(const char *column) const
    {
        // The two databases turn a stored time into text in different ways. With the store's own
        // dialect both give the same form, for example 2027-01-02T08:00:00.000Z, and the expected
        // rows can be written once.
        const station::SqlDialect &d = m_kind == QLatin1String("sqlite") ? station::sqliteDialect() : station::postgresDialect();
        return d.timeAsText.arg(QLatin1String(column));
    }

    // The report's figures of the units: what the keys and the serial
    // numbers add left out, since a store that recorded the runs itself has
    // neither.
    QJsonObject unitFigures(const QString &store) const
    {
        const Run report = uvccap({QStringLiteral("--json"), QStringLiteral("station"), QStringLiteral("report"), store});
        // A report that fails comes back as an object with its description, so the comparison in
        // the caller shows why instead of two empty objects looking equal.
        if (!report.exited(0))
            return QJsonObject{{"failed", report.describe(0)}};
        QJsonObject figures = document(report);
        // "store" has to go as well: it names the store, and the two that are compared have
        // different names.
        for (const char *other : {"store", "keys", "serial_ranges", "serials_left"})
            figures.remove(QLatin1String(other));
        return figures;
    }

// A macro and not a function, because QFETCH must declare `kind` in the test and QSKIP has to
// return from the test itself. It comes first in each case, since the helpers read m_kind. The
// SQLite row runs with or without a server.
#define SKIP_WITHOUT_SERVER()                                                                                          \
    QFETCH(QString, kind);                                                                                             \
    m_kind = kind;                                                                                                     \
    if (kind != QLatin1String("sqlite") && !m_pgUnavailable.isEmpty())                                                 \
        QSKIP(qPrintable(m_pgUnavailable));

    static void addKinds()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // There are two ways not to start. With a reason in unavailable() the PostgreSQL rows are
        // skipped later on; without one the server was expected to work, and the whole suite fails
        // here with its error.
        if (!m_pg.start()) {
            m_pgUnavailable = m_pg.unavailable();
            QVERIFY2(!m_pgUnavailable.isEmpty(), qPrintable(m_pg.error()));
        }
    }
    void cleanupTestCase() { m_pg.stop(); }
    void init()
    {
        // init() runs for each data row as well, so each gets a folder of its own: case-1, case-2
        // and so on. They all lie in m_dir, which lasts as long as the test object.
        static int n = 0;
        m_folder = m_dir.filePath(QStringLiteral("case-%1").arg(++n));
        QVERIFY(QDir().mkpath(m_folder));
    }

    // Every other command refuses a version 1 store, saying what to run,
    // and changes nothing; once migrated, each of its rows is there, every
    // unit run with what version 2 keeps of it (from its record), in the
    // month's partition on PostgreSQL, and the report gives the figures a
    // store that had recorded the same runs gives. Again, it changes nothing.
    void migrateKeepsEveryRowAndFigure_data() { addKinds(); }
    void migrateKeepsEveryRowAndFigure()
    {
        SKIP_WITHOUT_SERVER()
        QString why;
        QVERIFY2(version1Store(&why), qPrintable(why));
        // The import needs its folder to exist, so that the store's version is what it is refused
        // for.
        QVERIFY(QDir().mkpath(QDir(m_folder).filePath(QStringLiteral("keys"))));
        // Both %1 are filled by the one arg(): the message names the store, then repeats it in the
        // command to run.
        const QString hint = QStringLiteral("the store %1 is a version 1 store: run uvccap store migrate %1").arg(m_store);
        // `store init` is among them: on an old store it must neither upgrade it nor say that
        // there is nothing to do.
        for (const QStringList &command :
             {QStringList{"keys", "status", m_store}, QStringList{"station", "report", m_store},
              QStringList{"keys", "import", m_store, "keys"}, QStringList{"store", "init", m_store}}) {
            const Run refused = uvccap(command);
            EXPECT_EXIT(refused, 2);
            QVERIFY2(refused.err.contains(hint.toUtf8()), qPrintable(refused.describe(2)));
        }
        // Read from the database itself after the four refusals, and before the migration moves it
        // from 1 to 3.
        QCOMPARE(connect()->column(QStringLiteral("SELECT version FROM schema_version")), QStringList{"1"});

        const Run migrate = uvccap({"--json", "store", "migrate", m_store, "--plant", "line-a"});
        EXPECT_EXIT(migrate, 0);
        QCOMPARE(document(migrate).value("migrated").toBool(), true);
        QCOMPARE(document(migrate).value("from_version").toInt(), 1);
        QCOMPARE(document(migrate).value("kept").toObject(),
                 (QJsonObject{{"units", 5}, {"steps", 9}, {"measurements", 4}, {"keys", 4}, {"serials", 3}, {"boards", 1}}));

        // This connection stays open to the end of the case and keeps pointing at the migrated
        // store, even after newStore() has moved m_database on to the second one.
        const std::unique_ptr<Database> db = connect();
        QCOMPARE(db->column(QStringLiteral("SELECT version FROM schema_version")), QStringList{"3"});
        // COALESCE is needed because joining text with NULL gives NULL and would lose the whole
        // row. The rows differ on purpose: 1 and 2 have a station name of their own and 3 to 5
        // take the host's; 2 is the retest of LN0001; 4 has no serial number; 3 starts in January
        // and ends in February. The two time columns go in with a single arg(), which does not
        // look for markers in the text it has just put in.
        QCOMPARE(db->column(QStringLiteral("SELECT id || '|' || %1 || '|' || %2 || '|' || station || '|' || host || '|' || "
                                           "COALESCE(serial_before, '-') || '|' || COALESCE(serial, '-') || '|' || "
                                           "COALESCE(board, '-') || '|' || CASE WHEN retest THEN 'retest' ELSE 'first' END "
                                           "|| '|' || result || '|' || COALESCE(failed_step, '-') || '|' || "
                                           "COALESCE(failure_kind, '-') FROM line_units ORDER BY started_at")
                                .arg(timeText("started_at"), timeText("ended_at"))),
                 (QStringList{
                     "1|2027-01-02T08:00:00.000Z|2027-01-02T08:00:01.200Z|fixture-a|pc-1|FAC-1|LN0001|AB-1|first|FAIL|"
                     "measure|out_of_limits",
                     "2|2027-01-02T09:00:00.000Z|2027-01-02T09:00:01.000Z|fixture-b|pc-2|LN0001|LN0001|-|retest|PASS|-|-",
                     "3|2027-01-31T23:59:59.999Z|2027-02-01T00:00:01.499Z|pc-1|pc-1|FAC-3|LN0002|-|first|FAIL|hdcp_key|"
                     "key_refused",
                     "4|2027-02-01T00:00:00.500Z|2027-02-01T00:00:00.900Z|pc-2|pc-2|FAC-4|-|-|first|FAIL|connect|no_unit",
                     "5|2027-02-01T10:00:00.000Z|2027-02-01T10:00:00.900Z|pc-1|pc-1|-|LN0003|-|first|PASS|-|-"}));
        // The view gives each measurement the station and serial number of its unit. Units 1 and 2
        // have two each, the 4 that the migration reported as kept.
        QCOMPARE(db->column(QStringLiteral("SELECT unit_id || ' ' || name || ' ' || outcome || ' ' || station || ' ' || "
                                           "serial FROM line_measurements ORDER BY unit_id, position")),
                 (QStringList{"1 rx.v_freq_hz pass fixture-a LN0001", "1 rx.scan fail fixture-a LN0001",
                              "2 rx.v_freq_hz pass fixture-b LN0001", "2 rx.scan pass fixture-b LN0001"}));
        QCOMPARE(db->column(QStringLiteral("SELECT unit_id || ' ' || position || ' ' || step || ' ' || outcome || ' ' || "
                                           "COALESCE(text, '-') FROM unit_steps WHERE unit_id = 1 ORDER BY position")),
                 (QStringList{"1 0 connect done -", "1 1 measure failed rx.scan"}));
        // One key in each of four states. The times go with them: used and failed keys have both
        // times, the claimed one was never settled, and the free one has neither a host nor a
        // serial number.
        QCOMPARE(db->column(QStringLiteral("SELECT name || '|' || state || '|' || COALESCE(host, '-') || '|' || "
                                           "COALESCE(serial, '-') || '|' || COALESCE(%1, '-') || '|' || COALESCE(%2, '-') "
                                           "|| '|' || %3 FROM line_keys ORDER BY id")
                                .arg(timeText("claimed_at"), timeText("settled_at"), timeText("imported_at"))),
                 (QStringList{"key-1.bin|used|pc-1|LN0001|2027-01-02T08:00:00.600Z|2027-01-02T08:00:00.900Z|2027-01-01T07:00:00.000Z",
                              "key-2.bin|failed|pc-1|LN0002|2027-01-31T23:59:59.999Z|2027-02-01T00:00:00.100Z|2027-01-01T07:00:00.000Z",
                              "key-3.bin|claimed|pc-1|LN0003|2027-02-01T10:00:00.400Z|-|2027-01-01T07:00:00.000Z",
                              "key-4.bin|free|-|-|-|-|2027-01-01T07:00:00.000Z"}));
        QCOMPARE(db->column(QStringLiteral("SELECT serial || ' ' || host || ' ' || %1 FROM serials ORDER BY serial")
                                .arg(timeText("given_at"))),
                 (QStringList{"LN0001 pc-1 2027-01-02T08:00:00.400Z", "LN0002 pc-1 2027-01-31T23:59:59.999Z",
                              "LN0003 pc-1 2027-02-01T10:00:00.300Z"}));
        QCOMPARE(db->column(QStringLiteral("SELECT serial || ' ' || board || ' ' || %1 FROM unit_boards").arg(timeText("bound_at"))),
                 QStringList{"LN0001 AB-1 2027-01-02T08:00:00.500Z"});
        // Three serial numbers were given, so the next is 4; a lost counter would give LN0001 a
        // second time.
        QCOMPARE(db->column(QStringLiteral("SELECT prefix || ' ' || next_number FROM serial_counters")), QStringList{"LN 4"});
        if (m_kind != QLatin1String("sqlite")) {
            // tableoid names the partition a row really lies in. Units are sorted by the month
            // they started in, so unit 3, begun on 31 January at 23:59:59.999 and ended in
            // February, counts as January.
            QCOMPARE(db->column(QStringLiteral("SELECT tableoid::regclass::text FROM units ORDER BY id")),
                     (QStringList{"units_2027_01", "units_2027_01", "units_2027_01", "units_2027_02", "units_2027_02"}));
            // Only units 1 and 2 have measurements, and both started in January.
            QCOMPARE(db->column(QStringLiteral("SELECT DISTINCT tableoid::regclass::text FROM unit_measurements")),
                     QStringList{"unit_measurements_2027_01"});
            // The key the station still claims is read as before, through the
            // owner's function.
            QCOMPARE(db->column(QStringLiteral("SELECT length(b) FROM claimed_key_bytes('%1', 'LN0003') AS b")
                                    .arg(version1::sha256Hex(version1::keyBytes(3)))),
                     QStringList{QString::number(version1::keyBytes(3).size())});
        }

        // The figures of a store that recorded the same runs itself.
        const QJsonObject migrated = unitFigures(m_store);
        // Four units in five runs: LN0001 ran twice, and the unit that never got a serial number
        // counts as one of its own beside LN0002 and LN0003.
        QCOMPARE(migrated.value("units").toInt(), 4);
        QCOMPARE(migrated.value("runs").toInt(), 5);
        QCOMPARE(migrated.value("retests").toInt(), 1);
        // The passes are the retest of LN0001 and the one run of LN0003.
        QCOMPARE(migrated.value("passed").toInt(), 2);
        // newStore() below overwrites m_store, and the migrated store is needed again afterwards.
        const QString migratedStore = m_store;
        QVERIFY2(newStore(QStringLiteral("line_v2"), &why), qPrintable(why));
        EXPECT_EXIT(uvccap({"store", "init", m_store}), 0);
        {
            // The block closes the second store before the report command reads it.
            station::Failure error;
            std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(m_store, false, &error);
            QVERIFY2(store, qPrintable(error.text));
            for (const QJsonObject &json : version1::records()) {
                const std::optional<station::UnitRecord> record = station::UnitRecord::fromJson(json, &why);
                QVERIFY2(record, qPrintable(why));
                QVERIFY2(store->recordUnit(*record, &error), qPrintable(error.text));
            }
        }
        // Both sides went through unitFigures(), so every figure left in the report must be equal,
        // not just the four checked above.
        QCOMPARE(migrated, unitFigures(m_store));

        const Run again = uvccap({"--json", "store", "migrate", migratedStore, "--plant", "line-a"});
        EXPECT_EXIT(again, 0);
        QCOMPARE(document(again).value("migrated").toBool(), false);
        // A second run must not report a migration, but it still has to show that it looked at the
        // schema version.
        QVERIFY2(again.out.contains("schema_version"), qPrintable(again.describe()));
        // The next unit takes the next number.
        station::Failure error;
        std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(migratedStore, false, &error);
        station::UnitRecord next;
        next.time = QStringLiteral("2027-02-02T08:00:00.000Z");
        next.host = QStringLiteral("pc-1");
        next.serial = QStringLiteral("LN0004");
        next.passed = true;
        QVERIFY2(store->recordUnit(next, &error), qPrintable(error.text));
        // The migrated rows kept the ids 1 to 5. A sequence that had not been moved past them
        // would collide here or give some other number than 6.
        QCOMPARE(db->column(QStringLiteral("SELECT id FROM units WHERE serial = 'LN0004'")), QStringList{"6"});
    }

    // A store of version 2 (its schema as uvccap made it then, kept in the
    // fixtures) becomes a plant's: the plant's name is needed, and comes
    // into every row that leaves the plant and into the keys; every row
    // stays, and a station records on it as before.
    void migrateVersionTwo_data() { addKinds(); }
    void migrateVersionTwo()
    {
        SKIP_WITHOUT_SERVER()
        QString why;
        QVERIFY2(newStore(QStringLiteral("line_v2"), &why), qPrintable(why));
        const bool sqlite = m_kind == QLatin1String("sqlite");
        if (sqlite) {
            QVERIFY(putFile(m_database, QByteArray()));
            QFile::setPermissions(m_database, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            const std::unique_ptr<Database> db = connect();
            QFile schema(QFINDTESTDATA("fixtures/store-v2-sqlite.sql"));
            QVERIFY(schema.open(QIODevice::ReadOnly));
            // The SQLite driver runs one statement per exec(), so the script is cut at each
            // semicolon that ends a line. A semicolon inside a line does not cut, which the
            // fixture has to respect.
            for (const QString &sql : QString::fromUtf8(schema.readAll()).split(QStringLiteral(";\n"), Qt::SkipEmptyParts))
                if (!sql.trimmed().isEmpty())
                    QCOMPARE(db->column(sql), QStringList());
        } else {
            {
                // Roles belong to the whole server and not to one database, so another case may
                // have made them already. CREATE ROLE has no IF NOT EXISTS, hence the check in the
                // DO block.
                const Database admin(m_kind, m_pg.database(), m_pg);
                for (const char *role : {"uvccap_station", "uvccap_reader"})
                    admin.column(QStringLiteral("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') "
                                                "THEN CREATE ROLE %1 NOLOGIN; END IF; END$$")
                                     .arg(QLatin1String(role)));
            }
            QProcess psql;
            // psql splits the script itself. -X leaves out the user's own settings, and
            // ON_ERROR_STOP=1 is what makes the exit code useful: without it psql goes on after a
            // failed statement of a file and still ends with 0.
            psql.start(PostgresCluster::binDir() + QStringLiteral("/psql"),
                       {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", m_pg.host(), "-p", QString::number(m_pg.port()), "-U",
                        m_pg.user(), "-d", m_database, "-f", QFINDTESTDATA("fixtures/store-v2-postgres.sql")});
            QVERIFY(psql.waitForFinished(120000));
            QVERIFY2(psql.exitCode() == 0, psql.readAllStandardError().constData());
        }
        {
            // The block closes the connection before the migration runs, so the suite itself does
            // not count as someone using the store.
            const std::unique_ptr<Database> db = connect();
            // The two databases write binary literals differently; the value is the same two
            // bytes.
            const QString bytes = sqlite ? QStringLiteral("X'0102'") : QStringLiteral("decode('0102', 'hex')");
            // One row for each table, with the unit ahead of its step and measurement. The counter
            // stands at 2 because LN0001 has been given.
            for (const QString &sql : QStringList{
                     "INSERT INTO units (id, started_at, ended_at, station, host, serial_before, serial, board, retest, "
                     "result, duration_ms, record) VALUES (1, '2027-01-05T08:00:00.000Z', '2027-01-05T08:00:01.000Z', "
                     "'st-1', 'pc-1', 'F-1', 'LN0001', 'B-1', FALSE, 'PASS', 1000, '{}')",
                     "INSERT INTO unit_steps (unit_id, started_at, position, step, outcome, duration_ms) VALUES (1, "
                     "'2027-01-05T08:00:00.000Z', 0, 'connect', 'done', 10)",
                     "INSERT INTO unit_measurements (unit_id, started_at, position, name, value, low, high, outcome) "
                     "VALUES (1, '2027-01-05T08:00:00.000Z', 0, 'vbus', 5.0, 4.75, 5.25, 'pass')",
                     QStringLiteral("INSERT INTO hdcp_keys (name, sha256, bytes, state, host, serial, claimed_at, "
                                    "settled_at, imported_at) VALUES ('key-1.bin', '%1', %2, 'used', 'pc-1', 'LN0001', "
                                    "'2027-01-05T08:00:00.600Z', '2027-01-05T08:00:00.900Z', '2027-01-01T07:00:00.000Z')")
                         .arg(QString(64, QLatin1Char('a')), bytes),
                     "INSERT INTO serial_formats (prefix, width, first_number) VALUES ('LN', 4, 1)",
                     "INSERT INTO serial_counters (prefix, next_number) VALUES ('LN', 2)",
                     "INSERT INTO serials (serial, prefix, number, host, given_at) VALUES ('LN0001', 'LN', 1, 'pc-1', "
                     "'2027-01-05T08:00:00.500Z')",
                     "INSERT INTO unit_boards (serial, board, host, bound_at) VALUES ('LN0001', 'B-1', 'pc-1', "
                     "'2027-01-05T08:00:00.500Z')"})
                QCOMPARE(db->column(sql), QStringList());
        }
        // A script must name the plant: refused, nothing changed.
        const Run unnamed = uvccap({"store", "migrate", m_store});
        // A version 2 store does not know its plant, so without the name the command stops with
        // usage, and the version read afterwards is still 2.
        EXPECT_EXIT(unnamed, 2);
        QVERIFY2(unnamed.err.contains("give --plant NAME"), qPrintable(unnamed.describe(2)));
        QCOMPARE(connect()->column(QStringLiteral("SELECT version FROM schema_version")), QStringList{"2"});

        const Run migrate = uvccap({"--json", "store", "migrate", m_store, "--plant", "line-b"});
        EXPECT_EXIT(migrate, 0);
        QCOMPARE(document(migrate).value("from_version").toInt(), 2);
        // One of each, just as many as were inserted above.
        QCOMPARE(document(migrate).value("kept").toObject(),
                 (QJsonObject{{"units", 1}, {"steps", 1}, {"measurements", 1}, {"keys", 1}, {"serials", 1}, {"boards", 1}}));
        const std::unique_ptr<Database> db = connect();
        QCOMPARE(db->column(QStringLiteral("SELECT version FROM schema_version")), QStringList{"3"});
        QCOMPARE(db->column(QStringLiteral("SELECT value FROM store_settings WHERE name = 'plant'")), QStringList{"line-b"});
        // DISTINCT gives a single value only if every row has the same plant; a row left without
        // one would add an entry. The views are asked as well as the tables under them.
        for (const char *table : {"units", "unit_steps", "unit_measurements", "hdcp_keys", "line_units", "line_measurements",
                                  "line_keys"})
            QCOMPARE(db->column(QStringLiteral("SELECT DISTINCT plant FROM %1").arg(QLatin1String(table))),
                     QStringList{"line-b"});
        QCOMPARE(db->column(QStringLiteral("SELECT serial || ' ' || state FROM line_keys")), QStringList{"LN0001 used"});
        if (!sqlite) {
            // Reads the columns of a table's primary key in the order they have in the key, not in
            // the table: conkey lists them, and array_position() sorts by the place in that list.
            const auto keyOf = [&](const char *table) {
                return db->column(QStringLiteral("SELECT string_agg(a.attname, ',' ORDER BY array_position(c.conkey, "
                                                 "a.attnum)) FROM pg_constraint c JOIN pg_attribute a ON a.attrelid = "
                                                 "c.conrelid AND a.attnum = ANY (c.conkey) WHERE c.conrelid = '%1'::regclass "
                                                 "AND c.contype = 'p'")
                                      .arg(QLatin1String(table)));
            };
            // The plant joins the keys as their last column, so rows of two plants with equal ids
            // can lie in one table.
            QCOMPARE(keyOf("units"), QStringList{"id,started_at,plant"});
            QCOMPARE(keyOf("unit_measurements"), QStringList{"unit_id,started_at,position,plant"});
            QCOMPARE(keyOf("hdcp_keys"), QStringList{"id,plant"});
        }
        // A station's next unit, as before, of the plant.
        station::Failure error;
        std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(m_store, false, &error);
        QVERIFY2(store, qPrintable(error.text));
        // An empty text means that the check found nothing wrong with the schema.
        QCOMPARE(store->check().text, QString());
        station::UnitRecord next;
        next.time = QStringLiteral("2027-01-06T08:00:00.000Z");
        next.host = QStringLiteral("pc-1");
        next.serial = QStringLiteral("LN0002");
        next.passed = true;
        QVERIFY2(store->recordUnit(next, &error), qPrintable(error.text));
        // The record names no plant; the store puts in the one that the migration was given.
        QCOMPARE(db->column(QStringLiteral("SELECT plant FROM units WHERE serial = 'LN0002'")), QStringList{"line-b"});
        // The migrated run and the one just recorded.
        QCOMPARE(unitFigures(m_store).value("runs").toInt(), 2);
    }

    // A version 1 store made before it kept each prefix's digits and each
    // unit's board gets those tables too, and runs.
    void migrateAnEarlyVersionOne_data() { addKinds(); }
    void migrateAnEarlyVersionOne()
    {
        SKIP_WITHOUT_SERVER()
        QString why;
        QVERIFY2(version1Store(&why), qPrintable(why));
        {
            const std::unique_ptr<Database> db = connect();
            // The fixture makes the full version 1, so dropping these two tables gives the earlier
            // one. The fixture's one board goes with unit_boards, which is why 0 boards are kept
            // below while the 5 units are not touched.
            QCOMPARE(db->column(QStringLiteral("DROP TABLE serial_formats")), QStringList());
            QCOMPARE(db->column(QStringLiteral("DROP TABLE unit_boards")), QStringList());
        }
        const Run migrate = uvccap({"--json", "store", "migrate", m_store, "--plant", "line-a"});
        EXPECT_EXIT(migrate, 0);
        QCOMPARE(document(migrate).value("kept").toObject().value("boards").toInt(), 0);
        QCOMPARE(document(migrate).value("kept").toObject().value("units").toInt(), 5);
        station::Failure error;
        std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(m_store, false, &error);
        QCOMPARE(store->check().text, QString());
        // Writes to unit_boards, and so works only if the migration made that table again.
        QVERIFY2(store->bindBoard(QStringLiteral("LN0003"), QStringLiteral("AB-3"), &error), qPrintable(error.text));
        station::SerialPlan serial;
        serial.prefix = QStringLiteral("LN");
        serial.width = 4;
        // The number goes on from the migrated counter, which stood at 4. value_or() puts the
        // error in place of a missing serial number, so a failure shows its reason in the
        // comparison.
        QCOMPARE(store->allocateSerial(serial, &error).value_or(error.text), QStringLiteral("LN0004"));
    }

    // A station that holds the store (one of this version, by its lock; on
    // PostgreSQL one of version 1 too, by its session of the station's role)
    // stops the migration, which names it and changes nothing; once it has
    // gone, the migration runs.
    void migrateRefusedWhileAStationHolds_data() { addKinds(); }
    void migrateRefusedWhileAStationHolds()
    {
        SKIP_WITHOUT_SERVER()
        QString why;
        QVERIFY2(version1Store(&why), qPrintable(why));
        QString named;
        std::unique_ptr<station::SqlStore> station;
        std::unique_ptr<Database> session;
        if (m_kind == QLatin1String("sqlite")) {
            station::Failure error;
            // Here the station lives in the test's own process, so the pid in the message must be
            // that of the test.
            station = station::openSqlStoreAt(m_store, false, &error);
            QVERIFY2(station, qPrintable(error.text));
            QCOMPARE(station->stationStarts(QStringLiteral("fixture-a")).text, QString());
            named = QStringLiteral("a station on this PC (pid %1)").arg(::getpid());
        } else {
            // The role is made only if the server does not have it yet. As a member of
            // uvccap_station, its session is one that the migration must notice.
            QCOMPARE(connect()->column(QStringLiteral("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = "
                                                      "'line_pc7') THEN CREATE ROLE line_pc7 LOGIN IN ROLE uvccap_station; "
                                                      "END IF; END$$")),
                     QStringList());
            // Stands for a station of version 1: it takes no lock, and all there is to see of it
            // is an open session under its login.
            session = connect(QStringLiteral("line_pc7"), QStringLiteral("application_name=pc-7"));
            QVERIFY2(session->error().isEmpty(), qPrintable(session->error()));
            named = QStringLiteral("login line_pc7");
            // A station of this version holds the store from the first
            // statement of its start, before it finds the store too old.
            station::Failure error;
            station = station::openSqlStoreAt(m_store, false, &error);
            QVERIFY2(station, qPrintable(error.text));
            // The start fails because the store is version 1, yet the hold stays for as long as
            // `station` lives. That makes two holders on PostgreSQL, this one and the session.
            QVERIFY(station->stationStarts(QStringLiteral("fixture-b")).failed());
        }
        const Run refused = uvccap({"--json", "store", "migrate", m_store, "--plant", "line-a"});
        // Exit 1 and not 2: the command was given rightly, and the same command works once the
        // holders are gone.
        EXPECT_EXIT(refused, 1);
        const QString error = document(refused).value("error").toString();
        QVERIFY2(error.contains(named) && error.contains("nothing was changed"), qPrintable(refused.describe(1)));
        if (m_kind == QLatin1String("sqlite")) {
            QCOMPARE(document(refused).value("holders").toArray().size(), 1);
        } else {
            QCOMPARE(document(refused).value("holders").toArray().size(), 2);
            QVERIFY2(error.contains("uvccap station fixture-b (pid "), qPrintable(refused.describe(1)));
        }
        QCOMPARE(document(refused).value("migrated").toBool(), false);
        // Still refused as an old store, which shows from outside that the migration really
        // changed nothing.
        EXPECT_EXIT(uvccap({"keys", "status", m_store}), 2);

        // Destroying the objects ends the hold and closes the session. On SQLite there was no
        // session, and resetting the empty pointer does nothing.
        station.reset();
        session.reset();
        const Run migrate = uvccap({"--json", "store", "migrate", m_store, "--plant", "line-a"});
        EXPECT_EXIT(migrate, 0);
        QCOMPARE(document(migrate).value("migrated").toBool(), true);
        EXPECT_EXIT(uvccap({"keys", "status", m_store}), 0);
    }

    // A station's plan on a version 1 store is refused before any unit,
    // with the command that brings the store up.
    void stationRefusesVersionOne_data() { addKinds(); }
    void stationRefusesVersionOne()
    {
        SKIP_WITHOUT_SERVER()
        QString why;
        QVERIFY2(version1Store(&why), qPrintable(why));
        // The serial numbers come from the store here: the plan names "store" and gives a prefix
        // and a width, but no counter file.
        const QJsonObject plan{{"model", "LX-40"},
                               {"expect", QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}}},
                               {"log", "line.jsonl"},
                               {"store", m_store},
                               {"serial", QJsonObject{{"prefix", "LN"}, {"width", 4}}}};
        QVERIFY(putFile(QDir(m_folder).filePath(QStringLiteral("plan.json")), QJsonDocument(plan).toJson()));
        // With --check alone the store is already looked at, so an operator learns of the old
        // version before the first board.
        const Run refused = uvccap({"station", "--check", "plan.json"});
        EXPECT_EXIT(refused, 2);
        QVERIFY2(refused.err.contains(QStringLiteral("is a version 1 store: run uvccap store migrate %1").arg(m_store).toUtf8()),
                 qPrintable(refused.describe(2)));
    }
};

QTEST_GUILESS_MAIN(TestStoreMigrate)
#include "test_store_migrate.moc"
