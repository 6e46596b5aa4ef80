// The simulated device loaded the way the program loads it: through
// device::LibrarySdk, which opens <executable's directory>/<SDK file name>.
// The suite sits in build/bin beside the library and links it for the control
// surface, so the binding reaches the very instance the surface controls.
#include "simulator_host.h"

#include "core/device/library_sdk.h"
#include "simulator/images.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <mutex>

using namespace simtest;

namespace {

// The binding is constructed on the first call and lives until the program ends, so all tests
// share one loaded library.
device::Sdk &bound()
{
    static device::LibrarySdk binding; // the deployment's file name
    return binding;
}

// initTestCase puts this function and boundSend into g_channel, so channel traffic that goes
// through it passes the binding and not the linked functions.
int boundGet(unsigned char bus, unsigned char addr, int wlen, unsigned char *wbuf, int rlen, unsigned char *rbuf)
{
    return bound().AT_System_Get_ExternalMCU_cmd(bus, addr, wlen, wbuf, rlen, rbuf);
}
int boundSend(unsigned char bus, unsigned char addr, int len, unsigned char *buf)
{
    return bound().AT_System_Send_ExternalMCU_cmd(bus, addr, len, buf);
}

std::mutex g_progressMutex;
std::vector<float> g_progress;
void recordProgress(float percent)
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    g_progress.push_back(percent);
}

// The && keeps the order the device needs, and a step that fails stops the ones after it. The
// result does not tell which step failed.
bool connectBound(unsigned pid = UVCCAP_PRODUCT_ID_1)
{
    return bound().initialize() == 0 && bound().setDevice(0, 0, UVCCAP_VENDOR_ID, pid) == 0 &&
           bound().openPort() == 0;
}

} // namespace

class TestSimulatorBinding : public QObject {
    Q_OBJECT

private slots:
    // Runs once before all tests, so the channel is in place before the first register read. The
    // cast is valid because bound() refers to a LibrarySdk object.
    void initTestCase()
    {
        g_channel = Channel{boundGet, boundSend};
        const QString expected = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(UVCCAP_SDK_LIBRARY_NAME);
        QCOMPARE(static_cast<device::LibrarySdk &>(bound()).libraryPath(), expected);
        QVERIFY(QFileInfo::exists(expected));
    }
    // g_progress is not cleared here. burnThroughTheBinding is the one test that adds to it; a
    // second burn test would have to empty it first for the sorted check to hold.
    void init()
    {
        sim::reset();
        sim::setLatencies(sim::Latencies::zero());
    }
    void cleanupTestCase() { sim::reset(); }

    void sameInstanceAsTheControlSurface()
    {
        QVERIFY(!sim::portOpen());
        QVERIFY(connectBound());
        QVERIFY(sim::portOpen()); // opened through the binding, seen by the surface
        QCOMPARE(sim::callCount("openPort"), std::uint64_t{1});
        // Arms the fault through the linked control surface and triggers it through the binding.
        // With two copies of the library the first call would succeed.
        QVERIFY(sim::failCall("AT_Get_Customer_Ver"));
        char version[256] = {};
        QVERIFY(bound().AT_Get_Customer_Ver(version) != 0); // armed here, failed there
        QCOMPARE(bound().AT_Get_Customer_Ver(version), 0);
        QCOMPARE(std::string(version), sim::captureVersion());
    }

    void wrongModelFailsThroughTheBinding()
    {
        QCOMPARE(bound().initialize(), 0);
        QVERIFY(bound().setDevice(0, 0, UVCCAP_VENDOR_ID, UVCCAP_PRODUCT_ID_2) != 0);
        QVERIFY(bound().openPort() != 0);
        // Ends the failed session before the model changes, so connectBound() starts again from
        // initialize().
        bound().uninitialize();
        sim::setModel(sim::Model::LX20A);
        QVERIFY(connectBound(UVCCAP_PRODUCT_ID_2));
        char product[100] = {};
        QVERIFY(bound().AT_USB_Get_iProduct(product, 64) > 0);
        QCOMPARE(QString(product), QString("LX-20A"));
    }

    // Each family goes with its own image size, and the image below is built from both.
    void updateThenReconnectShowsTheVersion_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<int>("size");
        QTest::newRow("0x32, 64 KiB") << 0x32 << 65536;
        QTest::newRow("0x76, 16 KiB") << 0x76 << 16384;
    }
    void updateThenReconnectShowsTheVersion()
    {
        QFETCH(int, family);
        QFETCH(int, size);
        sim::setMcuFamily(static_cast<std::uint8_t>(family));
        QVERIFY(connectBound());
        std::uint8_t v = 0;
        QCOMPARE(readReg(kApp, 0x02, &v), 0);
        QCOMPARE(v, std::uint8_t{0x10});
        const Bytes image = sim::images::makeMcuImage(static_cast<std::uint8_t>(family), 0x23,
                                                      static_cast<std::size_t>(size));
        QCOMPARE(QString(outcomeName(runHostUpdate(image))), QString("Success"));
        // Closes and connects again before reading the register, which must go from 0x10 to the
        // new version.
        bound().closePort();
        QVERIFY(connectBound());
        QCOMPARE(readReg(kApp, 0x02, &v), 0);
        QCOMPARE(v, std::uint8_t{0x23}); // v2.3: byte 0x1C of the image
        QVERIFY(std::equal(image.begin(), image.end(), sim::mcuApplicationImage().begin()));
    }

    void burnThroughTheBinding()
    {
        sim::Latencies l = sim::Latencies::zero();
        l.captureBurn = std::chrono::milliseconds(200);
        sim::setLatencies(l);
        QVERIFY(connectBound());
        QTemporaryDir dir;
        const QString path = dir.filePath("LX-40.img");
        const Bytes file = sim::images::makeCaptureImage("LX-40", "V1.03.0001", 1000);
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before the burn reads it.
        std::ofstream(path.toStdString(), std::ios::binary)
            .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
        QCOMPARE(bound().burnToFlash(path.toUtf8().constData(), recordProgress), 0);
        {
            // The block ends the lock before the next burn: its callback takes the same mutex,
            // which is not recursive.
            std::lock_guard<std::mutex> lock(g_progressMutex);
            QVERIFY(!g_progress.empty());
            QCOMPARE(g_progress.back(), 100.0f);
            QVERIFY(std::is_sorted(g_progress.begin(), g_progress.end()));
        }
        char version[256] = {};
        QCOMPARE(bound().AT_Get_Customer_Ver(version), 0);
        QCOMPARE(QString(version), QString("V1.03.0001"));
        QVERIFY(bound().burnToFlash(qPrintable(dir.filePath("none.img")), recordProgress) != 0);
    }

    void edidAndEepromThroughTheBinding()
    {
        QVERIFY(connectBound());
        unsigned char table[512] = {};
        QCOMPARE(bound().AT_EDID_Flash_Get_table(5, table, 512), 0);
        // Checks the first two blocks as an EDID; the next line compares all 512 bytes of the
        // slot.
        QVERIFY(sim::images::edidValid(table, 256));
        QCOMPARE(sim::edidSlot(5), Bytes(table, table + 512));
        unsigned char write[3] = {0x10, 0xCC, 0x5A};
        QCOMPARE(bound().AT_System_Send_ExternalMCU_cmd(kBus, 0x50, 3, write), 0);
        // The address byte is 0x10, so 0xCC goes there and 0x5A to 0x11.
        QCOMPARE(int(sim::eeprom()[0x11]), 0x5A);
    }
};

QTEST_GUILESS_MAIN(TestSimulatorBinding)
#include "test_simulator_binding.moc"
