// Loaded into a Qt program with LD_PRELOAD by uvccap-startup-bench: at the
// first moment the program's event loop goes idle (about to block, waiting
// for events) it writes the monotonic time and its peak memory to the file
// named by UVCCAP_STARTUP_PROBE_OUT, then asks the application to quit, as
// a quit action would: the event loop returns from exec() and the program
// shuts down its own way (destructors, closing what it opened), so that the
// benchmark can time the whole process to its end. When main() has returned
// it adds the peak memory of the whole run on a second line. Linux only; part
// of the benchmark, never of the programs.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The probe's own work must not weigh on what it measures: everything below
// runs on the stack and plain system calls. A heap allocation of a few KiB
// (a QFile's read buffer, a stdio stream's) makes malloc merge every small
// block the program has freed so far, which costs more in the program that
// has freed more, and that would count in its exit time.
long peakResidentKiB()
{
    char status[8192];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t size = 0;
    for (;;) {
        const ssize_t got = ::read(fd, status + size, sizeof status - 1 - size);
        if (got <= 0)
            break;
        size += static_cast<size_t>(got);
        if (size == sizeof status - 1)
            break;
    }
    ::close(fd);
    status[size] = '\0';
    const char *line = std::strstr(status, "\nVmHWM:");
    return line ? std::strtol(line + 7, nullptr, 10) : -1;
}

// Writes text to the file named by UVCCAP_STARTUP_PROBE_OUT, from its start
// (replacing what it held) or at its end.
void writeOut(const char *text, bool append)
{
    const char *out = std::getenv("UVCCAP_STARTUP_PROBE_OUT");
    if (!out)
        return;
    const int fd = ::open(out, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0)
        return;
    const size_t length = std::strlen(text);
    size_t written = 0;
    while (written < length) {
        const ssize_t put = ::write(fd, text + written, length - written);
        if (put <= 0)
            break;
        written += static_cast<size_t>(put);
    }
    ::close(fd);
}

// Registered at the first idle, so it runs as soon as main() returns, before
// the exit handlers the program and its libraries registered at start-up.
void writeExitPeak()
{
    char line[32];
    std::snprintf(line, sizeof line, "%ld\n", peakResidentKiB());
    writeOut(line, true);
}

void probe()
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher)
        return;
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [] {
        static std::atomic<bool> done{false};
        if (done.exchange(true))
            return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        char line[64];
        std::snprintf(line, sizeof line, "%lld.%09ld %ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec,
                      peakResidentKiB());
        writeOut(line, false);
        std::atexit(writeExitPeak);
        // Queued: the quit is an event the loop takes like any other, so it
        // wakes the loop that is about to block and ends it from inside.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(probe)
