/*
 * Turns SIGINT and SIGTERM into whatever the process wants of them at the moment. Ordinary code
 * sets the reaction, the write flag and the texts; the handler reads them, counts the signal and
 * writes bytes made beforehand. The state they share is a few atomics and one table of plain
 * strings, so the texts must be in place before the reaction that uses them.
 */
#include "core/process/stop_signals.h"

#include <QtGlobal>

#include <atomic>
#include <csignal>
#include <cstdlib>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

// POSIX's sigaction where there is one; the C library's std::signal elsewhere.
#if defined(Q_OS_UNIX)
#include <signal.h>
#define UVCCAP_SIGACTION 1
#else
#define UVCCAP_SIGACTION 0
#endif

namespace process {

namespace {

std::atomic<int> g_reaction{int(Reaction::Default)};
std::atomic<bool> g_writing{false};
std::atomic<int> g_received{0};
std::atomic<int> g_lastStop{int(StopSignal::Interrupt)};
// Counted apart from g_received and not reset by resetStops() or takeStops(): once one signal has
// had goesOn, later ones get `again`, in a later write too.
std::atomic<int> g_receivedInWrite{0};

struct Texts {
    std::string endOut; // the run's failure, when it ends at once
    std::string endErr;
    int exitCode = 0;
    std::string goesOn; // the first signal during a firmware write
    std::string again;  // a later one
    std::string stopAsked;
    std::string stopRefused;
};
Texts g_texts[kStopSignals];

int indexOf(int number)
{
    // Any number but SIGTERM gives the SIGINT index, so the result always fits g_texts.
    return number == SIGTERM ? Terminate : Interrupt;
}

// Only what is safe inside a signal handler.
void writeAll(int fd, const char *text, size_t size)
{
    // A write may take only part: of 10 bytes with 4 taken, the loop goes on at text + 4 with 6
    // left.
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

void say(const std::string &text)
{
    writeAll(2, text.data(), text.size());
}

extern "C" void onStopSignal(int number)
{
#if !UVCCAP_SIGACTION
    // std::signal may have set the default back before calling us.
    std::signal(number, onStopSignal);
#endif
    g_lastStop.store(indexOf(number));
    // fetch_add returns the old count; with the 1 added, the first signal since a reset sees 1.
    const int count = g_received.fetch_add(1) + 1;
    const Texts &texts = g_texts[indexOf(number)];
    switch (Reaction(g_reaction.load())) {
    case Reaction::FinishFirst:
        say(count > 1 && g_writing.load() ? texts.stopRefused : texts.stopAsked);
        return;
    case Reaction::EndAtOnce:
        if (g_writing.load()) {
            say(g_receivedInWrite.fetch_add(1) == 0 ? texts.goesOn : texts.again);
            return;
        }
        writeAll(1, texts.endOut.data(), texts.endOut.size());
        say(texts.endErr);
        // _Exit runs no exit handlers or static destructors, which could touch state the signal
        // interrupted.
        std::_Exit(texts.exitCode);
    case Reaction::Ignore:
        return;
    case Reaction::Default:
        break;
    }
    // With the default action back, the raised signal ends the process as a signal death, which a
    // parent can tell from an exit code.
    std::signal(number, SIG_DFL);
    std::raise(number);
}

bool ignoredAtStart(int number)
{
#if UVCCAP_SIGACTION
    struct sigaction current {};
    // A null new action only asks for the current one.
    return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
#else
    // std::signal cannot merely ask, so the handler is swapped out and put straight back.
    void (*current)(int) = std::signal(number, SIG_IGN);
    std::signal(number, current);
    return current == SIG_IGN;
#endif
}

void installHandler()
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
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        // Both signals are masked, so a second one cannot break into the first one's text.
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        // A note said, the device call or the read it interrupted goes on.
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
#else
        std::signal(number, onStopSignal);
#endif
    }
}

} // namespace

void catchStopSignals(Reaction reaction)
{
    installHandler();
    setReaction(reaction);
}

void setReaction(Reaction reaction)
{
    g_reaction.store(int(reaction));
}

Reaction reaction()
{
    return Reaction(g_reaction.load());
}

void setEndTexts(StopSignal signal, const std::string &out, const std::string &err, int exitCode,
                 const std::string &writeGoesOn, const std::string &writeAgain)
{
    Texts &texts = g_texts[signal];
    texts.endOut = out;
    texts.endErr = err;
    texts.exitCode = exitCode;
    texts.goesOn = writeGoesOn;
    texts.again = writeAgain;
}

void setStopTexts(StopSignal signal, const std::string &asked, const std::string &refused)
{
    Texts &texts = g_texts[signal];
    texts.stopAsked = asked;
    texts.stopRefused = refused;
}

void setWriting(bool writing)
{
    g_writing.store(writing);
}

int stopsReceived()
{
    return g_received.load();
}

StopSignal lastStop()
{
    return StopSignal(g_lastStop.load());
}

void resetStops()
{
    g_received.store(0);
}

int takeStops()
{
    // Read and zeroed in one step: a signal between a separate load and store would be lost.
    return g_received.exchange(0);
}

} // namespace process
