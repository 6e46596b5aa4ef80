// The RX Info page: decoding the raw timing record and the Read button.
#include "fake_sdk.h"
#include "test_support.h"

#include "core/signal/rx_timing.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <cstring>

namespace {
// Names the SDK read both when a test scripts the record it delivers and when it scripts a failing
// return code, so the two settings act on the same call.
const char *const kReadOp = "AT_HdmiRX_GetRawTimingInfo";

// The value labels in the order the page fills them.
const QStringList kValueLabels{"label_SCAN", "label_HTotal", "label_VTotal", "label_HActive", "label_VActive",
                               "label_HS", "label_VS", "label_HFreq", "label_VFreq", "label_TMDS",
                               "label_PCLK1024", "label_HSP", "label_VSP", "label_HDMI_MODE", "label_CS",
                               "label_CD", "label_CR", "label_CM", "label_CM2", "label_HDCP", "label_HDR"};

// Builds a record byte by byte, as the device lays it out. Unused and unset
// bytes hold 0xA5, which no field decodes to by accident.
class Record {
public:
    // The last field starts at 32 and takes four bytes, 32 to 35, which gives the length of 36.
    Record() : m_bytes(36, char(0xA5)) {}
    // Offsets run from 0 to 35. Returning the record itself lets calls chain, and a later write to
    // an offset replaces an earlier one; the table rows use that to change single fields of
    // fullHd().
    Record &u8(int offset, quint8 value)
    {
        m_bytes[offset] = char(value);
        return *this;
    }
    // Low byte first: 2200 is 0x0898, so u16(4, 2200) puts 0x98 at offset 4 and 0x08 at offset 5.
    // The offset may be odd, since the value is written as two single bytes.
    Record &u16(int offset, quint16 value) { return u8(offset, quint8(value)).u8(offset + 1, quint8(value >> 8)); }
    // The low half goes first, each half again low byte first. 152064000 is 0x09105000, so offsets
    // 32 to 35 get 0x00, 0x50, 0x10, 0x09.
    Record &u32(int offset, quint32 value) { return u16(offset, quint16(value)).u16(offset + 2, quint16(value >> 16)); }
    QByteArray bytes() const { return m_bytes; }
    // Gives the record in the form the decoder takes, while bytes() serves the fake SDK. The copy
    // length comes from the SDK struct, so the 36 bytes held here must cover it.
    CaptureRawTiming raw() const
    {
        CaptureRawTiming r;
        std::memcpy(r.bytes, m_bytes.constData(), sizeof r.bytes);
        return r;
    }

private:
    QByteArray m_bytes;
};

// A 1080p60 HDMI signal; each field distinct from its pair and its neighbours.
Record fullHd()
{
    // Byte 1 is left at its 0xA5 filler, so the expected texts also show that it reaches no label.
    // The chain yields a reference to a temporary, which is copied into the return value before
    // the temporary goes.
    return Record()
        .u8(0, 0x00)
        .u16(2, 1125)       // vertical total
        .u16(4, 2200)       // horizontal total
        .u16(6, 1080)       // vertical active
        .u16(8, 1920)       // horizontal active
        .u16(10, 41)        // vertical start
        .u16(12, 192)       // horizontal start
        .u16(14, 60)        // vertical frequency
        .u16(16, 675)       // horizontal frequency
        .u8(18, 0x00)       // SDR
        .u16(19, 5)         // vertical sync pulse
        .u16(21, 44)        // horizontal sync pulse
        .u8(23, 1)          // HDMI 1.4/2.0
        .u8(24, 1)          // 10bit
        .u8(25, 2)          // YUV444
        .u8(26, 2)          // full
        .u8(27, 3)          // colorimetry
        .u8(28, 6)          // extended colorimetry
        .u8(29, 2)          // HDCP2.2/2.3
        .u16(30, 14850)     // TMDS clock
        .u32(32, 152064000); // 148.5 MHz x 1024
}

// Follows the order of kValueLabels, which puts each horizontal value before its vertical one,
// while the record stores the vertical one first. Numbers appear as stored, without scaling or
// units: 675 and 14850 stay as they are.
const QStringList kFullHdTexts{"progressive", "2200", "1125", "1920", "1080", "192", "41", "675", "60",
                               "14850", "152064000", "44", "5", "HDMI 1.4/2.0", "YUV444", "10bit",
                               "full", "3", "6", "HDCP2.2/2.3", "SDR"};

// Reads the labels in the order of kValueLabels, so a whole page compares with one expected list
// and a swapped pair shows up as a difference.
QStringList labelTexts(MainWindow &window)
{
    QStringList texts;
    for (const QString &name : kValueLabels)
        texts << widget<QLabel>(window, name.toLatin1().constData())->text();
    return texts;
}

// The page as it stands before any read has succeeded, one entry for each label.
QStringList allNotAvailable()
{
    return QStringList(QVector<QString>(kValueLabels.size(), QStringLiteral("N/A")).toList());
}

QString message(MainWindow &window) { return widget<QLabel>(window, "LB_Message")->text(); }

void clickRead(MainWindow &window) { QTest::mouseClick(widget<QPushButton>(window, "BN_Info_Read"), Qt::LeftButton); }

// Clears the calls made while connecting, so a test that follows sees only those of its own click.
// A failed QCOMPARE leaves just this helper: the test is marked as failed, but its caller runs on.
void connectDevice(MainWindow &window, FakeSdk &fake)
{
    QTest::mouseClick(widget<QPushButton>(window, "BN_Connect"), Qt::LeftButton);
    QCOMPARE(message(window), QStringLiteral("Device Connected"));
    fake.clearCalls();
}
} // namespace

// Qt Test runs a function ending in _data first and then calls its partner once for each row, with
// a fresh fake and window each time because they are locals.
class TestRxTiming : public QObject {
    Q_OBJECT

private slots:
    void decodesEveryFieldByOffset();
    void decodesUnsignedMaxima();

    void readFillsEveryLabel_data();
    void readFillsEveryLabel();
    void syncPulsesAtOddOffsetsInTheirOwnLabels();
    void notConnectedPressDoesNothing_data();
    void notConnectedPressDoesNothing();
    void failedReadKeepsLabels_data();
    void failedReadKeepsLabels();
};

// From offset 2 on, each byte holds its own offset minus one, so a wrong result tells which bytes
// were read. The horizontal total at 4 and 5, for example, holds 0x03 and 0x04 and must give
// 0x0403.
void TestRxTiming::decodesEveryFieldByOffset()
{
    // Both bytes of every multi-byte field differ, so a wrong offset or byte order shows.
    const Record record = Record()
                              .u8(0, 0x03)
                              .u8(1, 0x7E)
                              .u16(2, 0x0201)
                              .u16(4, 0x0403)
                              .u16(6, 0x0605)
                              .u16(8, 0x0807)
                              .u16(10, 0x0A09)
                              .u16(12, 0x0C0B)
                              .u16(14, 0x0E0D)
                              .u16(16, 0x100F)
                              .u8(18, 0x11)
                              .u16(19, 0x1312)
                              .u16(21, 0x1514)
                              .u8(23, 0x16)
                              .u8(24, 0x17)
                              .u8(25, 0x18)
                              .u8(26, 0x19)
                              .u8(27, 0x1A)
                              .u8(28, 0x1B)
                              .u8(29, 0x1C)
                              .u16(30, 0x1E1D)
                              .u32(32, 0x2221201F);
    const sig::RxTiming t = sig::decodeRawTiming(record.raw());
    // The decoder keeps the whole scan byte, both bits set here; reducing it to bit 0 happens
    // later, when the label text is chosen.
    QCOMPARE(t.scanFlags, quint8(0x03));
    QCOMPARE(t.verticalTotal, quint16(0x0201));
    QCOMPARE(t.horizontalTotal, quint16(0x0403));
    QCOMPARE(t.verticalActive, quint16(0x0605));
    QCOMPARE(t.horizontalActive, quint16(0x0807));
    QCOMPARE(t.verticalStart, quint16(0x0A09));
    QCOMPARE(t.horizontalStart, quint16(0x0C0B));
    QCOMPARE(t.verticalFrequency, quint16(0x0E0D));
    QCOMPARE(t.horizontalFrequency, quint16(0x100F));
    // Coded fields come out as plain numbers even when no text belongs to them, so an unknown code
    // is not an error at this stage.
    QCOMPARE(t.hdrMode, quint8(0x11));
    QCOMPARE(t.verticalSyncPulse, quint16(0x1312));
    QCOMPARE(t.horizontalSyncPulse, quint16(0x1514));
    QCOMPARE(t.hdmiMode, quint8(0x16));
    QCOMPARE(t.colourDepth, quint8(0x17));
    QCOMPARE(t.colourSpace, quint8(0x18));
    QCOMPARE(t.colourRange, quint8(0x19));
    QCOMPARE(t.colorimetry, quint8(0x1A));
    QCOMPARE(t.extendedColorimetry, quint8(0x1B));
    QCOMPARE(t.hdcp, quint8(0x1C));
    QCOMPARE(t.tmdsClock, quint16(0x1E1D));
    QCOMPARE(t.pixelClockX1024, quint32(0x2221201F));
}

// With every bit set, a two-byte field must reach 65535 and the four-byte clock 4294967295, the
// limits of their unsigned types.
void TestRxTiming::decodesUnsignedMaxima()
{
    CaptureRawTiming raw;
    std::memset(raw.bytes, 0xFF, sizeof raw.bytes);
    const sig::RxTiming t = sig::decodeRawTiming(raw);
    QCOMPARE(t.verticalSyncPulse, quint16(65535));
    QCOMPARE(t.tmdsClock, quint16(65535));
    QCOMPARE(t.pixelClockX1024, quint32(4294967295u));
}

void TestRxTiming::readFillsEveryLabel_data()
{
    // Each row pairs the 36 raw bytes with 21 texts in the order of kValueLabels.
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("1080p60 HDMI") << fullHd().bytes() << kFullHdTexts;

    // The fallback of each table, and only bit 0 of the scan byte counts.
    QTest::newRow("codes outside the tables")
        << fullHd().u8(0, 0x02).u8(18, 0x21).u8(23, 4).u8(24, 4).u8(25, 4).u8(26, 3).u8(29, 3).bytes()
        << QStringList{"progressive", "2200", "1125", "1920", "1080", "192", "41", "675", "60",
                       "14850", "152064000", "44", "5", "Unknow", "YUV400", "6bit",
                       "Unknow", "3", "6", "HDCP Off", "Unknow"};

    // Scan byte 0x03 has bit 0 set and so reads as interlaced, unlike 0x02 in the row before. HDR
    // code 0x11 shares its low four bits with that row's 0x21, yet only 0x11 means HLG.
    QTest::newRow("interlaced HLG") << fullHd().u8(0, 0x03).u8(18, 0x11).bytes()
                                    << QStringList{"interlace", "2200", "1125", "1920", "1080", "192", "41",
                                                   "675", "60", "14850", "152064000", "44", "5",
                                                   "HDMI 1.4/2.0", "YUV444", "10bit", "full", "3", "6",
                                                   "HDCP2.2/2.3", "HLG"};

    // Decimal fields are unsigned: every bit set is the largest value, never negative.
    QTest::newRow("every bit set") << QByteArray(36, char(0xFF))
                                   << QStringList{"interlace", "65535", "65535", "65535", "65535", "65535",
                                                  "65535", "65535", "65535", "65535", "4294967295", "65535",
                                                  "65535", "Unknow", "YUV400", "6bit", "Unknow", "255",
                                                  "255", "HDCP Off", "Unknow"};

    // Without an input the device reports zeros: no signal is decoded from them.
    const QStringList noSignal(QVector<QString>(kValueLabels.size(), QStringLiteral("No signal")).toList());
    // Zero is also a valid code in several tables, so without this case an unplugged input would
    // read as DVI, RGB and 8bit.
    QTest::newRow("all zeros: no input") << QByteArray(36, '\0') << noSignal;
    // A real signal keeps its labels whatever its other fields are.
    QByteArray pixelClockOnly(36, '\0');
    pixelClockOnly[33] = char(0x04); // 1024, little-endian
    // One nonzero byte is enough to count as a signal. The remaining zeros are then decoded
    // normally, as numbers or as the first entry of each table.
    QTest::newRow("zeros but a pixel clock") << pixelClockOnly
                                             << QStringList{"progressive", "0", "0", "0", "0", "0", "0", "0", "0",
                                                            "0", "1024", "0", "0", "DVI", "RGB", "8bit",
                                                            "default", "0", "0", "None", "SDR"};
}

void TestRxTiming::readFillsEveryLabel()
{
    QFETCH(QByteArray, record);
    QFETCH(QStringList, texts);
    FakeSdk fake;
    // Declared after the fake and before the window: locals are destroyed in reverse order, so the
    // window goes while the scope and the fake still exist.
    SdkScope scope(&fake);
    MainWindow window;
    connectDevice(window, fake);
    fake.setOutput(kReadOp, record);

    clickRead(window);

    // One click, one read: the by-name connection is made once.
    QCOMPARE(fake.callTexts(), QStringList{"AT_HdmiRX_GetRawTimingInfo()"});
    QCOMPARE(labelTexts(window), texts);
    // The comparison is exact, including the two spaces before the bracket and the missing AT_
    // prefix.
    QCOMPARE(message(window), QStringLiteral("HdmiRX_GetRawTimingInfo  [OK]"));
}

void TestRxTiming::syncPulsesAtOddOffsetsInTheirOwnLabels()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    connectDevice(window, fake);
    // Neighbours at 18 and 23 are zero: a pulse read one byte off would pick them up.
    fake.setOutput(kReadOp, Record().u8(18, 0).u16(19, 0x1234).u16(21, 0x5678).u8(23, 0).bytes());

    clickRead(window);

    // 0x1234 is 4660 and 0x5678 is 22136. Read from 18 instead of 19, the vertical pulse would be
    // 0x3400, or 13312; read from 20, it would be 0x7812, or 30738.
    QCOMPARE(widget<QLabel>(window, "label_VSP")->text(), QStringLiteral("4660"));
    QCOMPARE(widget<QLabel>(window, "label_HSP")->text(), QStringLiteral("22136"));
    QCOMPARE(widget<QLabel>(window, "label_HDR")->text(), QStringLiteral("SDR"));
    QCOMPARE(widget<QLabel>(window, "label_HDMI_MODE")->text(), QStringLiteral("DVI"));
}

void TestRxTiming::notConnectedPressDoesNothing_data()
{
    // The text selects the steps that the test takes before the press; it is not shown by the
    // window.
    QTest::addColumn<QString>("history");
    QTest::newRow("never connected") << "none";
    QTest::newRow("connect failed") << "open fails";
    QTest::newRow("reconnect to other model failed") << "reconnect fails";
}

void TestRxTiming::notConnectedPressDoesNothing()
{
    QFETCH(QString, history);
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    auto *connectButton = widget<QPushButton>(window, "BN_Connect");
    if (history == "open fails") {
        fake.willReturn("openPort", 1);
        QTest::mouseClick(connectButton, Qt::LeftButton);
    } else if (history == "reconnect fails") {
        QTest::mouseClick(connectButton, Qt::LeftButton);
        // The first connection succeeded, so this case checks that a failed reconnect also ends
        // the use of the earlier one: the press must reach the SDK no more than in the other rows.
        widget<QComboBox>(window, "CB_DeviceType")->setCurrentIndex(1);
        fake.willReturn("openPort", 1);
        QTest::mouseClick(connectButton, Qt::LeftButton);
    } else {
        // Stops a misspelt row from passing as the case that was never connected.
        QCOMPARE(history, QStringLiteral("none"));
    }
    // A marker in place of whatever the connection attempt wrote, so that any message set by the
    // press is noticed.
    widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier"));
    fake.clearCalls();
    // A good record is ready, so a press that did read would replace the N/A texts and fail the
    // test.
    fake.setOutput(kReadOp, fullHd().bytes());

    clickRead(window);

    QCOMPARE(fake.callTexts(), QStringList());
    QCOMPARE(labelTexts(window), allNotAvailable());
    QCOMPARE(message(window), QStringLiteral("earlier"));
}

void TestRxTiming::failedReadKeepsLabels_data()
{
    QTest::addColumn<bool>("readBefore");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("first read fails") << false << allNotAvailable();
    QTest::newRow("read after a good one fails") << true << kFullHdTexts;
}

void TestRxTiming::failedReadKeepsLabels()
{
    QFETCH(bool, readBefore);
    QFETCH(QStringList, texts);
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    connectDevice(window, fake);
    if (readBefore) {
        fake.setOutput(kReadOp, fullHd().bytes());
        clickRead(window);
    }
    // Another signal is waiting, but the call reports failure.
    fake.setOutput(kReadOp, QByteArray(36, char(0x5A)));
    // Set only after the optional good read, which must succeed. If the failed call's record were
    // used, a two-byte field of 0x5A bytes would show 23130.
    fake.willReturn(kReadOp, 2);

    clickRead(window);

    // The labels keep what they showed before, N/A or the earlier signal; only the message reports
    // the failure.
    QCOMPARE(labelTexts(window), texts);
    QCOMPARE(message(window), QStringLiteral("HdmiRX_GetRawTimingInfo  [fail]"));
}

QTEST_MAIN(TestRxTiming)
#include "test_rx_timing.moc"
