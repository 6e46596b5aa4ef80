// uvccap's command line: global options, the options some commands take, and
// the words that name the command and its arguments.
#pragma once

#include <QString>
#include <QStringList>

namespace cli {

// Options a command may accept (global ones are accepted everywhere).
enum CommandOption : unsigned {
    OptTx = 1u << 0,
    OptDdc = 1u << 1,
    OptFlash = 1u << 2,
    OptSize = 1u << 3,
    OptOutput = 1u << 4,
    OptForce = 1u << 5,
    OptLoop = 1u << 6,
    OptCheck = 1u << 7,
    OptForceUpdate = 1u << 8,
    OptUnits = 1u << 9,
    OptSince = 1u << 10,
    OptCsv = 1u << 11,
    OptScan = 1u << 12,
    OptYes = 1u << 13,
    OptStation = 1u << 14,
    OptTo = 1u << 15,
    OptUntil = 1u << 16,
    OptMatch = 1u << 17,
    OptWhy = 1u << 18,
    OptHtml = 1u << 19,
    OptLang = 1u << 20,
    OptEvery = 1u << 21,
    OptFormat = 1u << 22,
    OptKeepMonths = 1u << 23,
    OptArchive = 1u << 24,
    OptDryRun = 1u << 25,
    OptPlant = 1u << 28,
    OptHeadquarters = 1u << 29,
    OptFrom = 1u << 30,
};

struct Options {
    bool json = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    bool noLock = false; // go on where no device lock can be made
    QString model; // empty: the first model of the table
    unsigned given = 0; // the CommandOption bits that were given
    QString flash;
    QString size;
    QString output;
    QString units;
    QString since;
    QString until;
    QString scan;
    QString station;
    QString to;
    QString match;
    QString why;
    QString html;
    QString lang;
    QString every;
    QString format;
    QString keepMonths;
    QString archive;
    QString plant;
    QString from;
};

struct CommandLine {
    QStringList words; // command words and arguments, in order
    Options options;
    QString error;     // a usage error, empty when the line parsed
};

// Parses the arguments after the program name. Options may stand anywhere;
// "--" ends them; "-" alone is an argument (standard input).
CommandLine parseCommandLine(const QStringList &arguments);

} // namespace cli
