// The state file's format: bytes <-> SavedState, no I/O (state_file.h reads
// and writes the file). Version 2 (version 1 is read too):
//
//   UVCCAP-SIM-STATE 2\n
//   length <body bytes, decimal>\n
//   crc32 <CRC-32 (IEEE) of the body, 8 lower-case hex digits>\n
//   \n
//   <body>
//
// The body is a sequence of records, each `<key> <length>\n<value>\n`, with
// the value's length in decimal. Numbers are decimal text, flags 0 or 1,
// texts and tables their raw bytes. Every key appears exactly once; an
// unknown or missing key, a value out of its range or longer than its bound,
// or any byte out of place rejects the whole file. The keys added later
// (unit.present, unit.serial-counter) may be missing: files written before
// them still load, as a present unit with no factory serial handed out.
// Version 2 added the record of the HDCP keys burnt (identity.hdcp-burns,
// identity.hdcp-burn-sha256): required in a version 2 file, unknown in a
// version 1 file, which loads as a unit with no burns counted. Version 3
// added video.signal; version 4 unit.generation, which moves on whenever a
// unit is removed or another presented, so a process that finds it moved
// knows the unit it worked on is gone. Each length read is
// checked against its bound before anything is allocated, so a hostile file
// costs at most kMaxStateFileBytes.
#pragma once

#include "simulator/device.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {
namespace state {

constexpr int kFormatVersion = 4;
constexpr std::size_t kMaxStateFileBytes = 1024 * 1024;
constexpr std::size_t kMaxHdcpKeyBytes = 64 * 1024; // burnHDCP takes no larger key file
constexpr std::int64_t kMaxLatencyMicroseconds = 600LL * 1000 * 1000; // longer ones are kept as this

// The body of `state`: the records, without the header.
Bytes encodeBody(const SavedState &state);
// Header and body: the whole file.
Bytes withHeader(const Bytes &body);

// Reads a whole file. False, with the reason in `why` (one short phrase),
// when it is not a complete, undamaged state file of this version whose
// every value is in range; `out` is then unspecified.
bool decode(const std::uint8_t *data, std::size_t size, SavedState *out, std::string *why);

// CRC-32 as in zlib and PNG.
std::uint32_t crc32(const std::uint8_t *data, std::size_t size);

} // namespace state
} // namespace sim
