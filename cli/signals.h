// SIGINT (Ctrl-C) and SIGTERM in a run of uvccap. A firmware write is never
// cut short by either: the MCU would be left in its boot loader, the capture
// chip with part of an image. Outside a write a signal ends the run at once,
// as it would with no handler, but with the run's failure printed: one JSON
// document under --json. The station stops only between units. These are
// uvccap's texts and exit codes on the process's one handler
// (core/process/stop_signals.h), which the station view uses too.
#pragma once

#include <QString>

namespace cli {

class Output;

// 128 + the signal's number, as a shell reports a process the signal ended.
constexpr int kExitInterrupt = 130; // SIGINT
constexpr int kExitTerminate = 143; // SIGTERM

// From now on SIGINT and SIGTERM end the run at once with "interrupted" as
// its error (exit 130 or 143), printed as `out` prints a failure of
// `command` on `model`. A signal that was ignored when the program started
// (a background job of a script) stays ignored.
void endRunOnSignals(const Output &out, const QString &command, const QString &model);

// A firmware write begins: from now on a signal is said on stderr and the
// run goes on to its normal end, result and exit code.
void firmwareWriteBegins();

// The run is printing its result: a signal now changes nothing.
void runEnds();

// For the station's whole run: a signal is said on stderr and asks the
// station to stop once the unit in hand is finished. Ends with the watch:
// then signals end the run at once again.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch &) = delete;
    InterruptWatch &operator=(const InterruptWatch &) = delete;

    // Whether a firmware write runs now (a second signal is then refused).
    void notice(bool writing);
    bool stopRequested() const;
    // The exit code of the last signal that asked: 130 or 143.
    int stopExitCode() const;
};

} // namespace cli
