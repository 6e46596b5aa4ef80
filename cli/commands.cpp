/*
 * Holds the table of commands, finds the row that a command line's words name, and builds the help
 * texts from the same rows. findVerb serves the lookup; groupVerbs collects the rows sharing a
 * first word, for groupSubcommands and groupHelp. Help takes one of two forms by a verb's kind: a
 * Books verb gets its own options and exit codes, any other the global options and the exit codes
 * of a device command. Commands are not run and nothing is printed here: the rows carry the
 * functions to run, and the help functions return text.
 */
#include "cli/commands.h"

#include "cli/retain_commands.h"
#include "cli/station.h"
#include "cli/store_commands.h"
#include "cli/unit_commands.h"
#include "cli/verb_support.h"

#include "core/device/models.h"

namespace cli {

namespace {

// The exit codes of the verbs on the line's books, for their help.
constexpr const char *kStoreExitCodes =
    "  0  done\n"
    "  1  the store cannot be reached, or failed on the way (the reason in plain words)\n"
    "  2  usage or bad input (unknown option, a bad store text, a store not made yet or of another\n"
    "     schema version, a store file other users can read): nothing was changed\n";
// For station report. booksExitCodeHelp puts these texts into the help as they are, so each line
// needs its own indent and closing newline, and the wording has to follow what the command
// returns.
constexpr const char *kReportExitCodes =
    "  0  done\n"
    "  1  the store cannot be reached, or failed on the way, or the page cannot be written (the reason\n"
    "     in plain words)\n"
    "  2  usage or bad input (as for every store command; a --lang other than en or zh_CN, a bad --every)\n"
    "  130  --every stopped by SIGINT (Ctrl-C); the last page written stays whole\n"
    "  143  --every stopped by SIGTERM; the same\n";
// The import is all or nothing, so both failure codes say that no key was imported. A change that
// lets part of a folder through would need new wording here.
constexpr const char *kImportExitCodes =
    "  0  every key file that matches was imported\n"
    "  1  the store cannot be reached, or failed on the way: no key was imported\n"
    "  2  usage or bad input (as for every store command), or the folder has a problem: every one\n"
    "     is listed (wrong sizes, two files of one key, keys already in the store) and no key was imported\n";
// Code 0 also covers a store that is at this version already, so a repeated migration is not
// reported as an error. Both failure codes promise an unchanged store.
constexpr const char *kMigrateExitCodes =
    "  0  migrated, or at this version already (nothing changed)\n"
    "  1  the store cannot be reached, refused or failed on the way, or a station holds it (each named):\n"
    "     nothing was changed\n"
    "  2  usage or bad input (as for every store command) or a plan with problems: nothing was changed\n";
// Code 1 is not the same as "nothing changed" here: where only a server setting is lacking, the
// publication is made all the same. Only code 2 promises an unchanged store.
constexpr const char *kPublishExitCodes =
    "  0  the publication is made or up to date, and the server can serve it\n"
    "  1  the store cannot be reached or failed on the way, or the server lacks a setting for it (each named,\n"
    "     with what mends it; the publication is made all the same)\n"
    "  2  usage or bad input (as for every store command, or a store that is not a plant's PostgreSQL\n"
    "     store): nothing was changed\n";
// Shared by store subscribe and store unsubscribe, so code 2 has a case for each: a plant
// subscribed already for the first, one not subscribed at all for the second.
constexpr const char *kSubscribeExitCodes =
    "  0  done\n"
    "  1  a store cannot be reached or failed on the way (the plant's server too): nothing was changed\n"
    "  2  usage or bad input (as for every store command, a store that is not a headquarters store, a URI\n"
    "     with a password, a plant subscribed already or not at all): nothing was changed\n";
// Shared by keys scrap and keys void, which divide the key states between them: void takes a free
// key, scrap a claimed or used one. Using the wrong one of the two is bad input, code 2, not a
// store failure.
constexpr const char *kRetireExitCodes =
    "  0  the key is failed, with the reason, who and when\n"
    "  1  the store cannot be reached, or failed on the way (a station's or the office's role may not\n"
    "     change keys): nothing was changed\n"
    "  2  usage or bad input (as for every store command), no --why, no such key, or a key in another\n"
    "     state (a free key is voided, not scrapped; a unit's is scrapped): nothing was changed\n";
// A serial number or board without a run counts as bad input, so a script can tell "not found" (2)
// from a store that failed (1).
constexpr const char *kHistoryExitCodes =
    "  0  the unit's runs were listed\n"
    "  1  the store cannot be reached, or failed on the way (the reason in plain words)\n"
    "  2  usage or bad input (as for every store command), or no run of a unit with that serial\n"
    "     number or board in the store\n";
// The runs are streamed, so code 1 can come after output has begun. Whatever stdout received by
// then must not be taken for a complete export.
constexpr const char *kExportExitCodes =
    "  0  every run in the range was written\n"
    "  1  the store cannot be reached or failed on the way, or stdout cannot be written (a full disk,\n"
    "     a closed pipe): the export is not whole\n"
    "  2  usage or bad input (as for every store command; no --format, a bad time)\n";
// Code 2 goes beyond usage errors here: it also answers a counter that is not locked and a call
// without --yes. Code 5 keeps its general meaning of busy, which is why exitCodeHelp mentions
// store unlock too.
constexpr const char *kUnlockExitCodes =
    "  0  the lock was removed\n"
    "  1  the lock cannot be read or removed\n"
    "  2  the counter is not locked, or --yes was not given (the holder and the risk are named)\n"
    "  5  a live process of this host holds the lock: nothing was removed\n";
// Code 1 can mean partial success: months that were archived and read back are dropped even when
// another month has to stay. A script has to read the reasons given for each month, not just the
// code.
constexpr const char *kRetainExitCodes =
    "  0  every month older than those kept was archived, read back and dropped (with --dry-run: listed,\n"
    "     nothing changed); or there was none\n"
    "  1  the store cannot be reached or failed on the way, or a month stays: its file or the manifest\n"
    "     cannot be written or did not read back as written, a replication slot has not received it,\n"
    "     or runs of it came in meanwhile (each month with why; the others were dropped)\n"
    "  2  usage or bad input (as for every store command; no --keep-months or --archive, neither --yes\n"
    "     nor --dry-run, a folder store): nothing was changed\n";
// Warnings do not change the exit code. A replication slot holding too much WAL still ends in 0,
// so monitoring has to read the status itself.
constexpr const char *kStatusExitCodes =
    "  0  the status was read (its warnings, such as a slot holding too much WAL, among it)\n"
    "  1  the store cannot be reached, or failed on the way (the reason in plain words)\n"
    "  2  usage or bad input (a bad store text, a store not made, a plan that cannot be read)\n";
// This command works on the plan file alone, so there is no line about a store, and code 1 stands
// for a plan that could not be written.
constexpr const char *kPinExitCodes =
    "  0  the PIN's salted hash was written into the plan\n"
    "  1  the plan cannot be written: it is as it was\n"
    "  2  no plan, no JSON object, no PIN, two PINs that differ or a PIN that is not 4 to 12 digits:\n"
    "     nothing was changed\n";

} // namespace

// The table is a local static, built on the first call and returned by reference. findVerb and
// groupVerbs hand out pointers into it, which stay valid because it is const and lives until the
// program ends; returning a copy would leave them dangling.
const std::vector<Verb> &verbs()
{
    // A row gives the name, the fewest and most arguments, the option bits it accepts, the
    // function, the synopsis and the summary; "edid mode" with 0, 1 takes no argument or one. A
    // Books row adds its kind and its exit codes, which verbHelp prints. A two-word name needs
    // exactly one space, as findVerb joins the words with one. The order of rows is the order in
    // the help lists; it does not affect the lookup, as no name occurs twice.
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
        {"station", 1, 1, OptLoop | OptCheck | OptForceUpdate | OptUnits | OptScan | OptStation, runStation,
         "[--check] [--loop [--units N]] [--force-update] [--scan TEXT] [--station NAME] PLAN",
         "take each unit on a production line from connect to PASS or FAIL, by a JSON plan"},
        {"station pin", 1, 1, 0, runStationPin, "PLAN",
         "ask twice for the supervisor's PIN and keep its salted hash in the plan", VerbKind::Books, kPinExitCodes},
        {"restore", 0, 0, 0, runRestore, "", "restore the device's factory settings"},
        {"store init", 1, 1, OptPlant | OptHeadquarters, runStoreInit, "[--plant NAME | --headquarters] STORE",
         "make a line's database store (sqlite:PATH or postgresql://URI), a plant's or its headquarters'; again, "
         "nothing changes",
         VerbKind::Books, kStoreExitCodes},
        {"store migrate", 1, 1, OptTo | OptPlant, runStoreMigrate, "[--plant NAME] STORE | PLAN --to STORE",
         "bring a database store of schema version 1 or 2 up to this uvccap's, or take the folder store of PLAN "
         "into STORE; every row kept, in one transaction",
         VerbKind::Books, kMigrateExitCodes},
        {"store publish", 1, 1, 0, runStorePublish, "STORE",
         "publish a plant's units, steps, measurements and key states (never a key's bytes) for its headquarters, "
         "and check that the server can",
         VerbKind::Books, kPublishExitCodes},
        {"store subscribe", 1, 1, OptPlant | OptFrom, runStoreSubscribe, "HQ --plant NAME --from URI",
         "subscribe a headquarters store to a plant's publication (the password from the server's .pgpass)",
         VerbKind::Books, kSubscribeExitCodes},
        {"store unsubscribe", 1, 1, OptPlant, runStoreUnsubscribe, "HQ --plant NAME",
         "end a headquarters store's subscription to a plant; the rows it brought stay", VerbKind::Books,
         kSubscribeExitCodes},
        {"store unlock", 1, 1, OptYes, runStoreUnlock, "[--yes] COUNTER",
         "break the lock a station on another host left on a folder store's serial counter", VerbKind::Books,
         kUnlockExitCodes},
        {"store retain", 1, 1, OptKeepMonths | OptArchive | OptDryRun | OptYes, runStoreRetain,
         "STORE --keep-months N --archive DIR [--dry-run] [--yes]",
         "archive each whole month older than N months (a JSON line per run, a manifest), read it back, then "
         "drop it from the store; the current and previous months, keys and serial numbers always stay",
         VerbKind::Books, kRetainExitCodes},
        {"store status", 1, 1, 0, runStoreStatus, "STORE|PLAN",
         "schema version, plant, months or partitions with rows and sizes, publications, subscriptions and "
         "replication slots with the WAL each holds",
         VerbKind::Books, kStatusExitCodes},
        {"keys import", 2, 2, OptMatch, runKeysImport, "[--match GLOB] STORE DIR",
         "import the HDCP key files of DIR into the store, all of them or none", VerbKind::Books, kImportExitCodes},
        {"keys status", 1, 1, 0, runKeysStatus, "STORE|PLAN",
         "count the keys by state; list the claimed ones and the serial numbers left (a plan: its store or folders)",
         VerbKind::Books, kStoreExitCodes},
        {"keys scrap", 2, 2, OptWhy, runKeysScrap, "STORE SERIAL --why TEXT",
         "take the key of a scrapped unit (claimed or used) out of the pool for good, with the reason",
         VerbKind::Books, kRetireExitCodes},
        {"keys void", 2, 2, OptWhy, runKeysVoid, "STORE SHA256 --why TEXT",
         "take a free key known to be bad out of the pool for good, with the reason", VerbKind::Books,
         kRetireExitCodes},
        {"station report", 1, 1, OptSince | OptUntil | OptPlant | OptCsv | OptHtml | OptLang | OptEvery, runStationReport,
         "[--since TIME] [--until TIME] [--plant NAME] [--json|--csv | --html FILE [--lang en|zh_CN] [--every SECONDS]] STORE|PLAN",
         "what the line did: units, yield, failures by step, cycle times, measurements, keys and serial numbers; "
         "with --html the shift report page, rewritten every SECONDS with --every",
         VerbKind::Books, kReportExitCodes},
        {"station export", 1, 1, OptSince | OptUntil | OptPlant | OptFormat, runStationExport,
         "[--since TIME] [--until TIME] [--plant NAME] --format jsonl|csv STORE|PLAN",
         "every unit run, oldest first, as JSON lines or CSV for a plant's own tools (streamed)", VerbKind::Books,
         kExportExitCodes},
        {"unit history", 2, 2, 0, runUnitHistory, "STORE|PLAN SERIAL|BOARD",
         "every run of one unit, oldest first: steps, measurements, board, key (never its bytes), station",
         VerbKind::Books, kHistoryExitCodes},
    };
    return table;
}

// Returns the row and, in consumed, how many words its name took, so the caller knows where the
// arguments begin. "station pin plan.json" gives 2 and leaves plan.json; "station plan.json" gives
// 1; "edid" alone gives null and 0, as it is a group and not a verb.
const Verb *findVerb(const QStringList &words, int &consumed)
{
    // The longer name must be tried first, because "station" is a verb as well as the first word
    // of others. The other way round, "station report" would be read as station with a plan called
    // report. A plan file of that name can still be given as ./report.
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
    // Set on failure too, so that the caller is not left with an old count.
    consumed = 0;
    return nullptr;
}

// Returns the rows in table order. An empty result means that the word names no group, as for
// "serial", which is a verb without subcommands.
std::vector<const Verb *> groupVerbs(const QString &word)
{
    std::vector<const Verb *> members;
    // The added space makes the first word match whole: "hdcp" finds "hdcp tx" but not "hdcp-key",
    // and "station" finds its pin, report and export subcommands but not the station verb itself.
    const QString prefix = word + QLatin1Char(' ');
    for (const Verb &verb : verbs()) {
        if (QLatin1String(verb.name).startsWith(prefix) && !word.isEmpty())
            members.push_back(&verb);
    }
    return members;
}

// Names a group's subcommands as part of a sentence: "edid" gives "get, set, mode or default". The
// group's word and the space after it are cut from each name, so "edid get" is taken from position
// 5.
QString groupSubcommands(const QString &word)
{
    QStringList names;
    for (const Verb *verb : groupVerbs(word))
        names << QString::fromLatin1(verb->name).mid(word.size() + 1);
    // One name stands alone ("unit" gives "history") and no names give an empty string. This
    // return also guards takeLast below, which may not be called on an empty list.
    if (names.size() < 2)
        return names.join(QString());
    // With two names, one is left to join and no comma appears: "video" gives "input or hpd".
    const QString last = names.takeLast();
    return names.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

namespace {
// The codes for commands that talk to the device. generalHelp shows them for the whole program,
// while a Books verb's help replaces them with the verb's own list.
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

// The model names come from device::models(), so a model added there appears in the help without a
// change here.
QString globalOptionsHelp()
{
    QStringList names;
    for (const device::Model &model : device::models())
        names << QString::fromLatin1(model.name);
    // The first model is shown as the default because an empty Options::model stands for the first
    // of the table. The table must therefore not be empty: first() needs at least one entry.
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


// The options of a verb on the line's books: its own, then the two global
// ones that apply to it.
QString booksOptionsHelp(unsigned options)
{
    // One line of option help, shown when the verb accepts bit. Two rows may share a bit where the
    // wording depends on another option the verb accepts; onlyWith left at 0 sets no such
    // condition.
    struct OptionLine {
        unsigned bit;
        const char *text;
        unsigned onlyWith = 0; // shown only beside this option, or never beside it when `without`
        bool without = false;
    };
    // The rows appear in the help in this order. --yes has two of them, since it removes a lock
    // for store unlock but drops months for store retain; accepting --dry-run is what tells the
    // two verbs apart.
    static const OptionLine lines[] = {
        {OptYes, "  --yes         remove the lock even so (only once no station runs with the counter)\n", OptDryRun,
         true},
        {OptKeepMonths, "  --keep-months N\n"
                        "                the months before the current one that stay (needed; the current\n"
                        "                and the previous month stay whatever N is)\n"},
        {OptArchive, "  --archive DIR the folder each month's file and the manifest go to (needed; made if\n"
                     "                missing)\n"},
        {OptDryRun, "  --dry-run     list the months, their runs and files; change nothing\n"},
        {OptYes, "  --yes         drop the months once archived (needed, unless --dry-run)\n", OptDryRun},
        {OptTo, "  --to STORE    the database store to take the plan's folder store into (made by store init,\n"
                "                empty)\n"},
        {OptPlant, "  --plant NAME  the plant's name, kept in every row that leaves it (store init: default the\n"
                   "                host's name; store migrate asks for it on a terminal); for a report, an\n"
                   "                export or a subscription, that plant's\n"},
        {OptHeadquarters, "  --headquarters  a store that holds every plant's rows and runs no station\n"},
        {OptFrom, "  --from URI    the plant's store as headquarters' server reaches it (postgresql://USER@HOST/DB),\n"
                  "                with no password: the server's own .pgpass gives it\n"},
        {OptMatch, "  --match GLOB  the files of DIR to take as keys (default *.bin); the others are listed\n"
                   "                as skipped\n"},
        {OptWhy, "  --why TEXT    the reason, kept with the key (needed)\n"},
        {OptFormat, "  --format F    jsonl: a JSON object per run; csv: a row per run with a column per\n"
                    "                measurement (needed)\n"},
        {OptSince, "  --since TIME  only the runs from TIME on (ISO 8601; a date, or a time without a zone,\n"
                   "                is UTC)\n"},
        {OptUntil, "  --until TIME  only the runs before TIME (as --since)\n"},
        {OptCsv, "  --csv         a CSV row per station and one for the line\n"},
    };
    QString text = QStringLiteral("Options:\n");
    for (const OptionLine &line : lines) {
        if (!(options & line.bit))
            continue;
        // Skips the row whose condition fails. For store retain, which accepts --dry-run, the test
        // is true == true for the first --yes row, which is skipped, and true == false for the
        // second, which is shown. For store unlock it is false == true and false == false, so the
        // first row is shown instead.
        if (line.onlyWith && bool(options & line.onlyWith) == line.without)
            continue;
        text += QLatin1String(line.text);
    }
    // A command whose output is the data in a format of its own takes no --json.
    if (!(options & OptFormat))
        text += QStringLiteral("  --json        one JSON object on stdout for the run, also on failure\n");
    return text + QStringLiteral("  --help, -h    this help\n");
}

// The codes must end in a newline, because the line about signals follows them directly.
QString booksExitCodeHelp(const char *codes)
{
    return QStringLiteral("Exit codes:\n") + QLatin1String(codes) +
           QStringLiteral("  130  interrupted by SIGINT (Ctrl-C); 143 by SIGTERM\n");
}

// A command's line of a list: its usage, then its summary in a column of its
// own (on a line of its own after a long usage).
QString commandListLine(const Verb &verb)
{
    // Trimming removes the space left by an empty synopsis, so "info " becomes "info".
    const QString usage = QStringLiteral("%1 %2").arg(QLatin1String(verb.name), QLatin1String(verb.synopsis)).trimmed();
    // Both forms start the summary after 33 characters: two spaces, 30 for the usage, one space. A
    // usage of exactly 30 still fits on the line; from 31 on, the summary moves to the next line
    // behind 30 blanks.
    if (usage.size() > 30)
        return QStringLiteral("  %1\n  %2 %3\n").arg(usage, QString(30, QLatin1Char(' ')), QLatin1String(verb.summary));
    // The negative width pads on the right: "hdcp-key FILE" has 13 characters and gets 17 blanks.
    // The second arg call also scans the text the first one put in, so a name or synopsis must not
    // contain a marker such as %1.
    return QStringLiteral("  %1 %2\n").arg(usage, -30).arg(QLatin1String(verb.summary));
}
} // namespace

// Lists verbs of both kinds in table order, but only with the global options and the device exit
// codes. A Books verb's own options and codes are found in its verbHelp.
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

// Expects a word for which groupVerbs finds something; otherwise the list of subcommands stays
// empty.
QString groupHelp(const QString &word)
{
    QString text = QStringLiteral("Usage: uvccap [options] %1 SUBCOMMAND [arguments]\n\nSubcommands:\n").arg(word);
    // Stays true only while each member is a Books verb, as in store, keys, unit and station. The
    // station verb itself, which drives a device, does not count because groupVerbs leaves it out.
    // One member of another kind is enough to bring in the global options and device exit codes.
    bool books = true;
    for (const Verb *verb : groupVerbs(word)) {
        text += commandListLine(*verb);
        books = books && verb->kind == VerbKind::Books;
    }
    text += QStringLiteral("\nuvccap %1 SUBCOMMAND --help shows one of them").arg(word);
    // A group on the books alone: each subcommand's help has its options
    // and exit codes.
    if (books)
        return text + QStringLiteral(", with its options and exit codes.\n\n") + booksOptionsHelp(0);
    return text + QStringLiteral(".\n\n") + globalOptionsHelp() + QLatin1Char('\n') + exitCodeHelp();
}

// Only Books verbs have their own options explained line by line. For a device command such as
// "edid get", they appear in the synopsis alone, above the global options.
QString verbHelp(const Verb &verb)
{
    // The three texts go in with a single arg call, which does not scan inserted text again, so a
    // percent sign in a summary would stay as it is.
    const QString head = QStringLiteral("Usage: uvccap [options] %1 %2\n\n%3\n\n")
                             .arg(QLatin1String(verb.name), QLatin1String(verb.synopsis), QLatin1String(verb.summary));
    if (verb.kind == VerbKind::Books)
        return head + booksOptionsHelp(verb.options) + QLatin1Char('\n') + booksExitCodeHelp(verb.exitCodes);
    return head + globalOptionsHelp() + QLatin1Char('\n') + exitCodeHelp();
}

} // namespace cli
