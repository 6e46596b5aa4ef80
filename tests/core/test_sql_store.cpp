// The line's database store against its contract, on a real SQLite file in a
// temporary folder and on PostgreSQL (a server of the suite's own, or the one
// UVCCAP_TEST_POSTGRES_URI names): every case runs on each store.
#include "core/station/sql_store.h"
#include "postgres_cluster.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <set>
#include <thread>

using station::BoundKey;
using station::KeyState;
using station::SerialPlan;
using station::SqlConnection;
using station::SqlStore;
using station::SqlTransaction;

namespace {

// freshStore() takes the PostgreSQL URI from this variable alone, also when the suite runs a
// server of its own, so that server's URI has to be in it before the first case. While it is
// empty, the PostgreSQL rows are skipped.
const char *const kPostgresVariable = "UVCCAP_TEST_POSTGRES_URI";

// The numbers come out as "LN" and the counter padded with zeros to `width` digits: serialPlan(4)
// begins at LN0001, serialPlan(3, 998) at LN998. Several cases have "LN" written into their SQL
// and their expected texts, so the prefix cannot be changed here alone.
SerialPlan serialPlan(int width, qint64 first = 1)
{
    SerialPlan plan;
    plan.prefix = QStringLiteral("LN");
    plan.width = width;
    plan.first = first;
    return plan;
}

// Contents that differ for each n, since the cases tell keys apart by their SHA-256. The filler
// letter repeats after 26 keys (n = 0 and n = 26 both give 'a'), so it is the number in the text
// that keeps them distinct. Key 0 is 210 bytes long.
QByteArray keyBytes(int n)
{
    return QByteArray("hdcp-key-") + QByteArray::number(n) + QByteArray(200, char('a' + n % 26));
}

// Here a row's name is exactly its kind. recordUnitFillsItsTables() and tablesAndViews() compare
// the whole row name with "sqlite" and so depend on this overload, not on the one below.
void addStoreRows()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// Each store's rows twice, "<kind> <ifTrue>" and "<kind> <ifFalse>", with the
// bool column `column`.
void addStoreRows(const char *column, const char *ifTrue, const char *ifFalse)
{
    // A case using these rows must fetch the bool under the same name as `column`, and must take
    // the store's kind from the "kind" column, since the row's name carries a suffix, as in
    // "sqlite used".
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>(column);
    for (const char *kind : {"sqlite", "postgresql"}) {
        QTest::addRow("%s %s", kind, ifTrue) << QString::fromLatin1(kind) << true;
        QTest::addRow("%s %s", kind, ifFalse) << QString::fromLatin1(kind) << false;
    }
}

// One statement on the connection, inside whatever transaction it is in:
// empty, or the database's reason.
QString exec(SqlConnection &connection, const char *sql)
{
    // The empty text stands for success, so callers compare the result with QString() and a
    // failing comparison prints the database's reason. The cases that expect a refusal look for
    // its words in the same text.
    station::Failure error;
    if (!connection.open(&error))
        return error.text;
    QSqlQuery q(connection.database());
    return q.exec(QLatin1String(sql)) ? QString() : station::queryError(q);
}

// The first column of every row a SELECT gives, or the reason it failed.
QStringList firstColumn(SqlConnection &connection, const char *sql)
{
    // A failure comes back as one element in angle brackets, such as "<... permission denied
    // ...>". It therefore never equals an empty list, and a comparison with expected rows fails
    // with the reason in view. A NULL reads as an empty text.
    station::Failure error;
    if (!connection.open(&error))
        return {QStringLiteral("<%1>").arg(error.text)};
    QSqlQuery q(connection.database());
    if (!q.exec(QLatin1String(sql)))
        return {QStringLiteral("<%1>").arg(station::queryError(q))};
    QStringList values;
    while (q.next())
        values << q.value(0).toString();
    return values;
}

} // namespace

// Why a store call is turned away.
enum class Cause { Busy, Refused, Unreachable };
// failureKinds() passes both types through test data columns, and these need them known to Qt's
// meta type system. The macro specialises a Qt template, so it has to stand outside every
// namespace and before the first use.
Q_DECLARE_METATYPE(Cause)
Q_DECLARE_METATYPE(station::FailureKind)

class TestSqlStore : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Started in initTestCase() only if no server is named from outside. Cases that crash or
    // restart the server ask ready() first, so that a server somebody else runs is left alone.
    PostgresCluster m_pg;
    // Set by freshStore() for each row and read by reopen(), storeTarget() and
    // dropPostgresTables(). The station threads read it too; that needs no lock, as the main
    // thread does not change it before it has joined them.
    QString m_uri;

    // A new, empty, initialised store of the row's kind; its URI in m_uri.
    std::unique_ptr<SqlStore> freshStore()
    {
        // Fetched here rather than handed in, so every case that uses FRESH_STORE needs a "kind"
        // column in its data, even if the case itself never looks at it.
        QFETCH(QString, kind);
        if (kind == QLatin1String("sqlite")) {
            // Counts over the whole run, so each SQLite row gets a file of its own (line-1.db,
            // line-2.db and so on) and nothing has to be cleared between cases.
            static int n = 0;
            m_uri = QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("line-%1.db").arg(++n));
        } else {
            // PostgreSQL has one database for the whole suite, unlike the file per row above. What
            // an earlier case left is dropped before the schema is made again.
            m_uri = qEnvironmentVariable(kPostgresVariable);
            if (m_uri.isEmpty())
                return nullptr;
            dropPostgresTables();
        }
        station::Failure error;
        // With true the store may be made where there is none; reopen() passes false, which leaves
        // a missing SQLite file missing, as checkRefusesUnmadeStore() shows.
        std::unique_ptr<SqlStore> store = station::openSqlStoreAt(m_uri, true, &error);
        if (!store)
            return nullptr;
        bool created = false;
        // `created` is asked for beside the result because a schema found already in place would
        // not be a new store: rows of an earlier case could be in it, and the expected numbers
        // count from an empty one.
        if (!store->initSchema(&created, &error) || !created) {
            qWarning("cannot make the store: %s", qPrintable(error.text));
            return nullptr;
        }
        return store;
    }

    std::unique_ptr<SqlStore> reopen()
    {
        // Acts as another station, or the same one started again: it shares the database with the
        // first store but none of its memory. What a case reads through it must have been written
        // to the database.
        station::Failure error;
        return station::openSqlStoreAt(m_uri, false, &error);
    }

    // What m_uri points at (a store freshStore() has made).
    station::SqlTarget storeTarget() const
    {
        // The parse result is taken without a check, so this may only be called after freshStore()
        // has opened m_uri. Each call gives a separate target, whose user, port or connect options
        // a case can change for one connection without touching the others.
        station::Failure error;
        return *station::parseStoreTarget(m_uri, &error);
    }

    // The checks in here return from this function only, not from the case that called it.
    // FRESH_STORE therefore asks QTest::currentTestFailed() once freshStore() is back.
    void dropPostgresTables()
    {
        station::Failure error;
        const std::optional<station::SqlTarget> target = station::parseStoreTarget(m_uri, &error);
        QVERIFY2(target, qPrintable(error.text));
        {
            // The inner block ends the query and the connection object before removeDatabase()
            // below. Qt warns that a connection is still in use if either is alive when its name
            // is removed, and the name is needed again by the next case.
            QSqlDatabase db = QSqlDatabase::addDatabase(target->dialect->driver, QStringLiteral("test-drop"));
            db.setDatabaseName(target->database);
            db.setHostName(target->host);
            // A target without a port leaves the driver to its default.
            if (target->port > 0)
                db.setPort(target->port);
            db.setUserName(target->user);
            QVERIFY(db.open());
            QSqlQuery q(db);
            // DROP TABLE IF EXISTS raises a notice for each table that is not there, as on the
            // first case. This keeps them out of the test output; whether it succeeds does not
            // matter to the drop.
            q.exec(QStringLiteral("SET client_min_messages TO WARNING"));
            // CASCADE takes the views, triggers and references that hang on the tables along.
            // Functions, sequences and roles stay, which is why the cases use CREATE OR REPLACE,
            // DROP SEQUENCE IF EXISTS and a look into pg_roles. A table added to the schema has to
            // be named here too, or it outlives its case.
            QVERIFY(q.exec(QStringLiteral("DROP TABLE IF EXISTS unit_measurements, unit_steps, units, hdcp_keys, serials, serial_counters, serial_formats, unit_boards, "
                                          "schema_version CASCADE")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("test-drop"));
    }

    // Names run key-000.bin, key-001.bin and so on, with keyBytes(i) as contents. Other cases rely
    // on both: claimBindsDurably() expects the first claim to give key 0, and partitionsAndRoles()
    // looks for the name key-000.bin.
    void importKeys(SqlStore &store, int count)
    {
        std::vector<station::KeyFileBytes> keys;
        for (int i = 0; i < count; ++i)
            keys.push_back({QStringLiteral("key-%1.bin").arg(i, 3, 10, QLatin1Char('0')), keyBytes(i)});
        const station::KeyImport import = store.importKeys(keys);
        QCOMPARE(import.outcome, station::KeyImport::Imported);
        QCOMPARE(import.count, count);
    }

// A macro, because QSKIP, QVERIFY and return must leave the test function itself; in a helper they
// would leave the helper alone. It declares `store` in the case's scope. A failure while dropping
// tables is looked at first, so that it is not taken for a skip. Row names must begin with the
// kind, since the skip is decided by the row's name.
#define FRESH_STORE(store)                                                                                            \
    std::unique_ptr<SqlStore> store = freshStore();                                                                    \
    if (QTest::currentTestFailed())                                                                                    \
        return;                                                                                                        \
    if (!store && QLatin1String(QTest::currentDataTag()).startsWith(QLatin1String("postgresql")))                               \
        QSKIP("UVCCAP_TEST_POSTGRES_URI is not set: no PostgreSQL server to run this case on");                       \
    QVERIFY(store);

private slots:
    // A failure in here keeps QtTest from running any case. A server that does not start is
    // accepted only if unavailable() gives a reason; without one the start has gone wrong, and
    // error() is shown.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // A server named from outside is used as it is; else the suite starts
        // its own, and its cases skip only where PostgreSQL is not installed.
        if (qEnvironmentVariableIsEmpty(kPostgresVariable) && !m_pg.start())
            QVERIFY2(!m_pg.unavailable().isEmpty(), qPrintable(m_pg.error()));
    }
    void cleanupTestCase() { m_pg.stop(); }

    // Numbers from `first` on, each durable; a counter past `width` gives
    // nothing and advances nothing: the next plan with room gets the number.
    void allocateSerial_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<int>("width");
        QTest::addColumn<QStringList>("expected"); // "" where the counter has run out
        QTest::addColumn<QString>("afterRefused"); // what the line's plan gets after another format was refused
        for (const char *kind : {"sqlite", "postgresql"}) {
            // Three numbers are given, then the refused plans further down must use up nothing, so
            // the line's own plan goes on with LN0004.
            QTest::addRow("%s from 1", kind) << QString::fromLatin1(kind) << qint64(1) << 4
                                      << QStringList{"LN0001", "LN0002", "LN0003"} << QStringLiteral("LN0004");
            // After 998 and 999 the counter stands at 1000, which needs four digits. It is asked
            // twice so that a refusal which moved the counter, or wrapped it round, would show in
            // the second answer.
            QTest::addRow("%s run out", kind) << QString::fromLatin1(kind) << qint64(998) << 3
                                      << QStringList{"LN998", "LN999", "", ""} << QString();
        }
    }
    void allocateSerial()
    {
        QFETCH(qint64, first);
        QFETCH(int, width);
        QFETCH(QStringList, expected);
        QFETCH(QString, afterRefused);
        FRESH_STORE(store)
        for (const QString &want : expected) {
            // Both the text and the kind are checked on a refusal: the text is what a person
            // reads, the kind is what code can decide by.
            station::Failure error;
            const std::optional<QString> got = store->allocateSerial(serialPlan(width, first), &error);
            if (want.isEmpty()) {
                QVERIFY(!got);
                QVERIFY2(error.text.contains(QStringLiteral("run past %1 digits").arg(width)), qPrintable(error.text));
                QCOMPARE(error.kind, station::FailureKind::SerialsExhausted);
            } else {
                QVERIFY2(got, qPrintable(error.text));
                QCOMPARE(*got, want);
            }
        }
        // The store keeps the prefix's digits and first number from its first
        // use: a plan one digit wider, or starting elsewhere, would move the
        // line's numbers and gets none.
        store.reset();
        // The new store object has seen none of the numbers above, so a refusal of the other
        // formats can come only from what the database holds.
        std::unique_ptr<SqlStore> again = reopen();
        // In the run-out row the wider plan has four digits and so has room for 1000, yet it is
        // refused like the other: room for the number does not excuse a changed format.
        // checkSerial() has to agree with allocateSerial() on this, without taking a number.
        for (const SerialPlan &other : {serialPlan(width + 1, first), serialPlan(width, first + 1000)}) {
            station::Failure error;
            QVERIFY(!again->allocateSerial(other, &error));
            QCOMPARE(error.kind, station::FailureKind::SerialFormatDiffers);
            qint64 left = 0;
            QCOMPARE(again->checkSerial(other, &left).kind, station::FailureKind::SerialFormatDiffers);
        }
        station::Failure error;
        // A refusal turns into the empty text here, which is what the run-out row expects; the
        // other row expects the number after its three.
        QCOMPARE(again->allocateSerial(serialPlan(width, first), &error).value_or(QString()), afterRefused);
        qint64 left = -1;
        const station::Failure room = again->checkSerial(serialPlan(width, first), &left);
        QCOMPARE(room.kind, afterRefused.isEmpty() ? station::FailureKind::SerialsExhausted : station::FailureKind::None);
        // In the first row LN0004 has just been taken, so 5 to 9999 are left: 9995, or 10000 - 5.
        // In the run-out row `left` must be set to 0; it starts at -1 so that a value never
        // written would be noticed.
        QCOMPARE(left, afterRefused.isEmpty() ? qint64(0) : qint64(10000 - 5));
    }

    // A prefix of any printable characters, quotes, a backslash and a
    // placeholder's mark among them, is kept and given as it is.
    void prefixKeptAsGiven_data() { addStoreRows(); }
    void prefixKeptAsGiven()
    {
        FRESH_STORE(store)
        SerialPlan plan = serialPlan(2);
        // Each odd character is one that some step could take for its own: the quotes and the
        // backslash in SQL text, the question mark as a bind placeholder, and %1 as a marker of
        // QString::arg().
        plan.prefix = QStringLiteral("Q'?\\\"%1-");
        station::Failure error;
        // value_or(error.text) is used throughout the suite: if no number is given, the comparison
        // fails and prints the store's reason in place of the serial.
        for (const char *want : {"Q'?\\\"%1-01", "Q'?\\\"%1-02"})
            QCOMPARE(store->allocateSerial(plan, &error).value_or(error.text), QString::fromLatin1(want));
        // Read past the store, straight from the tables, since a prefix changed on the way in and
        // changed back on the way out would look right through the store.
        SqlConnection look(storeTarget(), false);
        QCOMPARE(firstColumn(look, "SELECT prefix || ' ' || serial || ' ' || number FROM serials ORDER BY number"),
                 (QStringList{"Q'?\\\"%1- Q'?\\\"%1-01 1", "Q'?\\\"%1- Q'?\\\"%1-02 2"}));
        // The counter row holds the number to be given next, not the last one given: after 1 and 2
        // it is 3.
        QCOMPARE(firstColumn(look, "SELECT prefix || ' ' || next_number FROM serial_counters"), QStringList{"Q'?\\\"%1- 3"});
    }

    // Stations numbering at once, each with a store of its own, until the
    // prefix's digits run out: every number from the first on is given once
    // and only once, with its serials row, and then every station is told
    // the counter has run past its digits; nothing is left to count.
    void concurrentStationsNumberOnce_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("width");
        QTest::addColumn<qint64>("first");
        for (const char *kind : {"sqlite", "postgresql"}) {
            // The first row has 99 numbers to share out (1 to 99), the second 60 (940 to 999).
            // Both are few enough for the stations to reach the end, where the race for the last
            // number is.
            QTest::addRow("%s 2 digits from 1", kind) << QString::fromLatin1(kind) << 2 << qint64(1);
            QTest::addRow("%s 3 digits from 940", kind) << QString::fromLatin1(kind) << 3 << qint64(940);
        }
    }
    void concurrentStationsNumberOnce()
    {
        QFETCH(int, width);
        QFETCH(qint64, first);
        FRESH_STORE(store)
        constexpr int kStations = 4;
        const SerialPlan plan = serialPlan(width, first);
        // Each thread writes only to its own element of `given` and `last`, and the main thread
        // reads them after join(), so neither array needs a lock.
        std::vector<QString> given[kStations];
        station::Failure last[kStations];
        // Every thread opens its own store, as a Qt database connection may be used only in the
        // thread that made it. The lambda's name does not hide the namespace: a name before :: is
        // looked up among namespaces and types, not variables.
        const auto station = [this, &plan, &given, &last](int n) {
            std::unique_ptr<SqlStore> own = station::openSqlStoreAt(m_uri, false, &last[n]);
            // `own` does not change within the loop, which ends through the return at the first
            // refusal. If the store could not be opened the loop never runs, and the failure kept
            // in last[n] makes the check of its kind below fail.
            while (own) {
                const std::optional<QString> serial = own->allocateSerial(plan, &last[n]);
                if (!serial)
                    return;
                given[n].push_back(*serial);
            }
        };
        std::vector<std::thread> stations;
        for (int n = 0; n < kStations; ++n)
            stations.emplace_back(station, n);
        for (std::thread &t : stations)
            t.join();
        std::set<QString> all;
        for (int n = 0; n < kStations; ++n) {
            // The threads only record what happened to them; the checks are made here, on the main
            // thread, where a failed one ends the case.
            QCOMPARE(last[n].kind, station::FailureKind::SerialsExhausted);
            QVERIFY2(last[n].text.contains(QStringLiteral("run past %1 digits").arg(width)), qPrintable(last[n].text));
            for (const QString &serial : given[n])
                QVERIFY2(all.insert(serial).second, qPrintable(QStringLiteral("%1 was given twice").arg(serial)));
        }
        std::set<QString> expected;
        // Ends at the first number with too many digits: for two digits from 1 that is 100, so
        // LN01 to LN99 are expected. Comparing whole sets finds a number that was left out, where
        // the insert above finds one given twice.
        for (qint64 number = first; QString::number(number).size() <= width; ++number)
            expected.insert(station::serialNumberText(plan, number));
        QCOMPARE(all, expected);

        SqlConnection look(storeTarget(), false);
        // One text carries the four figures. For three digits from 940 it is "60 60 940 999": 60
        // rows, 60 different numbers, and 940 + 60 - 1 = 999 as the last.
        QCOMPARE(firstColumn(look, "SELECT COUNT(*) || ' ' || COUNT(DISTINCT number) || ' ' || MIN(number) || ' ' || "
                                   "MAX(number) FROM serials WHERE prefix = 'LN'"),
                 QStringList{QStringLiteral("%1 %1 %2 %3").arg(expected.size()).arg(first).arg(first + qint64(expected.size()) - 1)});
        station::Failure error;
        const std::optional<std::vector<station::SerialsLeft>> left = store->serialsLeft(&error);
        QVERIFY2(left, qPrintable(error.text));
        QCOMPARE(int(left->size()), 1);
        // The counter stops one past the last number, at 100 or 1000, however many stations were
        // refused there.
        QCOMPARE(left->front().next, first + qint64(expected.size()));
        // The count of numbers left is optional, so this asks for a real 0 and would fail on a
        // missing value.
        QCOMPARE(left->front().left, std::optional<qint64>(0));
        qint64 room = -1;
        QCOMPARE(store->checkSerial(plan, &room).kind, station::FailureKind::SerialsExhausted);
        QCOMPARE(room, qint64(0));
    }

    // An allocation whose serials row is refused gives no number and keeps
    // none: the counter stays, and the next allocation gives that number.
    void refusedAllocationKeepsItsNumber_data() { addStoreRows(); }
    void refusedAllocationKeepsItsNumber()
    {
        QFETCH(QString, kind);
        FRESH_STORE(store)
        station::Failure error;
        QCOMPARE(store->allocateSerial(serialPlan(4), &error).value_or(error.text), QStringLiteral("LN0001"));
        // A second connection past the store, to set up the refusal and to read the tables as they
        // stand after it.
        SqlConnection admin(storeTarget(), false);
        // The trigger refuses only the row of LN0002, so LN0001 is untouched and the failure comes
        // in the middle of an allocation, between a counter and a serials row that have to agree.
        if (kind == QLatin1String("sqlite")) {
            QCOMPARE(exec(admin, "CREATE TRIGGER refuse_ln0002 BEFORE INSERT ON serials WHEN NEW.serial = 'LN0002' "
                                 "BEGIN SELECT RAISE(ABORT, 'LN0002 refused'); END"),
                     QString());
        } else {
            // PostgreSQL keeps a trigger's body in a function. It returns NEW so that rows other
            // than LN0002 are inserted as they are; a NULL from a BEFORE trigger would drop them
            // without an error.
            QCOMPARE(exec(admin, "CREATE OR REPLACE FUNCTION refuse_ln0002() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                                 "IF NEW.serial = 'LN0002' THEN RAISE EXCEPTION 'LN0002 refused'; END IF; RETURN NEW; END$$"),
                     QString());
            QCOMPARE(exec(admin, "CREATE TRIGGER refuse_ln0002 BEFORE INSERT ON serials FOR EACH ROW "
                                 "EXECUTE FUNCTION refuse_ln0002()"),
                     QString());
        }
        QVERIFY(!store->allocateSerial(serialPlan(4), &error));
        QCOMPARE(error.kind, station::FailureKind::StoreFailed);
        QVERIFY2(error.text.contains(QLatin1String("LN0002 refused")), qPrintable(error.text));
        // Still 2, as LN0001 left it. Had the counter's step survived the refused row, it would be
        // 3 here and LN0002 would be a gap in the line's numbers.
        QCOMPARE(firstColumn(admin, "SELECT next_number FROM serial_counters"), QStringList{"2"});
        QCOMPARE(firstColumn(admin, "SELECT serial FROM serials"), QStringList{"LN0001"});
        qint64 left = 0;
        QCOMPARE(store->checkSerial(serialPlan(4), &left).kind, station::FailureKind::None);
        // Numbers 2 to 9999 are left, which is 9998: the refused LN0002 counts as free.
        QCOMPARE(left, qint64(10000 - 2));
        // PostgreSQL wants the table named when a trigger is dropped, while SQLite's statement has
        // no such part.
        QCOMPARE(exec(admin, "DROP TRIGGER refuse_ln0002" + QByteArray(kind == QLatin1String("sqlite") ? "" : " ON serials")),
                 QString());
        QCOMPARE(store->allocateSerial(serialPlan(4), &error).value_or(error.text), QStringLiteral("LN0002"));
    }

    // A number is on the server's disk before a station is given it: a
    // server that crashes right after (no shutdown, no checkpoint) has every
    // number two stations were given, and the next one goes on from there.
    void givenNumbersOutliveAServerCrash_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }
    void givenNumbersOutliveAServerCrash()
    {
        // Asked before FRESH_STORE, so that a server from outside is neither emptied nor crashed
        // for this case.
        if (!m_pg.ready())
            QSKIP("the PostgreSQL server is not the suite's own, so the suite does not crash it");
        FRESH_STORE(store)
        store.reset();
        // Two stations with 20 numbers each take LN0001 to LN0040 between them, in whatever order
        // they meet.
        constexpr int kEach = 20;
        std::vector<QString> given[2];
        QString errors[2];
        const auto station = [this, &given, &errors](int n) {
            station::Failure error;
            std::unique_ptr<SqlStore> own = station::openSqlStoreAt(m_uri, false, &error);
            // Stops at the station's first error, which the main thread reports after the join;
            // going on would only bury it under later ones.
            for (int i = 0; own && i < kEach && errors[n].isEmpty(); ++i) {
                const std::optional<QString> serial = own->allocateSerial(serialPlan(4), &error);
                if (serial)
                    given[n].push_back(*serial);
                else
                    errors[n] = error.text;
            }
        };
        std::thread first(station, 0);
        std::thread second(station, 1);
        first.join();
        second.join();
        QVERIFY2(errors[0].isEmpty() && errors[1].isEmpty(), qPrintable(errors[0] + errors[1]));
        // Nothing may be done between the last number given and this crash that could help the
        // data to the disk, or the case would no longer show that a number was kept before it was
        // handed out.
        QVERIFY2(m_pg.crashAndStart(), qPrintable(m_pg.error()));
        std::unique_ptr<SqlStore> after = reopen();
        SqlConnection look(storeTarget(), false);
        QStringList expected;
        for (int number = 1; number <= 2 * kEach; ++number)
            expected << station::serialNumberText(serialPlan(4), number);
        // Which station got which number is left to chance, so the two lists are joined and
        // sorted. The numbers are padded to four digits, which makes the order of the texts the
        // order of the numbers.
        QStringList all = QStringList(given[0].begin(), given[0].end()) + QStringList(given[1].begin(), given[1].end());
        all.sort();
        QCOMPARE(all, expected);
        // The stations' own lists and the table must both match: the first shows that no number
        // was skipped or doubled, this one that the crash lost none of them.
        QCOMPARE(firstColumn(look, "SELECT serial FROM serials ORDER BY serial"), expected);
        station::Failure error;
        // The counter has to survive along with the rows. One that had fallen back would offer a
        // number from 1 to 40 again.
        QCOMPARE(after->allocateSerial(serialPlan(4), &error).value_or(error.text), QStringLiteral("LN0041"));
    }

    // The connection dies once a number is taken, while it is being made
    // durable: that number is given all the same, on a new connection, and
    // the next unit takes the next one.
    void connectionLostWhileKeepingANumber_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }
    void connectionLostWhileKeepingANumber()
    {
        FRESH_STORE(store)
        store.reset();
        SqlConnection admin(storeTarget(), false);
        // The sequence outlives its case, as dropPostgresTables() leaves it, and
        // commitWhoseConnectionDies() uses the same name. It must start again at 1, since only the
        // value 1 ends the session.
        QCOMPARE(exec(admin, "DROP SEQUENCE IF EXISTS die_once"), QString());
        QCOMPARE(exec(admin, "CREATE SEQUENCE die_once"), QString());
        // nextval() is not undone when its transaction is lost, so the second try draws 2 and gets
        // through. In a table the count would be rolled back with the session, and each try would
        // die again.
        QCOMPARE(exec(admin, "CREATE OR REPLACE FUNCTION die_at_keep() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                             "IF nextval('die_once') = 1 THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; "
                             "RETURN NEW; END$$"),
                 QString());
        // The trigger fires on an UPDATE of serials, so the case depends on the store updating a
        // number's row while it keeps it. Without such an update no session would end, and the
        // last check on the sequence would fail.
        QCOMPARE(exec(admin, "CREATE TRIGGER die_at_keep BEFORE UPDATE ON serials FOR EACH ROW "
                             "EXECUTE FUNCTION die_at_keep()"),
                 QString());
        // Opened once the trigger is in place. The store is expected to hide the lost connection:
        // its caller sees LN0001 and no error.
        std::unique_ptr<SqlStore> station = reopen();
        station::Failure error;
        QCOMPARE(station->allocateSerial(serialPlan(4), &error).value_or(error.text), QStringLiteral("LN0001"));
        QCOMPARE(station->allocateSerial(serialPlan(4), &error).value_or(error.text), QStringLiteral("LN0002"));
        QCOMPARE(firstColumn(admin, "SELECT serial FROM serials ORDER BY serial"), (QStringList{"LN0001", "LN0002"}));
        // The session did die: two numbers kept in three tries.
        QCOMPARE(firstColumn(admin, "SELECT nextval('die_once')"), QStringList{"4"});
    }

    // Given or not, and the key bound to it once there is one.
    void serialStatus_data() { addStoreRows(); }
    void serialStatus()
    {
        FRESH_STORE(store)
        importKeys(*store, 2);
        station::Failure error;
        // Taken without a check: a refusal here would be a broken setup, not something this case
        // is about.
        const QString serial = *store->allocateSerial(serialPlan(4), &error);
        std::optional<station::SerialStatus> given = store->serialStatus(serialPlan(4), serial, &error);
        QVERIFY2(given, qPrintable(error.text));
        QVERIFY(given->given);
        QVERIFY(!given->key);
        // An unknown number is an answer, not a failure: the optional holds a status with `given`
        // false. An empty optional is kept for a store that could not be asked.
        const std::optional<station::SerialStatus> stranger = store->serialStatus(serialPlan(4), "LN0099", &error);
        QVERIFY2(stranger, qPrintable(error.text));
        QVERIFY(!stranger->given);
        QVERIFY(!stranger->key);
        const std::optional<BoundKey> key = store->claimKey(serial, QStringLiteral("pc-1"), &error);
        QVERIFY2(key, qPrintable(error.text));
        // Asked a second time, as the first status was read before the claim and does not follow
        // the store.
        given = store->serialStatus(serialPlan(4), serial, &error);
        QVERIFY(given->key);
        QCOMPARE(given->key->sha256, key->sha256);
        QCOMPARE(given->key->state, KeyState::Claimed);
    }

    // The binding is in the store when claimKey returns: another connection
    // sees it, lists it as unconfirmed, and it stays until it is settled.
    void claimBindsDurably_data() { addStoreRows(); }
    void claimBindsDurably()
    {
        FRESH_STORE(store)
        importKeys(*store, 3);
        station::Failure error;
        // LN0007 was never allocated, and the claim goes through all the same: claimKey() binds a
        // key to the text it is handed and does not ask whether the number was given.
        const std::optional<BoundKey> key = store->claimKey(QStringLiteral("LN0007"), QStringLiteral("pc-2"), &error);
        QVERIFY2(key, qPrintable(error.text));
        QCOMPARE(key->serial, QStringLiteral("LN0007"));
        QCOMPARE(key->host, QStringLiteral("pc-2"));
        QCOMPARE(key->state, KeyState::Claimed);
        // The hash is lower-case hex over the key's raw bytes. It also shows that the first key
        // imported is the first one claimed.
        QCOMPARE(key->sha256, QString::fromLatin1(QCryptographicHash::hash(keyBytes(0), QCryptographicHash::Sha256).toHex()));
        QVERIFY(!key->claimedAt.isEmpty());
        // The claiming store is closed without settling the key, as when a station stops halfway
        // through a unit. What the next store finds must come from the database.
        store.reset();

        std::unique_ptr<SqlStore> other = reopen();
        const std::optional<std::vector<BoundKey>> waiting = other->unconfirmedKeys(&error);
        QVERIFY2(waiting, qPrintable(error.text));
        QCOMPARE(int(waiting->size()), 1);
        QCOMPARE(waiting->front().sha256, key->sha256);
        QCOMPARE(waiting->front().serial, QStringLiteral("LN0007"));

        // keyFile() puts the key's bytes in a file of its own, and whoever asked for it has to
        // hand the path back to releaseKeyFile(), which removes it. Until then the key lies
        // readable on the disk, hence the check that group and others have no right to read or
        // write it.
        const QString path = other->keyFile(*key, &error);
        QVERIFY2(!path.isEmpty(), qPrintable(error.text));
        QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                                   QFileDevice::WriteGroup | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), keyBytes(0));
        // Closed before it is released, since some platforms do not delete a file that is still
        // open.
        file.close();
        other->releaseKeyFile(path);
        QVERIFY(!QFileInfo::exists(path));

        // true settles the key as used, false as failed; settleAndRunOut() goes through both.
        QVERIFY2(other->settleKey(*key, true, &error), qPrintable(error.text));
        other.reset();
        std::unique_ptr<SqlStore> third = reopen();
        QVERIFY(third->unconfirmedKeys(&error)->empty());
        // Only the key's state is looked at: LN0007 was bound by the claim but never allocated.
        const std::optional<station::SerialStatus> status = third->serialStatus(serialPlan(4), "LN0007", &error);
        QCOMPARE(status->key->state, KeyState::Used);
        const std::optional<station::KeyCounts> counts = third->keyCounts(&error);
        // Three keys were imported and one was used, so two are free.
        QCOMPARE(counts->free, 2);
        QCOMPARE(counts->used, 1);
    }

    // A used or failed key never returns to the pool; a key is settled only
    // for the serial number it was claimed for.
    void settleAndRunOut_data() { addStoreRows("used", "used", "failed"); }
    void settleAndRunOut()
    {
        QFETCH(bool, used);
        FRESH_STORE(store)
        importKeys(*store, 1);
        station::Failure error;
        std::optional<BoundKey> key = store->claimKey(QStringLiteral("LN0001"), QStringLiteral("pc-1"), &error);
        QVERIFY2(key, qPrintable(error.text));
        // The pool held one key and that one is claimed. A claimed key counts as gone even before
        // it is settled.
        QVERIFY(!store->claimKey(QStringLiteral("LN0002"), QStringLiteral("pc-1"), &error));
        QVERIFY2(error.text.contains(QLatin1String("no HDCP key left")), qPrintable(error.text));
        QCOMPARE(error.kind, station::FailureKind::NoKeyLeft);

        // The right key with the wrong serial number. The refusal must leave the key claimed,
        // because the next line settles it for its true number.
        BoundKey stranger = *key;
        stranger.serial = QStringLiteral("LN0002");
        QVERIFY(!store->settleKey(stranger, used, &error));
        QVERIFY2(store->settleKey(*key, used, &error), qPrintable(error.text));
        const std::optional<station::KeyCounts> counts = store->keyCounts(&error);
        QCOMPARE(counts->claimed, 0);
        // The key must be counted under the outcome it was settled with, and no longer as claimed.
        QCOMPARE(used ? counts->used : counts->failed, 1);
        // The point of both rows: even a key that failed is not offered to the next unit.
        QVERIFY(!store->claimKey(QStringLiteral("LN0003"), QStringLiteral("pc-1"), &error));
        QVERIFY(store->unconfirmedKeys(&error)->empty());
    }

    // One row per run with its steps, read back by the report.
    void recordUnit_data() { addStoreRows(); }
    void recordUnit()
    {
        FRESH_STORE(store)
        const QJsonObject record{
            {"time", "2024-05-01T08:00:00.000Z"}, {"host", "pc-3"}, {"serial", "LN0005"}, {"result", "FAIL"},
            {"failed_step", "edid"}, {"error", "Write flash EDID table...[fail] (slot 1)"}, {"duration_ms", 1234.0},
            {"steps", QJsonArray{QJsonObject{{"step", "connect"}, {"outcome", "done"}, {"duration_ms", 12.0}},
                                 QJsonObject{{"step", "edid"}, {"outcome", "failed"}, {"duration_ms", 30.0},
                                             {"text", "Write flash EDID table...[fail] (slot 1)"}}}}};
        QString unreadable;
        // The record goes through the same JSON form a station logs, so a field that fromJson()
        // misses would be missing from the row read back below. `unreadable` names the trouble if
        // it cannot be read.
        const std::optional<station::UnitRecord> unit = station::UnitRecord::fromJson(record, &unreadable);
        QVERIFY2(unit, qPrintable(unreadable));
        station::Failure error;
        QVERIFY2(store->recordUnit(*unit, &error), qPrintable(error.text));
        store.reset();
        std::unique_ptr<SqlStore> again = reopen();
        // An empty text as the start means no lower limit.
        const std::optional<std::vector<station::UnitRow>> rows = again->units(QString(), &error);
        QVERIFY2(rows, qPrintable(error.text));
        QCOMPARE(int(rows->size()), 1);
        QCOMPARE(rows->front().host, QStringLiteral("pc-3"));
        QCOMPARE(rows->front().serial, QStringLiteral("LN0005"));
        QVERIFY(!rows->front().passed);
        QCOMPARE(rows->front().failedStep, QStringLiteral("edid"));
        QCOMPARE(rows->front().durationMs, 1234.0);
        // The argument is a lower limit on the run's time. One millisecond after the run is
        // already too late for it, so times must be compared to the millisecond.
        QVERIFY(again->units(QStringLiteral("2024-05-01T08:00:00.001Z"), &error)->empty());
    }

    // Each run is a row of units with what the reports and a plant's tools
    // ask of it, its steps and a row per measurement: a number, a text, one
    // that could not be read. A later run of the same unit (by either of its
    // serial numbers) is a retest; a line written before records named
    // their station is its host's.
    void recordUnitFillsItsTables_data() { addStoreRows(); }
    void recordUnitFillsItsTables()
    {
        FRESH_STORE(store)
        const QList<QJsonObject> records{
            {{"time", "2027-01-02T10:00:00.123Z"}, {"host", "pc-1"}, {"station", "fixture-a"}, {"model", "LX-40"},
             {"simulated", false}, {"scan", QJsonObject{{"label", "Board ID"}, {"value", "AB-1"}}},
             {"serial_before", "FACTORY-9"}, {"serial", "LN0001"}, {"result", "FAIL"}, {"failed_step", "measure"},
             {"error", "out of limits: rx.scan, uvc.fps"},
             {"failure", QJsonObject{{"kind", "out_of_limits"}, {"names", QJsonArray{"rx.scan", "uvc.fps"}}}},
             {"duration_ms", 1500.0},
             {"steps", QJsonArray{QJsonObject{{"step", "connect"}, {"outcome", "done"}, {"duration_ms", 12.0}},
                                  QJsonObject{{"step", "measure"}, {"outcome", "failed"}, {"duration_ms", 40.0},
                                              {"text", "rx.scan, uvc.fps"}}}},
             {"measurements",
              QJsonArray{QJsonObject{{"name", "rx.v_freq_hz"}, {"value", 60.0}, {"low", 59.5}, {"high", 60.5}, {"outcome", "pass"}},
                         QJsonObject{{"name", "rx.scan"}, {"value", "interlace"}, {"expected", "progressive"}, {"outcome", "fail"}},
                         QJsonObject{{"name", "uvc.fps"}, {"value", QJsonValue::Null}, {"expected", 30.0}, {"outcome", "fail"}}}}},
            // Its retest, by the serial it left with; a line without "station".
            {{"time", "2027-01-02T11:00:00.000Z"}, {"host", "pc-2"}, {"serial_before", "LN0001"}, {"serial", "LN0001"},
             {"result", "PASS"}, {"duration_ms", 900.0}, {"steps", QJsonArray{}}},
            // Another unit.
            {{"time", "2027-01-02T12:00:00.000Z"}, {"host", "pc-2"}, {"serial_before", "FACTORY-10"}, {"serial", "LN0002"},
             {"result", "PASS"}, {"duration_ms", 800.0}, {"steps", QJsonArray{}}},
        };
        station::Failure error;
        // Sent in the order of their times; retestsWhateverTheOrder() covers runs that arrive out
        // of order.
        for (const QJsonObject &json : records) {
            QString unreadable;
            const std::optional<station::UnitRecord> unit = station::UnitRecord::fromJson(json, &unreadable);
            QVERIFY2(unit, qPrintable(unreadable));
            QVERIFY2(store->recordUnit(*unit, &error), qPrintable(error.text));
        }
        // The row's name serves as the kind, which works as long as addStoreRows() without
        // arguments supplies the rows.
        const QString kind = QTest::currentDataTag();
        const station::SqlDialect &dialect = kind == QLatin1String("sqlite") ? station::sqliteDialect() : station::postgresDialect();
        // A whole number as each database writes a double as text.
        const QString sixty = kind == QLatin1String("sqlite") ? QStringLiteral("60.0") : QStringLiteral("60");
        SqlConnection own(storeTarget(), false);
        // firstColumn() reads one column, so the row is joined into one text with bars. In SQL a
        // NULL would turn the whole text into NULL, so each column that may be empty is replaced
        // by "-".
        const QString units = QStringLiteral(
                                  "SELECT %1 || '|' || %2 || '|' || station || '|' || host || '|' || COALESCE(model, '-') || '|' || "
                                  "COALESCE(serial_before, '-') || '|' || COALESCE(serial, '-') || '|' || COALESCE(board, '-') || '|' || "
                                  "CASE WHEN retest THEN 'retest' ELSE 'first' END || '|' || result || '|' || "
                                  "COALESCE(failed_step, '-') || '|' || COALESCE(failure_kind, '-') || '|' || "
                                  "CASE WHEN simulated IS NULL THEN '-' WHEN simulated THEN 'sim' ELSE 'real' END "
                                  "FROM units ORDER BY started_at")
                                  .arg(dialect.timeAsText.arg("started_at"), dialect.timeAsText.arg("ended_at"));
        // The end is the start plus the duration: 10:00:00.123 and 1500 ms give 10:00:01.623. The
        // second run came in with LN0001, the number the first one left with, so it is the retest.
        // With no "station" it takes its host's name, and with no "simulated" it shows "-", which
        // is kept apart from false, shown as "real".
        QCOMPARE(firstColumn(own, units.toUtf8().constData()),
                 (QStringList{"2027-01-02T10:00:00.123Z|2027-01-02T10:00:01.623Z|fixture-a|pc-1|LX-40|FACTORY-9|LN0001|AB-1|"
                              "first|FAIL|measure|out_of_limits|real",
                              "2027-01-02T11:00:00.000Z|2027-01-02T11:00:00.900Z|pc-2|pc-2|-|LN0001|LN0001|-|retest|PASS|-|-|-",
                              "2027-01-02T12:00:00.000Z|2027-01-02T12:00:00.800Z|pc-2|pc-2|-|FACTORY-10|LN0002|-|first|PASS|-|-|-"}));
        // A number goes to value, a text to value_text, and a reading that failed to neither,
        // while its row stays with its outcome. `expected` is kept as text, so 30.0 reads back as
        // 30. Only the first record has measurements, so the position alone is enough to order
        // them.
        QCOMPARE(firstColumn(own, "SELECT m.position || '|' || m.name || '|' || COALESCE(CAST(m.value AS TEXT), '-') || '|' || "
                                  "COALESCE(m.value_text, '-') || '|' || COALESCE(CAST(m.low AS TEXT), '-') || '|' || "
                                  "COALESCE(CAST(m.high AS TEXT), '-') || '|' || COALESCE(m.expected, '-') || '|' || m.outcome "
                                  "FROM unit_measurements m JOIN units u ON u.id = m.unit_id AND u.started_at = m.started_at "
                                  "ORDER BY m.position"),
                 (QStringList{QStringLiteral("0|rx.v_freq_hz|%1|-|59.5|60.5|-|pass").arg(sixty),
                              "1|rx.scan|-|interlace|-|-|progressive|fail", "2|uvc.fps|-|-|-|-|30|fail"}));
        QCOMPARE(firstColumn(own, "SELECT s.position || '|' || s.step || '|' || s.outcome || '|' || COALESCE(s.text, '-') "
                                  "FROM unit_steps s JOIN units u ON u.id = s.unit_id AND u.started_at = s.started_at "
                                  "ORDER BY s.position"),
                 (QStringList{"0|connect|done|-", "1|measure|failed|rx.scan, uvc.fps"}));
    }

    // A run kept while the store was down reaches it after a later run of
    // the same unit: that later run is then the retest, whatever the order
    // the two arrived in; a unit of its own stays a first run.
    void retestsWhateverTheOrder_data() { addStoreRows(); }
    void retestsWhateverTheOrder()
    {
        FRESH_STORE(store)
        const auto run = [](const char *time, const char *before, const char *after) {
            // `before` is the number the unit came in with and `after` the one it left with; runs
            // belong to the same unit when they share one of these.
            station::UnitRecord record;
            record.time = QLatin1String(time);
            record.host = QStringLiteral("pc-1");
            record.serialBefore = QLatin1String(before);
            record.serial = QLatin1String(after);
            record.passed = true;
            return record;
        };
        station::Failure error;
        // They arrive as 11:00, 12:00, 10:00. When the last one comes in, with LN0001 as the
        // number it left with, the 11:00 row is already stored as a first run and has to be turned
        // into the retest, while the row just added stays a first run.
        for (const station::UnitRecord &record : {run("2027-01-02T11:00:00.000Z", "LN0001", "LN0001"),
                                                  run("2027-01-02T12:00:00.000Z", "FAC-2", "LN0002"),
                                                  run("2027-01-02T10:00:00.000Z", "FAC-1", "LN0001")})
            QVERIFY2(store->recordUnit(record, &error), qPrintable(error.text));
        SqlConnection own(storeTarget(), false);
        QCOMPARE(firstColumn(own, "SELECT serial_before || ' ' || CASE WHEN retest THEN 'retest' ELSE 'first' END "
                                  "FROM units ORDER BY started_at"),
                 (QStringList{"FAC-1 first", "LN0001 retest", "FAC-2 first"}));
    }

    // Every table has a primary key, so that a plant's tools and replication
    // can rely on one; the views carry no key's bytes (nor the record), and
    // keep their columns in order.
    void tablesAndViews_data() { addStoreRows(); }
    void tablesAndViews()
    {
        FRESH_STORE(store)
        const bool sqlite = QLatin1String(QTest::currentDataTag()) == QLatin1String("sqlite");
        SqlConnection own(storeTarget(), false);
        // Asks for the tables without a primary key and expects none, so a failure prints their
        // names. SQLite's own sqlite_ tables are left out. On PostgreSQL the partitioned tables
        // and their partitions are both looked at.
        QCOMPARE(firstColumn(own, sqlite ? "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND m.name NOT LIKE "
                                           "'sqlite_%' AND NOT EXISTS (SELECT 1 FROM pragma_table_info(m.name) p WHERE p.pk > 0)"
                                         : "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                                           "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') AND NOT EXISTS "
                                           "(SELECT 1 FROM pg_constraint k WHERE k.conrelid = c.oid AND k.contype = 'p')"),
                 QStringList());
        // Reads the columns in the order the view declares them, which is the order a SELECT *
        // gives to tools outside.
        const auto columns = [&](const char *view) {
            const QString sql = sqlite ? QStringLiteral("SELECT name FROM pragma_table_info('%1') ORDER BY cid").arg(view)
                                       : QStringLiteral("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                                        "current_schema() AND table_name = '%1' ORDER BY ordinal_position")
                                             .arg(view);
            return firstColumn(own, sql.toUtf8().constData()).join(QLatin1Char(' '));
        };
        // The whole list is compared, so a column added, renamed or moved fails here. Tools
        // outside read these views, so such a change should be made on purpose.
        QCOMPARE(columns("line_units"), QStringLiteral("id started_at ended_at station host model simulated serial_before "
                                                       "serial board retest result failed_step failure_kind error duration_ms plant"));
        QCOMPARE(columns("line_measurements"), QStringLiteral("unit_id started_at position name value value_text low high "
                                                              "expected outcome station serial board plant"));
        QCOMPARE(columns("line_keys"), QStringLiteral("id name sha256 state host serial claimed_at settled_at imported_at "
                                                      "retired retired_why retired_by retired_at plant"));
    }

    // PostgreSQL: the unit tables are partitioned by month. store init makes
    // this month's and the next; a station's role, which may not CREATE,
    // makes others through ensure_unit_partitions; a unit of a month with
    // no partition lands in the default one and stays there, readable, when
    // its month's partition is asked for later. A reader reads the views and
    // never a key's bytes.
    void partitionsAndRoles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }
    void partitionsAndRoles()
    {
        FRESH_STORE(store)
        importKeys(*store, 1);
        SqlConnection owner(storeTarget(), false);
        // Lists the partitions by name. Digits sort before letters, so the months come in order
        // and the default partition last.
        const auto partitionsOf = [&owner](const char *table) {
            return firstColumn(owner, QStringLiteral("SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                                                     "WHERE i.inhparent = '%1'::regclass ORDER BY c.relname")
                                          .arg(table)
                                          .toUtf8()
                                          .constData());
        };
        // In UTC, like the times in the records: near the turn of a month the local date could
        // name a different partition.
        const QDate today = QDateTime::currentDateTimeUtc().date();
        const auto month = [](const char *table, const QDate &day) {
            return QStringLiteral("%1_%2").arg(QLatin1String(table), day.toString(QStringLiteral("yyyy_MM")));
        };
        for (const char *table : {"units", "unit_steps", "unit_measurements"})
            QCOMPARE(partitionsOf(table), (QStringList{month(table, today), month(table, today.addMonths(1)),
                                                       QStringLiteral("%1_default").arg(table)}));

        // Roles belong to the whole server and outlive the tables, so a second run would find them
        // there and CREATE ROLE would fail. The role's name is the first word of its definition,
        // cut out by section().
        for (const char *role : {"v2_station LOGIN IN ROLE uvccap_station", "v2_reader LOGIN IN ROLE uvccap_reader"})
            QCOMPARE(exec(owner, QStringLiteral("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') "
                                                "THEN CREATE ROLE %2; END IF; END$$")
                                     .arg(QString::fromLatin1(role).section(' ', 0, 0), QLatin1String(role))
                                     .toUtf8()
                                     .constData()),
                     QString());
        // The same database under the station's login; `owner` stays the login that made the
        // store, which may read everything.
        station::SqlTarget asStation = storeTarget();
        asStation.user = QStringLiteral("v2_station");
        SqlConnection stationRole(asStation, false);
        // A unit of a month without a partition is kept in the default one.
        {
            SqlStore stationStore(asStation, false);
            // stationStarts() hands back a failure, and its empty text means there was none.
            QCOMPARE(stationStore.stationStarts(QStringLiteral("fixture-a")).text, QString());
            station::UnitRecord record;
            record.time = QStringLiteral("2030-03-04T05:06:07.890Z");
            record.host = QStringLiteral("pc-1");
            record.serial = QStringLiteral("LN0001");
            record.passed = true;
            station::Failure error;
            QVERIFY2(stationStore.recordUnit(record, &error), qPrintable(error.text));
            // And gives serial numbers with its role's rights alone.
            QCOMPARE(stationStore.allocateSerial(serialPlan(4), &error).value_or(error.text), QStringLiteral("LN0001"));
        }
        // tableoid tells which partition a row really lies in, which a SELECT on the parent table
        // does not show.
        QCOMPARE(firstColumn(owner, "SELECT tableoid::regclass::text FROM units"), QStringList{"units_default"});
        // Each call makes the month asked for and the one after. For March 2030 only April can be
        // made: PostgreSQL refuses a partition whose rows already lie in the default one, so the
        // function has to pass over March without an error.
        QCOMPARE(exec(stationRole, "SELECT ensure_unit_partitions('2030-03-20T00:00:00Z')"), QString());
        QCOMPARE(exec(stationRole, "SELECT ensure_unit_partitions('2031-12-31T23:59:59Z')"), QString());
        // Asked again on purpose: months that exist must be passed over silently. The time is the
        // last second of 2031, so the month after it is in a new year, units_2032_01.
        QCOMPARE(exec(stationRole, "SELECT ensure_unit_partitions('2031-12-31T23:59:59Z')"), QString());
        const QStringList units = partitionsOf("units");
        QVERIFY2(!units.contains("units_2030_03") && units.contains("units_2030_04") && units.contains("units_2031_12") &&
                     units.contains("units_2032_01"),
                 qPrintable(units.join(' ')));
        QCOMPARE(firstColumn(owner, "SELECT tableoid::regclass::text || ' ' || serial FROM units"),
                 QStringList{"units_default LN0001"});
        // The same role has just made partitions through ensure_unit_partitions(), so the function
        // must act with more rights than its caller has; the role by itself may create neither a
        // table nor a partition.
        QVERIFY(exec(stationRole, "CREATE TABLE station_table (a INTEGER)").contains("permission denied"));
        QVERIFY(exec(stationRole, "CREATE TABLE units_2040_01 PARTITION OF units FOR VALUES FROM ('2040-01-01') TO "
                                  "('2040-02-01')")
                    .contains("permission denied"));

        station::SqlTarget asReader = storeTarget();
        asReader.user = QStringLiteral("v2_reader");
        SqlConnection reader(asReader, false);
        QCOMPARE(firstColumn(reader, "SELECT serial FROM line_units"), QStringList{"LN0001"});
        QCOMPARE(firstColumn(reader, "SELECT COUNT(*) FROM line_measurements"), QStringList{"0"});
        QCOMPARE(firstColumn(reader, "SELECT name FROM line_keys"), QStringList{"key-000.bin"});
        // The failed SELECT comes back as one bracketed text, which is searched for the database's
        // refusal. This is the column the views leave out.
        QVERIFY(firstColumn(reader, "SELECT bytes FROM hdcp_keys").value(0).contains("permission denied"));
        QVERIFY(exec(reader, "INSERT INTO units (started_at, station, host, retest, result, record) VALUES "
                             "(now(), 'x', 'x', false, 'PASS', '{}')")
                    .contains("permission denied"));

        // The plant's BI login of uvccap-store(5): the views alone, and its
        // queries as they are printed there.
        QCOMPARE(exec(owner, "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'plant_bi') THEN "
                             "CREATE ROLE plant_bi LOGIN; END IF; END$$"),
                 QString());
        // The login gets no other role, and its grants go with the views when these are dropped,
        // so they are given anew each time. A PostgreSQL view reads its tables with its owner's
        // rights, which is how the views can be open to it while the tables are closed.
        QCOMPARE(exec(owner, "GRANT SELECT ON line_units, line_measurements, line_keys TO plant_bi"), QString());
        station::SqlTarget asBi = storeTarget();
        asBi.user = QStringLiteral("plant_bi");
        SqlConnection bi(asBi, false);
        QVERIFY(firstColumn(bi, "SELECT bytes FROM hdcp_keys").value(0).contains("permission denied"));
        QVERIFY(firstColumn(bi, "SELECT record FROM units").value(0).contains("permission denied"));
        // One unit was recorded, so there is one group. Only the number of rows is compared; a
        // query that failed would also give one element, its reason in brackets.
        QCOMPARE(firstColumn(bi, "SELECT date_trunc('hour', started_at) AS hour, count(*) AS runs, "
                                 "round(100.0 * count(*) FILTER (WHERE result = 'PASS') / count(*), 1) AS yield_pct, "
                                 "round(100.0 * count(*) FILTER (WHERE result = 'PASS' AND NOT retest) "
                                 "/ nullif(count(*) FILTER (WHERE NOT retest), 0), 1) AS first_pass_yield_pct "
                                 "FROM line_units WHERE started_at >= '2030-03-04' GROUP BY 1 ORDER BY 1")
                     .size(),
                 1);
        // No measurements were recorded, so the right answer is no rows. A query that no longer
        // fits the view would give its reason as an element and fail the comparison.
        QCOMPARE(firstColumn(bi, "SELECT name, count(value) AS n, avg(value) AS mean, stddev_samp(value) AS sd, "
                                 "min(low) AS low, max(high) AS high, least(max(high) - avg(value), avg(value) - min(low)) "
                                 "/ nullif(3 * stddev_samp(value), 0) AS cpk FROM line_measurements "
                                 "WHERE low IS NOT NULL AND high IS NOT NULL AND started_at >= now() - interval '7 days' "
                                 "GROUP BY name ORDER BY name"),
                 QStringList());
    }

    // A store nobody made, or made without its schema, is refused by check()
    // and left as it was.
    void checkRefusesUnmadeStore()
    {
        const QString path = m_dir.filePath(QStringLiteral("never-made.db"));
        station::Failure error;
        // Opening succeeds although there is no store: the object is made first, and the missing
        // file comes up when it is checked or used.
        std::unique_ptr<SqlStore> store = station::openSqlStoreAt(QStringLiteral("sqlite:") + path, false, &error);
        QVERIFY2(store, qPrintable(error.text));
        QVERIFY2(store->check().text.contains(QLatin1String("does not exist")), qPrintable(store->check().text));
        QCOMPARE(store->check().kind, station::FailureKind::StoreMissing);
        QVERIFY(!store->allocateSerial(serialPlan(4), &error));
        QCOMPARE(error.kind, station::FailureKind::StoreMissing);
        // SQLite makes a missing file when it opens one, so this shows that neither check() nor
        // the refused allocation opened it that way.
        QVERIFY(!QFileInfo::exists(path));

        // With true the file is made on the first contact, but no tables are. This gives the
        // second state check() has to tell apart: a database that is there and has no schema.
        std::unique_ptr<SqlStore> empty = station::openSqlStoreAt(QStringLiteral("sqlite:") + path, true, &error);
        QVERIFY(!empty->reached().failed());
        QVERIFY2(empty->check().text.contains(QLatin1String("no schema")), qPrintable(empty->check().text));
        QCOMPARE(empty->check().kind, station::FailureKind::StoreNoSchema);
    }

    // A plan with a store: serial.first instead of a counter file, no key
    // folder; the store's path taken from the plan's folder.
    void planWithStore_data()
    {
        // The keys in `changes` are laid over a sound plan, so each row differs from it in one
        // respect and the one problem found belongs to that.
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QString>("problem"); // empty: the plan parses
        QTest::addColumn<qint64>("first");
        const QJsonObject serial{{"prefix", "LN"}, {"width", 4}};
        QTest::newRow("first defaults to 1") << QJsonObject{{"serial", serial}} << QString() << qint64(1);
        QTest::newRow("first given") << QJsonObject{{"serial", QJsonObject{{"prefix", "LN"}, {"width", 4}, {"first", 500}}}}
                                     << QString() << qint64(500);
        QTest::newRow("first 0") << QJsonObject{{"serial", QJsonObject{{"prefix", "LN"}, {"width", 4}, {"first", 0}}}}
                                 << QStringLiteral("\"serial.first\" must be a whole number from 1") << qint64(0);
        // 1000 needs four digits, so not even the first number could be given.
        QTest::newRow("first too wide") << QJsonObject{{"serial", QJsonObject{{"prefix", "LN"}, {"width", 3}, {"first", 1000}}}}
                                        << QStringLiteral("\"serial.first\" (1000) does not fit in 3 digits") << qint64(0);
        QTest::newRow("a counter") << QJsonObject{{"serial", QJsonObject{{"prefix", "LN"}, {"width", 4}, {"counter", "c"}}}}
                                   << QStringLiteral("\"serial.counter\" does not go with \"store\"") << qint64(0);
        QTest::newRow("a key folder") << QJsonObject{{"serial", serial}, {"hdcp_keys", "keys"}}
                                      << QStringLiteral("\"hdcp_keys\" does not go with \"store\"") << qint64(1);
        QTest::newRow("not a store") << QJsonObject{{"serial", serial}, {"store", "mysql://db/line"}}
                                     << QStringLiteral("\"store\": the store 'mysql://db/line' is neither") << qint64(1);
        // The URI carries a password, and the message has to point to the places where one
        // belongs.
        QTest::newRow("a password") << QJsonObject{{"serial", serial}, {"store", "postgresql://op:pw@db/line"}}
                                    << QStringLiteral("PGPASSWORD or ~/.pgpass") << qint64(1);
    }
    void planWithStore()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QString, problem);
        QFETCH(qint64, first);
        QJsonObject plan{{"model", "LX-40"},
                         {"expect", QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}}},
                         {"log", "line.jsonl"},
                         {"store", "sqlite:db/line.db"}};
        // insert() replaces a key that is there, which is how two rows put another "store" in
        // place of the sound one.
        for (auto it = changes.begin(); it != changes.end(); ++it)
            plan.insert(it.key(), it.value());
        // The folder is only a text here and need not exist: the relative db/line.db must come out
        // as /line/plans/db/line.db, whatever the current folder is.
        const station::PlanReading reading =
            station::parseStationPlan(QJsonDocument(plan).toJson(), QStringLiteral("/line/plans"));
        if (problem.isEmpty()) {
            QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join('\n')));
            QCOMPARE(reading.plan.store, QStringLiteral("sqlite:/line/plans/db/line.db"));
            QVERIFY(reading.plan.serial);
            QCOMPARE(reading.plan.serial->first, first);
            QVERIFY(reading.plan.serial->counter.isEmpty());
            return;
        }
        // Exactly one problem: the fault must not bring others in its wake.
        QCOMPARE(reading.problems.size(), 1);
        QVERIFY2(reading.problems[0].text.contains(problem), qPrintable(reading.problems[0].text));
        // Checked in every row, though it bites in the one with a password: a message ends up on
        // screens and in logs, and must not repeat it.
        QVERIFY(!reading.problems[0].text.contains(QLatin1String(":pw@")));
    }

    // Without a store the serial keys are today's: no "first".
    void planWithoutStoreHasNoFirst()
    {
        const QJsonObject plan{{"model", "LX-40"},
                               {"expect", QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}}},
                               {"log", "line.jsonl"},
                               {"serial", QJsonObject{{"prefix", "LN"}, {"width", 4}, {"counter", "c"}, {"first", 5}}}};
        // The counter is accepted in this plan, so "first" is the only key left to complain about.
        const station::PlanReading reading = station::parseStationPlan(QJsonDocument(plan).toJson(), m_dir.path());
        QCOMPARE(reading.problemTexts(), QStringList{QStringLiteral("unknown key \"serial.first\"")});
    }

    // Reading the plan reaches the store: one nobody made is a problem of
    // the plan, and the plan runs once the store is made.
    void readPlanChecksTheStore()
    {
        QTemporaryDir line;
        const QJsonObject plan{{"model", "LX-40"},
                               {"expect", QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}}},
                               {"log", "line.jsonl"},
                               {"store", "sqlite:line.db"},
                               {"serial", QJsonObject{{"prefix", "LN"}, {"width", 4}}}};
        QFile file(line.filePath(QStringLiteral("plan.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(plan).toJson());
        // Closed before it is read by name, since written data may otherwise still be in the file
        // object's buffer.
        file.close();
        station::PlanReading reading = station::readStationPlan(file.fileName());
        // readStationPlan() goes further than parseStationPlan() above: it also asks the store, so
        // a plan without a fault in its text still has a problem here.
        QCOMPARE(reading.problems.size(), 1);
        QVERIFY2(reading.problems[0].text.contains(QLatin1String("does not exist (uvccap store init makes it)")),
                 qPrintable(reading.problems[0].text));
        // Reading a plan must not make the store as a side effect, or the next reading would meet
        // an empty file instead of a missing one.
        QVERIFY(!QFileInfo::exists(line.filePath(QStringLiteral("line.db"))));
        station::Failure error;
        bool created = false;
        QVERIFY(station::openSqlStoreAt(QStringLiteral("sqlite:") + line.filePath(QStringLiteral("line.db")), true, &error)
                    ->initSchema(&created, &error));
        reading = station::readStationPlan(file.fileName());
        QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join('\n')));
    }

    // Two stations, each with its own connection, claiming at once: no key
    // is given to both, every key is given once.
    void concurrentClaimsNeverShareAKey_data() { addStoreRows(); }
    void concurrentClaimsNeverShareAKey()
    {
        // More keys than the 26 filler letters of keyBytes(); their hashes differ all the same,
        // through the number in the contents.
        FRESH_STORE(store)
        constexpr int kKeys = 40;
        importKeys(*store, kKeys);
        store.reset();
        std::vector<QString> claimed[2];
        QString errors[2];
        const auto station = [this, &claimed, &errors](int n) {
            station::Failure error;
            std::unique_ptr<SqlStore> own = station::openSqlStoreAt(m_uri, false, &error);
            if (!own) {
                errors[n] = error.text;
                return;
            }
            // Has no end of its own: the station claims until it is refused. Running out of keys
            // is the expected end, and any other refusal is kept as an error. The serials carry
            // the station's number (S0-0, S1-0), so the two never claim for the same unit.
            for (int unit = 0;; ++unit) {
                const QString serial = QStringLiteral("S%1-%2").arg(n).arg(unit);
                const std::optional<BoundKey> key = own->claimKey(serial, QStringLiteral("pc-%1").arg(n), &error);
                if (!key) {
                    if (!error.text.contains(QLatin1String("no HDCP key left")))
                        errors[n] = error.text;
                    return;
                }
                claimed[n].push_back(key->sha256);
            }
        };
        std::thread first(station, 0);
        std::thread second(station, 1);
        first.join();
        second.join();
        QVERIFY2(errors[0].isEmpty(), qPrintable(errors[0]));
        QVERIFY2(errors[1].isEmpty(), qPrintable(errors[1]));
        std::set<QString> all(claimed[0].begin(), claimed[0].end());
        for (const QString &sha : claimed[1])
            QVERIFY2(all.insert(sha).second, qPrintable(QStringLiteral("key %1 was claimed twice").arg(sha)));
        // Both counts are needed: 40 different hashes show that no key was left over, and 40
        // claims in all that none was handed out twice.
        QCOMPARE(int(all.size()), kKeys);
        QCOMPARE(int(claimed[0].size() + claimed[1].size()), kKeys);
    }

    // What a transaction did stays only once it is committed; one that ends
    // without its commit leaves nothing, on its connection either: the next
    // transaction there begins and commits its own work alone.
    void transactionEndsUncommitted_data() { addStoreRows("commit", "committed", "left"); }
    void transactionEndsUncommitted()
    {
        QFETCH(bool, commit);
        FRESH_STORE(store)
        store.reset();
        SqlConnection own(storeTarget(), false);
        station::Failure error;
        {
            // The block's end is the transaction's end: in the "left" row it goes out of scope
            // with no commit, and its insert must go with it.
            SqlTransaction transaction(own, &error);
            QVERIFY2(transaction, qPrintable(error.text));
            QCOMPARE(exec(own, "INSERT INTO serial_counters (prefix, next_number) VALUES ('A', 7)"), QString());
            if (commit)
                QVERIFY2(transaction.commit(&error), qPrintable(error.text));
        }
        {
            // On the same connection on purpose. Had the first transaction stayed open, this one
            // could not begin, or its commit would make 'A' permanent along with 'B'.
            SqlTransaction next(own, &error);
            QVERIFY2(next, qPrintable(error.text));
            QCOMPARE(exec(own, "INSERT INTO serial_counters (prefix, next_number) VALUES ('B', 1)"), QString());
            QVERIFY2(next.commit(&error), qPrintable(error.text));
        }
        // Another connection sees only what was committed, so it cannot be misled by work still
        // pending on the first.
        SqlConnection other(storeTarget(), false);
        QCOMPARE(firstColumn(other, "SELECT prefix FROM serial_counters ORDER BY prefix"),
                 commit ? QStringList({"A", "B"}) : QStringList({"B"}));
    }

    // A commit the database refuses (a deferred reference to no row) says
    // so, and the transaction is gone with all it did: the connection
    // begins the next one.
    void refusedCommitLeavesNothing_data() { addStoreRows(); }
    void refusedCommitLeavesNothing()
    {
        FRESH_STORE(store)
        const QString shown = store->name();
        store.reset();
        SqlConnection own(storeTarget(), false);
        // Temporary tables are seen by this connection alone and go with it, so the store's own
        // schema is not touched.
        QCOMPARE(exec(own, "CREATE TEMP TABLE parents (id INTEGER PRIMARY KEY)"), QString());
        // A deferred reference is checked at COMMIT, not at the INSERT, so the insert below
        // succeeds and the commit is what fails.
        QCOMPARE(exec(own, "CREATE TEMP TABLE children (parent INTEGER REFERENCES parents (id) "
                           "DEFERRABLE INITIALLY DEFERRED)"),
                 QString());
        station::Failure error;
        {
            SqlTransaction transaction(own, &error);
            QVERIFY2(transaction, qPrintable(error.text));
            QCOMPARE(exec(own, "INSERT INTO children (parent) VALUES (1)"), QString());
            QVERIFY(!transaction.commit(&error));
            QVERIFY2(error.text.startsWith(QStringLiteral("the store %1 failed to commit: ").arg(shown)), qPrintable(error.text));
        }
        // SQLite leaves a transaction open when its COMMIT fails on a deferred reference, so it
        // has to be rolled back, or this BEGIN would be refused.
        SqlTransaction next(own, &error);
        QVERIFY2(next, qPrintable(error.text));
        QCOMPARE(firstColumn(own, "SELECT parent FROM children"), QStringList());
    }

    // SQLite: a transaction holds the store's write lock from its BEGIN, so
    // that no other station reads the counter or a free key between its read
    // and its write; the lock goes with the transaction's end.
    void sqliteTransactionLocksAtBegin_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
    }
    void sqliteTransactionLocksAtBegin()
    {
        FRESH_STORE(store)
        store.reset();
        SqlConnection own(storeTarget(), false);
        station::SqlTarget impatient = storeTarget();
        // Without any wait the second station is turned away at once; with the usual timeout the
        // case would sit through it first.
        impatient.connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=0");
        SqlConnection other(impatient, false);
        station::Failure error;
        {
            SqlTransaction holding(own, &error);
            QVERIFY2(holding, qPrintable(error.text));
            // Neither side has read or written yet. A plain SQLite BEGIN takes no lock and would
            // succeed here, so the refusal shows that the lock is taken with the BEGIN itself.
            SqlTransaction refused(other, &error);
            QVERIFY(!refused);
            QVERIFY2(error.text.contains(QLatin1String("failed to start a transaction")), qPrintable(error.text));
            QCOMPARE(error.kind, station::FailureKind::StoreBusy);
        }
        // `holding` went out of scope without a commit, so ending a transaction must free the lock
        // even where nothing was kept.
        SqlTransaction after(other, &error);
        QVERIFY2(after, qPrintable(error.text));
    }

    // A call the database turns away says why by its kind, from the
    // database's own code: another station holding the counter past the
    // wait is busy, a user or file without the right is refused, a server
    // that is not there is unreachable. Nothing was given either way.
    void failureKinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Cause>("cause");
        QTest::addColumn<station::FailureKind>("expected");
        using station::FailureKind;
        QTest::newRow("sqlite, another station's write lock") << "sqlite" << Cause::Busy << FailureKind::StoreBusy;
        QTest::newRow("sqlite, a read-only file") << "sqlite" << Cause::Refused << FailureKind::StoreRefused;
        QTest::newRow("postgresql, another station's row lock") << "postgresql" << Cause::Busy << FailureKind::StoreBusy;
        QTest::newRow("postgresql, a reader's login") << "postgresql" << Cause::Refused << FailureKind::StoreRefused;
        QTest::newRow("postgresql, no server on the port") << "postgresql" << Cause::Unreachable
                                                           << FailureKind::StoreUnreachable;
    }
    void failureKinds()
    {
        QFETCH(QString, kind);
        QFETCH(Cause, cause);
        QFETCH(station::FailureKind, expected);
        FRESH_STORE(store)
        station::Failure error;
        // Gives the prefix its counter row, with 2 as the next number. The row lock taken further
        // down needs that row to exist.
        QCOMPARE(store->allocateSerial(serialPlan(4), &error).value_or(error.text), QStringLiteral("LN0001"));
        const bool sqlite = kind == QLatin1String("sqlite");
        station::SqlTarget target = storeTarget();
        SqlConnection holder(storeTarget(), false);
        // Held in an optional so that the transaction outlives the switch and can be ended at a
        // chosen moment after it.
        std::optional<SqlTransaction> held;
        switch (cause) {
        case Cause::Busy:
            // On SQLite beginning the transaction is enough to hold the write lock. PostgreSQL
            // locks by row, so the counter's row is selected FOR UPDATE below.
            held.emplace(holder, &error);
            QVERIFY2(*held, qPrintable(error.text));
            if (sqlite) {
                target.connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=100");
            } else {
                // Appended, not assigned, to keep options the target already has. It makes the
                // server give up on a lock after 100 ms, where it would otherwise wait for as long
                // as `holder` keeps it.
                target.connectOptions += QStringLiteral(";options='-c lock_timeout=100'");
                QCOMPARE(firstColumn(holder, "SELECT next_number FROM serial_counters WHERE prefix = 'LN' FOR UPDATE"),
                         QStringList{"2"});
            }
            break;
        case Cause::Refused:
            if (sqlite) {
                target.connectOptions = QStringLiteral("QSQLITE_OPEN_READONLY");
            } else {
                QCOMPARE(exec(holder, "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kinds_reader') "
                                      "THEN CREATE ROLE kinds_reader LOGIN IN ROLE uvccap_reader; END IF; END$$"),
                         QString());
                target.user = QStringLiteral("kinds_reader");
            }
            break;
        case Cause::Unreachable:
            // Any port other than the server's own will do, so 2 is used in the unlikely case that
            // the server listens on 1.
            target.port = target.port == 1 ? 2 : 1;
            break;
        }
        {
            // A store with the changed target, apart from the one that made the schema. The block
            // closes its connection before the first store goes on.
            SqlStore turnedAway(target, false);
            station::Failure failure;
            QVERIFY(!turnedAway.allocateSerial(serialPlan(4), &failure));
            QVERIFY2(failure.kind == expected, qPrintable(failure.text));
            QVERIFY(!failure.text.isEmpty());
        }
        // Ends the holder's transaction and with it the lock; otherwise the next allocation would
        // be the one that has to wait.
        held.reset();
        // The refused call used up no number, so the first store goes straight on with LN0002.
        QCOMPARE(store->allocateSerial(serialPlan(4), &error).value_or(error.text), QStringLiteral("LN0002"));
    }

    // PostgreSQL: a server restarted between two calls costs the store its
    // connection, not the call: the next transaction begins on a new one.
    void transactionBeginsAfterServerRestart_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }
    void transactionBeginsAfterServerRestart()
    {
        if (!m_pg.ready())
            QSKIP("the PostgreSQL server is not the suite's own, so the suite does not restart it");
        FRESH_STORE(store)
        station::Failure error;
        const std::optional<QString> first = store->allocateSerial(serialPlan(4), &error);
        QVERIFY2(first, qPrintable(error.text));
        QCOMPARE(*first, QStringLiteral("LN0001"));
        // The store is kept across the restart rather than opened again: its old connection is
        // dead, and the next call must find that out and recover by itself.
        QVERIFY2(m_pg.restart(), qPrintable(m_pg.error()));
        const std::optional<QString> second = store->allocateSerial(serialPlan(4), &error);
        QVERIFY2(second, qPrintable(error.text));
        QCOMPARE(*second, QStringLiteral("LN0002"));
    }

    // The connection dies with the COMMIT sent (the server ends the session
    // while it commits): the store reads back what the transaction wrote,
    // finds it missing, and writes it once on a new connection; never twice.
    void commitWhoseConnectionDies_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }
    void commitWhoseConnectionDies()
    {
        FRESH_STORE(store)
        store.reset();
        SqlConnection admin(storeTarget(), false);
        // A sequence, since its count outlives the transaction it is taken in.
        QCOMPARE(exec(admin, "DROP SEQUENCE IF EXISTS die_once"), QString());
        QCOMPARE(exec(admin, "CREATE SEQUENCE die_once"), QString());
        // Run at COMMIT: the first time, the session is ended from inside it.
        QCOMPARE(exec(admin, "CREATE OR REPLACE FUNCTION die_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                             "IF nextval('die_once') = 1 THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; "
                             "RETURN NULL; END$$"),
                 QString());
        // Only a constraint trigger can be deferred in PostgreSQL. Deferred, it runs when the
        // transaction commits, so the session ends at the one moment when the store cannot know
        // whether its row was kept.
        QCOMPARE(exec(admin, "CREATE CONSTRAINT TRIGGER die_at_commit AFTER INSERT ON units DEFERRABLE INITIALLY DEFERRED "
                             "FOR EACH ROW EXECUTE FUNCTION die_at_commit()"),
                 QString());
        std::unique_ptr<SqlStore> station = reopen();
        station::UnitRecord record;
        record.time = QStringLiteral("2027-01-01T08:00:00.000Z");
        record.host = QStringLiteral("pc-1");
        record.serial = QStringLiteral("LN0001");
        record.passed = true;
        station::Failure error;
        QVERIFY2(station->recordUnit(record, &error), qPrintable(error.text));
        const std::optional<std::vector<station::UnitRow>> rows = station->units(QString(), &error);
        QVERIFY2(rows, qPrintable(error.text));
        // No row would mean that the store took the lost commit for a finished one, and two that
        // it wrote again without looking.
        QCOMPARE(int(rows->size()), 1);
    }

    // Every station call, reads included, finds a server restarted since the
    // last call and goes on on a new connection: no unit fails for it.
    void callsGoOnAfterServerRestart_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("call");
        // One row for each call, since the first call after a restart already renews the
        // connection, and a second one in the same case would prove nothing.
        for (const char *call : {"serialStatus", "unconfirmedKeys", "claimKey", "keyFile", "recordUnit"})
            QTest::addRow("postgresql %s", call) << QStringLiteral("postgresql") << QString::fromLatin1(call);
    }
    void callsGoOnAfterServerRestart()
    {
        QFETCH(QString, call);
        if (!m_pg.ready())
            QSKIP("the PostgreSQL server is not the suite's own, so the suite does not restart it");
        FRESH_STORE(store)
        importKeys(*store, 2);
        station::Failure error;
        const std::optional<QString> serial = store->allocateSerial(serialPlan(4), &error);
        QVERIFY2(serial, qPrintable(error.text));
        const std::optional<BoundKey> claimed = store->claimKey(*serial, QStringLiteral("pc-1"), &error);
        QVERIFY2(claimed, qPrintable(error.text));
        QVERIFY2(m_pg.restart(), qPrintable(m_pg.error()));
        // Collects the outcome of whichever call is tested, so that one check at the end prints
        // the store's reason.
        bool ok = false;
        if (call == QLatin1String("serialStatus")) {
            const std::optional<station::SerialStatus> status = store->serialStatus(serialPlan(4), *serial, &error);
            ok = status && status->given;
        } else if (call == QLatin1String("unconfirmedKeys")) {
            const std::optional<std::vector<BoundKey>> keys = store->unconfirmedKeys(&error);
            // The key claimed before the restart is the only one not yet settled.
            ok = keys && keys->size() == 1;
        } else if (call == QLatin1String("claimKey")) {
            // Two keys were imported so that one is still free for this claim.
            ok = bool(store->claimKey(QStringLiteral("LN0099"), QStringLiteral("pc-1"), &error));
        } else if (call == QLatin1String("keyFile")) {
            const QString path = store->keyFile(*claimed, &error);
            ok = !path.isEmpty();
            store->releaseKeyFile(path);
        } else {
            station::UnitRecord record;
            record.time = QStringLiteral("2027-01-01T08:00:00.000Z");
            record.host = QStringLiteral("pc-1");
            record.serial = *serial;
            record.passed = true;
            ok = store->recordUnit(record, &error);
            // Sent again (from the station's unsent file), it is there once.
            ok = ok && store->recordUnit(record, &error);
            // Both calls must report success, yet one row may be there: a station that is unsure
            // whether its record arrived can send it again.
            const std::optional<std::vector<station::UnitRow>> rows = store->units(QString(), &error);
            ok = ok && rows && rows->size() == 1;
        }
        QVERIFY2(ok, qPrintable(error.text));
    }
};

// The suite shows no windows, but Qt still needs an application object to find its database
// drivers. The class with Q_OBJECT is declared in this .cpp, so the moc output has to be included
// after it.
QTEST_GUILESS_MAIN(TestSqlStore)
#include "test_sql_store.moc"
