// The command line of a helper program (tools/, bench/), checked before the
// program does anything: --help or -h prints its usage on stdout and ends it
// with 0; an option it does not take, an option without its value, or too
// few or too many words end it with 2 and one line on stderr. "--" ends the
// options (a folder named "-x" is given as "-- -x"); "-" alone is a word.
// Header-only, the standard library only: the sample maker has no Qt.
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace program_line {

enum class Value {
    None,   // a flag
    Number, // a whole number in decimal digits
    Text,   // any non-empty text
};

struct Option {
    const char *name;
    Value value;
};

struct Line {
    int exitCode = -1; // 0 or 2: the program ends now with it
    std::map<std::string, std::string> given; // each option given, with its value ("" for a flag)
    std::vector<std::string> words;

    bool done() const { return exitCode >= 0; }
    bool has(const std::string &name) const { return given.count(name) != 0; }
    std::string value(const std::string &name, const std::string &fallback = std::string()) const
    {
        const auto found = given.find(name);
        return found == given.end() ? fallback : found->second;
    }
};

inline bool isNumber(const std::string &text)
{
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

// `program` names the program in messages; `usage` is the text --help prints.
inline Line read(int argc, char **argv, const char *program, const char *usage, std::initializer_list<Option> options,
                 std::size_t minWords, std::size_t maxWords)
{
    Line line;
    auto refuse = [&](const std::string &why) {
        std::fprintf(stderr, "%s: %s (%s --help shows the usage)\n", program, why.c_str(), program);
        line.exitCode = 2;
        return line;
    };
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
            line.words.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            line.exitCode = 0;
            return line;
        }
        const Option *known = nullptr;
        for (const Option &option : options) {
            if (argument == option.name)
                known = &option;
        }
        if (!known)
            return refuse("unknown option " + argument);
        std::string value;
        if (known->value != Value::None) {
            if (i + 1 >= argc || std::string(argv[i + 1]).empty())
                return refuse("option " + argument + " needs a value");
            value = argv[++i];
            if (known->value == Value::Number && !isNumber(value))
                return refuse("option " + argument + " needs a whole number, not '" + value + "'");
        }
        line.given[argument] = value;
    }
    if (line.words.size() < minWords)
        return refuse(minWords == 1 && maxWords == 1 ? "one argument needed" : "too few arguments");
    if (line.words.size() > maxWords)
        return refuse(maxWords == 0 ? "no arguments taken, '" + line.words[maxWords] + "' given"
                                    : "too many arguments, from '" + line.words[maxWords] + "'");
    return line;
}

} // namespace program_line
