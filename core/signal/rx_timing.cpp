// The raw timing record read field by field (rx_timing.h).
#include "core/signal/rx_timing.h"

namespace sig {

namespace {
std::uint8_t byteAt(const CaptureRawTiming &record, int offset)
{
    return record.bytes[offset];
}

// Low byte first: bytes 0x38 0x04 give 0x0438, which is 1080. Building the value from single bytes
// needs no alignment, so an odd offset works, and the host's own byte order plays no part.
std::uint16_t le16At(const CaptureRawTiming &record, int offset)
{
    return std::uint16_t(record.bytes[offset] | (record.bytes[offset + 1] << 8));
}

std::uint32_t le32At(const CaptureRawTiming &record, int offset)
{
    // Each byte is widened before its shift. Left as a byte it would promote to a signed int, and
    // a top byte of 0x80 or more shifted by 24 would reach the sign bit.
    return std::uint32_t(record.bytes[offset]) | (std::uint32_t(record.bytes[offset + 1]) << 8)
        | (std::uint32_t(record.bytes[offset + 2]) << 16) | (std::uint32_t(record.bytes[offset + 3]) << 24);
}
} // namespace

RxTiming decodeRawTiming(const CaptureRawTiming &record)
{
    RxTiming t;
    t.scanFlags = byteAt(record, 0); // byte 1 is not used
    t.verticalTotal = le16At(record, 2);
    t.horizontalTotal = le16At(record, 4);
    t.verticalActive = le16At(record, 6);
    t.horizontalActive = le16At(record, 8);
    t.verticalStart = le16At(record, 10);
    t.horizontalStart = le16At(record, 12);
    t.verticalFrequency = le16At(record, 14);
    t.horizontalFrequency = le16At(record, 16);
    t.hdrMode = byteAt(record, 18);
    t.verticalSyncPulse = le16At(record, 19);
    t.horizontalSyncPulse = le16At(record, 21);
    t.hdmiMode = byteAt(record, 23);
    t.colourDepth = byteAt(record, 24);
    t.colourSpace = byteAt(record, 25);
    t.colourRange = byteAt(record, 26);
    t.colorimetry = byteAt(record, 27);
    t.extendedColorimetry = byteAt(record, 28);
    t.hdcp = byteAt(record, 29);
    t.tmdsClock = le16At(record, 30);
    // Four bytes from offset 32 end at byte 35, the last of the record.
    t.pixelClockX1024 = le32At(record, 32);
    return t;
}

} // namespace sig
