// End to end on one simulated device that two processes use at once: the
// window (this process, through the real library binding) stays connected
// while uvccap-sim, or uvccap --no-lock, run beside it on the same state file,
// does what a person at the fixture does. What the other process did is what
// the window's next call meets, and neither program's write undoes the other's.
#include "capture_support.h"
#include "process_run.h"

#include "core/device/models.h"
#include "simulator/images.h"
#include "simulator/sim_control.h"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kSuccess = QStringLiteral("MCU Update Done...[Success]");
// Thirty blocks of family 0x32: "Update 10%..." after the third, and at the
// realistic pace seconds of packets still to go.
constexpr std::size_t kLongImageBytes = 30 * 1024;
// A generous bound that only turns a hang into a failure.
constexpr int kHangMs = 120000;

// uvccap-sim on the suite's own state file (the environment this process runs in).
Run simTool(const QStringList &args)
{
    return runProgram(binPath(QStringLiteral("uvccap-sim")), args, QProcessEnvironment::systemEnvironment());
}

QByteArray bytesOf(const sim::Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

// The percent of an "Update N%..." text; -1 for any other text.
int updatePercent(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^Update (\\d+)%\\.\\.\\.$"));
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// The texts an MCU update ends with when it fails: "Error ...[fail]", or a
// numbered retry's "9Error MCU Addr checksum...[2] N" when the cut lands on
// an address packet.
bool isFailureText(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^\\d?Error "));
    return pattern.match(text).hasMatch();
}

void addSeen(QStringList *seen, const QString &text)
{
    if (seen->isEmpty() || seen->last() != text)
        seen->append(text);
}

// A capture image in the simulated device's format.
QByteArray captureImage(const QByteArray &version)
{
    QByteArray filler(4096, '\0');
    for (int i = 0; i < filler.size(); ++i)
        filler[i] = char(0x80 | ((i * 53 + 11) & 0x7F));
    return "UVCCAP-CAPTURE-IMAGE\nmodel=LX-40\nversion=" + version + "\n\n" + filler;
}

// A value of a JSON document by its path of keys, "audio.hp_gain".
QJsonValue at(const QJsonObject &object, const QString &path)
{
    QJsonValue value = object;
    for (const QString &key : path.split(QLatin1Char('.')))
        value = value.toObject().value(key);
    return value;
}

// A value as JSON text, inside brackets: "[-6]".
QString shown(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

} // namespace

class TestE2eSharedDevice : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void unplugDuringAnUpdateFailsIt();
    void signalChangeShowsAtTheNextRead_data();
    void signalChangeShowsAtTheNextRead();
    void newUnitShowsAtTheNextIdentityRead();
    void twoProgramsKeepEachOthersWrites_data();
    void twoProgramsKeepEachOthersWrites();

private:
    // uvccap beside the window, which holds the device's lock: a lock folder
    // where no lock can be made, and --no-lock, let it on the device.
    QProcessEnvironment besideTheWindow(const QString &latency) const;
    QStringList noLock(const QStringList &args) const { return QStringList{QStringLiteral("--no-lock")} + args; }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestE2eSharedDevice::init()
{
    sim::setLatencies(sim::Latencies::zero());
    sim::reset();
    device::storedIds() = device::StoredIds{};
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QFileInfo(binPath(QStringLiteral("uvccap-sim"))).isExecutable());
}

void TestE2eSharedDevice::cleanup()
{
    sim::setLatencies(sim::Latencies::zero());
    sim::clearFaults();
    device::storedIds() = device::StoredIds{};
    m_dir.reset();
}

QProcessEnvironment TestE2eSharedDevice::besideTheWindow(const QString &latency) const
{
    const QString plain = m_dir->filePath(QStringLiteral("not-a-folder"));
    QFile file(plain);
    if (!file.exists() && !file.open(QIODevice::WriteOnly))
        qFatal("cannot make %s", qPrintable(plain));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("UVCCAP_LOCK_DIR"), plain);
    env.insert(QStringLiteral("UVCCAP_SIM_LATENCY"), latency);
    return env;
}

// ---- A person at the fixture -------------------------------------------------------

void TestE2eSharedDevice::unplugDuringAnUpdateFailsIt()
{
    // The window itself must be slow enough for the unplug to land inside.
    sim::setLatencies(sim::Latencies::realistic());
    const sim::Bytes image = sim::images::makeMcuImage(0x32, 0x27, kLongImageBytes);
    const QString path = writeFile(*m_dir, QStringLiteral("main.bin"), bytesOf(image));
    auto started = std::make_unique<MainWindow>();
    MainWindow &window = *started;
    clickButton(window, "BN_Connect");
    QCOMPARE(messageOf(window), QStringLiteral("Device Connected"));
    QCOMPARE(widget<QLabel>(window, "lb_Main_VER_KM")->text(), QStringLiteral("v1.0"));
    QVERIFY(browse(window, "BN_Browse_ExtMCU_KM", path));

    clickButton(window, "BN_Apply_ExtMCU_KM");
    QStringList seen;
    // Two texts may reach the label between two looks: any percent from 10 on.
    waitUntil(
        [&] {
            addSeen(&seen, messageOf(window));
            return updatePercent(seen.last()) >= 10 || !workerOf(window);
        },
        kHangMs);
    QVERIFY2(updatePercent(seen.last()) >= 10 && workerOf(window),
             qPrintable(QStringLiteral("the update never got to 10%: ") + seen.join(QStringLiteral(" | "))));
    SIM(QStringLiteral("unplug"));
    QVERIFY(waitUntil(
        [&] {
            addSeen(&seen, messageOf(window));
            return !workerOf(window);
        },
        kHangMs));
    addSeen(&seen, messageOf(window));
    QVERIFY2(!seen.contains(kSuccess) && isFailureText(seen.last()),
             qPrintable(QStringLiteral("the unplug went unseen: ") + seen.join(QStringLiteral(" | "))));
    // Read again after the update: nothing answers, and no version the
    // device ran before stays on the page.
    QVERIFY(waitUntil([&] { return widget<QLabel>(window, "lb_Main_VER_KM")->text() == QStringLiteral("v15.15"); },
                      kHangMs));
    QCOMPARE(widget<QLabel>(window, "lb_FW_VER_KM")->text(), QStringLiteral("Get Capture Version [fail]"));

    // Plugged in again and the tool started again (the window still takes
    // itself for connected): its connect and Start bring the new image in.
    SIM(QStringLiteral("plug"));
    started.reset();
    device::storedIds() = device::StoredIds{};
    MainWindow again;
    clickButton(again, "BN_Connect");
    QCOMPARE(messageOf(again), QStringLiteral("Device Connected"));
    // The MCU answers only as its boot loader: no version is decoded.
    QCOMPARE(widget<QLabel>(again, "lb_Main_VER_KM")->text(), QStringLiteral("boot loader"));
    QVERIFY(browse(again, "BN_Browse_ExtMCU_KM", path));
    clickButton(again, "BN_Apply_ExtMCU_KM");
    QVERIFY(waitWorkerGone(again, kHangMs));
    QCOMPARE(messageOf(again), kSuccess);
    QCOMPARE(widget<QLabel>(again, "lb_Main_VER_KM")->text(), QStringLiteral("v2.7"));
    QVERIFY(sim::mcuState() == sim::McuState::Application);
}

void TestE2eSharedDevice::signalChangeShowsAtTheNextRead_data()
{
    QTest::addColumn<QString>("signal");
    // H active, V active, H total, V total, V freq (0.01 Hz), TMDS (10 kHz)
    QTest::addColumn<QStringList>("timing");
    QTest::newRow("720p60") << "720p60" << QStringList{"1280", "720", "1650", "750", "6000", "7425"};
    QTest::newRow("2160p30") << "2160p30" << QStringList{"3840", "2160", "4400", "2250", "3000", "29700"};
    // The device's record is zeros then: no timing is decoded from them.
    QTest::newRow("the source gone") << "none" << QStringList{"No signal", "No signal", "No signal", "No signal", "No signal", "No signal"};
}

void TestE2eSharedDevice::signalChangeShowsAtTheNextRead()
{
    QFETCH(QString, signal);
    QFETCH(QStringList, timing);
    const QList<const char *> labels{"label_HActive", "label_VActive", "label_HTotal", "label_VTotal", "label_VFreq",
                                     "label_TMDS"};
    auto shownTiming = [&](MainWindow &window) {
        QStringList texts;
        for (const char *name : labels)
            texts << widget<QLabel>(window, name)->text();
        return texts;
    };
    MainWindow window;
    clickButton(window, "BN_Connect");
    QCOMPARE(messageOf(window), QStringLiteral("Device Connected"));
    clickButton(window, "BN_Info_Read");
    QCOMPARE(shownTiming(window), (QStringList{"1920", "1080", "2200", "1125", "6000", "14850"}));

    SIM(QStringLiteral("signal"), signal);
    clickButton(window, "BN_Info_Read");
    QCOMPARE(messageOf(window), QStringLiteral("HdmiRX_GetRawTimingInfo  [OK]"));
    QCOMPARE(shownTiming(window), timing);
}

void TestE2eSharedDevice::newUnitShowsAtTheNextIdentityRead()
{
    MainWindow window;
    clickButton(window, "BN_Connect");
    QCOMPARE(messageOf(window), QStringLiteral("Device Connected"));
    auto *serialField = widget<QLineEdit>(window, "lineEdit_SN");
    clickButton(window, "BN_SN_Read");
    QCOMPARE(serialField->text(), QStringLiteral("LX40-00012345"));
    // A setting of the old unit, which the new one does not have.
    widget<QComboBox>(window, "CB_EDID_Mode")->setCurrentIndex(2);
    QCOMPARE(messageOf(window), QStringLiteral("Set EDID Mode...[Done]"));

    const Run next = simTool({QStringLiteral("new-unit")});
    EXPECT_EXIT(next, 0);
    const QString serial = QString::fromUtf8(next.out).trimmed();
    QVERIFY2(QRegularExpression(QStringLiteral("^LX40-F\\d{7}$")).match(serial).hasMatch(), qPrintable(next.describe()));

    // Emptied first: a read that fails leaves the field as it was.
    serialField->clear();
    clickButton(window, "BN_SN_Read");
    QVERIFY2(serialField->text() == serial,
             qPrintable(QStringLiteral("read \"%1\", message \"%2\"").arg(serialField->text(), messageOf(window))));
    clickButton(window, "BN_EDID_Read");
    QCOMPARE(widget<QComboBox>(window, "CB_EDID_Mode")->currentIndex(), 0);
}

// ---- Two programs on the device --------------------------------------------------------

void TestE2eSharedDevice::twoProgramsKeepEachOthersWrites_data()
{
    QTest::addColumn<QString>("windowSets");   // what the window changes: "edid mode" or "hp gain"
    QTest::addColumn<QStringList>("uvccap");   // what uvccap --no-lock does beside it
    QTest::addColumn<QString>("during");       // the text of uvccap's stderr the window waits for; empty: after it
    QTest::addColumn<QString>("windowKey");    // where `uvccap --json info` shows the window's change
    QTest::addColumn<QJsonValue>("windowValue");
    QTest::addColumn<QString>("uvccapKey");
    QTest::addColumn<QJsonValue>("uvccapValue");

    // The window writes last, from what it holds since its connect.
    QTest::newRow("uvccap's input gain between the window's connect and its EDID mode")
        << "edid mode" << QStringList{"audio", "rx-gain", "-12"} << QString() << "edid.mode" << QJsonValue(2)
        << "audio.rx_gain" << QJsonValue(-12);
    // uvccap writes last, from what it held when its burn began.
    QTest::newRow("the window's headphone gain during uvccap's capture burn")
        << "hp gain" << QStringList{"capture-burn", "%image"} << "10%" << "audio.hp_gain" << QJsonValue(-20)
        << "identity.capture_version" << QJsonValue("V1.03.0001");
}

void TestE2eSharedDevice::twoProgramsKeepEachOthersWrites()
{
    QFETCH(QString, windowSets);
    QFETCH(QStringList, uvccap);
    QFETCH(QString, during);
    QFETCH(QString, windowKey);
    QFETCH(QJsonValue, windowValue);
    QFETCH(QString, uvccapKey);
    QFETCH(QJsonValue, uvccapValue);
    uvccap.replaceInStrings(QStringLiteral("%image"),
                            writeFile(*m_dir, QStringLiteral("capture.img"), captureImage("V1.03.0001")));
    const QString program = binPath(QStringLiteral("uvccap"));

    MainWindow window;
    clickButton(window, "BN_Connect");
    QCOMPARE(messageOf(window), QStringLiteral("Device Connected"));
    // True when the device took the window's change.
    auto windowWrites = [&] {
        if (windowSets == QLatin1String("edid mode")) {
            widget<QComboBox>(window, "CB_EDID_Mode")->setCurrentIndex(windowValue.toInt());
            return messageOf(window) == QLatin1String("Set EDID Mode...[Done]");
        }
        widget<QSlider>(window, "HS_HPOUT_GAIN")->setValue(windowValue.toInt());
        return sim::callCount("AT_Audio_Set_HPOUTgain") == 1 && !messageOf(window).contains(QLatin1String("[fail]"));
    };

    if (during.isEmpty()) {
        const Run other = runProgram(program, noLock(uvccap), besideTheWindow(QStringLiteral("zero")));
        EXPECT_EXIT(other, 0);
        QVERIFY2(windowWrites(), qPrintable(messageOf(window)));
    } else {
        Background other(program, noLock(uvccap), besideTheWindow(QStringLiteral("realistic")));
        QVERIFY2(other.waitForErr(during), qPrintable(other.describe()));
        QVERIFY2(windowWrites(), qPrintable(messageOf(window)));
        QVERIFY2(other.running(), qPrintable(QStringLiteral("uvccap ended before the window wrote\n") + other.describe()));
        const Run ended = other.finish();
        EXPECT_EXIT(ended, 0);
    }

    // A third program reads the unit back.
    const Run info = runProgram(program, noLock({QStringLiteral("--json"), QStringLiteral("info")}),
                                besideTheWindow(QStringLiteral("zero")));
    EXPECT_EXIT(info, 0);
    const QJsonObject unit = QJsonDocument::fromJson(info.out).object();
    QVERIFY2(at(unit, uvccapKey) == uvccapValue,
             qPrintable(QStringLiteral("uvccap's write is lost: %1 is %2\n%3").arg(uvccapKey, shown(at(unit, uvccapKey)), info.describe())));
    QVERIFY2(at(unit, windowKey) == windowValue,
             qPrintable(QStringLiteral("the window's write is lost: %1 is %2\n%3").arg(windowKey, shown(at(unit, windowKey)), info.describe())));
}

QTEST_MAIN(TestE2eSharedDevice)
#include "test_e2e_shared_device.moc"
