// The external MCU of the simulated device: its application (I2C address
// 0x0D) and its boot loader (0x43) speaking the program's update protocol,
// over a real image of its application flash.
//
// No locking here: the device model (device.h) owns one Mcu and calls it
// under its mutex. Time is passed in, so the model decides what "now" is.
#pragma once

#include "simulator/sim_control.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

namespace sim {

using Clock = std::chrono::steady_clock;

// The update geometry of a family (the family table of the update protocol) and the size of
// its application area.
struct McuGeometry {
    std::uint8_t family;
    std::uint32_t start;     // flash address of the application's first byte
    std::uint32_t size;      // bytes of the application area
    std::uint32_t blockSize; // bytes per block
    int packetsPerBlock;     // data packets per block (blockSize / 64)
};
McuGeometry mcuGeometryFor(std::uint8_t family);

struct McuTiming {
    Duration packetBusy{};
    Duration eraseBusy{};
    Duration reset{};
    bool neverReady = false;
};

struct McuStats {
    std::uint64_t packetsReceived = 0;
    std::uint64_t packetsRejected = 0;
    std::uint64_t sessions = 0;
    std::uint64_t updatesCompleted = 0;
};

// What of the MCU outlives a process: the application area, what runs, and
// whether it keeps to its boot loader across power loss. The boot loader's
// session (packet numbers, open block, error latch, checksum register) does
// not: a new process finds the loader freshly started, as after a power cut.
struct McuSaved {
    std::uint8_t family = 0x32;
    Bytes flash;                  // the application area; shorter means the rest reads 0xFF
    std::uint32_t appExtent = 0;  // bytes of the installed application (0: none)
    McuState mode = McuState::Application;
    bool stayInBootLoader = false; // set in the boot loader and while resetting, until an update ends cleanly
    bool endAcknowledged = false;  // the loader was only waiting for the host to see it ready
    std::array<std::uint8_t, 256> scratch{}; // the application's scratch registers
};

// What the fault layer does to one packet.
struct PacketFault {
    bool drop = false;        // lost on the way: never reaches the loader
    bool corruptEcho = false; // applied, but the checksum register reads wrong
};

class Mcu {
public:
    static constexpr std::uint8_t kAppAddress = 0x0D;
    static constexpr std::uint8_t kLoaderAddress = 0x43;
    static constexpr int kPacketSize = 68;

    // Factory state of a family: its factory application in flash, running.
    void factoryReset(std::uint8_t family);
    // Erase the application area, write `image` at its start and run it.
    bool install(const Bytes &image);
    // Power lost and back: the application starts, unless the MCU was in (or
    // resetting into) its boot loader without a cleanly ended update.
    void powerCycle();

    McuState state(Clock::time_point now);
    bool answersAt(std::uint8_t address, Clock::time_point now);

    // True when the write is an update packet (register 0x00 at 0x43) that
    // reaches an answering boot loader; it then takes the next packet number.
    bool isPacketWrite(std::uint8_t address, const std::uint8_t *buf, int len, Clock::time_point now);
    int nextPacketIndex() const { return m_packetIndex; }

    // One channel transaction. False when nothing answers at `address` or the
    // device refuses the transfer (the SDK call then fails).
    bool read(std::uint8_t address, const std::uint8_t *wbuf, int wlen, std::uint8_t *rbuf, int rlen,
              Clock::time_point now, const McuTiming &timing);
    bool write(std::uint8_t address, const std::uint8_t *buf, int len, Clock::time_point now,
               const McuTiming &timing, PacketFault fault);

    std::uint8_t family() const { return m_geometry.family; }
    const McuGeometry &geometry() const { return m_geometry; }
    const Bytes &flash() const { return m_flash; }
    Bytes applicationImage(Clock::time_point now);
    bool errorLatched() const { return m_errorLatched; }
    const McuStats &stats() const { return m_stats; }
    void clearStats() { m_stats = McuStats{}; }

    McuSaved saved() const;
    // Takes a saved MCU as a new process finds it: one resetting comes up in
    // its boot loader, one whose update had ended cleanly runs the new
    // application, a boot loader starts a fresh run.
    void restore(const McuSaved &saved);
    // True once after a change of what saved() gives, other than flash bytes
    // written by data packets (those only set deferred()).
    bool takeChange();
    bool deferred() const { return !m_unsavedWrites.empty(); }
    // Where data packets wrote flash since the last clearDeferred(): the
    // offset in the application area of each 64-byte write, in order.
    const std::vector<std::uint32_t> &unsavedWrites() const { return m_unsavedWrites; }
    void clearDeferred() { m_unsavedWrites.clear(); }
    // Writes bytes another process's loader wrote (its journal) into flash.
    void applyFlashWrite(std::uint32_t offset, const std::uint8_t *bytes, std::size_t n);

private:
    enum class Mode { Application, BootLoader, Resetting };

    void settle(Clock::time_point now);
    void startApplication();
    void enterBootLoader();
    void receivePacket(const std::uint8_t *p, int len, Clock::time_point now, const McuTiming &timing,
                       bool corruptEcho);
    // Applies one well-formed packet with a right checksum; false on a
    // sequence error.
    bool applyPacket(const std::uint8_t *p);
    std::uint8_t appRegister(std::uint8_t reg) const;
    std::uint8_t loaderRegister(std::uint8_t reg, Clock::time_point now, const McuTiming &timing) const;

    McuGeometry m_geometry = mcuGeometryFor(0x32);
    Bytes m_flash;
    Bytes m_appImage;                 // snapshot the running application started from
    std::uint32_t m_appExtent = 0;    // bytes of the installed application (0: none)
    Mode m_mode = Mode::Application;
    Clock::time_point m_resetUntil{};
    bool m_stayInBootLoader = false;  // kept across power loss until an update ends cleanly
    std::array<std::uint8_t, 256> m_appScratch{};

    // Boot loader run (reset on entry).
    int m_packetIndex = 0;
    std::uint8_t m_echo = 0;
    Clock::time_point m_busyUntil{};
    bool m_bootMode = false;
    bool m_sessionStarted = false;
    bool m_errorLatched = false;
    bool m_blockOpen = false;
    std::uint32_t m_blockOffset = 0;
    int m_blockPackets = 0;
    std::set<std::uint32_t> m_writtenBlocks;
    std::uint32_t m_sessionExtent = 0;
    bool m_endAcknowledged = false; // the application starts once the host has seen ready

    McuStats m_stats;
    bool m_changed = false;  // see takeChange()
    std::vector<std::uint32_t> m_unsavedWrites; // data packets' flash writes not yet in the state file
};

} // namespace sim
