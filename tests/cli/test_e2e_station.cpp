// `uvccap station` end to end: each run a process of its own on the simulated
// device through the real binding, the line's files (images, keys, serial
// counter, record) real files in a folder of the test's own, and the unit set
// up, faulted, taken away and replaced through uvccap-sim between runs.
#include "process_run.h"
#include "station_fixtures.h"
#include "unit_environment.h"
#include "file_fixtures.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>

#include <signal.h>

namespace {

// The number a unit holds before a station gives it one. Tests compare deviceSerial() with it to
// show that a failed or killed run wrote no number to the unit.
const QString kFactorySerial = QStringLiteral("LX40-00012345");
// The step names in the order a unit's record must list them. Tests cut the list to get the steps
// of a unit that failed: for "edid", at index 3, mid(0, 4) gives connect, mcu_update, capture_burn
// and edid. A step added or moved in the station has to be moved here too, or those comparisons
// fail.
const QStringList kSteps{"connect", "mcu_update", "capture_burn", "edid", "measure", "serial", "hdcp_key", "reboot", "check"};

// Lower-case hex, the spelling in which the record and the list of unconfirmed keys give their
// digests.
QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Hidden files are listed too, so a leftover dot file breaks an exact comparison. A folder that
// does not exist gives an empty list, so "no claimed/ folder" and "an empty claimed/ folder"
// compare alike. Names come sorted, which lets the tests compare whole lists.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// The document of a --json run; an empty object when stdout is not one.
QJsonObject documentOf(const Run &run)
{
    return QJsonDocument::fromJson(run.out).object();
}

// A step that carries no outcome gives an empty string, which equals none of "done", "skipped" or
// "failed", so a comparison with one of them fails instead of passing by accident.
QString outcomeOf(const QJsonObject &record, const QString &name)
{
    return stepOf(record, name).value(QStringLiteral("outcome")).toString();
}

// One compact line of JSON, for the message of a failed check.
QString shown(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// Waits for what the background run prints; fails with all it printed.
#define WAIT_FOR(background, condition)                                                                                \
    do {                                                                                                               \
        if (!(background).condition)                                                                                   \
            QFAIL(qPrintable(QStringLiteral("never seen: " #condition "\n") + (background).describe()));               \
    } while (false)

// Each test drives the programs from outside and then compares up to three accounts of what
// happened: the record and output of the station, the files left in the line's folder, and the
// simulated unit itself, read through uvccap or straight from its state file. The helpers work on
// the folder in m_dir, so they can be called only between init() and cleanup().
class TestE2eStation : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void goodUnitPasses();
    void releasedVersionsAreNotWrittenAgain();
    // QtTest calls a `_data` slot first and then runs the test of the same name once for each row,
    // with init() and cleanup() around every row. A row therefore starts with a fresh unit and a
    // fresh line, whatever the row before it spent.
    void unitSerialisedBefore_data();
    void unitSerialisedBefore();
    void prefixedSerialNotGivenHereFails_data();
    void prefixedSerialNotGivenHereFails();
    void serialUnreadAtConnectFails_data();
    void serialUnreadAtConnectFails();
    void refusedSerialSpendsNoKey();
    void unitFailingBeforeItsKey_data();
    void unitFailingBeforeItsKey();
    void failedKeyBurnIsNeverBurnedAgain();
    void killedRunStartedAgain_data();
    void killedRunStartedAgain();
    void tornRecordLineMovedAside_data();
    void tornRecordLineMovedAside();
    void unitNumbersCountOnAcrossStarts_data();
    void unitNumbersCountOnAcrossStarts();

    void badPlanSendsNothing_data();
    void badPlanSendsNothing();
    void simulatedDeviceSpendsNothingFromTheLine_data();
    void simulatedDeviceSpendsNothingFromTheLine();
    void counterThatCannotBeAdvancedIsABadPlan();
    void checkListsTheStepsAndSendsNothing();
    void busyWhileAnotherUvccapHoldsTheDevice_data();
    void busyWhileAnotherUvccapHoldsTheDevice();
    void noUnitOnTheFixture();
    void usageErrorsSendNothing_data();
    void usageErrorsSendNothing();

    void loopOfThreeUnits();
    void loopWaitsForItsFirstUnit();
    void loopStopsOnCtrlCWhileWaiting_data();
    void loopStopsOnCtrlCWhileWaiting();
    void counterRunsOutDuringALine();
    void twoStationsOnOneCounter();

private:
    // With "zero" the simulator adds no waiting of its own. Tests that must act while a step is
    // still under way, such as a kill or a second uvccap, ask for "realistic" instead.
    QProcessEnvironment environment(const QString &latency = QStringLiteral("zero")) const;
    Run uvccap(const QStringList &args, const QString &latency = QStringLiteral("zero")) const
    {
        return runProgram(binPath(QStringLiteral("uvccap")), args, environment(latency));
    }
    // Runs with the same unit folder as uvccap(), so a fault, a removal or a new unit set here is
    // what the next station run, or one already going on in the background, meets.
    Run simTool(const QStringList &args) const
    {
        return runProgram(binPath(QStringLiteral("uvccap-sim")), args, environment());
    }
    // The options go between the command and the plan's path, so a test passes only what differs
    // from a plain run of the plan in plan.json.
    Run station(const QStringList &options = QStringList()) const
    {
        return uvccap(QStringList{QStringLiteral("station")} + options + QStringList{planPath()});
    }
    // The caller owns the process through the pointer. Tests can therefore choose what to start at
    // run time, keep two of them in an array, or end one at the close of a block.
    std::unique_ptr<Background> background(const QStringList &args, const QString &latency = QStringLiteral("zero")) const
    {
        return std::make_unique<Background>(binPath(QStringLiteral("uvccap")), args, environment(latency));
    }

    // The line's folder: plan, images, keys, counter and record.
    QString line(const QString &name) const { return m_dir->filePath(QStringLiteral("line/") + name); }
    // The path is fixed, so writePlan() replaces the plan that the next station() call reads.
    QString planPath() const { return line(QStringLiteral("plan.json")); }
    QString recordPath() const { return line(QStringLiteral("station-record.jsonl")); }
    QByteArray sample(const QString &name) const { return contents(m_samples.filePath(name)); }
    // A 4 KiB MCU image reporting v1.3; `variant` changes a byte that is not the version.
    QByteArray mcuImage(char variant = 0) const;
    QByteArray key(int number) const;
    // Two digits with a leading zero keep name order equal to number order up to 99: key-02.bin
    // sorts before key-10.bin. The tests rely on this when they expect key 1 to be taken first and
    // compare sorted listings.
    QString keyName(int number) const { return QStringLiteral("key-%1.bin").arg(number, 2, 10, QLatin1Char('0')); }

    // The line's example, every step in it.
    QJsonObject fullPlan() const;
    // No firmware images: the factory versions are the released ones. For
    // the behaviours of keys, serial numbers and the line itself, without an
    // MCU update's real pauses.
    QJsonObject keysAndSerialPlan() const;
    void writePlan(const QJsonObject &plan) const;

    // Lists only the files directly in keys/. The claimed/, used/ and failed/ folders below it are
    // not files, so a key that has been moved into one of them no longer counts as waiting.
    QStringList waitingKeys() const { return filesIn(line(QStringLiteral("keys"))); }
    // The key files of claimed/, used/ or failed/, without their bindings.
    QStringList keysIn(const QString &sub) const
    {
        QStringList keys = filesIn(line(QStringLiteral("keys/") + sub));
        // A binding is named after its key with ".serial" added, for example key-01.bin.serial
        // beside key-01.bin. Without this filter one used key would be listed as two files.
        keys.erase(std::remove_if(keys.begin(), keys.end(), [](const QString &f) { return f.endsWith(QLatin1String(".serial")); }),
                   keys.end());
        return keys;
    }
    // The serial number a key in claimed/, used/ or failed/ is bound to.
    QString boundSerial(const QString &sub, const QString &key) const
    {
        // The binding is a small JSON object beside the key. One that is not JSON, or has no
        // "serial", gives an empty string, so a comparison with a real number fails.
        const QByteArray binding = contents(line(QStringLiteral("keys/%1/%2.serial").arg(sub, key)));
        return QJsonDocument::fromJson(binding).object().value(QStringLiteral("serial")).toString();
    }
    // The list of numbers this line has given, one to a line, kept beside the counter. The tests
    // plant it to make a number look given, and read it to see which numbers were.
    QString ledger() const { return line(QStringLiteral("serial-counter.txt.given")); }
    // The raw bytes with their newline. The file holds the next number to give: at "41\n" the next
    // unit gets ST40-00000041 and the file then reads "42\n".
    QByteArray counter() const { return contents(line(QStringLiteral("serial-counter.txt"))); }
    // The record's lines as JSON objects; a line that is not one is an empty object.
    QList<QJsonObject> records() const;
    // Asks the unit through a uvccap run of its own, so tests that have a station in the
    // background call it after that station has finished.
    QString deviceSerial() const;
    // A record of the simulated unit's state file (its documented format).
    QByteArray unitState(const QString &key) const;
    // What is still armed in the simulator. A fault that is listed after a run was not used up,
    // which is how tests show that a certain device call was not made.
    QString faults() const;

    // Made once in initTestCase() and only read afterwards. Tests change copies of the samples,
    // since a changed sample would reach every later test.
    QTemporaryDir m_samples;
    // One folder for each test or data row, holding the unit's state and the line. It is replaced
    // in init() and removed in cleanup().
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs once before the first test. When it fails, QtTest runs none of the tests.
void TestE2eStation::initTestCase()
{
    QString why;
    QVERIFY2(makeSamples(m_samples, &why), qPrintable(why));
    // Asks for the help text so that a simulator without these two commands is reported once,
    // here, rather than as a puzzling failure in each loop test. It takes the system environment
    // because environment() reads m_dir, which does not exist until init() has run.
    const Run help = runProgram(binPath(QStringLiteral("uvccap-sim")), {QStringLiteral("--help")},
                                QProcessEnvironment::systemEnvironment());
    QVERIFY2(help.out.contains("new-unit") && help.out.contains("remove"), "uvccap-sim has no new-unit or remove");
}

void TestE2eStation::init()
{
    // A factory unit of its own (no state file yet), a runtime folder of its
    // own (no lock left by another test), and a fresh line.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(makeUnitFolder(*m_dir));
    QVERIFY(putFile(line(QStringLiteral("mcu.bin")), mcuImage()));
    QVERIFY(QFile::copy(m_samples.filePath(QStringLiteral("capture_LX-40_V1.03.0001.img")),
                        line(QStringLiteral("capture_LX-40_V1.03.0001.img"))));
    QVERIFY(QFile::copy(m_samples.filePath(QStringLiteral("edid_256.bin")), line(QStringLiteral("edid_256.bin"))));
    // Three keys with different contents, so a test can tell from the unit's bytes alone which one
    // was burned.
    for (int number = 1; number <= 3; ++number)
        QVERIFY(putFile(line(QStringLiteral("keys/") + keyName(number)), key(number)));
    QVERIFY(putFile(line(QStringLiteral("serial-counter.txt")), "41\n"));
    // The default is the plan with every step. Tests about keys, numbers or the line replace it
    // before their first run.
    writePlan(fullPlan());
}

// Called after a failed test as well. Dropping the object deletes the folder with everything the
// test left in it.
void TestE2eStation::cleanup()
{
    m_dir.reset();
}

QProcessEnvironment TestE2eStation::environment(const QString &latency) const
{
    return unitEnvironment(m_dir->path(), latency);
}

// Builds the image from the first 4 KiB of the sample and then changes two places, the version
// byte and one other byte. Two images with the same version but different contents let a test see
// which of them is in the flash.
QByteArray TestE2eStation::mcuImage(char variant) const
{
    QByteArray image = sample(QStringLiteral("mcu_32_v1.3.bin")).left(4096);
    // The writes below reach offset 0x200, so a missing or short sample must stop here. qFatal is
    // used because QVERIFY returns without a value and cannot stand in a function that returns
    // one.
    if (image.size() != 4096)
        qFatal("no sample MCU image");
    // The version byte holds the major number in its high four bits and the minor one in its low
    // four: 0x13 is reported as v1.3.
    image[0x1C] = char(0x13);
    // Offset 0x200 is byte 512, inside the first 1024 bytes that the tests compare with the unit's
    // flash, so a variant shows up there. With variant 0 the XOR leaves the byte as it was.
    image[0x200] = char(image[0x200] ^ variant);
    return image;
}

// Derives a key from the sample by setting the last byte to the number and XORing the first byte
// with it. Any two numbers from 1 to 255 give different bytes, and the first byte also differs
// from the sample's.
QByteArray TestE2eStation::key(int number) const
{
    QByteArray bytes = sample(QStringLiteral("hdcp_key.bin"));
    bytes[bytes.size() - 1] = char(number);
    bytes[0] = char(bytes[0] ^ number);
    return bytes;
}

QJsonObject TestE2eStation::fullPlan() const
{
    return fullStationPlan();
}

// With both images removed, the versions expected must be the ones the factory unit already
// reports, v1.0 and V1.02.0007. Leaving the full plan's "expect" in place would ask for firmware
// that nothing in this plan writes.
QJsonObject TestE2eStation::keysAndSerialPlan() const
{
    QJsonObject plan = fullPlan();
    plan.remove(QStringLiteral("mcu_image"));
    plan.remove(QStringLiteral("capture_image"));
    plan.insert(QStringLiteral("expect"), QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}});
    return plan;
}

// Aborts the whole program when the file cannot be written. A QVERIFY here would only return from
// this helper, and the test would go on with the plan from before.
void TestE2eStation::writePlan(const QJsonObject &plan) const
{
    if (!putFile(planPath(), QJsonDocument(plan).toJson()))
        qFatal("cannot write the plan");
}

// One entry for each line of the record. A line that does not parse becomes an empty object
// instead of being dropped, so the count stays right and a check of its fields fails.
QList<QJsonObject> TestE2eStation::records() const
{
    QList<QJsonObject> result;
    for (const QString &text : lines(contents(recordPath()))) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        result << (error.error == QJsonParseError::NoError ? document.object() : QJsonObject());
    }
    return result;
}

// When the read fails, the run's description comes back in angle brackets. No serial number looks
// like that, so the caller's comparison fails and shows what uvccap printed.
QString TestE2eStation::deviceSerial() const
{
    const Run run = uvccap({QStringLiteral("serial")});
    return run.exited(0) ? QString::fromUtf8(run.out).trimmed() : QStringLiteral("<%1>").arg(run.describe());
}

// Reads one value straight from the state file, without going through uvccap. This lets a test see
// what the programs do not print, such as the burned key or the flash bytes.
QByteArray TestE2eStation::unitState(const QString &key) const
{
    const QByteArray file = contents(m_dir->filePath(QStringLiteral("sim.state")));
    // A blank line ends the file's header, and the records start right after it.
    int at = file.indexOf("\n\n");
    if (at < 0)
        return QByteArray("<no state file>");
    at += 2;
    while (at < file.size()) {
        // Each record is a line "name length", then that many bytes, then a newline. The length
        // has to be used, because binary values such as a key may contain newlines themselves.
        const int end = file.indexOf('\n', at);
        const QList<QByteArray> head = file.mid(at, end - at).split(' ');
        // Stops at a head that has no newline or not exactly two words. The loop then ends in the
        // "no record" text below instead of reading on from a wrong place.
        if (end < 0 || head.size() != 2)
            break;
        const int length = head[1].toInt();
        if (head[0] == key.toUtf8())
            return file.mid(end + 1, length);
        // Steps over the value and the newline behind it. For "identity.version 10" the next head
        // starts 11 bytes after the end of this one's line: ten of value and one newline.
        at = end + 1 + length + 1;
    }
    // A marker and not an empty value, because an empty value means something here: tests expect
    // an empty identity.hdcp-key for a unit that holds no key.
    return QByteArray("<no record ") + key.toUtf8() + '>';
}

QString TestE2eStation::faults() const
{
    const Run show = simTool({QStringLiteral("show")});
    for (const QString &text : lines(show.out)) {
        // "faults: " is eight characters long, so mid(8) leaves just the list, for example "fail
        // initialize x1".
        if (text.startsWith(QLatin1String("faults: ")))
            return text.mid(8);
    }
    return QStringLiteral("<%1>").arg(show.describe());
}

// ---- One unit --------------------------------------------------------------------

void TestE2eStation::goodUnitPasses()
{
    // The broadest test of one unit: a factory unit and the full plan. What follows checks the
    // record field by field, then the --json document, then the line's files, then the unit, so
    // that a record claiming more than was done is caught.
    const Run run = station({QStringLiteral("--json")});
    EXPECT_EXIT(run, 0);

    const QList<QJsonObject> record = records();
    QCOMPARE(record.size(), 1);
    // The closing newline marks the line as whole. A last line without one is treated as torn at
    // the next start and moved out of the record.
    QVERIFY(contents(recordPath()).endsWith('\n'));
    const QJsonObject unit = record[0];
    // Parsing alone would accept a local time. The second check asks for UTC, which Qt reports for
    // a time written with a trailing "Z".
    const QDateTime time = QDateTime::fromString(unit.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
    QVERIFY2(time.isValid() && time.timeSpec() == Qt::UTC, qPrintable(shown(unit)));
    QCOMPARE(unit.value(QStringLiteral("host")).toString(), QSysInfo::machineHostName());
    const Run version = uvccap({QStringLiteral("--version")});
    QCOMPARE(QStringLiteral("uvccap ") + unit.value(QStringLiteral("tool_version")).toString(),
             version.outLines().value(0));
    // The record states that the device was simulated, so such a line can be told from one of a
    // real unit.
    QCOMPARE(unit.value(QStringLiteral("simulated")), QJsonValue(true));
    QCOMPARE(unit.value(QStringLiteral("model")).toString(), QStringLiteral("LX-40"));
    QCOMPARE(unit.value(QStringLiteral("serial")).toString(), QStringLiteral("ST40-00000041"));
    QCOMPARE(unit.value(QStringLiteral("versions_before")).toObject(),
             (QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}}));
    QCOMPARE(unit.value(QStringLiteral("versions_after")).toObject(),
             (QJsonObject{{"main", "v1.3"}, {"capture", "V1.03.0001"}}));
    // The expected entry for a file of the line: its bare name and the digest of its contents as
    // they are now. It can be compared after the run because the images stay in place and
    // unchanged.
    auto identity = [this](const QString &name) {
        return QJsonObject{{"file", name}, {"sha256", QString::fromLatin1(sha256Hex(contents(line(name))))}};
    };
    QCOMPARE(unit.value(QStringLiteral("images")).toObject(),
             (QJsonObject{{"mcu_image", identity("mcu.bin")},
                          {"capture_image", identity("capture_LX-40_V1.03.0001.img")},
                          {"edid", QJsonObject{{"2", identity("edid_256.bin")}}}}));
    // The digest is computed from key(1) and not from the file, since the file has left keys/ by
    // now. The file is checked in used/ further down.
    QCOMPARE(unit.value(QStringLiteral("hdcp_key")).toObject(),
             (QJsonObject{{"file", keyName(1)}, {"sha256", QString::fromLatin1(sha256Hex(key(1)))}, {"outcome", "used"}}));
    QCOMPARE(stepNames(unit), kSteps);
    for (const QJsonValue &step : unit.value(QStringLiteral("steps")).toArray()) {
        const QJsonObject s = step.toObject();
        // A plan without "checks" measures nothing.
        const QJsonValue expected = s.value(QStringLiteral("step")) == QJsonValue("measure") ? QJsonValue("skipped") : QJsonValue("done");
        QVERIFY2(s.value(QStringLiteral("outcome")) == expected && s.value(QStringLiteral("duration_ms")).isDouble() &&
                     s.value(QStringLiteral("duration_ms")).toDouble() >= 0,
                 qPrintable(shown(s)));
    }
    QCOMPARE(stepOf(unit, QStringLiteral("mcu_update")).value(QStringLiteral("text")).toString(),
             QStringLiteral("MCU Update Done...[Success]"));
    QCOMPARE(unit.value(QStringLiteral("result")).toString(), QStringLiteral("PASS"));
    QVERIFY(!unit.contains(QStringLiteral("failed_step")) && !unit.contains(QStringLiteral("error")));
    QVERIFY(unit.value(QStringLiteral("duration_ms")).isDouble());

    // The run's document carries the same record.
    const QJsonObject document = documentOf(run);
    // The record is compared whole, so the --json output may neither add a field nor leave one
    // out.
    QCOMPARE(document.value(QStringLiteral("units")).toArray(), QJsonArray{unit});
    QCOMPARE(document.value(QStringLiteral("summary")).toObject().value(QStringLiteral("passed")).toInt(), 1);

    // The line moved on by one, and the unit holds what the record says.
    QCOMPARE(counter(), QByteArray("42\n"));
    QCOMPARE(waitingKeys(), (QStringList{keyName(2), keyName(3)}));
    QCOMPARE(keysIn(QStringLiteral("used")), QStringList{keyName(1)});
    QCOMPARE(contents(line(QStringLiteral("keys/used/")) + keyName(1)), key(1));
    QCOMPARE(boundSerial(QStringLiteral("used"), keyName(1)), QStringLiteral("ST40-00000041"));
    // The number is in the ledger as well as in the counter. At a later start this line is what
    // tells a number given here from one that merely has the same prefix.
    QCOMPARE(contents(ledger()), QByteArray("ST40-00000041\n"));
    // filesIn() and not keysIn(): a binding left behind in claimed/ without its key would count as
    // a leftover too.
    QCOMPARE(filesIn(line(QStringLiteral("keys/claimed"))), QStringList());
    QCOMPARE(keysIn(QStringLiteral("failed")), QStringList());
    QCOMPARE(deviceSerial(), QStringLiteral("ST40-00000041"));
    QCOMPARE(unitState(QStringLiteral("identity.hdcp-key")), key(1));
    // Reads the table back from flash slot 2, the slot the plan writes, and compares it with the
    // sample file, so the step's own word that it succeeded is not enough.
    const QString table = m_dir->filePath(QStringLiteral("slot2.bin"));
    const Run edid = uvccap({QStringLiteral("edid"), QStringLiteral("get"), QStringLiteral("--flash"), QStringLiteral("2"),
                             QStringLiteral("--size"), QStringLiteral("256"), QStringLiteral("-o"), table});
    EXPECT_EXIT(edid, 0);
    QCOMPARE(contents(table), sample(QStringLiteral("edid_256.bin")));
    const Run info = uvccap({QStringLiteral("--json"), QStringLiteral("info")});
    const QJsonObject shownInfo = documentOf(info);
    QCOMPARE(shownInfo.value(QStringLiteral("edid")).toObject().value(QStringLiteral("default_slot")).toInt(), 2);
    QCOMPARE(shownInfo.value(QStringLiteral("edid")).toObject().value(QStringLiteral("mode")).toInt(), 0);
}

void TestE2eStation::releasedVersionsAreNotWrittenAgain()
{
    // The unit already runs the released firmware, from an MCU image that
    // differs from the plan's in a byte other than its version.
    const QByteArray earlier = mcuImage(0x5A);
    QVERIFY(putFile(line(QStringLiteral("earlier-mcu.bin")), earlier));
    const Run update = uvccap({QStringLiteral("mcu-update"), line(QStringLiteral("earlier-mcu.bin"))});
    EXPECT_EXIT(update, 0);
    const Run burn = uvccap({QStringLiteral("capture-burn"), line(QStringLiteral("capture_LX-40_V1.03.0001.img"))});
    EXPECT_EXIT(burn, 0);
    // Shows that the earlier variant is really in the flash. Without this the check after the
    // skipped run could not tell "left alone" from "written with the plan's image".
    QVERIFY(unitState(QStringLiteral("mcu.flash")).startsWith(earlier.left(1024)));
    // Armed so that any firmware write would fail: still armed after the run
    // means none was tried.
    SIM(QStringLiteral("fault"), QStringLiteral("loader-never-ready"), QStringLiteral("on"));
    SIM(QStringLiteral("fault"), QStringLiteral("fail"), QStringLiteral("burnToFlash"));

    // Both versions already match the plan, so the two firmware steps must be skipped even though
    // the MCU image differs from the plan's in one byte. The decision rests on the reported
    // version, not on the contents.
    const Run skipped = station({QStringLiteral("--json")});
    EXPECT_EXIT(skipped, 0);
    QJsonObject unit = records().value(0);
    QCOMPARE(outcomeOf(unit, QStringLiteral("mcu_update")), QStringLiteral("skipped"));
    QCOMPARE(outcomeOf(unit, QStringLiteral("capture_burn")), QStringLiteral("skipped"));
    QCOMPARE(unit.value(QStringLiteral("result")).toString(), QStringLiteral("PASS"));
    // Both faults are still listed, the second with its one use left. Had either write been tried,
    // the run would have failed or the count would be gone.
    QCOMPARE(faults(), QStringLiteral("loader-never-ready, fail burnToFlash x1"));
    QVERIFY(unitState(QStringLiteral("mcu.flash")).startsWith(earlier.left(1024)));
    // Only the firmware is skipped: the unit still got its key and number.
    QCOMPARE(outcomeOf(unit, QStringLiteral("hdcp_key")), QStringLiteral("done"));
    QCOMPARE(deviceSerial(), QStringLiteral("ST40-00000041"));

    // The forced run does write the firmware, so the faults must go first or it would fail on
    // them.
    SIM(QStringLiteral("fault"), QStringLiteral("clear"));
    const Run forced = station({QStringLiteral("--json"), QStringLiteral("--force-update")});
    EXPECT_EXIT(forced, 0);
    unit = records().value(1);
    QCOMPARE(outcomeOf(unit, QStringLiteral("mcu_update")), QStringLiteral("done"));
    QCOMPARE(stepOf(unit, QStringLiteral("mcu_update")).value(QStringLiteral("text")).toString(),
             QStringLiteral("MCU Update Done...[Success]"));
    QCOMPARE(outcomeOf(unit, QStringLiteral("capture_burn")), QStringLiteral("done"));
    QCOMPARE(stepOf(unit, QStringLiteral("capture_burn")).value(QStringLiteral("text")).toString(),
             QStringLiteral("Burn CAP...[OK]"));
    // The flash now starts with the plan's own image. Byte 0x200 differs between the two variants,
    // so this holds only if the update really wrote.
    QVERIFY(unitState(QStringLiteral("mcu.flash")).startsWith(mcuImage().left(1024)));
    // Forcing the firmware does not hand out a second key or number.
    QCOMPARE(outcomeOf(unit, QStringLiteral("hdcp_key")), QStringLiteral("skipped"));
    QCOMPARE(outcomeOf(unit, QStringLiteral("serial")), QStringLiteral("skipped"));
    QCOMPARE(counter(), QByteArray("42\n"));
    QCOMPARE(keysIn(QStringLiteral("used")), QStringList{keyName(1)});
}

// The rows differ in where the unit's number came from. Only a number that starts with the plan's
// prefix "ST40-" and stands in the ledger is kept. One from elsewhere is replaced, and
// "ST4000000007" counts as such because it lacks the dash.
void TestE2eStation::unitSerialisedBefore_data()
{
    QTest::addColumn<QString>("serialBefore"); // empty: the factory's
    QTest::addColumn<bool>("givenHere");       // in the line's ledger, with no key bound to it

    QTest::newRow("the factory's serial number") << QString() << false;
    QTest::newRow("given by this line, no key yet") << "ST40-00000007" << true;
    QTest::newRow("serialised by another line") << "ST20-00000007" << false;
    QTest::newRow("this line's prefix without its dash") << "ST4000000007" << false;
}

void TestE2eStation::unitSerialisedBefore()
{
    QFETCH(QString, serialBefore);
    QFETCH(bool, givenHere);
    writePlan(keysAndSerialPlan());
    if (!serialBefore.isEmpty())
        EXPECT_EXIT(uvccap({QStringLiteral("serial"), serialBefore}), 0);
    // The number is put between its neighbours, so it has to be found inside the ledger and not
    // only as its first or last line.
    if (givenHere)
        QVERIFY(putFile(ledger(), "ST40-00000006\n" + serialBefore.toLatin1() + "\nST40-00000008\n"));

    const Run run = station();
    EXPECT_EXIT(run, 0);
    const QJsonObject unit = records().value(0);
    QCOMPARE(unit.value(QStringLiteral("result")).toString(), QStringLiteral("PASS"));
    // Either way the unit gets one key, bound to the number it holds.
    QCOMPARE(outcomeOf(unit, QStringLiteral("hdcp_key")), QStringLiteral("done"));
    QCOMPARE(keysIn(QStringLiteral("used")), QStringList{keyName(1)});
    QCOMPARE(unitState(QStringLiteral("identity.hdcp-key")), key(1));
    // A number that was given here stays: the step is skipped and the counter remains at 41. In
    // the other rows the unit gets number 41 and the counter moves to 42. In both cases the key's
    // binding must name the number the unit ends up with.
    if (givenHere) {
        QCOMPARE(outcomeOf(unit, QStringLiteral("serial")), QStringLiteral("skipped"));
        QCOMPARE(counter(), QByteArray("41\n"));
        QCOMPARE(deviceSerial(), serialBefore);
        QCOMPARE(unit.value(QStringLiteral("serial")).toString(), serialBefore);
        QCOMPARE(boundSerial(QStringLiteral("used"), keyName(1)), serialBefore);
    } else {
        QCOMPARE(outcomeOf(unit, QStringLiteral("serial")), QStringLiteral("done"));
        QCOMPARE(counter(), QByteArray("42\n"));
        QCOMPARE(deviceSerial(), QStringLiteral("ST40-00000041"));
        QCOMPARE(boundSerial(QStringLiteral("used"), keyName(1)), QStringLiteral("ST40-00000041"));
    }
}

void TestE2eStation::prefixedSerialNotGivenHereFails_data()
{
    QTest::addColumn<QByteArray>("ledger"); // "<none>": no ledger file
    QTest::newRow("no ledger") << QByteArray("<none>");
    // The ledger must be matched by whole lines. "ST40-000000070" starts with the wanted
    // ST40-00000007, so a search for the bare text would find it and accept a number that was
    // never given.
    QTest::newRow("the ledger holds its neighbours") << QByteArray("ST40-00000006\nST40-00000008\nST40-000000070\n");
    // A line torn by a crash was never given.
    QTest::newRow("the ledger's torn last line") << QByteArray("ST40-00000006\nST40-00000007");
}

// The unit holds a number with this line's prefix that the ledger does not know. Writing a new
// number or a key could hide a duplicate or a lost ledger, so the station must stop at connect and
// leave unit and line as they were.
void TestE2eStation::prefixedSerialNotGivenHereFails()
{
    QFETCH(QByteArray, ledger);
    writePlan(keysAndSerialPlan());
    EXPECT_EXIT(uvccap({QStringLiteral("serial"), QStringLiteral("ST40-00000007")}), 0);
    // The row's local value has the same name as the helper and hides it, so the helper is called
    // through this->.
    if (ledger != "<none>")
        QVERIFY(putFile(this->ledger(), ledger));
    const QByteArray keyBefore = unitState(QStringLiteral("identity.hdcp-key"));

    const Run run = station();
    EXPECT_EXIT(run, 1);
    const QString text = QStringLiteral("serial ST40-00000007 was not given by this line; nothing was written");
    QVERIFY2(lines(run.out).contains(QStringLiteral("Unit 1: FAIL at connect: ") + text), qPrintable(run.describe()));
    const QJsonObject unit = records().value(0);
    QCOMPARE(unit.value(QStringLiteral("failed_step")).toString(), QStringLiteral("connect"));
    QCOMPARE(stepNames(unit), QStringList{QStringLiteral("connect")});
    // From here on each thing a run could spend or change is checked in turn: keys waiting,
    // claimed or used, the counter, the ledger, and the unit's own number and key.
    QCOMPARE(waitingKeys(), (QStringList{keyName(1), keyName(2), keyName(3)}));
    QCOMPARE(filesIn(line(QStringLiteral("keys/claimed"))) + filesIn(line(QStringLiteral("keys/used"))), QStringList());
    QCOMPARE(counter(), QByteArray("41\n"));
    // A run that refuses the unit must not create the ledger either. An empty new one would look
    // like a line that has given nothing.
    if (ledger == "<none>")
        QVERIFY(!QFile::exists(this->ledger()));
    else
        QCOMPARE(contents(this->ledger()), ledger);
    QCOMPARE(deviceSerial(), QStringLiteral("ST40-00000007"));
    QCOMPARE(unitState(QStringLiteral("identity.hdcp-key")), keyBefore);
}

// The serial number is what links a unit to what it was given before, so its reading is needed
// even by a plan that hands out numbers but no keys.
void TestE2eStation::serialUnreadAtConnectFails_data()
{
    QTest::addColumn<bool>("withSerial");
    QTest::addColumn<bool>("withKeys");
    QTest::newRow("serial and key") << true << true;
    QTest::newRow("key only: the plan is refused") << false << true;
    QTest::newRow("serial only") << true << false;
}

void TestE2eStation::serialUnreadAtConnectFails()
{
    QFETCH(bool, withSerial);
    QFETCH(bool, withKeys);
    // A unit this line finished earlier: unread, it would look new.
    writePlan(keysAndSerialPlan());
    // The first run gives the unit number 41 and key 1, which moves the counter to 42. The checks
    // at the end compare with that state, not with the one init() made.
    EXPECT_EXIT(station(), 0);
    QJsonObject plan = keysAndSerialPlan();
    if (!withSerial)
        plan.remove(QStringLiteral("serial"));
    if (!withKeys)
        plan.remove(QStringLiteral("hdcp_keys"));
    writePlan(plan);
    SIM(QStringLiteral("fault"), QStringLiteral("fail"), QStringLiteral("AT_USB_Get_SerialNum"));

    const Run run = station();
    // Without "serial" the plan is turned down with exit code 2 before any unit, so the record
    // still has only the first run's line and key 2 is still waiting.
    if (!withSerial) {
        // A key needs a serial number to be bound to: the plan is refused.
        EXPECT_EXIT(run, 2);
        QVERIFY2(run.err.contains("\"hdcp_keys\" needs \"serial\""), qPrintable(run.describe()));
        QCOMPARE(records().size(), 1);
        QCOMPARE(keysIn(QStringLiteral("used")), QStringList{keyName(1)});
        QCOMPARE(waitingKeys(), (QStringList{keyName(2), keyName(3)}));
        return;
    }
    EXPECT_EXIT(run, 1);
    const QString text = QStringLiteral("the unit's serial number cannot be read; nothing was written");
    QVERIFY2(lines(run.out).contains(QStringLiteral("Unit 1: FAIL at connect: ") + text), qPrintable(run.describe()));
    // Index 1, because the finished run above already wrote the record's first line.
    const QJsonObject unit = records().value(1);
    QCOMPARE(unit.value(QStringLiteral("failed_step")).toString(), QStringLiteral("connect"));
    QCOMPARE(stepNames(unit), QStringList{QStringLiteral("connect")});
    QVERIFY2(!unit.contains(QStringLiteral("hdcp_key")), qPrintable(shown(unit)));
    QCOMPARE(counter(), QByteArray("42\n"));
    QCOMPARE(contents(ledger()), QByteArray("ST40-00000041\n"));
    QCOMPARE(keysIn(QStringLiteral("used")), QStringList{keyName(1)});
    QCOMPARE(waitingKeys(), (QStringList{keyName(2), keyName(3)}));
    // The armed failure is good for one call and the station used it up, so this read works and
    // shows the number unchanged.
    QCOMPARE(deviceSerial(), QStringLiteral("ST40-00000041"));
    QCOMPARE(unitState(QStringLiteral("identity.hdcp-key")), key(1));
}

// The number is counted and entered in the ledger before the unit is asked to take it. When the
// unit refuses, the number is lost but cannot be given twice, and no key has been touched because
// the key's step comes later.
void TestE2eStation::refusedSerialSpendsNoKey()
{
    writePlan(keysAndSerialPlan());
    SIM(QStringLiteral("fault"), QStringLiteral("fail"), QStringLiteral("AT_USB_Set_SerialNum"));
    const QByteArray keyBefore = unitState(QStringLiteral("identity.hdcp-key"));

    const Run run = station();
    EXPECT_EXIT(run, 1);
    const QString text = QStringLiteral("Set Serial Number...[fail] (ST40-00000041 is spent)");
    QVERIFY2(lines(run.out).contains(QStringLiteral("Unit 1: FAIL at serial: ") + text), qPrintable(run.describe()));
    const QJsonObject unit = records().value(0);
    // "serial" is at index 5, so six names are expected, connect through serial, with no hdcp_key
    // among them.
    QCOMPARE(stepNames(unit), kSteps.mid(0, kSteps.indexOf(QStringLiteral("serial")) + 1));
    QVERIFY2(!unit.contains(QStringLiteral("hdcp_key")), qPrintable(shown(unit)));
    // The number is spent, the key is not.
    QCOMPARE(counter(), QByteArray("42\n"));
    QCOMPARE(contents(ledger()), QByteArray("ST40-00000041\n"));
    QCOMPARE(waitingKeys(), (QStringList{keyName(1), keyName(2), keyName(3)}));
    QCOMPARE(filesIn(line(QStringLiteral("keys/claimed"))) + filesIn(line(QStringLiteral("keys/used"))) +
                 filesIn(line(QStringLiteral("keys/failed"))),
             QStringList());
    QCOMPARE(unitState(QStringLiteral("identity.hdcp-key")), keyBefore);
    // The unit still has its factory number, which is why the retest below treats it as new and
    // gives it 42 and not the spent 41.
    QCOMPARE(deviceSerial(), kFactorySerial);

    // Its retest is a new unit: the next number, the first key.
    const Run again = station();
    EXPECT_EXIT(again, 0);
    QCOMPARE(deviceSerial(), QStringLiteral("ST40-00000042"));
    QCOMPARE(keysIn(QStringLiteral("used")), QStringList{keyName(1)});
    QCOMPARE(boundSerial(QStringLiteral("used"), keyName(1)), QStringLiteral("ST40-00000042"));
}

// Each row arms one fault that breaks a step before the serial number, together with the exact
// text the station must report for it. A new early step can be covered by adding a row.
void TestE2eStation::unitFailingBeforeItsKey_data()
{
    QTest::addColumn<QStringList>("fault"); // uvccap-sim arguments
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("text"); // the device's text, as the window shows it

    QTest::newRow("MCU update") << QStringList{"fault", "loader-never-ready", "on"} << "mcu_update"
                                << "Error MCU status...[fail]";
    QTest::newRow("capture burn") << QStringList{"fault", "burn-fail-at", "50"} << "capture_burn"
                                  << "Burn CAP...[Fail]";
    QTest::newRow("EDID write") << QStringList{"fault", "fail", "AT_EDID_Flash_Set_table"} << "edid"
                                << "Write flash EDID table...[fail] (slot 2)";
}

void TestE2eStation::unitFailingBeforeItsKey()
{
    QFETCH(QStringList, fault);
    QFETCH(QString, step);
    QFETCH(QString, text);
    const Run arm = simTool(fault);
    EXPECT_EXIT(arm, 0);

    const Run run = station();
    EXPECT_EXIT(run, 1);
    // The same text is expected on stdout, as the record's error and as the failed step's text, so
    // an operator and the books see one reason.
    QVERIFY2(lines(run.out).contains(QStringLiteral("Unit 1: FAIL at %1: %2").arg(step, text)), qPrintable(run.describe()));

    const QList<QJsonObject> record = records();
    QCOMPARE(record.size(), 1);
    const QJsonObject unit = record[0];
    QCOMPARE(unit.value(QStringLiteral("result")).toString(), QStringLiteral("FAIL"));
    QCOMPARE(unit.value(QStringLiteral("failed_step")).toString(), step);
    QCOMPARE(unit.value(QStringLiteral("error")).toString(), text);
    // The steps up to the failed one, no further.
    QCOMPARE(stepNames(unit), kSteps.mid(0, kSteps.indexOf(step) + 1));
    QCOMPARE(stepOf(unit, step).value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    QCOMPARE(stepOf(unit, step).value(QStringLiteral("text")).toString(), text);
    // isNull() is true only for a field that is there with the value null. A missing field would
    // be undefined and fail this check, so the record has to say outright that the versions were
    // not read again.
    QVERIFY(unit.value(QStringLiteral("versions_after")).isNull());

    // Nothing of the line was spent on it.
    QVERIFY2(!unit.contains(QStringLiteral("hdcp_key")), qPrintable(shown(unit)));
    QCOMPARE(waitingKeys(), (QStringList{keyName(1), keyName(2), keyName(3)}));
    QCOMPARE(keysIn(QStringLiteral("claimed")) + keysIn(QStringLiteral("used")) + keysIn(QStringLiteral("failed")),
             QStringList());
    QCOMPARE(counter(), QByteArray("41\n"));
    QCOMPARE(deviceSerial(), kFactorySerial);
}

// Once a burn has failed, nobody can tell whether part of the key reached the unit. The key
// therefore goes to failed/ with its binding and is not returned to the waiting ones, and the
// retest must take another.
void TestE2eStation::failedKeyBurnIsNeverBurnedAgain()
{
    writePlan(keysAndSerialPlan());
    SIM(QStringLiteral("fault"), QStringLiteral("fail"), QStringLiteral("burnHDCP"));
    const QByteArray keyBefore = unitState(QStringLiteral("identity.hdcp-key"));

    const Run failed = station();
    EXPECT_EXIT(failed, 1);
    const QString text = QStringLiteral("Burn HDCP...[Fail] (%1)").arg(keyName(1));
    QVERIFY2(lines(failed.out).contains(QStringLiteral("Unit 1: FAIL at hdcp_key: ") + text), qPrintable(failed.describe()));
    QJsonObject unit = records().value(0);
    QCOMPARE(unit.value(QStringLiteral("failed_step")).toString(), QStringLiteral("hdcp_key"));
    // The record names the failed key with its digest, so the loss can be accounted for from the
    // record alone.
    QCOMPARE(unit.value(QStringLiteral("hdcp_key")).toObject(),
             (QJsonObject{{"file", keyName(1)}, {"sha256", QString::fromLatin1(sha256Hex(key(1)))}, {"outcome", "failed"}}));
    QCOMPARE(keysIn(QStringLiteral("failed")), QStringList{keyName(1)});
    QCOMPARE(contents(line(QStringLiteral("keys/failed/")) + keyName(1)), key(1));
    QCOMPARE(waitingKeys(), (QStringList{keyName(2), keyName(3)}));
    QCOMPARE(keysIn(QStringLiteral("used")) + keysIn(QStringLiteral("claimed")), QStringList());
    QCOMPARE(unitState(QStringLiteral("identity.hdcp-key")), keyBefore);
    // The serial number comes before the key: the unit holds it.
    QCOMPARE(counter(), QByteArray("42\n"));
    QCOMPARE(deviceSerial(), QStringLiteral("ST40-00000041"));
    QCOMPARE(boundSerial(QStringLiteral("failed"), keyName(1)), QStringLiteral("ST40-00000041"));

    // The retest keeps its number and gets the next key.
    const Run again = station();
    EXPECT_EXIT(again, 0);
    unit = records().value(1);
    // The unit already holds number 41 and the ledger knows it, so the retest skips the serial
    // step and the counter stays at 42. Only a key is spent: key 2, bound to the same number.
    QCOMPARE(outcomeOf(unit, QStringLiteral("serial")), QStringLiteral("skipped"));
    QCOMPARE(unit.value(QStringLiteral("hdcp_key")).toObject().value(QStringLiteral("file")).toString(), keyName(2));
    QCOMPARE(unitState(QStringLiteral("identity.hdcp-key")), key(2));
    QCOMPARE(keysIn(QStringLiteral("failed")), QStringList{keyName(1)});
    QCOMPARE(keysIn(QStringLiteral("used")), QStringList{keyName(2)});
    QCOMPARE(boundSerial(QStringLiteral("used"), keyName(2)), QStringLiteral("ST40-00000041"));
    QCOMPARE(waitingKeys(), QStringList{keyName(3)});
    QCOMPARE(counter(), QByteArray("42\n"));
    QCOMPARE(deviceSerial(), QStringLiteral("ST40-00000041"));
}

void TestE2eStation::killedRunStartedAgain_data()
{
    QTest::addColumn<bool>("burntBefore"); // the capture firmware already released
    QTest::addColumn<QString>("killAfter"); // the step whose line on stderr triggers the kill
    QTest::addColumn<bool>("given");        // whether the killed run gave the number
    QTest::addColumn<QString>("keyLeft");   // where the killed run left key 1: "", "claimed" or "used"
    QTest::addColumn<QString>("killedIn");  // the step the killed run is recorded as stopped in

    // The kill lands in the capture burn (4 s at the realistic pace).
    QTest::newRow("during the capture burn") << false << "mcu_update" << false << "" << "capture_burn";
    // The kill lands in the key's burn (0.3 s): claimed, bound, never confirmed.
    QTest::newRow("during the key's burn") << true << "serial" << true << "claimed" << "hdcp_key";
    // The kill lands in the reboot, after the number and the key were given
    // but before the record was written.
    QTest::newRow("after the key was burned") << true << "hdcp_key" << true << "used" << "reboot";
}

// Kills a station inside a chosen step, checks what it left behind, then starts the line twice
// more. The first start must tidy up and finish the unit, and the second must find nothing left to
// do, with one number and one key spent over all three runs.
void TestE2eStation::killedRunStartedAgain()
{
    QFETCH(bool, burntBefore);
    QFETCH(QString, killAfter);
    QFETCH(bool, given);
    QFETCH(QString, keyLeft);
    QFETCH(QString, killedIn);
    // The capture image is put back into the short plan, and "expect" names its version, so that
    // there is a long burn to be killed in.
    QJsonObject plan = keysAndSerialPlan();
    plan.insert(QStringLiteral("capture_image"), QStringLiteral("capture_LX-40_V1.03.0001.img"));
    plan.insert(QStringLiteral("expect"), QJsonObject{{"main", "v1.0"}, {"capture", "V1.03.0001"}});
    writePlan(plan);
    // With the firmware already released the burn is skipped, and the run gets to the key and
    // reboot steps that these rows kill it in.
    if (burntBefore)
        EXPECT_EXIT(uvccap({QStringLiteral("capture-burn"), line(QStringLiteral("capture_LX-40_V1.03.0001.img"))}), 0);
    // A whole line from an earlier unit. It must come through the kill, the torn line and the
    // repair byte for byte.
    const QByteArray earlier = "{\"unit\":1,\"result\":\"PASS\",\"serial\":\"ST40-00000040\"}\n";
    QVERIFY(putFile(recordPath(), earlier));

    {
        std::unique_ptr<Background> killed =
            background({QStringLiteral("station"), planPath()}, QStringLiteral("realistic"));
        WAIT_FOR(*killed, waitForStep(killAfter));
        QVERIFY2(killed->running(), qPrintable(killed->describe()));
        // Inside the step that follows (a 4 s burn, a 0.3 s key burn, a 0.5 s
        // reboot): once the run is noted in it, and for the key's burn once the
        // key is claimed and bound, however loaded the machine.
        const QString unsent = recordPath() + QStringLiteral(".unsent");
        QVERIFY2(QTest::qWaitFor([&] {
                     // Splitting text that ends in a newline leaves an empty last piece, so the
                     // newest whole line is the last but one: "a\nb\n" gives a, b and "", and
                     // index 1 is b. A line still being written sits in the last piece and is not
                     // parsed.
                     const QList<QByteArray> noted = contents(unsent).split('\n');
                     const QJsonObject last = QJsonDocument::fromJson(noted.size() > 1 ? noted[noted.size() - 2] : QByteArray()).object();
                     const bool inStep = last.value(QStringLiteral("record")).toObject().value(QStringLiteral("failed_step")).toString() == killedIn;
                     // Only the row that expects a claimed key also waits for the binding. Killed
                     // between the claim and the binding, the key would not yet name its unit and
                     // the later checks would not apply.
                     const bool bound = keyLeft != QLatin1String("claimed") ||
                                        QFileInfo::exists(line(QStringLiteral("keys/claimed/") + keyName(1) + QStringLiteral(".serial")));
                     // Also ends the wait when the station has exited, so the test does not sit
                     // out the minute. The check of running() that follows then reports it.
                     return (inStep && bound) || !killed->running();
                 }, 60000),
                 qPrintable(killed->describe()));
        QVERIFY2(killed->running(), qPrintable(killed->describe()));
        killed->kill();
        QVERIFY2(!killed->finish().exited(0), qPrintable(killed->describe()));
    }
    // The killed run added nothing to the record itself.
    QCOMPARE(contents(recordPath()), earlier);
    // The killed run is noted beside the record, in the step it was in.
    QVERIFY(QFileInfo::exists(recordPath() + QStringLiteral(".unsent")));
    // Killed before the burn could end: the unit still runs the old firmware.
    QCOMPARE(unitState(QStringLiteral("identity.version")),
             burntBefore ? QByteArray("V1.03.0001") : QByteArray("V1.02.0007"));
    // The number is written before the key, so in both rows where it was given the counter is at
    // 42 and the unit holds 41. The kill during the capture burn came before either.
    QCOMPARE(counter(), given ? QByteArray("42\n") : QByteArray("41\n"));
    QCOMPARE(deviceSerial(), given ? QStringLiteral("ST40-00000041") : kFactorySerial);
    QCOMPARE(keysIn(QStringLiteral("claimed")), keyLeft == QLatin1String("claimed") ? QStringList{keyName(1)} : QStringList());
    QCOMPARE(keysIn(QStringLiteral("used")), keyLeft == QLatin1String("used") ? QStringList{keyName(1)} : QStringList());
    if (!keyLeft.isEmpty())
        QCOMPARE(boundSerial(keyLeft, keyName(1)), QStringLiteral("ST40-00000041"));
    // A claimed key has not reached the unit: its record is empty, as on a unit from the factory.
    // Only the kill in the reboot finds key 1 burned.
    QCOMPARE(unitState(QStringLiteral("identity.hdcp-key")), keyLeft == QLatin1String("used") ? key(1) : QByteArray());

    // As if a station had died while appending its line.
    const QByteArray torn = "{\"time\":\"2026-01-05T09:14:02.120Z\",\"host\":\"st";
    // Appended without a newline, behind the whole earlier line. The next start must tell the two
    // apart and move only this part.
    QVERIFY(putFile(recordPath(), torn, QIODevice::Append));

    const Run again = station({QStringLiteral("--json")});
    EXPECT_EXIT(again, 0);
    QVERIFY2(again.err.contains("the record's last line was torn"), qPrintable(again.describe()));
    // line() with an empty name is the line's folder. The pattern is needed because the moved
    // file's name has a part that is not known beforehand.
    const QStringList aside = QDir(line(QString())).entryList({QStringLiteral("station-record.jsonl.torn-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QCOMPARE(contents(line(aside[0])), torn);
    QVERIFY2(again.err.contains(QStringLiteral("it was moved to %1").arg(line(aside[0])).toUtf8()), qPrintable(again.describe()));
    const QJsonObject document = documentOf(again);
    QCOMPARE(document.value(QStringLiteral("torn_record_moved_to")).toString(), line(aside[0]));
    // The key the killed run left claimed is listed at start, bound to its unit.
    const bool unconfirmed = keyLeft == QLatin1String("claimed");
    // The warning must appear in the one row with a claimed key and must be absent in the others,
    // so this compares two truth values and does not just look for the text.
    QCOMPARE(again.err.contains(QStringLiteral("the key %1 was claimed for unit ST40-00000041").arg(keyName(1)).toUtf8()),
             unconfirmed);
    QCOMPARE(document.value(QStringLiteral("unconfirmed_keys")).toArray().size(), unconfirmed ? 1 : 0);
    if (unconfirmed) {
        const QJsonObject listed = document.value(QStringLiteral("unconfirmed_keys")).toArray()[0].toObject();
        QCOMPARE(listed.value(QStringLiteral("file")).toString(), keyName(1));
        QCOMPARE(listed.value(QStringLiteral("serial")).toString(), QStringLiteral("ST40-00000041"));
        QCOMPARE(listed.value(QStringLiteral("sha256")).toString(), QString::fromLatin1(sha256Hex(key(1))));
    }
    // Three lines are expected: the earlier unit, the killed run sent on late, and the retest. The
    // torn piece is no longer among them.
    QStringList text = lines(contents(recordPath()));
    QCOMPARE(text.size(), 3);
    QCOMPARE(text[0].toUtf8() + '\n', earlier);
    QVERIFY(contents(recordPath()).endsWith('\n'));
    // The killed run is in the books, failed in the step it was killed in;
    // sent on at this start, before the unit's retest.
    QCOMPARE(document.value(QStringLiteral("unsent_records_sent")).toInt(), 1);
    QVERIFY(!QFileInfo::exists(recordPath() + QStringLiteral(".unsent")));
    const QJsonObject killedRun = records()[1];
    QCOMPARE(killedRun.value(QStringLiteral("result")).toString(), QStringLiteral("FAIL"));
    QCOMPARE(killedRun.value(QStringLiteral("failed_step")).toString(), killedIn);
    QVERIFY(killedRun.value(QStringLiteral("error")).toString().startsWith(QLatin1String("the station stopped during this step")));
    QJsonObject unit = records()[2];
    QCOMPARE(unit.value(QStringLiteral("result")).toString(), QStringLiteral("PASS"));
    QCOMPARE(unit.value(QStringLiteral("serial")).toString(), QStringLiteral("ST40-00000041"));
    // A unit that got its number from the killed run keeps it. In the other row the number is
    // given only now, and it is the same 41, because the killed run never moved the counter.
    QCOMPARE(outcomeOf(unit, QStringLiteral("serial")), given ? QStringLiteral("skipped") : QStringLiteral("done"));
    QCOMPARE(outcomeOf(unit, QStringLiteral("hdcp_key")), keyLeft == QLatin1String("used") ? QStringLiteral("skipped") : QStringLiteral("done"));
    // Only the claimed key is burned a second time. That is allowed because its binding names this
    // very unit, so the key still ends up in one device only.
    QCOMPARE(stepOf(unit, QStringLiteral("hdcp_key")).value(QStringLiteral("text")).toString().contains(QStringLiteral("burned again")),
             unconfirmed);
    QCOMPARE(outcomeOf(unit, QStringLiteral("capture_burn")), burntBefore ? QStringLiteral("skipped") : QStringLiteral("done"));

    // One key and one number across both runs, and a third run neither
    // finds a torn line nor an unconfirmed key, nor gives anything more.
    const Run third = station();
    EXPECT_EXIT(third, 0);
    QVERIFY2(!third.err.contains("torn") && !third.err.contains("never confirmed"), qPrintable(third.describe()));
    // The three lines from before and this run's own. None of them may be an empty object, which
    // is how records() shows a line that does not parse.
    QCOMPARE(records().size(), 4);
    for (const QJsonObject &record : records())
        QVERIFY(!record.isEmpty());
    QCOMPARE(counter(), QByteArray("42\n"));
    QCOMPARE(contents(ledger()), QByteArray("ST40-00000041\n"));
    QCOMPARE(keysIn(QStringLiteral("used")), QStringList{keyName(1)});
    QCOMPARE(boundSerial(QStringLiteral("used"), keyName(1)), QStringLiteral("ST40-00000041"));
    // Checked with the bindings included: a claim that was settled must leave neither the key nor
    // its .serial file behind.
    QCOMPARE(filesIn(line(QStringLiteral("keys/claimed"))), QStringList());
    QCOMPARE(waitingKeys(), (QStringList{keyName(2), keyName(3)}));
    QCOMPARE(unitState(QStringLiteral("identity.hdcp-key")), key(1));
    QCOMPARE(deviceSerial(), QStringLiteral("ST40-00000041"));
}

void TestE2eStation::tornRecordLineMovedAside_data()
{
    QTest::addColumn<QByteArray>("whole"); // the record's whole lines before the torn one
    QTest::addColumn<QByteArray>("torn");
    QTest::newRow("after whole lines") << QByteArray("{\"unit\":1}\n{\"unit\":2}\n") << QByteArray("{\"unit\":3,\"ho");
    QTest::newRow("the only line") << QByteArray() << QByteArray("{\"unit\":1,");
    // The torn piece is over 10000 bytes long, so finding its start takes more than looking at a
    // short tail of the file.
    QTest::newRow("longer than a read") << QByteArray("{\"unit\":1}\n") << QByteArray("{\"text\":\"") + QByteArray(10000, 'x');
}

void TestE2eStation::tornRecordLineMovedAside()
{
    QFETCH(QByteArray, whole);
    QFETCH(QByteArray, torn);
    writePlan(keysAndSerialPlan());
    // The torn part follows the whole lines directly. In the second row there are none, and the
    // record must start anew with just the unit of this run.
    QVERIFY(putFile(recordPath(), whole + torn));

    const Run run = station();
    EXPECT_EXIT(run, 0);
    const QStringList aside = QDir(line(QString())).entryList({QStringLiteral("station-record.jsonl.torn-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QCOMPARE(contents(line(aside[0])), torn);
    QVERIFY2(lines(run.err).contains(QStringLiteral("uvccap station: the record's last line was torn (a station stopped "
                                                    "while writing it); it was moved to %1").arg(line(aside[0]))),
             qPrintable(run.describe()));
    // The whole lines stay at the front unchanged, exactly one line is added, and each line
    // parses. A station that appended to the torn piece would fail the last check.
    const QByteArray record = contents(recordPath());
    QVERIFY(record.startsWith(whole));
    QCOMPARE(lines(record).size(), lines(whole).size() + 1);
    for (const QString &text : lines(record)) {
        QJsonParseError error{};
        QJsonDocument::fromJson(text.toUtf8(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(text));
    }
}

// A record's unit numbers never repeat: each start of the line counts on
// from the record's last unit line.
void TestE2eStation::unitNumbersCountOnAcrossStarts_data()
{
    QTest::addColumn<QByteArray>("before"); // the record as the last start left it
    QTest::addColumn<QList<int>>("units");  // the unit of each later start's line
    // Two whole lines, the last of them unit 7. The rows add to this to show that the count comes
    // from the last line that has a unit number, whatever stands behind it.
    const QByteArray unit7 = "{\"unit\":6,\"result\":\"PASS\"}\n{\"unit\":7,\"result\":\"FAIL\"}\n";
    QTest::newRow("no record yet: 1, then 2") << QByteArray() << QList<int>{1, 2};
    QTest::newRow("after unit 7") << unit7 << QList<int>{8, 9};
    QTest::newRow("a torn last line after unit 7") << unit7 + "{\"unit\":8,\"res" << QList<int>{8};
    // Neither a line without "unit" nor one that is not JSON may set the count back to 1. Both are
    // passed over, and the next unit is 8.
    QTest::newRow("lines without a unit after unit 7") << unit7 + "{\"note\":1}\nnot json\n" << QList<int>{8};
    // The last line is more than 200 KiB long and its unit number stands at the very start, so the
    // station must read back to the beginning of the line to go on with 42.
    QTest::newRow("a last line longer than a read") << QByteArray("{\"unit\":1}\n{\"unit\":41,\"text\":\"") +
                                                          QByteArray(200 * 1024, 'x') + "\"}\n"
                                                    << QList<int>{42};
}

void TestE2eStation::unitNumbersCountOnAcrossStarts()
{
    QFETCH(QByteArray, before);
    QFETCH(QList<int>, units);
    writePlan(keysAndSerialPlan());
    if (!before.isEmpty())
        QVERIFY(putFile(recordPath(), before));
    // Each entry is a separate start of the station that runs one unit. Only the record's number
    // goes on; the text on stdout begins at "Unit 1:" every time.
    for (const int unit : units) {
        const Run run = station();
        EXPECT_EXIT(run, 0);
        // The station's own count of this start is as it was.
        QVERIFY2(run.outLines().contains(QStringLiteral("Unit 1:")), qPrintable(run.describe()));
        QCOMPARE(records().last().value(QStringLiteral("unit")).toInt(), unit);
    }
}

// ---- Before any unit ---------------------------------------------------------------

void TestE2eStation::simulatedDeviceSpendsNothingFromTheLine_data()
{
    QTest::addColumn<QJsonObject>("changes"); // to the line's plan, which says "simulated_device": true
    QTest::addColumn<bool>("refused");
    const QJsonValue none = QJsonValue::Null;
    QTest::newRow("serial counter and key folder") << QJsonObject{{"simulated_device", none}} << true;
    QTest::newRow("said false") << QJsonObject{{"simulated_device", false}} << true;
    QTest::newRow("a serial counter only") << QJsonObject{{"simulated_device", none}, {"hdcp_keys", none}} << true;
    QTest::newRow("nothing from the line") << QJsonObject{{"simulated_device", none}, {"serial", none}, {"hdcp_keys", none}}
                                           << false;
}

// On the simulated device a plan that takes serial numbers or keys from the
// line is refused before anything is sent, unless it says it is for trials
// and tests: a PC left on the simulator spends no number and no key.
void TestE2eStation::simulatedDeviceSpendsNothingFromTheLine()
{
    QFETCH(QJsonObject, changes);
    QFETCH(bool, refused);
    writePlan(with(keysAndSerialPlan(), changes));
    // Kept to show at the end that the refused runs left the unit's state byte for byte as it was.
    const QByteArray unitBefore = contents(m_dir->filePath(QStringLiteral("sim.state")));
    const QString refusal = QStringLiteral("the SDK library is the simulated device, and the plan takes serial numbers "
                                           "or keys from the line");
    // A plan that takes nothing from the line may run on the simulator without saying so. Its
    // record is still marked as simulated.
    if (!refused) {
        const Run run = station({QStringLiteral("--json")});
        EXPECT_EXIT(run, 0);
        QCOMPARE(records().size(), 1);
        QCOMPARE(records()[0].value(QStringLiteral("simulated")), QJsonValue(true));
        return;
    }
    // The refusal has to come in each way of starting: a plain run, --check, and a loop with JSON
    // output. None may get as far as a unit.
    for (const QStringList &options : {QStringList(), QStringList{QStringLiteral("--check")},
                                       QStringList{QStringLiteral("--json"), QStringLiteral("--loop")}}) {
        const Run run = station(options);
        EXPECT_EXIT(run, 2);
        if (options.contains(QStringLiteral("--json"))) {
            const QJsonArray problems = documentOf(run).value(QStringLiteral("problems")).toArray();
            QVERIFY2(problems.size() == 1 && problems[0].toString().startsWith(refusal), qPrintable(run.describe()));
        } else {
            QVERIFY2(lines(run.err).value(0).startsWith(QStringLiteral("uvccap station: plan: ") + refusal),
                     qPrintable(run.describe()));
        }
    }
    QCOMPARE(contents(m_dir->filePath(QStringLiteral("sim.state"))), unitBefore);
    QVERIFY(!QFile::exists(recordPath()));
    QCOMPARE(counter(), QByteArray("41\n"));
    // AllEntries lists folders as well as files, so this also shows that not even claimed/ or
    // used/ was created.
    QCOMPARE(QDir(line(QStringLiteral("keys"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{keyName(1), keyName(2), keyName(3)}));
}

void TestE2eStation::badPlanSendsNothing_data()
{
    QTest::addColumn<QByteArray>("plan"); // "<none>": no plan file
    QTest::addColumn<QStringList>("problems");

    QTest::newRow("no plan file") << QByteArray("<none>") << QStringList{"cannot open the plan"};
    QTest::newRow("not JSON") << QByteArray("{\"model\": \"LX-40\",\n") << QStringList{"the plan is not JSON"};
    // One plan with seven mistakes, each of which must be listed in the same run. The expected
    // texts are only the telling part of each message, so the rest of the wording can change
    // without breaking the test.
    QJsonObject plan = fullPlan();
    plan.insert(QStringLiteral("model"), QStringLiteral("LX-90"));
    plan.insert(QStringLiteral("mcu_image"), QStringLiteral("mcu_v1.4.bin"));
    plan.insert(QStringLiteral("expect"), QJsonObject{{"main", "1.3"}, {"capture", "V1.03.0001"}});
    plan.insert(QStringLiteral("edid"), QJsonObject{{"2", "edid_256.bin"}, {"9", "edid_256.bin"}});
    plan.insert(QStringLiteral("hdcp_keys"), QStringLiteral("keys-b"));
    plan.insert(QStringLiteral("reboot"), QStringLiteral("yes"));
    plan.insert(QStringLiteral("unit_timeout"), 30);
    QTest::newRow("a problem in every key") << QJsonDocument(plan).toJson()
                                             << QStringList{"unknown model \"LX-90\"",
                                                            "\"expect.main\"",
                                                            "\"edid\" slot \"9\"",
                                                            "\"reboot\" must be true or false",
                                                            "unknown key \"unit_timeout\"",
                                                            "the MCU image",
                                                            "the key folder"};
}

void TestE2eStation::badPlanSendsNothing()
{
    QFETCH(QByteArray, plan);
    QFETCH(QStringList, problems);
    if (plan == "<none>")
        QVERIFY(QFile::remove(planPath()));
    else
        QVERIFY(putFile(planPath(), plan));
    // A run that reached for the device would use up this fault.
    SIM(QStringLiteral("fault"), QStringLiteral("fail"), QStringLiteral("initialize"));
    // Read after the fault was armed, so the comparison at the end sees only what the station runs
    // did.
    const QByteArray unitBefore = contents(m_dir->filePath(QStringLiteral("sim.state")));

    // The same plan is tried in four ways of starting. The JSON run lists its problems in the
    // document, the others on stderr, and both are gathered into one list for the checks below.
    for (const QStringList &options : {QStringList(), QStringList{QStringLiteral("--check")},
                                       QStringList{QStringLiteral("--loop")}, QStringList{QStringLiteral("--json")}}) {
        const Run run = station(options);
        EXPECT_EXIT(run, 2);
        QStringList listed;
        if (options.contains(QStringLiteral("--json"))) {
            for (const QJsonValue &problem : documentOf(run).value(QStringLiteral("problems")).toArray())
                listed << problem.toString();
            QVERIFY2(documentOf(run).value(QStringLiteral("exit_code")).toInt() == 2, qPrintable(run.describe()));
        } else {
            QVERIFY2(run.out.isEmpty(), qPrintable(run.describe()));
            const QStringList err = lines(run.err);
            for (const QString &text : err) {
                // The prefix is 22 characters long, so mid(22) leaves the problem's own text,
                // which compares alike with the JSON form.
                if (text.startsWith(QLatin1String("uvccap station: plan: ")))
                    listed << text.mid(22);
            }
            QVERIFY2(!err.isEmpty() && err.last().startsWith(QStringLiteral("uvccap station: the plan ")) &&
                         err.last().endsWith(QStringLiteral("has %1 problem(s); nothing was sent").arg(problems.size())),
                     qPrintable(run.describe()));
        }
        // The same number on both sides: a problem reported twice, or one that only follows from
        // another, fails here even when every expected text is found.
        QCOMPARE(listed.size(), problems.size());
        for (const QString &problem : problems) {
            QVERIFY2(std::any_of(listed.begin(), listed.end(), [&](const QString &p) { return p.contains(problem); }),
                     qPrintable(problem + QStringLiteral(" not in:\n") + run.describe()));
        }
    }
    QCOMPARE(faults(), QStringLiteral("fail initialize x1"));
    QCOMPARE(contents(m_dir->filePath(QStringLiteral("sim.state"))), unitBefore);
    QVERIFY(!QFile::exists(recordPath()));
    QCOMPARE(counter(), QByteArray("41\n"));
    QCOMPARE(QDir(line(QStringLiteral("keys"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{keyName(1), keyName(2), keyName(3)}));
}

void TestE2eStation::counterThatCannotBeAdvancedIsABadPlan()
{
    // Found out only at the serial step, every unit of the line would spend
    // a key and then fail.
    QJsonObject plan = keysAndSerialPlan();
    // The counter gets a folder of its own, so that closing the folder to new files does not also
    // stop the record or the keys from being written.
    plan.insert(QStringLiteral("serial"),
                QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "counters/serial-counter.txt"}});
    writePlan(plan);
    const QString counterFile = line(QStringLiteral("counters/serial-counter.txt"));
    QVERIFY(putFile(counterFile, "41\n"));
    SIM(QStringLiteral("fault"), QStringLiteral("fail"), QStringLiteral("initialize"));
    SealedFolder sealed(line(QStringLiteral("counters"))); // after m_dir: unsealed before it goes
    // On a system or for a user where the folder still takes new files, the situation cannot be
    // produced, so the test is skipped and not counted as failed.
    if (!sealed.seal())
        QSKIP("cannot make a folder refuse new files here");

    const Run run = station();
    // Opened again before the checks, since a failing check returns at once and the reads below
    // should not depend on the sealing.
    sealed.unseal();
    EXPECT_EXIT(run, 2);
    QVERIFY2(run.err.contains(QStringLiteral("uvccap station: plan: the serial counter %1 cannot be written").arg(counterFile).toUtf8()),
             qPrintable(run.describe()));
    QCOMPARE(faults(), QStringLiteral("fail initialize x1"));
    QCOMPARE(QDir(line(QStringLiteral("keys"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{keyName(1), keyName(2), keyName(3)}));
    QCOMPARE(contents(counterFile), QByteArray("41\n"));
    // Trying out whether the counter can be written must leave no file behind in the folder,
    // hidden ones included.
    QCOMPARE(filesIn(line(QStringLiteral("counters"))), QStringList{QStringLiteral("serial-counter.txt")});
}

void TestE2eStation::checkListsTheStepsAndSendsNothing()
{
    SIM(QStringLiteral("fault"), QStringLiteral("fail"), QStringLiteral("initialize"));
    // A torn record is left for the real run to close off.
    const QByteArray record = "{\"unit\":1,\"result\":\"PASS\"}\n{\"unit\":2,";
    QVERIFY(putFile(recordPath(), record));
    const QByteArray unitBefore = contents(m_dir->filePath(QStringLiteral("sim.state")));

    const Run check = station({QStringLiteral("--check")});
    EXPECT_EXIT(check, 0);
    const QStringList out = lines(check.out);
    // The first line is a heading, the nine steps follow at indexes 1 to 9, and the next heading
    // is at index 10, which is 1 + kSteps.size(). A step missing from the list or printed twice
    // moves that heading and fails the check.
    QCOMPARE(out.value(0), QStringLiteral("The plan is good. Each unit gets:"));
    QCOMPARE(out.value(1 + kSteps.size()), QStringLiteral("What \"checks\" can measure:"));
    for (int i = 0; i < kSteps.size(); ++i)
        QVERIFY2(out[i + 1].simplified().startsWith(kSteps[i] + QLatin1Char(' ')), qPrintable(check.describe()));
    // Finds a step's line by its first word. The blank added to the name keeps one step from
    // matching a longer word that begins the same way.
    auto stepLine = [&out](const QString &step) {
        for (const QString &text : out) {
            if (text.simplified().startsWith(step + QLatin1Char(' ')))
                return text;
        }
        return QString();
    };
    QVERIFY2(stepLine(QStringLiteral("mcu_update")).contains(QStringLiteral("mcu.bin, unless the unit reports v1.3")),
             qPrintable(check.describe()));
    QVERIFY2(stepLine(QStringLiteral("edid")).contains(QStringLiteral("slot 2 <- edid_256.bin")), qPrintable(check.describe()));
    QVERIFY2(stepLine(QStringLiteral("hdcp_key")).contains(QStringLiteral("3 key(s)")), qPrintable(check.describe()));
    QVERIFY2(stepLine(QStringLiteral("serial")).contains(QStringLiteral("ST40-00000041")), qPrintable(check.describe()));

    const Run json = station({QStringLiteral("--check"), QStringLiteral("--json")});
    EXPECT_EXIT(json, 0);
    QStringList steps;
    // The JSON steps come without the two blanks that indent them in the text, so these are added
    // before the two lists are compared as a whole.
    for (const QJsonValue &step : documentOf(json).value(QStringLiteral("steps")).toArray())
        steps << QStringLiteral("  ") + step.toString();
    QCOMPARE(steps, out.mid(1, kSteps.size()));

    QCOMPARE(faults(), QStringLiteral("fail initialize x1"));
    QCOMPARE(contents(m_dir->filePath(QStringLiteral("sim.state"))), unitBefore);
    // Even --check meets the torn last line, but it must leave the record as it is.
    QCOMPARE(contents(recordPath()), record);
    QCOMPARE(counter(), QByteArray("41\n"));
    QCOMPARE(QDir(line(QStringLiteral("keys"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{keyName(1), keyName(2), keyName(3)}));
}

void TestE2eStation::busyWhileAnotherUvccapHoldsTheDevice_data()
{
    QTest::addColumn<bool>("holderIsAStation");
    QTest::newRow("an MCU update") << false;
    QTest::newRow("a station waiting for its next unit") << true;
}

// Only one uvccap may work with a device at a time, and a station holds it between units too. The
// second station must give up at once, name the holder and touch nothing.
void TestE2eStation::busyWhileAnotherUvccapHoldsTheDevice()
{
    QFETCH(bool, holderIsAStation);
    writePlan(keysAndSerialPlan());
    std::unique_ptr<Background> holder;
    if (holderIsAStation) {
        holder = background({QStringLiteral("station"), QStringLiteral("--loop"), planPath()});
        WAIT_FOR(*holder, waitForErr(QStringLiteral("Waiting for the unit to be taken away")));
    } else {
        // Takes the whole sample and not the 4 KiB image, at the realistic pace, so the update is
        // still going on when the second station starts.
        holder = background({QStringLiteral("mcu-update"), m_samples.filePath(QStringLiteral("mcu_32_v1.3.bin"))},
                            QStringLiteral("realistic"));
        WAIT_FOR(*holder, waitForErr(QStringLiteral("Start...")));
    }
    QVERIFY2(holder->running(), qPrintable(holder->describe()));
    // Taken once the holder has reached its wait. A holding station has by then finished a unit
    // and spent a number and a key, so the values from init() would be wrong here.
    const QByteArray recordBefore = contents(recordPath());
    const QByteArray counterBefore = counter();
    const QStringList keysBefore = waitingKeys();

    const Run busy = station();
    EXPECT_EXIT(busy, 5);
    // The message gives the holder's process number, so the user can find out which program to
    // wait for.
    QVERIFY2(busy.err.contains("busy") && busy.err.contains(QStringLiteral("uvccap (pid %1)").arg(holder->pid()).toUtf8()),
             qPrintable(busy.describe()));
    QVERIFY2(!busy.out.contains("Unit 1"), qPrintable(busy.describe()));
    QCOMPARE(contents(recordPath()), recordBefore);
    QCOMPARE(counter(), counterBefore);
    QCOMPARE(waitingKeys(), keysBefore);
    // Being asked for the device must not disturb the program that holds it.
    QVERIFY(holder->running());
}

void TestE2eStation::noUnitOnTheFixture()
{
    SIM(QStringLiteral("remove"));
    for (const QStringList &options : {QStringList(), QStringList{QStringLiteral("--json")}}) {
        const Run run = station(options);
        // An empty fixture has an exit code of its own, 3, apart from 1 for a failed unit and 2
        // for a bad plan or wrong usage. Without --loop the station does not wait for a unit to
        // come.
        EXPECT_EXIT(run, 3);
        if (options.isEmpty())
            QVERIFY2(run.err.contains("uvccap station: no unit on the fixture") && !run.out.contains("Unit 1"),
                     qPrintable(run.describe()));
        else
            QCOMPARE(documentOf(run).value(QStringLiteral("exit_code")).toInt(), 3);
    }
    QVERIFY(!QFile::exists(recordPath()));
    QCOMPARE(counter(), QByteArray("41\n"));
    // No unit means no number, and so no ledger file either.
    QVERIFY(!QFile::exists(ledger()));
    QCOMPARE(QDir(line(QStringLiteral("keys"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{keyName(1), keyName(2), keyName(3)}));
}

// The texts are matched as parts of stderr. The last row makes sure that --check does not get
// round the comparison of the two models.
void TestE2eStation::usageErrorsSendNothing_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("text");
    QTest::newRow("--units without --loop") << QStringList{"--units", "2"} << "uvccap station: --units needs --loop";
    QTest::newRow("--model of another model")
        << QStringList{"--model", "LX-20A"} << "uvccap station: --model LX-20A contradicts the plan's model LX-40";
    QTest::newRow("--model and --check") << QStringList{"--check", "--model", "LX-20A"} << "contradicts the plan's model";
}

void TestE2eStation::usageErrorsSendNothing()
{
    QFETCH(QStringList, options);
    QFETCH(QString, text);
    SIM(QStringLiteral("fault"), QStringLiteral("fail"), QStringLiteral("initialize"));
    const QByteArray unitBefore = contents(m_dir->filePath(QStringLiteral("sim.state")));
    const Run run = station(options);
    EXPECT_EXIT(run, 2);
    QVERIFY2(run.err.contains(text.toUtf8()) && run.out.isEmpty(), qPrintable(run.describe()));
    QCOMPARE(faults(), QStringLiteral("fail initialize x1"));
    QCOMPARE(contents(m_dir->filePath(QStringLiteral("sim.state"))), unitBefore);
    QVERIFY(!QFile::exists(recordPath()));
    QCOMPARE(counter(), QByteArray("41\n"));
    // The plan's own model, named the way the user types it, is no contradiction.
    if (options.contains(QStringLiteral("--model"))) {
        SIM(QStringLiteral("fault"), QStringLiteral("clear"));
        // The plan says LX-40 and the option "lx-40", so the comparison must ignore case.
        EXPECT_EXIT(station({QStringLiteral("--check"), QStringLiteral("--model"), QStringLiteral("lx-40")}), 0);
    }
}

// ---- The line ------------------------------------------------------------------------

void TestE2eStation::loopOfThreeUnits()
{
    std::unique_ptr<Background> station =
        background({QStringLiteral("station"), QStringLiteral("--loop"), QStringLiteral("--units"), QStringLiteral("3"),
                    planPath()});
    // Collects the number each unit came with, starting with the factory unit that is on the
    // fixture from the beginning. The connect steps are later compared with this list.
    QStringList unitSerials{kFactorySerial};
    for (int unit = 1; unit <= 3; ++unit) {
        WAIT_FOR(*station, waitForOut(QStringLiteral("Unit %1: PASS").arg(unit)));
        // --units 3 ends the line after the third unit, so nothing is removed and no further unit
        // is put on.
        if (unit == 3)
            break;
        // The operator takes the unit off the fixture and puts the next on;
        // the next goes on once the station has seen the fixture empty.
        SIM(QStringLiteral("remove"));
        // The same message is printed between all units. Passing the round's number makes the
        // second wait look for the second message, since the first is still in the output and
        // would match at once.
        WAIT_FOR(*station, waitForErr(QStringLiteral("Waiting for the next unit"), unit));
        const Run next = simTool({QStringLiteral("new-unit")});
        EXPECT_EXIT(next, 0);
        // new-unit prints the number of the unit it made.
        unitSerials << QString::fromUtf8(next.out).trimmed();
    }
    const Run run = station->finish();
    EXPECT_EXIT(run, 0);

    const QList<QJsonObject> record = records();
    QCOMPARE(record.size(), 3);
    std::vector<double> cycles;
    for (int i = 0; i < 3; ++i) {
        // Counts up from 41 and fills to eight digits: the second unit, with i at 1, must hold
        // ST40-00000042.
        const QString serial = QStringLiteral("ST40-%1").arg(41 + i, 8, 10, QLatin1Char('0'));
        QCOMPARE(record[i].value(QStringLiteral("unit")).toInt(), i + 1);
        QCOMPARE(record[i].value(QStringLiteral("result")).toString(), QStringLiteral("PASS"));
        QCOMPARE(record[i].value(QStringLiteral("serial")).toString(), serial);
        QCOMPARE(record[i].value(QStringLiteral("hdcp_key")).toObject().value(QStringLiteral("file")).toString(), keyName(i + 1));
        // Each unit is the one put on the fixture, found at the factory's state.
        QVERIFY2(stepOf(record[i], QStringLiteral("connect")).value(QStringLiteral("text")).toString().endsWith(
                     QStringLiteral("serial ") + unitSerials[i]),
                 qPrintable(shown(record[i])));
        QCOMPARE(outcomeOf(record[i], QStringLiteral("mcu_update")), QStringLiteral("done"));
        QVERIFY2(lines(run.out).contains(QStringLiteral("Unit %1: PASS, serial %2").arg(i + 1).arg(serial)),
                 qPrintable(run.describe()));
        cycles.push_back(record[i].value(QStringLiteral("duration_ms")).toDouble());
    }
    QCOMPARE(counter(), QByteArray("44\n"));
    QCOMPARE(keysIn(QStringLiteral("used")), (QStringList{keyName(1), keyName(2), keyName(3)}));
    QCOMPARE(waitingKeys(), QStringList());
    QCOMPARE(deviceSerial(), QStringLiteral("ST40-00000043"));

    std::sort(cycles.begin(), cycles.end());
    // The middle one of three sorted values, at index 1.
    const double median = cycles[1];
    // Builds the expected line from the record's own durations, with the rounding of the printed
    // text. A median of 2500 ms gives "2.5 s" and 3600000 / 2500 = 1440 units per hour.
    const QString summary = QStringLiteral("Summary: 3 unit(s), 3 passed, 0 failed; median cycle %1 s, %2 units per hour")
                                .arg(median / 1000.0, 0, 'f', 1)
                                .arg(3600000.0 / median, 0, 'f', 0);
    QVERIFY2(lines(run.out).contains(summary), qPrintable(summary + QLatin1Char('\n') + run.describe()));
}

void TestE2eStation::loopWaitsForItsFirstUnit()
{
    // A line is started before its first unit is on the fixture.
    writePlan(keysAndSerialPlan());
    SIM(QStringLiteral("remove"));
    // The same empty fixture that ends a plain run with exit code 3 is only a reason to wait when
    // --loop is given.
    std::unique_ptr<Background> station = background(
        {QStringLiteral("station"), QStringLiteral("--loop"), QStringLiteral("--units"), QStringLiteral("1"), planPath()});
    WAIT_FOR(*station, waitForErr(QStringLiteral("Waiting for")));
    // The unit is given a number chosen here, so the connect step's text can be compared with a
    // fixed value and shows that this is the unit the station found.
    const Run next = simTool({QStringLiteral("new-unit"), QStringLiteral("LX40-F0001000")});
    EXPECT_EXIT(next, 0);
    const Run run = station->finish();
    EXPECT_EXIT(run, 0);
    QVERIFY2(lines(run.out).contains(QStringLiteral("Unit 1: PASS, serial ST40-00000041")), qPrintable(run.describe()));
    QVERIFY2(run.out.contains("Summary: 1 unit(s), 1 passed, 0 failed"), qPrintable(run.describe()));
    const QList<QJsonObject> record = records();
    QCOMPARE(record.size(), 1);
    QVERIFY2(stepOf(record[0], QStringLiteral("connect")).value(QStringLiteral("text")).toString().endsWith(
                 QStringLiteral("serial LX40-F0001000")),
             qPrintable(shown(record[0])));
}

void TestE2eStation::loopStopsOnCtrlCWhileWaiting_data()
{
    QTest::addColumn<bool>("removed"); // the unit taken away before Ctrl-C
    QTest::newRow("for the unit to be taken away") << false;
    QTest::newRow("for the next unit") << true;
}

// Ctrl-C during either wait is the ordinary way to end a line. No unit is in work, so the station
// exits with 0, prints its summary and keeps the finished unit's record.
void TestE2eStation::loopStopsOnCtrlCWhileWaiting()
{
    QFETCH(bool, removed);
    writePlan(keysAndSerialPlan());
    std::unique_ptr<Background> station = background({QStringLiteral("station"), QStringLiteral("--loop"), planPath()});
    WAIT_FOR(*station, waitForErr(QStringLiteral("Waiting for the unit to be taken away")));
    if (removed) {
        SIM(QStringLiteral("remove"));
        WAIT_FOR(*station, waitForErr(QStringLiteral("Waiting for the next unit")));
    }
    // Sent only after the awaited message was seen. Earlier, the signal would reach the station in
    // the middle of a unit, which is not what this test is about.
    station->signal(SIGINT);
    const Run run = station->finish();
    EXPECT_EXIT(run, 0);
    QVERIFY2(run.err.contains("Ctrl-C"), qPrintable(run.describe()));
    QVERIFY2(run.out.contains("Summary: 1 unit(s), 1 passed, 0 failed"), qPrintable(run.describe()));
    QCOMPARE(records().size(), 1);
    QCOMPARE(counter(), QByteArray("42\n"));
}

void TestE2eStation::counterRunsOutDuringALine()
{
    // Two digits and the counter at 99: the line's first unit takes the last
    // number the plan's width holds.
    QJsonObject plan = keysAndSerialPlan();
    // With a width of 2 the largest number that fits is 99, which is what the counter is set to
    // below.
    plan.insert(QStringLiteral("serial"), QJsonObject{{"prefix", "ST40-"}, {"width", 2}, {"counter", "serial-counter.txt"}});
    writePlan(plan);
    QVERIFY(putFile(line(QStringLiteral("serial-counter.txt")), "99\n"));

    std::unique_ptr<Background> station = background({QStringLiteral("--json"), QStringLiteral("station"),
                                                      QStringLiteral("--loop"), QStringLiteral("--units"),
                                                      QStringLiteral("2"), planPath()});
    WAIT_FOR(*station, waitForErr(QStringLiteral("Waiting for the unit to be taken away")));
    SIM(QStringLiteral("remove"));
    WAIT_FOR(*station, waitForErr(QStringLiteral("Waiting for the next unit")));
    const Run next = simTool({QStringLiteral("new-unit")});
    EXPECT_EXIT(next, 0);
    const QString secondSerial = QString::fromUtf8(next.out).trimmed();
    const Run run = station->finish();
    // One unit failed, so the line as a whole ends with exit code 1, even though the first unit
    // passed.
    EXPECT_EXIT(run, 1);

    const QList<QJsonObject> record = records();
    QCOMPARE(record.size(), 2);
    QCOMPARE(record[0].value(QStringLiteral("serial")).toString(), QStringLiteral("ST40-99"));
    QCOMPARE(record[1].value(QStringLiteral("result")).toString(), QStringLiteral("FAIL"));
    QCOMPARE(record[1].value(QStringLiteral("failed_step")).toString(), QStringLiteral("serial"));
    QVERIFY2(record[1].value(QStringLiteral("error")).toString().contains(QStringLiteral("past 2 digits")),
             qPrintable(shown(record[1])));
    QVERIFY2(!record[1].contains(QStringLiteral("hdcp_key")), qPrintable(shown(record[1])));
    QCOMPARE(stepNames(record[1]), kSteps.mid(0, kSteps.indexOf(QStringLiteral("serial")) + 1));
    // The second unit was refused a number and keeps the one it came with.
    QCOMPARE(deviceSerial(), secondSerial);
    // Giving 99 moved the counter to 100, which has three digits. The second unit finds it there
    // and leaves it, so the file still shows why the line stopped.
    QCOMPARE(counter(), QByteArray("100\n"));
    QCOMPARE(contents(ledger()), QByteArray("ST40-99\n"));
    QCOMPARE(keysIn(QStringLiteral("used")), QStringList{keyName(1)});
    QCOMPARE(waitingKeys(), (QStringList{keyName(2), keyName(3)}));
    // The unit now on the fixture is the second one, fresh from new-unit, and it has no key. Key 1
    // went to the first unit.
    QCOMPARE(unitState(QStringLiteral("identity.hdcp-key")), QByteArray());
    // The line cannot go on: it stops with the reason.
    QCOMPARE(documentOf(run).value(QStringLiteral("error")).toString(), QStringLiteral("the serial counter has run past 2 digits"));

    // The summary: the failure by its step, the median of an even number of
    // cycles the mean of the middle two.
    const QJsonObject summary = documentOf(run).value(QStringLiteral("summary")).toObject();
    // The expected median comes from the two recorded durations. Cycles of 3000 ms and 1000 ms
    // would give 2000 ms, and from that 1800 units per hour. The failed unit's cycle counts as
    // well.
    const double first = record[0].value(QStringLiteral("duration_ms")).toDouble();
    const double second = record[1].value(QStringLiteral("duration_ms")).toDouble();
    const double median = (first + second) / 2;
    QCOMPARE(summary.value(QStringLiteral("units")).toInt(), 2);
    QCOMPARE(summary.value(QStringLiteral("passed")).toInt(), 1);
    QCOMPARE(summary.value(QStringLiteral("failed")).toInt(), 1);
    QCOMPARE(summary.value(QStringLiteral("failed_by_step")).toObject(), (QJsonObject{{"serial", 1}}));
    QCOMPARE(summary.value(QStringLiteral("median_cycle_ms")).toDouble(), median);
    QCOMPARE(summary.value(QStringLiteral("units_per_hour")).toDouble(), 3600000.0 / median);
}

void TestE2eStation::twoStationsOnOneCounter()
{
    // Two PCs (each its own unit, runtime and lock folder) on one line folder:
    // their runs overlap, round after round.
    constexpr int kRounds = 10;
    // init() made keys 1 to 3. Two stations in ten rounds need twenty, so 4 to 20 are added.
    for (int number = 4; number <= 2 * kRounds; ++number)
        QVERIFY(putFile(line(QStringLiteral("keys/") + keyName(number)), key(number)));
    QJsonObject plan = keysAndSerialPlan();
    plan.insert(QStringLiteral("reboot"), false);
    writePlan(plan);
    const QString otherPc = m_dir->filePath(QStringLiteral("pc2"));
    QVERIFY(QDir().mkpath(otherPc + QStringLiteral("/run")));
    // Each environment has its own simulated unit and its own lock, so the stations do not shut
    // each other out as busy. Both get the same planPath(), and with it the same counter, ledger,
    // keys and record.
    const QProcessEnvironment pc[2] = {environment(), unitEnvironment(otherPc, QStringLiteral("zero"))};

    QStringList serials;
    for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<Background> stations[2];
        // Both are started before either is waited for, so that they reach for the shared counter
        // and key folder at about the same time.
        for (int i = 0; i < 2; ++i)
            stations[i] = std::make_unique<Background>(binPath(QStringLiteral("uvccap")),
                                                       QStringList{QStringLiteral("station"), planPath()}, pc[i]);
        for (int i = 0; i < 2; ++i) {
            const Run run = stations[i]->finish();
            EXPECT_EXIT(run, 0);
            const Run serial = runProgram(binPath(QStringLiteral("uvccap")), {QStringLiteral("serial")}, pc[i]);
            EXPECT_EXIT(serial, 0);
            serials << QString::fromUtf8(serial.out).trimmed();
            // Puts a fresh unit on this PC's fixture for the next round. The old one already holds
            // a number from the ledger and a key, so another run on it would spend nothing and
            // test nothing.
            EXPECT_EXIT(runProgram(binPath(QStringLiteral("uvccap-sim")), {QStringLiteral("new-unit")}, pc[i]), 0);
        }
    }
    // A number given to two units would disappear here and leave fewer than twenty.
    QStringList unique = serials;
    unique.removeDuplicates();
    QCOMPARE(unique.size(), 2 * kRounds);
    // Twenty numbers from 41 on leave the counter at 61. A lower value would mean that one station
    // overwrote the other's step, a higher one that a number was skipped.
    QCOMPARE(counter(), QByteArray::number(41 + 2 * kRounds) + '\n');
    QStringList given = lines(contents(ledger()));
    // Which station writes first differs from round to round, so both lists are sorted before they
    // are compared.
    std::sort(given.begin(), given.end());
    std::sort(serials.begin(), serials.end());
    QCOMPARE(given, serials);
    QCOMPARE(keysIn(QStringLiteral("used")).size(), 2 * kRounds);
    // Sorted and compared with the units' numbers, the bindings show that each unit got exactly
    // one key and that no key was bound to a number no unit holds.
    QStringList bound;
    for (const QString &name : keysIn(QStringLiteral("used")))
        bound << boundSerial(QStringLiteral("used"), name);
    std::sort(bound.begin(), bound.end());
    QCOMPARE(bound, serials);
    const QList<QJsonObject> record = records();
    QCOMPARE(record.size(), 2 * kRounds);
    // Lines from both stations share one file. Had two of them run into each other, records()
    // would give empty objects, whose result is not "PASS".
    for (const QJsonObject &unit : record)
        QCOMPARE(unit.value(QStringLiteral("result")).toString(), QStringLiteral("PASS"));
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc file has to be
// included after the class because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestE2eStation)
#include "test_e2e_station.moc"
