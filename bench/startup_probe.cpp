// Loaded into a Qt program with LD_PRELOAD by uvccap-startup-bench: at the
// first moment the program's event loop goes idle (about to block, waiting
// for events) it writes the monotonic time and its peak memory to the file
// named by UVCCAP_STARTUP_PROBE_OUT, then ends the process at once. Linux
// only; part of the benchmark, never of the programs.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFile>
#include <QObject>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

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
        if (const char *out = std::getenv("UVCCAP_STARTUP_PROBE_OUT")) {
            if (FILE *file = std::fopen(out, "w")) {
                std::fprintf(file, "%lld.%09ld %ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec, peak);
                std::fclose(file);
            }
        }
        _exit(0);
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(probe)
