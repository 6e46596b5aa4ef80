// The raw input timing record the device fills, decoded field by field.
//
// The record is 36 bytes, byte-packed and little-endian: the two sync-pulse
// fields sit at odd offsets (19 and 21), so no compiler-laid-out struct
// matches it. The bytes travel as the opaque CaptureRawTiming block and are
// read here by offset only.
#pragma once

#include "sdk/capture_sdk.h"

#include <cstdint>

namespace sig {

struct RxTiming {
    std::uint8_t scanFlags = 0; // bit 0 set: interlaced
    std::uint16_t verticalTotal = 0;
    std::uint16_t horizontalTotal = 0;
    std::uint16_t verticalActive = 0;
    std::uint16_t horizontalActive = 0;
    std::uint16_t verticalStart = 0;
    std::uint16_t horizontalStart = 0;
    std::uint16_t verticalFrequency = 0;
    std::uint16_t horizontalFrequency = 0;
    std::uint8_t hdrMode = 0;
    std::uint16_t verticalSyncPulse = 0;
    std::uint16_t horizontalSyncPulse = 0;
    std::uint8_t hdmiMode = 0;
    std::uint8_t colourDepth = 0;
    std::uint8_t colourSpace = 0;
    std::uint8_t colourRange = 0;
    std::uint8_t colorimetry = 0;
    std::uint8_t extendedColorimetry = 0;
    std::uint8_t hdcp = 0;
    std::uint16_t tmdsClock = 0;
    std::uint32_t pixelClockX1024 = 0;
};

RxTiming decodeRawTiming(const CaptureRawTiming &record);

// Whether the record describes a signal: without one (no input, its
// hot-plug off) the device reports zeros, whose decoding ("DVI",
// "progressive") would describe a signal that is not there.
inline bool signalPresent(const RxTiming &t)
{
    return t.horizontalActive != 0 || t.verticalActive != 0 || t.tmdsClock != 0 || t.pixelClockX1024 != 0;
}

} // namespace sig
