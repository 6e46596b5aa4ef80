#include "window/workers/quit_on_signals.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QtGlobal>

#if !defined(Q_OS_WIN)
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace {
#if !defined(Q_OS_WIN)
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The handler only writes the signal's number into a pipe, which the event
// loop reads: nothing else is safe in a signal handler.
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[3];
bool g_caught[3] = {false, false, false};

void onSignal(int number)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a signal for the loop to see.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

bool openPipe()
{
    if (g_pipe[0] >= 0)
        return true;
    if (::pipe(g_pipe) != 0)
        return false;
    for (int fd : g_pipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return true;
}
#endif

// Polls for the end of the write that holds a signal: an update worker's end
// reaches the window by several queued calls, so the end is best seen there.
constexpr int kPollMs = 100;
} // namespace

QuitOnSignals::QuitOnSignals(std::function<bool()> writing, std::function<void(int)> quit, QObject *parent)
    : QObject(parent), m_writing(std::move(writing)), m_quit(std::move(quit)), m_notifier(nullptr),
      m_poll(new QTimer(this))
{
    m_poll->setInterval(kPollMs);
    connect(m_poll, &QTimer::timeout, this, &QuitOnSignals::quitWhenWriteEnds);
#if !defined(Q_OS_WIN)
    if (!openPipe()) {
        qWarning("cannot catch SIGTERM, SIGHUP and SIGINT: %s", std::strerror(errno));
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitOnSignals::received);
    for (int i = 0; i < 3; ++i) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // Device calls and reads the signal interrupts go on.
        action.sa_flags = SA_RESTART;
        struct sigaction previous;
        if (::sigaction(kSignals[i], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        if (::sigaction(kSignals[i], &action, &g_previous[i]) == 0)
            g_caught[i] = true;
    }
#endif
}

QuitOnSignals::~QuitOnSignals()
{
#if !defined(Q_OS_WIN)
    for (int i = 0; i < 3; ++i) {
        if (g_caught[i])
            ::sigaction(kSignals[i], &g_previous[i], nullptr);
        g_caught[i] = false;
    }
#endif
}

void QuitOnSignals::received()
{
#if !defined(Q_OS_WIN)
    unsigned char byte = 0;
    int number = 0;
    while (::read(g_pipe[0], &byte, 1) == 1) {
        if (number == 0)
            number = byte;
    }
    if (number == 0 || m_held != 0)
        return;
    if (!m_writing()) {
        m_quit(128 + number);
        return;
    }
    m_held = number;
    qWarning("%s received: the firmware write goes on to its end, then the window closes", ::strsignal(number));
    m_poll->start();
#endif
}

void QuitOnSignals::quitWhenWriteEnds()
{
    if (m_writing())
        return;
    m_poll->stop();
    const int number = m_held;
    m_held = 0;
    m_quit(128 + number);
}
