#include "simulator/device.h"

#include "simulator/images.h"
#include "simulator/state_file.h"
#include "simulator/state_format.h"

#include "deployment.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Names are compared exactly, case included. enter() does not consult this list: a name missing
// here is still counted there, but isOperationName() rejects it.
const char *const kOperations[] = {
    "initialize", "setDevice", "openPort", "closePort", "uninitialize", "AT_HdmiRX_GetRawTimingInfo",
    "AT_Get_Current_Input_Source", "AT_Input_Source_Switch", "AT_HdmiRX_Set_HPD", "AT_HdmiTX_Get_HPD_Status",
    "AT_UVC_Get_Output_Timing", "AT_UVC_Get_VideoFormat", "AT_Get_RX_TX_HDCP_Version",
    "AT_Audio_Get_HdmiRX_AudioFormat", "AT_Audio_Get_HdmiRX_AudioSamplingRate", "AT_Audio_Get_HdmiDPRX_VolumeGain",
    "AT_Audio_Set_HdmiDPRX_VolumeGain", "AT_Audio_Get_HPOUTgain", "AT_Audio_Set_HPOUTgain",
    "AT_Audio_Get_DACHP_Mute", "AT_Audio_Set_DACHP_Mute", "AT_EDID_Get_EDID_mode", "AT_EDID_Set_EDID_mode",
    "AT_EDID_Flash_Get_Default_table", "AT_EDID_Flash_Set_Default_table", "AT_EDID_Get_TX_table",
    "AT_EDID_DDC_Get_RX_table", "AT_EDID_Flash_Get_table", "AT_EDID_Flash_Set_table",
    "AT_System_Get_ExternalMCU_cmd", "AT_System_Send_ExternalMCU_cmd", "burnToFlash", "AT_Get_Customer_Ver",
    "AT_Get_UVC_Name", "AT_USB_Get_iManufacturer", "AT_USB_Get_iProduct", "AT_USB_Get_SerialNum",
    "AT_USB_Set_SerialNum", "burnHDCP", "AT_Set_System_Reboot", "AT_RestoreToDefault", "AT_GPIO_Get_Param",
    "AT_GPIO_Set_Param", "AT_SetHDMI_HDCP_OnOff",
};

// Brings a table to the fixed slot size: 256 bytes of EDID are followed by 256 bytes of 0xFF. A
// table longer than kEdidSlotBytes would be cut to it.
Bytes padded(Bytes table)
{
    table.resize(kEdidSlotBytes, 0xFF);
    return table;
}

Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

void say(const std::string &line) { std::fprintf(stderr, "uvccap simulator: %s\n", line.c_str()); }

// Anything not yet in the state file is written when the process ends
// normally. A worker may still be inside a call then: without the lock the
// write is skipped rather than waited for.
void flushAtExit()
{
    Device &d = Device::instance();
    std::unique_lock<std::mutex> lock(d.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    const bool locked = d.fileLock.lock();
    if (locked)
        d.sync();
    d.commit(true);
    d.fileLock.unlock();
}

// Two MCUs as a state file keeps them (flash without its erased end).
bool sameMcu(const McuSaved &a, const McuSaved &b)
{
    return a.family == b.family && a.appExtent == b.appExtent && a.mode == b.mode &&
           a.stayInBootLoader == b.stayInBootLoader && a.endAcknowledged == b.endAcknowledged &&
           a.scratch == b.scratch && a.flash == b.flash;
}

// A saved MCU with its whole application area, erased end included, so that
// two compare byte for byte and a flash write lands without resizing.
McuSaved wholeArea(McuSaved mcu)
{
    mcu.flash.resize(mcuGeometryFor(mcu.family).size, 0xFF);
    return mcu;
}

// The journal's flash writes on a saved MCU of the whole area.
void applyWrites(McuSaved &mcu, const std::vector<state::FlashWrite> &writes)
{
    const std::size_t size = mcu.flash.size();
    for (const state::FlashWrite &w : writes) {
        if (w.offset <= size && w.bytes.size() <= size - w.offset)
            std::copy(w.bytes.begin(), w.bytes.end(), mcu.flash.begin() + w.offset);
    }
}

// The same, kept as the state file keeps it: without its erased end.
void applyJournal(McuSaved &mcu, const std::vector<state::FlashWrite> &writes)
{
    mcu = wholeArea(std::move(mcu));
    applyWrites(mcu, writes);
    auto end = mcu.flash.end();
    while (end != mcu.flash.begin() && *(end - 1) == 0xFF)
        --end;
    mcu.flash.erase(end, mcu.flash.end());
}

} // namespace

bool isOperationName(const std::string &name)
{
    return std::find(std::begin(kOperations), std::end(kOperations), name) != std::end(kOperations);
}

Device &Device::instance()
{
    // Never destroyed: a worker thread may still be inside a call (a burn,
    // say) while the process exits.
    static Device *device = [] {
        auto *d = new Device;
        std::lock_guard<std::mutex> lock(d->mutex);
        d->loadState(); // takes the file's lock for the read
        return d;
    }();
    static const bool flushRegistered = std::atexit(flushAtExit) == 0;
    (void)flushRegistered;
    return *device;
}

Device::Device() { powerOnState(); }

// Ends the host session and clears the statistics as well as resetting the unit. rngState and
// unitGeneration keep their values, so the random sequence goes on from where it was.
void Device::powerOnState()
{
    initialized = false;
    deviceSelected = false;
    portOpen = false;
    factoryUnit();
    mcu.clearStats();
    counters = Counters{};
    callCounts.clear();
}

void Device::factoryUnit()
{
    plugged = true;
    present = true;
    model = Model::LX40;
    factoryChip(model);
    mcu.factoryReset(0x32);
    factoryEeprom();
    clearFaults();
}

// Takes savedLatency, not `latency`, so that an override from the environment never reaches the
// state file. A persisted member added to Device has to be copied both here and in restore().
SavedState Device::save() const
{
    SavedState s;
    s.model = model;
    s.plugged = plugged;
    s.present = present;
    s.serialCounter = serialCounter;
    s.chip = chip;
    s.eeprom = eeprom;
    s.eepromPointer = eepromPointer;
    s.mcu = mcu.saved();
    s.latency = savedLatency;
    s.faults.failNext = failNext;
    s.faults.loaderNeverReady = loaderNeverReady;
    s.faults.unplugAfter = unplugAfter;
    s.faults.burnFailPercent = burnFailPercent;
    return s;
}

void Device::restore(const SavedState &s)
{
    // Clears the faults that SavedState does not carry too, so a caller that wants to keep them
    // must copy them out first, as pickUpOtherProcessWrite() does.
    clearFaults();
    model = s.model;
    plugged = s.plugged;
    present = s.present;
    serialCounter = s.serialCounter;
    chip = s.chip;
    eeprom = s.eeprom;
    eepromPointer = s.eepromPointer;
    mcu.restore(s.mcu);
    savedLatency = s.latency;
    failNext = s.faults.failNext;
    loaderNeverReady = s.faults.loaderNeverReady;
    unplugAfter = s.faults.unplugAfter;
    burnFailPercent = s.faults.burnFailPercent;
}

bool Device::readSaved(SavedState *saved, Bytes *body, bool *missing, std::string *why, state::ReadResult *result)
{
    Bytes file;
    *missing = false;
    *result = state::readFile(statePath, state::kMaxStateFileBytes, &file, why);
    if (*result == state::ReadResult::Missing) {
        *missing = true;
        return false;
    }
    if (*result != state::ReadResult::Read || !state::decode(file.data(), file.size(), saved, why))
        return false;
    // What this process would write for it, so that an unchanged model is
    // not written again; the journal names its CRC.
    *body = state::encodeBody(*saved);
    const std::vector<state::FlashWrite> writes = state::readJournal(statePath, state::crc32(body->data(), body->size()));
    journalInUse = !writes.empty();
    journalKnown = false;
    if (journalInUse)
        applyJournal(saved->mcu, writes);
    return true;
}

void Device::noteSynced(const SavedState &saved, const Bytes &body)
{
    lastBody = body;
    lastBodyCrc = state::crc32(body.data(), body.size());
    state::stampOf(statePath, &lastStamp);
    generation = fileLock.generation();
    syncedMcu = wholeArea(saved.mcu);
    syncedUnplugAfter = saved.faults.unplugAfter;
}

bool Device::loadState()
{
    // A new process starts with the port closed.
    initialized = false;
    deviceSelected = false;
    portOpen = false;
    dirty = deliberate = pending = journalInUse = false;
    writeError.clear();
    lastBody.clear();
    lastBodyCrc = 0;
    lastStamp = state::FileStamp{};
    generation = 0;
    const std::string path = state::resolvePath();
    if (path != statePath)
        fileLock.close();
    statePath = path;
    if (statePath.empty())
        say("no home folder for the state file; the simulated device lives in this process only");
    std::string lockWhy;
    if (!statePath.empty() && !fileLock.open(statePath, &lockWhy) && lockWhy != lockError) {
        say("cannot share the simulated device with other processes (" + lockWhy + ")");
        lockError = lockWhy;
    }
    const bool locked = fileLock.lock();

    bool usable = true;
    SavedState saved;
    Bytes body;
    bool missing = true;
    std::string why;
    state::ReadResult read = state::ReadResult::Missing;
    if (!statePath.empty() && readSaved(&saved, &body, &missing, &why, &read)) {
        restore(saved);
        noteSynced(saved, body);
    } else {
        factoryUnit();
        serialCounter = 0;
        unitGeneration = 0;
        savedLatency = Latencies::realistic();
        syncedMcu = wholeArea(mcu.saved());
        syncedUnplugAfter = unplugAfter;
        generation = fileLock.generation();
        if (!missing) {
            usable = false;
            std::string aside;
            if (read == state::ReadResult::Failed)
                aside.clear(); // not ours to move (a folder, say), or not readable
            else if (state::moveAside(statePath, &aside))
                aside = "; moved it to " + statePath + ".bad";
            else
                aside = "; " + aside;
            say("state file " + statePath + " is unusable (" + why + ")" + aside + "; starting from factory state");
        }
    }
    if (locked)
        fileLock.unlock();
    mcu.takeChange();
    mcu.clearDeferred();

    latency = savedLatency;
    latencyOverridden = false;
    const char *chosen = std::getenv("UVCCAP_SIM_LATENCY");
    const std::string override = chosen ? chosen : "";
    if (override == "zero" || override == "realistic") {
        latency = override == "zero" ? Latencies::zero() : Latencies::realistic();
        latencyOverridden = true;
    } else if (!override.empty()) {
        say("UVCCAP_SIM_LATENCY=" + override + " is neither zero nor realistic; using the state file's latencies");
    }
    return usable;
}

void Device::takeUp(const SavedState &saved)
{
    // What is this process's alone stays: the faults the file does not keep,
    // and the MCU and the countdown when the other process left them alone.
    const bool keepMcu = sameMcu(wholeArea(saved.mcu), syncedMcu);
    const bool keepCountdown = saved.faults.unplugAfter == syncedUnplugAfter;
    const int countdown = unplugAfter;
    const std::set<int> corrupt = corruptPackets, drop = dropPackets;
    const bool wasRandomOn = randomOn;
    const RandomFaults wasRandom = random;
    Mcu running;
    if (keepMcu)
        running = mcu;
    restore(saved);
    corruptPackets = corrupt;
    dropPackets = drop;
    randomOn = wasRandomOn;
    random = wasRandom;
    if (keepMcu)
        mcu = std::move(running);
    mcu.takeChange();
    mcu.clearDeferred();
    if (keepCountdown)
        unplugAfter = countdown;
    if (!plugged) {
        // Pulled elsewhere: this host's handle on the unit is gone.
        portOpen = false;
        deviceSelected = false;
    }
    if (!latencyOverridden)
        latency = savedLatency;
    dirty = deliberate = pending = false;
}

void Device::sync()
{
    if (statePath.empty() || !fileLock.isOpen())
        return;
    state::FileStamp onDisk;
    state::stampOf(statePath, &onDisk);
    const std::uint64_t now = fileLock.generation();
    if (now == generation && onDisk == lastStamp)
        return;
    if (!takeUpFile()) {
        generation = now;
        lastStamp = onDisk;
    }
}

bool Device::takeUpFile()
{
    SavedState saved;
    Bytes body;
    bool missing = false;
    std::string why;
    state::ReadResult read;
    if (!readSaved(&saved, &body, &missing, &why, &read)) {
        // Missing: this process's unit stays, and its next change writes the
        // file again. Unusable: left for the next process to move aside.
        if (!missing && why != pickUpError)
            say("state file " + statePath + " written by another process is unusable (" + why +
                "); keeping this process's unit");
        pickUpError = missing ? std::string() : why;
        return false;
    }
    pickUpError.clear();
    takeUp(saved);
    noteSynced(saved, body);
    return true;
}

void Device::pickUpOtherProcessWrite()
{
    if (statePath.empty())
        return;
    Bytes file;
    std::string why;
    // Missing or unreadable: this process's unit stays, and its next change
    // writes the file again.
    if (state::readFile(statePath, state::kMaxStateFileBytes, &file, &why) != state::ReadResult::Read)
        return;
    // The bytes, not the file's time stamp: two writes within the clock's
    // granularity can leave equal stamps, and a file put there by hand does
    // not move the lock file's count.
    if (file == state::withHeader(lastBody))
        return;
    // Taken up as a connect finds it: the host opens the unit anew.
    if (takeUpFile()) {
        portOpen = false;
        deviceSelected = false;
    }
}

bool Device::appendFlashWrites()
{
    std::vector<state::FlashWrite> writes;
    writes.reserve(mcu.unsavedWrites().size());
    const Bytes &flash = mcu.flash();
    for (const std::uint32_t at : mcu.unsavedWrites()) {
        if (at + kFlashWriteBytes <= flash.size())
            writes.push_back(state::FlashWrite{at, Bytes(flash.begin() + at, flash.begin() + at + kFlashWriteBytes)});
    }
    std::string why;
    if (!journal.append(statePath, lastBodyCrc, writes, journalKnown, &why)) {
        journalKnown = false;
        if (why != writeError)
            say("cannot save the simulated device to " + statePath + " (" + why + ")");
        writeError = why;
        return false;
    }
    journalInUse = journalKnown = true;
    applyWrites(syncedMcu, writes);
    generation = fileLock.bump();
    mcu.clearDeferred();
    return true;
}

void Device::commit(bool force)
{
    const bool mcuChanged = mcu.takeChange();
    const bool flashWritten = mcu.deferred();
    if (!(force || dirty || mcuChanged || flashWritten))
        return;
    if (statePath.empty()) {
        dirty = deliberate = pending = false;
        mcu.clearDeferred();
        return;
    }
    // Flash alone: a few bytes to the journal, not the whole file. The
    // journal extends a file that is there.
    if (!(force || dirty || mcuChanged) && !lastBody.empty() && appendFlashWrites())
        return;
    if (!(dirty || mcuChanged || pending || flashWritten))
        return; // forced, but nothing is unwritten
    dirty = true; // until written
    deliberate = deliberate || mcuChanged;
    const SavedState saved = save();
    Bytes body = state::encodeBody(saved);
    // The journal's bytes are not in lastBody: a whole write folds them in.
    bool write = body != lastBody || journalInUse;
    if (!write && deliberate) {
        state::FileStamp onDisk;
        state::stampOf(statePath, &onDisk);
        write = !(onDisk == lastStamp);
    }
    if (write) {
        std::string why;
        if (!state::writeFile(statePath, state::withHeader(body), &why)) {
            // Said once per kind of failure; the next change tries again.
            if (why != writeError)
                say("cannot save the simulated device to " + statePath + " (" + why + ")");
            writeError = why;
            return;
        }
        journal.reset(statePath);
        journalInUse = false;
        journalKnown = false;
        if (fileLock.isOpen())
            fileLock.bump();
        noteSynced(saved, body);
    }
    writeError.clear();
    dirty = deliberate = pending = false;
    mcu.clearDeferred();
}

Device::Access::Access(Device &d) : m_d(d), m_lock(d.mutex)
{
    if (d.fileLock.lock())
        d.sync();
}

Device::Access::~Access()
{
    m_d.commit();
    m_d.fileLock.unlock();
}

void Device::factoryChip(Model presented)
{
    // Built from a fresh CaptureChip and assigned whole at the end, so whatever is not set here,
    // such as gains, mute, HDCP key and burn records, returns to its default.
    CaptureChip c;
    // Flash EDID slots: seven distinct valid tables of 2, 3 or 4 blocks.
    static const int kBlocks[kEdidSlots] = {2, 2, 2, 3, 4, 2, 2};
    for (int i = 0; i < kEdidSlots; ++i)
        c.slots[static_cast<std::size_t>(i)] = padded(images::makeEdid(i, kBlocks[i]));
    c.txEdid = padded(images::makeEdid(200, 2)); // the monitor on the output
    static const std::uint8_t iso[kGpioPins] = {1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1};
    static const std::uint8_t misc[kGpioPins] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    std::copy(std::begin(iso), std::end(iso), c.gpio[0].begin());
    std::copy(std::begin(misc), std::end(misc), c.gpio[1].begin());
    c.manufacturer = "Korimo";
    if (presented == Model::LX40) {
        c.version = "V1.02.0007";
        c.uvcName = "LX-40 HDMI Capture";
        c.product = "LX-40";
        c.serial = text("LX40-00012345");
    } else {
        c.version = "V2.01.0003";
        c.uvcName = "LX-20A HDMI Capture";
        c.product = "LX-20A";
        c.serial = text("LX20A-0006789");
    }
    chip = c;
}

void Device::factoryEeprom()
{
    eeprom.fill(0xFF);
    const char *info = "UVCCAP BOARD REV-A";
    // The text is copied without its terminating zero: 18 bytes from address 0, followed by 0xFF
    // up to 0x1F. Addresses 0x20 to 0x2F then hold 0xC0 to 0xCF.
    std::memcpy(eeprom.data(), info, std::strlen(info));
    for (int i = 0; i < 16; ++i)
        eeprom[static_cast<std::size_t>(0x20 + i)] = static_cast<std::uint8_t>(0xC0 + i);
    eepromPointer = 0;
}

void Device::clearFaults()
{
    failNext.clear();
    corruptPackets.clear();
    dropPackets.clear();
    loaderNeverReady = false;
    unplugAfter = -1;
    burnFailPercent = -1;
    randomOn = false;
    random = RandomFaults{};
}

// Leaves `present` set, so the same unit can be plugged in again; removeUnit() clears it as well.
// Only `dirty` is raised here, and the write waits for the next commit().
void Device::doUnplug()
{
    dirty = true;
    plugged = false;
    portOpen = false;
    deviceSelected = false;
}

void Device::removeUnit()
{
    // The countdown belonged to the unit now leaving and must not run on against its successor.
    unplugAfter = -1;
    doUnplug();
    present = false;
    ++unitGeneration;
}

void Device::presentNewUnit(const Bytes &serial)
{
    // Read before the reset, which needs it as its argument. The model is likewise kept, since
    // factoryChip() is given the current one.
    const std::uint8_t family = mcu.family(); // the line's MCU family stays
    factoryChip(model);
    mcu.factoryReset(family);
    factoryEeprom();
    clearFaults();
    plugged = true;
    present = true;
    portOpen = false; // a new unit on the bus: connect again
    deviceSelected = false;
    ++unitGeneration;
    // A given serial leaves the counter alone, so it uses up no factory number.
    if (!serial.empty()) {
        chip.serial = serial;
        return;
    }
    // From 0 the counter goes to 1, giving "LX40-F0000001" on an LX-40; from 9999999 it goes back
    // to 1. The wrap keeps the number at seven digits, well within the buffer.
    serialCounter = serialCounter >= kLastFactorySerial ? 1 : serialCounter + 1;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%07u", static_cast<unsigned>(serialCounter));
    chip.serial = text(model == Model::LX40 ? "LX40-F" : "LX20A-F");
    chip.serial.insert(chip.serial.end(), digits, digits + std::strlen(digits));
}

// Uses the latencies in effect, so an override from the environment also speeds up or slows down
// the loader.
McuTiming Device::mcuTiming() const
{
    McuTiming t;
    t.packetBusy = latency.loaderPacketBusy;
    t.eraseBusy = latency.loaderEraseBusy;
    t.reset = latency.mcuReset;
    t.neverReady = loaderNeverReady;
    return t;
}

bool Device::randomHit(double probability)
{
    // SplitMix64, advanced on every draw whether or not the fault fires. Its
    // output is mixed, so even the first draw of seeds 1, 2, 3 ... is spread
    // over the whole range (an unscrambled xorshift's first draw grows with
    // the seed, and small seeds always fired first).
    rngState += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = rngState;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return probability > 0.0 && static_cast<double>(z >> 11) * 0x1.0p-53 < probability;
}

int Device::enter(const char *name, bool needsPort)
{
    // Counted before anything can refuse the call, so failed calls appear in the counters too.
    ++counters.calls;
    ++callCounts[name];
    auto armed = failNext.find(name);
    if (armed != failNext.end() && armed->second > 0) {
        // With 2 armed, this call and the next of that name fail, and the entry goes at 0, keeping
        // stored counts above zero. The port is checked afterwards, so an armed failure is used up
        // even while the port is closed.
        if (--armed->second == 0)
            failNext.erase(armed);
        dirty = true; // consumed: the next process sees what is left
        ++counters.faultsInjected;
        return kFail;
    }
    if (needsPort && (!plugged || !portOpen))
        return kFail;
    return kOk;
}

// ---- Latencies ----------------------------------------------------------------

Latencies Latencies::realistic()
{
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    // A duration added to Latencies but not set here keeps its default, the same value that zero()
    // returns.
    Latencies l;
    l.sdkCall = milliseconds(1);
    l.channelTransaction = microseconds(800);
    l.channelPerByte = microseconds(25);
    l.loaderPacketBusy = milliseconds(3);
    l.loaderEraseBusy = milliseconds(120);
    l.mcuReset = milliseconds(150);
    l.captureBurn = milliseconds(4000);
    l.hdcpBurn = milliseconds(300);
    l.edidFlashWrite = milliseconds(40);
    l.reboot = milliseconds(500);
    return l;
}

Latencies Latencies::zero()
{
    return Latencies{};
}

} // namespace sim
