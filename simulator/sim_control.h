// Control surface of the simulated capture device, for tests and benchmarks.
//
// The simulated device is the SDK library built as build/bin/libcapture_sdk.so.
// Its C interface (sdk/capture_sdk.h) is what the program calls; this C++
// surface is extra, exported from the same library, and only tests and the
// benchmark use it: link the target `capture_sdk` and include this header.
// Because test programs sit beside the library in build/bin, the library that
// device::LibrarySdk opens is the very instance this surface controls.
//
// Every function is thread-safe and takes effect at once. Nothing here sleeps.
// Faults are one-shot unless said otherwise and are cleared by reset() and
// clearFaults(). See simulator/README.md for the model as a whole.
//
// The unit outlives the process: it is loaded from a state file when the
// library is first used and the file is rewritten whole after each change
// (see statePath()). A change made here is therefore seen by the next
// process, and one made by another process is seen here after reloadState(),
// or at the next setDevice (a connect finds the unit that is there now).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#if defined(_WIN32)
#if defined(UVCCAP_SIM_BUILDING)
#define SIM_API __declspec(dllexport)
#else
#define SIM_API __declspec(dllimport)
#endif
#else
#define SIM_API __attribute__((visibility("default")))
#endif

namespace sim {

using Bytes = std::vector<std::uint8_t>;
using Duration = std::chrono::microseconds;

// ---- State ------------------------------------------------------------------

// Back to the power-on state of a factory-fresh LX-40: port closed, SDK not
// initialised, plugged in, MCU family 0x32 running its factory application
// (version byte 0x10, v1.0), factory EDID slots, EEPROM, strings and settings.
// Clears every fault and every counter. Keeps the latencies: they are a
// setting of the test, not of the device. Written to the state file.
SIM_API void reset();

// The state file this process uses: UVCCAP_SIM_STATE if set, else
// $XDG_STATE_HOME/uvccap/simulated-device.state, else
// $HOME/.local/state/uvccap/simulated-device.state (folders are created when
// it is first written). Empty when there is no home folder: the unit then
// lives in this process only.
SIM_API std::string statePath();

// Rereads the environment (UVCCAP_SIM_STATE, UVCCAP_SIM_LATENCY) and the state
// file, as a new process would: the unit becomes what the file says (factory
// state when there is none), the port is closed and the SDK uninitialised;
// counters are kept. For tests that let another process change the unit.
// False when the file was there but unusable: it is then renamed to
// <file>.bad, a line on stderr says why, and the unit is at factory state.
SIM_API bool reloadState();

// Why the last write of the state file failed ("" when it went well or
// nothing was written yet). The unit goes on working meanwhile; the next
// change tries again.
SIM_API std::string stateWriteError();

// ---- Latencies ----------------------------------------------------------------

// How long the device takes. A call sleeps its latency without holding the
// model's lock; channel calls hold the bus (one transaction at a time, like
// the real I2C bus), so another thread's channel call waits at most one
// transaction. The defaults are realistic(); tests usually set zero().
struct SIM_API Latencies {
    Duration sdkCall{};            // any SDK call other than those below (one USB control transfer)
    Duration channelTransaction{}; // one AT_System_*_ExternalMCU_cmd call, fixed part
    Duration channelPerByte{};     // ... plus this per byte written and read
    Duration loaderPacketBusy{};   // boot loader not ready after an address, data or end packet, or boot mode
    Duration loaderEraseBusy{};    // boot loader not ready after a start packet (erases the application area)
    Duration mcuReset{};           // after 0x0D reg 0x08 = 0x01: nothing answers at 0x0D or 0x43 meanwhile
    Duration captureBurn{};        // the whole burnToFlash, spread over its progress steps
    Duration hdcpBurn{};           // burnHDCP
    Duration edidFlashWrite{};     // AT_EDID_Flash_Set_table
    Duration reboot{};             // AT_Set_System_Reboot

    static Latencies realistic();
    static Latencies zero();
};

// Sets the latencies of this process and those the state file keeps.
// Values over 600 s are written to the file as 600 s.
SIM_API void setLatencies(const Latencies &latencies);
// The latencies in effect in this process. Those of the state file, unless
// UVCCAP_SIM_LATENCY=zero or =realistic overrode them for this process.
SIM_API Latencies latencies();
// The latencies the state file keeps.
SIM_API Latencies savedLatencies();
// True while UVCCAP_SIM_LATENCY chose the latencies (and no setLatencies since).
SIM_API bool latenciesOverridden();

// ---- Identity of the plugged-in unit -------------------------------------------

enum class Model { LX40, LX20A };

// The model the unit presents: setDevice succeeds only with the deployment's
// vendor ID and this model's product ID. Changing it closes the port.
SIM_API void setModel(Model model);
SIM_API Model model();

// The input signal the source presents. The RX timing record, the UVC output
// format and the audio sampling rate follow it; None gives an all-zero timing
// record, no UVC format and no audio.
enum class Signal { None, P1080p60, P720p60, P2160p30 };
SIM_API void setSignal(Signal signal);
SIM_API Signal signal();

// The MCU family code (register 0x00 at 0x0D and 0x43). Installs that family's
// factory application (for 0x32 and 0x76 the protocol's geometry; any other
// code gets the geometry of 0x32, so the host sees an unknown family) and
// starts it. Counters and faults are kept.
SIM_API void setMcuFamily(std::uint8_t familyCode);
SIM_API std::uint8_t mcuFamily();

// Writes `image` into the MCU's application area (erased first) and starts it,
// as if a clean update had just ended. False if it does not fit.
SIM_API bool installMcuApplication(const Bytes &image);

// ---- Faults ---------------------------------------------------------------------

// The next `times` calls of the SDK operation named `cName` (its C name, e.g.
// "openPort", "AT_System_Send_ExternalMCU_cmd", "burnToFlash") fail without
// any effect. False (and nothing armed) for a name that is no operation.
SIM_API bool failCall(const std::string &cName, int times = 1);

// Update packets are numbered from 0 in the order they reach the boot loader's
// packet register (0x43, register 0x00), counted from the moment the boot
// loader started (reset into it, or power-on into it). A host following
// The update protocol sends the start packet ten times (0..9), then per block b an
// address packet at 10 + b*(1+n) and its n data packets after it, then the
// end packet: retries shift the numbers. See packetsReceived().

// The loader takes packet `packetIndex` as usual but its checksum register
// then reads a wrong value (what it would have shown, XOR 0x80).
SIM_API void corruptChecksumEcho(int packetIndex);

// Packet `packetIndex` is lost on the way: the channel write reports success
// but the boot loader never sees the packet (checksum register and ready flag
// stay as they were).
SIM_API void dropPacket(int packetIndex);

// While on, the boot loader's ready flag (0x43 register 0x01) reads 0 forever;
// packets are still taken.
SIM_API void setLoaderNeverReady(bool on);

// Unplug once `channelCalls` more channel calls have completed (0 or less:
// now). From then on every device call fails: the port is closed, and
// initialize/closePort/uninitialize, which are host-side, still succeed.
SIM_API void unplugAfterChannelCalls(int channelCalls);
// Unplug now.
SIM_API void unplug();
// Plug back in: the unit powers up (port still closed: connect again), the MCU
// restarts into its application, or stays in its boot loader if it was in the
// boot loader when it lost power (an interrupted update). Nothing happens
// after removeUnit(): there is no unit to plug in.
SIM_API void replug();
SIM_API bool pluggedIn();

// ---- A production line -----------------------------------------------------------

// Takes the unit away: unplugged (every device call fails, the port is
// closed, setDevice fails) and, unlike unplug(), gone: replug() brings
// nothing back until presentNewUnit(). An armed unplug countdown is dropped.
SIM_API void removeUnit();

// A new unit arrives in the place of the one there (removed or not): the
// factory state of the current model and MCU family (factory application
// v1.0, capture version, EDID slots, EEPROM, settings, no HDCP key), plugged
// in, port closed (connect again), every fault cleared; latencies and
// counters stay. Its serial number is `serial`, or, when empty, the next
// factory serial: "LX40-F" (LX-20A: "LX20A-F") and 7 digits from a counter
// the state file keeps, so each new unit has one of its own; reset() keeps
// the counter too. False, and nothing changed, when `serial` is not 1 to 32
// printable ASCII characters.
SIM_API bool presentNewUnit(const std::string &serial = std::string());

// False from removeUnit() until presentNewUnit() (or reset()).
SIM_API bool unitPresent();

// The next burnToFlash fails when its progress would reach `percent` (1..100):
// every report stays below it and the call returns failure; the capture chip
// keeps its old version. A negative value disarms.
SIM_API void failBurnAtPercent(int percent);

// Seeded random faults for soak runs: on every channel call, with these
// probabilities, the call fails; a packet is lost (as dropPacket); a packet's
// checksum echo is corrupted (as corruptChecksumEcho). The same seed and the
// same sequence of calls give the same faults, so a failing run replays by
// its seed. Probabilities of 0 turn a kind off; stays on until cleared.
struct RandomFaults {
    std::uint32_t seed = 1;
    double channelFailure = 0.0;
    double packetLoss = 0.0;
    double echoCorruption = 0.0;
};
SIM_API void setRandomFaults(const RandomFaults &faults);

// Disarms every fault above (and replugs nothing: an unplugged unit stays out).
SIM_API void clearFaults();

// The faults that outlive a process, as armed now. Those armed here are
// kept in the state file and used up (and written again) as they fire, so a
// fault armed by one process fires in the next. The packet-numbered and
// random faults belong to the process that armed them.
struct ArmedFaults {
    bool loaderNeverReady = false;
    std::map<std::string, int> failCalls; // operation -> calls still to fail
    int unplugAfterChannelCalls = -1;     // channel calls before the unplug; -1 none
    int burnFailPercent = -1;             // -1 none
};
SIM_API ArmedFaults armedFaults();

// ---- Inspection --------------------------------------------------------------------

enum class McuState {
    Application, // answers at 0x0D
    BootLoader,  // answers at 0x43
    Resetting,   // between a reset and the boot loader's start: answers nowhere
};
SIM_API McuState mcuState();

// The whole application area of the MCU's flash, from the family's start
// address (0x32: 0x08005000, 108 KiB; 0x76: 0x00000000, 32 KiB). Erased bytes
// read 0xFF.
SIM_API Bytes mcuFlash();
SIM_API std::uint32_t mcuFlashStart();

// The image the running application was started from: the application area
// up to the end of the last block written by the update that installed it
// (for a factory application, its image). Empty while the MCU is not running
// its application. Its byte 0x1C is the version byte the application reports.
SIM_API Bytes mcuApplicationImage();

// True while the boot loader has latched a sequence error for its session.
SIM_API bool loaderErrorLatched();

// The 256 bytes of the EEPROM at 7-bit address 0x50 on bus 3.
SIM_API Bytes eeprom();

// The 512 bytes of flash EDID slot 0..6 (empty for another slot number).
SIM_API Bytes edidSlot(int slot);

// The capture chip's version text (what AT_Get_Customer_Ver reports).
SIM_API std::string captureVersion();

// The USB serial number (AT_USB_Get_SerialNum), EDID mode and default flash
// EDID slot.
SIM_API std::string serialNumber();
SIM_API int edidMode();
SIM_API int defaultEdidSlot();

// The last HDCP key burnt (empty before the first).
SIM_API Bytes hdcpKey();

// The successful burnHDCP calls on this unit (0 on a new or reset unit; a
// failed burn does not count), and the SHA-256 of each key burnt, in order,
// as 64 lower-case hex digits (the first 4096 burns; later ones are counted
// only).
SIM_API std::uint32_t hdcpKeysBurned();
SIM_API std::vector<std::string> hdcpBurnedKeyHashes();

SIM_API bool portOpen();

struct Counters {
    std::uint64_t calls = 0;           // SDK calls of any kind
    std::uint64_t channelCalls = 0;    // AT_System_Get/Send_ExternalMCU_cmd calls
    std::uint64_t packetsReceived = 0; // update packets the boot loader took in (lost ones excluded)
    std::uint64_t packetsRejected = 0; // of those, refused: bad checksum, bad form or out of sequence
    std::uint64_t sessions = 0;        // start packets taken
    std::uint64_t updatesCompleted = 0; // sessions ended by an acknowledged end packet
    std::uint64_t faultsInjected = 0;  // failures, losses, corruptions and unplugs caused by this surface
};
SIM_API Counters counters();

// Calls made of one operation, by its C name (0 for an unknown name).
SIM_API std::uint64_t callCount(const std::string &cName);

} // namespace sim
