// Start-up of the window against a peer Qt 5 window, side by side in one run:
// the time from process start to the first idle pass of the event loop, and
// peak memory, under the offscreen platform. A program to run by hand (see
// README.md), not a test. Linux only.
//
// Usage: uvccap-startup-bench [--runs N] [--peer PROGRAM]   (default 11 runs, peer qv4l2)
#include "tools/program_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

const char *const kUsage =
    "usage: uvccap-startup-bench [--runs N] [--peer PROGRAM]\n"
    "Start-up time and peak memory of the window against a peer Qt 5 window under the\n"
    "offscreen platform: N runs of each (default 11), peer PROGRAM (default qv4l2).\n";

struct Sample {
    double ms = 0;
    long peakKiB = 0;
};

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
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    process.start(program, QStringList());
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    if (fields.size() != 2)
        return false;
    const double idle = fields[0].toDouble();
    sample.ms = (idle - (double(start.tv_sec) + double(start.tv_nsec) / 1e9)) * 1000.0;
    sample.peakKiB = fields[1].toLong();
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    using program_line::Value;
    const program_line::Line line = program_line::read(argc, argv, "uvccap-startup-bench", kUsage,
                                                       {{"--runs", Value::Number}, {"--peer", Value::Text}}, 0, 0);
    if (line.done())
        return line.exitCode;
    QCoreApplication app(argc, argv);
    int runs = 11;
    QString peer = QStringLiteral("qv4l2");
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--runs") && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--peer") && i + 1 < args.size())
            peer = args[++i];
    }
    const QString bin = QCoreApplication::applicationDirPath();
    const QString probe = bin + QStringLiteral("/libuvccap_startup_probe.so");
    const QString ours = bin + QStringLiteral("/uvc-capture");
    const QString peerPath = QStandardPaths::findExecutable(peer);
    if (peerPath.isEmpty()) {
        std::fprintf(stderr, "%s is not installed (Debian package qv4l2)\n", qPrintable(peer));
        return 1;
    }
    QTemporaryDir dir;
    std::vector<double> ourTimes, peerTimes, ourPeaks, peerPeaks;
    // Alternate the two so that a change in the machine's load meets both.
    for (int run = 0; run < runs + 1; ++run) {
        Sample a, b;
        if (!runOnce(ours, probe, dir, a) || !runOnce(peerPath, probe, dir, b)) {
            std::fprintf(stderr, "a run did not reach its first idle pass\n");
            return 1;
        }
        if (run == 0)
            continue; // warms the page cache for both
        ourTimes.push_back(a.ms);
        peerTimes.push_back(b.ms);
        ourPeaks.push_back(double(a.peakKiB));
        peerPeaks.push_back(double(b.peakKiB));
    }
    const double ourTime = median(ourTimes), peerTime = median(peerTimes);
    const double ourPeak = median(ourPeaks), peerPeak = median(peerPeaks);
    std::printf("start-up to first idle, offscreen, median of %d runs each\n", runs);
    std::printf("  uvc-capture: %7.1f ms, peak %6.0f KiB\n", ourTime, ourPeak);
    std::printf("  %-11s: %7.1f ms, peak %6.0f KiB\n", qPrintable(peer), peerTime, peerPeak);
    std::printf("  ratio: time %.3f (goal <= 1.0), memory %.3f (goal <= 1.1)\n", ourTime / peerTime, ourPeak / peerPeak);
    return 0;
}
