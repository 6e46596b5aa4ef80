// uvccap: the device's operations for scripts and production lines.
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/signals.h"

#include "core/device/device_lock.h"
#include "core/device/models.h"
#include "core/device/sdk.h"
#include "core/station/sql_connection.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Looks a model up by its whole name, ignoring case. An empty name, meaning --model was not given,
// takes the first entry, so the table must hold at least one and its order decides the default.
// The pointer leads into that table; nullptr means no model has the name, and run() then lists the
// known ones.
const device::Model *modelByName(const QString &name)
{
    if (name.isEmpty())
        return &device::models().front();
    for (const device::Model &model : device::models()) {
        if (name.compare(QLatin1String(model.name), Qt::CaseInsensitive) == 0)
            return &model;
    }
    return nullptr;
}

// Help is the run's whole output: one that cannot be written is a failure.
int printHelp(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // The flush is part of the test because stdout is buffered: on a full disk fwrite can take all
    // the bytes and the error shows when they leave the buffer.
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size()) &&
                         std::fflush(stdout) == 0;
    if (written)
        return cli::ExitDone;
    std::fprintf(stderr, "uvccap: cannot write to standard output: %s\n", std::strerror(errno));
    return cli::ExitFailed;
}

// Settles the command line step by step, and each refusal returns before verb->run, so a line with
// a mistake in it never starts the command. `out` is built before the parse error is looked at, so
// that even this error is printed in the form the options asked for.
int run(const QStringList &arguments)
{
    using namespace cli;
    const CommandLine line = parseCommandLine(arguments);
    Output out(line.options.json, line.options.quiet);
    if (!line.error.isEmpty())
        return out.finish(ExitUsage, line.error + QStringLiteral(" (see uvccap --help)"));

    // Tested before the command is looked up, so --version wins over --help and over whatever
    // words stand beside it.
    if (line.options.version) {
        out.set(QStringLiteral("version"), QCoreApplication::applicationVersion());
        out.line(QStringLiteral("uvccap %1").arg(QCoreApplication::applicationVersion()));
        // Which library the commands would load, from where: loading it calls
        // no operation.
        const device::SdkLibrary library = device::sdk().library();
        out.set(QStringLiteral("sdk"), sdkJson(library));
        if (library.loaded) {
            out.set(QStringLiteral("simulated"), library.simulated);
            out.line(QStringLiteral("SDK library: %1 (%2)")
                         .arg(sdkPathText(library), library.simulated ? QStringLiteral("simulated device")
                                                                      : QStringLiteral("real device")));
        } else {
            out.line(QStringLiteral("SDK library: %1 cannot be loaded: %2").arg(library.path, library.error));
        }
        // A library that cannot be loaded does not fail this run: the question was which one it
        // is, and that has been answered.
        return out.finish(ExitDone);
    }

    int consumed = 0;
    // `consumed` receives how many words the command's name took; the arguments start after them.
    // With 2 consumed, "store publish X" leaves "X".
    const Verb *verb = findVerb(line.words, consumed);
    if (!verb) {
        if (line.words.isEmpty()) {
            if (!line.options.help)
                return out.finish(ExitUsage, QStringLiteral("no command given (see uvccap --help)"));
            // Help is for people: text even with --json.
            return printHelp(generalHelp());
        }
        // A group's first word alone ("edid") is a command half typed: its
        // subcommands are what the user is looking for.
        const QString group = line.words[0];
        if (!groupVerbs(group).empty()) {
            if (line.words.size() == 1 && line.options.help) {
                return printHelp(groupHelp(group));
            }
            if (line.words.size() == 1)
                return out.finish(ExitUsage, QStringLiteral("'%1' needs a subcommand: %2 (see uvccap %1 --help)")
                                                 .arg(group, groupSubcommands(group)));
            // words[1] exists here: an empty list and a single word have both returned above.
            return out.finish(ExitUsage, QStringLiteral("unknown command '%1 %2' (%1 takes %3; see uvccap %1 --help)")
                                             .arg(group, line.words[1], groupSubcommands(group)));
        }
        return out.finish(ExitUsage, QStringLiteral("unknown command '%1' (see uvccap --help)")
                                         .arg(line.words.mid(0, 2).join(QLatin1Char(' '))));
    }
    out.setCommand(QLatin1String(verb->name));
    // Comes before the argument count is checked, so that a command's help can be asked for
    // without its arguments.
    if (line.options.help) {
        return printHelp(verbHelp(*verb));
    }

    const QStringList args = line.words.mid(consumed);
    // The commands index c.args without looking at its size (runMcuUpdate reads args[0] at once),
    // so minArgs in the verb's table must cover each index its function uses.
    if (args.size() < verb->minArgs || args.size() > verb->maxArgs)
        return out.finish(ExitUsage, QStringLiteral("wrong number of arguments; usage: uvccap %1 %2")
                                         .arg(QLatin1String(verb->name), QLatin1String(verb->synopsis)));
    // Both sides are bit sets, and what remains are the options given that the verb does not take:
    // given 0110 with options 0010 leaves 0100, which refuses the run.
    if (const unsigned extra = line.options.given & ~verb->options) {
        Q_UNUSED(extra)
        return out.finish(ExitUsage, QStringLiteral("an option given does not apply here; usage: uvccap %1 %2")
                                         .arg(QLatin1String(verb->name), QLatin1String(verb->synopsis)));
    }
    const bool books = verb->kind == VerbKind::Books;
    // No device: a model or a lock option would be taken for one in vain.
    if (books && (!line.options.model.isEmpty() || line.options.noLock))
        return out.finish(ExitUsage, QStringLiteral("%1 does not apply here: %2 takes no device; usage: uvccap %2 %3")
                                         .arg(line.options.noLock ? QStringLiteral("--no-lock") : QStringLiteral("--model"),
                                              QLatin1String(verb->name), QLatin1String(verb->synopsis)));
    // A Books command has an empty model name here, so it gets the first model merely to fill the
    // Context; modelName stays empty and no "model" enters its JSON.
    const device::Model *model = modelByName(line.options.model);
    if (!model) {
        QStringList names;
        for (const device::Model &known : device::models())
            names << QString::fromLatin1(known.name);
        return out.finish(ExitUsage, QStringLiteral("unknown model '%1' (models: %2)")
                                         .arg(line.options.model, names.join(QStringLiteral(", "))));
    }
    const QString modelName = books ? QString() : QString::fromLatin1(model->name);
    if (!books)
        out.set(QStringLiteral("model"), modelName);

    // Has to be set before verb->run, since the device session is opened inside the command.
    device::allowRunningWithoutLock(line.options.noLock);
    endRunOnSignals(out, QLatin1String(verb->name), modelName);
    Context context{out, line.options, args, *model};
    const Result result = verb->run(context);
    runEnds();
    return out.finish(result.code, result.error);
}

} // namespace

int main(int argc, char *argv[])
{
#if !defined(_WIN32)
    // A reader that goes away (`uvccap info | head -1`) makes the write fail
    // with EPIPE, which the run reports as output it could not write (exit 1),
    // instead of killing the process before it can say so.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    station::prepareSqliteForParallelReads();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("uvccap"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UVCCAP_VERSION));
    // mid(1) drops the program's own name. The version is set by now, which run() needs to answer
    // --version.
    return run(QCoreApplication::arguments().mid(1));
}
