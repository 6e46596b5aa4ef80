// Benchmark of `uvccap station` for one unit on the zero-latency simulated
// device: the unit's cycle time against the sum of the device operations it
// runs (the MCU update's mandated pauses and the capture burn's own time). A
// program to run by hand (see README.md), not a test.
//
// Usage: uvccap-station-bench [--runs N]
#include "simulator/images.h"

#include "bench/bench_process.h"
#include "tools/program_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const char *const kUsage =
    "usage: uvccap-station-bench [--runs N]\n"
    "Times `uvccap station` for one unit on the zero-latency simulated device against\n"
    "the device operations it runs; N runs (default 5).\n";

// Copies the bytes, so the result outlives the temporary image it was made from.
QByteArray bytesOf(const sim::images::Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}
} // namespace

int main(int argc, char **argv)
{
    using program_line::Value;
    // Parsed before the Qt application exists, so a run that ends at the command line does not set
    // Qt up.
    const program_line::Line line =
        program_line::read(argc, argv, "uvccap-station-bench", kUsage, {{"--runs", Value::Number}}, 0, 0);
    if (line.done())
        return line.exitCode;
    QCoreApplication app(argc, argv);
    const int runs = runsOption(app.arguments(), 5);
    // The tools are taken from the benchmark's own folder, not from PATH. applicationDirPath needs
    // the application object made above.
    const QString bin = QCoreApplication::applicationDirPath();
    QTemporaryDir dir;
    const QDir d(dir.path());
    // Every tool below is a process of its own, and this environment is what they share: one state
    // file in the temporary folder carries the unit from reset to serial to station.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("UVCCAP_SIM_STATE"), d.filePath(QStringLiteral("sim.state")));
    environment.insert(QStringLiteral("UVCCAP_SIM_LATENCY"), QStringLiteral("zero"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());

    // A 64 KiB MCU image on family 0x32 (64 blocks) and a capture image: the
    // firmware writes a new unit from the factory needs.
    constexpr int kBlocks = 64;
    // 1000 + 500 + 3200 + 50 = 4750 ms. The 64 blocks stand for the 64 KiB image made below, 1 KiB
    // each, so the image size and kBlocks must change together.
    const double floorMs = 1000 + 10 * 50 + kBlocks * 50 + 50;
    d.mkpath(QStringLiteral("keys"));
    if (!writeFile(d.filePath(QStringLiteral("mcu.bin")), bytesOf(sim::images::makeMcuImage(0x32, 0x13, 64 * 1024))) ||
        !writeFile(d.filePath(QStringLiteral("capture.img")),
                   bytesOf(sim::images::makeCaptureImage("LX-40", "V1.03.0001", 256 * 1024))) ||
        !writeFile(d.filePath(QStringLiteral("edid.bin")), bytesOf(sim::images::makeEdid(1, 2)))) {
        std::fprintf(stderr, "cannot write the fixtures\n");
        return 1;
    }
    // The expected versions must match the images made above: v1.3 goes with 0x13, and V1.03.0001
    // is the string given to the capture image. Slot 2 is both the one given an EDID and the
    // default.
    const QJsonObject plan{
        {QStringLiteral("model"), QStringLiteral("LX-40")},
        {QStringLiteral("mcu_image"), QStringLiteral("mcu.bin")},
        {QStringLiteral("capture_image"), QStringLiteral("capture.img")},
        {QStringLiteral("expect"), QJsonObject{{QStringLiteral("main"), QStringLiteral("v1.3")},
                                               {QStringLiteral("capture"), QStringLiteral("V1.03.0001")}}},
        {QStringLiteral("edid"), QJsonObject{{QStringLiteral("2"), QStringLiteral("edid.bin")}}},
        {QStringLiteral("edid_mode"), 0},
        {QStringLiteral("default_slot"), 2},
        {QStringLiteral("serial"), QJsonObject{{QStringLiteral("prefix"), QStringLiteral("ST40-")},
                                               {QStringLiteral("width"), 8},
                                               {QStringLiteral("counter"), QStringLiteral("counter.txt")}}},
        {QStringLiteral("hdcp_keys"), QStringLiteral("keys")},
        {QStringLiteral("reboot"), true},
        {QStringLiteral("log"), QStringLiteral("record.jsonl")},
        {QStringLiteral("simulated_device"), true},
    };
    writeFile(d.filePath(QStringLiteral("plan.json")), QJsonDocument(plan).toJson());
    // Written once, before the loop, so the serial counter is not set back between runs.
    writeFile(d.filePath(QStringLiteral("counter.txt")), "1\n");

    std::vector<double> ratios, cycles, burns;
    for (int run = 0; run < runs; ++run) {
        // Adds one key file per run, key0000.bin, key0001.bin and so on, so a run that uses up a
        // key leaves the next one supplied.
        writeFile(d.filePath(QStringLiteral("keys/key%1.bin").arg(run, 4, 10, QLatin1Char('0'))), QByteArray(288, char(0x5A)));
        // Brings the unit back to the same starting point before each run. This work stays out of
        // the figures, which come from the station's own report.
        if (!runTool(bin + QStringLiteral("/uvccap-sim"), {QStringLiteral("reset")}, environment) ||
            !runTool(bin + QStringLiteral("/uvccap"), {QStringLiteral("--quiet"), QStringLiteral("serial"), QStringLiteral("NEW-UNIT")},
                     environment)) {
            std::fprintf(stderr, "cannot prepare the unit\n");
            return 1;
        }
        QByteArray json;
        if (!runTool(bin + QStringLiteral("/uvccap"),
                     {QStringLiteral("--quiet"), QStringLiteral("--json"), QStringLiteral("station"), d.filePath(QStringLiteral("plan.json"))},
                     environment, nullptr, &json)) {
            std::fprintf(stderr, "the station run failed:\n%s\n", json.constData());
            return 1;
        }
        // The times are read from the JSON the station printed, not from a clock here, so starting
        // the process is not measured by this program.
        const UnitTimes unit = firstUnitTimes(json);
        cycles.push_back(unit.cycleMs);
        burns.push_back(unit.burnMs);
        // The burn time differs from run to run, so it is added to the fixed floor each time. With
        // a burn of 100 ms and a cycle of 4900 ms the ratio is 4900 / 4850, about 1.010; the goal
        // of 1.02 would allow 4947 ms.
        ratios.push_back(unit.cycleMs / (floorMs + unit.burnMs));
    }
    // Takes the values by copy, so sorting leaves the callers' vectors paired by run. It needs at
    // least one value, and for an even count gives the upper middle one.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("uvccap station, one new unit, simulated device with zero latencies, median of %d runs\n", runs);
    // Each median is taken on its own, so the printed ratio may differ a little from the one
    // worked out from the printed times. The goal is only shown: missing it does not change the
    // exit status.
    std::printf("  cycle %.1f ms; device operations: MCU update floor %.0f ms + capture burn %.1f ms; ratio %.4f (goal <= 1.02)\n",
                median(cycles), floorMs, median(burns), median(ratios));
    return 0;
}
