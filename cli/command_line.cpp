/*
 * Turns the argument list into words, option values and a set of bits, driven by one table of
 * known options. parseCommandLine walks the list once; the matching table row decides whether a
 * value is taken and where the result is stored. Only spelling and the presence of values are
 * checked here: whether a command accepts an option is for the caller to judge from the bits in
 * given. The first error ends the walk with the line half filled, so look at error before using
 * the rest.
 */
#include "cli/command_line.h"

namespace cli {

namespace {

// A row with takesValue set must have a value member, because the parser writes through it without
// a null check. A row with neither member, such as --tx, leaves its bit in given as the only
// trace; a global row leaves only its member.
struct OptionDefinition {
    const char *name;
    bool takesValue;
    unsigned bit;             // 0 for a global option
    QString Options::*value;  // where a value goes
    bool Options::*flag;      // where a global flag goes
};

// Two spellings of one option are two rows with the same target: -o and --output both set
// OptOutput and fill output. Names are compared whole, so an abbreviation does not match.
const OptionDefinition kOptions[] = {
    {"--json", false, 0, nullptr, &Options::json},
    {"--quiet", false, 0, nullptr, &Options::quiet},
    {"-q", false, 0, nullptr, &Options::quiet},
    {"--help", false, 0, nullptr, &Options::help},
    {"-h", false, 0, nullptr, &Options::help},
    {"--version", false, 0, nullptr, &Options::version},
    {"--no-lock", false, 0, nullptr, &Options::noLock},
    {"--model", true, 0, &Options::model, nullptr},
    {"--tx", false, OptTx, nullptr, nullptr},
    {"--ddc", false, OptDdc, nullptr, nullptr},
    {"--flash", true, OptFlash, &Options::flash, nullptr},
    {"--size", true, OptSize, &Options::size, nullptr},
    {"-o", true, OptOutput, &Options::output, nullptr},
    {"--output", true, OptOutput, &Options::output, nullptr},
    {"--force", false, OptForce, nullptr, nullptr},
    {"--loop", false, OptLoop, nullptr, nullptr},
    {"--check", false, OptCheck, nullptr, nullptr},
    {"--force-update", false, OptForceUpdate, nullptr, nullptr},
    {"--units", true, OptUnits, &Options::units, nullptr},
    {"--since", true, OptSince, &Options::since, nullptr},
    {"--until", true, OptUntil, &Options::until, nullptr},
    {"--csv", false, OptCsv, nullptr, nullptr},
    {"--scan", true, OptScan, &Options::scan, nullptr},
    {"--yes", false, OptYes, nullptr, nullptr},
    {"--station", true, OptStation, &Options::station, nullptr},
    {"--to", true, OptTo, &Options::to, nullptr},
    {"--match", true, OptMatch, &Options::match, nullptr},
    {"--why", true, OptWhy, &Options::why, nullptr},
    {"--html", true, OptHtml, &Options::html, nullptr},
    {"--lang", true, OptLang, &Options::lang, nullptr},
    {"--every", true, OptEvery, &Options::every, nullptr},
    {"--format", true, OptFormat, &Options::format, nullptr},
    {"--plant", true, OptPlant, &Options::plant, nullptr},
    {"--headquarters", false, OptHeadquarters, nullptr, nullptr},
    {"--from", true, OptFrom, &Options::from, nullptr},
    {"--keep-months", true, OptKeepMonths, &Options::keepMonths, nullptr},
    {"--archive", true, OptArchive, &Options::archive, nullptr},
    {"--dry-run", false, OptDryRun, nullptr, nullptr},
};

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine line;
    bool optionsEnded = false;
    for (int i = 0; i < arguments.size(); ++i) {
        QString argument = arguments[i];
        // A negative number ("-10" for a gain) is an argument, not an option.
        const bool negativeNumber = argument.size() > 1 && argument[1].isDigit();
        // The digit test looks at the second character alone, so "-5dB" is a word as well as
        // "-10".
        if (optionsEnded || argument == QLatin1String("-") || negativeNumber || !argument.startsWith(QLatin1Char('-'))) {
            line.words.append(argument);
            continue;
        }
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        // "--name=value" as well as "--name value".
        QString inlineValue;
        bool hasInlineValue = false;
        const int equals = argument.indexOf(QLatin1Char('='));
        // Only names with two dashes are split, at the first "=": --match=a=b gives the value
        // "a=b", while -o=x is looked up whole and is unknown.
        if (argument.startsWith(QLatin1String("--")) && equals > 0) {
            inlineValue = argument.mid(equals + 1);
            argument = argument.left(equals);
            hasInlineValue = true;
        }
        const OptionDefinition *known = nullptr;
        for (const OptionDefinition &candidate : kOptions) {
            if (argument == QLatin1String(candidate.name))
                known = &candidate;
        }
        if (!known) {
            line.error = QStringLiteral("unknown option %1").arg(argument);
            return line;
        }
        if (known->takesValue) {
            if (!hasInlineValue) {
                if (i + 1 >= arguments.size()) {
                    line.error = QStringLiteral("option %1 needs a value").arg(argument);
                    return line;
                }
                // The next argument is taken whatever it looks like, so "--why --yes" gives the
                // reason "--yes". Moving i past it keeps it out of words.
                inlineValue = arguments[++i];
            }
            // An empty value reads as "not given" below (--model "" would
            // pick the default model), so it is refused here.
            if (inlineValue.isEmpty()) {
                line.error = QStringLiteral("option %1 needs a value").arg(argument);
                return line;
            }
            // When an option is repeated, the last value wins.
            line.options.*(known->value) = inlineValue;
        } else if (hasInlineValue) {
            line.error = QStringLiteral("option %1 takes no value").arg(argument);
            return line;
        } else if (known->flag) {
            line.options.*(known->flag) = true;
        }
        line.options.given |= known->bit;
    }
    return line;
}

} // namespace cli
