/*
 * Decides what SIGINT and SIGTERM do to a run through a mode that ordinary code stores and the
 * handler reads. endRunOnSignals prepares the handler's texts, installs it and arms it;
 * firmwareWriteBegins then turns an ending signal into a note, and runEnds silences signals while
 * the result is printed. An InterruptWatch switches to the station's mode for its lifetime, where
 * signals are only counted and noted, and puts the former mode back.
 */
#include "cli/signals.h"

#include "cli/output.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#if defined(Q_OS_UNIX)
#include <signal.h>
#define UVCCAP_SIGACTION 1
#else
#define UVCCAP_SIGACTION 0
#endif

namespace cli {

namespace {

enum Mode : int {
    Unhandled, // as if no handler were there
    EndAtOnce, // a command's run
    Station,   // the station's run
    Ending,    // the run prints its result
};

std::atomic<int> g_mode{Unhandled};
std::atomic<bool> g_writing{false};
// Counts the signals since the last InterruptWatch began; the counter below takes only those noted
// during a command's firmware write.
std::atomic<int> g_received{0};
std::atomic<int> g_receivedInWrite{0};

// What the handler prints, made before it can run: a signal handler may not
// allocate. Index 0 for SIGINT, 1 for SIGTERM.
struct Texts {
    std::string out;    // the run's failure, when it ends at once
    std::string err;
    std::string goesOn; // the first signal during a firmware write
    std::string again;  // a later one
};
Texts g_texts[2];

const char *const kStationStops[2] = {
    "\nuvccap station: Ctrl-C: this unit is finished first, then the station stops\n",
    "\nuvccap station: SIGTERM: this unit is finished first, then the station stops\n"};
const char *const kStationRefused[2] = {
    "\nuvccap station: Ctrl-C refused: a firmware write is running; the unit is finished first\n",
    "\nuvccap station: SIGTERM refused: a firmware write is running; the unit is finished first\n"};

int indexOf(int number)
{
    return number == SIGTERM ? 1 : 0;
}

// Only what is safe inside a signal handler.
void writeAll(int fd, const char *text, size_t size)
{
    // One write may take only part of the text, so the loop goes on with the rest; an error ends
    // it, as a handler has nobody to tell.
    while (size > 0) {
#if defined(_WIN32)
        const int written = _write(fd, text, unsigned(size));
#else
        const ssize_t written = ::write(fd, text, size);
#endif
        if (written <= 0)
            return;
        text += written;
        size -= size_t(written);
    }
}

void say(const char *text)
{
    writeAll(2, text, std::strlen(text));
}

void say(const std::string &text)
{
    writeAll(2, text.data(), text.size());
}

extern "C" void onSignal(int number)
{
#if !UVCCAP_SIGACTION
    // std::signal may have set the default back before calling us.
    std::signal(number, onSignal);
#endif
    // fetch_add returns the value before the addition, so the first signal gets count 1.
    const int count = g_received.fetch_add(1) + 1;
    const int index = indexOf(number);
    switch (g_mode.load()) {
    case Station:
        // A first signal gets the "stops" note even during a write; only a later one that meets a
        // running write is told it is refused.
        say(count > 1 && g_writing.load() ? kStationRefused[index] : kStationStops[index]);
        return;
    case EndAtOnce:
        if (g_writing.load()) {
            say(g_receivedInWrite.fetch_add(1) == 0 ? g_texts[index].goesOn : g_texts[index].again);
            return;
        }
        // A JSON run has filled only `out` and a text run only `err`; the empty one writes
        // nothing.
        writeAll(1, g_texts[index].out.data(), g_texts[index].out.size());
        say(g_texts[index].err);
        // _Exit runs no destructors and no exit handlers, which must not run inside a signal
        // handler.
        std::_Exit(index ? kExitTerminate : kExitInterrupt);
    case Ending:
        return;
    default:
        // Raised again under the default action, so the process ends by the signal itself and its
        // parent sees that.
        std::signal(number, SIG_DFL);
        std::raise(number);
        return;
    }
}

bool ignoredAtStart(int number)
{
#if UVCCAP_SIGACTION
    // A null new action only asks for the current one and changes nothing.
    struct sigaction current {};
    return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
#else
    // std::signal can tell the current handler only by replacing it, so the old one is put
    // straight back.
    void (*current)(int) = std::signal(number, SIG_IGN);
    std::signal(number, current);
    return current == SIG_IGN;
#endif
}

void installHandlers()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (const int number : {SIGINT, SIGTERM}) {
        if (ignoredAtStart(number))
            continue;
#if UVCCAP_SIGACTION
        struct sigaction action {};
        action.sa_handler = onSignal;
        // Both signals are blocked while the handler runs, so the note of one is not cut by the
        // other.
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        // A note said, the device call or the read it interrupted goes on.
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
#else
        std::signal(number, onSignal);
#endif
    }
}

// One slot for the whole program: a second watch inside the first would overwrite it with Station,
// and the mode would stay there after both ended.
int g_modeBeforeStation = Unhandled;

} // namespace

void endRunOnSignals(const Output &out, const QString &command, const QString &model)
{
    // The texts change only while no handler reads them.
    g_mode.store(Unhandled);
    const QString who = QStringLiteral("uvccap %1").arg(command);
    const char *const names[2] = {"SIGINT", "SIGTERM"};
    const int codes[2] = {kExitInterrupt, kExitTerminate};
    // On a terminal the signal's note starts a line of its own, below the bar.
    const QString newLine = stderrIsTerminal() ? QStringLiteral("\n") : QString();
    for (int index = 0; index < 2; ++index) {
        Texts &texts = g_texts[index];
        const QString error = QStringLiteral("interrupted");
        // Both are emptied because an earlier call may have filled the one this call leaves alone.
        texts.out.clear();
        texts.err.clear();
        if (out.json()) {
            QJsonObject document{{QStringLiteral("command"), command},
                                 {QStringLiteral("ok"), false},
                                 {QStringLiteral("exit_code"), codes[index]},
                                 {QStringLiteral("error"), error}};
            if (!model.isEmpty())
                document.insert(QStringLiteral("model"), model);
            texts.out = QJsonDocument(document).toJson(QJsonDocument::Indented).toStdString();
        } else {
            texts.err = QStringLiteral("%1%2: %3\n").arg(newLine, who, error).toStdString();
        }
        texts.goesOn = QStringLiteral("%1%2: %3 received: the firmware write goes on to its end\n")
                           .arg(newLine, who, QLatin1String(names[index]))
                           .toStdString();
        texts.again = QStringLiteral("%1%2: %3 received again: the firmware write still goes on to its end\n")
                          .arg(newLine, who, QLatin1String(names[index]))
                          .toStdString();
    }
    // Installed before the mode is armed; a signal in between still finds Unhandled and takes its
    // default action.
    installHandlers();
    g_mode.store(EndAtOnce);
}

void firmwareWriteBegins()
{
    // Stays set until an InterruptWatch clears it, so later signals in a command's run are only
    // noted too.
    g_writing.store(true);
}

void runEnds()
{
    g_mode.store(Ending);
}

InterruptWatch::InterruptWatch()
{
    g_modeBeforeStation = g_mode.load();
    // Signals from before the watch must not stop the station.
    g_received.store(0);
    installHandlers();
    g_mode.store(Station);
}

InterruptWatch::~InterruptWatch()
{
    // Cleared before the mode goes back, or a signal after the watch would be taken for one during
    // a write and would not end the run.
    g_writing.store(false);
    g_mode.store(g_modeBeforeStation);
}

void InterruptWatch::notice(bool writing)
{
    g_writing.store(writing);
}

bool InterruptWatch::stopRequested() const
{
    return g_received.load() > 0;
}

} // namespace cli
