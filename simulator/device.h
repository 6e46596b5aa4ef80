// The model of the whole simulated device: what the SDK's C functions
// (sdk_exports.cpp) and the control surface (sim_control.cpp) act on.
//
// One process-wide Device. `mutex` guards every member; it is held only while
// the model is read or changed, never while a latency is slept or the burn's
// progress callback runs. `bus` serialises channel transactions (the I2C bus
// carries one at a time); it is taken before `mutex` and held through the
// transaction's latency, so another channel call waits at most one
// transaction.
#pragma once

#include "simulator/mcu.h"
#include "simulator/sha256.h"
#include "simulator/sim_control.h"
#include "simulator/state_file.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

constexpr int kFail = -1; // what every failing call returns
constexpr int kOk = 0;
constexpr std::uint8_t kChannelBus = 3;
constexpr std::uint8_t kEepromAddress = 0x50;
constexpr int kEdidSlots = 7;
constexpr int kEdidSlotBytes = 512;
constexpr int kGpioPins = 14;
constexpr std::uint32_t kLastFactorySerial = 9999999; // 7 digits; the counter wraps round to 1 after it
constexpr std::size_t kMaxSerialBytes = 32;           // as AT_USB_Set_SerialNum takes
constexpr std::size_t kMaxKeptBurnHashes = 4096;      // a unit's burns beyond these are counted, not hashed
constexpr std::uint32_t kFlashWriteBytes = 64;        // what one data packet writes

// The capture chip: signal, audio, EDID store, GPIO, strings and firmware.
struct CaptureChip {
    // Video
    std::uint8_t inputSource = 0; // 0 HDMI, 1 DP
    int rxHotPlug = 1;            // hot-plug line of the input, driven by the device
    int txHotPlug = 1;            // a monitor is attached to the output
    bool hdcpEnabled = true;
    std::uint8_t rxHdcp = 1; // HDCP 1.4 on the input
    std::uint8_t inputSignal = 1; // what the source sends: 0 none, 1 1080p60, 2 720p60, 3 2160p30
    std::array<std::uint32_t, 3> uvcTiming{{1920, 1080, 6000}};
    std::uint8_t uvcFormat = 4; // YUYV
    // Audio
    std::uint8_t audioFormat = 2; // PCM
    std::uint8_t audioRate = 7;   // 48 kHz
    std::int16_t rxGain = 0;
    std::int16_t hpOutGain = -6;
    std::uint8_t dacMute = 0;
    // EDID
    std::uint8_t edidMode = 0;
    std::uint8_t defaultSlot = 0;
    std::array<Bytes, kEdidSlots> slots; // kEdidSlotBytes each
    Bytes txEdid;                         // kEdidSlotBytes
    // GPIO: group 0 (ISO) and 1 (MISC), pins 0..13, values 0 or 1
    std::array<std::array<std::uint8_t, kGpioPins>, 2> gpio{};
    // Identity
    std::string version;
    std::string uvcName;
    std::string manufacturer;
    std::string product;
    Bytes serial;
    Bytes hdcpKey;
    // Every successful burnHDCP on this unit: how many, and the SHA-256 of
    // each key in order (the first kMaxKeptBurnHashes of them), so a test
    // sees a key burnt twice or a unit burnt with two keys.
    std::uint32_t hdcpBurns = 0;
    std::vector<Sha256> hdcpBurnHashes;
};

// The faults that outlive a process (the state file keeps them), so a fault
// armed by one process fires in the next.
struct SavedFaults {
    std::map<std::string, int> failNext; // operation -> calls still to fail (each > 0)
    bool loaderNeverReady = false;
    int unplugAfter = -1;     // channel calls still allowed before an unplug; -1 none
    int burnFailPercent = -1; // -1 none
};

// Everything of the unit that outlives a process: what the state file holds
// (state_format.h). Host-side session state and counters are not in it.
struct SavedState {
    Model model = Model::LX40;
    bool plugged = true;
    bool present = true;            // false once removed, until a new unit is presented
    std::uint32_t serialCounter = 0; // the last factory serial handed out (0: none yet)
    std::uint32_t unitGeneration = 0; // moves on when the unit is removed or replaced
    CaptureChip chip;
    std::array<std::uint8_t, 256> eeprom{};
    std::uint8_t eepromPointer = 0;
    McuSaved mcu;
    Latencies latency;
    SavedFaults faults;
};

// A first-come first-served lock: a thread waiting for the bus gets it after
// the transaction in progress, however fast the other thread asks again.
class FairLock {
public:
    void lock()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        const std::uint64_t ticket = m_next++;
        m_turn.wait(guard, [&] { return m_serving == ticket; });
    }
    void unlock()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            ++m_serving;
        }
        m_turn.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    std::uint64_t m_next = 0;
    std::uint64_t m_serving = 0;
};

struct Device {
    static Device &instance();

    std::mutex mutex;
    FairLock bus;

    // ---- everything below is guarded by `mutex` ----
    Latencies latency = Latencies::realistic(); // in effect in this process
    Latencies savedLatency = Latencies::realistic(); // what the state file keeps
    bool latencyOverridden = false; // UVCCAP_SIM_LATENCY chose `latency`

    // Host-side SDK state
    bool initialized = false;
    bool deviceSelected = false;
    bool portOpen = false;

    // The unit. `present` is false once it has been removed (a production
    // line takes it away): nothing is there to plug in until a new unit is
    // presented. `serialCounter` numbers the factory serials of new units; it
    // belongs to the line, not the unit, so reset() keeps it.
    bool plugged = true;
    bool present = true;
    std::uint32_t serialCounter = 0;
    std::uint32_t unitGeneration = 0; // moves on when the unit is removed or replaced: a burn under way fails
    Model model = Model::LX40;
    CaptureChip chip;
    Mcu mcu;
    std::array<std::uint8_t, 256> eeprom{};
    std::uint8_t eepromPointer = 0;

    // Faults. failNext, loaderNeverReady, unplugAfter and burnFailPercent are
    // persisted; the packet-numbered and random ones belong to this process.
    std::map<std::string, int> failNext;
    std::set<int> corruptPackets;
    std::set<int> dropPackets;
    bool loaderNeverReady = false;
    int unplugAfter = -1; // channel calls still allowed before an unplug; -1 none
    int burnFailPercent = -1;
    bool randomOn = false;
    RandomFaults random;
    std::uint64_t rngState = 0;

    // Counters
    Counters counters;
    std::map<std::string, std::uint64_t> callCounts;

    // The state file (state_file.h), shared with every other process that
    // uses the unit: each look at or change of the model happens under the
    // file's lock (Access, below), starts by taking up what another process
    // wrote since (sync) and ends by writing this one's change (commit).
    // `dirty`: something persisted may have changed; commit() writes the
    // model if it differs from the file. `deliberate`: it was changed on
    // purpose, so it is written even when it looks the same, if the file was
    // replaced behind the lock's back (by hand, say). `pending`: a change
    // that waits for the next write or the end of the process (the unplug
    // countdown, which moves on every channel call).
    std::string statePath; // empty: no file, the unit lives in this process
    state::FileLock fileLock; // not open: no other process is seen
    state::Journal journal;
    bool dirty = false;
    bool deliberate = false;
    bool pending = false;
    Bytes lastBody;             // the body the file holds, to skip writes that change nothing ...
    std::uint32_t lastBodyCrc = 0; // ... its CRC, which the journal names ...
    state::FileStamp lastStamp; // ... and the file's stamp, to see one replaced without the lock
    std::uint64_t generation = 0; // the lock file's count of writes when this process last synced
    // What the file (and its journal) held of the MCU and the unplug countdown
    // when this process last synced or wrote: another process that changed
    // neither leaves this process's MCU running, its boot loader session and
    // countdown included, as a cable pulled elsewhere on the bus would.
    McuSaved syncedMcu; // its flash the whole application area
    int syncedUnplugAfter = -1;
    std::string writeError; // why the last write failed; empty after a good one
    std::string pickUpError; // why the file last found at a connect was unusable (said once)
    std::string lockError;   // why the lock file cannot be had (said once)
    bool journalInUse = false; // the file's journal holds flash bytes its body does not
    bool journalKnown = false; // the journal's header names the file's body (checked or written here)

    // The model's mutex and the state file's lock, for one look at or change
    // of the model: on entry the model is brought up to the file, on exit
    // this process's change is written.
    class Access {
    public:
        explicit Access(Device &d);
        ~Access();
        Access(const Access &) = delete;
        Access &operator=(const Access &) = delete;

    private:
        Device &m_d;
        std::unique_lock<std::mutex> m_lock;
    };

    Device();
    void powerOnState();                 // reset(): everything but the latencies
    void factoryUnit();                  // the unit of a factory-fresh LX-40, faults cleared
    void factoryChip(Model presented);   // the capture chip of a factory-fresh unit
    void factoryEeprom();
    void clearFaults();
    void doUnplug();
    // A production line: the unit taken away for good, and a new one in its
    // place (factory state of the current model and MCU family, plugged in,
    // faults cleared). An empty `serial` gets the next factory serial.
    void removeUnit();
    void presentNewUnit(const Bytes &serial);
    McuTiming mcuTiming() const;
    bool randomHit(double probability); // next seeded draw below `probability`

    SavedState save() const;
    void restore(const SavedState &state);
    // Rereads the environment and the state file, as a new process would:
    // the port is closed, counters are kept. False when the file was there
    // but unusable (then factory state).
    bool loadState();
    // Reads the file and its journal: false (with `why`) when the file is
    // there but unusable; `*missing` when there is none.
    bool readSaved(SavedState *saved, Bytes *body, bool *missing, std::string *why, state::ReadResult *result);
    // After a read or a write: what this process now knows the file holds.
    void noteSynced(const SavedState &saved, const Bytes &body);
    // Before a connect: if another process has written the state file since
    // this one last read or wrote it (a unit removed or presented by
    // uvccap-sim), the unit becomes what the file says, as a host finds the
    // unit that is on the bus now. Host-side state, counters, the latency
    // override and this process's own faults stay.
    void pickUpOtherProcessWrite();
    // Takes up what another process wrote since this one last looked (the
    // lock file's count moved, or the file was replaced): the unit becomes
    // what the file says, but for what is this process's alone (host side,
    // counters, the latency override, its own faults) and for the MCU and
    // the unplug countdown when the other process left them as they were.
    // Under `mutex` and the file's lock.
    void sync();
    void takeUp(const SavedState &saved);
    // Reads the file and takes it up; false (said once) when it is missing
    // or unusable, the unit of this process going on.
    bool takeUpFile();
    // The boot loader's flash writes since the last write, to the journal.
    bool appendFlashWrites();
    // Writes the state file if something persisted changed (or `force` and
    // anything is unwritten), or only the flash bytes the boot loader wrote
    // to the journal when nothing else changed. Called under `mutex` and the
    // file's lock after every change.
    void commit(bool force = false);
    // The model was changed on purpose: writes it.
    void changed()
    {
        dirty = deliberate = true;
        commit();
    }

    // Common entry of an SDK call: counts it, applies an armed failure,
    // and, when `needsPort`, fails unless the unit is plugged in and open.
    int enter(const char *name, bool needsPort);
};

// The C names of all SDK operations (for failCall and callCount).
bool isOperationName(const std::string &name);

} // namespace sim
