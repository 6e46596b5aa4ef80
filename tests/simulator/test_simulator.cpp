// The simulated capture device through its exported C functions and its
// control surface: lifecycle, chip state, EDID store, EEPROM, GPIO, identity,
// the capture burn, injected faults and calls from two threads.
#include "simulator_host.h"

#include "simulator/images.h"

#include <QProcess>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

using namespace simtest;

namespace {

// The burn's progress callback has no user data: reports go here.
std::mutex g_progressMutex;
// Reports of successive burns pile up here until takeProgress() empties it. Every access goes
// through g_progressMutex, because burnFailsAtOnce runs its burn on a detached thread while the
// test thread reads.
std::vector<float> g_progress;
// Lives at namespace scope, so a burn on a detached thread can still report here after the test
// function that started it has returned.
void recordProgress(float percent)
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    g_progress.push_back(percent);
}
// Swapping hands over the reports and leaves the shared vector empty, so the next call returns
// only what was reported since this one.
std::vector<float> takeProgress()
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    std::vector<float> out;
    out.swap(g_progress);
    return out;
}

// A progress callback that stops the burn at its first report until
// released, so a test can act while a burn is surely under way.
std::mutex g_holdMutex;
// Signals in both directions: the callback announces that the burn is held, and releaseBurn()
// announces that it may go on. Both sides therefore use notify_all and recheck their own flag.
std::condition_variable g_holdChanged;
// Guarded by g_holdMutex once a burner thread exists. While it is false, holdingProgress() lets
// every report pass.
bool g_holdBurn = false;
bool g_burnHeld = false;
// Called on the burning thread. The wait gives up g_holdMutex while it sleeps, so waitFor() and
// releaseBurn() can take it. After the release, later reports return at the first check and the
// burn runs to its end.
void holdingProgress(float)
{
    std::unique_lock<std::mutex> lock(g_holdMutex);
    if (!g_holdBurn)
        return;
    g_burnHeld = true;
    g_holdChanged.notify_all();
    // The predicate keeps a spurious wakeup, or the notification sent just above, from letting the
    // burn go on early. There is no timeout: a held burn ends only after releaseBurn().
    g_holdChanged.wait(lock, [] { return !g_holdBurn; });
}
// Takes the flag by reference so that each wakeup reads its current value under the lock; a copy
// would stay false for good. The flag must be one that g_holdMutex guards and g_holdChanged
// announces. Returns false if it is still unset after 60 seconds.
bool waitFor(const bool &flag)
{
    std::unique_lock<std::mutex> lock(g_holdMutex);
    return g_holdChanged.wait_for(lock, std::chrono::seconds(60), [&] { return flag; });
}
// Must run before the burner thread is joined, or the join waits forever on the held callback.
// Clearing both flags also leaves the pair ready for another use.
void releaseBurn()
{
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_holdBurn = false;
    g_burnHeld = false;
    g_holdChanged.notify_all();
}

// Replaces a file that already exists. Binary mode keeps bytes such as 0x0A from being translated
// on platforms that convert line ends.
void writeFile(const QString &path, const Bytes &bytes)
{
    std::ofstream out(path.toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Low byte first: 0x65 0x04 gives 0x0465, which is 1125. Reading byte by byte also works at odd
// offsets such as 19 and 21, where a 16-bit pointer would be misaligned.
unsigned le16(const CaptureRawTiming &r, int offset)
{
    return unsigned(r.bytes[offset]) | (unsigned(r.bytes[offset + 1]) << 8);
}

} // namespace

// Qt Test runs each private slot as a test, once per row when a slot of the same name ending in
// _data supplies rows. The simulator's state is global to the process, so the tests stay
// independent only through init(). The temporary directory, in contrast, is shared by all tests
// and keeps their files until the end.
class TestSimulator : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // Runs before every test and every data row. Zero latencies keep the tests fast unless one
    // sets its own, and draining the progress list drops reports that an earlier test did not
    // collect.
    void init()
    {
        sim::reset();
        sim::setLatencies(sim::Latencies::zero());
        takeProgress();
    }
    void cleanupTestCase() { sim::reset(); }

    // ---- Lifecycle ----

    void callsFailWithoutOpenPort()
    {
        unsigned char byte = 0;
        CaptureRawTiming record{};
        char text[256] = {};
        std::uint8_t reg = 0;
        // With no connection, each of these must report an error. The later lines then go through
        // the states one at a time: device selected, port open, port closed.
        QVERIFY(AT_HdmiRX_GetRawTimingInfo(&record) != 0);
        QVERIFY(AT_Get_Current_Input_Source(&byte) != 0);
        QVERIFY(AT_EDID_Get_EDID_mode(&byte) != 0);
        QVERIFY(AT_Get_Customer_Ver(text) != 0);
        // This call returns a length on success, so its failure shows as a negative number, not
        // merely as a nonzero one.
        QVERIFY(AT_USB_Get_iManufacturer(text, 64) < 0);
        QVERIFY(AT_GPIO_Get_Param(0, 0, &byte) != 0);
        QVERIFY(AT_System_Get_ExternalMCU_cmd(kBus, kApp, 1, &reg, 1, &byte) != 0);
        QVERIFY(burnToFlash("/nonexistent", recordProgress) != 0);
        QVERIFY(initialize() == 0 && setDevice(0, 0, UVCCAP_VENDOR_ID, UVCCAP_PRODUCT_ID_1) == 0);
        QVERIFY(AT_Get_Current_Input_Source(&byte) != 0); // selected but not open
        QCOMPARE(openPort(), 0);
        QCOMPARE(AT_Get_Current_Input_Source(&byte), 0);
        closePort();
        QVERIFY(AT_Get_Current_Input_Source(&byte) != 0);
        QVERIFY(!sim::portOpen());
    }

    // The model column is 0 for the LX-40 and 1 for the LX-20A. Values must have exactly the type
    // of their column, hence the u suffix on the literals streamed into the unsigned columns.
    void deviceIds_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<unsigned>("vid");
        QTest::addColumn<unsigned>("pid");
        QTest::addColumn<bool>("opens");
        QTest::newRow("LX-40 unit, LX-40 IDs") << 0 << UVCCAP_VENDOR_ID << UVCCAP_PRODUCT_ID_1 << true;
        QTest::newRow("LX-40 unit, LX-20A IDs") << 0 << UVCCAP_VENDOR_ID << UVCCAP_PRODUCT_ID_2 << false;
        QTest::newRow("LX-20A unit, LX-20A IDs") << 1 << UVCCAP_VENDOR_ID << UVCCAP_PRODUCT_ID_2 << true;
        QTest::newRow("LX-20A unit, LX-40 IDs") << 1 << UVCCAP_VENDOR_ID << UVCCAP_PRODUCT_ID_1 << false;
        QTest::newRow("placeholder IDs FFFF") << 0 << 0xFFFFu << 0xFFFFu << false;
        QTest::newRow("other vendor") << 0 << 0x1234u << UVCCAP_PRODUCT_ID_1 << false;
        QTest::newRow("zero IDs") << 0 << 0u << 0u << false;
    }
    // setDevice accepts only the IDs of the model being simulated. A refused setDevice must also
    // leave nothing for openPort to open, so a single expected value covers both calls and the
    // port state.
    void deviceIds()
    {
        QFETCH(int, model);
        QFETCH(unsigned, vid);
        QFETCH(unsigned, pid);
        QFETCH(bool, opens);
        sim::setModel(model == 0 ? sim::Model::LX40 : sim::Model::LX20A);
        QCOMPARE(initialize(), 0);
        QCOMPARE(setDevice(0, 0, vid, pid) == 0, opens);
        QCOMPARE(openPort() == 0, opens); // without a device set, openPort fails
        QCOMPARE(sim::portOpen(), opens);
        // No closePort comes first: uninitialize alone has to close an open port.
        uninitialize();
        QVERIFY(!sim::portOpen());
    }

    void setDeviceNeedsInitialize()
    {
        QVERIFY(setDevice(0, 0, UVCCAP_VENDOR_ID, UVCCAP_PRODUCT_ID_1) != 0);
        QVERIFY(openPort() != 0);
    }

    // ---- Capture chip state ----

    void rawTimingIs1080p60Hdmi()
    {
        QVERIFY(openUnit());
        // The totals are those of standard 1080p60: 2200 x 1125 x 60 gives a pixel clock of 148.5
        // MHz. The rate is held in hundredths, so 6000 is 60.00 Hz.
        CaptureRawTiming r{};
        QCOMPARE(AT_HdmiRX_GetRawTimingInfo(&r), 0);
        QCOMPARE(r.bytes[0] & 1, 0); // progressive
        QCOMPARE(le16(r, 2), 1125u);
        QCOMPARE(le16(r, 4), 2200u);
        QCOMPARE(le16(r, 6), 1080u);
        QCOMPARE(le16(r, 8), 1920u);
        QCOMPARE(le16(r, 14), 6000u);
        QCOMPARE(le16(r, 19), 5u);  // vertical sync pulse at the odd offset
        QCOMPARE(le16(r, 21), 44u); // horizontal sync pulse
        QCOMPARE(int(r.bytes[23]), 1); // HDMI
        // The clock is little-endian, in kHz times 1024: 148500 * 1024 is 0x09105000, stored as 00
        // 50 10 09. The top byte is widened to unsigned before the shift so that a value of 0x80
        // or more cannot reach the sign bit of an int.
        const std::uint32_t pclk = r.bytes[32] | (r.bytes[33] << 8) | (r.bytes[34] << 16) | (std::uint32_t(r.bytes[35]) << 24);
        QCOMPARE(pclk, 148500u * 1024u);
        // The source selector and the record number the inputs differently: DP is 1 here and in
        // AT_Get_Current_Input_Source, but 3 in byte 23 of the timing record.
        unsigned char dp = 1;
        QCOMPARE(AT_Input_Source_Switch(&dp), 0);
        QCOMPARE(AT_HdmiRX_GetRawTimingInfo(&r), 0);
        QCOMPARE(int(r.bytes[23]), 3); // DP
        unsigned char source = 0;
        QCOMPARE(AT_Get_Current_Input_Source(&source), 0);
        QCOMPARE(int(source), 1);
        QCOMPARE(AT_HdmiRX_Set_HPD(0), 0); // hot-plug low: no signal
        // Reading still succeeds without a signal. The loss shows in the zero sizes of the record,
        // not in the return code.
        QCOMPARE(AT_HdmiRX_GetRawTimingInfo(&r), 0);
        QCOMPARE(le16(r, 8), 0u);
    }

    void videoAndAudio()
    {
        QVERIFY(openUnit());
        uint32_t timing[3] = {};
        QCOMPARE(AT_UVC_Get_Output_Timing(timing), 0);
        QCOMPARE(timing[0], 1920u);
        QCOMPARE(timing[1], 1080u);
        QCOMPARE(timing[2], 6000u);
        int hpd = 0;
        QCOMPARE(AT_HdmiTX_Get_HPD_Status(&hpd), 0);
        QCOMPARE(hpd, 1);
        // Starting from 9, a value the device is not expected to give, exposes a call that returns
        // 0 without filling its output. Other tests preset their outputs in the same way.
        unsigned char versions[2] = {9, 9};
        QCOMPARE(AT_Get_RX_TX_HDCP_Version(versions), 0);
        QCOMPARE(int(versions[1]), 1);
        QCOMPARE(AT_SetHDMI_HDCP_OnOff(0), 0);
        QCOMPARE(AT_Get_RX_TX_HDCP_Version(versions), 0);
        QCOMPARE(int(versions[1]), 0);
        unsigned char format = 0, rate = 0, mute = 9;
        QCOMPARE(AT_Audio_Get_HdmiRX_AudioFormat(&format), 0);
        QCOMPARE(int(format), 2); // PCM
        QCOMPARE(AT_Audio_Get_HdmiRX_AudioSamplingRate(&rate), 0);
        QCOMPARE(int(rate), 7); // 48K
        QCOMPARE(AT_Audio_Set_HdmiDPRX_VolumeGain(-20), 0);
        int16_t gain = 0;
        QCOMPARE(AT_Audio_Get_HdmiDPRX_VolumeGain(&gain), 0);
        QCOMPARE(int(gain), -20);
        // This setter takes a pointer, while the volume gain setter above takes the value itself.
        // The range is checked: 7 is accepted and 100 is refused.
        int16_t hp = 7;
        QCOMPARE(AT_Audio_Set_HPOUTgain(&hp), 0);
        QCOMPARE(AT_Audio_Get_HPOUTgain(&gain), 0);
        QCOMPARE(int(gain), 7);
        hp = 100;
        QVERIFY(AT_Audio_Set_HPOUTgain(&hp) != 0);
        QCOMPARE(AT_Audio_Set_DACHP_Mute(1), 0);
        QCOMPARE(AT_Audio_Get_DACHP_Mute(&mute), 0);
        QCOMPARE(int(mute), 1);
    }

    void edidModeAndDefaultSlot()
    {
        QVERIFY(openUnit());
        unsigned char mode = 9, slot = 9;
        QCOMPARE(AT_EDID_Get_EDID_mode(&mode), 0);
        QCOMPARE(int(mode), 0);
        // Modes 0 to 3 and slots 0 to 6 are the valid ranges. Each limit is set first and the
        // value just past it is tried next, so the read that follows also proves that a refused
        // call leaves the earlier setting alone.
        QCOMPARE(AT_EDID_Set_EDID_mode(3), 0);
        QVERIFY(AT_EDID_Set_EDID_mode(4) != 0);
        QCOMPARE(AT_EDID_Get_EDID_mode(&mode), 0);
        QCOMPARE(int(mode), 3);
        QCOMPARE(AT_EDID_Flash_Set_Default_table(6), 0);
        QVERIFY(AT_EDID_Flash_Set_Default_table(7) != 0);
        QCOMPARE(AT_EDID_Flash_Get_Default_table(&slot), 0);
        QCOMPARE(int(slot), 6);
    }

    // ---- EDID tables ----

    void factorySlotsAreDistinctValidEdids()
    {
        QVERIFY(openUnit());
        std::vector<Bytes> seen;
        for (int slot = 0; slot < 7; ++slot) {
            unsigned char buf[512] = {};
            QCOMPARE(AT_EDID_Flash_Get_table(static_cast<unsigned char>(slot), buf, 512), 0);
            // Byte 126 of an EDID counts the 128-byte extension blocks after the base block, so a
            // value of 1 means 256 bytes. The 512-byte buffer has room for up to three extensions.
            const std::size_t size = 128u * (1u + buf[126]);
            QVERIFY2(sim::images::edidValid(buf, size), qPrintable(QString("slot %1").arg(slot)));
            // Only the EDID itself is kept, without the rest of the slot. Comparing it with every
            // earlier one covers all 21 pairs of the seven slots.
            const Bytes table(buf, buf + size);
            for (const Bytes &other : seen)
                QVERIFY(other != table);
            seen.push_back(table);
            QVERIFY(std::equal(table.begin(), table.end(), sim::edidSlot(slot).begin()));
        }
        unsigned char buf[512] = {};
        QCOMPARE(AT_EDID_Get_TX_table(256, buf), 0);
        QVERIFY(sim::images::edidValid(buf, 256));
        QCOMPARE(AT_EDID_DDC_Get_RX_table(256, buf), 0);
        QVERIFY(std::equal(buf, buf + 256, seen[0].begin())); // mode 0: the default slot
    }

    // Only 256, 384 and 512 are valid read sizes. The refused rows lie below, between and above
    // them.
    void edidReadSizes_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("ok");
        QTest::newRow("256") << 256 << true;
        QTest::newRow("384") << 384 << true;
        QTest::newRow("512") << 512 << true;
        QTest::newRow("128") << 128 << false;
        QTest::newRow("300") << 300 << false;
        QTest::newRow("1024") << 1024 << false;
    }
    void edidReadSizes()
    {
        QFETCH(int, size);
        QFETCH(bool, ok);
        QVERIFY(openUnit());
        // As large as the biggest size requested, so the refused 1024 row still describes memory
        // that really exists.
        unsigned char buf[1024];
        QCOMPARE(AT_EDID_Get_TX_table(size, buf) == 0, ok);
        QCOMPARE(AT_EDID_DDC_Get_RX_table(size, buf) == 0, ok);
        QCOMPARE(AT_EDID_Flash_Get_table(4, buf, size) == 0, ok);
        // The buffer holds what the last of the three calls wrote, so this checks the flash read
        // of slot 4. The slot copy is a temporary that lives until the end of the full expression,
        // long enough for the comparison.
        if (ok)
            QVERIFY(std::equal(buf, buf + size, sim::edidSlot(4).begin()));
    }

    // Unlike reads, writes take any length from 0 to 512, even one that is not a multiple of 128.
    // Length 513 and slot 7 are the first values past each limit.
    void edidSlotRoundTrip_data()
    {
        QTest::addColumn<int>("slot");
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("ok");
        QTest::newRow("slot 0, 256 bytes") << 0 << 256 << true;
        QTest::newRow("slot 3, 384 bytes") << 3 << 384 << true;
        QTest::newRow("slot 6, 512 bytes") << 6 << 512 << true;
        QTest::newRow("slot 2, 100 bytes") << 2 << 100 << true;
        QTest::newRow("slot 1, 0 bytes") << 1 << 0 << true;
        QTest::newRow("slot 5, 513 bytes") << 5 << 513 << false;
        QTest::newRow("slot 7") << 7 << 256 << false;
    }
    void edidSlotRoundTrip()
    {
        QFETCH(int, slot);
        QFETCH(int, length);
        QFETCH(bool, ok);
        QVERIFY(openUnit());
        const Bytes before = sim::edidSlot(slot);
        // Longer than the largest length tried, so the refused 513-byte write also points at
        // enough data.
        Bytes data(600);
        // The value changes with the position and repeats only after 256 bytes, so shifted or
        // swapped bytes would show.
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(0xCC ^ i); // not a zeroed or erased pattern
        QCOMPARE(AT_EDID_Flash_Set_table(static_cast<unsigned char>(slot), data.data(), length) == 0, ok);
        // A refused write must not change the slot, not even in part.
        if (!ok) {
            QCOMPARE(sim::edidSlot(slot), before);
            return;
        }
        unsigned char buf[512] = {};
        // The whole slot is read whatever length was written, so that the part after the data can
        // be checked too.
        QCOMPARE(AT_EDID_Flash_Get_table(static_cast<unsigned char>(slot), buf, 512), 0);
        QVERIFY(std::equal(data.begin(), data.begin() + length, buf));
        // For the 100-byte row this covers bytes 100 to 511. For the 0-byte row it covers the
        // whole slot: an empty write succeeds and erases it. For 512 bytes the loop does not run.
        for (int i = length; i < 512; ++i)
            QCOMPARE(int(buf[i]), 0xFF); // the rest of the slot is erased
        QCOMPARE(sim::edidSlot(slot), Bytes(buf, buf + 512));
    }

    void restoreBringsBackFactoryEdids()
    {
        QVERIFY(openUnit());
        // Taken before the overwrite, as the reference for the restored slot. The restore must
        // also bring the EDID mode back from 2 to 0.
        const Bytes factory = sim::edidSlot(2);
        unsigned char zeros[256] = {};
        QCOMPARE(AT_EDID_Flash_Set_table(2, zeros, 256), 0);
        QCOMPARE(AT_EDID_Set_EDID_mode(2), 0);
        QCOMPARE(AT_RestoreToDefault(), 0);
        QCOMPARE(sim::edidSlot(2), factory);
        unsigned char mode = 9;
        QCOMPARE(AT_EDID_Get_EDID_mode(&mode), 0);
        QCOMPARE(int(mode), 0);
    }

    // ---- I2C bus 3: EEPROM ----

    void eepromReadsBackWhatWasWritten()
    {
        QVERIFY(openUnit());
        // The first byte is the register address and the other eight are data, so the count passed
        // with it is 9 and the data lands at 0x40 to 0x47.
        unsigned char write[9] = {0x40, 0xCC, 0x33, 0xA5, 0x5A, 0x01, 0x80, 0x7F, 0xFE};
        QCOMPARE(AT_System_Send_ExternalMCU_cmd(kBus, 0x50, 9, write), 0);
        unsigned char reg = 0x40;
        unsigned char read[8] = {};
        QCOMPARE(AT_System_Get_ExternalMCU_cmd(kBus, 0x50, 1, &reg, 8, read), 0);
        QVERIFY(std::memcmp(read, write + 1, 8) == 0);
        // Reading can start inside the written range: 0x42 is the third data byte, write[3], which
        // is 0xA5.
        reg = 0x42;
        unsigned char one = 0;
        QCOMPARE(AT_System_Get_ExternalMCU_cmd(kBus, 0x50, 1, &reg, 1, &one), 0);
        QCOMPARE(int(one), 0xA5);
        const Bytes rom = sim::eeprom();
        QCOMPARE(rom.size(), std::size_t{256});
        QVERIFY(std::equal(write + 1, write + 9, rom.begin() + 0x40));
        // Sequential access wraps at the end of the 256 bytes.
        unsigned char wrap[3] = {0xFF, 0x11, 0x22};
        QCOMPARE(AT_System_Send_ExternalMCU_cmd(kBus, 0x50, 3, wrap), 0);
        QCOMPARE(int(sim::eeprom()[0xFF]), 0x11);
        QCOMPARE(int(sim::eeprom()[0x00]), 0x22);
    }

    // Addresses are in 7-bit form. 0xA0 is the EEPROM's 0x50 shifted left by one, as it appears on
    // the wire, and must not be answered.
    void busAddressing_data()
    {
        QTest::addColumn<int>("bus");
        QTest::addColumn<int>("address");
        QTest::addColumn<bool>("answers");
        QTest::newRow("bus 3, EEPROM 0x50") << 3 << 0x50 << true;
        QTest::newRow("bus 3, MCU application 0x0D") << 3 << 0x0D << true;
        QTest::newRow("bus 3, boot loader 0x43 (app running)") << 3 << 0x43 << false;
        QTest::newRow("bus 3, nobody at 0x51") << 3 << 0x51 << false;
        QTest::newRow("bus 3, nobody at 0x00") << 3 << 0x00 << false;
        QTest::newRow("bus 3, 8-bit form 0xA0") << 3 << 0xA0 << false;
        QTest::newRow("bus 2, EEPROM address") << 2 << 0x50 << false;
        QTest::newRow("bus 0, MCU address") << 0 << 0x0D << false;
    }
    // Reads and writes are both tried, since a device has to answer or ignore the two alike.
    void busAddressing()
    {
        QFETCH(int, bus);
        QFETCH(int, address);
        QFETCH(bool, answers);
        QVERIFY(openUnit());
        unsigned char reg = 0x00, value = 0;
        const auto b = static_cast<unsigned char>(bus);
        const auto a = static_cast<unsigned char>(address);
        QCOMPARE(AT_System_Get_ExternalMCU_cmd(b, a, 1, &reg, 1, &value) == 0, answers);
        unsigned char write[2] = {0x10, 0x5A};
        QCOMPARE(AT_System_Send_ExternalMCU_cmd(b, a, 2, write) == 0, answers);
    }

    // ---- GPIO ----

    void gpio()
    {
        QVERIFY(openUnit());
        for (unsigned char group = 0; group < 2; ++group) {
            for (unsigned char pin = 0; pin < 14; ++pin) {
                unsigned char before = 9;
                QCOMPARE(AT_GPIO_Get_Param(group, pin, &before), 0);
                // Has to hold before the next line, where 1 - before is a valid level only if
                // before is 0 or 1.
                QVERIFY(before <= 1);
                QCOMPARE(AT_GPIO_Set_Param(group, pin, static_cast<unsigned char>(1 - before)), 0);
                unsigned char after = 9;
                QCOMPARE(AT_GPIO_Get_Param(group, pin, &after), 0);
                QCOMPARE(int(after), 1 - before);
            }
        }
        unsigned char v = 0;
        // The first group and the first pin past the range are refused, and so is a level other
        // than 0 or 1.
        QVERIFY(AT_GPIO_Get_Param(2, 0, &v) != 0);
        QVERIFY(AT_GPIO_Get_Param(0, 14, &v) != 0);
        QVERIFY(AT_GPIO_Set_Param(0, 0, 0x1F) != 0);
    }

    // ---- Identity ----

    void identityStrings()
    {
        QVERIFY(openUnit());
        char buf[256];
        // A buffer full of nonzero bytes makes the comparison depend on the call writing its own
        // terminator; a zeroed buffer would hide a missing one.
        std::memset(buf, 0x7A, sizeof buf);
        QCOMPARE(AT_Get_Customer_Ver(buf), 0);
        QCOMPARE(QString(buf), QString::fromStdString(sim::captureVersion()));
        unsigned len = 0;
        char name[100] = {};
        QCOMPARE(AT_Get_UVC_Name(name, 100, &len), 0);
        QVERIFY(QString(name).contains("LX-40"));
        QCOMPARE(len, unsigned(std::strlen(name)));
        char text[100] = {};
        // On success the return value is the string's length without the terminator.
        const int n = AT_USB_Get_iManufacturer(text, 64);
        QVERIFY(n > 0);
        QCOMPARE(n, int(std::strlen(text)));
        QVERIFY(AT_USB_Get_iProduct(text, 64) > 0);
        QCOMPARE(QString(text), QString("LX-40"));
        QVERIFY(AT_USB_Get_iProduct(text, 2) < 0); // does not fit
    }

    void serialNumber()
    {
        QVERIFY(openUnit());
        // The blanks at both ends are deliberate: all 14 characters must come back untrimmed, and
        // the reported length leaves out the terminator.
        const char serial[] = " SN-2024-0001 ";
        QCOMPARE(AT_USB_Set_SerialNum(serial, int(std::strlen(serial))), 0);
        char buf[100] = {};
        unsigned len = 0;
        QCOMPARE(AT_USB_Get_SerialNum(buf, 100, &len), 0);
        QCOMPARE(QString(buf), QString(serial));
        QCOMPARE(len, unsigned(std::strlen(serial)));
        QVERIFY(AT_USB_Set_SerialNum(serial, 0) != 0);
    }

    void burnHdcpReadsTheFile()
    {
        QVERIFY(openUnit());
        // A failed burn must leave the key store empty, so this comes before the burn that
        // succeeds.
        QVERIFY(burnHDCP(qPrintable(m_dir.filePath("missing.bin"))) != 0);
        QVERIFY(sim::hdcpKey().empty());
        const Bytes key(308, 0xC3);
        writeFile(m_dir.filePath("key.bin"), key);
        QCOMPARE(burnHDCP(qPrintable(m_dir.filePath("key.bin"))), 0);
        QCOMPARE(sim::hdcpKey(), key);
        // The reboot call must leave the port open.
        QCOMPARE(AT_Set_System_Reboot(), 0);
        QVERIFY(sim::portOpen());
    }

    // ---- Capture burn ----

    void burnReportsRisingProgressToExactly100()
    {
        sim::Latencies l = sim::Latencies::zero();
        l.captureBurn = std::chrono::milliseconds(300);
        sim::setLatencies(l);
        QVERIFY(openUnit());
        const QString path = m_dir.filePath("cap.img");
        writeFile(path, sim::images::makeCaptureImage("LX-40", "V9.99.0042", 4096));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(burnToFlash(path.toUtf8().constData(), recordProgress), 0);
        // The bound sits a little under the 300 ms latency so that timer rounding cannot fail the
        // test.
        QVERIFY(timer.elapsed() >= 250);
        const std::vector<float> progress = takeProgress();
        QVERIFY(progress.size() > 10);
        for (std::size_t i = 1; i < progress.size(); ++i)
            QVERIFY2(progress[i] >= progress[i - 1], "progress went backwards");
        QCOMPARE(progress.back(), 100.0f);
        // Progress may repeat a value on its way up, but 100 comes exactly once, as the last
        // report. The exact comparison works because 100 has an exact float representation.
        QCOMPARE(std::count(progress.begin(), progress.end(), 100.0f), std::ptrdiff_t{1});
        char version[256] = {};
        // The new version is read over the port that was opened before the burn, so the connection
        // has to survive it.
        QCOMPARE(AT_Get_Customer_Ver(version), 0);
        QCOMPARE(QString(version), QString("V9.99.0042"));
    }

    // The "." row resolves to the temporary directory itself, a path that exists but cannot be
    // read as an image.
    void burnFailsAtOnce_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("missing file") << "missing.img";
        QTest::newRow("not a capture image") << "foreign.img";
        QTest::newRow("directory") << ".";
    }
    void burnFailsAtOnce()
    {
        QFETCH(QString, file);
        // A burn that slept its latency before failing would outlast the
        // generous wait below by far.
        sim::Latencies l = sim::Latencies::zero();
        // Ten times the 60-second wait below, so a burn that sleeps first is reported as a failure
        // long before it would end.
        l.captureBurn = std::chrono::seconds(600);
        sim::setLatencies(l);
        QVERIFY(openUnit());
        writeFile(m_dir.filePath("foreign.img"), Bytes(1000, 0x41));
        const std::string before = sim::captureVersion();
        // The lambda copies this string, because after a timeout the detached thread may still be
        // using the path when the test function has returned.
        const std::string path = m_dir.filePath(file).toStdString();
        // A future from a packaged_task does not block in its destructor, while one from
        // std::async would wait there for the burn and defeat the timeout.
        std::packaged_task<int()> burn([path] { return burnToFlash(path.c_str(), recordProgress); });
        std::future<int> result = burn.get_future();
        std::thread(std::move(burn)).detach();
        QVERIFY2(result.wait_for(std::chrono::seconds(60)) == std::future_status::ready, "the burn waited its latency");
        QVERIFY(result.get() != 0);
        QVERIFY(takeProgress().empty());
        QCOMPARE(sim::captureVersion(), before);
    }

    void burnFailsAtChosenPercent()
    {
        QVERIFY(openUnit());
        const QString path = m_dir.filePath("cap20.img");
        // After a reset the unit is an LX-40, yet this LX-20A image burns successfully at the end:
        // the burn does not match the image's model to the unit's.
        writeFile(path, sim::images::makeCaptureImage("LX-20A", "V2.02.0001", 100));
        const std::string before = sim::captureVersion();
        sim::failBurnAtPercent(40);
        QVERIFY(burnToFlash(path.toUtf8().constData(), recordProgress) != 0);
        const std::vector<float> progress = takeProgress();
        // At least one report has to arrive, which tells a failure midway from one that happens
        // before the burn starts. The version changes only when a burn completes.
        QVERIFY(!progress.empty());
        QVERIFY(progress.back() < 40.0f);
        QCOMPARE(sim::captureVersion(), before);
        QCOMPARE(burnToFlash(path.toUtf8().constData(), recordProgress), 0); // one-shot
        QCOMPARE(sim::captureVersion(), std::string("V2.02.0001"));
    }

    // ---- Faults ----

    void failCallNTimes()
    {
        // Unknown operation names are refused, so a misspelt name in a test does not pass
        // unnoticed as a fault that never fires.
        QVERIFY(!sim::failCall("noSuchOperation"));
        QVERIFY(sim::failCall("openPort", 2));
        QCOMPARE(initialize(), 0);
        QCOMPARE(setDevice(0, 0, UVCCAP_VENDOR_ID, UVCCAP_PRODUCT_ID_1), 0);
        QVERIFY(openPort() != 0);
        QVERIFY(openPort() != 0);
        QCOMPARE(openPort(), 0);
        // Calls that were made to fail are counted too: two failures and one success make three.
        QCOMPARE(sim::callCount("openPort"), std::uint64_t{3});
        QVERIFY(sim::failCall("AT_USB_Get_iProduct"));
        char text[100];
        // An injected fault follows the convention of the call it hits: this one returns a length,
        // so the failure is -1.
        QCOMPARE(AT_USB_Get_iProduct(text, 64), -1);
        QVERIFY(AT_USB_Get_iProduct(text, 64) > 0);
        // Two faults on openPort and one on AT_USB_Get_iProduct, whose count was left at its
        // default of one. The refused name adds nothing.
        QCOMPARE(sim::counters().faultsInjected, std::uint64_t{3});
    }

    void unplugNowAndReplug()
    {
        QVERIFY(openUnit());
        sim::unplug();
        unsigned char v = 0;
        QVERIFY(AT_Get_Current_Input_Source(&v) != 0);
        QVERIFY(setDevice(0, 0, UVCCAP_VENDOR_ID, UVCCAP_PRODUCT_ID_1) != 0);
        QVERIFY(openPort() != 0);
        sim::replug();
        QVERIFY(AT_Get_Current_Input_Source(&v) != 0); // connect again first
        QVERIFY(openUnit());
        QCOMPARE(AT_Get_Current_Input_Source(&v), 0);
    }

    void unplugAfterChannelCalls()
    {
        QVERIFY(openUnit());
        // The call that uses up the count still succeeds: both reads below return data, and the
        // device is gone only after the second.
        sim::unplugAfterChannelCalls(2);
        std::uint8_t v = 0;
        QCOMPARE(readReg(kApp, 0x00, &v), 0);
        QCOMPARE(readReg(kApp, 0x02, &v), 0);
        QVERIFY(!sim::pluggedIn());
        QVERIFY(readReg(kApp, 0x00, &v) != 0);
    }

    void resetRestoresPowerOnState()
    {
        QVERIFY(openUnit());
        // Changes EEPROM byte 0, and the next lines change the MCU family, so the checks after the
        // reset compare against state that really was different.
        unsigned char write[2] = {0x00, 0x99};
        QCOMPARE(AT_System_Send_ExternalMCU_cmd(kBus, 0x50, 2, write), 0);
        sim::setMcuFamily(0x76);
        sim::reset();
        QVERIFY(!sim::portOpen());
        QCOMPARE(int(sim::mcuFamily()), 0x32);
        QCOMPARE(sim::model(), sim::Model::LX40);
        QCOMPARE(int(sim::eeprom()[0]), int('U'));
        // The sim:: queries made since the reset do not count as calls; only the device functions
        // do.
        QCOMPARE(sim::counters().calls, std::uint64_t{0});
    }

    // ---- tools/uvccap-make-samples ----

    void sampleFiles()
    {
        // The build has to place the tool in the same directory as this test's executable.
        const QString tool = QCoreApplication::applicationDirPath() + "/uvccap-make-samples";
        QVERIFY2(QFileInfo::exists(tool), qPrintable(tool));
        const QString out = m_dir.filePath("samples");
        QCOMPARE(QProcess::execute(tool, {out}), 0);
        // Returns an empty vector when the file cannot be opened, so a missing sample fails at the
        // size or content checks below.
        auto load = [&](const char *name) {
            QFile f(out + "/" + name);
            if (!f.open(QIODevice::ReadOnly))
                return Bytes{};
            const QByteArray data = f.readAll();
            return Bytes(data.begin(), data.end());
        };
        struct Mcu { const char *name; std::size_t size; int version; };
        for (const Mcu &m : {Mcu{"mcu_32_v1.3.bin", 65536, 0x13}, Mcu{"mcu_32_v2.0.bin", 65536, 0x20},
                             Mcu{"mcu_76_v1.3.bin", 16384, 0x13}, Mcu{"mcu_76_v2.0.bin", 16384, 0x20}}) {
            const Bytes image = load(m.name);
            // Must come before the next line: a failed QCOMPARE leaves the function, so byte 0x1C
            // is never read from an empty image.
            QCOMPARE(image.size(), m.size);
            // The version byte holds the major number in its high half and the minor in its low
            // half: v1.3 is 0x13.
            QCOMPARE(int(image[0x1C]), m.version);
            // No 64-byte block may be all 0x00 or all 0xFF. Both image sizes are multiples of 64
            // (1024 and 256 blocks), so the last block ends exactly at the end of the image.
            for (std::size_t p = 0; p < image.size(); p += 64) {
                const bool zero = std::all_of(image.begin() + p, image.begin() + p + 64, [](auto b) { return b == 0; });
                const bool erased = std::all_of(image.begin() + p, image.begin() + p + 64, [](auto b) { return b == 0xFF; });
                QVERIFY(!zero && !erased);
            }
        }
        struct Cap { const char *name; const char *model; const char *version; const char *notModel; };
        for (const Cap &c : {Cap{"capture_LX-40_V1.03.0001.img", "LX-40", "V1.03.0001", "LX-20"},
                             Cap{"capture_LX-20A_V2.02.0001.img", "LX-20A", "V2.02.0001", "LX-40"}}) {
            const Bytes file = load(c.name);
            // Built with an explicit length, so zero bytes in the image do not cut the search
            // short.
            const QByteArray bytes(reinterpret_cast<const char *>(file.data()), int(file.size()));
            QVERIFY(bytes.contains(c.model));
            QVERIFY(!bytes.contains(c.notModel));
            sim::images::CaptureImageInfo info;
            QVERIFY(sim::images::parseCaptureImage(file, &info));
            QCOMPARE(info.version, std::string(c.version));
        }
        for (const char *name : {"edid_256.bin", "edid_384.bin", "edid_512.bin"}) {
            const Bytes edid = load(name);
            QVERIFY2(sim::images::edidValid(edid.data(), edid.size()), name);
            // The expected size comes from the file name: three characters from position 5 of
            // edid_256.bin are 256.
            QCOMPARE(QString::number(edid.size()), QString(name).mid(5, 3));
        }
        QVERIFY(!load("hdcp_key.bin").empty());
    }

    // ---- Two threads ----

    // A worker drives the channel while the "GUI thread" uses the device.
    // What is asserted is the order of events, never a time: the bus is first
    // come, first served, so a channel call waits at most for the transaction
    // the worker has under way and the one it may have asked for just before,
    // never for a third; the latencies are long only so that a thread of this
    // test descheduled on a loaded machine cannot blur that order.
    // (bench: uvccap-sim-bench measures the waits in time.)
    void twoThreads()
    {
        sim::Latencies l = sim::Latencies::zero();
        l.sdkCall = std::chrono::microseconds(200);
        l.channelTransaction = std::chrono::milliseconds(300);
        sim::setLatencies(l);
        QVERIFY(openUnit());
        std::atomic<bool> stop{false};
        // The worker counts its failures instead of asserting, since a QVERIFY in the lambda would
        // return only from the lambda. The total is checked after the join.
        std::atomic<int> workerFailures{0};
        // started goes up just before a transaction and finished just after it, so they differ by
        // one while the worker is inside a call and are equal between calls.
        std::atomic<int> started{0}, finished{0};
        std::thread worker([&] {
            unsigned char reg = 0x00;
            while (!stop) {
                unsigned char v = 0;
                ++started;
                if (AT_System_Get_ExternalMCU_cmd(kBus, kApp, 1, &reg, 1, &v) != 0 || v != 0x32)
                    ++workerFailures;
                ++finished;
                unsigned char w[3] = {0x80, 0x12, 0x34};
                ++started;
                if (AT_System_Send_ExternalMCU_cmd(kBus, 0x50, 3, w) != 0)
                    ++workerFailures;
                ++finished;
            }
        });
        for (int i = 0; i < 4; ++i) {
            while (started.load() == finished.load())
                std::this_thread::yield(); // until the worker is inside a transaction
            // Example: with the worker inside its fifth transaction this reads 5. The fifth and a
            // sixth may finish before this thread is served, so finished may reach 6; 7 would mean
            // that a third one went ahead.
            const int askedAt = started.load();
            unsigned char byte = 0;
            std::uint8_t version = 0;
            QCOMPARE(AT_Get_Current_Input_Source(&byte), 0);
            QCOMPARE(readReg(kApp, 0x02, &version), 0);
            QCOMPARE(int(version), 0x10);
            const int doneBy = finished.load();
            QVERIFY2(doneBy <= askedAt + 1, qPrintable(QString("the worker finished %1 transactions while one "
                                                               "channel call of this thread waited")
                                                           .arg(doneBy - askedAt + 1)));
        }
        // The worker checks the flag only once per round, so the join may wait for both the read
        // and the write of its last round.
        stop = true;
        worker.join();
        QCOMPARE(workerFailures.load(), 0);
    }

    // A burn holds no lock while it reports progress or sleeps: with the
    // burn stopped inside its progress callback, another thread's call ends.
    void callDuringBurn()
    {
        const QString path = m_dir.filePath("thread.img");
        writeFile(path, sim::images::makeCaptureImage("LX-40", "V1.50", 10));
        sim::Latencies l = sim::Latencies::zero();
        l.captureBurn = std::chrono::milliseconds(400);
        sim::setLatencies(l);
        QVERIFY(openUnit());
        // Set before the burner thread is created, so its callback is sure to see the flag at the
        // first report.
        g_holdBurn = true;
        std::thread burner([&] { burnToFlash(path.toUtf8().constData(), holdingProgress); });
        // Without this wait the call below could finish before the burn had begun and would prove
        // nothing.
        QVERIFY(waitFor(g_burnHeld));
        std::packaged_task<int()> call([] {
            unsigned char byte = 0;
            return AT_Get_Current_Input_Source(&byte);
        });
        std::future<int> result = call.get_future();
        std::thread caller(std::move(call));
        // The outcome is stored rather than asserted here, because a failed check returns at once,
        // and destroying a thread that was not joined ends the process.
        const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // Comes before both joins: the burner waits for it, and so would the caller if its call
        // were blocked by the burn.
        releaseBurn();
        caller.join();
        burner.join();
        QVERIFY2(ended, "a call waited for the burn");
        QCOMPARE(result.get(), 0);
        // Read after the burner was joined: a burn that was held and then released must still
        // complete and install its version.
        QCOMPARE(sim::captureVersion(), std::string("V1.50"));
    }
};

// Creates a QCoreApplication, so the tests need no display, and sampleFiles() can ask for the
// application's directory.
QTEST_GUILESS_MAIN(TestSimulator)
#include "test_simulator.moc"
