#include "simulator/mcu.h"

#include "simulator/images.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr std::uint8_t kMagic = 0x5A;
constexpr std::uint8_t kCmdStart = 0xA1;
constexpr std::uint8_t kCmdAddress = 0xA2;
constexpr std::uint8_t kCmdData = 0xA3;
constexpr std::uint8_t kCmdEnd = 0xA4;
constexpr std::uint8_t kFactoryVersion = 0x10; // v1.0
constexpr std::size_t kPayload = 64;

// Register 0x02 of a refused packet: the complement of its sum, so it never
// equals the checksum the host sent.
std::uint8_t refusal(std::uint8_t sum) { return static_cast<std::uint8_t>(sum ^ 0xFF); }

} // namespace

McuGeometry mcuGeometryFor(std::uint8_t family)
{
    if (family == 0x76)
        return {family, 0x00000000u, 0x8000u, 128u, 2};
    // 0x32 and any unknown code: 1024-byte blocks at 0x08005000, 108 KiB.
    return {family, 0x08005000u, 0x1B000u, 1024u, 16};
}

void Mcu::factoryReset(std::uint8_t family)
{
    m_geometry = mcuGeometryFor(family);
    const std::size_t size = family == 0x76 ? 16 * 1024 : 64 * 1024;
    install(images::makeMcuImage(family, kFactoryVersion, size));
}

bool Mcu::install(const Bytes &image)
{
    if (image.size() > m_geometry.size)
        return false;
    m_flash.assign(m_geometry.size, 0xFF);
    std::copy(image.begin(), image.end(), m_flash.begin());
    m_appExtent = static_cast<std::uint32_t>(image.size());
    m_stayInBootLoader = false;
    startApplication();
    return true;
}

void Mcu::powerCycle()
{
    if (m_mode == Mode::BootLoader && m_endAcknowledged) {
        // The update had ended cleanly; the loader was only about to jump.
        startApplication();
    } else if (m_stayInBootLoader) {
        enterBootLoader();
    } else {
        startApplication();
    }
}

void Mcu::startApplication()
{
    m_changed = true;
    m_mode = Mode::Application;
    m_stayInBootLoader = false;
    m_endAcknowledged = false;
    m_appScratch.fill(0);
    m_appImage.assign(m_flash.begin(), m_flash.begin() + static_cast<std::ptrdiff_t>(m_appExtent));
}

void Mcu::enterBootLoader()
{
    m_changed = true;
    m_mode = Mode::BootLoader;
    m_stayInBootLoader = true;
    m_appImage.clear();
    m_packetIndex = 0;
    m_echo = 0;
    m_busyUntil = Clock::time_point{};
    m_bootMode = false;
    m_sessionStarted = false;
    m_errorLatched = false;
    m_blockOpen = false;
    m_blockOffset = 0;
    m_blockPackets = 0;
    m_writtenBlocks.clear();
    m_sessionExtent = 0;
    m_endAcknowledged = false;
}

void Mcu::settle(Clock::time_point now)
{
    if (m_mode == Mode::Resetting && now >= m_resetUntil)
        enterBootLoader();
}

McuState Mcu::state(Clock::time_point now)
{
    settle(now);
    switch (m_mode) {
    case Mode::Application:
        return McuState::Application;
    case Mode::BootLoader:
        return McuState::BootLoader;
    case Mode::Resetting:
        break;
    }
    return McuState::Resetting;
}

bool Mcu::answersAt(std::uint8_t address, Clock::time_point now)
{
    settle(now);
    if (address == kAppAddress && m_mode == Mode::BootLoader && m_endAcknowledged) {
        // Whoever looks for the application after a clean end finds it: the
        // loader has jumped by then.
        startApplication();
    }
    return (address == kAppAddress && m_mode == Mode::Application) ||
           (address == kLoaderAddress && m_mode == Mode::BootLoader);
}

Bytes Mcu::applicationImage(Clock::time_point now)
{
    settle(now);
    return m_mode == Mode::Application ? m_appImage : Bytes{};
}

std::uint8_t Mcu::appRegister(std::uint8_t reg) const
{
    switch (reg) {
    case 0x00:
        return m_geometry.family;
    case 0x01:
        return 0x01; // running
    case 0x02:
        // THE VERSION BYTE: the flash byte at start address + 0x1C.
        return m_flash.size() > images::kMcuVersionOffset ? m_flash[images::kMcuVersionOffset] : 0xFF;
    default:
        return m_appScratch[reg];
    }
}

std::uint8_t Mcu::loaderRegister(std::uint8_t reg, Clock::time_point now, const McuTiming &timing) const
{
    switch (reg) {
    case 0x00:
        return m_geometry.family;
    case 0x01:
        return (!timing.neverReady && now >= m_busyUntil) ? 1 : 0;
    case 0x02:
        return m_echo;
    default:
        return 0x00;
    }
}

bool Mcu::read(std::uint8_t address, const std::uint8_t *wbuf, int wlen, std::uint8_t *rbuf, int rlen,
               Clock::time_point now, const McuTiming &timing)
{
    if (!answersAt(address, now))
        return false;
    // The first byte written selects the register; further written bytes are
    // ignored; the bytes read come from consecutive registers.
    std::uint8_t reg = wlen > 0 ? wbuf[0] : 0x00;
    bool reportedReady = false;
    for (int i = 0; i < rlen; ++i, ++reg) {
        if (address == kAppAddress) {
            rbuf[i] = appRegister(reg);
        } else {
            rbuf[i] = loaderRegister(reg, now, timing);
            if (reg == 0x01 && rbuf[i] == 1)
                reportedReady = true;
        }
    }
    if (address == kLoaderAddress && reportedReady && m_endAcknowledged) {
        // The host has seen the end acknowledged and the loader ready: it
        // restarts into the new application.
        startApplication();
    }
    return true;
}

bool Mcu::isPacketWrite(std::uint8_t address, const std::uint8_t *buf, int len, Clock::time_point now)
{
    if (address != kLoaderAddress || len < 1 || buf[0] != 0x00)
        return false;
    settle(now);
    return m_mode == Mode::BootLoader;
}

bool Mcu::write(std::uint8_t address, const std::uint8_t *buf, int len, Clock::time_point now,
                const McuTiming &timing, PacketFault fault)
{
    if (!answersAt(address, now))
        return false;
    if (address == kAppAddress) {
        bool resetRequested = false;
        std::uint8_t reg = buf[0];
        for (int i = 1; i < len; ++i, ++reg) {
            if (reg == 0x08 && buf[i] == 0x01)
                resetRequested = true;
            else if (reg > 0x02 && m_appScratch[reg] != buf[i]) {
                m_appScratch[reg] = buf[i];
                m_changed = true;
            }
        }
        if (resetRequested) {
            // Reset into the boot loader: the MCU keeps to it (across power
            // loss too) until an update ends cleanly.
            m_changed = true;
            m_mode = Mode::Resetting;
            m_stayInBootLoader = true;
            m_appImage.clear();
            m_resetUntil = now + timing.reset;
            settle(now);
        }
        return true;
    }

    // Boot loader.
    if (buf[0] == 0x00) {
        ++m_packetIndex;
        if (fault.drop)
            return true; // lost on the way; the host's write "succeeded"
        if (now < m_busyUntil)
            return false; // busy (flash erase or write): the transfer is refused
        receivePacket(buf, len, now, timing, fault.corruptEcho);
        return true;
    }
    if (buf[0] == 0x01 && len >= 2 && buf[1] == 0x01) {
        m_bootMode = true;
        m_busyUntil = now + timing.packetBusy;
    }
    return true;
}

void Mcu::receivePacket(const std::uint8_t *p, int len, Clock::time_point now, const McuTiming &timing,
                        bool corruptEcho)
{
    ++m_stats.packetsReceived;
    unsigned total = 0;
    for (int i = 1; i <= std::min(len - 2, 66); ++i)
        total += p[i];
    const std::uint8_t sum = static_cast<std::uint8_t>(total & 0xFF);
    m_busyUntil = now + timing.packetBusy;

    std::uint8_t echo = sum;
    if (len != kPacketSize || p[1] != kMagic) {
        // Not a packet of the protocol: a sequence error.
        ++m_stats.packetsRejected;
        m_errorLatched = true;
        m_endAcknowledged = false;
        echo = refusal(sum);
    } else if (p[67] != sum) {
        // Damaged in transit: not applied; the register shows the sum
        // computed, so the host sees a mismatch and may send it again.
        ++m_stats.packetsRejected;
    } else if (p[2] == kCmdStart) {
        applyPacket(p);
        m_busyUntil = now + timing.eraseBusy;
    } else if (m_errorLatched || !applyPacket(p)) {
        ++m_stats.packetsRejected;
        m_errorLatched = true;
        m_endAcknowledged = false;
        echo = refusal(sum);
    }
    if (corruptEcho)
        echo = static_cast<std::uint8_t>(echo ^ 0x80);
    m_echo = echo;
}

bool Mcu::applyPacket(const std::uint8_t *p)
{
    const std::uint8_t command = p[2];
    if (command == kCmdStart) {
        // A new session: erase the application area, clear the latch.
        ++m_stats.sessions;
        m_changed = true;
        std::fill(m_flash.begin(), m_flash.end(), 0xFF);
        m_appExtent = 0;
        m_sessionStarted = true;
        m_errorLatched = false;
        m_blockOpen = false;
        m_blockPackets = 0;
        m_writtenBlocks.clear();
        m_sessionExtent = 0;
        m_endAcknowledged = false;
        return true;
    }
    if (!m_sessionStarted)
        return false; // nothing before a start packet
    if (command == kCmdEnd) {
        if (m_endAcknowledged)
            return true; // the same end again (its echo was lost): acknowledged again
        if (m_blockOpen || m_writtenBlocks.empty())
            return false; // a block short of data, or nothing written at all
        m_changed = true;
        m_endAcknowledged = true;
        m_appExtent = m_sessionExtent;
        ++m_stats.updatesCompleted;
        return true;
    }
    if (m_endAcknowledged)
        return false; // nothing but an end packet after the end
    if (command == kCmdAddress) {
        const std::uint32_t address = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[4]} << 16) |
                                      (std::uint32_t{p[5]} << 8) | std::uint32_t{p[6]};
        if (address < m_geometry.start)
            return false;
        const std::uint32_t offset = address - m_geometry.start;
        if (offset % m_geometry.blockSize != 0 || offset > m_geometry.size - m_geometry.blockSize)
            return false; // off a block boundary, or outside the flash
        if (m_blockOpen) {
            // The same address again before any data is a retry; any other
            // packet here means the open block lost its data.
            return m_blockPackets == 0 && offset == m_blockOffset;
        }
        if (m_writtenBlocks.count(offset))
            return false; // a block written twice in one session
        m_blockOpen = true;
        m_blockOffset = offset;
        m_blockPackets = 0;
        return true;
    }
    if (command == kCmdData) {
        if (!m_blockOpen)
            return false; // data without an address packet, or one too many
        // Kept in the state file's journal rather than by a whole write
        // (device.h): an update writes about a thousand packets.
        const std::uint32_t at = m_blockOffset + static_cast<std::uint32_t>(m_blockPackets) * kPayload;
        std::memcpy(m_flash.data() + at, p + 3, kPayload);
        m_unsavedWrites.push_back(at);
        if (++m_blockPackets == m_geometry.packetsPerBlock) {
            m_blockOpen = false;
            m_writtenBlocks.insert(m_blockOffset);
            m_sessionExtent = std::max(m_sessionExtent, m_blockOffset + m_geometry.blockSize);
        }
        return true;
    }
    return false; // unknown command
}

McuSaved Mcu::saved() const
{
    McuSaved s;
    s.family = m_geometry.family;
    // Erased flash at the end is left out; restore() fills it in again.
    auto end = m_flash.end();
    while (end != m_flash.begin() && *(end - 1) == 0xFF)
        --end;
    s.flash.assign(m_flash.begin(), end);
    s.appExtent = m_appExtent;
    switch (m_mode) {
    case Mode::Application:
        s.mode = McuState::Application;
        break;
    case Mode::BootLoader:
        s.mode = McuState::BootLoader;
        break;
    case Mode::Resetting:
        s.mode = McuState::Resetting;
        break;
    }
    s.stayInBootLoader = m_stayInBootLoader;
    s.endAcknowledged = m_mode == Mode::BootLoader && m_endAcknowledged;
    s.scratch = m_appScratch;
    return s;
}

void Mcu::restore(const McuSaved &s)
{
    m_geometry = mcuGeometryFor(s.family);
    m_flash.assign(m_geometry.size, 0xFF);
    std::copy_n(s.flash.begin(), std::min<std::size_t>(s.flash.size(), m_geometry.size), m_flash.begin());
    m_appExtent = std::min(s.appExtent, m_geometry.size);
    // The mode decides whether it keeps to its boot loader: the application
    // clears that, the boot loader sets it.
    if (s.mode == McuState::Application) {
        startApplication();
        m_appScratch = s.scratch; // the application kept running meanwhile
    } else if (s.mode == McuState::BootLoader && s.endAcknowledged) {
        startApplication(); // the loader had only to jump
    } else {
        enterBootLoader(); // resetting, or in the boot loader: a fresh run
    }
    m_changed = false;
    m_unsavedWrites.clear();
}

void Mcu::applyFlashWrite(std::uint32_t offset, const std::uint8_t *bytes, std::size_t n)
{
    if (offset > m_flash.size() || n > m_flash.size() - offset)
        return;
    std::copy_n(bytes, n, m_flash.begin() + offset);
}

bool Mcu::takeChange()
{
    const bool changed = m_changed;
    m_changed = false;
    return changed;
}

} // namespace sim
