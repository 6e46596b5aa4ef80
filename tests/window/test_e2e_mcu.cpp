// End to end on the simulated device through the real library binding: the
// MCU update from the window, its outcome in the MCU's flash, the version a
// later connect reads, and faults injected on the way.
#include "test_support.h"

#include "core/device/models.h"
#include "window/workers/update_thread.h"
#include "simulator/images.h"
#include "simulator/sim_control.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
const QString kSuccess = QStringLiteral("MCU Update Done...[Success]");

// The window as an operator uses it: connect, browse, Start.
struct Station {
    Station() { click("BN_Connect"); }

    void click(const char *button) { QTest::mouseClick(widget<QPushButton>(window, button), Qt::LeftButton); }
    void browse(const QString &path)
    {
        DialogAnswerer answerer;
        answerer.answerFileDialog(path);
        click("BN_Browse_ExtMCU_KM");
    }
    // Start, then wait until the worker is gone; gives the last text shown.
    QString update()
    {
        click("BN_Apply_ExtMCU_KM");
        if (!waitUntil([this] { return window.findChildren<UpdateThread *>().isEmpty(); }, 60000))
            return QStringLiteral("(still running)");
        return text("LB_Message");
    }
    QString text(const char *label) { return widget<QLabel>(window, label)->text(); }

    MainWindow window;
};

QString writeImage(const QTemporaryDir &dir, const sim::Bytes &image)
{
    const QString path = dir.filePath(QStringLiteral("main.bin"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char *>(image.data()), qint64(image.size())) != qint64(image.size()))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// What the application runs from after an update of `image`: the image,
// its last block filled up with zeros.
sim::Bytes padded(sim::Bytes image, std::size_t blockSize)
{
    image.resize((image.size() + blockSize - 1) / blockSize * blockSize, 0x00);
    return image;
}

QString versionText(std::uint8_t version)
{
    return QStringLiteral("v%1.%2").arg(version >> 4).arg(version & 0x0F);
}
} // namespace

class TestE2eMcu : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void updateShowsNewVersionAtOnceAndAfterReconnect_data();
    void updateShowsNewVersionAtOnceAndAfterReconnect();
    void faultNeverEndsInSuccess_data();
    void faultNeverEndsInSuccess();
};

void TestE2eMcu::init()
{
    sim::setLatencies(sim::Latencies::zero());
    sim::reset();
    device::storedIds() = device::StoredIds{};
}

void TestE2eMcu::cleanup()
{
    sim::clearFaults();
    device::storedIds() = device::StoredIds{};
}

void TestE2eMcu::updateShowsNewVersionAtOnceAndAfterReconnect_data()
{
    QTest::addColumn<int>("family");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("version");
    QTest::newRow("family 0x32, 2 KiB + 100 bytes") << 0x32 << 2148 << 1024 << 0x23;
    QTest::newRow("family 0x76, 300 bytes") << 0x76 << 300 << 128 << 0x41;
}

void TestE2eMcu::updateShowsNewVersionAtOnceAndAfterReconnect()
{
    QFETCH(int, family);
    QFETCH(int, imageSize);
    QFETCH(int, blockSize);
    QFETCH(int, version);
    sim::setMcuFamily(std::uint8_t(family));
    QTemporaryDir dir;
    const sim::Bytes image = sim::images::makeMcuImage(std::uint8_t(family), std::uint8_t(version), size_t(imageSize));
    {
        Station station;
        QCOMPARE(station.text("lb_Main_VER_KM"), QStringLiteral("v1.0"));
        station.browse(writeImage(dir, image));
        QCOMPARE(station.update(), kSuccess);
        // The versions are read again at once; the message line keeps the outcome.
        QCOMPARE(station.text("lb_Main_VER_KM"), versionText(std::uint8_t(version)));
        QCOMPARE(station.text("lb_FW_VER_KM"), QString::fromStdString(sim::captureVersion()));
        QCOMPARE(station.text("LB_Message"), kSuccess);
    }
    QVERIFY(sim::mcuState() == sim::McuState::Application);
    QVERIFY(sim::mcuApplicationImage() == padded(image, size_t(blockSize)));

    // The tool started again: its connect reads the new version.
    Station reconnected;
    QCOMPARE(reconnected.text("LB_Message"), QStringLiteral("Device Connected"));
    QCOMPARE(reconnected.text("lb_Main_VER_KM"), versionText(std::uint8_t(version)));
}

void TestE2eMcu::faultNeverEndsInSuccess_data()
{
    // Packet numbers count from the boot loader's start: ten start packets,
    // then block 0's address packet (10) and its data packets (11...).
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("lastText");
    QTest::newRow("data packet's echo corrupted") << "corrupt data echo" << "Error MCU data checksum...[fail]";
    QTest::newRow("data packet lost on the way") << "drop data" << "Error MCU data checksum...[fail]";
    QTest::newRow("boot loader never ready") << "never ready" << "Error MCU status...[fail]";
    QTest::newRow("unplugged inside the first block") << "unplug" << "Error MCU data checksum...[fail]";
    QTest::newRow("start packet's echo corrupted in every pass") << "corrupt start echoes"
                                                                 << "9Error MCU checksum...[1]";
}

void TestE2eMcu::faultNeverEndsInSuccess()
{
    QFETCH(QString, fault);
    QFETCH(QString, lastText);
    QTemporaryDir dir;
    const sim::Bytes image = sim::images::makeMcuImage(0x32, 0x24, 2048);
    auto station = std::make_unique<Station>();
    station->browse(writeImage(dir, image));

    if (fault == QLatin1String("corrupt data echo")) {
        sim::corruptChecksumEcho(12);
    } else if (fault == QLatin1String("drop data")) {
        sim::dropPacket(12);
    } else if (fault == QLatin1String("never ready")) {
        sim::setLoaderNeverReady(true);
    } else if (fault == QLatin1String("unplug")) {
        // Family read, reset, boot mode, one ready read, ten start passes of
        // three calls, the address packet's three: the unplug takes the
        // second data packet.
        sim::unplugAfterChannelCalls(4 + 30 + 3 + 3);
    } else if (fault == QLatin1String("corrupt start echoes")) {
        for (int packet = 0; packet < 10; ++packet)
            sim::corruptChecksumEcho(packet);
    }
    QCOMPARE(station->update(), lastText);
    // A failed update reads nothing again: the label keeps the version of the connect.
    QCOMPARE(station->text("lb_Main_VER_KM"), QStringLiteral("v1.0"));
    // Left in its boot loader without the new image.
    QVERIFY(sim::mcuState() == sim::McuState::BootLoader);
    QVERIFY(sim::mcuApplicationImage().empty());

    // The next Start, without the fault, sends the whole image again.
    sim::clearFaults();
    if (!sim::pluggedIn()) {
        sim::replug();
        // The tool started again: a closed port needs a fresh connect.
        station = std::make_unique<Station>();
        station->browse(writeImage(dir, image));
    }
    QCOMPARE(station->update(), kSuccess);
    QVERIFY(sim::mcuApplicationImage() == padded(image, 1024));
}

QTEST_MAIN(TestE2eMcu)
#include "test_e2e_mcu.moc"
