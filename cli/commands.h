// uvccap's commands as one table of verbs over the core's functions: each
// verb is a plain function; argument counts and allowed options are checked
// in one place (main.cpp) before a verb runs.
#pragma once

#include "cli/command_line.h"
#include "cli/output.h"

#include "core/device/models.h"
#include "core/firmware/mcu_protocol.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace cli {

struct Context {
    Output &out;
    const Options &options;
    QStringList args; // the verb's arguments, command words removed
    const device::Model &model;
};

struct Result {
    int code = ExitDone;
    QString error;
};

using VerbFunction = Result (*)(Context &);

// What a verb works on. A device verb takes a model and the device lock; a
// verb on the line's books (a store, a folder store's counter, a plan) takes
// neither: --model and --no-lock are refused, its JSON names no model, and
// its help lists only its own options and exit codes.
enum class VerbKind { Device, Books };

struct Verb {
    const char *name;     // one or two words: "info", "edid get"
    int minArgs;
    int maxArgs;
    unsigned options;     // CommandOption bits the verb accepts
    VerbFunction run;
    const char *synopsis; // arguments and options, for help
    const char *summary;  // one line
    VerbKind kind = VerbKind::Device;
    const char *exitCodes = nullptr; // a books verb's, for its help: "  0  ...\n" lines
};

const std::vector<Verb> &verbs();

// The verb named by the first one or two words; `consumed` tells how many.
const Verb *findVerb(const QStringList &words, int &consumed);

// The verbs whose first word is `word` ("edid": "edid get", "edid set", ...),
// in the table's order; none when `word` names no group.
std::vector<const Verb *> groupVerbs(const QString &word);
// Their second words for a message: "get, set, mode or default".
QString groupSubcommands(const QString &word);

// The two firmware writes with their progress on stderr and the window's
// texts in `out`'s messages, over an open device.
firmware::McuUpdateOutcome updateMcuWithProgress(Output &out, const QByteArray &image, QString *lastText,
                                                 bool *wrote = nullptr);
int burnCaptureWithProgress(Output &out, const QString &path);

// The whole help text, one verb's, and a group's (its verbs).
QString generalHelp();
QString verbHelp(const Verb &verb);
QString groupHelp(const QString &word);

} // namespace cli
