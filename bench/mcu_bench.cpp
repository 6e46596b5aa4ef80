// Benchmark of the external MCU firmware update on the simulated device:
//   1. wall time against the protocol's mandated pauses, latencies zero;
//   2. wall time against those pauses plus the simulator's busy time, with
//      its realistic latencies;
//   3. the GUI thread's worst lateness on a 10 ms probe timer while an update
//      and a capture burn run;
//   4. a fault soak: seeded runs with random faults; false successes (must
//      be 0) and devices a following Start brought back.
// Usage: uvccap-bench [--soak-runs N] [--skip-timing]
#include "test_support.h"
#include "tools/program_line.h"

#include "core/device/library_sdk.h"
#include "core/device/models.h"
#include "core/device/sdk.h"
#include "core/firmware/channel.h"
#include "core/firmware/mcu_protocol.h"
#include "window/workers/update_capture_thread.h"
#include "window/workers/update_thread.h"
#include "simulator/images.h"
#include "simulator/sim_control.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

const char *const kUsage =
    "usage: uvccap-bench [--soak-runs N] [--skip-timing]\n"
    "The external MCU update on the simulated device: wall time against the\n"
    "protocol's pauses, the window's responsiveness during an update, and a fault\n"
    "soak of N seeded runs (default 5000). --skip-timing runs the soak only.\n";

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The library binding with a stopwatch on the two channel operations.
class TimedSdk final : public device::Sdk {
public:
    // Keeps a reference and owns nothing, so `inner` has to outlive this object.
    explicit TimedSdk(device::Sdk &inner) : m_inner(inner) {}

    double channelMs() const { return double(m_channelNs.load()) / 1e6; }
    void clear() { m_channelNs = 0; }

// Expands once for each operation in the list and writes an override that hands its arguments on
// to `m_inner`. The operation's name is passed along as text, which is how `timed` tells them
// apart.
#define UVCCAP_BENCH_FORWARD(name, params, args)                                                   \
    int name params override { return timed(#name, [&] { return m_inner.name args; }); }
    UVCCAP_SDK_OPERATIONS(UVCCAP_BENCH_FORWARD)
#undef UVCCAP_BENCH_FORWARD

private:
    // Measures an operation whose name starts with the ten characters "AT_System_" and forwards
    // any other without a clock. The result is returned unchanged either way, so the code under
    // test behaves as it would with the plain binding.
    template <typename F> int timed(const char *name, F call)
    {
        if (std::strncmp(name, "AT_System_", 10) != 0)
            return call();
        const auto start = Clock::now();
        const int result = call();
        m_channelNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return result;
    }

    device::Sdk &m_inner;
    // Atomic because the update worker adds to it from its own thread while the benchmark reads
    // and clears it on the GUI thread.
    std::atomic<long long> m_channelNs{0};
};

// A failed write ends the program through `qFatal`, so callers can use the returned path without a
// check. The file is closed, and its buffer written out, when the function returns.
QString writeFile(const QTemporaryDir &dir, const QString &name, const sim::Bytes &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size()))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Gives the flash contents to expect after an update: the image filled up with 0x00 to whole
// blocks. 1025 bytes with blocks of 1024 become 2048, while an exact multiple stays as it is. The
// image is taken by value, so the caller's copy keeps its length.
sim::Bytes padded(sim::Bytes image, std::size_t blockSize)
{
    image.resize((image.size() + blockSize - 1) / blockSize * blockSize, 0x00);
    return image;
}

// The pauses the protocol mandates for one update from the application.
int floorMs(int blocks)
{
    // The start packets and the end packet are independent of the image, so small images are
    // dominated by the fixed 1550 ms. 128 blocks add 6400 ms, 7950 ms in total.
    return 1000 + 10 * 50 + blocks * 50 + 50;
}

void click(MainWindow &window, const char *button)
{
    widget<QPushButton>(window, button)->click();
}

QString message(MainWindow &window)
{
    return widget<QLabel>(window, "LB_Message")->text();
}

// The answerer has to be armed before the press, because `click` runs the button's slot directly
// and does not return until that slot is through with the file dialog.
void browse(MainWindow &window, const char *button, const QString &path)
{
    DialogAnswerer answerer;
    answerer.answerFileDialog(path);
    click(window, button);
}

// Lateness of a 10 ms timer on the GUI thread: how much later than 10 ms
// after the previous tick each tick came.
class Probe {
public:
    Probe()
    {
        // Qt's default coarse timers may be off by up to 5 percent of the interval, which would
        // blur the lateness being measured.
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            // The first tick has no predecessor and merely sets `m_last`. After that, ticks 27 ms
            // apart count as 17 ms late; one that comes early gives a negative value, which `max`
            // drops.
            if (m_ticks++ > 0)
                m_worst = std::max(m_worst, std::chrono::duration<double, std::milli>(now - m_last).count() - 10.0);
            m_last = now;
        });
        m_timer.start();
    }
    double worstMs() const { return m_worst; }
    int ticks() const { return m_ticks; }

private:
    QTimer m_timer;
    Clock::time_point m_last;
    double m_worst = 0.0;
    int m_ticks = 0;
};

struct UpdateTiming {
    double wallMs = 0;
    QString last;
};

// One update from the window: Browse, Start; the wall time runs from the
// press to the end of the worker's run.
UpdateTiming timedWindowUpdate(MainWindow &window, const QString &path)
{
    browse(window, "BN_Browse_ExtMCU_KM", path);
    // Atomic because the lambda below is connected without a context object: it runs directly on
    // the thread that emits `finished`. The end time is therefore free of delays in the GUI
    // thread's event loop.
    std::atomic<double> endMs{0};
    const auto start = Clock::now();
    click(window, "BN_Apply_ExtMCU_KM");
    // The worker is found as a child of the window once the press has returned. If Start made
    // none, `endMs` stays 0 and the label's text tells why.
    UpdateThread *worker = window.findChild<UpdateThread *>();
    if (worker)
        QObject::connect(worker, &QThread::finished, [&] { endMs = msSince(start); });
    // Waits for the worker object to be gone, not just for its run to end. By then the lambda,
    // which refers to locals of this function, has done its work. The limit is ten minutes.
    waitUntil([&] { return window.findChildren<UpdateThread *>().isEmpty(); }, 600000);
    return {endMs.load(), message(window)};
}

// Brings the simulated device and the process-wide stored IDs back to a known start, so nothing
// carries over from the previous measurement. The family is set after the reset, the same order
// the command-line benchmark uses.
void prepareDevice(std::uint8_t family, const sim::Latencies &latencies)
{
    sim::setLatencies(latencies);
    sim::reset();
    sim::setMcuFamily(family);
    device::storedIds() = device::StoredIds{};
}

// ---- 1 and 2: wall time against the floor ---------------------------------------

struct Case {
    // The fields must agree with each other: `blockSize` divided by `packetsPerBlock` is the data
    // carried by one packet, 1024 / 16 = 64 bytes and 128 / 2 = 64 bytes.
    std::uint8_t family;
    int imageBytes;
    int blockSize;
    int packetsPerBlock;
};
const Case kCases[] = {{0x32, 64 * 1024, 1024, 16}, {0x76, 16 * 1024, 128, 2}};

void benchFloor(TimedSdk &timed, const QTemporaryDir &dir, bool realistic)
{
    std::printf("\n== MCU update, %s latencies ==\n", realistic ? "realistic" : "zero");
    const sim::Latencies lat = realistic ? sim::Latencies::realistic() : sim::Latencies::zero();
    for (const Case &c : kCases) {
        prepareDevice(c.family, lat);
        const sim::Bytes image = sim::images::makeMcuImage(c.family, 0x21, std::size_t(c.imageBytes));
        const QString path = writeFile(dir, QStringLiteral("bench-%1.bin").arg(c.family, 2, 16), image);
        MainWindow window;
        click(window, "BN_Connect");
        // Cleared after the connect, so that its channel calls are not charged to the update. The
        // read counter is sampled here for the same reason.
        timed.clear();
        const std::uint64_t readsBefore = sim::callCount("AT_System_Get_ExternalMCU_cmd");
        const UpdateTiming t = timedWindowUpdate(window, path);
        // Checks the flash itself and not just the text in the window. The padding is needed
        // because the update writes whole blocks.
        const bool flashed = sim::mcuApplicationImage() == padded(image, std::size_t(c.blockSize));
        // Both image sizes in `kCases` are whole multiples of their block size, so this division
        // loses nothing; a new case with an odd size would need rounding up.
        const int blocks = c.imageBytes / c.blockSize;
        const int dataPackets = blocks * c.packetsPerBlock;
        const double floor = floorMs(blocks);
        std::printf("family 0x%02X, %d KiB, %d blocks: %s, flash %s\n", c.family, c.imageBytes / 1024, blocks,
                    qPrintable(t.last), flashed ? "holds the image" : "DOES NOT hold the image");
        if (!realistic) {
            std::printf("  wall %.1f ms, floor %.0f ms, ratio %.4f (goal <= 1.02)\n", t.wallMs, floor,
                        t.wallMs / floor);
            continue;
        }
        // The simulator's busy time as the host meets it: the time spent
        // inside its channel calls, and the ready polls that found the loader
        // still busy (the reads beyond those an always-ready loader takes),
        // each followed by its 5 ms sleep.
        const std::uint64_t reads = sim::callCount("AT_System_Get_ExternalMCU_cmd") - readsBefore;
        // The count for a loader that is ready at once: two reads for each of the 10 start
        // packets, for each address and data packet and for the end packet, and two single reads
        // before them. For 64 blocks with 1024 data packets that is 2 + 20 + 128 + 2048 + 2 =
        // 2200.
        const std::uint64_t leanReads =
            1 + 1 + 10 * 2 + std::uint64_t(blocks) * 2 + std::uint64_t(dataPackets) * 2 + 2;
        // The counts are unsigned, so a plain subtraction would wrap to a huge number if there
        // were fewer reads than expected.
        const std::uint64_t busyPolls = reads > leanReads ? reads - leanReads : 0;
        const double pollWaits = double(busyPolls) * 5.0;
        // Both parts are time the host cannot avoid: 100 busy polls, for instance, add 500 ms of
        // sleep to the time spent inside the calls. Added to the floor, they give the figure the
        // wall time is compared with.
        const double simBusy = timed.channelMs() + pollWaits;
        std::printf("  wall %.1f ms, floor %.0f ms + simulator busy %.1f ms (inside channel calls %.1f,"
                    " %llu busy-loader polls %.0f) = %.1f ms, ratio %.4f\n",
                    t.wallMs, floor, simBusy, timed.channelMs(), static_cast<unsigned long long>(busyPolls),
                    pollWaits, floor + simBusy, t.wallMs / (floor + simBusy));
    }
}

// ---- 3: GUI responsiveness ---------------------------------------------------------

void benchResponsiveness(const QTemporaryDir &dir)
{
    std::printf("\n== GUI thread, 10 ms probe timer (realistic latencies) ==\n");
    // One MCU image and one capture image serve the three phases; each phase gets a freshly
    // prepared device and a new window.
    const sim::Bytes mcuImage = sim::images::makeMcuImage(0x32, 0x22, 16 * 1024);
    const QString mcuPath = writeFile(dir, QStringLiteral("probe.bin"), mcuImage);
    const QString capPath = writeFile(dir, QStringLiteral("probe.img"),
                                      sim::images::makeCaptureImage("LX-40", "bench-9.9", 4 * 1024 * 1024));
    enum Phase { UpdateOnly, BurnOnly, Both };
    const char *names[] = {"MCU update alone", "capture burn alone", "MCU update and capture burn at once"};
    for (int phase = UpdateOnly; phase <= Both; ++phase) {
        prepareDevice(0x32, sim::Latencies::realistic());
        MainWindow window;
        click(window, "BN_Connect");
        browse(window, "BN_Browse_ExtMCU_KM", mcuPath);
        browse(window, "BN_Browse_Cap_KM", capPath);
        // Made after the browse steps, so that the handling of the file dialogs does not count as
        // lateness.
        Probe probe;
        const auto start = Clock::now();
        // The burn is started in two of the three phases, first in the combined one, so that it is
        // already under way when the MCU worker is created.
        if (phase != UpdateOnly)
            click(window, "BN_Apply_CapMCU_KM");
        if (phase == UpdateOnly) {
            click(window, "BN_Apply_ExtMCU_KM");
        } else if (phase == Both) {
            // Start refuses a second update, so the MCU worker is made here,
            // as slotExtMcuUpdate makes it.
            auto *worker = new UpdateThread(&window, QByteArray(reinterpret_cast<const char *>(mcuImage.data()),
                                                                int(mcuImage.size())),
                                            true);
            QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
            worker->start();
        }
        // Looks for QThread children of either kind. This works for the hand-made worker too,
        // because it has the window as its parent and deletes itself when it finishes.
        waitUntil([&] { return window.findChildren<QThread *>().isEmpty(); }, 600000);
        // Longer than the window's 500 ms progress interval, so one more tick fits in and the
        // label holds its final text. The wait is part of the duration printed below.
        QTest::qWait(600); // the progress timer's last ticks
        std::printf("%-38s %6.0f ms, %5d ticks, worst lateness %.2f ms (goal < 16 ms); last text \"%s\"\n",
                    names[phase], msSince(start), probe.ticks(), probe.worstMs(), qPrintable(message(window)));
    }
}

// ---- 4: fault soak -------------------------------------------------------------------

bool openDevice()
{
    // The three calls build on one another, and `&&` stops at the first that does not return 0, so
    // no port is opened for a device that was not selected.
    device::Sdk &sdk = device::sdk();
    return sdk.initialize() == 0 && sdk.setDevice(0, 0, device::models()[0].vendorId, device::models()[0].productId) == 0 &&
           sdk.openPort() == 0;
}

void benchSoak(int runs)
{
    std::printf("\n== Fault soak: %d seeded runs, zero latencies, protocol run without sleeping ==\n", runs);
    int claimed = 0, falseSuccess = 0, trueSuccess = 0, failed = 0, interrupted = 0, recovered = 0,
        stillInApp = 0, recoveryFailed = 0;
    int byFault[3] = {0, 0, 0};
    for (int seed = 1; seed <= runs; ++seed) {
        // The seed fixes the whole run, and the draws depend on their order: an extra `rng()` call
        // in the middle would change the later choices for each seed and make old seeds replay
        // something else.
        std::mt19937 rng{std::uint32_t(seed)};
        const bool small = rng() % 2;
        const std::uint8_t family = small ? 0x76 : 0x32;
        const int blockSize = small ? 128 : 1024;
        const int blocks = 1 + int(rng() % 8);
        // The last block holds between 1 byte and a full block. With 3 blocks of 128 the size runs
        // from 257 to 384, which always rounds up to 3 blocks again.
        const int size = (blocks - 1) * blockSize + 1 + int(rng() % std::uint32_t(blockSize));
        prepareDevice(family, sim::Latencies::zero());
        if (!openDevice()) {
            std::printf("seed %d: cannot open the device\n", seed);
            continue;
        }
        const sim::Bytes image = sim::images::makeMcuImage(family, std::uint8_t(0x30 + seed % 16), std::size_t(size));
        const QByteArray bytes(reinterpret_cast<const char *>(image.data()), int(image.size()));
        // 10 start packets, one address packet and its data packets for each block, and one end
        // packet. Eight small blocks make 10 + 8 * 3 + 1 = 35, eight large ones 10 + 8 * 17 + 1 =
        // 147.
        const int packets = 10 + blocks * (1 + (small ? 2 : 16)) + 1;

        // Background noise on every run, and one targeted fault.
        sim::RandomFaults noise;
        noise.seed = std::uint32_t(seed);
        noise.channelFailure = 0.002;
        noise.packetLoss = 0.003;
        noise.echoCorruption = 0.003;
        sim::setRandomFaults(noise);
        const int kind = int(rng() % 3);
        ++byFault[kind];
        // Lies between 0 and `packets - 1`, so the fault is aimed at a packet the update would
        // send if nothing else went wrong first.
        const int at = int(rng() % std::uint32_t(packets));
        // -1 can never equal the packet counter, which starts at 0, so the wrapper below stays
        // passive for the other two kinds of fault.
        int notReadyAt = -1;
        // The unplug counts channel calls instead of packets. With `at` = 10 the device goes after
        // 34, 35 or 36 calls; the last draw varies the point within a group of three.
        if (kind == 0)
            sim::corruptChecksumEcho(at);
        else if (kind == 1)
            notReadyAt = at;
        else
            sim::unplugAfterChannelCalls(4 + 3 * at + int(rng() % 3));

        // The device's channel, with the loader made never ready after packet `notReadyAt`.
        int packetWrites = 0;
        firmware::Channel channel = firmware::deviceChannel();
        // Passes the write on first and then changes the loader, so packet `notReadyAt` itself
        // still goes out. The counter is the last operand of the `&&` chain and so moves on just
        // for full-size packets to the loader's address.
        channel.write = [&](unsigned char address, const unsigned char *data, int length) {
            const int result = firmware::deviceChannel().write(address, data, length);
            if (address == firmware::kMcuLoaderAddress && length == firmware::kMcuPacketSize &&
                packetWrites++ == notReadyAt)
                sim::setLoaderNeverReady(true);
            return result;
        };
        QString last;
        // Replaces the protocol's pauses with nothing, which is what makes thousands of runs
        // practical.
        const auto noSleep = [](int) {};
        const firmware::McuUpdateOutcome outcome =
            firmware::runMcuUpdate(bytes, true, channel, noSleep, [&](const QString &text) { last = text; });
        // The faults must be off before the flash is checked and before the retry, which is meant
        // to show recovery on a sound connection.
        sim::clearFaults();
        const bool holds = sim::mcuApplicationImage() == padded(image, std::size_t(blockSize));
        const bool saidSuccess = last == QLatin1String("MCU Update Done...[Success]");
        // The text the user sees and the returned outcome are two separate reports of the same
        // run, so they are checked against each other.
        if (saidSuccess != (outcome == firmware::McuUpdateOutcome::Success))
            std::printf("seed %d: outcome and last text disagree\n", seed);
        // Sorts by the text shown, then tests it against the flash: a success message without the
        // image in flash is the case this soak looks for.
        if (saidSuccess) {
            ++claimed;
            holds ? ++trueSuccess : ++falseSuccess;
            if (!holds)
                std::printf("seed %d: FALSE SUCCESS\n", seed);
            continue;
        }
        ++failed;
        // An unplugged device must be plugged in and its port opened again before its state means
        // anything for a retry.
        if (!sim::pluggedIn()) {
            sim::replug();
            openDevice();
        }
        // A unit that is not in the boot loader is counted as still running its old application
        // and is not retried. `failed` is therefore the sum of `stillInApp` and `interrupted`.
        if (sim::mcuState() != sim::McuState::BootLoader) {
            ++stillInApp;
            continue;
        }
        ++interrupted;
        QString again;
        // Uses the plain device channel, without the wrapper, and the same image. The unit counts
        // as recovered when the outcome is a success and the flash holds the padded image too.
        const firmware::McuUpdateOutcome retry = firmware::runMcuUpdate(
            bytes, true, firmware::deviceChannel(), noSleep, [&](const QString &text) { again = text; });
        if (retry == firmware::McuUpdateOutcome::Success &&
            sim::mcuApplicationImage() == padded(image, std::size_t(blockSize)))
            ++recovered;
        else
            ++recoveryFailed;
    }
    std::printf("faults: %d checksum echo corrupted, %d loader not ready, %d unplugged (plus random noise on all)\n",
                byFault[0], byFault[1], byFault[2]);
    std::printf("reported success: %d (flash holds the image: %d)\n", claimed, trueSuccess);
    std::printf("FALSE SUCCESSES: %d (must be 0)\n", falseSuccess);
    std::printf("reported failure: %d; left in the boot loader: %d, of them brought back by the next Start: %d"
                " (not: %d); still running the old application: %d\n",
                failed, interrupted, recovered, recoveryFailed, stillInApp);
}

} // namespace

int main(int argc, char **argv)
{
    using program_line::Value;
    const program_line::Line line = program_line::read(
        argc, argv, "uvccap-bench", kUsage, {{"--soak-runs", Value::Number}, {"--skip-timing", Value::None}}, 0, 0);
    if (line.done())
        return line.exitCode;
    // Has to happen before QApplication is constructed, since that is when the platform plugin is
    // loaded. A platform the user has set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int soakRuns = 5000;
    bool timing = true;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--soak-runs") && i + 1 < args.size())
            soakRuns = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--skip-timing"))
            timing = false;
    }

    device::LibrarySdk binding;
    TimedSdk timed(binding);
    // Installs the stopwatch for the windows, the workers and the soak alike. The pointer refers
    // to a local object, so it is taken out again before `main` returns.
    device::setSdk(&timed);
    QTemporaryDir dir;

    if (timing) {
        benchFloor(timed, dir, false);
        benchFloor(timed, dir, true);
        benchResponsiveness(dir);
    }
    benchSoak(soakRuns);
    device::setSdk(nullptr);
    return 0;
}
