// Benchmark of `uvccap mcu-update` on the zero-latency simulated device: the
// whole command, process start to exit, against the pauses the update
// protocol mandates. A program to run by hand (see README.md), not a test.
//
// Usage: uvccap-cli-bench [--runs N]
#include "simulator/images.h"

#include "bench/bench_process.h"
#include "tools/program_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const char *const kUsage =
    "usage: uvccap-cli-bench [--runs N]\n"
    "Times `uvccap mcu-update` on the zero-latency simulated device, process start to\n"
    "exit, against the pauses the update protocol mandates; N runs a case (default 5).\n";

// `blockBytes` has to match the block size the update uses for `family`, because the floor is
// worked out from the number of blocks.
struct Case {
    const char *name;
    std::uint8_t family;
    int imageBytes;
    int blockBytes;
};

// 1000 ms after the reset, 10 start packets x 50 ms, 50 ms per address packet
// and 50 ms for the end packet.
int floorMs(int blocks)
{
    // For 64 blocks this is 1000 + 500 + 3200 + 50 = 4750 ms.
    return 1000 + 10 * 50 + blocks * 50 + 50;
}
} // namespace

int main(int argc, char **argv)
{
    using program_line::Value;
    const program_line::Line line =
        program_line::read(argc, argv, "uvccap-cli-bench", kUsage, {{"--runs", Value::Number}}, 0, 0);
    if (line.done())
        return line.exitCode;
    QCoreApplication app(argc, argv);
    const int runs = runsOption(app.arguments(), 5);

    const QString bin = QCoreApplication::applicationDirPath();
    const QString uvccap = bin + QStringLiteral("/uvccap");
    const QString simTool = bin + QStringLiteral("/uvccap-sim");
    QTemporaryDir dir;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The state file and the runtime folder both lie in the temporary folder, so the benchmark
    // leaves the user's own simulator state alone and its files go when `dir` is destroyed.
    environment.insert(QStringLiteral("UVCCAP_SIM_STATE"), dir.filePath(QStringLiteral("sim.state")));
    environment.insert(QStringLiteral("UVCCAP_SIM_LATENCY"), QStringLiteral("zero"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());

    const Case cases[] = {
        {"64 KiB, family 0x32", 0x32, 64 * 1024, 1024},
        {"16 KiB, family 0x76", 0x76, 16 * 1024, 128},
    };
    std::printf("uvccap mcu-update, simulated device with zero latencies, median of %d runs\n", runs);
    for (const Case &c : cases) {
        const sim::images::Bytes image = sim::images::makeMcuImage(c.family, 0x13, std::size_t(c.imageBytes));
        // Both cases use the same name; opening with WriteOnly truncates the file, so nothing of
        // the first image is left behind the shorter second one.
        const QString imagePath = dir.filePath(QStringLiteral("image.bin"));
        QFile file(imagePath);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char *>(image.data()), qint64(image.size())) != qint64(image.size())) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(imagePath));
            return 1;
        }
        // QFile buffers its writes, so the file must be closed before another process reads it.
        file.close();

        std::vector<double> walls;
        for (int run = 0; run < runs; ++run) {
            const QString family = QString::number(c.family, 16);
            // Each run starts from a reset device of the right family, and this set-up stays
            // outside the measured time. The family goes over as bare hex digits: 0x76 becomes
            // "76".
            if (!runTool(simTool, {QStringLiteral("reset")}, environment) ||
                !runTool(simTool, {QStringLiteral("family"), family}, environment)) {
                std::fprintf(stderr, "uvccap-sim failed\n");
                return 1;
            }
            QElapsedTimer clock;
            clock.start();
            // Stays -1 when `runTool` gives up waiting, since it returns then without storing an
            // exit code.
            int exitCode = -1;
            const bool ok = runTool(uvccap, {QStringLiteral("--quiet"), QStringLiteral("mcu-update"), imagePath},
                                    environment, &exitCode);
            const double wall = double(clock.nsecsElapsed()) / 1e6;
            if (!ok) {
                std::fprintf(stderr, "uvccap mcu-update failed with exit code %d\n", exitCode);
                return 1;
            }
            walls.push_back(wall);
        }
        std::sort(walls.begin(), walls.end());
        // `runs` is at least 1, so there is an element to take. Five runs give the third smallest;
        // an even count gives the upper of the two middle values.
        const double median = walls[walls.size() / 2];
        // Rounds up, so a partly filled last block would count as a whole one. 16 KiB in blocks of
        // 128 bytes is 128 blocks.
        const int blocks = (c.imageBytes + c.blockBytes - 1) / c.blockBytes;
        const double floor = floorMs(blocks);
        std::printf("%s (%d blocks): median %.1f ms (min %.1f, max %.1f), floor %.0f ms, ratio %.4f (goal <= 1.02)\n",
                    c.name, blocks, median, walls.front(), walls.back(), floor, median / floor);
    }
    return 0;
}
