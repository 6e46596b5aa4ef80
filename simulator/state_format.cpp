/*
 * Turns a SavedState into the bytes of a state file and back. A text header gives the format
 * version, the body's length and its CRC-32; the body is a run of records, each a key, a length, a
 * line feed, the value and a line feed. One table, built by fields(), drives both directions:
 * encodeBody calls each entry's put, and decode finds the entry for each key it meets and calls
 * its take. encodeBody gives the body alone, and withHeader makes a complete file of it. decode
 * fills a local SavedState and hands it over only when the header, the records and the checks
 * between records have all passed.
 */
#include "simulator/state_format.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <type_traits>
#include <vector>

namespace sim {
namespace state {

namespace {

constexpr const char *kMagic = "UVCCAP-SIM-STATE";
// decode looks for the space after a key within this many bytes, so a longer key in fields() could
// be written but not read back.
constexpr std::size_t kMaxKey = 32;
// Without the line feed, which headerLine allows for separately.
constexpr std::size_t kMaxHeaderLine = 64;
constexpr std::size_t kMaxText = 255;
constexpr std::size_t kMaxFaultList = 4096;

using Put = std::function<void(const SavedState &, Bytes &)>;
// False when the value is not acceptable for the key.
using Take = std::function<bool(const std::uint8_t *, std::size_t, SavedState &)>;

// One record of the body. put appends the value alone, and encodeBody adds the key and the length;
// take parses the value and stores it.
struct Field {
    std::string key;
    // decode checks this before it calls take. Nothing checks it on writing, so put has to stay
    // within it or the file is refused on loading.
    std::size_t maxLength;
    Put put;
    Take take;
    // Keys added after files were first written: a file without one (written
    // before it) takes SavedState's default rather than being refused.
    bool optional = false;
    // The format version that brought the key: an older file has no such
    // record (and must not have one), and loads with SavedState's default.
    int since = 1;
};

// Wraps an entry where fields() lists it: since(4, ...) makes the key unknown in a file of version
// 1 to 3 and required from version 4 on.
Field since(int version, Field f)
{
    f.since = version;
    return f;
}

// Lets decode accept a file that lacks the record, whatever its version.
Field optional(Field f)
{
    f.optional = true;
    return f;
}

void append(Bytes &out, const std::string &text) { out.insert(out.end(), text.begin(), text.end()); }

// Decimal, an optional '-', at most 12 digits, within [lo, hi].
bool parseNumber(const std::uint8_t *v, std::size_t n, std::int64_t lo, std::int64_t hi, std::int64_t *out)
{
    // For "-72" the digits start at 1, x becomes 72 and is then negated. A lone "-" is refused
    // because no digits follow. Twelve digits stay far below the range of int64_t, so the loop
    // cannot overflow, and `out` is written only on success.
    std::size_t i = 0;
    const bool negative = n > 0 && v[0] == '-';
    if (negative)
        i = 1;
    if (n == i || n - i > 12)
        return false;
    std::int64_t x = 0;
    for (; i < n; ++i) {
        if (v[i] < '0' || v[i] > '9')
            return false;
        x = x * 10 + (v[i] - '0');
    }
    if (negative)
        x = -x;
    if (x < lo || x > hi)
        return false;
    *out = x;
    return true;
}

// A length: 1 to 18 decimal digits, so any length a file can state fits.
bool parseCount(const std::uint8_t *v, std::size_t n, std::uint64_t *out)
{
    // Eighteen digits stay below 10^18, which fits in 64 bits, so no overflow check is needed in
    // the loop. Signs and spaces are refused as non-digits.
    if (n == 0 || n > 18)
        return false;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (v[i] < '0' || v[i] > '9')
            return false;
        x = x * 10 + (v[i] - '0');
    }
    *out = x;
    return true;
}

bool printable(const std::uint8_t *v, std::size_t n)
{
    // The ASCII range from space to '~'. An empty value passes, so a text that must not be empty
    // also needs a minimum length.
    return std::all_of(v, v + n, [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// A number kept in the member `access` gives (a generic lambda, so it serves
// for reading and writing).
template <typename Access> Field number(const char *key, std::int64_t lo, std::int64_t hi, Access access)
{
    // 13 is the longest text parseNumber accepts: a sign and 12 digits.
    return Field{key, 13,
                 [=](const SavedState &s, Bytes &out) {
                     // Widening to one type lets the same code print members of different integer
                     // or enum types.
                     append(out, std::to_string(static_cast<std::int64_t>(access(s))));
                 },
                 [=](const std::uint8_t *v, std::size_t n, SavedState &s) {
                     std::int64_t x = 0;
                     if (!parseNumber(v, n, lo, hi, &x))
                         return false;
                     auto &target = access(s);
                     // The cast narrows without a check of its own, so [lo, hi] has to lie within
                     // the member's type. A refused value has returned by now and leaves the
                     // member as it was.
                     target = static_cast<std::remove_reference_t<decltype(target)>>(x);
                     return true;
                 }};
}

// Stored as 0 or 1; any other number is refused rather than taken as true.
template <typename Access> Field flag(const char *key, Access access) { return number(key, 0, 1, access); }

template <typename Access> Field latency(const char *key, Access access)
{
    return Field{key, 13,
                 [=](const SavedState &s, Bytes &out) {
                     const std::int64_t us = access(s).count();
                     // Writing clamps where reading refuses: a latency outside the range, such as
                     // -5, is stored as 0, so the file can be loaded again.
                     append(out, std::to_string(std::clamp<std::int64_t>(us, 0, kMaxLatencyMicroseconds)));
                 },
                 [=](const std::uint8_t *v, std::size_t n, SavedState &s) {
                     std::int64_t x = 0;
                     if (!parseNumber(v, n, 0, kMaxLatencyMicroseconds, &x))
                         return false;
                     access(s) = Duration(x);
                     return true;
                 }};
}

// Raw bytes of a container (std::string, Bytes or std::array) whose length
// lies in [minLength, maxLength]; `fixed` containers must match exactly.
template <typename Access>
Field bytes(const char *key, std::size_t minLength, std::size_t maxLength, bool printableOnly, Access access)
{
    // maxLength goes to decode, which then refuses a longer value before this entry's take sees
    // it.
    return Field{key, maxLength,
                 [=](const SavedState &s, Bytes &out) {
                     const auto &value = access(s);
                     out.insert(out.end(), value.begin(), value.end());
                 },
                 [=](const std::uint8_t *v, std::size_t n, SavedState &s) {
                     if (n < minLength || n > maxLength || (printableOnly && !printable(v, n)))
                         return false;
                     auto &target = access(s);
                     using Target = std::remove_reference_t<decltype(target)>;
                     // Strings and Bytes take on the length of the value in the file.
                     if constexpr (std::is_same_v<Target, std::string> || std::is_same_v<Target, Bytes>) {
                         target.assign(v, v + n);
                     } else {
                         // A fixed array cannot change its size: a longer value would be copied
                         // past its end, and a shorter one would leave old bytes behind.
                         if (n != target.size())
                             return false;
                         std::copy_n(v, n, target.begin());
                     }
                     return true;
                 }};
}

// The minimum and the maximum are the same, so a value of any other length is refused.
template <typename Access> Field table(const char *key, std::size_t size, Access access)
{
    return bytes(key, size, size, false, access);
}

template <typename Access> Field gpio(const char *key, Access access)
{
    Field f = table(key, kGpioPins, access);
    // take is copied before it is replaced. The new lambda owns that copy; going through `f` would
    // refer to a local that is gone after the return.
    const Take raw = f.take;
    f.take = [raw](const std::uint8_t *v, std::size_t n, SavedState &s) {
        // One byte per pin, holding the number 0 or 1 and not the digit. The levels are checked
        // before raw stores them, so a refused value changes nothing.
        return std::all_of(v, v + n, [](std::uint8_t b) { return b <= 1; }) && raw(v, n, s);
    };
    return f;
}

Field modelField()
{
    // Any model other than LX40 is written as LX-20A, so a further model needs a case here and in
    // take.
    return Field{"model", 16,
                 [](const SavedState &s, Bytes &out) { append(out, s.model == Model::LX40 ? "LX-40" : "LX-20A"); },
                 [](const std::uint8_t *v, std::size_t n, SavedState &s) {
                     // The comparison is exact, including case, and an unknown name makes decode
                     // refuse the file.
                     const std::string text(v, v + n);
                     if (text == "LX-40")
                         s.model = Model::LX40;
                     else if (text == "LX-20A")
                         s.model = Model::LX20A;
                     else
                         return false;
                     return true;
                 }};
}

Field mcuStateField()
{
    // The mode is stored as a word, so renumbering McuState does not change what existing files
    // mean.
    return Field{"mcu.state", 16,
                 [](const SavedState &s, Bytes &out) {
                     append(out, s.mcu.mode == McuState::Application  ? "application"
                                 : s.mcu.mode == McuState::BootLoader ? "boot-loader"
                                                                      : "resetting");
                 },
                 [](const std::uint8_t *v, std::size_t n, SavedState &s) {
                     const std::string text(v, v + n);
                     if (text == "application")
                         s.mcu.mode = McuState::Application;
                     else if (text == "boot-loader")
                         s.mcu.mode = McuState::BootLoader;
                     else if (text == "resetting")
                         s.mcu.mode = McuState::Resetting;
                     else
                         return false;
                     return true;
                 }};
}

// `name=count` pairs separated by commas, in name order; empty for none.
Field failCallsField()
{
    return Field{"fault.fail", kMaxFaultList,
                 [](const SavedState &s, Bytes &out) {
                     bool first = true;
                     for (const auto &armed : s.faults.failNext) {
                         if (!first)
                             out.push_back(',');
                         first = false;
                         append(out, armed.first + "=" + std::to_string(armed.second));
                     }
                 },
                 [](const std::uint8_t *v, std::size_t n, SavedState &s) {
                     // Cleared first, so the result depends on this record alone; an empty value
                     // leaves no armed failures.
                     s.faults.failNext.clear();
                     std::size_t i = 0;
                     while (i < n) {
                         // With "x=2,y=1" the first pass finds the end at 3 and goes on from 4;
                         // the second reaches the end at 7 and leaves the loop.
                         std::size_t end = i;
                         while (end < n && v[end] != ',')
                             ++end;
                         // The search stops at the pair's own end, so a pair without '=' cannot
                         // borrow the one of its neighbour. This also refuses an empty pair, as in
                         // "x=2,,y=1".
                         const std::uint8_t *eq = std::find(v + i, v + end, '=');
                         if (eq == v + end)
                             return false;
                         const std::string name(v + i, eq);
                         std::int64_t count = 0;
                         // Refuses an unknown operation, a name given twice and a count below 1.
                         // The upper bound INT_MAX makes the cast to int exact.
                         if (!isOperationName(name) || s.faults.failNext.count(name) ||
                             !parseNumber(eq + 1, static_cast<std::size_t>(v + end - (eq + 1)), 1, INT_MAX, &count))
                             return false;
                         s.faults.failNext[name] = static_cast<int>(count);
                         if (end == n)
                             break;
                         i = end + 1;
                         if (i == n)
                             return false; // a trailing comma
                     }
                     return true;
                 }};
}

// The SHA-256 of each key burnt, 32 raw bytes each, in order.
Field burnHashesField()
{
    return Field{"identity.hdcp-burn-sha256", kMaxKeptBurnHashes * 32,
                 [](const SavedState &s, Bytes &out) {
                     for (const Sha256 &h : s.chip.hdcpBurnHashes)
                         out.insert(out.end(), h.begin(), h.end());
                 },
                 [](const std::uint8_t *v, std::size_t n, SavedState &s) {
                     // The length must be whole hashes: 96 bytes are 3 of them, while 100 are
                     // refused. Whether the number of hashes suits the number of burns is checked
                     // at the end of decode, when both records are in.
                     if (n % 32 != 0 || n > kMaxKeptBurnHashes * 32)
                         return false;
                     s.chip.hdcpBurnHashes.assign(n / 32, Sha256{});
                     for (std::size_t i = 0; i < n / 32; ++i)
                         std::copy_n(v + 32 * i, 32, s.chip.hdcpBurnHashes[i].begin());
                     return true;
                 }};
}

// The order of this list is the order encodeBody writes; decode accepts the records in any order.
// An entry added without since() or optional() is required in files of every version, so existing
// files would be refused as missing it.
const std::vector<Field> &fields()
{
    // Never destroyed: the state is written once more at exit, after the
    // destructors of static objects made later than the exit handler.
    static const std::vector<Field> &all = *[] {
        auto *list = new std::vector<Field>;
        std::vector<Field> &f = *list;
        f.push_back(modelField());
        // Each lambda returns a reference (`auto &`), so take can assign through it. Called with a
        // const state the same lambda yields a const reference, which is what put reads.
        f.push_back(flag("plugged", [](auto &s) -> auto & { return s.plugged; }));
        // decode ties this to "plugged": a file with the unit absent but plugged is refused.
        f.push_back(optional(flag("unit.present", [](auto &s) -> auto & { return s.present; })));
        f.push_back(optional(number("unit.serial-counter", 0, kLastFactorySerial,
                                    [](auto &s) -> auto & { return s.serialCounter; })));
        // Required from version 4 on; in a file of an earlier version this key counts as an
        // unknown record.
        f.push_back(since(4, number("unit.generation", 0, UINT32_MAX,
                                    [](auto &s) -> auto & { return s.unitGeneration; })));
        // The latencies share one upper bound, kMaxLatencyMicroseconds, and are stored as whole
        // counts.
        f.push_back(latency("latency.sdk-call", [](auto &s) -> auto & { return s.latency.sdkCall; }));
        f.push_back(latency("latency.channel-transaction", [](auto &s) -> auto & { return s.latency.channelTransaction; }));
        f.push_back(latency("latency.channel-per-byte", [](auto &s) -> auto & { return s.latency.channelPerByte; }));
        f.push_back(latency("latency.loader-packet-busy", [](auto &s) -> auto & { return s.latency.loaderPacketBusy; }));
        f.push_back(latency("latency.loader-erase-busy", [](auto &s) -> auto & { return s.latency.loaderEraseBusy; }));
        f.push_back(latency("latency.mcu-reset", [](auto &s) -> auto & { return s.latency.mcuReset; }));
        f.push_back(latency("latency.capture-burn", [](auto &s) -> auto & { return s.latency.captureBurn; }));
        f.push_back(latency("latency.hdcp-burn", [](auto &s) -> auto & { return s.latency.hdcpBurn; }));
        f.push_back(latency("latency.edid-flash-write", [](auto &s) -> auto & { return s.latency.edidFlashWrite; }));
        f.push_back(latency("latency.reboot", [](auto &s) -> auto & { return s.latency.reboot; }));

        f.push_back(number("video.input-source", 0, 1, [](auto &s) -> auto & { return s.chip.inputSource; }));
        f.push_back(number("video.rx-hot-plug", 0, 1, [](auto &s) -> auto & { return s.chip.rxHotPlug; }));
        f.push_back(number("video.tx-hot-plug", 0, 1, [](auto &s) -> auto & { return s.chip.txHotPlug; }));
        f.push_back(flag("video.hdcp", [](auto &s) -> auto & { return s.chip.hdcpEnabled; }));
        f.push_back(number("video.rx-hdcp", 0, 255, [](auto &s) -> auto & { return s.chip.rxHdcp; }));
        f.push_back(since(3, number("video.signal", 0, 3, [](auto &s) -> auto & { return s.chip.inputSignal; })));
        // The timing is one array in memory but three records in the file, so an error message can
        // name the part that is wrong.
        f.push_back(number("video.uvc-width", 0, UINT32_MAX, [](auto &s) -> auto & { return s.chip.uvcTiming[0]; }));
        f.push_back(number("video.uvc-height", 0, UINT32_MAX, [](auto &s) -> auto & { return s.chip.uvcTiming[1]; }));
        f.push_back(number("video.uvc-rate", 0, UINT32_MAX, [](auto &s) -> auto & { return s.chip.uvcTiming[2]; }));
        f.push_back(number("video.uvc-format", 0, 255, [](auto &s) -> auto & { return s.chip.uvcFormat; }));

        f.push_back(number("audio.format", 0, 255, [](auto &s) -> auto & { return s.chip.audioFormat; }));
        f.push_back(number("audio.rate", 0, 255, [](auto &s) -> auto & { return s.chip.audioRate; }));
        f.push_back(number("audio.rx-gain", -72, 30, [](auto &s) -> auto & { return s.chip.rxGain; }));
        f.push_back(number("audio.hp-out-gain", -72, 30, [](auto &s) -> auto & { return s.chip.hpOutGain; }));
        f.push_back(number("audio.dac-mute", 0, 1, [](auto &s) -> auto & { return s.chip.dacMute; }));

        f.push_back(number("edid.mode", 0, 3, [](auto &s) -> auto & { return s.chip.edidMode; }));
        // The bound is the last valid index, so a loaded default slot cannot point outside the
        // slots.
        f.push_back(number("edid.default-slot", 0, kEdidSlots - 1, [](auto &s) -> auto & { return s.chip.defaultSlot; }));
        // Each slot has its own entry with its index fixed in the lambda, so a change in the
        // number of slots needs entries added or removed here.
        f.push_back(table("edid.slot.0", kEdidSlotBytes, [](auto &s) -> auto & { return s.chip.slots[0]; }));
        f.push_back(table("edid.slot.1", kEdidSlotBytes, [](auto &s) -> auto & { return s.chip.slots[1]; }));
        f.push_back(table("edid.slot.2", kEdidSlotBytes, [](auto &s) -> auto & { return s.chip.slots[2]; }));
        f.push_back(table("edid.slot.3", kEdidSlotBytes, [](auto &s) -> auto & { return s.chip.slots[3]; }));
        f.push_back(table("edid.slot.4", kEdidSlotBytes, [](auto &s) -> auto & { return s.chip.slots[4]; }));
        f.push_back(table("edid.slot.5", kEdidSlotBytes, [](auto &s) -> auto & { return s.chip.slots[5]; }));
        f.push_back(table("edid.slot.6", kEdidSlotBytes, [](auto &s) -> auto & { return s.chip.slots[6]; }));
        f.push_back(table("edid.tx", kEdidSlotBytes, [](auto &s) -> auto & { return s.chip.txEdid; }));

        f.push_back(gpio("gpio.0", [](auto &s) -> auto & { return s.chip.gpio[0]; }));
        f.push_back(gpio("gpio.1", [](auto &s) -> auto & { return s.chip.gpio[1]; }));

        // The minimum of 1 refuses an empty text, which the printable check alone would let
        // through.
        f.push_back(bytes("identity.version", 1, 63, true, [](auto &s) -> auto & { return s.chip.version; }));
        f.push_back(bytes("identity.uvc-name", 1, kMaxText, true, [](auto &s) -> auto & { return s.chip.uvcName; }));
        f.push_back(bytes("identity.manufacturer", 1, kMaxText, true, [](auto &s) -> auto & { return s.chip.manufacturer; }));
        f.push_back(bytes("identity.product", 1, kMaxText, true, [](auto &s) -> auto & { return s.chip.product; }));
        // Any byte is accepted here, unlike in the texts above, so the serial need not be
        // printable.
        f.push_back(bytes("identity.serial", 1, 32, false, [](auto &s) -> auto & { return s.chip.serial; }));
        // A length of 0 is valid: a state without a key still writes the record.
        f.push_back(bytes("identity.hdcp-key", 0, kMaxHdcpKeyBytes, false, [](auto &s) -> auto & { return s.chip.hdcpKey; }));
        // decode compares this count with the hashes of the next entry, so both came with the same
        // version: a file of version 1 has neither.
        f.push_back(since(2, number("identity.hdcp-burns", 0, UINT32_MAX, [](auto &s) -> auto & { return s.chip.hdcpBurns; })));
        f.push_back(since(2, burnHashesField()));

        f.push_back(table("eeprom", 256, [](auto &s) -> auto & { return s.eeprom; }));
        // The range matches the 256 bytes of the EEPROM, so a loaded pointer indexes inside it.
        f.push_back(number("eeprom.pointer", 0, 255, [](auto &s) -> auto & { return s.eepromPointer; }));

        f.push_back(number("mcu.family", 0, 255, [](auto &s) -> auto & { return s.mcu.family; }));
        f.push_back(mcuStateField());
        f.push_back(flag("mcu.stay-in-boot-loader", [](auto &s) -> auto & { return s.mcu.stayInBootLoader; }));
        f.push_back(flag("mcu.end-acknowledged", [](auto &s) -> auto & { return s.mcu.endAcknowledged; }));
        // This bound and the next are the size for one family, because "mcu.family" may come later
        // in the body. decode compares both values with the size for the file's own family once
        // all records are read.
        f.push_back(number("mcu.app-extent", 0, mcuGeometryFor(0x32).size, [](auto &s) -> auto & { return s.mcu.appExtent; }));
        f.push_back(bytes("mcu.flash", 0, mcuGeometryFor(0x32).size, false, [](auto &s) -> auto & { return s.mcu.flash; }));
        f.push_back(table("mcu.scratch", 256, [](auto &s) -> auto & { return s.mcu.scratch; }));

        f.push_back(flag("fault.loader-never-ready", [](auto &s) -> auto & { return s.faults.loaderNeverReady; }));
        // number() takes one unbroken range, so the 0 inside it is refused separately at the end
        // of decode.
        f.push_back(number("fault.unplug-after", -1, INT_MAX, [](auto &s) -> auto & { return s.faults.unplugAfter; }));
        f.push_back(number("fault.burn-fail-at", -1, INT_MAX, [](auto &s) -> auto & { return s.faults.burnFailPercent; }));
        f.push_back(failCallsField());
        return list;
    }();
    return all;
}

// One header line: the bytes up to the next '\n', at most kMaxHeaderLine.
bool headerLine(const std::uint8_t *data, std::size_t size, std::size_t *pos, std::string *line)
{
    // The search covers at most 64 bytes and the line feed, so a large file without line feeds is
    // given up early. At the end of the data the range is empty and the result is false; `pos`
    // moves only on success.
    const std::size_t limit = std::min(size, *pos + kMaxHeaderLine + 1);
    const std::uint8_t *end = std::find(data + *pos, data + limit, '\n');
    if (end == data + limit)
        return false;
    line->assign(data + *pos, end);
    *pos = static_cast<std::size_t>(end - data) + 1;
    return true;
}

// "<prefix><decimal>".
bool headerNumber(const std::string &line, const std::string &prefix, std::uint64_t *out)
{
    // A line shorter than the prefix differs from it and fails here, so the subtraction below
    // cannot wrap.
    if (line.compare(0, prefix.size(), prefix) != 0)
        return false;
    // All that follows the prefix must be digits: "length 12" passes, "length 12 " with a trailing
    // space does not.
    return parseCount(reinterpret_cast<const std::uint8_t *>(line.data()) + prefix.size(), line.size() - prefix.size(),
                      out);
}

// Always returns false, so a caller can set the reason and leave in one statement. `why` may be
// null when the reason is not wanted.
bool fail(std::string *why, const std::string &reason)
{
    if (why)
        *why = reason;
    return false;
}

std::string hex8(std::uint32_t v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(8, '0');
    // Filled from the last digit backwards, so leading zeros stay: 0x1f gives "0000001f". The
    // digits are lower case because decode accepts no others.
    for (int i = 7; i >= 0; --i, v >>= 4)
        s[static_cast<std::size_t>(i)] = digits[v & 0xF];
    return s;
}

} // namespace

// The common CRC-32 of zlib and PNG: the ASCII digits "123456789" give 0xCBF43926, and no data
// gives 0. Existing state files and journals depend on it, so any change to it makes them
// unreadable.
std::uint32_t crc32(const std::uint8_t *data, std::size_t size)
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            // Each entry is the effect of one byte value after eight single-bit steps, so the loop
            // below needs one lookup per byte. The table is built at the first call.
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

Bytes encodeBody(const SavedState &state)
{
    Bytes body;
    // An estimate to avoid copying while the body grows: the flash and the key by size, and 8 KiB
    // for the other records. Exceeding it costs an allocation, nothing more.
    body.reserve(state.mcu.flash.size() + state.chip.hdcpKey.size() + 8 * 1024);
    Bytes value;
    for (const Field &f : fields()) {
        // The value goes into its own buffer first, because its length is written before it. The
        // buffer is reused, so it has to be emptied for each field.
        value.clear();
        f.put(state, value);
        // A plugged unit gives "plugged 1", a line feed, "1" and a line feed: the first 1 is the
        // length and the second the value.
        append(body, f.key + " " + std::to_string(value.size()) + "\n");
        body.insert(body.end(), value.begin(), value.end());
        body.push_back('\n');
    }
    return body;
}

Bytes withHeader(const Bytes &body)
{
    Bytes file;
    // The checksum covers the body and not the header. The second line feed at the end makes the
    // empty line by which decode recognises the header's end.
    append(file, std::string(kMagic) + " " + std::to_string(kFormatVersion) + "\nlength " +
                     std::to_string(body.size()) + "\ncrc32 " + hex8(crc32(body.data(), body.size())) + "\n\n");
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

bool decode(const std::uint8_t *data, std::size_t size, SavedState *out, std::string *why)
{
    // On each failure `out` keeps what it held, so a caller can go on with its present state.
    if (size == 0)
        return fail(why, "empty file");
    if (size > kMaxStateFileBytes)
        return fail(why, "larger than " + std::to_string(kMaxStateFileBytes) + " bytes");
    std::size_t pos = 0;
    std::string line;
    const std::string magic = std::string(kMagic) + " ";
    // The magic is tested before the version, so a foreign file is reported as such and not as an
    // unreadable version.
    if (!headerLine(data, size, &pos, &line) || line.compare(0, magic.size(), magic) != 0)
        return fail(why, "not a simulator state file");
    std::uint64_t version = 0;
    if (!headerNumber(line, magic, &version))
        return fail(why, "unreadable format version");
    // A newer version is refused outright, since its records may be unknown here.
    if (version < 1 || version > static_cast<std::uint64_t>(kFormatVersion))
        return fail(why, "format version " + std::to_string(version) + ", this simulator reads versions 1 to " +
                             std::to_string(kFormatVersion));
    std::uint64_t length = 0;
    if (!headerLine(data, size, &pos, &line) || !headerNumber(line, "length ", &length))
        return fail(why, "no body length in the header");
    if (length > kMaxStateFileBytes)
        return fail(why, "body length " + std::to_string(length) + " over the limit of " +
                             std::to_string(kMaxStateFileBytes));
    // 14 is "crc32 " and 8 digits. Checking each character first means that std::stoul below can
    // neither throw nor stop early.
    if (!headerLine(data, size, &pos, &line) || line.size() != 14 || line.compare(0, 6, "crc32 ") != 0 ||
        !std::all_of(line.begin() + 6, line.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return fail(why, "no checksum in the header");
    const std::uint32_t expected = static_cast<std::uint32_t>(std::stoul(line.substr(6), nullptr, 16));
    if (!headerLine(data, size, &pos, &line) || !line.empty())
        return fail(why, "header does not end in an empty line");
    const std::size_t bodySize = size - pos;
    // The length must match exactly in both directions. Too few bytes point to a file cut short
    // and too many to something appended, so each has its own message.
    if (bodySize < length)
        return fail(why, "torn: " + std::to_string(bodySize) + " of " + std::to_string(length) + " body bytes");
    if (bodySize > length)
        return fail(why, std::to_string(bodySize - length) + " bytes after the body");
    const std::uint8_t *body = data + pos;
    // Checked before any record is parsed, so a complaint about a record further down means that
    // the file was written that way, not damaged later.
    if (crc32(body, bodySize) != expected)
        return fail(why, "checksum mismatch (torn or damaged)");

    const std::vector<Field> &all = fields();
    // Runs parallel to the table: seen[i] belongs to all[i]. It serves to refuse duplicates and,
    // after the loop, to find missing records.
    std::vector<bool> seen(all.size(), false);
    // Starts with the defaults, which stay for a record that is optional or newer than the file.
    SavedState s;
    std::size_t at = 0;
    while (at < bodySize) {
        const std::size_t keyLimit = std::min(bodySize, at + kMaxKey + 1);
        const std::uint8_t *space = std::find(body + at, body + keyLimit, ' ');
        // Refuses both a key over the limit, where no space is found in range, and an empty key,
        // where the space comes first.
        if (space == body + keyLimit || space == body + at)
            return fail(why, "a record without a key at body byte " + std::to_string(at));
        const std::string key(body + at, space);
        const auto field = std::find_if(all.begin(), all.end(), [&](const Field &f) {
            // A key newer than the version the file states is treated as unknown, even though this
            // table has it.
            return f.key == key && static_cast<std::uint64_t>(f.since) <= version;
        });
        // The key is quoted only when printable, so control bytes from a damaged file do not end
        // up in the message.
        if (field == all.end())
            return fail(why, printable(body + at, key.size()) ? "unknown record '" + key + "'"
                                                              : std::string("unknown record"));
        const std::size_t index = static_cast<std::size_t>(field - all.begin());
        if (seen[index])
            return fail(why, "record '" + key + "' twice");
        seen[index] = true;
        at = static_cast<std::size_t>(space - body) + 1;
        // 19 is the 18 digits parseCount accepts and the line feed.
        const std::size_t lengthLimit = std::min(bodySize, at + 19);
        const std::uint8_t *newline = std::find(body + at, body + lengthLimit, '\n');
        std::uint64_t n = 0;
        if (newline == body + lengthLimit ||
            !parseCount(body + at, static_cast<std::size_t>(newline - (body + at)), &n))
            return fail(why, "record '" + key + "': no length");
        // Compared at 64 bits, before n is narrowed to std::size_t for the pointer arithmetic
        // below.
        if (n > field->maxLength)
            return fail(why, "record '" + key + "': length " + std::to_string(n) + " over its limit of " +
                                 std::to_string(field->maxLength));
        at = static_cast<std::size_t>(newline - body) + 1;
        // The 1 is the closing line feed. `at` is at most bodySize, so the subtraction cannot
        // wrap, and the limit above keeps n + 1 small.
        if (bodySize - at < static_cast<std::size_t>(n) + 1)
            return fail(why, "record '" + key + "' runs past the end");
        // The value's end is known from its length, so raw values may contain line feeds. This one
        // only confirms that the length was right.
        if (body[at + static_cast<std::size_t>(n)] != '\n')
            return fail(why, "record '" + key + "' not ended by a line feed");
        if (!field->take(body + at, static_cast<std::size_t>(n), s))
            return fail(why, "record '" + key + "': value out of range");
        // For "plugged 1", line feed, "1", line feed, the space is at 7, the length at 8 and the
        // value at 10, so the next record starts at 12.
        at += static_cast<std::size_t>(n) + 1;
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        // A record is required only from its own version on: a file of version 1 may lack the
        // entries marked since(2), since(3) and since(4).
        if (!seen[i] && !all[i].optional && static_cast<std::uint64_t>(all[i].since) <= version)
            return fail(why, "record '" + all[i].key + "' missing");
    }
    // From here on come the checks that involve more than one record. They wait for the loop's end
    // because the records may come in any order.
    const McuGeometry geometry = mcuGeometryFor(s.mcu.family);
    if (s.mcu.flash.size() > geometry.size || s.mcu.appExtent > geometry.size)
        return fail(why, "MCU flash larger than the application area of its family");
    if (!s.present && s.plugged)
        return fail(why, "record 'unit.present': 0 with 'plugged' 1 (a removed unit is unplugged)");
    // Up to kMaxKeptBurnHashes burns there is one hash for each; beyond that the count goes on
    // while the list stays at the limit. A file older than both records is held to this with the
    // defaults.
    if (s.chip.hdcpBurnHashes.size() != std::min<std::size_t>(s.chip.hdcpBurns, kMaxKeptBurnHashes))
        return fail(why, "record 'identity.hdcp-burn-sha256': not one hash for each of the " +
                             std::to_string(s.chip.hdcpBurns) + " burns");
    if (s.faults.unplugAfter == 0)
        return fail(why, "record 'fault.unplug-after': value out of range");
    *out = std::move(s);
    return true;
}

} // namespace state
} // namespace sim
