// SHA-256 (FIPS 180-4), for the record of the HDCP keys a unit was burnt
// with. The simulator is plain C++ with no library beside the standard one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(const std::uint8_t *data, std::size_t size);
std::string toHex(const Sha256 &digest); // 64 lower-case hex digits

} // namespace sim
