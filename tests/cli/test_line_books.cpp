// What the line's books promise, one table a family, each row run on the
// stores it concerns: a PASS is a recorded unit; a run the store could not
// take is kept beside the record and sent on at the next start; a unit that
// fails its measurements spends neither a serial number nor a key; a plan
// that would move the line's numbers, or finds none left, is refused before a
// unit is touched; a server restarted between units costs no unit. After
// every row the keys add up and no serial number was given twice.
#include "line_runner.h"
#include "line_stores.h"
#include "station_fixtures.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using linestores::KeyCounts;
using linestores::Line;

namespace {

// Picks which statement of a unit's run the database refuses: UnitRow stops the INSERT into units,
// KeySettled stops the UPDATE that would mark the unit's key used.
enum class Refusal { UnitRow, KeySettled };

} // namespace
// Qt needs the enum as a metatype before addColumn and QFETCH can carry it in a data table. The
// macro specialises a Qt template, so it has to stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Refusal)

class TestLineBooks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { m_pg.stop(); }
    // Qt Test calls init() and cleanup() around each data row, not once per test function, so a
    // row starts on its own folder and its own line.
    void init();
    void cleanup();

    void storeRefusesMidUnit_data();
    void storeRefusesMidUnit();
    void measurementsSpendNothing_data();
    void measurementsSpendNothing();
    void planThatMovesTheNumbers_data();
    void planThatMovesTheNumbers();
    void counterWithFewOrNoNumbers_data();
    void counterWithFewOrNoNumbers();
    void serverRestartBetweenUnits_data();
    void serverRestartBetweenUnits();
    void oneBoardOneUnit_data();
    void oneBoardOneUnit();
    void olderStoreGetsItsTables_data();
    void olderStoreGetsItsTables();

private:
    // station() and simTool() both run with this environment, so what the simulator tool changes
    // or shows is the unit the station works on.
    QProcessEnvironment environment() const { return unitEnvironment(m_dir->path(), QStringLiteral("zero")); }
    // Options go between the subcommand and the plan's path. The plan is read from disk by the
    // program, so a row that edits it must call writePlan() before this.
    Run station(const QStringList &options = {}) const
    {
        return m_line.uvccap(QStringList{QStringLiteral("station")} + options + QStringList{m_line.planPath()}, environment());
    }
    Run simTool(const QStringList &args) const
    {
        return runProgram(binPath(QStringLiteral("uvccap-sim")), args, environment());
    }
    // Rows change a plan by taking this copy, replacing one member and writing the whole object
    // back with writePlan(), which leaves the other members as setUp() made them.
    QJsonObject plan() const { return QJsonDocument::fromJson(contents(m_line.planPath())).object(); }
    bool writePlan(const QJsonObject &plan) const { return putFile(m_line.planPath(), QJsonDocument(plan).toJson()); }
    // One statement on the database store, as its owner: empty, or the
    // database's reason; `first` gets the first column of its first row.
    QString sql(const QString &statement, QString *first = nullptr) const;
    // Keys free + claimed + used + failed are the keys imported, and the
    // store gave no serial number twice.
    void booksAddUp() const;

    QTemporaryDir m_samples;
    PostgresCluster m_pg;
    QString m_pgUnavailable;
    // Holds the row's folder, in which m_line's files lie. It is replaced in init() and deleted in
    // cleanup(), while m_samples and m_pg last for the whole suite.
    std::unique_ptr<QTemporaryDir> m_dir;
    Line m_line;
};

void TestLineBooks::initTestCase()
{
    QString why;
    QVERIFY2(linestores::prepareSuite(m_samples, &m_pg, &m_pgUnavailable, &why), qPrintable(why));
}

void TestLineBooks::init()
{
    // The fetch reads the row about to run, so every _data function here has to declare a "store"
    // column, even where it has a single row.
    QFETCH(QString, store);
    // Skipping here, before a folder or line is made, leaves out the PostgreSQL rows alone; the
    // other stores' rows still run on a PC without a server.
    if (store == QLatin1String("postgresql") && !m_pgUnavailable.isEmpty())
        QSKIP(qPrintable(m_pgUnavailable));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(makeUnitFolder(*m_dir, {QStringLiteral("line")}));
    QString why;
    m_line = Line();
    // The 3 is the number of keys imported, and booksAddUp() and the expected KeyCounts of the
    // rows rely on it. Change it and those numbers must change too.
    QVERIFY2(m_line.setUp(store, m_dir->filePath(QStringLiteral("line")), m_samples.path(), 3, &m_pg, &why), qPrintable(why));
}

void TestLineBooks::cleanup()
{
    // A row can end with the server down, for instance when the restart in
    // serverRestartBetweenUnits() fails. Starting it again here keeps that failure from spreading
    // to the PostgreSQL rows that follow.
    if (m_line.kind() == QLatin1String("postgresql") && !m_pg.ready())
        m_pg.startServer();
    m_dir.reset();
}

// Goes to the store through a Qt connection of its own, not through the station's code, so a row
// can break or inspect the database independently of what it tests.
QString TestLineBooks::sql(const QString &statement, QString *first) const
{
    station::Failure failure;
    const std::optional<station::SqlTarget> target = station::parseStoreTarget(m_line.storeText(), &failure);
    if (!target)
        return failure.text;
    const QString name = QStringLiteral("line-books");
    QString error;
    {
        // The inner block is needed: db and the query must be gone before removeDatabase() runs,
        // or Qt warns that the connection is still in use and its queries stop working.
        QSqlDatabase db = QSqlDatabase::addDatabase(target->dialect->driver, name);
        db.setDatabaseName(target->database);
        // Host, port and user are set just where the store's text gives them; otherwise the driver
        // keeps its own defaults. A store that is a plain file needs the database name alone.
        if (!target->host.isEmpty())
            db.setHostName(target->host);
        if (target->port > 0)
            db.setPort(target->port);
        if (!target->user.isEmpty())
            db.setUserName(target->user);
        if (!db.open()) {
            error = db.lastError().text();
        } else {
            QSqlQuery q(db);
            if (!q.exec(statement))
                error = q.lastError().text();
            else if (first && q.next())
                *first = q.value(0).toString();
        }
        db.close();
    }
    // Frees the fixed connection name, so the next call can add it again without replacing a
    // connection still registered.
    QSqlDatabase::removeDatabase(name);
    return error;
}

// The checks return from this method, not from its caller: a mismatch marks the row failed, yet
// the calling test goes on to its next line.
void TestLineBooks::booksAddUp() const
{
    QString why;
    const KeyCounts k = m_line.keyCounts(&why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // A key lost or counted in two states changes the sum. After a unit passes, for example, it is
    // 2 free + 0 claimed + 1 used + 0 failed = 3.
    QCOMPARE(k.free + k.claimed + k.used + k.failed, qint64(3));
    if (m_line.isFolder()) {
        // The folder store lists the numbers it gave one to a line. Putting them in a set drops
        // repeats, so two equal lines among three would give 2 against 3.
        const QStringList given = QString::fromLatin1(contents(m_line.path(QStringLiteral("serial-counter.txt.given"))))
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(QSet<QString>(given.begin(), given.end()).size(), given.size());
    } else {
        // The inner query yields one row for each serial number stored more than once, and the
        // outer one counts those rows, so "0" means no repeats. The count comes back as text.
        QString twice;
        QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM (SELECT serial FROM serials GROUP BY serial HAVING COUNT(*) > 1) "
                                    "AS twice"),
                     &twice),
                 QString());
        QCOMPARE(twice, QStringLiteral("0"));
    }
}

// ---- A store that refuses in the middle of a unit -------------------------------

void TestLineBooks::storeRefusesMidUnit_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<Refusal>("refusal");
    // The folder store has no rows here because the refusal is made with a database trigger.
    for (const char *store : {"sqlite", "postgresql"}) {
        QTest::addRow("%s: the unit's row refused, after its key", store) << QString::fromLatin1(store) << Refusal::UnitRow;
        QTest::addRow("%s: the key's settling refused, after its burn", store) << QString::fromLatin1(store)
                                                                               << Refusal::KeySettled;
    }
}

void TestLineBooks::storeRefusesMidUnit()
{
    QFETCH(Refusal, refusal);
    const bool sqlite = m_line.kind() == QLatin1String("sqlite");
    // With UnitRow the key is already settled when the INSERT into units is refused; with
    // KeySettled the refused UPDATE is the settling itself, so the key cannot leave the claimed
    // state.
    const QString table = refusal == Refusal::UnitRow ? QStringLiteral("units") : QStringLiteral("hdcp_keys");
    // The SQLite trigger tells the moments apart by counting claimed keys. Claiming is an UPDATE
    // too, but finds 0 claimed and passes; settling finds 1 and is refused. The unit's row comes
    // with 0 claimed again. PostgreSQL looks at the new state of the key instead.
    const QString when = refusal == Refusal::UnitRow ? QStringLiteral("INSERT") : QStringLiteral("UPDATE");
    // The database itself refuses, as a full disk or a lost server would,
    // from that statement on.
    const QString made =
        sqlite ? sql(QStringLiteral("CREATE TRIGGER refuse BEFORE %1 ON %2 WHEN (SELECT COUNT(*) FROM hdcp_keys WHERE "
                                    "state = 'claimed') = %3 BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
                         .arg(when, table, refusal == Refusal::UnitRow ? QStringLiteral("0") : QStringLiteral("1")))
               : sql(QStringLiteral("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF %1 THEN "
                                    "RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END$$; "
                                    "CREATE TRIGGER refuse BEFORE %2 ON %3 FOR EACH ROW EXECUTE FUNCTION refuse()")
                         .arg(refusal == Refusal::UnitRow ? QStringLiteral("true") : QStringLiteral("NEW.state = 'used'"),
                              when, table));
    // An empty text means the trigger is in place. Without this check a statement that failed
    // would show up later as a unit that unexpectedly passed.
    QVERIFY2(made.isEmpty(), qPrintable(made));

    const Run run = station({QStringLiteral("--json")});
    EXPECT_EXIT(run, 1);
    const QJsonObject shown = QJsonDocument::fromJson(run.out).object();
    // Where the list is empty, at(0) gives an undefined value and then an empty object, so a run
    // without units fails the comparisons below instead of crashing.
    const QJsonObject unit = shown.value(QStringLiteral("units")).toArray().at(0).toObject();
    // Never a PASS: the unit failed where the store refused.
    QCOMPARE(unit.value(QStringLiteral("result")).toString(), QStringLiteral("FAIL"));
    // The failed step tells where the run was stopped: at the record when the key was already
    // settled, at the key when the settling was refused.
    QCOMPARE(unit.value(QStringLiteral("failed_step")).toString(),
             refusal == Refusal::UnitRow ? QStringLiteral("record") : QStringLiteral("hdcp_key"));
    // Failed by the store, of the kind the database's own code gave.
    QCOMPARE(unit.value(QStringLiteral("failure")).toObject(),
             (QJsonObject{{"kind", "store"}, {"store", "failed"}}));
    // The kept run lies beside the record file under the same name with this suffix. It is
    // expected after a refused unit row and must be gone after the next start.
    const QString unsent = m_line.recordPath() + QStringLiteral(".unsent");
    // The record file holds the run as it ended, whatever the store did.
    const QList<QByteArray> recorded = contents(m_line.recordPath()).split('\n');
    // The record file holds one JSON object to a line. This is the line's first run, so its result
    // is on the first line; value(0) gives empty bytes if there is none.
    QCOMPARE(QJsonDocument::fromJson(recorded.value(0)).object().value(QStringLiteral("result")).toString(),
             QStringLiteral("FAIL"));
    booksAddUp();
    if (refusal == Refusal::UnitRow) {
        QVERIFY2(unit.value(QStringLiteral("error")).toString().contains(QStringLiteral("kept in %1").arg(unsent)),
                 qPrintable(run.describe()));
        QVERIFY(QFileInfo::exists(unsent));
        // KeyCounts lists free, claimed, used and failed, in that order. The key is used although
        // the unit failed, as its settling went through before the row was refused. Comparing
        // texts makes a mismatch print both sides.
        QCOMPARE(m_line.keyCounts().text(), (KeyCounts{2, 0, 1, 0}).text());
    } else {
        // The key was burned and stays claimed for the unit's serial number.
        QCOMPARE(m_line.keyCounts().text(), (KeyCounts{2, 1, 0, 0}).text());
    }

    // The store takes writes again: the next start sends the kept run on first,
    // and the retest of the same unit finishes it with the key it holds.
    QVERIFY2(sql(QStringLiteral("DROP TRIGGER refuse%1").arg(sqlite ? QString() : QStringLiteral(" ON ") + table)).isEmpty(),
             "the trigger cannot be dropped");
    // Nothing has put a new unit on the fixture, so this run meets the same one again. That is why
    // it must finish with the first serial number and no second key.
    const Run again = station({QStringLiteral("--json")});
    EXPECT_EXIT(again, 0);
    QVERIFY(!QFileInfo::exists(unsent));
    QString why;
    const std::optional<QList<QPair<QString, QString>>> rows = m_line.unitRows(&why);
    QVERIFY2(rows, qPrintable(why));
    // One row is the failed run, the other the retest. With KeySettled the failed row was stored
    // at once, since units was not blocked; with UnitRow it arrives from the kept file, and it
    // must still come before the PASS.
    QCOMPARE(rows->size(), 2);
    QCOMPARE(rows->at(0).first, QStringLiteral("FAIL"));
    QCOMPARE(rows->at(1), qMakePair(QStringLiteral("PASS"), QStringLiteral("ST40-00000001")));
    // Just the refused unit row leaves a run to send on, so the count of 1 is expected in that
    // case alone.
    if (refusal == Refusal::UnitRow)
        QCOMPARE(QJsonDocument::fromJson(again.out).object().value(QStringLiteral("unsent_records_sent")).toInt(), 1);
    // Both cases end alike: the first goes from used to used, the second from claimed to used, and
    // neither takes another of the 2 free keys.
    QCOMPARE(m_line.keyCounts().text(), (KeyCounts{2, 0, 1, 0}).text());
    booksAddUp();
}

// ---- Measurements before the serial number and key ------------------------------

void TestLineBooks::measurementsSpendNothing_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<bool>("afterReboot");
    for (const QString &store : linestores::kKinds) {
        QTest::addRow("%s, measured first", qPrintable(store)) << store << false;
        QTest::addRow("%s, measured after the restart", qPrintable(store)) << store << true;
    }
}

void TestLineBooks::measurementsSpendNothing()
{
    QFETCH(bool, afterReboot);
    QJsonObject p = plan();
    // The plan now expects 1920 active pixels a line, which gives the measuring step something to
    // fail on once the signal is gone.
    p.insert(QStringLiteral("checks"), QJsonObject{{"rx", QJsonObject{{"h_active", 1920}}}});
    // Without this member the station measures before it spends anything; with it, the measuring
    // waits until after the restart, when the serial number and key are already written.
    if (afterReboot)
        p.insert(QStringLiteral("measure"), QStringLiteral("after_reboot"));
    QVERIFY(writePlan(p));
    const Run check = station({QStringLiteral("--check")});
    EXPECT_EXIT(check, 0);
    // The check run must warn about the cost of the later order, and must stay silent about it
    // when measuring comes first.
    QCOMPARE(check.out.contains("has spent its serial number and HDCP key"), afterReboot);

    // The signal is taken away after the check run, so the plan itself is accepted and it is the
    // unit's measurement that fails.
    SIM(QStringLiteral("signal"), QStringLiteral("none"));
    const Run run = station({QStringLiteral("--json")});
    EXPECT_EXIT(run, 1);
    const QJsonObject unit = QJsonDocument::fromJson(run.out).object().value(QStringLiteral("units")).toArray().at(0).toObject();
    QCOMPARE(unit.value(QStringLiteral("failed_step")).toString(), QStringLiteral("measure"));
    // This count comes from the simulated unit and the next one from the store. Together they show
    // that a key burned is a key booked: 1 and {2, 0, 1, 0}, or 0 and {3, 0, 0, 0}.
    const QString burned = linestores::shownValue(QString::fromUtf8(simTool({QStringLiteral("show")}).out),
                                                  QStringLiteral("hdcp keys burned"));
    QCOMPARE(burned, afterReboot ? QStringLiteral("1") : QStringLiteral("0"));
    QCOMPARE(m_line.keyCounts().text(), (afterReboot ? KeyCounts{2, 0, 1, 0} : KeyCounts{3, 0, 0, 0}).text());
    QCOMPARE(unit.value(QStringLiteral("serial")).toString().startsWith(QLatin1String("ST40-")), afterReboot);
    booksAddUp();
}

// ---- Plans that would move the line's numbers -----------------------------------

void TestLineBooks::planThatMovesTheNumbers_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QJsonObject>("serial");
    for (const QString &store : linestores::kKinds) {
        // The folder's plan names a counter file and has no "first" member, so it gets the changed
        // width alone. The database stores are also tried with another first number.
        if (store == QLatin1String("folder")) {
            QTest::addRow("folder, other digits") << store
                                                  << QJsonObject{{"prefix", "ST40-"}, {"width", 6}, {"counter", "serial-counter.txt"}};
        } else {
            QTest::addRow("%s, other digits", qPrintable(store)) << store
                                                                 << QJsonObject{{"prefix", "ST40-"}, {"width", 6}, {"first", 1}};
            QTest::addRow("%s, another first number", qPrintable(store))
                << store << QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"first", 1000}};
        }
    }
}

void TestLineBooks::planThatMovesTheNumbers()
{
    QFETCH(QJsonObject, serial);
    // One unit has to pass under the original plan, because the numbers can move only once the
    // store has given one.
    EXPECT_EXIT(station(), 0);
    QJsonObject p = plan();
    p.insert(QStringLiteral("serial"), serial);
    QVERIFY(writePlan(p));
    SIM(QStringLiteral("new-unit"));
    // The check and the real run must both refuse, so an operator learns of it from either, and
    // neither may take a number.
    for (const QStringList &options : {QStringList{QStringLiteral("--check")}, QStringList()}) {
        const Run run = station(options);
        EXPECT_EXIT(run, 2);
        QVERIFY2(run.err.contains("the line's numbers would move"), qPrintable(run.describe()));
    }
    // The line's own plan goes on where it was.
    const QJsonObject original = m_line.isFolder()
                                     ? QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "serial-counter.txt"}}
                                     : QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"first", 1}};
    // The same plan object gets its first serial settings back, 8 digits from the same counter, so
    // nothing but the serial member differed in the refused runs.
    p.insert(QStringLiteral("serial"), original);
    QVERIFY(writePlan(p));
    const Run next = station({QStringLiteral("--json")});
    EXPECT_EXIT(next, 0);
    // The first unit had number 1 and the two refused runs used none, so this one gets 2. A number
    // lost in a refusal would show here as 3.
    QCOMPARE(QJsonDocument::fromJson(next.out).object().value("units").toArray().at(0).toObject().value("serial").toString(),
             QStringLiteral("ST40-00000002"));
    booksAddUp();
}

// ---- A counter near or at its end -----------------------------------------------

void TestLineBooks::counterWithFewOrNoNumbers_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<bool>("exhausted");
    for (const QString &store : linestores::kKinds) {
        QTest::addRow("%s, none left", qPrintable(store)) << store << true;
        QTest::addRow("%s, few left", qPrintable(store)) << store << false;
    }
}

void TestLineBooks::counterWithFewOrNoNumbers()
{
    QFETCH(bool, exhausted);
    // Three digits from 999: one number, then none.
    QJsonObject p = plan();
    // The folder takes its next number from the counter file, the database stores from "first".
    // Either way 999 is next and the largest in 3 digits, so 999 - 999 + 1 = 1 is left.
    if (m_line.isFolder()) {
        p.insert(QStringLiteral("serial"), QJsonObject{{"prefix", "ST40-"}, {"width", 3}, {"counter", "serial-counter.txt"}});
        QVERIFY(putFile(m_line.path(QStringLiteral("serial-counter.txt")), "999\n"));
    } else {
        p.insert(QStringLiteral("serial"), QJsonObject{{"prefix", "ST40-"}, {"width", 3}, {"first", 999}});
    }
    QVERIFY(writePlan(p));
    // With one number left the check still succeeds and just warns. It must not take the number
    // itself, as the run below needs it.
    const Run few = station({QStringLiteral("--check"), QStringLiteral("--json")});
    EXPECT_EXIT(few, 0);
    QCOMPARE(QJsonDocument::fromJson(few.out).object().value("warnings").toArray().at(0).toString(),
             QStringLiteral("only 1 serial number(s) of ST40- left in 3 digits"));
    // Rows named "few left" end at the warning; the others go on to spend the last number.
    if (!exhausted)
        return;
    // This unit takes 999. The next would be 1000, which has four digits, so from here on the plan
    // has no number to give.
    EXPECT_EXIT(station(), 0);
    SIM(QStringLiteral("new-unit"));
    // Read after the new unit is on the fixture, so it is that unit's own count the refused runs
    // must leave as it is.
    const QString burnedBefore = linestores::shownValue(QString::fromUtf8(simTool({QStringLiteral("show")}).out),
                                                        QStringLiteral("hdcp keys burned"));
    for (const QStringList &options : {QStringList{QStringLiteral("--check")}, QStringList()}) {
        const Run run = station(options);
        EXPECT_EXIT(run, 2);
        // Two wordings are accepted for the refusal, as which one appears may differ from store to
        // store.
        QVERIFY2(run.err.contains("run past 3 digits") || run.err.contains("no longer fits in 3 digits"),
                 qPrintable(run.describe()));
    }
    // Refused before a unit was touched.
    QCOMPARE(linestores::shownValue(QString::fromUtf8(simTool({QStringLiteral("show")}).out),
                                    QStringLiteral("hdcp keys burned")),
             burnedBefore);
    booksAddUp();
}

// ---- A server restarted between units -------------------------------------------

void TestLineBooks::serverRestartBetweenUnits_data()
{
    QTest::addColumn<QString>("store");
    // The other stores have no server to restart, so there is one row.
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

void TestLineBooks::serverRestartBetweenUnits()
{
    lineruns::LineOptions o;
    o.plan = m_line.planPath();
    o.stations = 1;
    o.unitsPerStation = 3;
    // With 1 the hook is due at every unit, so each pause between the three units is covered.
    o.hookEveryUnits = 1;
    QString restartWhy;
    // The reason is kept and checked after the run, because a QVERIFY inside the lambda would
    // return from the lambda alone and the line would go on.
    o.hook = [&] {
        if (!m_pg.restart())
            restartWhy = m_pg.error();
    };
    const lineruns::LineResult r = lineruns::runLine(o, QDir(m_dir->path()));
    QVERIFY2(restartWhy.isEmpty(), qPrintable(restartWhy));
    QCOMPARE(r.stations.size(), size_t(1));
    const lineruns::StationRun &s = r.stations[0];
    QVERIFY2(s.lastExitCode == 0, qPrintable(s.out + QStringLiteral("\n--- stderr:\n") + s.err));
    // Three lines for three units mean that none was run again after losing its connection.
    QCOMPARE(s.unitLines.size(), 3);
    for (const QString &line : s.unitLines)
        QVERIFY2(line.contains(QLatin1String("PASS")), qPrintable(line));
    // The pool held exactly three keys, so one spent needlessly in a restart would leave the last
    // unit without any.
    QCOMPARE(m_line.keyCounts().text(), (KeyCounts{0, 0, 3, 0}).text());
    booksAddUp();
}

// ---- One board, one unit ----------------------------------------------------------

void TestLineBooks::oneBoardOneUnit_data()
{
    QTest::addColumn<QString>("store");
    for (const QString &store : linestores::kKinds)
        QTest::newRow(qPrintable(store)) << store;
}

void TestLineBooks::oneBoardOneUnit()
{
    QJsonObject p = plan();
    // The pattern takes 6 to 20 capitals, digits or hyphens; AB-120034 has 9 such characters, so a
    // refusal below comes from the board's identity and not from its form.
    p.insert(QStringLiteral("scan"), QJsonObject{{"label", "Board ID"}, {"pattern", "^[A-Z0-9-]{6,20}$"}});
    QVERIFY(writePlan(p));
    const auto unitOf = [](const Run &run) {
        return QJsonDocument::fromJson(run.out).object().value(QStringLiteral("units")).toArray().at(0).toObject();
    };
    const Run first = station({QStringLiteral("--json"), QStringLiteral("--scan"), QStringLiteral("AB-120034")});
    EXPECT_EXIT(first, 0);
    const QString serial = unitOf(first).value(QStringLiteral("serial")).toString();
    QCOMPARE(serial, QStringLiteral("ST40-00000001"));

    // Left on the fixture and scanned as the next board: not this board.
    const QString burned = linestores::shownValue(QString::fromUtf8(simTool({QStringLiteral("show")}).out),
                                                  QStringLiteral("hdcp keys burned"));
    // No new unit was put on the fixture, so the station meets the one it finished as AB-120034
    // under another board's label.
    const Run other = station({QStringLiteral("--json"), QStringLiteral("--scan"), QStringLiteral("AB-120035")});
    EXPECT_EXIT(other, 1);
    const QJsonObject refused = unitOf(other);
    QCOMPARE(refused.value(QStringLiteral("failed_step")).toString(), QStringLiteral("connect"));
    QCOMPARE(refused.value(QStringLiteral("error")).toString(),
             QStringLiteral("this unit was recorded as board AB-120034; nothing was written"));
    QCOMPARE(refused.value(QStringLiteral("failure")).toObject(),
             (QJsonObject{{"kind", "board_mismatch"}, {"names", QJsonArray{"AB-120034"}}}));
    // Connecting must be the sole step in the report: the mismatch has to be found before a step
    // that writes.
    QCOMPARE(stepNames(refused), QStringList{QStringLiteral("connect")});
    QCOMPARE(linestores::shownValue(QString::fromUtf8(simTool({QStringLiteral("show")}).out),
                                    QStringLiteral("hdcp keys burned")),
             burned);

    // Its own board again is its retest; the next unit is the next board.
    EXPECT_EXIT(station({QStringLiteral("--scan"), QStringLiteral("AB-120034")}), 0);
    SIM(QStringLiteral("new-unit"));
    const Run next = station({QStringLiteral("--json"), QStringLiteral("--scan"), QStringLiteral("AB-120035")});
    EXPECT_EXIT(next, 0);
    // The retest kept number 1 and the refused scan took none, so the second board gets 2.
    // Likewise two keys are used for four runs.
    QCOMPARE(unitOf(next).value(QStringLiteral("serial")).toString(), QStringLiteral("ST40-00000002"));
    QCOMPARE(m_line.keyCounts().text(), (KeyCounts{1, 0, 2, 0}).text());
    booksAddUp();
}

// ---- A store made before the tables it now keeps ----------------------------------

void TestLineBooks::olderStoreGetsItsTables_data()
{
    QTest::addColumn<QString>("store");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

void TestLineBooks::olderStoreGetsItsTables()
{
    // Dropping the tables from a store just made turns it into one that lacks them. It is done
    // with SQL, so the folder store has no row here.
    QCOMPARE(sql(QStringLiteral("DROP TABLE serial_formats")), QString());
    QCOMPARE(sql(QStringLiteral("DROP TABLE unit_boards")), QString());
    // Refused, saying what to run, before anything is sent.
    const Run refused = station();
    EXPECT_EXIT(refused, 2);
    QVERIFY2(refused.err.contains("has no table serial_formats yet (uvccap store init"), qPrintable(refused.describe()));
    const Run init = m_line.uvccap({QStringLiteral("--json"), QStringLiteral("store"), QStringLiteral("init"), m_line.storeText()});
    EXPECT_EXIT(init, 0);
    // The added tables are compared in order, and nothing else may be listed, so the init must
    // find exactly the two that were dropped.
    QCOMPARE(QJsonDocument::fromJson(init.out).object().value(QStringLiteral("tables_added")).toArray(),
             (QJsonArray{"serial_formats", "unit_boards"}));
    // Again, nothing is left to add; and the line runs.
    const Run again = m_line.uvccap({QStringLiteral("--json"), QStringLiteral("store"), QStringLiteral("init"), m_line.storeText()});
    // Running init on a complete store has to succeed and report an empty list, so repeating it
    // does no harm to a line in use.
    EXPECT_EXIT(again, 0);
    QCOMPARE(QJsonDocument::fromJson(again.out).object().value(QStringLiteral("tables_added")).toArray(), QJsonArray());
    EXPECT_EXIT(station(), 0);
    booksAddUp();
}

// The guiless main makes a QCoreApplication, so the suite runs on a PC without a display.
QTEST_GUILESS_MAIN(TestLineBooks)
#include "test_line_books.moc"
