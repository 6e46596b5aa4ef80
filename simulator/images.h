// Builders for the byte images the simulated device holds and the sample
// files the tools write: EDID tables, external MCU application images and
// capture chip images (our own format, see simulator/README.md).
//
// Plain C++17, no state. Linked into the simulated SDK library and into
// tools/uvccap-make-samples, so the device and the sample files agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {
namespace images {

using Bytes = std::vector<std::uint8_t>;

// ---- EDID -----------------------------------------------------------------

// One valid E-EDID that edid-decode --check passes without a warning: a base
// block (EDID 1.3) followed by `blocks - 1` extension blocks, CTA-861 ones
// (with a block map first in block 1 when there are more than two blocks),
// every block's checksum right. Its first CTA-861 block also makes a valid
// table after another table's base block (EDID mode 3). `variant` (0..255)
// makes the table distinct: product code, serial, monitor name and preferred
// timing differ per variant. `blocks` is 1 to 4 (128 to 512 bytes).
Bytes makeEdid(int variant, int blocks);

// True when `size` is a multiple of 128 and at least 128, the data starts
// with the EDID header, every 128-byte block sums to 0 modulo 256, and the
// base block's extension count covers no more blocks than there are.
bool edidValid(const std::uint8_t *data, std::size_t size);

// The monitor name (descriptor tag 0xFC) of a base block, or "" if none.
std::string edidMonitorName(const std::uint8_t *data, std::size_t size);

// ---- External MCU application image ----------------------------------------

// Offset of the application's version byte in its image: the MCU application
// reports the flash byte at (family start address + 0x1C) in its register
// 0x02 (major number in the upper 4 bits, minor in the lower 4).
constexpr std::size_t kMcuVersionOffset = 0x1C;

// An application image of `size` bytes for the MCU family `family` (0x32 or
// 0x76; other codes are treated like 0x32): a vector-table-like head, the
// version byte at kMcuVersionOffset, then deterministic pseudo-random code
// bytes (never a run of all 0x00 or all 0xFF). Equal arguments give equal
// bytes.
Bytes makeMcuImage(std::uint8_t family, std::uint8_t versionByte, std::size_t size);

// ---- Capture chip image ------------------------------------------------------
//
// Our own format: a text header, then filler bytes.
//   UVCCAP-CAPTURE-IMAGE\n
//   model=<model text, e.g. LX-40 or LX-20A>\n
//   version=<version text, reported by AT_Get_Customer_Ver after a burn>\n
//   \n
//   <filler: bytes 0x80..0xFF only, so no ASCII text appears by chance>

constexpr const char *kCaptureImageMagic = "UVCCAP-CAPTURE-IMAGE";
constexpr std::size_t kCaptureVersionMax = 63; // longest version text taken

Bytes makeCaptureImage(const std::string &model, const std::string &version,
                       std::size_t fillerBytes);

struct CaptureImageInfo {
    std::string model;
    std::string version;
};

// Parses the header. False when the magic line is missing, the header does not
// end in an empty line, or the version is missing, empty, longer than
// kCaptureVersionMax or not printable ASCII.
bool parseCaptureImage(const Bytes &file, CaptureImageInfo *info);

} // namespace images
} // namespace sim
