#include "cli/commands.h"

#include "cli/station.h"
#include "cli/store_commands.h"
#include "cli/verb_support.h"

#include "core/device/models.h"

namespace cli {

const std::vector<Verb> &verbs()
{
    static const std::vector<Verb> table{
        {"info", 0, 0, 0, runInfo, "",
         "identity, firmware versions, RX timing, video, audio and EDID status"},
        {"mcu-update", 1, 1, 0, runMcuUpdate, "IMAGE", "update the external MCU's firmware from a raw image"},
        {"capture-burn", 1, 1, 0, runCaptureBurn, "IMAGE", "burn the capture chip's firmware image"},
        {"edid get", 0, 0, OptTx | OptDdc | OptFlash | OptSize | OptOutput, runEdidGet,
         "--tx | --ddc | --flash N [--size 256|384|512] [-o FILE]", "read an EDID table"},
        {"edid set", 1, 1, OptFlash | OptForce, runEdidSet, "--flash N [--force] FILE",
         "write an EDID table (binary or hex text) into a flash slot"},
        {"edid mode", 0, 1, 0, runEdidMode, "[MODE]", "show or set the EDID mode (0-3 or its name)"},
        {"edid default", 0, 1, 0, runEdidDefault, "[N]", "show or set the default flash EDID slot (0-6)"},
        {"i2c read", 3, 3, 0, runI2cRead, "ADDR REG COUNT", "read COUNT (1-4) bytes of a register, hex fields"},
        {"i2c write", 3, 3, 0, runI2cWrite, "ADDR REG VALUE", "write a register, hex fields"},
        {"gpio get", 2, 2, 0, runGpioGet, "iso|misc PIN", "read a GPIO pin (0-13)"},
        {"gpio set", 3, 3, 0, runGpioSet, "iso|misc PIN VALUE", "write a GPIO pin (VALUE in hex)"},
        {"video input", 0, 1, 0, runVideoInput, "[hdmi|dp]", "show or switch the input source"},
        {"video hpd", 1, 1, 0, runVideoHpd, "on|off", "drive the input's hot-plug line"},
        {"hdcp tx", 1, 1, 0, runHdcpTx, "on|off", "switch HDCP on the output"},
        {"audio rx-gain", 0, 1, 0, runAudioRxGain, "[N]", "show or set the HDMI/DP input gain (-72 to 30)"},
        {"audio hp-gain", 0, 1, 0, runAudioHpGain, "[N]", "show or set the headphone gain (-50 to 12)"},
        {"audio mute", 0, 1, 0, runAudioMute, "[on|off]", "show or set the headphone mute"},
        {"serial", 0, 1, 0, runSerial, "[NEW]", "show or set the USB serial number (1-16 printable ASCII characters)"},
        {"hdcp-key", 1, 1, 0, runHdcpKey, "FILE", "burn an HDCP key file (its bytes are never shown)"},
        {"reboot", 0, 0, 0, runReboot, "", "restart the device"},
        {"station", 1, 1, OptLoop | OptCheck | OptForceUpdate | OptUnits | OptScan, runStation,
         "[--check] [--loop [--units N]] [--force-update] [--scan TEXT] PLAN",
         "take each unit on a production line from connect to PASS or FAIL, by a JSON plan"},
        {"station pin", 1, 1, 0, runStationPin, "PLAN",
         "ask twice for the supervisor's PIN and keep its salted hash in the plan"},
        {"restore", 0, 0, 0, runRestore, "", "restore the device's factory settings"},
        {"store init", 1, 1, 0, runStoreInit, "STORE",
         "make a line's database store (sqlite:PATH or postgresql://URI); again, nothing changes"},
        {"store unlock", 1, 1, OptYes, runStoreUnlock, "[--yes] COUNTER",
         "break the lock a station on another host left on a folder store's serial counter"},
        {"keys import", 2, 2, 0, runKeysImport, "STORE DIR",
         "import the HDCP key files of DIR into the store, all of them or none"},
        {"keys status", 1, 1, 0, runKeysStatus, "STORE", "count the store's keys; list the claimed ones"},
        {"station report", 1, 1, OptSince | OptCsv, runStationReport, "[--since TIME] [--json|--csv] STORE",
         "what the line did: units, yield, failures by step, cycle times, keys and serial numbers"},
    };
    return table;
}

const Verb *findVerb(const QStringList &words, int &consumed)
{
    if (words.size() >= 2) {
        const QString two = words[0] + QLatin1Char(' ') + words[1];
        for (const Verb &verb : verbs()) {
            if (two == QLatin1String(verb.name)) {
                consumed = 2;
                return &verb;
            }
        }
    }
    if (!words.isEmpty()) {
        for (const Verb &verb : verbs()) {
            if (words[0] == QLatin1String(verb.name)) {
                consumed = 1;
                return &verb;
            }
        }
    }
    consumed = 0;
    return nullptr;
}

std::vector<const Verb *> groupVerbs(const QString &word)
{
    std::vector<const Verb *> members;
    const QString prefix = word + QLatin1Char(' ');
    for (const Verb &verb : verbs()) {
        if (QLatin1String(verb.name).startsWith(prefix) && !word.isEmpty())
            members.push_back(&verb);
    }
    return members;
}

QString groupSubcommands(const QString &word)
{
    QStringList names;
    for (const Verb *verb : groupVerbs(word))
        names << QString::fromLatin1(verb->name).mid(word.size() + 1);
    if (names.size() < 2)
        return names.join(QString());
    const QString last = names.takeLast();
    return names.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

namespace {
QString exitCodeHelp()
{
    return QStringLiteral("Exit codes:\n"
                          "  0  done\n"
                          "  1  the device refused or an operation failed\n"
                          "  2  usage or bad input (unknown command, option or model, bad number or hex field,\n"
                          "     missing, unreadable or empty file, EDID table failing its checks): nothing was sent\n"
                          "  3  no device: a connect stage failed\n"
                          "  4  an MCU update failed and left the MCU in its boot loader: run it again to recover\n"
                          "  5  busy: another process is using the device, or no device lock can be made\n"
                          "     (the reason is given; --no-lock goes on without one); for store unlock, a\n"
                          "     live process holds the serial counter's lock\n"
                          "  6  no SDK library: it could not be loaded (its path and the loader's reason are\n"
                          "     given): nothing was sent\n"
                          "  130  interrupted by SIGINT (Ctrl-C); 143 by SIGTERM. A firmware write is never cut\n"
                          "     short: a signal during one is said, and the run ends with its result\n");
}

QString globalOptionsHelp()
{
    QStringList names;
    for (const device::Model &model : device::models())
        names << QString::fromLatin1(model.name);
    return QStringLiteral("Global options:\n"
                          "  --model NAME  the device model: %1 (default %2)\n"
                          "  --json        one JSON object on stdout for the run, also on failure\n"
                          "  --quiet, -q   no progress on stderr\n"
                          "  --no-lock     go on without the device lock where none can be made (a read-only\n"
                          "                system); a device another process holds is still refused\n"
                          "  --help, -h    this help; after COMMAND or GROUP, that command's or group's\n"
                          "  --version     the program's version and the SDK library it loads\n")
        .arg(names.join(QStringLiteral(", ")), names.first());
}


// A command's line of a list: its usage, then its summary in a column of its
// own (on a line of its own after a long usage).
QString commandListLine(const Verb &verb)
{
    const QString usage = QStringLiteral("%1 %2").arg(QLatin1String(verb.name), QLatin1String(verb.synopsis)).trimmed();
    if (usage.size() > 30)
        return QStringLiteral("  %1\n  %2 %3\n").arg(usage, QString(30, QLatin1Char(' ')), QLatin1String(verb.summary));
    return QStringLiteral("  %1 %2\n").arg(usage, -30).arg(QLatin1String(verb.summary));
}
} // namespace

QString generalHelp()
{
    QString text = QStringLiteral("Usage: uvccap [options] COMMAND [arguments]\n\n"
                                  "Drives a capture device through its SDK, for scripts and production lines.\n"
                                  "Nothing prompts; standard input is read only where a file is given as -.\n\n"
                                  "Commands:\n");
    for (const Verb &verb : verbs())
        text += commandListLine(verb);
    return text + QLatin1Char('\n') + globalOptionsHelp() + QLatin1Char('\n') + exitCodeHelp();
}

QString groupHelp(const QString &word)
{
    QString text = QStringLiteral("Usage: uvccap [options] %1 SUBCOMMAND [arguments]\n\nSubcommands:\n").arg(word);
    for (const Verb *verb : groupVerbs(word))
        text += commandListLine(*verb);
    return text + QStringLiteral("\nuvccap %1 SUBCOMMAND --help shows one of them.\n\n").arg(word) + globalOptionsHelp() +
           QLatin1Char('\n') + exitCodeHelp();
}

QString verbHelp(const Verb &verb)
{
    return QStringLiteral("Usage: uvccap [options] %1 %2\n\n%3\n\n")
               .arg(QLatin1String(verb.name), QLatin1String(verb.synopsis), QLatin1String(verb.summary)) +
           globalOptionsHelp() + QLatin1Char('\n') + exitCodeHelp();
}

} // namespace cli
