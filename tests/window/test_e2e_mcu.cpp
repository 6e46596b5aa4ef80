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
    QTest::addColumn<QString>("version"); // the System page's, read again after the update
    const QString inLoader = QStringLiteral("boot loader");
    QTest::newRow("data packet's echo corrupted") << "corrupt data echo" << "Error MCU data checksum...[fail]"
                                                  << inLoader;
    QTest::newRow("data packet lost on the way") << "drop data" << "Error MCU data checksum...[fail]" << inLoader;
    QTest::newRow("boot loader never ready") << "never ready" << "Error MCU status...[fail]" << inLoader;
    // Nothing answers: the read fails as the page has always shown it.
    QTest::newRow("unplugged inside the first block") << "unplug" << "Error MCU data checksum...[fail]"
                                                      << "v15.15";
    QTest::newRow("start packet's echo corrupted in every pass") << "corrupt start echoes"
                                                                 << "9Error MCU checksum...[1]" << inLoader;
    // The last data packet's checksum is the end packet's own (0xFE): the
    // echo and the ready flag pass although the end packet never arrived.
    QTest::newRow("end packet lost, last data packet sums as the end packet")
        << "drop end" << "Error MCU status...[fail]" << inLoader;
}

void TestE2eMcu::faultNeverEndsInSuccess()
{
    QFETCH(QString, fault);
    QFETCH(QString, lastText);
    QFETCH(QString, version);
    QTemporaryDir dir;
    sim::Bytes image = sim::images::makeMcuImage(0x32, 0x24, 2048);
    // The last data packet (bytes 1984 to 2047) framed as 5A A3 and its 64
    // bytes: its checksum is 0xFE when the bytes sum to 0x01.
    unsigned sum = 0;
    for (std::size_t i = 1984; i < 2047; ++i)
        sum += image[i];
    image[2047] = std::uint8_t((0x01 - sum) & 0xFF);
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
    } else if (fault == QLatin1String("drop end")) {
        // Ten start packets, then two blocks of an address and 16 data packets.
        sim::dropPacket(10 + 2 * 17);
    } else if (fault == QLatin1String("corrupt start echoes")) {
        for (int packet = 0; packet < 10; ++packet)
            sim::corruptChecksumEcho(packet);
    }
    QCOMPARE(station->update(), lastText);
    QVERIFY(waitUntil([&] { return station->text("lb_Main_VER_KM") == version; }, 10000));
    QCOMPARE(station->text("LB_Message"), lastText);
    // Left in its boot loader without the new image.
    QVERIFY(sim::mcuState() == sim::McuState::BootLoader);
    QVERIFY(sim::mcuApplicationImage().empty());

    // The next Start, without the fault, sends the whole image again.
    sim::clearFaults();
    if (!sim::pluggedIn()) {
        sim::replug();
        // The tool started again: a closed port needs a fresh connect.
        station = std::make_unique<Station>();
        // A connect finds the MCU where the update left it.
        QCOMPARE(station->text("lb_Main_VER_KM"), QStringLiteral("boot loader"));
        station->browse(writeImage(dir, image));
    }
    QCOMPARE(station->update(), kSuccess);
    QVERIFY(sim::mcuApplicationImage() == padded(image, 1024));
}

QTEST_MAIN(TestE2eMcu)
#include "test_e2e_mcu.moc"
