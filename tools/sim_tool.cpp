// uvccap-sim: shows and changes the simulated device between runs of the
// program, through the simulator's control surface (simulator/sim_control.h)
// only. The unit lives in its state file, so each command loads it, changes
// it and leaves it written for the next process.
#include "sdk/capture_sdk.h"
#include "simulator/sim_control.h"
#include "tools/program_line.h"

#include "deployment.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Both ways to ask for help print this text: program_line::read() for --help and -h, and run() for
// the word help. It is written by hand, so a command, fault kind or exit status changed in run(),
// fault() or main() has to be changed here too.
const char *const kUsage =
    "usage: uvccap-sim COMMAND\n"
    "Shows or changes the simulated capture device kept in the state file\n"
    "(UVCCAP_SIM_STATE, else $XDG_STATE_HOME or ~/.local/state: uvccap/simulated-device.state).\n"
    "\n"
    "commands:\n"
    "  show                                the unit, its latencies, armed faults and the state file\n"
    "  reset                               factory state (latencies stay)\n"
    "  unplug                              unplug the unit\n"
    "  plug                                plug it back in (powers it up); not a removed unit\n"
    "  new-unit [SERIAL]                   a new unit in its place: factory state of the current\n"
    "                                      model and MCU family, plugged in, faults cleared, serial\n"
    "                                      SERIAL or the next factory one (printed)\n"
    "  remove                              take the unit away: unplugged, and plug brings nothing\n"
    "                                      back until new-unit\n"
    "  family HEX                          MCU family code, e.g. 0x32, 0x76 or any code; installs\n"
    "                                      that family's factory application\n"
    "  model LX-40|LX-20A                  the model the unit presents (factory chip of that model)\n"
    "  signal none|1080p60|720p60|2160p30  the input the source presents: the RX timing, the UVC\n"
    "                                      output format and the audio rate follow it\n"
    "  latency zero|realistic              the latencies the state file keeps\n"
    "  fault loader-never-ready on|off     the MCU boot loader never gets ready\n"
    "  fault fail OPERATION [TIMES]        the next TIMES calls (default 1, 0 disarms) of the SDK\n"
    "                                      operation named OPERATION (its C name) fail\n"
    "  fault unplug-after N                unplug after N more channel calls (0: now)\n"
    "  fault burn-fail-at PERCENT|off      the next capture burn fails at PERCENT (1 to 100)\n"
    "  fault clear                         disarm all faults (an unplugged unit stays out)\n"
    "\n"
    "Exit status: 0 done, 1 the state file could not be written, 2 usage error,\n"
    "3 plug with no unit to plug in (removed; nothing changed), 4 the SDK library the\n"
    "programs load (beside uvccap-sim) is not the simulated device (nothing changed).\n";

// Returns the status along with printing, so a caller can refuse with a single return. The message
// goes to stderr because scripts read stdout.
int usageError(const std::string &message)
{
    std::fprintf(stderr, "uvccap-sim: %s\n(uvccap-sim --help lists the commands)\n", message.c_str());
    return 2;
}

// A decimal number in [lo, hi], nothing else.
bool parseInt(const std::string &text, long lo, long hi, int *out)
{
    // strtol alone would accept leading blanks, a sign and trailing text; the digits-only test
    // refuses "-1", "+5" and "3x". Ten characters are enough for INT_MAX, 2147483647, the largest
    // bound passed in.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Base 10 is fixed, so a leading zero does not mean octal: "010" is ten.
    const long v = std::strtol(text.c_str(), nullptr, 10);
    // On every refusal *out keeps what the caller put there, which lets callers preset a default.
    if (v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// One or two hex digits, with or without 0x.
bool parseFamily(std::string text, std::uint8_t *out)
{
    // Only a prefix with something after it is cut: "0x7" becomes "7", while a bare "0x" stays
    // whole and fails the digit test below on its x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text = text.substr(2);
    // At most two digits are left, so the value is 0xFF at the highest and the cast to a byte
    // loses nothing; "0x100" is refused here as "100".
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *out = static_cast<std::uint8_t>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

// Compares field by field. A field added to sim::Latencies has to be added here as well, or two
// sets differing only in it would count as equal and latencyName() would give the wrong name.
bool sameLatencies(const sim::Latencies &a, const sim::Latencies &b)
{
    return a.sdkCall == b.sdkCall && a.channelTransaction == b.channelTransaction &&
           a.channelPerByte == b.channelPerByte && a.loaderPacketBusy == b.loaderPacketBusy &&
           a.loaderEraseBusy == b.loaderEraseBusy && a.mcuReset == b.mcuReset && a.captureBurn == b.captureBurn &&
           a.hdcpBurn == b.hdcpBurn && a.edidFlashWrite == b.edidFlashWrite && a.reboot == b.reboot;
}

// Turns a set of latencies back into the word the latency command takes. A set that differs from
// both presets in even one field is "custom".
std::string latencyName(const sim::Latencies &l)
{
    if (sameLatencies(l, sim::Latencies::zero()))
        return "zero";
    if (sameLatencies(l, sim::Latencies::realistic()))
        return "realistic";
    return "custom";
}

// The mask keeps the low byte, so the result is four characters, 5 as "0x05", and fits the buffer
// with its terminator.
std::string hex2(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

// Gathers the texts that need working out first, then prints the report, mostly as "name: value"
// lines. It only queries the simulator, which is why main() lets it succeed without a state file.
int show()
{
    const sim::Bytes app = sim::mcuApplicationImage();
    std::string state;
    std::string version;
    // There is no default case: a state added to the enum would leave the text empty until it gets
    // a case here.
    switch (sim::mcuState()) {
    case sim::McuState::Application:
        state = "application";
        break;
    case sim::McuState::BootLoader:
        state = "boot loader";
        break;
    case sim::McuState::Resetting:
        state = "resetting";
        break;
    }
    // The byte at 0x1C holds the version, major in the high four bits and minor in the low four:
    // 0x2A shows as v2.10. The size test keeps the read inside the image, and an image too short
    // for that byte is reported as not running.
    if (app.size() > 0x1C)
        version = "v" + std::to_string(app[0x1C] >> 4) + "." + std::to_string(app[0x1C] & 0x0F);
    else
        version = "none (not running)";

    std::string latency = latencyName(sim::latencies());
    // An override from the environment hides the saved setting, so both are shown, such as "zero
    // (UVCCAP_SIM_LATENCY; the state file keeps realistic)".
    if (sim::latenciesOverridden())
        latency += " (UVCCAP_SIM_LATENCY; the state file keeps " + latencyName(sim::savedLatencies()) + ")";

    const sim::ArmedFaults armed = sim::armedFaults();
    std::vector<std::string> faults;
    if (armed.loaderNeverReady)
        faults.push_back("loader-never-ready");
    for (const auto &f : armed.failCalls)
        faults.push_back("fail " + f.first + " x" + std::to_string(f.second));
    // Negative means not armed, here and for the burn percentage below, so zero still counts as a
    // value to show.
    if (armed.unplugAfterChannelCalls >= 0)
        faults.push_back("unplug-after " + std::to_string(armed.unplugAfterChannelCalls));
    if (armed.burnFailPercent >= 0)
        faults.push_back("burn-fail-at " + std::to_string(armed.burnFailPercent));
    std::string faultText;
    for (const std::string &f : faults)
        faultText += (faultText.empty() ? "" : ", ") + f;

    const std::string path = sim::statePath();
    std::printf("model: %s\n", sim::model() == sim::Model::LX40 ? "LX-40" : "LX-20A");
    std::printf("unit: %s\n", sim::unitPresent() ? "present" : "removed");
    std::printf("plugged: %s\n", sim::pluggedIn() ? "yes" : "no");
    std::printf("mcu family: %s\n", hex2(sim::mcuFamily()).c_str());
    std::printf("mcu state: %s\n", state.c_str());
    std::printf("mcu application: %s\n", version.c_str());
    std::printf("capture version: %s\n", sim::captureVersion().c_str());
    std::printf("serial number: %s\n", sim::serialNumber().c_str());
    // Indexed by the numeric value of sim::Signal, so the order has to follow the enum, and a new
    // signal needs its name here before show() can print it. The words match those the signal
    // command accepts in run().
    static const char *const signalNames[] = {"none", "1080p60", "720p60", "2160p30"};
    std::printf("signal: %s\n", signalNames[static_cast<int>(sim::signal())]);
    std::printf("edid mode: %d\n", sim::edidMode());
    std::printf("edid default slot: %d\n", sim::defaultEdidSlot());
    std::printf("latencies: %s\n", latency.c_str());
    std::printf("faults: %s\n", faultText.empty() ? "none" : faultText.c_str());
    const std::uint32_t burned = sim::hdcpKeysBurned();
    std::printf("hdcp keys burned: %u\n", static_cast<unsigned>(burned));
    const std::vector<std::string> hashes = sim::hdcpBurnedKeyHashes();
    for (const std::string &h : hashes)
        std::printf("%s\n", h.c_str());
    // The simulator may keep fewer hashes than it has counted burns: with 5 burned and 3 kept,
    // this prints "(2 more, not kept)". The comparison also keeps the unsigned subtraction from
    // wrapping.
    if (burned > hashes.size())
        std::printf("(%u more, not kept)\n", static_cast<unsigned>(burned - hashes.size()));
    std::printf("state file: %s\n", path.empty() ? "none (no home folder: this process only)" : path.c_str());
    return 0;
}

// Takes the whole command line: a[0] is "fault", a[1] the kind, and values start at a[2], so the
// size checks count those two words as well. Each kind checks its words before it calls the
// simulator.
int fault(const std::vector<std::string> &a)
{
    if (a.size() < 2)
        return usageError("fault needs a kind: loader-never-ready, fail, unplug-after, burn-fail-at or clear");
    const std::string &kind = a[1];
    if (kind == "loader-never-ready") {
        if (a.size() != 3 || (a[2] != "on" && a[2] != "off"))
            return usageError("usage: fault loader-never-ready on|off");
        sim::setLoaderNeverReady(a[2] == "on");
    } else if (kind == "fail") {
        // Stays 1 when TIMES is left out, as parseInt() is then not called.
        int times = 1;
        if (a.size() < 3 || a.size() > 4)
            return usageError("usage: fault fail OPERATION [TIMES]");
        if (a.size() == 4 && !parseInt(a[3], 0, INT_MAX, &times))
            return usageError("TIMES must be a whole number from 0, not '" + a[3] + "'");
        // The simulator decides which operation names exist; false from it is reported as an
        // unknown name.
        if (!sim::failCall(a[2], times))
            return usageError("no SDK operation is called '" + a[2] + "' (use its C name, e.g. openPort)");
    } else if (kind == "unplug-after") {
        int n = 0;
        if (a.size() != 3 || !parseInt(a[2], 0, INT_MAX, &n))
            return usageError("usage: fault unplug-after N (N a whole number from 0)");
        sim::unplugAfterChannelCalls(n);
    } else if (kind == "burn-fail-at") {
        // For "off" parseInt() is skipped and -1 goes to the simulator, the same negative value
        // that show() treats as not armed.
        int percent = -1;
        if (a.size() != 3 || (a[2] != "off" && !parseInt(a[2], 1, 100, &percent)))
            return usageError("usage: fault burn-fail-at PERCENT|off (PERCENT 1 to 100)");
        sim::failBurnAtPercent(percent);
    } else if (kind == "clear") {
        if (a.size() != 2)
            return usageError("usage: fault clear");
        sim::clearFaults();
    } else {
        return usageError("unknown fault '" + kind + "'");
    }
    return 0;
}

// Carries out one command and returns its exit status. Zero means only that the command was
// accepted; whether the change reached the state file is checked by main() afterwards.
int run(const std::vector<std::string> &a)
{
    if (a.empty())
        return usageError("no command given");
    const std::string &command = a[0];
    // For commands that are one word and one simulator call. The parameter is a plain function
    // pointer, so the lambdas passed in cannot capture anything.
    auto noArguments = [&](void (*action)()) {
        if (a.size() != 1)
            return usageError(command + " takes no arguments");
        action();
        return 0;
    };
    // program_line::read() already handles the two dashed forms, so they arrive here only as words
    // after "--", as in "uvccap-sim -- --help".
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "show") {
        if (a.size() != 1)
            return usageError("show takes no arguments");
        return show();
    }
    if (command == "reset")
        return noArguments([] { sim::reset(); });
    if (command == "unplug")
        return noArguments([] { sim::unplug(); });
    if (command == "plug") {
        if (a.size() != 1)
            return usageError("plug takes no arguments");
        // Asked before replug(), so that a removed unit gives its own status, 3, which a script
        // can tell from a usage error.
        if (!sim::unitPresent()) {
            std::fprintf(stderr, "uvccap-sim: no unit to plug in: it was removed (new-unit presents one)\n");
            return 3;
        }
        sim::replug();
        return 0;
    }
    if (command == "remove")
        return noArguments([] { sim::removeUnit(); });
    if (command == "new-unit") {
        if (a.size() > 2)
            return usageError("usage: new-unit [SERIAL]");
        const std::string serial = a.size() == 2 ? a[1] : std::string();
        // The condition does the work too: when presentNewUnit(serial) returns true the new unit
        // is already in place. An empty word is refused before that call, so "new-unit ''" is not
        // taken as a request for the next factory serial.
        if (a.size() == 2 && (serial.empty() || !sim::presentNewUnit(serial))) {
            std::string shown = serial;
            for (char &c : shown)
                c = c >= 0x20 && c < 0x7F ? c : '?';
            return usageError("SERIAL must be 1 to 32 printable ASCII characters, not '" + shown + "' (" +
                              std::to_string(serial.size()) + " bytes)");
        }
        if (a.size() == 1)
            sim::presentNewUnit();
        // Read back from the simulator, so it covers the given and the factory serial alike. It is
        // printed before main() checks the save, so a script needs the exit status as well.
        std::printf("%s\n", sim::serialNumber().c_str()); // for a script that numbers its units
        return 0;
    }
    if (command == "family") {
        std::uint8_t code = 0;
        if (a.size() != 2 || !parseFamily(a[1], &code))
            return usageError("usage: family HEX (a code from 0x00 to 0xFF, e.g. 0x32)");
        sim::setMcuFamily(code);
        return 0;
    }
    if (command == "model") {
        if (a.size() != 2 || (a[1] != "LX-40" && a[1] != "LX-20A"))
            return usageError("usage: model LX-40|LX-20A");
        sim::setModel(a[1] == "LX-40" ? sim::Model::LX40 : sim::Model::LX20A);
        return 0;
    }
    if (command == "signal") {
        static const std::pair<const char *, sim::Signal> names[] = {{"none", sim::Signal::None},
                                                                      {"1080p60", sim::Signal::P1080p60},
                                                                      {"720p60", sim::Signal::P720p60},
                                                                      {"2160p30", sim::Signal::P2160p30}};
        // A wrong number of words matches no entry and ends at the usage message below, just like
        // an unknown name.
        for (const auto &n : names) {
            if (a.size() == 2 && a[1] == n.first) {
                sim::setSignal(n.second);
                return 0;
            }
        }
        return usageError("usage: signal none|1080p60|720p60|2160p30");
    }
    if (command == "latency") {
        if (a.size() != 2 || (a[1] != "zero" && a[1] != "realistic"))
            return usageError("usage: latency zero|realistic");
        sim::setLatencies(a[1] == "zero" ? sim::Latencies::zero() : sim::Latencies::realistic());
        return 0;
    }
    if (command == "fault")
        return fault(a);
    return usageError("unknown command '" + command + "'");
}

} // namespace

// The SDK library the programs load beside themselves (and beside this
// tool), when it is not the simulated device: why, for the refusal. This tool
// links the simulator itself; changing it while the programs drive another
// library would change nothing they see.
std::string programsSdkRefusal()
{
#if defined(_WIN32)
    // On Windows the programs and this tool load the one DLL of their folder.
    return std::string();
#else
    char self[PATH_MAX];
    // readlink() writes no terminator; the byte held back here leaves room for the one added
    // below.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    // Without its own path the tool cannot tell which library lies beside it, and an empty result
    // lets the command go ahead.
    if (length <= 0)
        return std::string();
    self[length] = '\0';
    std::string path(self);
    // Keeps everything up to and including the last slash: "/opt/x/uvccap-sim" gives "/opt/x/"
    // followed by the library name.
    path = path.substr(0, path.rfind('/') + 1) + UVCCAP_SDK_LIBRARY_NAME;
    std::string shown = path;
    // Only for the message: when the library is reached through a symbolic link, the real file is
    // named too. If the path does not resolve, realpath() returns null and dlopen() below gives
    // the reason. The string it allocates is freed here.
    if (char *target = realpath(path.c_str(), nullptr)) {
        if (path != target)
            shown += std::string(" (") + target + ")";
        std::free(target);
    }
    // RTLD_NOW resolves the library's functions at once, so one with missing dependencies fails
    // here; RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror() clears the error as it returns it, so it is called once and its result kept.
        const char *why = dlerror();
        return "the programs' SDK library " + shown + " cannot be loaded: " + (why ? why : "unknown reason");
    }
    // A library without this function yields null and is refused like one whose answer is not 1.
    const auto simulated = reinterpret_cast<fn_uvccap_simulated_device>(dlsym(library, "uvccap_simulated_device"));
    if (simulated && simulated() == 1)
        return std::string();
    return "the SDK library the programs load, " + shown + ", is not the simulated device";
#endif
}

// The order matters: words are read first, then the library is checked before run() can change
// anything, and output and saving are checked last, since a command that returned 0 may still have
// failed at either.
int main(int argc, char **argv)
{
    // No command takes an option: "new-unit --help" asks for help, it names
    // no serial number.
    const program_line::Line line = program_line::read(argc, argv, "uvccap-sim", kUsage, {}, 0, SIZE_MAX);
    // Help and option errors end here, before the library check, so --help works whatever library
    // lies beside the tool.
    if (line.done())
        return line.exitCode;
    const std::vector<std::string> &args = line.words;
    if (const std::string refusal = programsSdkRefusal(); !refusal.empty()) {
        std::fprintf(stderr, "uvccap-sim: %s: uvccap-sim shows and changes only the simulated device; nothing was "
                             "changed\n", refusal.c_str());
        return 4;
    }
    // stdout is buffered, so a failed write may only show at the flush; ferror() catches one that
    // failed earlier. This comes before the look at rc, so lost output gives 1 whatever the
    // command returned.
    const int rc = run(args);
    // What `show` and `new-unit` print is what a script reads: output that
    // cannot be written (a full disk, a closed pipe) is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "uvccap-sim: cannot write to standard output: %s\n", std::strerror(errno));
        return 1;
    }
    // The command has already printed its reason, so the checks on saving are skipped.
    if (rc != 0)
        return rc;
    // args[0] exists here, because run() refuses an empty list with 2. The commands named change
    // nothing and need no state file; for the others, a change without one would end with this
    // process.
    if (args[0] != "show" && args[0] != "--help" && args[0] != "-h" && args[0] != "help" &&
        sim::statePath().empty()) {
        std::fprintf(stderr, "uvccap-sim: no state file (set UVCCAP_SIM_STATE or HOME); the change was not saved\n");
        return 1;
    }
    const std::string error = sim::stateWriteError();
    if (!error.empty()) {
        std::fprintf(stderr, "uvccap-sim: the change was not saved to %s: %s\n", sim::statePath().c_str(),
                     error.c_str());
        return 1;
    }
    return 0;
}
