// The SDK's C interface (sdk/capture_sdk.h), implemented on the model.
//
// Every function follows one pattern: take the model's lock and the state
// file's (Device::Access, which first takes up what another process did to
// the unit), count the call and apply armed faults (Device::enter), do the
// work, write the state file if the unit changed (Device::commit), release
// both locks, then sleep the operation's latency. Channel calls also hold the bus during their latency;
// the burn sleeps and reports progress with no lock held.
#define CAPTURE_SDK_IMPLEMENTATION
#include "sdk/capture_sdk.h"

#include "simulator/device.h"
#include "simulator/images.h"
#include "simulator/state_format.h"

#include "deployment.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace sim;

namespace {

Device &dev() { return Device::instance(); }

void pause(Duration d)
{
    if (d.count() > 0)
        std::this_thread::sleep_for(d);
}

// One SDK call: `body` runs under the model's lock when the call may proceed.
template <typename Body>
int run(const char *name, bool needsPort, Duration Latencies::*latency, Body &&body)
{
    Device &d = dev();
    int rc;
    Duration wait{};
    {
        Device::Access access(d);
        rc = d.enter(name, needsPort);
        if (rc == kOk)
            rc = body(d);
        // These calls are few and far between: whether one changed the unit
        // is found by comparing what would be written with the last write.
        d.dirty = true;
        d.commit();
        wait = d.latency.*latency;
    }
    pause(wait);
    return rc;
}

// Calls that need an open port and cost one control transfer.
template <typename Body> int op(const char *name, Body &&body)
{
    return run(name, true, &Latencies::sdkCall, std::forward<Body>(body));
}

void putLe16(unsigned char *p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

void putLe32(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

bool validTableSize(int size) { return size == 256 || size == 384 || size == 512; }

// What the device presents to the source over DDC, by EDID mode:
// 1 (follow TX) the TX EDID; 3 (mixed) the default slot's base block with the
// TX EDID's extensions; 0 and 2 the default flash slot.
Bytes ddcTable(const CaptureChip &c)
{
    const Bytes &flash = c.slots[c.defaultSlot < kEdidSlots ? c.defaultSlot : 0];
    if (c.edidMode == 1)
        return c.txEdid;
    if (c.edidMode != 3)
        return flash;
    Bytes mixed = c.txEdid;
    std::copy(flash.begin(), flash.begin() + 128, mixed.begin());
    mixed[126] = c.txEdid[126];
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i)
        sum += mixed[static_cast<std::size_t>(i)];
    mixed[127] = static_cast<std::uint8_t>((256 - (sum & 0xFF)) & 0xFF);
    return mixed;
}

// The whole file, or false when it cannot be opened or read (a directory,
// say). C stdio: no exceptions cross the C interface.
bool readFile(const char *path, Bytes *out, std::size_t maxBytes = SIZE_MAX)
{
    if (!path)
        return false;
    std::FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    out->clear();
    unsigned char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (out->size() + n > maxBytes) {
            std::fclose(f);
            return false;
        }
        out->insert(out->end(), chunk, chunk + n);
    }
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

int copyText(const std::string &text, char *buf, int size)
{
    if (!buf || size < static_cast<int>(text.size()) + 1)
        return kFail;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return static_cast<int>(text.size());
}

// ---- The channel ---------------------------------------------------------------

int channelEnter(Device &d, const char *name)
{
    ++d.counters.channelCalls;
    int rc = d.enter(name, true);
    if (d.randomOn) {
        const bool hit = d.randomHit(d.random.channelFailure);
        if (rc == kOk && hit) {
            ++d.counters.faultsInjected;
            rc = kFail;
        }
    }
    return rc;
}

void channelLeave(Device &d)
{
    if (d.unplugAfter > 0) {
        // The countdown is written with the next write, or at the end of the
        // process, not on every call: the update's hundreds of calls would
        // each cost a file write.
        d.pending = true;
        if (--d.unplugAfter == 0) {
            d.unplugAfter = -1;
            ++d.counters.faultsInjected;
            d.doUnplug();
        }
    }
    d.commit();
}

Duration channelLatency(const Device &d, int bytes)
{
    return d.latency.channelTransaction + d.latency.channelPerByte * std::max(bytes, 0);
}

int channelRead(Device &d, unsigned char bus, unsigned char addr, int wlen, const unsigned char *wbuf, int rlen,
                unsigned char *rbuf)
{
    if (bus != kChannelBus || wlen < 0 || wlen > 256 || (wlen > 0 && !wbuf) || rlen < 1 || rlen > 256 || !rbuf)
        return kFail;
    if (addr == kEepromAddress) {
        // 256-byte EEPROM, one-byte register address: [reg] then sequential reads.
        d.dirty = true; // its address pointer moves
        if (wlen > 0)
            d.eepromPointer = wbuf[0];
        for (int i = 0; i < rlen; ++i)
            rbuf[i] = d.eeprom[d.eepromPointer++];
        return kOk;
    }
    if (addr == Mcu::kAppAddress || addr == Mcu::kLoaderAddress)
        return d.mcu.read(addr, wbuf, wlen, rbuf, rlen, Clock::now(), d.mcuTiming()) ? kOk : kFail;
    return kFail; // nothing answers there
}

int channelWrite(Device &d, unsigned char bus, unsigned char addr, int len, const unsigned char *buf)
{
    if (bus != kChannelBus || len < 1 || len > 256 || !buf)
        return kFail;
    if (addr == kEepromAddress) {
        // [reg, data...]: sequential write from reg.
        d.dirty = true;
        d.eepromPointer = buf[0];
        for (int i = 1; i < len; ++i)
            d.eeprom[d.eepromPointer++] = buf[i];
        return kOk;
    }
    if (addr != Mcu::kAppAddress && addr != Mcu::kLoaderAddress)
        return kFail;
    const auto now = Clock::now();
    PacketFault fault;
    if (d.mcu.isPacketWrite(addr, buf, len, now)) {
        const int index = d.mcu.nextPacketIndex();
        fault.drop = d.dropPackets.erase(index) > 0;
        fault.corruptEcho = d.corruptPackets.erase(index) > 0;
        if (d.randomOn) {
            fault.drop = d.randomHit(d.random.packetLoss) || fault.drop;
            fault.corruptEcho = d.randomHit(d.random.echoCorruption) || fault.corruptEcho;
        }
        d.counters.faultsInjected += (fault.drop ? 1 : 0) + (fault.corruptEcho ? 1 : 0);
    }
    return d.mcu.write(addr, buf, len, now, d.mcuTiming(), fault) ? kOk : kFail;
}

} // namespace

extern "C" {

// ---- Lifecycle ------------------------------------------------------------------

int initialize(void)
{
    return run(__func__, false, &Latencies::sdkCall, [](Device &d) {
        d.initialized = true;
        return kOk;
    });
}

int setDevice(int, int, unsigned int vid, unsigned int pid)
{
    {
        // The host looks for the unit on the bus now: one that another
        // process removed or presented is seen here (an armed failure of
        // this call included).
        Device::Access access(dev());
        dev().pickUpOtherProcessWrite();
    }
    return run(__func__, false, &Latencies::sdkCall, [&](Device &d) {
        const unsigned expected = d.model == Model::LX40 ? UVCCAP_PRODUCT_ID_1 : UVCCAP_PRODUCT_ID_2;
        d.deviceSelected = d.initialized && d.plugged && vid == UVCCAP_VENDOR_ID && pid == expected;
        return d.deviceSelected ? kOk : kFail;
    });
}

int openPort(void)
{
    return run(__func__, false, &Latencies::sdkCall, [](Device &d) {
        if (!d.initialized || !d.deviceSelected || !d.plugged)
            return kFail;
        d.portOpen = true;
        return kOk;
    });
}

int closePort(void)
{
    return run(__func__, false, &Latencies::sdkCall, [](Device &d) {
        d.portOpen = false;
        return kOk;
    });
}

int uninitialize(void)
{
    return run(__func__, false, &Latencies::sdkCall, [](Device &d) {
        d.portOpen = false;
        d.deviceSelected = false;
        d.initialized = false;
        return kOk;
    });
}

// ---- RX timing ----------------------------------------------------------------------

int AT_HdmiRX_GetRawTimingInfo(CaptureRawTiming *record)
{
    return op(__func__, [&](Device &d) {
        if (!record)
            return kFail;
        unsigned char *b = record->bytes;
        std::memset(b, 0, sizeof record->bytes);
        if (!d.chip.rxHotPlug)
            return kOk; // hot-plug low: the source sends nothing
        // CTA-861 timings (VIC 16, 4, 95), RGB 8 bit full range, SDR.
        struct Timing {
            std::uint16_t vTotal, hTotal, vActive, hActive, vStart, hStart, vFreq, hFreq, vSync, hSync, tmds;
            std::uint32_t pixelKhz;
        };
        static const Timing timings[] = {
            {1125, 2200, 1080, 1920, 41, 192, 6000, 6750, 5, 44, 14850, 148500},
            {750, 1650, 720, 1280, 25, 260, 6000, 4500, 5, 40, 7425, 74250},
            {2250, 4400, 2160, 3840, 82, 384, 3000, 6750, 10, 88, 29700, 297000},
        };
        if (d.chip.inputSignal == 0 || d.chip.inputSignal > 3)
            return kOk; // no source: the record stays zero
        const Timing &t = timings[d.chip.inputSignal - 1];
        b[0] = 0x00;              // progressive
        putLe16(b + 2, t.vTotal);
        putLe16(b + 4, t.hTotal);
        putLe16(b + 6, t.vActive);
        putLe16(b + 8, t.hActive);
        putLe16(b + 10, t.vStart); // sync + back porch
        putLe16(b + 12, t.hStart);
        putLe16(b + 14, t.vFreq);  // 0.01 Hz
        putLe16(b + 16, t.hFreq);  // 10 Hz
        b[18] = 0x00;          // SDR
        putLe16(b + 19, t.vSync); // lines
        putLe16(b + 21, t.hSync); // pixels
        b[23] = d.chip.inputSource == 0 ? 1 : 3; // HDMI 1.4/2.0, or DP
        b[24] = 0;             // 8 bit
        b[25] = 0;             // RGB
        b[26] = 2;             // full range
        b[27] = 0;
        b[28] = 0;
        b[29] = d.chip.rxHdcp;
        putLe16(b + 30, t.tmds);            // TMDS clock, 10 kHz
        putLe32(b + 32, t.pixelKhz * 1024u); // pixel clock in kHz, times 1024
        return kOk;
    });
}

// ---- Video ------------------------------------------------------------------------------

int AT_Get_Current_Input_Source(unsigned char *source)
{
    return op(__func__, [&](Device &d) {
        if (!source)
            return kFail;
        *source = d.chip.inputSource;
        return kOk;
    });
}

int AT_Input_Source_Switch(unsigned char *source)
{
    return op(__func__, [&](Device &d) {
        if (!source || *source > 1)
            return kFail;
        d.chip.inputSource = *source;
        return kOk;
    });
}

int AT_HdmiRX_Set_HPD(int level)
{
    return op(__func__, [&](Device &d) {
        if (level != 0 && level != 1)
            return kFail;
        d.chip.rxHotPlug = level;
        return kOk;
    });
}

int AT_HdmiTX_Get_HPD_Status(int *state)
{
    return op(__func__, [&](Device &d) {
        if (!state)
            return kFail;
        *state = d.chip.txHotPlug;
        return kOk;
    });
}

int AT_UVC_Get_Output_Timing(uint32_t timing[3])
{
    return op(__func__, [&](Device &d) {
        if (!timing)
            return kFail;
        std::copy(d.chip.uvcTiming.begin(), d.chip.uvcTiming.end(), timing);
        return kOk;
    });
}

int AT_UVC_Get_VideoFormat(unsigned char *format)
{
    return op(__func__, [&](Device &d) {
        if (!format)
            return kFail;
        *format = d.chip.uvcFormat;
        return kOk;
    });
}

int AT_Get_RX_TX_HDCP_Version(unsigned char versions[2])
{
    return op(__func__, [&](Device &d) {
        if (!versions)
            return kFail;
        versions[0] = d.chip.rxHotPlug ? d.chip.rxHdcp : 0;
        versions[1] = (d.chip.hdcpEnabled && d.chip.txHotPlug) ? 1 : 0;
        return kOk;
    });
}

// ---- Audio ---------------------------------------------------------------------------------

int AT_Audio_Get_HdmiRX_AudioFormat(unsigned char *format)
{
    return op(__func__, [&](Device &d) {
        if (!format)
            return kFail;
        *format = d.chip.rxHotPlug ? d.chip.audioFormat : 1; // 1: no audio
        return kOk;
    });
}

int AT_Audio_Get_HdmiRX_AudioSamplingRate(unsigned char *rate)
{
    return op(__func__, [&](Device &d) {
        if (!rate)
            return kFail;
        *rate = d.chip.rxHotPlug ? d.chip.audioRate : 0;
        return kOk;
    });
}

int AT_Audio_Get_HdmiDPRX_VolumeGain(int16_t *gain)
{
    return op(__func__, [&](Device &d) {
        if (!gain)
            return kFail;
        *gain = d.chip.rxGain;
        return kOk;
    });
}

int AT_Audio_Set_HdmiDPRX_VolumeGain(int gain)
{
    return op(__func__, [&](Device &d) {
        if (gain < -72 || gain > 30)
            return kFail;
        d.chip.rxGain = static_cast<std::int16_t>(gain);
        return kOk;
    });
}

int AT_Audio_Get_HPOUTgain(int16_t *gain)
{
    return op(__func__, [&](Device &d) {
        if (!gain)
            return kFail;
        *gain = d.chip.hpOutGain;
        return kOk;
    });
}

int AT_Audio_Set_HPOUTgain(int16_t *gain)
{
    return op(__func__, [&](Device &d) {
        if (!gain || *gain < -72 || *gain > 30)
            return kFail;
        d.chip.hpOutGain = *gain;
        return kOk;
    });
}

int AT_Audio_Get_DACHP_Mute(unsigned char *mute)
{
    return op(__func__, [&](Device &d) {
        if (!mute)
            return kFail;
        *mute = d.chip.dacMute;
        return kOk;
    });
}

int AT_Audio_Set_DACHP_Mute(int mute)
{
    return op(__func__, [&](Device &d) {
        if (mute != 0 && mute != 1)
            return kFail;
        d.chip.dacMute = static_cast<std::uint8_t>(mute);
        return kOk;
    });
}

// ---- EDID mode -------------------------------------------------------------------------------

int AT_EDID_Get_EDID_mode(unsigned char *mode)
{
    return op(__func__, [&](Device &d) {
        if (!mode)
            return kFail;
        *mode = d.chip.edidMode;
        return kOk;
    });
}

int AT_EDID_Set_EDID_mode(int mode)
{
    return op(__func__, [&](Device &d) {
        if (mode < 0 || mode > 3)
            return kFail;
        d.chip.edidMode = static_cast<std::uint8_t>(mode);
        return kOk;
    });
}

int AT_EDID_Flash_Get_Default_table(unsigned char *slot)
{
    return op(__func__, [&](Device &d) {
        if (!slot)
            return kFail;
        *slot = d.chip.defaultSlot;
        return kOk;
    });
}

int AT_EDID_Flash_Set_Default_table(unsigned char slot)
{
    return op(__func__, [&](Device &d) {
        if (slot >= kEdidSlots)
            return kFail;
        d.chip.defaultSlot = slot;
        return kOk;
    });
}

// ---- EDID tables -----------------------------------------------------------------------------

int AT_EDID_Get_TX_table(int size, unsigned char *buf)
{
    return op(__func__, [&](Device &d) {
        if (!buf || !validTableSize(size))
            return kFail;
        std::copy_n(d.chip.txEdid.begin(), size, buf);
        return kOk;
    });
}

int AT_EDID_DDC_Get_RX_table(int size, unsigned char *buf)
{
    return op(__func__, [&](Device &d) {
        if (!buf || !validTableSize(size))
            return kFail;
        const Bytes table = ddcTable(d.chip);
        std::copy_n(table.begin(), size, buf);
        return kOk;
    });
}

int AT_EDID_Flash_Get_table(unsigned char slot, unsigned char *buf, int size)
{
    return op(__func__, [&](Device &d) {
        if (!buf || slot >= kEdidSlots || !validTableSize(size))
            return kFail;
        std::copy_n(d.chip.slots[slot].begin(), size, buf);
        return kOk;
    });
}

int AT_EDID_Flash_Set_table(unsigned char slot, unsigned char *data, int length)
{
    return run(__func__, true, &Latencies::edidFlashWrite, [&](Device &d) {
        if (slot >= kEdidSlots || length < 0 || length > kEdidSlotBytes || (length > 0 && !data))
            return kFail;
        // The slot's flash sector is erased, then the given bytes written.
        Bytes &target = d.chip.slots[slot];
        std::fill(target.begin(), target.end(), 0xFF);
        std::copy_n(data, length, target.begin());
        return kOk;
    });
}

// ---- External MCU command channel --------------------------------------------------------------

int AT_System_Get_ExternalMCU_cmd(unsigned char bus, unsigned char addr, int wlen, unsigned char *wbuf, int rlen,
                                  unsigned char *rbuf)
{
    Device &d = dev();
    std::lock_guard<FairLock> busLock(d.bus);
    int rc;
    Duration wait{};
    {
        Device::Access access(d);
        rc = channelEnter(d, __func__);
        if (rc == kOk)
            rc = channelRead(d, bus, addr, wlen, wbuf, rlen, rbuf);
        channelLeave(d);
        wait = channelLatency(d, wlen + rlen);
    }
    pause(wait);
    return rc;
}

int AT_System_Send_ExternalMCU_cmd(unsigned char bus, unsigned char addr, int len, unsigned char *buf)
{
    Device &d = dev();
    std::lock_guard<FairLock> busLock(d.bus);
    int rc;
    Duration wait{};
    {
        Device::Access access(d);
        rc = channelEnter(d, __func__);
        if (rc == kOk)
            rc = channelWrite(d, bus, addr, len, buf);
        channelLeave(d);
        wait = channelLatency(d, len);
    }
    pause(wait);
    return rc;
}

// ---- Capture chip flash -----------------------------------------------------------------------

int burnToFlash(const char *utf8Path, CaptureBurnProgress progress)
{
    Device &d = dev();
    Duration total{};
    int failPercent = -1;
    std::uint64_t unit = 0;
    {
        Device::Access access(d);
        const int rc = d.enter(__func__, true);
        d.commit();
        if (rc != kOk)
            return kFail;
        total = d.latency.captureBurn;
        unit = d.unitGeneration;
    }
    // The SDK reads the image before it starts: a missing, unreadable or
    // malformed file fails at once, before any progress.
    Bytes file;
    images::CaptureImageInfo info;
    if (!readFile(utf8Path, &file) || !images::parseCaptureImage(file, &info))
        return kFail;
    {
        Device::Access access(d);
        failPercent = d.burnFailPercent;
        if (failPercent >= 0) {
            d.burnFailPercent = -1;
            d.changed();
        }
    }
    constexpr int kSteps = 64; // progress in steps of 1.5625 %
    for (int step = 0; step <= kSteps; ++step) {
        const float percent = step == kSteps ? 100.0f : static_cast<float>(step) * 100.0f / kSteps;
        if (step > 0)
            pause(total / kSteps);
        {
            Device::Access access(d);
            if (!d.plugged || d.unitGeneration != unit) // unplugged, or another unit in its place
                return kFail;
            if (failPercent >= 0 && percent >= static_cast<float>(failPercent)) {
                ++d.counters.faultsInjected;
                return kFail;
            }
            if (step == kSteps) {
                d.chip.version = info.version; // the new firmware is in
                d.changed();
            }
        }
        if (progress)
            progress(percent);
    }
    return kOk;
}

// ---- Identity and maintenance ---------------------------------------------------------------

int AT_Get_Customer_Ver(char *buf)
{
    return op(__func__, [&](Device &d) {
        // The caller's buffer holds 256 bytes; our texts are at most 63.
        return copyText(d.chip.version, buf, 256) < 0 ? kFail : kOk;
    });
}

int AT_Get_UVC_Name(char *buf, int size, unsigned int *len)
{
    return op(__func__, [&](Device &d) {
        const int n = copyText(d.chip.uvcName, buf, size);
        if (n < 0)
            return kFail;
        if (len)
            *len = static_cast<unsigned>(n);
        return kOk;
    });
}

int AT_USB_Get_iManufacturer(char *buf, int size)
{
    return op(__func__, [&](Device &d) { return copyText(d.chip.manufacturer, buf, size); });
}

int AT_USB_Get_iProduct(char *buf, int size)
{
    return op(__func__, [&](Device &d) { return copyText(d.chip.product, buf, size); });
}

int AT_USB_Get_SerialNum(char *buf, int size, unsigned int *len)
{
    return op(__func__, [&](Device &d) {
        const std::string serial(d.chip.serial.begin(), d.chip.serial.end());
        const int n = copyText(serial, buf, size);
        if (n < 0)
            return kFail;
        if (len)
            *len = static_cast<unsigned>(n);
        return kOk;
    });
}

int AT_USB_Set_SerialNum(const char *bytes, int count)
{
    return op(__func__, [&](Device &d) {
        if (!bytes || count < 1 || count > 32)
            return kFail;
        d.chip.serial.assign(bytes, bytes + count);
        return kOk;
    });
}

int burnHDCP(const char *utf8Path)
{
    Device &d = dev();
    Duration wait{};
    std::uint64_t unit = 0;
    {
        Device::Access access(d);
        const int rc = d.enter(__func__, true);
        d.commit();
        if (rc != kOk)
            return kFail;
        wait = d.latency.hdcpBurn;
        unit = d.unitGeneration;
    }
    Bytes key;
    if (!readFile(utf8Path, &key, state::kMaxHdcpKeyBytes) || key.empty())
        return kFail; // missing, unreadable, empty or too large: fails at once
    pause(wait);
    Device::Access access(d);
    if (!d.plugged || d.unitGeneration != unit) // unplugged, or another unit in its place
        return kFail;
    d.chip.hdcpKey = key;
    if (d.chip.hdcpBurns < UINT32_MAX)
        ++d.chip.hdcpBurns;
    if (d.chip.hdcpBurnHashes.size() < kMaxKeptBurnHashes)
        d.chip.hdcpBurnHashes.push_back(sha256(key.data(), key.size()));
    d.changed();
    return kOk;
}

int AT_Set_System_Reboot(void)
{
    return run(__func__, true, &Latencies::reboot, [](Device &d) {
        // The chip restarts with its stored settings; signal state comes back.
        d.chip.rxHotPlug = 1;
        return kOk;
    });
}

int AT_RestoreToDefault(void)
{
    return op(__func__, [](Device &d) {
        // Factory settings and EDID slots; firmware, serial number and HDCP
        // key stay.
        const CaptureChip kept = d.chip;
        d.factoryChip(d.model);
        d.chip.version = kept.version;
        d.chip.serial = kept.serial;
        d.chip.hdcpKey = kept.hdcpKey;
        d.chip.hdcpBurns = kept.hdcpBurns;
        d.chip.hdcpBurnHashes = kept.hdcpBurnHashes;
        return kOk;
    });
}

// ---- GPIO and TX HDCP ---------------------------------------------------------------------------

int AT_GPIO_Get_Param(unsigned char group, unsigned char index, unsigned char *value)
{
    return op(__func__, [&](Device &d) {
        if (group > 1 || index >= kGpioPins || !value)
            return kFail;
        *value = d.chip.gpio[group][index];
        return kOk;
    });
}

int AT_GPIO_Set_Param(unsigned char group, unsigned char index, unsigned char value)
{
    return op(__func__, [&](Device &d) {
        if (group > 1 || index >= kGpioPins || value > 1)
            return kFail;
        d.chip.gpio[group][index] = value;
        return kOk;
    });
}

int AT_SetHDMI_HDCP_OnOff(int on)
{
    return op(__func__, [&](Device &d) {
        if (on != 0 && on != 1)
            return kFail;
        d.chip.hdcpEnabled = on == 1;
        return kOk;
    });
}

// Asked without a device and without the model's lock: the answer is the
// library's, not the unit's, and no call is counted.
int uvccap_simulated_device(void)
{
    return 1;
}

} // extern "C"
