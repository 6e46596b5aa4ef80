// The control surface (sim_control.h): each function takes the model's lock
// and the state file's (Device::Access) for the moment it reads or changes
// the model, so it sees and leaves the unit every process shares.
#include "simulator/sim_control.h"

#include "simulator/device.h"

#include <algorithm>

namespace sim {

namespace {

// Every function below reaches the model through this one reference, so they all act on the same
// Device; none keeps a pointer to it between calls.
Device &dev() { return Device::instance(); }

using Lock = std::lock_guard<std::mutex>;

} // namespace

void reset()
{
    Device &d = dev();
    Device::Access access(d);
    d.powerOnState();
    // Called last, once the fields are final and while access still holds both locks, because the
    // state file is rewritten from the model after a change. A setter that left this out would
    // change the unit for this process only.
    d.changed();
}

std::string statePath()
{
    Device &d = dev();
    // The model's mutex is enough here: the answer is the path, not what the file holds, so the
    // file's lock is not taken. The returned string is built before the lock is released.
    Lock lock(d.mutex);
    return d.statePath;
}

bool reloadState()
{
    Device &d = dev();
    Lock lock(d.mutex); // loadState takes the file's lock itself
    return d.loadState();
}

std::string stateWriteError()
{
    Device &d = dev();
    Device::Access access(d);
    return d.writeError;
}

void setLatencies(const Latencies &latencies)
{
    Device &d = dev();
    Device::Access access(d);
    // The working and the saved set are made equal and the override flag is dropped together; from
    // here latencies() and savedLatencies() agree, even if the environment had chosen the working
    // set before.
    d.latency = latencies;
    d.savedLatency = latencies;
    d.latencyOverridden = false;
    d.changed();
}

Latencies latencies()
{
    Device &d = dev();
    Device::Access access(d);
    return d.latency;
}

Latencies savedLatencies()
{
    Device &d = dev();
    Device::Access access(d);
    return d.savedLatency;
}

bool latenciesOverridden()
{
    Device &d = dev();
    Device::Access access(d);
    return d.latencyOverridden;
}

void setModel(Model model)
{
    Device &d = dev();
    Device::Access access(d);
    d.model = model;
    d.factoryChip(model);
    // The device was selected under the old model's product ID, so both the port and the selection
    // are dropped and the host has to select and open again.
    d.portOpen = false;
    d.deviceSelected = false;
    d.changed();
}

Model model()
{
    Device &d = dev();
    Device::Access access(d);
    return d.model;
}

void setSignal(Signal signal)
{
    // One row per Signal enumerator, found by its numeric value, so the rows must stay in the
    // order of the enum. Rates are in hundredths of a hertz: P720p60 has the value 2 and picks
    // 1280 x 720 at 6000, which is 60.00 Hz.
    struct Output {
        std::uint32_t width, height, rateX100;
        std::uint8_t format, audioFormat, audioRate;
    };
    // UVC timing, UVC format code, audio format and sampling-rate codes.
    static const Output outputs[] = {
        {0, 0, 0, 0, 1, 0},          // none: no stream, no audio
        {1920, 1080, 6000, 4, 2, 7}, // YUYV, PCM 48 kHz
        {1280, 720, 6000, 4, 2, 4},  // YUYV, PCM 44.1 kHz
        {3840, 2160, 3000, 1, 2, 8}, // NV12, PCM 96 kHz
    };
    const auto index = static_cast<std::size_t>(signal);
    Device &d = dev();
    Device::Access access(d);
    // Keeps the enumerator's number, which signal() casts straight back; renumbering the enum
    // would change what a stored value means.
    d.chip.inputSignal = static_cast<std::uint8_t>(index);
    d.chip.uvcTiming = {{outputs[index].width, outputs[index].height, outputs[index].rateX100}};
    d.chip.uvcFormat = outputs[index].format;
    d.chip.audioFormat = outputs[index].audioFormat;
    d.chip.audioRate = outputs[index].audioRate;
    d.changed();
}

Signal signal()
{
    Device &d = dev();
    Device::Access access(d);
    return static_cast<Signal>(d.chip.inputSignal);
}

void setMcuFamily(std::uint8_t familyCode)
{
    Device &d = dev();
    Device::Access access(d);
    d.mcu.factoryReset(familyCode);
    d.changed();
}

std::uint8_t mcuFamily()
{
    Device &d = dev();
    Device::Access access(d);
    return d.mcu.family();
}

bool installMcuApplication(const Bytes &image)
{
    Device &d = dev();
    Device::Access access(d);
    // The result is held so that the model is marked changed before returning, whether or not the
    // image fitted.
    const bool installed = d.mcu.install(image);
    d.changed();
    return installed;
}

bool failCall(const std::string &cName, int times)
{
    if (!isOperationName(cName))
        return false;
    Device &d = dev();
    Device::Access access(d);
    // The count replaces one already armed and is not added to it: arming 3 and then 1 leaves 1
    // failure to come. Zero or less removes the entry, which disarms that operation.
    if (times > 0)
        d.failNext[cName] = times;
    else
        d.failNext.erase(cName);
    d.changed();
    return true;
}

void corruptChecksumEcho(int packetIndex)
{
    Device &d = dev();
    Device::Access access(d);
    // No changed() here, nor in dropPacket() and setRandomFaults(): these faults belong to the
    // process that armed them and are not kept in the state file.
    d.corruptPackets.insert(packetIndex);
}

void dropPacket(int packetIndex)
{
    Device &d = dev();
    Device::Access access(d);
    d.dropPackets.insert(packetIndex);
}

void setLoaderNeverReady(bool on)
{
    Device &d = dev();
    Device::Access access(d);
    d.loaderNeverReady = on;
    d.changed();
}

void unplugAfterChannelCalls(int channelCalls)
{
    Device &d = dev();
    Device::Access access(d);
    // Zero or less unplugs within this call, clears the countdown and counts one injected fault; 3
    // only stores the countdown and leaves the unit plugged in for now.
    if (channelCalls <= 0) {
        d.unplugAfter = -1;
        ++d.counters.faultsInjected;
        d.doUnplug();
    } else {
        d.unplugAfter = channelCalls;
    }
    d.changed();
}

void unplug()
{
    Device &d = dev();
    Device::Access access(d);
    d.unplugAfter = -1;
    d.doUnplug();
    d.changed();
}

void replug()
{
    Device &d = dev();
    Device::Access access(d);
    // A unit already plugged in is left alone, since powerCycle() would restart a running MCU; a
    // removed one has nothing to power up. Neither case writes the state file.
    if (d.plugged || !d.present)
        return;
    d.plugged = true;
    d.mcu.powerCycle();
    d.changed();
}

bool pluggedIn()
{
    Device &d = dev();
    Device::Access access(d);
    return d.plugged;
}

void removeUnit()
{
    Device &d = dev();
    Device::Access access(d);
    d.removeUnit();
    d.changed();
}

bool presentNewUnit(const std::string &serial)
{
    // Space (0x20) passes and DEL (0x7F) does not. A byte of 0x80 or more fails whether char is
    // signed or not: it is either negative or above the range. An empty string passes, as all_of
    // is true for an empty range, and goes on to ask for the next factory serial.
    const bool printable =
        std::all_of(serial.begin(), serial.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (serial.size() > kMaxSerialBytes || !printable)
        return false;
    Device &d = dev();
    Device::Access access(d);
    d.presentNewUnit(Bytes(serial.begin(), serial.end()));
    d.changed();
    return true;
}

bool unitPresent()
{
    Device &d = dev();
    Device::Access access(d);
    return d.present;
}

void failBurnAtPercent(int percent)
{
    Device &d = dev();
    Device::Access access(d);
    // Every negative value is stored as -1, the one value armedFaults() documents as none.
    d.burnFailPercent = percent < 0 ? -1 : percent;
    d.changed();
}

void setRandomFaults(const RandomFaults &faults)
{
    Device &d = dev();
    Device::Access access(d);
    d.random = faults;
    d.randomOn = true;
    // Restarts the generator from the seed, so a second call with the same faults replays the same
    // sequence from its beginning.
    d.rngState = faults.seed;
}

void clearFaults()
{
    Device &d = dev();
    Device::Access access(d);
    d.clearFaults();
    d.changed();
}

ArmedFaults armedFaults()
{
    Device &d = dev();
    Device::Access access(d);
    ArmedFaults f;
    f.loaderNeverReady = d.loaderNeverReady;
    f.failCalls = d.failNext;
    f.unplugAfterChannelCalls = d.unplugAfter;
    f.burnFailPercent = d.burnFailPercent;
    return f;
}

McuState mcuState()
{
    Device &d = dev();
    Device::Access access(d);
    // The state is asked for at the current time, because a reset ends by time passing: two calls
    // with nothing in between can give Resetting and then BootLoader.
    return d.mcu.state(Clock::now());
}

Bytes mcuFlash()
{
    Device &d = dev();
    Device::Access access(d);
    return d.mcu.flash();
}

std::uint32_t mcuFlashStart()
{
    Device &d = dev();
    Device::Access access(d);
    return d.mcu.geometry().start;
}

Bytes mcuApplicationImage()
{
    Device &d = dev();
    Device::Access access(d);
    return d.mcu.applicationImage(Clock::now());
}

bool loaderErrorLatched()
{
    Device &d = dev();
    Device::Access access(d);
    return d.mcu.errorLatched();
}

Bytes eeprom()
{
    Device &d = dev();
    Device::Access access(d);
    return Bytes(d.eeprom.begin(), d.eeprom.end());
}

Bytes edidSlot(int slot)
{
    Device &d = dev();
    Device::Access access(d);
    // Checked before the cast below, which would turn -1 into a huge index.
    if (slot < 0 || slot >= kEdidSlots)
        return {};
    return d.chip.slots[static_cast<std::size_t>(slot)];
}

std::string captureVersion()
{
    Device &d = dev();
    Device::Access access(d);
    return d.chip.version;
}

std::string serialNumber()
{
    Device &d = dev();
    Device::Access access(d);
    return std::string(d.chip.serial.begin(), d.chip.serial.end());
}

int edidMode()
{
    Device &d = dev();
    Device::Access access(d);
    return d.chip.edidMode;
}

int defaultEdidSlot()
{
    Device &d = dev();
    Device::Access access(d);
    return d.chip.defaultSlot;
}

Bytes hdcpKey()
{
    Device &d = dev();
    Device::Access access(d);
    return d.chip.hdcpKey;
}

std::uint32_t hdcpKeysBurned()
{
    Device &d = dev();
    Device::Access access(d);
    return d.chip.hdcpBurns;
}

std::vector<std::string> hdcpBurnedKeyHashes()
{
    Device &d = dev();
    Device::Access access(d);
    std::vector<std::string> out;
    out.reserve(d.chip.hdcpBurnHashes.size());
    for (const Sha256 &h : d.chip.hdcpBurnHashes)
        out.push_back(toHex(h));
    return out;
}

bool portOpen()
{
    Device &d = dev();
    Device::Access access(d);
    // An unplugged unit reads as closed whatever the port flag holds.
    return d.portOpen && d.plugged;
}

Counters counters()
{
    Device &d = dev();
    Device::Access access(d);
    // Works on a copy: the four update figures are kept by the MCU model and laid over it, while
    // the Device's own counters stay untouched.
    Counters c = d.counters;
    const McuStats &s = d.mcu.stats();
    c.packetsReceived = s.packetsReceived;
    c.packetsRejected = s.packetsRejected;
    c.sessions = s.sessions;
    c.updatesCompleted = s.updatesCompleted;
    return c;
}

std::uint64_t callCount(const std::string &cName)
{
    Device &d = dev();
    Device::Access access(d);
    // Looked up with find, as operator[] would add an entry for each unknown name asked about.
    auto it = d.callCounts.find(cName);
    return it == d.callCounts.end() ? 0 : it->second;
}

} // namespace sim
