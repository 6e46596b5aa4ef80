// One simulated device shared by two processes, from the command line: a
// `uvccap mcu-update` or `uvccap station` at work while uvccap-sim, run
// beside it on the same state file, unplugs the unit or takes it off the
// fixture. The running program meets the change at its next call, as it
// would a pulled cable, and says so; its own later writes never undo it.
#include "file_fixtures.h"
#include "process_run.h"
#include "station_fixtures.h"
#include "unit_environment.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kMcuDone = QStringLiteral("MCU Update Done...[Success]");
const QStringList kSteps{"connect", "mcu_update", "capture_burn", "edid", "serial", "hdcp_key", "reboot", "check", "measure"};

// The texts an MCU update ends with when it fails: "Error ...[fail]", or a
// numbered retry's "9Error MCU Addr checksum...[2] N" when the cut lands on
// an address packet.
bool isFailureText(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^\\d?Error "));
    return pattern.match(text).hasMatch();
}

QStringList strings(const QJsonValue &array)
{
    QStringList result;
    for (const QJsonValue &value : array.toArray())
        result << value.toString(QStringLiteral("<not a string>"));
    return result;
}

QString shown(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The line of `lines` that starts with `head`; empty when none does.
QString lineStarting(const QStringList &lines, const QString &head)
{
    for (const QString &line : lines) {
        if (line.startsWith(head))
            return line;
    }
    return QString();
}

} // namespace

class TestE2eSharedDeviceCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void unplugDuringMcuUpdateFailsIt_data();
    void unplugDuringMcuUpdateFailsIt();
    void removeDuringAStationUnit_data();
    void removeDuringAStationUnit();
    void aUnitWhoseRecordCannotBeKeptIsNoPass();

private:
    QProcessEnvironment environment(const QString &latency = QStringLiteral("zero")) const
    {
        return unitEnvironment(m_dir->path(), latency);
    }
    Run uvccap(const QStringList &args) const { return runProgram(binPath(QStringLiteral("uvccap")), args, environment()); }
    Run simTool(const QStringList &args) const
    {
        return runProgram(binPath(QStringLiteral("uvccap-sim")), args, environment());
    }
    // A line of `uvccap-sim show`, "unit: present"; the whole run when it has none.
    QString shownByTheSimulator(const QString &head) const
    {
        const Run show = simTool({QStringLiteral("show")});
        const QString line = lineStarting(show.outLines(), head);
        return line.isEmpty() ? show.describe() : line;
    }
    QByteArray sample(const QString &name) const { return contents(m_samples.filePath(name)); }
    // The sample MCU image cut to `bytes`, reporting `version` (its byte 0x1C).
    QByteArray mcuImage(int bytes, char version) const;
    QString line(const QString &name) const { return m_dir->filePath(QStringLiteral("line/") + name); }
    QString keyName(int number) const { return QStringLiteral("key-%1.bin").arg(number, 2, 10, QLatin1Char('0')); }
    QList<QJsonObject> records() const { return recordLines(line(QStringLiteral("station-record.jsonl"))); }

    QTemporaryDir m_samples;
    std::unique_ptr<QTemporaryDir> m_dir; // the unit, its runtime and lock folder, the station's line
};

void TestE2eSharedDeviceCli::initTestCase()
{
    QString why;
    QVERIFY2(makeSamples(m_samples, &why), qPrintable(why));
}

void TestE2eSharedDeviceCli::init()
{
    // A factory unit of its own (no state file yet) and a fresh line.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(makeUnitFolder(*m_dir));
    QVERIFY(putFile(line(QStringLiteral("mcu.bin")), mcuImage(4096, 0x13)));
    for (const QString &name : {QStringLiteral("capture_LX-40_V1.03.0001.img"), QStringLiteral("edid_256.bin")})
        QVERIFY(QFile::copy(m_samples.filePath(name), line(name)));
    for (int number = 1; number <= 3; ++number) {
        QByteArray key = sample(QStringLiteral("hdcp_key.bin"));
        key[0] = char(key[0] ^ number);
        QVERIFY(putFile(line(QStringLiteral("keys/") + keyName(number)), key));
    }
    QVERIFY(putFile(line(QStringLiteral("serial-counter.txt")), "41\n"));
}

void TestE2eSharedDeviceCli::cleanup()
{
    m_dir.reset();
}

QByteArray TestE2eSharedDeviceCli::mcuImage(int bytes, char version) const
{
    QByteArray image = sample(QStringLiteral("mcu_32_v1.3.bin")).left(bytes);
    if (image.size() != bytes)
        qFatal("no sample MCU image of %d bytes", bytes);
    image[0x1C] = version;
    return image;
}

// ---- An unplug during an MCU update ---------------------------------------------------

void TestE2eSharedDeviceCli::unplugDuringMcuUpdateFailsIt_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("human") << false;
    QTest::newRow("JSON") << true;
}

void TestE2eSharedDeviceCli::unplugDuringMcuUpdateFailsIt()
{
    QFETCH(bool, json);
    // Thirty blocks: "Update 10%..." after the third, seconds of packets still
    // to go at the realistic pace.
    const QString image = m_dir->filePath(QStringLiteral("mcu_v2.7.bin"));
    QVERIFY(putFile(image, mcuImage(30 * 1024, 0x27)));
    const QStringList args = (json ? QStringList{QStringLiteral("--json")} : QStringList()) +
                             QStringList{QStringLiteral("mcu-update"), image};
    Background update(binPath(QStringLiteral("uvccap")), args, environment(QStringLiteral("realistic")));
    QVERIFY2(update.waitForErr(QStringLiteral("Update 10%...")), qPrintable(update.describe()));
    SIM(QStringLiteral("unplug"));

    const Run failed = update.finish();
    QVERIFY2(!failed.err.contains(kMcuDone.toUtf8()) && !failed.out.contains(kMcuDone.toUtf8()),
             qPrintable(QStringLiteral("the unplug went unseen\n") + failed.describe()));
    EXPECT_EXIT(failed, 4);
    const QString cut = QStringLiteral("the device no longer answers");
    if (json) {
        const QJsonObject document = QJsonDocument::fromJson(failed.out).object();
        const QString outcome = document.value(QStringLiteral("outcome")).toString();
        QVERIFY2(isFailureText(outcome), qPrintable(failed.describe()));
        const QStringList messages = strings(document.value(QStringLiteral("messages")));
        QVERIFY2(!messages.isEmpty() && messages.last() == outcome, qPrintable(failed.describe()));
        QVERIFY2(document.value(QStringLiteral("in_boot_loader")).isNull(), qPrintable(failed.describe()));
        QVERIFY2(document.value(QStringLiteral("error")).toString().contains(cut), qPrintable(failed.describe()));
    } else {
        const QStringList err = failed.errLines();
        QVERIFY2(failed.out.isEmpty() && !err.isEmpty() && err.last().startsWith(QStringLiteral("uvccap mcu-update: ")) &&
                     err.last().contains(cut),
                 qPrintable(failed.describe()));
        QVERIFY2(isFailureText(err.last().mid(int(qstrlen("uvccap mcu-update: ")))), qPrintable(failed.describe()));
    }
    QCOMPARE(shownByTheSimulator(QStringLiteral("plugged: ")), QStringLiteral("plugged: no"));

    // Plugged in again, the next update brings the new image in.
    SIM(QStringLiteral("plug"));
    const Run again = uvccap({QStringLiteral("mcu-update"), image});
    EXPECT_EXIT(again, 0);
    QVERIFY2(again.outLines().size() == 2 && again.outLines()[0] == kMcuDone &&
                 again.outLines()[1].startsWith(QStringLiteral("Main firmware: ")) &&
                 again.outLines()[1].endsWith(QStringLiteral(" -> v2.7")),
             qPrintable(again.describe()));
    const Run info = uvccap({QStringLiteral("--json"), QStringLiteral("info")});
    EXPECT_EXIT(info, 0);
    const QJsonObject identity = QJsonDocument::fromJson(info.out).object().value(QStringLiteral("identity")).toObject();
    QCOMPARE(identity.value(QStringLiteral("main_version")).toString(), QStringLiteral("v2.7"));
}

// ---- A unit taken off the fixture during its run ----------------------------------------

void TestE2eSharedDeviceCli::removeDuringAStationUnit_data()
{
    QTest::addColumn<QString>("start"); // the plan's "start"
    QTest::addColumn<bool>("scan");     // a plan with the board's scan
    QTest::addColumn<QString>("step");  // the step the unit is taken away in
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("nextUnit"); // a line: the next unit comes, and passes

    QTest::newRow("key start, in the MCU update") << "key" << false << "mcu_update" << QStringList() << false;
    QTest::newRow("key start, in the capture burn") << "key" << false << "capture_burn" << QStringList() << false;
    QTest::newRow("auto start, a line, in the capture burn")
        << "auto" << false << "capture_burn" << QStringList{"--loop", "--units", "2"} << true;
    QTest::newRow("auto start with a scan, in the MCU update")
        << "auto" << true << "mcu_update" << QStringList{"--scan", "AB-120034"} << false;
}

void TestE2eSharedDeviceCli::removeDuringAStationUnit()
{
    QFETCH(QString, start);
    QFETCH(bool, scan);
    QFETCH(QString, step);
    QFETCH(QStringList, options);
    QFETCH(bool, nextUnit);
    QJsonObject plan = fullStationPlan();
    plan.insert(QStringLiteral("start"), start);
    if (scan)
        plan.insert(QStringLiteral("scan"), QJsonObject{{"label", "Board ID"}, {"pattern", "^[A-Z0-9-]{6,20}$"}});
    QVERIFY(putFile(line(QStringLiteral("plan.json")), QJsonDocument(plan).toJson()));
    const int at = kSteps.indexOf(step);
    QVERIFY(at > 0);

    // The realistic pace: an MCU update of seconds, a 4 s capture burn.
    Background station(binPath(QStringLiteral("uvccap")),
                       QStringList{QStringLiteral("station")} + options + QStringList{line(QStringLiteral("plan.json"))},
                       environment(QStringLiteral("realistic")));
    // The step before has ended: `step` is under way.
    QVERIFY2(station.waitForStep(kSteps[at - 1]), qPrintable(station.describe()));
    SIM(QStringLiteral("remove"));

    QVERIFY2(station.waitForOut(QStringLiteral("Unit 1: ")), qPrintable(station.describe()));
    const QString ended = lineStarting(station.outLines(), QStringLiteral("Unit 1: "));
    QVERIFY2(ended.startsWith(QStringLiteral("Unit 1: FAIL at %1: ").arg(step)),
             qPrintable(QStringLiteral("the unit taken away was not seen: ") + station.describe()));
    if (nextUnit) {
        QVERIFY2(station.waitForErr(QStringLiteral("Waiting for the next unit")), qPrintable(station.describe()));
        SIM(QStringLiteral("new-unit"));
    }
    const Run run = station.finish();
    EXPECT_EXIT(run, 1);

    const QList<QJsonObject> record = records();
    QCOMPARE(record.size(), nextUnit ? 2 : 1);
    const QJsonObject unit = record[0];
    QCOMPARE(unit.value(QStringLiteral("result")).toString(), QStringLiteral("FAIL"));
    QCOMPARE(unit.value(QStringLiteral("failed_step")).toString(), step);
    QCOMPARE(stepNames(unit), kSteps.mid(0, at + 1));
    const QJsonObject failedStep = stepOf(unit, step);
    QCOMPARE(failedStep.value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    const QString text = failedStep.value(QStringLiteral("text")).toString();
    QVERIFY2(!text.isEmpty() && text == unit.value(QStringLiteral("error")).toString(), qPrintable(shown(unit)));
    QCOMPARE(ended, QStringLiteral("Unit 1: FAIL at %1: %2").arg(step, text));
    if (scan)
        QCOMPARE(unit.value(QStringLiteral("scan")).toObject().value(QStringLiteral("value")).toString(),
                 QStringLiteral("AB-120034"));
    QVERIFY2(!unit.contains(QStringLiteral("hdcp_key")), qPrintable(shown(unit)));

    if (nextUnit) {
        // The line went on, and the unit that came got what the removed one never used.
        QVERIFY2(run.outLines().contains(QStringLiteral("Unit 2: PASS, serial ST40-00000041")), qPrintable(run.describe()));
        QCOMPARE(record[1].value(QStringLiteral("result")).toString(), QStringLiteral("PASS"));
        QCOMPARE(record[1].value(QStringLiteral("hdcp_key")).toObject().value(QStringLiteral("file")).toString(), keyName(1));
        QCOMPARE(contents(line(QStringLiteral("serial-counter.txt"))), QByteArray("42\n"));
        return;
    }
    // Nothing of the line was spent on it, and it stays off the fixture.
    QCOMPARE(contents(line(QStringLiteral("serial-counter.txt"))), QByteArray("41\n"));
    QCOMPARE(QDir(line(QStringLiteral("keys"))).entryList(QDir::Files, QDir::Name),
             (QStringList{keyName(1), keyName(2), keyName(3)}));
    QCOMPARE(shownByTheSimulator(QStringLiteral("unit: ")), QStringLiteral("unit: removed"));
}

// ---- A unit whose record cannot be kept ----------------------------------------------

// Every step of the unit went well, but its record cannot be written at its
// end: the unit is no PASS, in the text and in the summary.
void TestE2eSharedDeviceCli::aUnitWhoseRecordCannotBeKeptIsNoPass()
{
    QVERIFY(putFile(line(QStringLiteral("plan.json")), QJsonDocument(fullStationPlan()).toJson()));
    Background station(binPath(QStringLiteral("uvccap")),
                       QStringList{QStringLiteral("station"), line(QStringLiteral("plan.json"))},
                       environment(QStringLiteral("realistic")));
    QVERIFY2(station.waitForStep(QStringLiteral("connect")), qPrintable(station.describe()));
    // Root writes any file whatever its mode: a folder in its place it cannot.
    QFile::remove(line(QStringLiteral("station-record.jsonl")));
    QVERIFY(QDir().mkpath(line(QStringLiteral("station-record.jsonl"))));
    QVERIFY2(station.waitForOut(QStringLiteral("Unit 1: ")), qPrintable(station.describe()));
    const QString ended = lineStarting(station.outLines(), QStringLiteral("Unit 1: "));
    QVERIFY2(ended.startsWith(QStringLiteral("Unit 1: FAIL at record: ")), qPrintable(station.describe()));
    QVERIFY2(ended.contains(QStringLiteral("station-record.jsonl")), qPrintable(ended));
    const Run run = station.finish();
    EXPECT_EXIT(run, 1);
    QVERIFY2(!run.out.contains("PASS"), qPrintable(run.describe()));
}

QTEST_GUILESS_MAIN(TestE2eSharedDeviceCli)
#include "test_e2e_shared_device_cli.moc"
