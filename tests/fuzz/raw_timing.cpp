// The raw timing record decode on any bytes: the first 36 are the record
// (zero past a short input), the 16 after it the codes of the Video and Audio
// pages. Each field must be the little-endian number at its offset, and every
// decode table must give a word for every code.
#include "fuzz_support.h"

#include "core/signal/decode_tables.h"
#include "core/signal/rx_timing.h"

#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using ByteTable = QString (*)(std::uint8_t);

const ByteTable kByteTables[] = {
    sig::scanModeText,    sig::hdmiModeText,   sig::colourSpaceText, sig::colourDepthText,
    sig::colourRangeText, sig::rxInfoHdcpText, sig::hdrModeText,     sig::uvcFormatText,
    sig::hdcpVersionText, sig::audioFormatText, sig::samplingRateText,
};

unsigned le(const unsigned char *bytes, int offset, int width)
{
    unsigned value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | bytes[offset + i];
    return value;
}

void checkWord(const QString &word)
{
    FUZZ_CHECK(!word.isEmpty());
}

void checkTiming(std::uint32_t width, std::uint32_t height, std::uint32_t rate)
{
    const std::string expected =
        std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(rate / 100);
    FUZZ_CHECK(sig::outputTimingText(width, height, rate).toStdString() == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    CaptureRawTiming record{};
    std::memcpy(record.bytes, data, std::min(size, sizeof record.bytes));
    unsigned char codes[16] = {};
    if (size > sizeof record.bytes)
        std::memcpy(codes, data + sizeof record.bytes, std::min(size - sizeof record.bytes, sizeof codes));

    const sig::RxTiming t = sig::decodeRawTiming(record);
    const unsigned char *b = record.bytes;
    FUZZ_CHECK(t.scanFlags == b[0]);
    FUZZ_CHECK(t.verticalTotal == le(b, 2, 2));
    FUZZ_CHECK(t.horizontalTotal == le(b, 4, 2));
    FUZZ_CHECK(t.verticalActive == le(b, 6, 2));
    FUZZ_CHECK(t.horizontalActive == le(b, 8, 2));
    FUZZ_CHECK(t.verticalStart == le(b, 10, 2));
    FUZZ_CHECK(t.horizontalStart == le(b, 12, 2));
    FUZZ_CHECK(t.verticalFrequency == le(b, 14, 2));
    FUZZ_CHECK(t.horizontalFrequency == le(b, 16, 2));
    FUZZ_CHECK(t.hdrMode == b[18]);
    FUZZ_CHECK(t.verticalSyncPulse == le(b, 19, 2));
    FUZZ_CHECK(t.horizontalSyncPulse == le(b, 21, 2));
    FUZZ_CHECK(t.hdmiMode == b[23]);
    FUZZ_CHECK(t.colourDepth == b[24]);
    FUZZ_CHECK(t.colourSpace == b[25]);
    FUZZ_CHECK(t.colourRange == b[26]);
    FUZZ_CHECK(t.colorimetry == b[27]);
    FUZZ_CHECK(t.extendedColorimetry == b[28]);
    FUZZ_CHECK(t.hdcp == b[29]);
    FUZZ_CHECK(t.tmdsClock == le(b, 30, 2));
    FUZZ_CHECK(t.pixelClockX1024 == le(b, 32, 4));

    // The RX Info page's words for the record's fields.
    FUZZ_CHECK(sig::scanModeText(t.scanFlags) == sig::scanModeText(t.scanFlags & 0x01));
    checkWord(sig::hdmiModeText(t.hdmiMode));
    checkWord(sig::colourSpaceText(t.colourSpace));
    checkWord(sig::colourDepthText(t.colourDepth));
    checkWord(sig::colourRangeText(t.colourRange));
    checkWord(sig::rxInfoHdcpText(t.hdcp));
    checkWord(sig::hdrModeText(t.hdrMode));
    // Every table against every byte of the record: a code read from the
    // wrong offset still gets a word.
    for (const ByteTable table : kByteTables) {
        for (unsigned char code : record.bytes)
            checkWord(table(code));
        for (unsigned char code : codes)
            checkWord(table(code));
    }

    // The Video and Audio pages' codes.
    const int hotPlug = int(le(codes, 0, 4));
    FUZZ_CHECK(sig::txHotPlugText(hotPlug) == (hotPlug == 1 ? QStringLiteral("Active") : QStringLiteral("None")));
    checkTiming(le(codes, 4, 4), le(codes, 8, 4), le(codes, 12, 4));
    checkTiming(t.horizontalActive, t.verticalActive, t.verticalFrequency);
    checkTiming(t.pixelClockX1024, t.tmdsClock, t.pixelClockX1024);
    return 0;
}
