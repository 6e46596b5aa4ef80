/*
 * Maps device codes to display words through independent functions that keep no state, so they can
 * be called in any order and from any thread. An unlisted code is not reported as an error: it
 * gets the table's fallback word, which in some tables looks like an ordinary value.
 */
#include "core/signal/decode_tables.h"

namespace sig {

// The other bits are masked off: 0x03 reads as interlace, 0x02 as progressive.
QString scanModeText(std::uint8_t scanFlags)
{
    return (scanFlags & 0x01) ? QStringLiteral("interlace") : QStringLiteral("progressive");
}

QString hdmiModeText(std::uint8_t code)
{
    switch (code) {
    case 0: return QStringLiteral("DVI");
    case 1: return QStringLiteral("HDMI 1.4/2.0");
    case 2: return QStringLiteral("HDMI 2.1");
    case 3: return QStringLiteral("DRPX mode");
    default: return QStringLiteral("Unknow");
    }
}

// The fallback is itself a format name, so code 4 and code 200 both read YUV400 and the text
// cannot reveal an unlisted code.
QString colourSpaceText(std::uint8_t code)
{
    switch (code) {
    case 0: return QStringLiteral("RGB");
    case 1: return QStringLiteral("YUV422");
    case 2: return QStringLiteral("YUV444");
    case 3: return QStringLiteral("YUV420");
    default: return QStringLiteral("YUV400");
    }
}

// Here too the fallback looks like a real value: each code above 3 reads 6bit.
QString colourDepthText(std::uint8_t code)
{
    switch (code) {
    case 0: return QStringLiteral("8bit");
    case 1: return QStringLiteral("10bit");
    case 2: return QStringLiteral("12bit");
    case 3: return QStringLiteral("16bit");
    default: return QStringLiteral("6bit");
    }
}

// The word "default" belongs to code 0; it is not the fallback for unlisted codes.
QString colourRangeText(std::uint8_t code)
{
    switch (code) {
    case 0: return QStringLiteral("default");
    case 1: return QStringLiteral("limit");
    case 2: return QStringLiteral("full");
    default: return QStringLiteral("Unknow");
    }
}

// Splits the codes just as hdcpVersionText does but words them differently ("None" against "No
// HDCP", "HDCP Off" against "HDCP OFF"), so swapping the two changes what is shown.
QString rxInfoHdcpText(std::uint8_t code)
{
    switch (code) {
    case 0: return QStringLiteral("None");
    case 1: return QStringLiteral("HDCP1.3/1.4");
    case 2: return QStringLiteral("HDCP2.2/2.3");
    default: return QStringLiteral("HDCP Off");
    }
}

// The codes have gaps, so a value between two listed ones, such as 0x10, gets the fallback.
QString hdrModeText(std::uint8_t code)
{
    switch (code) {
    case 0x00: return QStringLiteral("SDR");
    case 0x01: return QStringLiteral("HDR10");
    case 0x11: return QStringLiteral("HLG");
    case 0x20: return QStringLiteral("HDR10+");
    case 0x30: return QStringLiteral("Dolby Vision STD");
    case 0x31: return QStringLiteral("Dolby Vision Low Latency");
    case 0x32: return QStringLiteral("Dolby Vision VSEM");
    default: return QStringLiteral("Unknow");
    }
}

// Only exactly 1 counts as active; 0, negative values and other positive ones all read None.
QString txHotPlugText(int state)
{
    return state == 1 ? QStringLiteral("Active") : QStringLiteral("None");
}

QString uvcFormatText(std::uint8_t code)
{
    switch (code) {
    case 1: return QStringLiteral("NV12");
    case 2: return QStringLiteral("M420");
    case 3: return QStringLiteral("I420");
    case 4: return QStringLiteral("YUYV");
    case 5: return QStringLiteral("RGB24");
    case 6: return QStringLiteral("RGB32");
    case 7: return QStringLiteral("P101");
    case 8: return QStringLiteral("MJPEG");
    default: return QStringLiteral("N/A"); // code 0 included
    }
}

QString hdcpVersionText(std::uint8_t code)
{
    switch (code) {
    case 0: return QStringLiteral("No HDCP");
    case 1: return QStringLiteral("HDCP1.3/1.4");
    case 2: return QStringLiteral("HDCP2.2/2.3");
    default: return QStringLiteral("HDCP OFF");
    }
}

// Integer division drops the fraction: 1920, 1080 and 5994 give "1920x1080@59", and a rate below
// 100 shows as 0.
QString outputTimingText(std::uint32_t width, std::uint32_t height, std::uint32_t frameRateX100)
{
    return QString::number(width) + QLatin1Char('x') + QString::number(height) + QLatin1Char('@')
        + QString::number(frameRateX100 / 100);
}

// Code 0 and code 1 have separate words, so a caller that looks for missing audio by text has to
// tell "DVI" from "No Audio".
QString audioFormatText(std::uint8_t code)
{
    switch (code) {
    case 0: return QStringLiteral("DVI");
    case 1: return QStringLiteral("No Audio");
    case 2: return QStringLiteral("PCM");
    case 3: return QStringLiteral("AC3");
    case 4: return QStringLiteral("DTS");
    case 5: return QStringLiteral("AAC");
    case 6: return QStringLiteral("Default");
    case 10: return QStringLiteral("MPEG");
    case 11: return QStringLiteral("DTS_HD_MA");
    case 12: return QStringLiteral("DTS_EXPRESS");
    case 13: return QStringLiteral("DTS_CD");
    case 14: return QStringLiteral("EAC3");
    case 15: return QStringLiteral("EAC3_ATMOS");
    case 16: return QStringLiteral("MAT");
    case 17: return QStringLiteral("MAT_ATMOS");
    case 18: return QStringLiteral("TRUEHD");
    case 19: return QStringLiteral("TRUEHD_ATMOS");
    case 20: return QStringLiteral("NON_LPCM");
    default: return QStringLiteral("Unknow"); // 7 to 9 are unused codes
    }
}

// The codes do not rise with the rate: code 3 is 128K while code 4 is 44.1K. Comparing codes
// therefore says nothing about which rate is higher.
QString samplingRateText(std::uint8_t code)
{
    switch (code) {
    case 0: return QStringLiteral("No Audio");
    case 1: return QStringLiteral("32K");
    case 2: return QStringLiteral("64K");
    case 3: return QStringLiteral("128K");
    case 4: return QStringLiteral("44.1K");
    case 5: return QStringLiteral("88.2K");
    case 6: return QStringLiteral("176.4K");
    case 7: return QStringLiteral("48K");
    case 8: return QStringLiteral("96K");
    case 9: return QStringLiteral("192K");
    case 10: return QStringLiteral("256K");
    case 11: return QStringLiteral("352.8K");
    case 12: return QStringLiteral("384K");
    case 13: return QStringLiteral("512K");
    case 14: return QStringLiteral("705.6K");
    case 15: return QStringLiteral("768K");
    default: return QStringLiteral("Unknow");
    }
}

} // namespace sig
