// Images and keys the device cannot take, end to end: uvccap and uvccap-sim
// as processes on the simulated device, through the real binding, with real
// files. A refused image or key leaves the unit exactly as it was (its state
// file byte for byte); what the update says, it says once.
#include "process_run.h"
#include "station_fixtures.h"
#include "unit_environment.h"
#include "file_fixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using Files = QMap<QString, QByteArray>;

// Every file under `root` with its size: the folder as a check or a refusal left it.
QStringList tree(const QString &root)
{
    // Folders are listed as well as files, hidden ones included, so a subfolder that appears or
    // goes shows in a comparison even when it is empty. Paths are relative to the root, which
    // keeps the entries short in a failure message.
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries << QStringLiteral("%1 %2").arg(QDir(root).relativeFilePath(path)).arg(QFileInfo(path).size());
    }
    // The iterator promises no order, and callers compare two of these lists for equality.
    entries.sort();
    return entries;
}

// An MCU image of `size` bytes reporting v1.3: the sample of its family, cut
// or filled up with erased bytes.
QByteArray sized(QByteArray image, int size)
{
    // Only one of the two steps changes the image. The 65536-byte sample asked for at 110592 gets
    // 45056 bytes of 0xFF behind it and left() keeps it whole; asked for at 4096 it is only cut.
    // The front of the image is kept either way, so the reported version stays readable.
    if (image.size() < size)
        image.append(size - image.size(), '\xFF');
    return image.left(size);
}

// How often `text` occurs in `bytes`.
int occurrences(const QByteArray &bytes, const QString &text)
{
    const QByteArray needle = text.toUtf8();
    int count = 0;
    // The search goes on one byte after each hit, so overlapping hits count too. The text must not
    // be empty, as an empty needle matches at each position.
    for (int at = bytes.indexOf(needle); at >= 0; at = bytes.indexOf(needle, at + 1))
        ++count;
    return count;
}

QStringList strings(const QJsonValue &array)
{
    // A value that is missing or no array gives an empty list. An entry that is no string stays in
    // the list as a marker, so it spoils a comparison instead of dropping out of it.
    QStringList result;
    for (const QJsonValue &value : array.toArray())
        result << value.toString(QStringLiteral("<not a string>"));
    return result;
}

} // namespace

// Runs the real programs against a unit that lives in a temporary folder. The state file in that
// folder is what links one process to the next: uvccap-sim prepares the unit, uvccap acts on it,
// and the test then reads the file itself. Each data row starts from a new unit.
class TestGuardImages : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls initTestCase() once, and init() and cleanup() around each data row, so nothing
    // a row does to its unit reaches the next row.
    void initTestCase();
    void init();
    void cleanup();

    void imageFaultsSendNothing_data();
    void imageFaultsSendNothing();
    void limitsAreTheDevicesOwn_data();
    void limitsAreTheDevicesOwn();
    void stationUnitWhoseMcuCannotHoldTheImage();
    void keyThatCannotBeBurnedStaysInThePool();
    void eachTextOnce_data();
    void eachTextOnce();

private:
    // Built anew for each process, because the unit's folder is another one in each test.
    QProcessEnvironment environment(const QString &latency = QStringLiteral("zero")) const
    {
        return unitEnvironment(m_unit->path(), latency);
    }
    Run uvccap(const QStringList &args, const QByteArray &input = QByteArray(),
               const QString &latency = QStringLiteral("zero")) const
    {
        return runProgram(binPath(QStringLiteral("uvccap")), args, environment(latency), input);
    }
    // Runs at the default latency whatever the test gives uvccap.
    Run simTool(const QStringList &args) const
    {
        return runProgram(binPath(QStringLiteral("uvccap-sim")), args, environment());
    }
    QString folder() const { return m_unit->filePath(QStringLiteral("files")); }
    QString file(const QString &name) const { return folder() + QLatin1Char('/') + name; }
    QByteArray sample(const QString &name) const { return contents(m_samples.filePath(name)); }
    // Read from disk on each call, so two calls compare what the processes in between left behind.
    QByteArray unitState() const { return contents(m_unit->filePath(QStringLiteral("sim.state"))); }
    // The line of the station cases: the example plan's files, a 4 KiB image for the MCU.
    void writeLine(const QJsonObject &plan) const;

    // Made once for all tests. Tests that need a changed sample write the changed bytes into the
    // unit's folder and leave this one alone.
    QTemporaryDir m_samples;
    // A pointer, so that cleanup() can delete the folder and init() can make a new one while the
    // test object lives on.
    std::unique_ptr<QTemporaryDir> m_unit; // state file, runtime folder, files
};

void TestGuardImages::initTestCase()
{
    QString why;
    // A failure here makes QtTest skip all the tests, which could not run without the samples.
    QVERIFY2(makeSamples(m_samples, &why), qPrintable(why));
}

void TestGuardImages::init()
{
    m_unit = std::make_unique<QTemporaryDir>();
    QVERIFY(makeUnitFolder(*m_unit, {QStringLiteral("files")}));
}

void TestGuardImages::cleanup()
{
    m_unit.reset();
}

void TestGuardImages::writeLine(const QJsonObject &plan) const
{
    // The second key is the first with its leading byte set to 2. The counter file starts at 41,
    // the value a refused unit must leave in place.
    const Files files{
        {"mcu.bin", sized(sample(QStringLiteral("mcu_32_v1.3.bin")), 4096)},
        {"capture_LX-40_V1.03.0001.img", sample(QStringLiteral("capture_LX-40_V1.03.0001.img"))},
        {"edid_256.bin", sample(QStringLiteral("edid_256.bin"))},
        {"keys/key-01.bin", sample(QStringLiteral("hdcp_key.bin"))},
        {"keys/key-02.bin", sample(QStringLiteral("hdcp_key.bin")).replace(0, 1, "\x02")},
        {"serial-counter.txt", "41\n"},
        {"plan.json", QJsonDocument(plan).toJson()},
    };
    for (auto it = files.begin(); it != files.end(); ++it) {
        // A QVERIFY would only return from this helper and let the caller go on with half a line,
        // so a failed write ends the whole test program.
        if (!putFile(file(it.key()), it.value()))
            qFatal("cannot write %s", qPrintable(file(it.key())));
    }
}

// ---- Refused, with nothing sent ---------------------------------------------------------

void TestGuardImages::imageFaultsSendNothing_data()
{
    // The rows hold placeholders, since the unit's folder is not known until init() has run: a
    // leading "@" in an argument and "<files>" in an expected text both become the path of files/.
    QTest::addColumn<QString>("family");   // of the unit's MCU
    QTest::addColumn<Files>("files");      // under files/, "@name" in the arguments
    QTest::addColumn<QStringList>("args"); // of uvccap
    QTest::addColumn<QByteArray>("input"); // on its standard input
    QTest::addColumn<QString>("error");    // in the error line and in the JSON

    const QByteArray mcu32 = sample(QStringLiteral("mcu_32_v1.3.bin"));
    QTest::newRow("mcu-update, an empty image")
        << "0x32" << Files{{"empty.bin", ""}} << QStringList{"mcu-update", "@empty.bin"} << QByteArray()
        << "empty.bin is empty";
    // 2 << 20 is 2097152 bytes. This is above the larger of the two families' limits, so the
    // expected text names that limit and no family.
    QTest::newRow("mcu-update, 2 MiB on 0x32")
        << "0x32" << Files{{"big.bin", sized(mcu32, 2 << 20)}} << QStringList{"mcu-update", "@big.bin"}
        << QByteArray() << "big.bin is 2097152 bytes, more than the largest MCU application area (110592 bytes)";
    QTest::newRow("mcu-update, one byte over the 0x32 area")
        << "0x32" << Files{{"over.bin", sized(mcu32, 110592 + 1)}} << QStringList{"mcu-update", "@over.bin"}
        << QByteArray() << "over.bin is 110593 bytes, more than the largest MCU application area";
    // 65536 bytes pass the general limit of 110592 but not the 32768 of family 0x76. The refusal
    // therefore depends on the connected unit, and its text names the family and says that nothing
    // was sent.
    QTest::newRow("mcu-update, the 64 KiB 0x32 image on 0x76")
        << "0x76" << Files{{"mcu_32.bin", mcu32}} << QStringList{"mcu-update", "@mcu_32.bin"} << QByteArray()
        << "Error image too large...[fail]: <files>/mcu_32.bin is 65536 bytes; the MCU (family 0x76) takes at most "
           "32768 bytes; nothing was sent";
    QTest::newRow("mcu-update, one byte over the 0x76 area")
        << "0x76" << Files{{"over76.bin", sized(sample(QStringLiteral("mcu_76_v1.3.bin")), 32768 + 1)}}
        << QStringList{"mcu-update", "@over76.bin"} << QByteArray()
        << "Error image too large...[fail]: <files>/over76.bin is 32769 bytes";
    // Reading stops once the input is past the limit, so unlike the file rows the text cannot give
    // a total size.
    QTest::newRow("mcu-update, 1 MiB on standard input")
        << "0x32" << Files() << QStringList{"mcu-update", "-"} << sized(mcu32, 1 << 20)
        << "standard input holds more than the largest MCU application area (110592 bytes); the rest was not read";
    // This input is below the general limit and is read to its end, so its size is known when the
    // family's limit refuses it.
    QTest::newRow("mcu-update, a 64 KiB 0x32 image on standard input, on 0x76")
        << "0x76" << Files() << QStringList{"mcu-update", "-"} << mcu32
        << "Error image too large...[fail]: standard input is 65536 bytes; the MCU (family 0x76) takes at most "
           "32768 bytes";
    QTest::newRow("hdcp-key, an empty key")
        << "0x32" << Files{{"empty.bin", ""}} << QStringList{"hdcp-key", "@empty.bin"} << QByteArray()
        << "empty.bin is empty";
    // One byte past the limit; limitsAreTheDevicesOwn() has the counterpart, a key of exactly
    // 65536 bytes that is burned.
    QTest::newRow("hdcp-key, one byte over 64 KiB")
        << "0x32" << Files{{"key.bin", QByteArray(65536 + 1, 'k')}} << QStringList{"hdcp-key", "@key.bin"}
        << QByteArray() << "key.bin is 65537 bytes; an HDCP key file is at most 65536 bytes";
    QTest::newRow("hdcp-key, 2 MB") << "0x32" << Files{{"key.bin", QByteArray(2000000, 'k')}}
                                    << QStringList{"hdcp-key", "@key.bin"} << QByteArray()
                                    << "key.bin is 2000000 bytes; an HDCP key file is at most 65536 bytes";

    // Shared by the next two rows, which differ in the size of big.bin: 2 MiB for the check,
    // 110593 bytes for the real run.
    QJsonObject oversized = fullStationPlan();
    oversized.insert(QStringLiteral("mcu_image"), QStringLiteral("big.bin"));
    QTest::newRow("station --check, an mcu_image no family takes")
        << "0x32" << Files{{"big.bin", sized(mcu32, 2 << 20)}, {"plan.json", QJsonDocument(oversized).toJson()}}
        << QStringList{"station", "--check", "@plan.json"} << QByteArray()
        << "the MCU image <files>/big.bin is 2097152 bytes, more than any MCU takes (family 0x32 takes 110592, "
           "family 0x76 takes 32768)";
    QTest::newRow("station, an mcu_image no family takes")
        << "0x32" << Files{{"big.bin", sized(mcu32, 110592 + 1)}, {"plan.json", QJsonDocument(oversized).toJson()}}
        << QStringList{"station", "@plan.json"} << QByteArray() << "<files>/big.bin is 110593 bytes";
    // The empty key sorts before the two good ones that writeLine() puts in the pool.
    QTest::newRow("station --check, an empty key in the pool")
        << "0x32" << Files{{"keys/key-00.bin", ""}, {"plan.json", QJsonDocument(fullStationPlan()).toJson()}}
        << QStringList{"station", "--check", "@plan.json"} << QByteArray()
        << "the key file <files>/keys/key-00.bin is empty";
    // This key sorts behind key-01 and key-02, so the row passes only if the whole pool is
    // examined before the first unit, not just the key that is next.
    QTest::newRow("station, a key over 64 KiB in the pool")
        << "0x32"
        << Files{{"keys/key-07.bin", QByteArray(65536 + 1, 'k')}, {"plan.json", QJsonDocument(fullStationPlan()).toJson()}}
        << QStringList{"station", "@plan.json"} << QByteArray()
        << "the key file <files>/keys/key-07.bin is 65537 bytes; an HDCP key file is at most 65536 bytes";
}

void TestGuardImages::imageFaultsSendNothing()
{
    QFETCH(QString, family);
    QFETCH(Files, files);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(QString, error);
    // Must come before the row's own files: a row brings its own plan.json, and that one has to
    // replace the plan written here.
    if (args.first() == QLatin1String("station"))
        writeLine(fullStationPlan()); // the rest of the line the plan names
    for (auto it = files.begin(); it != files.end(); ++it)
        QVERIFY(putFile(file(it.key()), it.value()));
    // Only a leading "@" is replaced, so "@plan.json" becomes a full path while "-" and "--check"
    // stay as they are.
    args.replaceInStrings(QRegularExpression(QStringLiteral("^@")), folder() + QLatin1Char('/'));
    error.replace(QStringLiteral("<files>"), folder());
    // Set before the snapshot below, so that only the two uvccap runs lie between the state read
    // here and the state compared at the end.
    SIM(QStringLiteral("family"), family);
    const QByteArray stateBefore = unitState();
    const QStringList filesBefore = tree(folder());
    // Without this, a state file that is missing or empty both times would pass the comparison
    // below.
    QVERIFY(!stateBefore.isEmpty());

    const Run human = uvccap(args, input);
    EXPECT_EXIT(human, 2);
    // The command is the first argument, so a station row looks for "uvccap station: ". Prefix and
    // text must be on the same line.
    const QString prefix = QStringLiteral("uvccap %1: ").arg(args.first());
    QVERIFY2(human.out.isEmpty(), qPrintable(human.describe()));
    bool named = false;
    for (const QString &line : human.errLines())
        named = named || (line.startsWith(prefix) && line.contains(error));
    QVERIFY2(named, qPrintable(QStringLiteral("no line \"%1...%2\"\n").arg(prefix, error) + human.describe()));

    // The same refusal again on the same unit. The unit is compared only after this run, so a
    // change made by either of the two is noticed.
    const Run json = uvccap(QStringList{QStringLiteral("--json")} + args, input);
    EXPECT_EXIT(json, 2);
    const QJsonObject document = QJsonDocument::fromJson(json.out).object();
    // If stdout is not one JSON document the object is empty, and the default of -1 then fails the
    // comparison.
    QCOMPARE(document.value(QStringLiteral("exit_code")).toInt(-1), 2);
    // Compared as a JSON value because toBool() would turn a missing field into false and let it
    // pass.
    QCOMPARE(document.value(QStringLiteral("ok")), QJsonValue(false));
    // The reason may be in "error" or in the "problems" list, so both are searched as one text.
    const QStringList said = QStringList{document.value(QStringLiteral("error")).toString()} +
                             strings(document.value(QStringLiteral("problems")));
    QVERIFY2(said.join(QLatin1Char('\n')).contains(error), qPrintable(json.describe()));
    // Not each refusal carries this field; where it is present it must be false.
    if (document.contains(QStringLiteral("in_boot_loader")))
        QCOMPARE(document.value(QStringLiteral("in_boot_loader")), QJsonValue(false));

    // The unit as it was: its application at its old version, no key, the
    // state file not written at all; the line's files where they were.
    QCOMPARE(unitState(), stateBefore);
    QCOMPARE(tree(folder()), filesBefore);
    // Runs after the byte comparison, so this extra process cannot affect it.
    const Run show = simTool({QStringLiteral("show")});
    QVERIFY2(show.out.contains("mcu state: application\nmcu application: v1.0\n"), qPrintable(show.describe()));
    QVERIFY2(!unitState().contains("identity.hdcp-key 1"), "a key was burned");
}

// The limits are the simulated device's: an image that fills its family's
// application area and a key of the largest size go in.
void TestGuardImages::limitsAreTheDevicesOwn_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("result");
    // The sample is filled up with 45056 erased bytes to exactly 110592, one byte less than the
    // row that is refused above.
    QTest::newRow("0x32 image of 108 KiB") << "0x32" << sized(sample(QStringLiteral("mcu_32_v1.3.bin")), 110592)
                                           << QStringList{"mcu-update"} << "Main firmware: v1.0 -> v1.3";
    QTest::newRow("0x76 image of 32 KiB") << "0x76" << sized(sample(QStringLiteral("mcu_76_v1.3.bin")), 32768)
                                          << QStringList{"mcu-update"} << "Main firmware: v1.0 -> v1.3";
    QTest::newRow("key of 64 KiB") << "0x32" << QByteArray(65536, 'k') << QStringList{"hdcp-key"}
                                   << "Burn HDCP...[OK]";
}

void TestGuardImages::limitsAreTheDevicesOwn()
{
    QFETCH(QString, family);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, args);
    QFETCH(QString, result);
    SIM(QStringLiteral("family"), family);
    QVERIFY(putFile(file(QStringLiteral("image.bin")), bytes));
    // The file name is appended to args itself, so the command is still its first element in the
    // check below.
    const Run run = uvccap(args << file(QStringLiteral("image.bin")));
    EXPECT_EXIT(run, 0);
    // This asks for a whole line equal to the result, not for a line that contains it.
    QVERIFY2(run.outLines().contains(result), qPrintable(run.describe()));
    // The state file holds the key as raw bytes, so finding all 65536 in one piece shows that the
    // key was not cut.
    if (args.first() == QLatin1String("hdcp-key"))
        QVERIFY(unitState().contains(bytes));
}

// ---- The station's steps ----------------------------------------------------------------

void TestGuardImages::stationUnitWhoseMcuCannotHoldTheImage()
{
    // The plan's image fits family 0x32, so the plan is good; this unit's
    // MCU is of family 0x76.
    QJsonObject plan = fullStationPlan();
    // 65536 bytes lie between the two families' limits, 32768 and 110592, so the mismatch can only
    // come to light once a unit is connected.
    plan.insert(QStringLiteral("mcu_image"), QStringLiteral("mcu_32.bin"));
    writeLine(plan);
    QVERIFY(putFile(file(QStringLiteral("mcu_32.bin")), sample(QStringLiteral("mcu_32_v1.3.bin"))));
    SIM(QStringLiteral("family"), QStringLiteral("0x76"));
    const QByteArray stateBefore = unitState();
    // The listing includes subfolders, so a key moved into one, or a new folder beside the keys,
    // would show in the comparison.
    const QStringList keysBefore = tree(file(QStringLiteral("keys")));

    const Run run = uvccap({QStringLiteral("station"), file(QStringLiteral("plan.json"))});
    // A unit that fails gives 1, whereas a plan refused before any unit gives 2, as in the rows
    // above.
    EXPECT_EXIT(run, 1);
    QVERIFY2(run.outLines().contains(QStringLiteral("Unit 1: FAIL at mcu_update: Error image too large...[fail] "
                                                    "(mcu_32.bin is larger than this unit's MCU takes; nothing was "
                                                    "sent)")),
             qPrintable(run.describe()));
    QCOMPARE(unitState(), stateBefore);
    QCOMPARE(tree(file(QStringLiteral("keys"))), keysBefore);
    // The unit failed before a serial number was used up, so the counter has not moved.
    QCOMPARE(contents(file(QStringLiteral("serial-counter.txt"))), QByteArray("41\n"));
}

void TestGuardImages::keyThatCannotBeBurnedStaysInThePool()
{
    // The plan is good when the line starts; a key the device cannot take is
    // put first in the pool while the station waits for its second unit.
    QJsonObject plan = fullStationPlan();
    // With no image to write, the units keep the versions they start with, and "expect" has to
    // name those or the first unit would fail.
    plan.remove(QStringLiteral("mcu_image"));
    plan.remove(QStringLiteral("capture_image"));
    plan.insert(QStringLiteral("expect"), QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}});
    writeLine(plan);
    // Started directly, because the test has to change the unit and the pool while the station is
    // running; runProgram() gives its result only after the process has ended.
    QProcess station;
    station.setProcessEnvironment(environment());
    station.start(binPath(QStringLiteral("uvccap")), {QStringLiteral("station"), QStringLiteral("--loop"),
                                                      QStringLiteral("--units"), QStringLiteral("2"),
                                                      file(QStringLiteral("plan.json"))});
    QVERIFY(station.waitForStarted(30000));
    QByteArray out;
    QByteArray err;
    auto seen = [&](const QByteArray &where, const char *text) {
        // Both pipes are drained on each poll, whichever buffer is asked about. The wait also
        // stops when the station has ended, so the text is looked up once more: a station that
        // quits early fails at once instead of after 60 seconds. The buffers are never cleared, so
        // a text that has already arrived counts too.
        return QTest::qWaitFor(
            [&] {
                out += station.readAllStandardOutput();
                err += station.readAllStandardError();
                return where.contains(text) || station.state() == QProcess::NotRunning;
            },
            60000) &&
               where.contains(text);
    };
    QVERIFY2(seen(out, "Unit 1: PASS"), out + err);
    // The order from here on matters: the first unit has passed and is taken away, the station
    // says it is waiting, the bad key goes into the pool, and only then does the second unit
    // appear.
    SIM(QStringLiteral("remove"));
    QVERIFY2(seen(err, "Waiting for the next unit"), out + err);
    const QByteArray oversized(65536 + 1, 'k');
    // key-00 sorts before key-02, the only key the first unit left, so it is next in line for the
    // second unit.
    QVERIFY(putFile(file(QStringLiteral("keys/key-00.bin")), oversized));
    SIM(QStringLiteral("new-unit"));
    QVERIFY(station.waitForFinished(60000));
    // Output that came after the last poll is still in the process's buffers and holds the second
    // unit's result.
    out += station.readAllStandardOutput();
    err += station.readAllStandardError();
    QCOMPARE(station.exitCode(), 1);

    const QString why = QStringLiteral("the key file %1 is 65537 bytes; an HDCP key file is at most 65536 bytes "
                                       "(left in the key folder)")
                            .arg(file(QStringLiteral("keys/key-00.bin")));
    QVERIFY2(lines(out).contains(QStringLiteral("Unit 2: FAIL at hdcp_key: ") + why), out + err);
    // Neither the bad key nor the good one behind it is spent.
    QCOMPARE(QDir(file(QStringLiteral("keys"))).entryList(QDir::Files, QDir::Name),
             (QStringList{"key-00.bin", "key-02.bin"}));
    // The file must also still have its own bytes, not just its name.
    QCOMPARE(contents(file(QStringLiteral("keys/key-00.bin"))), oversized);
    // The key used, with its binding to the unit's serial number beside it.
    QCOMPARE(QDir(file(QStringLiteral("keys/used"))).entryList(QDir::Files), (QStringList{"key-01.bin", "key-01.bin.serial"}));
    // Both a missing folder and an empty one are fine; what matters is that the key was not set
    // aside as a failed one.
    QVERIFY(!QDir(file(QStringLiteral("keys/failed"))).exists() ||
            QDir(file(QStringLiteral("keys/failed"))).isEmpty());
    // A key left here would be neither in the pool nor recorded as used.
    QVERIFY(QDir(file(QStringLiteral("keys/claimed"))).isEmpty());
    // The state is now that of the second unit, so the first unit's key does not count here.
    QVERIFY(!unitState().contains("identity.hdcp-key 1"));
}

// ---- What an update says ------------------------------------------------------------------

void TestGuardImages::eachTextOnce_data()
{
    QTest::addColumn<QStringList>("fault"); // uvccap-sim, before each run
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("latency");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("mcu-update") << QStringList() << QStringList{"mcu-update", "@mcu.bin"} << "zero" << 0
                                << "MCU Update Done...[Success]";
    QTest::newRow("mcu-update, boot loader never ready")
        << QStringList{"fault", "loader-never-ready", "on"} << QStringList{"mcu-update", "@mcu.bin"} << "zero" << 4
        << "Error MCU status...[fail]";
    // This row reads the full sample of 65536 bytes, since the 4 KiB mcu.bin would fit family
    // 0x76.
    QTest::newRow("mcu-update, image too large") << QStringList{"family", "0x76"}
                                                 << QStringList{"mcu-update", "@mcu_32_v1.3.bin"} << "zero" << 2
                                                 << "Error image too large...[fail]";
    QTest::newRow("capture-burn") << QStringList() << QStringList{"capture-burn", "@capture_LX-40_V1.03.0001.img"}
                                  << "realistic" << 0 << "Burn CAP...[OK]";
    QTest::newRow("capture-burn, fails at 40 %")
        << QStringList{"fault", "burn-fail-at", "40"} << QStringList{"capture-burn", "@capture_LX-40_V1.03.0001.img"}
        << "realistic" << 1 << "Burn CAP...[Fail]";
}

void TestGuardImages::eachTextOnce()
{
    QFETCH(QStringList, fault);
    QFETCH(QStringList, args);
    QFETCH(QString, latency);
    QFETCH(int, code);
    QFETCH(QString, outcome);
    QVERIFY(putFile(file(QStringLiteral("mcu.bin")), sized(sample(QStringLiteral("mcu_32_v1.3.bin")), 4096)));
    // Must come before the next replacement, which sends each remaining "@" to the samples folder;
    // mcu.bin is in the unit's folder.
    args.replaceInStrings(QStringLiteral("@mcu.bin"), file(QStringLiteral("mcu.bin")));
    args.replaceInStrings(QRegularExpression(QStringLiteral("^@")), m_samples.path() + QLatin1Char('/'));

    // --json without --quiet: the document on stdout, the progress lines on stderr.
    if (!fault.isEmpty())
        SIM(fault);
    const Run json = uvccap(QStringList{QStringLiteral("--json")} + args, QByteArray(), latency);
    EXPECT_EXIT(json, code);
    const QJsonObject document = QJsonDocument::fromJson(json.out).object();
    const QStringList messages = strings(document.value(QStringLiteral("messages")));
    // The list is checked for being empty first, because last() needs at least one entry.
    QVERIFY2(!messages.isEmpty() && messages.last() == outcome, qPrintable(json.describe()));
    QCOMPARE(document.value(QStringLiteral("outcome")).toString(), outcome);
    // The progress lines are the texts before the outcome, in the same order.
    QCOMPARE(json.errLines(), messages.mid(0, messages.size() - 1));

    // For people, both streams into one log: the outcome once, as the result.
    if (!fault.isEmpty() && fault.first() != QLatin1String("family"))
        SIM(fault);
    // This run meets the unit as the first run left it, so a row's outcome has to be the same both
    // times.
    const Run human = uvccap(args, QByteArray(), latency);
    EXPECT_EXIT(human, code);
    // The streams are counted together, so an outcome printed once on each of them gives 2 and
    // fails.
    QCOMPARE(occurrences(human.out + human.err, outcome), 1);
    // A success is expected on the first line of stdout and a failure on the last line of stderr.
    // With no output at all the list is empty, which the next check catches before it calls
    // first().
    const QStringList result = code == 0 ? human.outLines() : human.errLines().mid(human.errLines().size() - 1);
    QVERIFY2(!result.isEmpty() && result.first().contains(outcome), qPrintable(human.describe()));
}

QTEST_MAIN(TestGuardImages)
#include "test_guard_images.moc"
