// SIGINT (Ctrl-C) and SIGTERM (a logout, a shutdown, `kill`): the one handler
// of the process, for both front ends. A firmware write is never cut short by
// either (the MCU would be left in its boot loader, the capture chip with part
// of an image), and the station finishes the unit in hand first. What the
// handler does with a signal is the process's reaction of the moment; what it
// writes are texts a front end made before (a signal handler may not allocate).
//
// On POSIX systems the handler is installed with sigaction (SA_RESTART: a
// device call or a read it interrupts goes on; SIGINT and SIGTERM blocked while
// it runs); elsewhere with std::signal, which stands for the same where the
// platform raises these signals at all (a console's Ctrl-C on Windows).
#pragma once

#include <string>

namespace process {

// A stop signal, as the index of its texts.
enum StopSignal : int { Interrupt = 0 /* SIGINT */, Terminate = 1 /* SIGTERM */ };
constexpr int kStopSignals = 2;

// What a stop signal does now.
enum class Reaction : int {
    Default,     // as if no handler were there: the system's default action ends the process
    EndAtOnce,   // a command's run: outside a firmware write, the end texts, then the process ends
                 // with the signal's exit code; during a write, the write's note, and it goes on
    FinishFirst, // the station: the signal is counted (stopsReceived(), takeStops()) and the stop
                 // text said; a later one while a firmware write runs says the refusal
    Ignore,      // the run is printing its result: nothing
};

// Installs the handler of SIGINT and SIGTERM (once: later calls only change
// the reaction) and sets the reaction. A signal that was ignored when the
// process started (a background job of a script) stays ignored.
void catchStopSignals(Reaction reaction);
void setReaction(Reaction reaction);
Reaction reaction();

// The texts of Reaction::EndAtOnce for one signal: `out` on stdout, then
// `err` on stderr, and the process ends with `exitCode`; `writeGoesOn` on
// stderr for the first signal during a firmware write, `writeAgain` for a
// later one. Set them only while that reaction is not in effect.
void setEndTexts(StopSignal signal, const std::string &out, const std::string &err, int exitCode,
                 const std::string &writeGoesOn, const std::string &writeAgain);
// The texts of Reaction::FinishFirst for one signal, on stderr: `asked` for a
// stop, `refused` for a later signal while a firmware write runs (empty: say
// nothing). Set them only while that reaction is not in effect.
void setStopTexts(StopSignal signal, const std::string &asked, const std::string &refused);

// Whether a firmware write runs now.
void setWriting(bool writing);

// The stop signals received since the last resetStops() (or takeStops()).
int stopsReceived();
// The last stop signal received (SIGINT before any).
StopSignal lastStop();
void resetStops();
// The stop signals received since the last call, counting afresh from now:
// for a front end that polls for a stop.
int takeStops();

} // namespace process
