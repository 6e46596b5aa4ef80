// Test helpers for the simulator suites: the update packets built from the
// protocol's table, written here on purpose rather than taken from
// firmware/, and a host that runs the update exactly as the program must, over
// the simulator's C channel functions, with the protocol's sleeps left out
// (or kept, for the suites that run with realistic latencies).
#pragma once

// Include this header before anything that includes sdk/capture_sdk.h:
// it asks that header for the declarations of the exported functions.
#if defined(UVCCAP_CAPTURE_SDK_H) && !defined(CAPTURE_SDK_IMPLEMENTATION)
#error "include simulator_host.h before sdk/capture_sdk.h"
#endif
#define CAPTURE_SDK_IMPLEMENTATION
#include "sdk/capture_sdk.h"

#include "deployment.h"

#include "simulator/sim_control.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using Packet = std::array<std::uint8_t, 68>;

constexpr std::uint8_t kBus = 3;
constexpr std::uint8_t kApp = 0x0D;
constexpr std::uint8_t kLoader = 0x43;

// The update protocol's family table.
struct Family {
    std::uint8_t code;
    std::uint32_t blockSize;
    int packetsPerBlock;
    std::uint32_t start;
};
constexpr Family kFamily32{0x32, 1024, 16, 0x08005000u};
constexpr Family kFamily76{0x76, 128, 2, 0x00000000u};

inline Packet packet(std::uint8_t command, const std::uint8_t *payload = nullptr, std::size_t n = 0)
{
    Packet p{};
    p[0] = 0x00;
    p[1] = 0x5A;
    p[2] = command;
    for (std::size_t i = 0; i < n && i < 64; ++i)
        p[3 + i] = payload[i];
    unsigned sum = 0;
    for (int i = 1; i <= 66; ++i)
        sum += p[static_cast<std::size_t>(i)];
    p[67] = static_cast<std::uint8_t>(sum & 0xFF);
    return p;
}
inline Packet startPacket() { return packet(0xA1); }
inline Packet endPacket() { return packet(0xA4); }
inline Packet addressPacket(std::uint32_t address)
{
    const std::uint8_t a[4] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                               static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    return packet(0xA2, a, 4);
}

inline int blockCount(const Family &f, std::size_t imageSize)
{
    return static_cast<int>((imageSize + f.blockSize - 1) / f.blockSize);
}

// Data packet k (0-based, across blocks) of an image: 64 bytes, zero past the end.
inline Packet dataPacket(const Bytes &image, std::size_t k)
{
    std::uint8_t payload[64] = {};
    for (std::size_t i = 0; i < 64 && k * 64 + i < image.size(); ++i)
        payload[i] = image[k * 64 + i];
    return packet(0xA3, payload, 64);
}

// The packets of one session after the start packet: per block an address
// packet and its data packets, then the end packet.
inline std::vector<Packet> blockPackets(const Family &f, const Bytes &image)
{
    std::vector<Packet> out;
    std::size_t k = 0;
    for (int b = 0; b < blockCount(f, image.size()); ++b) {
        out.push_back(addressPacket(f.start + static_cast<std::uint32_t>(b) * f.blockSize));
        for (int i = 0; i < f.packetsPerBlock; ++i)
            out.push_back(dataPacket(image, k++));
    }
    out.push_back(endPacket());
    return out;
}

// ---- Channel ------------------------------------------------------------------

// The channel pair the helpers below use: the simulator's exported functions,
// unless a suite points them elsewhere (through the program's SDK binding).
struct Channel {
    int (*get)(unsigned char bus, unsigned char addr, int wlen, unsigned char *wbuf, int rlen, unsigned char *rbuf);
    int (*send)(unsigned char bus, unsigned char addr, int len, unsigned char *buf);
};
inline Channel g_channel{AT_System_Get_ExternalMCU_cmd, AT_System_Send_ExternalMCU_cmd};

inline int readReg(std::uint8_t addr, std::uint8_t reg, std::uint8_t *value)
{
    std::uint8_t r = reg;
    return g_channel.get(kBus, addr, 1, &r, 1, value);
}
inline int writeReg(std::uint8_t addr, std::uint8_t reg, std::uint8_t value)
{
    std::uint8_t b[2] = {reg, value};
    return g_channel.send(kBus, addr, 2, b);
}
inline int send(Packet p) { return g_channel.send(kBus, kLoader, 68, p.data()); }

inline std::uint8_t echo()
{
    std::uint8_t v = 0;
    return readReg(kLoader, 0x02, &v) == 0 ? v : 0xFF; // checkMcuChecksum's rule
}

// The host's waitMcuReady: 100 reads, `pollMs` apart.
inline bool waitReady(int pollMs)
{
    for (int i = 0; i < 100; ++i) {
        std::uint8_t v = 0;
        if (readReg(kLoader, 0x01, &v) == 0 && v == 1)
            return true;
        if (pollMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return false;
}

// Opens the simulated unit with this product ID (the LX-40's by default).
inline bool openUnit(unsigned pid = UVCCAP_PRODUCT_ID_1)
{
    return initialize() == 0 && setDevice(0, 0, UVCCAP_VENDOR_ID, pid) == 0 && openPort() == 0;
}

// ---- The update host -------------------------------------------------------

enum class Outcome {
    Success,       // "MCU Update Done...[Success]"
    NoFamily,      // neither address answered with a known family
    ResetFailed,   // "Error Reset MCU ..."
    BootModeFailed, // "Error set boot mode ..."
    NotReady,      // "Error MCU status...[fail]"
    StartNak,      // ten start passes unacknowledged
    AddressNak,    // an address packet unacknowledged ten times
    DataNak,       // "Error MCU data checksum...[fail]"
    EndNak,        // the end packet unacknowledged ten times
};

inline const char *outcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Success: return "Success";
    case Outcome::NoFamily: return "NoFamily";
    case Outcome::ResetFailed: return "ResetFailed";
    case Outcome::BootModeFailed: return "BootModeFailed";
    case Outcome::NotReady: return "NotReady";
    case Outcome::StartNak: return "StartNak";
    case Outcome::AddressNak: return "AddressNak";
    case Outcome::DataNak: return "DataNak";
    case Outcome::EndNak: return "EndNak";
    }
    return "?";
}

struct HostTiming {
    int resetMs = 0;  // 1000 in the protocol
    int packetMs = 0; // 50 after start, address and end packets
    int pollMs = 0;   // 5 in waitMcuReady
    static HostTiming mandated() { return {1000, 50, 5}; }
};

inline void sleepMs(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline Outcome runHostUpdate(const Bytes &image, HostTiming t = {})
{
    const Family *family = nullptr;
    bool inApp = false;
    std::uint8_t code = 0;
    auto lookup = [&](std::uint8_t c) -> const Family * {
        if (c == kFamily32.code)
            return &kFamily32;
        if (c == kFamily76.code)
            return &kFamily76;
        return nullptr;
    };
    if (readReg(kApp, 0x00, &code) == 0 && (family = lookup(code)) != nullptr) {
        inApp = true;
    } else if (readReg(kLoader, 0x00, &code) != 0 || (family = lookup(code)) == nullptr) {
        return Outcome::NoFamily;
    }
    const int blocks = blockCount(*family, image.size());
    if (inApp) {
        if (writeReg(kApp, 0x08, 0x01) != 0)
            return Outcome::ResetFailed;
        sleepMs(t.resetMs);
        if (writeReg(kLoader, 0x01, 0x01) != 0)
            return Outcome::BootModeFailed;
        if (!waitReady(t.pollMs))
            return Outcome::NotReady;
    }
    for (int r = 0; r < 10; ++r) {
        send(startPacket());
        sleepMs(t.packetMs);
        if (echo() == 0xFB) {
            if (!waitReady(t.pollMs))
                return Outcome::NotReady;
        } else if (r == 9) {
            return Outcome::StartNak;
        }
    }
    std::size_t k = 0;
    for (int b = 0; b < blocks; ++b) {
        const Packet address = addressPacket(family->start + static_cast<std::uint32_t>(b) * family->blockSize);
        for (int j = 0;; ++j) {
            send(address);
            sleepMs(t.packetMs);
            if (echo() == address[67])
                break;
            if (j == 9)
                return Outcome::AddressNak;
        }
        if (!waitReady(t.pollMs))
            return Outcome::NotReady;
        for (int i = 0; i < family->packetsPerBlock; ++i) {
            const Packet data = dataPacket(image, k++);
            send(data);
            if (echo() != data[67])
                return Outcome::DataNak;
            if (!waitReady(t.pollMs))
                return Outcome::NotReady;
        }
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        send(endPacket());
        sleepMs(t.packetMs);
        if (echo() == 0xFE)
            return waitReady(t.pollMs) ? Outcome::Success : Outcome::NotReady;
    }
    return Outcome::EndNak;
}

// A sample image: pseudo-random bytes (never all 0x00/0xFF), version byte at 0x1C.
inline Bytes testImage(std::size_t size, std::uint8_t version, std::uint32_t seed = 7)
{
    Bytes image(size);
    std::uint32_t s = seed;
    for (auto &b : image) {
        s = s * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(0x20 + ((s >> 24) % 0xC0)); // 0x20..0xDF
    }
    if (size > 0x1C)
        image[0x1C] = version;
    return image;
}

} // namespace simtest
