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
#include <QFile>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

long peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

const char *outPath()
{
    return std::getenv("UVCCAP_STARTUP_PROBE_OUT");
}

// Registered at the first idle, so it runs as soon as main() returns, before
// the exit handlers the program and its libraries registered at start-up.
void writeExitPeak()
{
    const long peak = peakResidentKiB();
    if (const char *out = outPath()) {
        if (FILE *file = std::fopen(out, "a")) {
            std::fprintf(file, "%ld\n", peak);
            std::fclose(file);
        }
    }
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
        const long peak = peakResidentKiB();
        if (const char *out = outPath()) {
            if (FILE *file = std::fopen(out, "w")) {
                std::fprintf(file, "%lld.%09ld %ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec, peak);
                std::fclose(file);
            }
        }
        std::atexit(writeExitPeak);
        // Queued: the quit is an event the loop takes like any other, so it
        // wakes the loop that is about to block and ends it from inside.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(probe)
