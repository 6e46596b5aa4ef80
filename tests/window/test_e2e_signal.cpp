// End to end on the simulated device: connect through the window with the
// real library binding and read the input timing on "RX Info".
#include "test_support.h"

#include "sdk/capture_sdk.h"
#include "core/device/models.h"
#include "simulator/sim_control.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <cstring>

// Called directly, beside the binding, to see the record the device hands out.
extern "C" int AT_HdmiRX_GetRawTimingInfo(CaptureRawTiming *record);

namespace {
// Pairs by position with kFullHd60 below: both lists hold 21 entries, so a label added, dropped or
// moved here needs the same change there.
const QStringList kValueLabels{"label_SCAN", "label_HTotal", "label_VTotal", "label_HActive", "label_VActive",
                               "label_HS", "label_VS", "label_HFreq", "label_VFreq", "label_TMDS",
                               "label_PCLK1024", "label_HSP", "label_VSP", "label_HDMI_MODE", "label_CS",
                               "label_CD", "label_CR", "label_CM", "label_CM2", "label_HDCP", "label_HDR"};

// The simulated source: 1920x1080p60 over HDMI, RGB 8 bit full range, SDR, HDCP 1.4.
const QStringList kFullHd60{"progressive", "2200", "1125", "1920", "1080", "192", "41", "6750", "6000",
                            "14850", "152064000", "44", "5", "HDMI 1.4/2.0", "RGB", "8bit", "full", "0", "0",
                            "HDCP1.3/1.4", "SDR"};

// Low byte first: 2200 is 0x0898, stored as 0x98 then 0x08. Reading byte by byte also works at odd
// offsets. offset + 1 must still lie inside the record.
quint16 le16(const CaptureRawTiming &r, int offset) { return quint16(r.bytes[offset] | (r.bytes[offset + 1] << 8)); }

QStringList labelTexts(MainWindow &window)
{
    QStringList texts;
    // The Latin-1 copy of the name is a temporary that lives until the end of the statement, long
    // enough for the lookup to use its pointer.
    for (const QString &name : kValueLabels)
        texts << widget<QLabel>(window, name.toLatin1().constData())->text();
    return texts;
}

QString message(MainWindow &window) { return widget<QLabel>(window, "LB_Message")->text(); }
void click(MainWindow &window, const char *button)
{
    QTest::mouseClick(widget<QPushButton>(window, button), Qt::LeftButton);
}
} // namespace

class TestE2eSignal : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void connectAndReadFillsEveryLabel();
    void titleNamesTheSimulatedDevice();
    void readBeforeConnectTouchesNoDevice();
    void failedReadKeepsTheLastTiming();
};

// The simulator and the stored ids outlast a single test, so both are reset here. Otherwise calls
// counted or ids stored by one test would show up in the next.
void TestE2eSignal::init()
{
    sim::setLatencies(sim::Latencies::zero());
    sim::reset();
    device::storedIds() = device::StoredIds{};
}

void TestE2eSignal::cleanup()
{
    device::storedIds() = device::StoredIds{};
}

// The simulated unit's values look like a real one's: once the SDK library
// is loaded, the window's title says which it is.
void TestE2eSignal::titleNamesTheSimulatedDevice()
{
    MainWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("UVC Capture v1.03"));
    sim::unplug();
    click(window, "BN_Connect");
    QCOMPARE(message(window), QStringLiteral("set Port...[Fail]"));
    QCOMPARE(window.windowTitle(), QStringLiteral("UVC Capture v1.03 (simulated device)"));
    sim::replug();
    click(window, "BN_Connect");
    QCOMPARE(message(window), QStringLiteral("Device Connected"));
    QCOMPARE(window.windowTitle(), QStringLiteral("UVC Capture v1.03 (simulated device)"));
}

void TestE2eSignal::connectAndReadFillsEveryLabel()
{
    MainWindow window;
    click(window, "BN_Connect");
    QCOMPARE(message(window), QStringLiteral("Device Connected"));

    click(window, "BN_Info_Read");

    QCOMPARE(message(window), QStringLiteral("HdmiRX_GetRawTimingInfo  [OK]"));
    // Checked before the test calls the same function itself further down, so the count of 1 comes
    // from the click alone.
    QCOMPARE(sim::callCount("AT_HdmiRX_GetRawTimingInfo"), std::uint64_t(1));
    QCOMPARE(labelTexts(window), kFullHd60);

    // The record the device holds is the one the expected texts describe,
    // including the sync pulses at their odd offsets.
    CaptureRawTiming raw;
    // A field the call leaves unwritten would read 0xCCCC, which is 52428 and matches none of the
    // values expected below.
    std::memset(raw.bytes, 0xCC, sizeof raw.bytes);
    QCOMPARE(AT_HdmiRX_GetRawTimingInfo(&raw), 0);
    QCOMPARE(le16(raw, 4), quint16(2200));
    QCOMPARE(le16(raw, 2), quint16(1125));
    QCOMPARE(le16(raw, 8), quint16(1920));
    QCOMPARE(le16(raw, 6), quint16(1080));
    // The vertical value comes before the horizontal one, as with the totals at 2 and 4 and the
    // active sizes at 6 and 8.
    QCOMPARE(le16(raw, 19), quint16(5));
    QCOMPARE(le16(raw, 21), quint16(44));
    // Widened before shifting, because a plain byte would become a signed int and a shift by 24
    // could reach its sign bit.
    const quint32 pixelClock = quint32(raw.bytes[32]) | (quint32(raw.bytes[33]) << 8) | (quint32(raw.bytes[34]) << 16)
        | (quint32(raw.bytes[35]) << 24);
    // 148500 * 1024 = 152064000, the number expected in label_PCLK1024. It fits in 32 bits.
    QCOMPARE(pixelClock, 148500u * 1024u);
}

void TestE2eSignal::readBeforeConnectTouchesNoDevice()
{
    MainWindow window;

    click(window, "BN_Info_Read");

    QCOMPARE(sim::counters().calls, std::uint64_t(0));
    // One "N/A" per label, sized from the list so that it follows a change there.
    QCOMPARE(labelTexts(window), QStringList(QVector<QString>(kValueLabels.size(), "N/A").toList()));
    QCOMPARE(message(window), QString());
}

void TestE2eSignal::failedReadKeepsTheLastTiming()
{
    MainWindow window;
    click(window, "BN_Connect");
    click(window, "BN_Info_Read");
    QCOMPARE(labelTexts(window), kFullHd60);

    // A good read comes first so that the labels hold values the failed one could lose. The check
    // stops the test if the failure could not be set up.
    QVERIFY(sim::failCall("AT_HdmiRX_GetRawTimingInfo"));
    click(window, "BN_Info_Read");

    QCOMPARE(message(window), QStringLiteral("HdmiRX_GetRawTimingInfo  [fail]"));
    QCOMPARE(labelTexts(window), kFullHd60);
}

QTEST_MAIN(TestE2eSignal)
#include "test_e2e_signal.moc"
