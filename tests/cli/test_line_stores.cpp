// The station's rules of serial numbers and keys, one table run on each of
// the line's stores: folders, an SQLite file and a PostgreSQL server of the
// suite's own. Each case runs the built uvccap on the simulated unit and
// judges the record, the store and what the unit itself took.
#include "line_runner.h"
#include "line_stores.h"

#include <QFileInfo>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using linestores::KeyCounts;
using station::BoundKey;
using linestores::Line;

namespace {

// One value for each rule of the table. stationRule_data names them, stationRule turns each into a
// call of its own method, so a new rule needs an entry here, a row there and a case in the switch.
enum class Rule { NewUnit, RetestOfFinishedUnit, RetestOfUnconfirmedKey, PrefixedSerialNotGiven, SerialUnread, StoreGoneMidLine };

// The number a fresh line gives first. It holds as the expected serial in each case because init
// builds a new line folder for each row, so no count is carried over from the row before.
const QString kFirst = QStringLiteral("ST40-00000001");

} // namespace
// Needed so that a Rule can travel through a QtTest data column and come back out by QFETCH. The
// macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Rule)

class TestLineStores : public QObject {
    Q_OBJECT

private slots:
    // Runs once before all rows; init and cleanup run around each single row. What is costly, such
    // as the PostgreSQL server, is prepared here and shared, while folders and stores are made
    // anew per row.
    void initTestCase();
    void cleanupTestCase() { m_pg.stop(); }
    void init();
    void cleanup() { m_dir.reset(); }

    // QtTest pairs a slot with the one of the same name ending in _data and runs it once per row.
    // Since init fetches a "store" column, each of these tables must have one.
    void stationRule_data();
    void stationRule();
    void storeWithoutRecordFile_data();
    void storeWithoutRecordFile();
    void folderStoreIntoDatabase_data();
    void folderStoreIntoDatabase();
    void unitNumbersCountOnWithoutRecordFile_data();
    void unitNumbersCountOnWithoutRecordFile();

private:
    // Ties a program to this row's unit folder, so it may be called only between init and cleanup,
    // while m_dir is set. Runs go at zero latency unless a case asks for another pace, as the one
    // that kills the station mid-burn does.
    QProcessEnvironment environment(const QString &latency = QStringLiteral("zero")) const
    {
        return unitEnvironment(m_dir->path(), latency);
    }
    Run simTool(const QStringList &args) const
    {
        return runProgram(binPath(QStringLiteral("uvccap-sim")), args, environment());
    }
    Run station(const QStringList &options = {}) const
    {
        // The options go between the subcommand and the plan path. The plan is read again by each
        // run, which lets a case rewrite the file and then simply call this again.
        return m_line.uvccap(QStringList{QStringLiteral("station")} + options + QStringList{m_line.planPath()}, environment());
    }
    QString shown() const { return QString::fromUtf8(simTool({QStringLiteral("show")}).out); }
    QJsonObject lastRecord(const Run &run) const
    {
        // Takes the last entry of "units", the latest unit of that run. Output that is no JSON, or
        // has no units, ends as an empty object, so the caller's comparison fails on an empty
        // string.
        return QJsonDocument::fromJson(run.out).object().value(QStringLiteral("units")).toArray().last().toObject();
    }
    // Joins the outcome and its text with a space, so a caller can test the first word ("skipped")
    // or search the text ("burned again"). A step that is missing gives a text which matches
    // neither.
    static QString outcome(const QJsonObject &record, const QString &step)
    {
        for (const QJsonValue &s : record.value(QStringLiteral("steps")).toArray())
            if (s.toObject().value(QStringLiteral("step")).toString() == step)
                return s.toObject().value(QStringLiteral("outcome")).toString() + QLatin1Char(' ') +
                       s.toObject().value(QStringLiteral("text")).toString();
        return QStringLiteral("<no step>");
    }
    // What the store says of a serial number: given, and the key bound to it.
    QString storeSays(const QString &serial) const;
    // The first three numbers are the free, claimed and used keys. Each line starts with three
    // keys, so {2, 0, 1, 0} means that one unit was finished and two keys are left.
    KeyCounts keys() const { return m_line.keyCounts(); }

    // These are plain methods and not slots on purpose: QtTest would run each private slot as a
    // test of its own, without the rule and store that stationRule picks for it.
    void newUnit();
    void retestOfFinishedUnit();
    void retestOfUnconfirmedKey();
    void prefixedSerialNotGiven();
    void serialUnread();
    void storeGoneMidLine();

    QTemporaryDir m_samples;
    PostgresCluster m_pg;
    // Empty when the PostgreSQL rows can run; otherwise the reason, shown as the skip message of
    // each such row. The folder and SQLite rows run either way.
    QString m_pgUnavailable;
    // Holds the simulated unit and the line of one row. Dropping it in cleanup deletes the folder
    // from disk, so no serial, key or unit state reaches the next row.
    std::unique_ptr<QTemporaryDir> m_dir;
    Line m_line;
};

void TestLineStores::initTestCase()
{
    QString why;
    // Two kinds of trouble are kept apart: a false return with its reason fails the whole suite,
    // while text left in m_pgUnavailable only makes the PostgreSQL rows skip.
    QVERIFY2(linestores::prepareSuite(m_samples, &m_pg, &m_pgUnavailable, &why), qPrintable(why));
}

void TestLineStores::init()
{
    // Runs before the test's own body, which is why the store is fetched here from the row. A skip
    // at this point comes before any folder is made.
    QFETCH(QString, store);
    if (store == QLatin1String("postgresql") && !m_pgUnavailable.isEmpty())
        QSKIP(qPrintable(m_pgUnavailable));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(makeUnitFolder(*m_dir, {QStringLiteral("line")}));
    QString why;
    m_line = Line();
    // The 3 is the number of keys the line starts with. The counts checked later add up to it: {3,
    // 0, 0, 0} untouched, {2, 1, 0, 0} with one claimed, {2, 0, 1, 0} with one used.
    QVERIFY2(m_line.setUp(store, m_dir->filePath(QStringLiteral("line")), m_samples.path(), 3, &m_pg, &why), qPrintable(why));
}

// Opens the store anew on each call, so the answer comes from what was really kept and not from a
// station's own report. Failures come back in angle brackets and so can never equal an expected
// text, not even "not given".
QString TestLineStores::storeSays(const QString &serial) const
{
    QString why;
    station::StationPlan plan;
    std::unique_ptr<station::Store> store = m_line.open(&plan, &why);
    if (!store)
        return QStringLiteral("<%1>").arg(why);
    station::Failure failure;
    // Two levels of absence: no status at all means that the question failed, while a status with
    // given unset is a true answer. Mixing them up would let a broken store pass for one that
    // never gave the number.
    const std::optional<station::SerialStatus> status = store->serialStatus(*plan.serial, serial, &failure);
    if (!status)
        return QStringLiteral("<%1>").arg(failure.text);
    if (!status->given)
        return QStringLiteral("not given");
    if (!status->key)
        return QStringLiteral("given, no key");
    // The three values go in by one call of arg, so a percent sign inside a key's name is not
    // taken for a placeholder. A finished first unit reads "given, used", then the key's name and
    // its hash.
    return QStringLiteral("given, %1 %2 %3").arg(station::keyStateName(status->key->state), status->key->name, status->key->sha256);
}

void TestLineStores::stationRule_data()
{
    QTest::addColumn<Rule>("rule");
    QTest::addColumn<QString>("store");
    const QList<QPair<const char *, Rule>> rules{
        {"a new unit: a serial, then a key bound to it", Rule::NewUnit},
        {"a retest of a finished unit: no second key or serial", Rule::RetestOfFinishedUnit},
        {"a retest of a key never confirmed: that key again", Rule::RetestOfUnconfirmedKey},
        {"a prefixed serial never given: FAIL at connect", Rule::PrefixedSerialNotGiven},
        {"an unread serial: FAIL at connect", Rule::SerialUnread},
        {"the store gone mid-line: the unit fails, the loop stops", Rule::StoreGoneMidLine},
    };
    // Crosses each rule with each kind of store, so a new kind in kKinds gets all the rules
    // without a change here. The row name carries both parts, which tells from a failure's name
    // which store broke which rule.
    for (const auto &rule : rules)
        for (const QString &store : linestores::kKinds)
            QTest::newRow(qPrintable(QStringLiteral("%1 / %2").arg(QLatin1String(rule.first), store))) << rule.second << store;
}

void TestLineStores::stationRule()
{
    QFETCH(Rule, rule);
    // A failed check inside a rule's method returns from that method only. Nothing follows the
    // call here, so the row still ends at the first failure.
    switch (rule) {
    case Rule::NewUnit: return newUnit();
    case Rule::RetestOfFinishedUnit: return retestOfFinishedUnit();
    case Rule::RetestOfUnconfirmedKey: return retestOfUnconfirmedKey();
    case Rule::PrefixedSerialNotGiven: return prefixedSerialNotGiven();
    case Rule::SerialUnread: return serialUnread();
    case Rule::StoreGoneMidLine: return storeGoneMidLine();
    }
}

void TestLineStores::newUnit()
{
    const Run run = station({QStringLiteral("--json")});
    EXPECT_EXIT(run, 0);
    const QJsonObject unit = lastRecord(run);
    QCOMPARE(unit.value(QStringLiteral("result")).toString(), QStringLiteral("PASS"));
    QCOMPARE(unit.value(QStringLiteral("serial")).toString(), kFirst);
    const QJsonObject key = unit.value(QStringLiteral("hdcp_key")).toObject();
    const QString sha = linestores::sha256Hex(m_line.key(1));
    QCOMPARE(key.value(QStringLiteral("sha256")).toString(), sha);
    // The record, the store and the unit agree.
    QCOMPARE(storeSays(kFirst), QStringLiteral("given, used %1 %2").arg(Line::keyName(1), sha));
    // One of the three keys has moved from free to used and none stays claimed: the burn was
    // confirmed in the store, not just begun.
    QCOMPARE(keys().text(), (KeyCounts{2, 0, 1, 0}).text());
    const QString s = shown();
    QCOMPARE(linestores::shownValue(s, QStringLiteral("serial number")), kFirst);
    QCOMPARE(linestores::shownValue(s, QStringLiteral("hdcp keys burned")), QStringLiteral("1"));
    // Compares the whole list, so a second burned key would fail here even if the right one were
    // among them.
    QCOMPARE(linestores::burnedKeys(s), QStringList{sha});
    QString why;
    const std::optional<QList<QPair<QString, QString>>> rows = m_line.unitRows(&why);
    QVERIFY2(rows, qPrintable(why));
    QCOMPARE(*rows, (QList<QPair<QString, QString>>{{QStringLiteral("PASS"), kFirst}}));
}

void TestLineStores::retestOfFinishedUnit()
{
    // This first run finishes the unit. The simulated fixture keeps the same unit until "new-unit"
    // is called, so the next station run meets it again as a retest.
    EXPECT_EXIT(station(), 0);
    const Run again = station({QStringLiteral("--json")});
    EXPECT_EXIT(again, 0);
    const QJsonObject unit = lastRecord(again);
    QCOMPARE(unit.value(QStringLiteral("serial")).toString(), kFirst);
    QVERIFY2(outcome(unit, QStringLiteral("serial")).startsWith(QLatin1String("skipped")), qPrintable(outcome(unit, "serial")));
    QVERIFY2(outcome(unit, QStringLiteral("hdcp_key")).startsWith(QLatin1String("skipped")), qPrintable(outcome(unit, "hdcp_key")));
    const QString s = shown();
    QCOMPARE(linestores::shownValue(s, QStringLiteral("hdcp keys burned")), QStringLiteral("1"));
    QCOMPARE(linestores::shownValue(s, QStringLiteral("serial number")), kFirst);
    QCOMPARE(keys().text(), (KeyCounts{2, 0, 1, 0}).text());
    // Asks about the next number as well: a retest that drew a number and threw it away would
    // leave the unit looking right but a gap in the count.
    QCOMPARE(storeSays(QStringLiteral("ST40-00000002")), QStringLiteral("not given"));
    // A third unit gets the next number: the retest took none.
    SIM(QStringLiteral("new-unit"));
    const Run next = station({QStringLiteral("--json")});
    EXPECT_EXIT(next, 0);
    QCOMPARE(lastRecord(next).value(QStringLiteral("serial")).toString(), QStringLiteral("ST40-00000002"));
}

void TestLineStores::retestOfUnconfirmedKey()
{
    {
        // Killed inside the key's burn (0.3 s at the realistic pace): the key
        // is claimed and bound, never confirmed.
        QProcess killed;
        killed.setProcessEnvironment(environment(QStringLiteral("realistic")));
        SIM(QStringLiteral("latency"), QStringLiteral("realistic"));
        killed.start(binPath(QStringLiteral("uvccap")), {QStringLiteral("station"), m_line.planPath()});
        QVERIFY(killed.waitForStarted(30000));
        QByteArray err;
        // The step's line as the station prints it: two spaces, then the name padded to 14
        // characters, so "serial" is followed by eight spaces. The padding and the leading newline
        // keep the word in other messages from matching.
        const QByteArray needle = "\n  " + QStringLiteral("serial").leftJustified(14).toUtf8();
        // Reading drains the pipe, so the text is gathered in err across polls. The wait also ends
        // when the process does, to fail early instead of after a minute; that is why the needle
        // is checked once more behind it. The newline put before err lets a match stand on the
        // very first line.
        QVERIFY2(QTest::qWaitFor([&] {
                     err += killed.readAllStandardError();
                     return ('\n' + err).contains(needle) || killed.state() == QProcess::NotRunning;
                 }, 60000) && ('\n' + err).contains(needle),
                 err.constData());
        // Killed as soon as the store holds the claim: before or inside the
        // burn, the key is claimed and never confirmed either way, however
        // loaded the machine.
        station::StationPlan plan;
        QString why;
        const std::unique_ptr<station::Store> store = m_line.open(&plan, &why);
        QVERIFY2(store, qPrintable(why));
        // Polls the store from outside while the station runs. A question that fails counts as
        // "not yet" and is asked again. The serial is compared too, so only a key bound to this
        // unit ends the wait, apart from the process ending.
        QVERIFY2(QTest::qWaitFor([&] {
                     station::Failure failure;
                     const std::optional<std::vector<BoundKey>> claimed = store->unconfirmedKeys(&failure);
                     return (claimed && !claimed->empty() && claimed->front().serial == kFirst) ||
                            killed.state() == QProcess::NotRunning;
                 }, 60000),
                 err.constData());
        // Had the station ended by itself, the key could be confirmed already and the case would
        // test an ordinary retest. Only a kill of a running station leaves the claim open.
        QVERIFY2(killed.state() == QProcess::Running, err.constData());
        killed.kill();
        // The kill is only a request until the process is gone. Waiting here keeps the dying
        // station from touching the unit or the store while the lines below read them.
        killed.waitForFinished(30000);
        SIM(QStringLiteral("latency"), QStringLiteral("zero"));
    }
    const QString sha = linestores::sha256Hex(m_line.key(1));
    // Two free, one claimed, none used. The unit shows no burned key, so the store's claim is the
    // only trace of which key belongs to this unit.
    QCOMPARE(keys().text(), (KeyCounts{2, 1, 0, 0}).text());
    QCOMPARE(storeSays(kFirst), QStringLiteral("given, claimed %1 %2").arg(Line::keyName(1), sha));
    QCOMPARE(linestores::shownValue(shown(), QStringLiteral("hdcp keys burned")), QStringLiteral("0"));

    const Run again = station({QStringLiteral("--json")});
    EXPECT_EXIT(again, 0);
    // Listed at start, bound to its unit; then burned again, not replaced.
    QVERIFY2(again.err.contains(QStringLiteral("the key %1 was claimed for unit %2").arg(Line::keyName(1), kFirst).toUtf8()),
             qPrintable(again.describe()));
    const QJsonObject unit = lastRecord(again);
    QVERIFY2(outcome(unit, QStringLiteral("hdcp_key")).contains(QLatin1String("burned again")), qPrintable(outcome(unit, "hdcp_key")));
    QCOMPARE(unit.value(QStringLiteral("serial")).toString(), kFirst);
    const QString s = shown();
    // Exactly one key and the same hash as the claimed one. Taking a fresh key instead would show
    // another hash here and leave {1, 1, 1, 0} in the counts below.
    QCOMPARE(linestores::burnedKeys(s), QStringList{sha});
    QCOMPARE(keys().text(), (KeyCounts{2, 0, 1, 0}).text());
    QCOMPARE(storeSays(kFirst), QStringLiteral("given, used %1 %2").arg(Line::keyName(1), sha));
    QCOMPARE(storeSays(QStringLiteral("ST40-00000002")), QStringLiteral("not given"));
    // The killed run is in the books too, sent on at the start: a FAIL of the
    // unit, before its retest's PASS.
    QString why;
    const std::optional<QList<QPair<QString, QString>>> rows = m_line.unitRows(&why);
    QVERIFY2(rows, qPrintable(why));
    QCOMPARE(*rows, (QList<QPair<QString, QString>>{{QStringLiteral("FAIL"), kFirst}, {QStringLiteral("PASS"), kFirst}}));
}

void TestLineStores::prefixedSerialNotGiven()
{
    // Writes the number straight into the unit, past the store. It has the line's prefix, so it
    // looks like one of the line's own, yet the store has no record of giving it.
    EXPECT_EXIT(m_line.uvccap({QStringLiteral("serial"), QStringLiteral("ST40-00000007")}, environment()), 0);
    const Run run = station();
    EXPECT_EXIT(run, 1);
    QVERIFY2(lines(run.out).contains(QStringLiteral("Unit 1: FAIL at connect: serial ST40-00000007 was not given by this "
                                                    "line; nothing was written")),
             qPrintable(run.describe()));
    const QString s = shown();
    QCOMPARE(linestores::shownValue(s, QStringLiteral("serial number")), QStringLiteral("ST40-00000007"));
    QCOMPARE(linestores::shownValue(s, QStringLiteral("hdcp keys burned")), QStringLiteral("0"));
    // All three keys are still free and, below, the first number is not given either: the station
    // did not replace the strange serial with one of its own.
    QCOMPARE(keys().text(), (KeyCounts{3, 0, 0, 0}).text());
    QCOMPARE(storeSays(QStringLiteral("ST40-00000007")), QStringLiteral("not given"));
    QCOMPARE(storeSays(kFirst), QStringLiteral("not given"));
}

void TestLineStores::serialUnread()
{
    EXPECT_EXIT(station(), 0);
    // The unit already has a serial and a key from the run before. If an unread serial were taken
    // for a blank one, the station would give it ST40-00000002 and a second key, which the checks
    // at the end rule out.
    SIM(QStringLiteral("fault"), QStringLiteral("fail"), QStringLiteral("AT_USB_Get_SerialNum"));
    const Run run = station();
    EXPECT_EXIT(run, 1);
    QVERIFY2(lines(run.out).contains(QStringLiteral("Unit 1: FAIL at connect: the unit's serial number cannot be read; "
                                                    "nothing was written")),
             qPrintable(run.describe()));
    SIM(QStringLiteral("fault"), QStringLiteral("clear"));
    const QString s = shown();
    QCOMPARE(linestores::shownValue(s, QStringLiteral("serial number")), kFirst);
    QCOMPARE(linestores::burnedKeys(s), QStringList{linestores::sha256Hex(m_line.key(1))});
    QCOMPARE(keys().text(), (KeyCounts{2, 0, 1, 0}).text());
    QCOMPARE(storeSays(QStringLiteral("ST40-00000002")), QStringLiteral("not given"));
}

void TestLineStores::storeGoneMidLine()
{
    // One station on a loop of three units; after the first, the store goes.
    lineruns::LineOptions o;
    o.plan = m_line.planPath();
    o.stations = 1;
    o.unitsPerStation = 3;
    // The hook is called after each unit, so it comes between the first and the second. The flag
    // in the hook makes sure that the store is broken once only.
    o.hookEveryUnits = 1;
    o.showEachUnit = true;
    bool broken = false;
    // A QVERIFY inside the hook would leave only the hook and let the line run on. The reason is
    // stored here instead and checked after the line has ended.
    QString brokeWhy;
    o.hook = [&] {
        if (broken)
            return;
        broken = true;
        if (m_line.kind() == QLatin1String("postgresql")) {
            if (!m_pg.stopServer())
                brokeWhy = m_pg.error();
        } else if (m_line.kind() == QLatin1String("sqlite")) {
            // What was a database is no longer one (root reads any file, so
            // no mode bits would do).
            QFile db(m_line.path(QStringLiteral("line.db")));
            const qint64 size = db.size();
            // Opening for reading and writing keeps the file and starts at its beginning, so each
            // byte is overwritten in place and the length stays. The path still exists, but the
            // SQLite header is gone.
            if (!db.open(QIODevice::ReadWrite) || db.write(QByteArray(int(size), 'x')) != size)
                brokeWhy = db.errorString();
        } else {
            // The key folder is no folder any more.
            if (!QDir().rename(m_line.path(QStringLiteral("keys")), m_line.path(QStringLiteral("keys.gone"))) ||
                !putFile(m_line.path(QStringLiteral("keys")), "not a folder\n"))
                brokeWhy = QStringLiteral("cannot take the key folder away");
        }
    };
    const lineruns::LineResult r = lineruns::runLine(o, QDir(m_dir->path()));
    // Comes before the checks on the run because each of them can leave the method. The server is
    // shared by the suite, and left stopped it would take the later PostgreSQL rows down too.
    if (m_line.kind() == QLatin1String("postgresql"))
        QVERIFY2(m_pg.startServer(), qPrintable(m_pg.error()));
    QVERIFY2(brokeWhy.isEmpty(), qPrintable(brokeWhy));
    QCOMPARE(r.stations.size(), size_t(1));
    const lineruns::StationRun &s = r.stations[0];
    const QString all = s.out + QStringLiteral("\n--- stderr:\n") + s.err;
    QCOMPARE(s.lastExitCode, 1);
    // Two lines out of three units asked for: the loop stopped at the failure and did not go on to
    // the third.
    QCOMPARE(s.unitLines.size(), 2);
    QCOMPARE(s.unitLines[0], QStringLiteral("Unit 1: PASS, serial %1").arg(kFirst));
    // The database is needed first for the number, the key folder for the key.
    const QString step = m_line.isFolder() ? QStringLiteral("hdcp_key") : QStringLiteral("serial");
    const QString failed = QStringLiteral("Unit 2: FAIL at %1: ").arg(step);
    QVERIFY2(s.unitLines[1].startsWith(failed), qPrintable(all));
    const QString reason = s.unitLines[1].mid(failed.size());
    QVERIFY2(!reason.isEmpty() && s.err.contains(QStringLiteral("uvccap station: ")), qPrintable(all));
    // Looks only at what follows the first "Unit 2" in the messages. The prompt is in order after
    // the first unit, but after the second it would mean that the station waits for yet another
    // one.
    QVERIFY2(!s.err.section(QStringLiteral("Unit 2"), 1).contains(QStringLiteral("Waiting for the unit to be taken away")),
             qPrintable(all));
    // The second unit took no key, and from a database store no number.
    QCOMPARE(s.unitsShown.size(), 2);
    QCOMPARE(linestores::shownValue(s.unitsShown[1], QStringLiteral("hdcp keys burned")), QStringLiteral("0"));
    const QString serial2 = linestores::shownValue(s.unitsShown[1], QStringLiteral("serial number"));
    // With folders only the key folder was taken away, so the second unit still got its number
    // before it failed at the key. With a database the number itself could not be had, so the unit
    // must not carry the line's prefix.
    if (m_line.isFolder())
        QCOMPARE(serial2, QStringLiteral("ST40-00000002"));
    else
        QVERIFY2(!serial2.startsWith(QLatin1String("ST40-")), qPrintable(serial2));
    // Stopping the server keeps its data, so the store can be asked again. The SQLite file was
    // overwritten for good and has nothing left to compare.
    if (m_line.kind() == QLatin1String("postgresql")) {
        // Back up, the store holds the first unit and nothing of the second.
        QCOMPARE(keys().text(), (KeyCounts{2, 0, 1, 0}).text());
        QCOMPARE(storeSays(QStringLiteral("ST40-00000002")), QStringLiteral("not given"));
    }
    if (m_line.isFolder()) {
        QVERIFY(QFile::remove(m_line.path(QStringLiteral("keys"))));
        QVERIFY(QDir().rename(m_line.path(QStringLiteral("keys.gone")), m_line.path(QStringLiteral("keys"))));
        QCOMPARE(keys().text(), (KeyCounts{2, 0, 1, 0}).text());
    }
}

// A plan with a database store needs no record file: the store has every
// run, under the station's name (the plan's, or --station's over it).
void TestLineStores::storeWithoutRecordFile_data()
{
    QTest::addColumn<QString>("store");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

void TestLineStores::storeWithoutRecordFile()
{
    QJsonObject plan = QJsonDocument::fromJson(contents(m_line.planPath())).object();
    // Worked out before "log" is taken from the plan, since afterwards its name is gone. It is the
    // path where a record would have been written, needed below to show that none was.
    const QString record = QDir(m_line.path(QString())).filePath(plan.value(QStringLiteral("log")).toString());
    plan.remove(QStringLiteral("log"));
    plan.insert(QStringLiteral("station"), QStringLiteral("fixture-a"));
    QVERIFY(putFile(m_line.planPath(), QJsonDocument(plan).toJson()));
    const Run first = station({QStringLiteral("--json")});
    EXPECT_EXIT(first, 0);
    QCOMPARE(lastRecord(first).value(QStringLiteral("station")).toString(), QStringLiteral("fixture-a"));
    SIM(QStringLiteral("new-unit"));
    // The plan still says "fixture-a", so the row stored for this run shows which of the two names
    // wins.
    const Run second = station({QStringLiteral("--json"), QStringLiteral("--station"), QStringLiteral("fixture-b")});
    EXPECT_EXIT(second, 0);
    QCOMPARE(lastRecord(second).value(QStringLiteral("result")).toString(), QStringLiteral("PASS"));
    QVERIFY2(!QFileInfo::exists(record), qPrintable(record));
    QVERIFY(!QFileInfo::exists(m_line.path(QStringLiteral("station-record.jsonl.unsent"))));
    station::Failure failure;
    const std::optional<station::SqlTarget> target = station::parseStoreTarget(m_line.storeText(), &failure);
    QVERIFY2(target, qPrintable(failure.text));
    station::SqlConnection db(*target, false);
    QVERIFY2(db.open(&failure), qPrintable(failure.text));
    QSqlQuery q(db.database());
    // The || operator joins text in both SQLite and PostgreSQL, so one query serves both rows. A
    // NULL in any of the three columns makes the whole text NULL, which reads as an empty string
    // and fails the comparison.
    QVERIFY(q.exec(QStringLiteral("SELECT station || ' ' || serial || ' ' || result FROM units ORDER BY id")));
    QStringList rows;
    while (q.next())
        rows << q.value(0).toString();
    QCOMPARE(rows, (QStringList{QStringLiteral("fixture-a %1 PASS").arg(kFirst), QStringLiteral("fixture-b ST40-00000002 PASS")}));
}

// A folder store taken into a database store: its counter goes on where it
// stood, the serial numbers it gave are known as given, its used keys are
// never given again and its runs are the store's, retests included. The
// folder plan, its counter and keys moved aside, no longer runs.
void TestLineStores::folderStoreIntoDatabase_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("target");
    // The source is a folder in both rows. The column is there all the same because init reads it
    // to build the line; the kind of database goes in a column of its own.
    QTest::newRow("into sqlite") << QStringLiteral("folder") << QStringLiteral("sqlite");
    QTest::newRow("into postgresql") << QStringLiteral("folder") << QStringLiteral("postgresql");
}

void TestLineStores::folderStoreIntoDatabase()
{
    QFETCH(QString, target);
    // init looks only at "store", which is "folder" here, so it never skips these rows. The same
    // test has to be made on the target.
    if (target == QLatin1String("postgresql") && !m_pgUnavailable.isEmpty())
        QSKIP(qPrintable(m_pgUnavailable));
    EXPECT_EXIT(station(), 0);
    SIM(QStringLiteral("new-unit"));
    EXPECT_EXIT(station(), 0);
    EXPECT_EXIT(station(), 0); // its retest
    // Three runs but two used keys, as the third run was a retest. The migration below must carry
    // over exactly this state.
    QCOMPARE(keys().text(), (KeyCounts{1, 0, 2, 0}).text());

    QString storeText = QStringLiteral("sqlite:") + m_line.path(QStringLiteral("line.db"));
    if (target == QLatin1String("postgresql")) {
        QString why;
        // The server outlives the row, so the database gets a name of its own from 12 hex digits
        // of a random UUID and finds no tables left by another case.
        const QString database = QStringLiteral("folder_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
        QVERIFY2(Line::createDatabase(m_pg, database, &why), qPrintable(why));
        storeText = QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(database, m_pg.host(), m_pg.user());
    }
    EXPECT_EXIT(m_line.uvccap({QStringLiteral("store"), QStringLiteral("init"), storeText}), 0);
    const Run migrate = m_line.uvccap({QStringLiteral("--json"), QStringLiteral("store"), QStringLiteral("migrate"),
                                       m_line.planPath(), QStringLiteral("--to"), storeText});
    EXPECT_EXIT(migrate, 0);
    const QJsonObject kept = QJsonDocument::fromJson(migrate.out).object().value(QStringLiteral("kept")).toObject();
    // The numbers follow from the three runs: two serials given, so the next is 3; three units
    // because the retest counts as a run; two keys used and one of the three still free.
    QCOMPARE(kept, (QJsonObject{{"next_serial", 3}, {"serials", 2}, {"boards", 0}, {"units", 3}, {"measurements", 0},
                                {"keys", QJsonObject{{"free", 1}, {"claimed", 0}, {"used", 2}, {"failed", 0}}}}));
    // Again it is refused: the store holds them now.
    const Run again = m_line.uvccap({QStringLiteral("store"), QStringLiteral("migrate"), m_line.planPath(),
                                     QStringLiteral("--to"), storeText});
    EXPECT_EXIT(again, 1);
    QVERIFY2(again.err.contains("was taken into a database store already"), qPrintable(again.describe(1)));
    // The folder plan's counter is gone from where it was.
    EXPECT_EXIT(station(), 2);

    QJsonObject plan = QJsonDocument::fromJson(contents(m_line.planPath())).object();
    plan.remove(QStringLiteral("hdcp_keys"));
    // Only the form of the number stays in the plan, while the count now comes from the store.
    // Prefix and width match the old line, so 3 becomes ST40-00000003 and the numbers already
    // given are still recognised.
    plan.insert(QStringLiteral("serial"), QJsonObject{{"prefix", "ST40-"}, {"width", 8}});
    plan.insert(QStringLiteral("store"), storeText);
    QVERIFY(putFile(m_line.planPath(), QJsonDocument(plan).toJson()));
    // The unit on the fixture is one the folder store finished: a retest.
    const Run retest = station({QStringLiteral("--json")});
    EXPECT_EXIT(retest, 0);
    QCOMPARE(lastRecord(retest).value(QStringLiteral("serial")).toString(), QStringLiteral("ST40-00000002"));
    QCOMPARE(outcome(lastRecord(retest), QStringLiteral("hdcp_key")).section(' ', 0, 0), QStringLiteral("skipped"));
    SIM(QStringLiteral("new-unit"));
    const Run next = station({QStringLiteral("--json")});
    EXPECT_EXIT(next, 0);
    QCOMPARE(lastRecord(next).value(QStringLiteral("serial")).toString(), QStringLiteral("ST40-00000003"));
    // The third key is the one the folder line never used. Key 1 or 2 here would mean that the
    // migration had lost track of which were spent.
    QCOMPARE(lastRecord(next).value(QStringLiteral("hdcp_key")).toObject().value(QStringLiteral("sha256")).toString(),
             linestores::sha256Hex(m_line.key(3)));

    station::Failure failure;
    const std::optional<station::SqlTarget> where = station::parseStoreTarget(storeText, &failure);
    QVERIFY2(where, qPrintable(failure.text));
    station::SqlConnection db(*where, false);
    QVERIFY2(db.open(&failure), qPrintable(failure.text));
    QSqlQuery q(db.database());
    // Testing the column by itself works for a PostgreSQL boolean as well as for an SQLite number.
    // Ordering by start time puts the runs taken over and those made afterwards into one sequence.
    QVERIFY(q.exec(QStringLiteral("SELECT serial || ' ' || CASE WHEN retest THEN 'retest' ELSE 'first' END FROM units "
                                  "ORDER BY started_at")));
    QStringList rows;
    while (q.next())
        rows << q.value(0).toString();
    // The first three runs come from the folder line, the last two from the database. The unit
    // with number 2 was tested three times, so it is there once as first and twice as retest.
    QCOMPARE(rows, (QStringList{"ST40-00000001 first", "ST40-00000002 first", "ST40-00000002 retest",
                                "ST40-00000002 retest", "ST40-00000003 first"}));
    // COALESCE stands in a dash for a key without a serial. Without it the NULL would blank the
    // whole text and hide which key was left unbound.
    QVERIFY(q.exec(QStringLiteral("SELECT name || ' ' || state || ' ' || COALESCE(serial, '-') FROM hdcp_keys ORDER BY name")));
    rows.clear();
    while (q.next())
        rows << q.value(0).toString();
    QCOMPARE(rows, (QStringList{"key-01.bin used ST40-00000001", "key-02.bin used ST40-00000002",
                                "key-03.bin used ST40-00000003"}));
}

void TestLineStores::unitNumbersCountOnWithoutRecordFile_data()
{
    QTest::addColumn<QString>("store");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// Without a record file, each start of a station counts its units on from
// its own last unit in the store: a station's unit numbers never repeat,
// and another station sharing the store has numbers of its own.
void TestLineStores::unitNumbersCountOnWithoutRecordFile()
{
    QJsonObject plan = QJsonDocument::fromJson(contents(m_line.planPath())).object();
    plan.remove(QStringLiteral("log"));
    QVERIFY(putFile(m_line.planPath(), QJsonDocument(plan).toJson()));
    QList<int> units;
    // The first name comes back after another station has run in between, with a new unit each
    // time. Each pass is a separate start of the program, so the count can only come from the
    // store.
    for (const QString &name : {QStringLiteral("fixture-a"), QStringLiteral("fixture-b"), QStringLiteral("fixture-a")}) {
        SIM(QStringLiteral("new-unit"));
        const Run run = station({QStringLiteral("--json"), QStringLiteral("--station"), name});
        EXPECT_EXIT(run, 0);
        QCOMPARE(lastRecord(run).value(QStringLiteral("station")).toString(), name);
        units << lastRecord(run).value(QStringLiteral("unit")).toInt();
    }
    // One count shared by all stations would give 1, 2, 3, and a count begun anew at each start 1,
    // 1, 1. Only a count kept per station gives 1, 1, 2.
    QCOMPARE(units, (QList<int>{1, 1, 2}));
}

// Makes a main with a QCoreApplication: the processes and timed waits get their event loop, and no
// display is needed.
QTEST_GUILESS_MAIN(TestLineStores)
#include "test_line_stores.moc"
