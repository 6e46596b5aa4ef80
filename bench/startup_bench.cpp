// Start-up and exit of the window against a peer Qt 5 window, side by side in
// one run: the time from process start to the first idle pass of the event
// loop, the time from process start to the process's end when it is asked to
// quit at that first idle, and peak memory at that idle and over the whole
// run, under the offscreen platform. A program to run by hand (see README.md),
// not a test. Linux only.
//
// Usage: uvccap-startup-bench [--runs N] [--peer PROGRAM] [--cpus N]
//        (default 11 runs, peer qv4l2, every CPU the benchmark may use)
#include "tools/program_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sched.h>
#include <vector>

namespace {

const char *const kUsage =
    "usage: uvccap-startup-bench [--runs N] [--peer PROGRAM] [--cpus N]\n"
    "Start-up time (to the first idle pass of the event loop), exit time (to the end of the\n"
    "process, asked to quit at that first idle) and peak memory (at that idle, and over the\n"
    "whole run) of the window against a peer Qt 5 window under the offscreen platform: N runs\n"
    "of each (default 11), peer PROGRAM (default qv4l2), on the first N of the CPUs the\n"
    "benchmark may use (default all of them).\n";

struct Sample {
    double idleMs = 0;
    double exitMs = 0;
    long peakKiB = 0;     // at the first idle
    long exitPeakKiB = 0; // over the whole run
};

double seconds(const timespec &time)
{
    return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

// False, with the reason on stderr, when the run did not reach its first idle
// pass or did not then end normally with status 0.
bool runOnce(const QString &program, const QString &probe, const QTemporaryDir &dir, Sample &sample)
{
    const QString out = dir.filePath(QStringLiteral("probe.out"));
    QFile::remove(out);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("LD_PRELOAD"), probe);
    environment.insert(QStringLiteral("UVCCAP_STARTUP_PROBE_OUT"), out);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    environment.insert(QStringLiteral("UVCCAP_SIM_STATE"), dir.filePath(QStringLiteral("sim.state")));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    process.start(program, QStringList());
    if (!process.waitForFinished(30000)) {
        std::fprintf(stderr, "%s did not end within 30 s of its start (%s)\n", qPrintable(program),
                     qPrintable(process.errorString()));
        process.kill();
        process.waitForFinished();
        return false;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    QFile file(out);
    const QList<QByteArray> fields =
        file.open(QIODevice::ReadOnly) ? file.readAll().simplified().split(' ') : QList<QByteArray>();
    if (fields.size() < 2) {
        std::fprintf(stderr, "%s ended without reaching its first idle pass\n", qPrintable(program));
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        std::fprintf(stderr, "%s crashed after it was asked to quit at its first idle pass\n", qPrintable(program));
        return false;
    }
    if (process.exitCode() != 0) {
        std::fprintf(stderr, "%s, asked to quit at its first idle pass, exited with status %d\n",
                     qPrintable(program), process.exitCode());
        return false;
    }
    sample.idleMs = (fields[0].toDouble() - seconds(start)) * 1000.0;
    sample.exitMs = (seconds(end) - seconds(start)) * 1000.0;
    sample.peakKiB = fields[1].toLong();
    if (fields.size() != 3) {
        std::fprintf(stderr, "%s ended without returning from main()\n", qPrintable(program));
        return false;
    }
    sample.exitPeakKiB = fields[2].toLong();
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Keeps the benchmark, and so every program it starts, on the first `count`
// of the CPUs it may use now (all of them for 0); the number of CPUs it runs
// on, or -1 when it cannot.
int limitCpus(int count)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::perror("uvccap-startup-bench: sched_getaffinity");
        return -1;
    }
    const int available = CPU_COUNT(&allowed);
    if (count <= 0)
        return available;
    if (count > available) {
        std::fprintf(stderr, "uvccap-startup-bench: --cpus %d, but only %d CPUs may be used\n", count, available);
        return -1;
    }
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
        std::perror("uvccap-startup-bench: sched_setaffinity");
        return -1;
    }
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    using program_line::Value;
    const program_line::Line line =
        program_line::read(argc, argv, "uvccap-startup-bench", kUsage,
                           {{"--runs", Value::Number}, {"--peer", Value::Text}, {"--cpus", Value::Number}}, 0, 0);
    if (line.done())
        return line.exitCode;
    const int runs = std::max(1, std::atoi(line.value("--runs", "11").c_str()));
    const QString peer = QString::fromStdString(line.value("--peer", "qv4l2"));
    const int askedCpus = line.has("--cpus") ? std::atoi(line.value("--cpus").c_str()) : 0;
    if (line.has("--cpus") && askedCpus < 1) {
        std::fprintf(stderr, "uvccap-startup-bench: --cpus needs at least 1\n");
        return 2;
    }
    const int cpus = limitCpus(askedCpus);
    if (cpus < 0)
        return 1;
    QCoreApplication app(argc, argv);
    const QString bin = QCoreApplication::applicationDirPath();
    const QString probe = bin + QStringLiteral("/libuvccap_startup_probe.so");
    const QString ours = bin + QStringLiteral("/uvc-capture");
    const QString peerPath = QStandardPaths::findExecutable(peer);
    if (peerPath.isEmpty()) {
        std::fprintf(stderr, "%s is not installed (Debian package qv4l2)\n", qPrintable(peer));
        return 1;
    }
    QTemporaryDir dir;
    std::vector<double> ourIdles, peerIdles, ourExits, peerExits, ourPeaks, peerPeaks, ourExitPeaks, peerExitPeaks;
    // Alternate the two so that a change in the machine's load meets both.
    for (int run = 0; run < runs + 1; ++run) {
        Sample a, b;
        if (!runOnce(ours, probe, dir, a) || !runOnce(peerPath, probe, dir, b))
            return 1;
        if (run == 0)
            continue; // warms the page cache for both
        ourIdles.push_back(a.idleMs);
        peerIdles.push_back(b.idleMs);
        ourExits.push_back(a.exitMs);
        peerExits.push_back(b.exitMs);
        ourPeaks.push_back(double(a.peakKiB));
        peerPeaks.push_back(double(b.peakKiB));
        ourExitPeaks.push_back(double(a.exitPeakKiB));
        peerExitPeaks.push_back(double(b.exitPeakKiB));
    }
    const double ourIdle = median(ourIdles), peerIdle = median(peerIdles);
    const double ourExit = median(ourExits), peerExit = median(peerExits);
    const double ourPeak = median(ourPeaks), peerPeak = median(peerPeaks);
    const double ourExitPeak = median(ourExitPeaks), peerExitPeak = median(peerExitPeaks);
    std::printf("start-up to first idle and to exit (asked to quit at that idle), offscreen, %d CPU%s,\n"
                "median of %d runs each\n",
                cpus, cpus == 1 ? "" : "s", runs);
    std::printf("  %-11s  %10s  %10s  %10s  %10s\n", "", "first idle", "exit", "peak: idle", "whole run");
    std::printf("  %-11s  %7.1f ms  %7.1f ms  %6.0f KiB  %6.0f KiB\n", "uvc-capture", ourIdle, ourExit, ourPeak,
                ourExitPeak);
    std::printf("  %-11s  %7.1f ms  %7.1f ms  %6.0f KiB  %6.0f KiB\n", qPrintable(peer), peerIdle, peerExit,
                peerPeak, peerExitPeak);
    std::printf("  ratio: first idle %.3f (goal <= 1.0), exit %.3f (goal <= 1.0), memory %.3f (goal <= 1.1; "
                "whole run %.3f)\n",
                ourIdle / peerIdle, ourExit / peerExit, ourPeak / peerPeak, ourExitPeak / peerExitPeak);
    return 0;
}
