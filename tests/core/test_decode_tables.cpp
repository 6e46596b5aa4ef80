// Every decode table of the signal pages, row by row, with its fallback.
#include "core/signal/decode_tables.h"

#include <QtTest>

#include <functional>

namespace {
using Decoder = std::function<QString(int)>;

// The tables by name, so one data table can hold every row of every table.
Decoder decoderFor(const QString &table)
{
    // The code is narrowed to eight bits for every table except tx hot-plug, whose decoder takes
    // an int. Rows of the others should stay within 0 to 255, or they would wrap round and test
    // another code.
    if (table == "scan") return [](int c) { return sig::scanModeText(std::uint8_t(c)); };
    if (table == "mode") return [](int c) { return sig::hdmiModeText(std::uint8_t(c)); };
    if (table == "space") return [](int c) { return sig::colourSpaceText(std::uint8_t(c)); };
    if (table == "depth") return [](int c) { return sig::colourDepthText(std::uint8_t(c)); };
    if (table == "range") return [](int c) { return sig::colourRangeText(std::uint8_t(c)); };
    if (table == "rx info hdcp") return [](int c) { return sig::rxInfoHdcpText(std::uint8_t(c)); };
    if (table == "hdr") return [](int c) { return sig::hdrModeText(std::uint8_t(c)); };
    if (table == "tx hot-plug") return [](int c) { return sig::txHotPlugText(c); };
    if (table == "uvc format") return [](int c) { return sig::uvcFormatText(std::uint8_t(c)); };
    if (table == "hdcp version") return [](int c) { return sig::hdcpVersionText(std::uint8_t(c)); };
    if (table == "audio format") return [](int c) { return sig::audioFormatText(std::uint8_t(c)); };
    if (table == "sampling rate") return [](int c) { return sig::samplingRateText(std::uint8_t(c)); };
    // An unknown name gives an empty function. decodes() checks for that first, since calling an
    // empty std::function throws.
    return {};
}

// Adds one row to the table being built, so the three columns must already exist, in the order
// table, code, text. The row name shows the code in decimal: 0xFE of scan becomes "scan 254".
void row(const char *table, int code, const char *text)
{
    QTest::addRow("%s %d", table, code) << QString::fromLatin1(table) << code << QString::fromLatin1(text);
}

// A text's place in the list is its code, starting at 0. Leaving one out would shift all later
// codes, so tables with gaps use row() instead.
void rows(const char *table, const QStringList &texts)
{
    for (int code = 0; code < texts.size(); ++code) {
        QTest::addRow("%s %d", table, code) << QString::fromLatin1(table) << code << texts.at(code);
    }
}
} // namespace

class TestDecodeTables : public QObject {
    Q_OBJECT

private slots:
    void decodes_data();
    void decodes();
    void outputTiming_data();
    void outputTiming();
};

void TestDecodeTables::decodes_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    // Scan: only bit 0 counts.
    row("scan", 0x00, "progressive");
    row("scan", 0x01, "interlace");
    row("scan", 0x02, "progressive");
    row("scan", 0x03, "interlace");
    // Every bit but the lowest is set, and the answer is still progressive.
    row("scan", 0xFE, "progressive");
    row("scan", 0xFF, "interlace");

    rows("mode", {"DVI", "HDMI 1.4/2.0", "HDMI 2.1", "DRPX mode"});
    // The first code past the list and the largest eight-bit value stand for all unlisted codes,
    // here and in the tables below. The texts are compared letter by letter, so the fallback's
    // spelling is part of what is tested.
    row("mode", 4, "Unknow");
    row("mode", 255, "Unknow");

    rows("space", {"RGB", "YUV422", "YUV444", "YUV420"});
    // Not every table falls back to "Unknow": colour space and depth answer an unlisted code with
    // a text that looks like a real value.
    row("space", 4, "YUV400");
    row("space", 255, "YUV400");

    rows("depth", {"8bit", "10bit", "12bit", "16bit"});
    row("depth", 4, "6bit");
    row("depth", 255, "6bit");

    rows("range", {"default", "limit", "full"});
    row("range", 3, "Unknow");
    row("range", 255, "Unknow");

    rows("rx info hdcp", {"None", "HDCP1.3/1.4", "HDCP2.2/2.3"});
    row("rx info hdcp", 3, "HDCP Off");
    row("rx info hdcp", 255, "HDCP Off");

    // HDR codes are sparse: neighbours of every listed code fall back.
    row("hdr", 0x00, "SDR");
    row("hdr", 0x01, "HDR10");
    row("hdr", 0x11, "HLG");
    row("hdr", 0x20, "HDR10+");
    row("hdr", 0x30, "Dolby Vision STD");
    row("hdr", 0x31, "Dolby Vision Low Latency");
    row("hdr", 0x32, "Dolby Vision VSEM");
    for (int code : {0x02, 0x10, 0x12, 0x21, 0x2F, 0x33, 0xFF})
        row("hdr", code, "Unknow");

    row("tx hot-plug", 1, "Active");
    row("tx hot-plug", 0, "None");
    row("tx hot-plug", 2, "None");
    // Only 1 means active. A negative value must not count as true.
    row("tx hot-plug", -1, "None");

    rows("uvc format", {"N/A", "NV12", "M420", "I420", "YUYV", "RGB24", "RGB32", "P101", "MJPEG"});
    // The fallback is the same text as code 0, so the two cannot be told apart by what is shown.
    row("uvc format", 9, "N/A");
    row("uvc format", 255, "N/A");

    // Upper-case "OFF", unlike the RX Info page's table.
    rows("hdcp version", {"No HDCP", "HDCP1.3/1.4", "HDCP2.2/2.3"});
    row("hdcp version", 3, "HDCP OFF");
    row("hdcp version", 255, "HDCP OFF");

    // Codes 0 to 6 come from this list. 7 to 9 are a gap that falls back, and the compressed
    // formats go on from 10.
    rows("audio format", {"DVI", "No Audio", "PCM", "AC3", "DTS", "AAC", "Default"});
    for (int code : {7, 8, 9})
        row("audio format", code, "Unknow");
    const QStringList compressed{"MPEG", "DTS_HD_MA", "DTS_EXPRESS", "DTS_CD", "EAC3", "EAC3_ATMOS",
                                 "MAT", "MAT_ATMOS", "TRUEHD", "TRUEHD_ATMOS", "NON_LPCM"};
    // Eleven names from code 10 on: MPEG is 10 and NON_LPCM is 20, which makes 21 the first code
    // past the table.
    for (int i = 0; i < compressed.size(); ++i)
        row("audio format", 10 + i, compressed.at(i).toLatin1().constData());
    row("audio format", 21, "Unknow");
    row("audio format", 255, "Unknow");

    // Sixteen texts for codes 0 to 15, and not in rising order: 44.1K at 4 follows 128K at 3.
    // Sorting the list would break the mapping.
    rows("sampling rate", {"No Audio", "32K", "64K", "128K", "44.1K", "88.2K", "176.4K", "48K", "96K", "192K",
                           "256K", "352.8K", "384K", "512K", "705.6K", "768K"});
    row("sampling rate", 16, "Unknow");
    row("sampling rate", 255, "Unknow");
}

void TestDecodeTables::decodes()
{
    QFETCH(QString, table);
    QFETCH(int, code);
    QFETCH(QString, text);
    const Decoder decode = decoderFor(table);
    // Names the table when decoderFor() does not know it, as after a typing error in a row.
    QVERIFY2(decode, qPrintable("no decoder for " + table));
    QCOMPARE(decode(code), text);
}

void TestDecodeTables::outputTiming_data()
{
    QTest::addColumn<quint32>("width");
    QTest::addColumn<quint32>("height");
    QTest::addColumn<quint32>("rate");
    QTest::addColumn<QString>("text");
    // The rate is in hundredths of a hertz and is cut, not rounded: 5994 / 100 gives 59.
    QTest::newRow("59.94 drops the fraction") << 1920u << 1080u << 5994u << "1920x1080@59";
    // 99 hundredths are less than one whole frame and give 0.
    QTest::newRow("below one frame") << 1920u << 1080u << 99u << "1920x1080@0";
    QTest::newRow("whole 60") << 3840u << 2160u << 6000u << "3840x2160@60";
    QTest::newRow("nothing") << 0u << 0u << 0u << "0x0@0";
    // All three numbers must be printed as unsigned, or the width would come out as -1. The rate
    // 4294967295 / 100 is cut to 42949672.
    QTest::newRow("all bits unsigned") << 0xFFFFFFFFu << 0x80000000u << 0xFFFFFFFFu
                                       << "4294967295x2147483648@42949672";
}

void TestDecodeTables::outputTiming()
{
    QFETCH(quint32, width);
    QFETCH(quint32, height);
    QFETCH(quint32, rate);
    QFETCH(QString, text);
    QCOMPARE(sig::outputTimingText(width, height, rate), text);
}

QTEST_APPLESS_MAIN(TestDecodeTables)
#include "test_decode_tables.moc"
