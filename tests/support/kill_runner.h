// One SIGKILL in the middle of a uvccap command on the simulated device, then
// the same command again to completion, and what must hold after each: the
// state file loads, the unit ends at the image, no earlier record line is
// damaged, and no serial number or HDCP key is given twice. Shared by
// tests/test_kill_soak.cpp (a few fixed seeds) and bench/kill_soak.cpp (a
// seeded soak), so both judge a run alike.
//
// The seed chooses the command (seed % 3: mcu-update, capture-burn, station),
// its image or plan and the moment of the kill. The killed run has
// UVCCAP_SIM_LATENCY=realistic, so its writes take their real time (each
// packet of the MCU update, the 4 s burn, the key burn) and the kill, after a
// random delay up to the run's whole expected length, lands anywhere in it.
// Half the station's kills come instead 0 to 1 ms after a step's line: the
// moments between its counter, key folders, device and record are that short.
// The second run only has to finish and has zero latencies.
//
// All runs of one Line share a unit, a serial counter, a key folder and a
// record, so "never twice" is judged across them. A QCoreApplication must
// exist; the programs are found beside the running one (build/bin).
#pragma once

#include "simulator/sim_control.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>

namespace killrun {

enum class Command { McuUpdate, CaptureBurn, Station };
constexpr Command kCommands[] = {Command::McuUpdate, Command::CaptureBurn, Command::Station};

inline Command commandFor(std::uint64_t seed) { return kCommands[seed % 3]; }

inline const char *commandName(Command command)
{
    switch (command) {
    case Command::McuUpdate:
        return "mcu-update";
    case Command::CaptureBurn:
        return "capture-burn";
    case Command::Station:
        return "station";
    }
    return "?";
}

// The station's steps in the order it runs them (cli/station.cpp).
const char *const kStationSteps[] = {"connect", "mcu_update", "capture_burn", "edid",
                                     "hdcp_key", "serial", "reboot", "check"};

// splitmix64: the same seed gives the same run with any standard library.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return n <= 0 ? 0 : int(next() % std::uint64_t(n)); }
    bool chance(int in, int of) { return below(of) < in; }

private:
    std::uint64_t m_state;
};

// The MCU images are 4 KiB slices of the 64 KiB sample, some with a ragged
// end, so a run is short; the family is the factory's, 0x32.
constexpr int kMcuSliceBytes = 4096;
constexpr int kMcuBlockBytes = 1024;
constexpr int kMcuVersionOffset = 0x1C;
const QString kSerialPrefix = QStringLiteral("KS-");
constexpr int kSerialWidth = 6;
constexpr int kKeyBytes = 308;
// Keys waiting in the folder before a station run: more than a unit can take.
constexpr int kKeysWaiting = 3;

// Each step's time with realistic latencies (measured: README "uvccap-kill-soak"):
// the kill comes after a random delay up to the sum for the run.
constexpr int kProcessMs = 60;
constexpr int kMcuUpdateMs = 2900;
constexpr int kCaptureBurnMs = 4050;
constexpr int kEdidMs = 50;
constexpr int kKeyBurnMs = 310;
constexpr int kRebootMs = 510;

inline QString mcuVersionText(int version) { return QStringLiteral("v%1.%2").arg(version >> 4).arg(version & 0x0F); }

inline QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

inline QByteArray toQByteArray(const sim::Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// When a run is killed: `afterMs` after its start, or `thenUs` after a line
// starting with `afterLine` appears on its stderr. Neither: never.
struct Kill {
    int afterMs = -1;
    QByteArray afterLine;
    int thenUs = 0;
};

// A program of ours, run to its end or killed as `kill` says.
struct Ran {
    bool started = false;
    bool finished = false;
    bool killed = false; // SIGKILL came while it ran
    bool crashed = false;
    int exitCode = -1;
    qint64 ms = 0;
    qint64 killedAtMs = -1;
    QByteArray out;
    QByteArray err;
    QString args;

    bool succeeded() const { return finished && !crashed && exitCode == 0; }
    QString describe() const
    {
        return QStringLiteral("%1: %2 after %3 ms\n--- stdout:\n%4\n--- stderr:\n%5")
            .arg(args,
                 !started ? QStringLiteral("did not start")
                 : !finished ? QStringLiteral("did not end")
                 : killed    ? QStringLiteral("killed")
                 : crashed   ? QStringLiteral("crashed")
                             : QStringLiteral("exit %1").arg(exitCode))
            .arg(ms)
            .arg(QString::fromUtf8(out.left(2000)), QString::fromUtf8(err.right(3000)));
    }
};

inline bool hasLineStarting(const QByteArray &text, const QByteArray &start)
{
    return text.startsWith(start) || text.contains('\n' + start);
}

inline Ran runProgram(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                      const Kill &kill = Kill())
{
    Ran r;
    r.args = QFileInfo(program).fileName() + QLatin1Char(' ') + args.join(QLatin1Char(' '));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setReadChannel(QProcess::StandardError);
    QElapsedTimer clock;
    clock.start();
    process.start(program, args);
    if (!process.waitForStarted(30000)) {
        r.err = process.errorString().toUtf8();
        return r;
    }
    r.started = true;
    constexpr qint64 kLongestRunMs = 300000;
    // By the process's state, not waitForFinished's answer: that can be false
    // for a process that has just ended.
    const auto endsBy = [&](qint64 deadlineMs) {
        while (process.state() != QProcess::NotRunning) {
            const qint64 left = deadlineMs - clock.elapsed();
            if (left <= 0)
                return false;
            if (!process.waitForFinished(int(std::min<qint64>(left, 1000))) && process.state() != QProcess::NotRunning)
                QThread::msleep(1);
        }
        return true;
    };
    bool killNow = false;
    if (kill.afterMs >= 0) {
        killNow = !endsBy(kill.afterMs);
    } else if (!kill.afterLine.isEmpty()) {
        while (process.state() != QProcess::NotRunning && clock.elapsed() < kLongestRunMs) {
            r.err += process.readAllStandardError();
            if (hasLineStarting(r.err, kill.afterLine)) {
                QThread::usleep(static_cast<unsigned long>(kill.thenUs));
                killNow = process.state() != QProcess::NotRunning;
                break;
            }
            process.waitForReadyRead(100);
        }
    }
    if (killNow) {
        process.kill(); // SIGKILL
        r.killedAtMs = clock.elapsed();
    }
    r.finished = endsBy(clock.elapsed() + kLongestRunMs);
    r.ms = clock.elapsed();
    if (!r.finished) {
        process.kill();
        process.waitForFinished(10000);
    }
    r.out = process.readAllStandardOutput();
    r.err += process.readAllStandardError();
    r.crashed = process.exitStatus() != QProcess::NormalExit;
    // A kill that came after the program had ended (a zombie) changes nothing.
    r.killed = killNow && r.crashed;
    r.exitCode = process.exitCode();
    return r;
}

struct RunResult {
    std::uint64_t seed = 0;
    Command command = Command::McuUpdate;
    int killAfterMs = -1; // when the kill came; -1: the run had ended
    QString aim;          // when it was to come
    bool ready = false;  // set up and both runs made
    bool killed = false; // the first run was still running when the kill came
    bool midWrite = false;
    QString landed;      // where the kill came
    bool stateBad = false;
    bool notAtImage = false;
    bool recordDamaged = false;
    bool givenTwice = false;
    bool runFailed = false; // a run that was not killed did not succeed
    bool tornByKill = false;
    bool tornMade = false;
    int leftovers = 0; // files a killed process left beside the state file, counter or record
    // Keys this run put in used/ that no record line names: a unit whose
    // first run died after its key was settled gets a record without it.
    int keysUnrecorded = 0;
    // Keys this run left in claimed/: its first run died between the claim
    // and the move on to used/ or failed/ (the second run takes another).
    int keysLeftClaimed = 0;
    QString setup;     // what the run does
    QStringList problems;

    bool ok() const { return ready && !stateBad && !notAtImage && !recordDamaged && !givenTwice && !runFailed; }
    QString describe() const
    {
        return QStringLiteral("seed %1, %2 (%3), kill %4: %5%6%7%8")
            .arg(seed)
            .arg(QLatin1String(commandName(command)), setup, aim)
            .arg(killAfterMs >= 0 ? QStringLiteral("at %1 ms, ").arg(killAfterMs) : QString())
            .arg(landed)
            .arg(tornMade ? QStringLiteral(", a torn record line made") : tornByKill ? QStringLiteral(", a torn record line") : QString())
            .arg(problems.isEmpty() ? QString() : QStringLiteral(":\n  ") + problems.join(QStringLiteral("\n  ")));
    }
};

// The soak's production line: one unit, one state file, one serial counter,
// one key folder and one record for all its runs. In a scratch folder in
// memory when there is one (the station syncs its files).
class Line {
public:
    explicit Line(bool keep = false)
        : m_bin(QCoreApplication::applicationDirPath()),
          m_previousState(qgetenv("UVCCAP_SIM_STATE")),
          m_hadPreviousState(qEnvironmentVariableIsSet("UVCCAP_SIM_STATE")),
          m_dir(scratchBase() + QStringLiteral("/uvccap-kill-XXXXXX"))
    {
        m_dir.setAutoRemove(!keep);
        if (!m_dir.isValid()) {
            m_error = QStringLiteral("cannot make a scratch folder: %1").arg(m_dir.errorString());
            return;
        }
        const QDir dir(m_dir.path());
        m_state = dir.filePath(QStringLiteral("unit.state"));
        m_runtime = dir.filePath(QStringLiteral("runtime"));
        m_keys = dir.filePath(QStringLiteral("keys"));
        m_counter = dir.filePath(QStringLiteral("serial-counter.txt"));
        m_record = dir.filePath(QStringLiteral("record.jsonl"));
        m_runs = dir.filePath(QStringLiteral("runs"));
        const QString samples = dir.filePath(QStringLiteral("samples"));
        for (const QString &folder : {m_runtime, m_keys, m_runs})
            QDir().mkpath(folder);
        if (!writeAll(m_counter, "1\n")) {
            m_error = QStringLiteral("cannot write %1").arg(m_counter);
            return;
        }
        const Ran made = runProgram(program("uvccap-make-samples"), {samples}, environment("zero"));
        m_mcuSample = readAll(samples + QStringLiteral("/mcu_32_v1.3.bin"));
        m_captureSample = readAll(samples + QStringLiteral("/capture_LX-40_V1.03.0001.img"));
        m_edid = samples + QStringLiteral("/edid_256.bin");
        if (!made.succeeded() || m_mcuSample.size() < 16 * kMcuSliceBytes ||
            !m_captureSample.contains("\nversion=V1.03.0001\n") || !QFileInfo(m_edid).isFile()) {
            m_error = QStringLiteral("no sample images: %1").arg(made.describe());
            return;
        }
        qputenv("UVCCAP_SIM_STATE", m_state.toLocal8Bit());
        sim::reloadState();
        sim::reset();
        m_knownFiles = QStringList{QStringLiteral("unit.state"), QStringLiteral("serial-counter.txt"),
                                   QStringLiteral("record.jsonl")};
    }

    ~Line()
    {
        if (m_hadPreviousState)
            qputenv("UVCCAP_SIM_STATE", m_previousState);
        else
            qunsetenv("UVCCAP_SIM_STATE");
        // The unit of this process becomes that of the state file before, so
        // nothing of the scratch folder is written again at the process's end.
        sim::reloadState();
    }

    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    bool isValid() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QString folder() const { return m_dir.path(); }

    RunResult run(std::uint64_t seed)
    {
        RunResult r;
        r.seed = seed;
        r.command = commandFor(seed);
        Rng rng(seed);
        // Drawn first, so that a seed's moment does not depend on the runs before.
        const int killMillionths = rng.below(1000001);
        const bool makeTear = rng.chance(1, 4);
        // Half the station's kills come just after a step ends (within 1 ms):
        // the narrow moments between the counter, the key's folders, the
        // device and the record, which a kill at any moment seldom meets.
        const bool aimed = rng.chance(1, 2) && r.command == Command::Station;
        const char *aimStep = kStationSteps[rng.below(int(std::size(kStationSteps)))];
        const int aimUs = rng.below(1001);
        sim::reloadState();
        const Setup setup = prepare(seed, r.command, rng);
        r.setup = setup.shown;
        if (!setup.error.isEmpty()) {
            r.problems << setup.error;
            return r;
        }
        Kill kill;
        if (aimed) {
            kill.afterLine = QByteArray("  ") + aimStep + ' ';
            kill.thenUs = aimUs;
            r.aim = QStringLiteral("%1 us after %2 ends").arg(aimUs).arg(QLatin1String(aimStep));
        } else {
            kill.afterMs = int(qint64(setup.expectedMs) * killMillionths / 1000000);
            r.aim = QStringLiteral("after %1 ms").arg(kill.afterMs);
        }
        const QStringList leftBefore = strayFiles();
        const QString uvccap = program("uvccap");

        // ---- The killed run.
        const Ran first = runProgram(uvccap, setup.args, environment("realistic"), kill);
        r.killAfterMs = int(first.killedAtMs);
        if (!first.started || !first.finished) {
            r.problems << QStringLiteral("the first run: %1").arg(first.describe());
            return r;
        }
        r.killed = first.killed;
        if (!r.killed && !first.succeeded()) {
            r.runFailed = true;
            r.problems << QStringLiteral("the first run ended before the kill, and not well: %1").arg(first.describe());
        }
        checkStateLoads(r, QStringLiteral("after the kill"));
        sim::reloadState();
        classifyLanding(r, setup, first);
        QByteArray recordAfterKill;
        qint64 tornAt = -1;
        if (r.command == Command::Station)
            checkRecordAfterKill(r, makeTear, &recordAfterKill, &tornAt);

        // ---- The second run, to its end.
        const Ran second = runProgram(uvccap, setup.args, environment("zero"));
        r.ready = second.started && second.finished;
        if (!second.succeeded()) {
            r.runFailed = true;
            r.problems << QStringLiteral("the second run: %1").arg(second.describe());
        }
        checkStateLoads(r, QStringLiteral("after the second run"));
        sim::reloadState();
        checkUnitAtImage(r, setup);
        if (r.command == Command::Station) {
            checkRecordAfterSecond(r, second, recordAfterKill, tornAt);
            checkNeverTwice(r);
        }
        for (const QString &name : strayFiles()) {
            if (!leftBefore.contains(name))
                ++r.leftovers;
        }
        if (r.ok() && m_dir.autoRemove()) {
            for (const QString &file : setup.files)
                QFile::remove(file);
        }
        return r;
    }

private:
    struct Setup {
        QStringList args;
        QStringList files;
        int expectedMs = 0;
        QByteArray mcuImage;   // as written; empty when the run writes none
        QString captureVersion; // "" when the run burns none
        // The station's plan: which steps do something.
        bool mcuStep = false;
        bool captureStep = false;
        bool edidStep = false;
        bool keyStep = false;
        QString expectMain;
        QString expectCapture;
        QString shown;
        QString error;
    };

    static QString scratchBase()
    {
        const QFileInfo shm(QStringLiteral("/dev/shm"));
        return shm.isDir() && shm.isWritable() ? shm.absoluteFilePath() : QDir::tempPath();
    }

    QString program(const char *name) const { return m_bin + QLatin1Char('/') + QLatin1String(name); }

    QProcessEnvironment environment(const char *latency) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("UVCCAP_SIM_STATE"), m_state);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
        env.insert(QStringLiteral("UVCCAP_LOCK_DIR"), m_runtime);
        env.insert(QStringLiteral("UVCCAP_SIM_LATENCY"), QLatin1String(latency));
        return env;
    }

    // The version byte of what the MCU runs now, -1 in its boot loader.
    static int runningVersion()
    {
        const sim::Bytes app = sim::mcuApplicationImage();
        return app.size() > std::size_t(kMcuVersionOffset) ? app[kMcuVersionOffset] : -1;
    }

    QByteArray mcuSlice(Rng &rng) const
    {
        const int offset = rng.below(16) * kMcuSliceBytes;
        const int length = kMcuSliceBytes - (rng.chance(1, 2) ? rng.below(kMcuBlockBytes) : 0);
        int version = 0x11 + rng.below(0x9F - 0x11 + 1);
        if (version == runningVersion())
            version = version == 0x9F ? 0x11 : version + 1;
        QByteArray image = m_mcuSample.mid(offset, length);
        image[kMcuVersionOffset] = char(version);
        return image;
    }

    QString captureVersion(Rng &rng) const
    {
        QString version = QStringLiteral("V1.03.%1").arg(1 + rng.below(9998), 4, 10, QLatin1Char('0'));
        if (version == QString::fromStdString(sim::captureVersion()))
            version = QStringLiteral("V1.03.9999");
        return version;
    }

    // The sample with its version line changed (the same length: the rest
    // of the header and the filler stay).
    QByteArray captureImage(const QString &version) const
    {
        QByteArray image = m_captureSample;
        image.replace(QByteArray("\nversion=V1.03.0001\n"), "\nversion=" + version.toLatin1() + "\n");
        return image;
    }

    Setup prepare(std::uint64_t seed, Command command, Rng &rng)
    {
        Setup s;
        // The run's file `what` with `bytes` in it, listed in s.files; a
        // failed write is the setup's error.
        auto put = [&](const char *what, const QByteArray &bytes) {
            const QString path = QDir(m_runs).filePath(QStringLiteral("%1-%2").arg(seed).arg(QLatin1String(what)));
            s.files << path;
            if (!writeAll(path, bytes))
                s.error = QStringLiteral("cannot write %1").arg(path);
            return path;
        };
        if (command == Command::McuUpdate) {
            s.mcuImage = mcuSlice(rng);
            const QString path = put("mcu.bin", s.mcuImage);
            s.args = QStringList{QStringLiteral("mcu-update"), path};
            s.expectedMs = kProcessMs + kMcuUpdateMs;
            s.shown = QStringLiteral("%1 bytes, %2, %3 ms")
                          .arg(s.mcuImage.size())
                          .arg(mcuVersionText(static_cast<unsigned char>(s.mcuImage[kMcuVersionOffset])))
                          .arg(s.expectedMs);
            return s;
        }
        if (command == Command::CaptureBurn) {
            s.captureVersion = captureVersion(rng);
            const QString path = put("capture.img", captureImage(s.captureVersion));
            s.args = QStringList{QStringLiteral("capture-burn"), path};
            s.expectedMs = kProcessMs + kCaptureBurnMs;
            s.shown = QStringLiteral("%1, %2 ms").arg(s.captureVersion).arg(s.expectedMs);
            return s;
        }

        // The station: most runs take a new unit; the others the unit there,
        // which may already have its key and serial number from this line.
        const bool newUnit = rng.chance(3, 4);
        const bool withMcu = rng.chance(1, 2);
        const bool withCapture = rng.chance(1, 2);
        s.edidStep = rng.chance(1, 2);
        const bool reboot = rng.chance(1, 2);
        const QByteArray mcu = mcuSlice(rng);
        const QString capture = captureVersion(rng);
        if (newUnit) {
            sim::presentNewUnit(std::string());
            ++m_unit;
        }
        s.mcuStep = withMcu || runningVersion() < 0;
        s.captureStep = withCapture;
        s.keyStep = !QString::fromStdString(sim::serialNumber()).startsWith(kSerialPrefix);
        QJsonObject plan{{QStringLiteral("model"), QStringLiteral("LX-40")},
                         {QStringLiteral("serial"), QJsonObject{{QStringLiteral("prefix"), kSerialPrefix},
                                                                {QStringLiteral("width"), kSerialWidth},
                                                                {QStringLiteral("counter"), m_counter}}},
                         {QStringLiteral("hdcp_keys"), m_keys},
                         {QStringLiteral("reboot"), reboot},
                         {QStringLiteral("log"), m_record},
                         {QStringLiteral("simulated_device"), true}};
        if (s.mcuStep) {
            s.mcuImage = mcu;
            plan.insert(QStringLiteral("mcu_image"), put("mcu.bin", mcu));
            s.expectMain = mcuVersionText(static_cast<unsigned char>(mcu[kMcuVersionOffset]));
        } else {
            s.expectMain = mcuVersionText(runningVersion());
        }
        if (s.captureStep) {
            s.captureVersion = capture;
            plan.insert(QStringLiteral("capture_image"), put("capture.img", captureImage(capture)));
            s.expectCapture = capture;
        } else {
            s.expectCapture = QString::fromStdString(sim::captureVersion());
        }
        plan.insert(QStringLiteral("expect"),
                    QJsonObject{{QStringLiteral("main"), s.expectMain}, {QStringLiteral("capture"), s.expectCapture}});
        if (s.edidStep) {
            plan.insert(QStringLiteral("edid"), QJsonObject{{QStringLiteral("2"), m_edid}});
            plan.insert(QStringLiteral("edid_mode"), 0);
            plan.insert(QStringLiteral("default_slot"), 2);
        }
        topUpKeys();
        const QString planPath = put("plan.json", QJsonDocument(plan).toJson());
        s.args = QStringList{QStringLiteral("station"), planPath};
        s.expectedMs = kProcessMs + (s.mcuStep ? kMcuUpdateMs : 0) + (s.captureStep ? kCaptureBurnMs : 0) +
                       (s.edidStep ? kEdidMs : 0) + (s.keyStep ? kKeyBurnMs : 0) + (reboot ? kRebootMs : 0);
        QStringList shown{newUnit ? QStringLiteral("new unit") : QStringLiteral("the same unit")};
        if (s.mcuStep)
            shown << QStringLiteral("MCU %1 bytes %2").arg(mcu.size()).arg(s.expectMain);
        if (s.captureStep)
            shown << QStringLiteral("capture %1").arg(capture);
        if (s.edidStep)
            shown << QStringLiteral("EDID");
        if (s.keyStep)
            shown << QStringLiteral("key and serial");
        if (reboot)
            shown << QStringLiteral("reboot");
        shown << QStringLiteral("%1 ms").arg(s.expectedMs);
        s.shown = shown.join(QStringLiteral(", "));
        return s;
    }

    void topUpKeys()
    {
        const int waiting = QDir(m_keys).entryList(QDir::Files).size();
        for (int i = waiting; i < kKeysWaiting; ++i) {
            const QString name = QStringLiteral("key-%1.bin").arg(m_keyShas.size() + 1, 6, 10, QLatin1Char('0'));
            // The number first: no two keys have the same bytes.
            QByteArray key = name.toLatin1();
            Rng rng(0x6B6579ull + std::uint64_t(m_keyShas.size()));
            while (key.size() < kKeyBytes)
                key.append(char(rng.next() & 0xFF));
            if (writeAll(QDir(m_keys).filePath(name), key))
                m_keyShas.insert(name, sha256(key));
        }
    }

    // Files beside the state file, the counter and the record that none of
    // them is: what a killed writer left half done.
    QStringList strayFiles() const
    {
        QStringList stray;
        for (const QString &name : QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden)) {
            if (!m_knownFiles.contains(name) && !name.endsWith(QLatin1String(".bad")))
                stray << name;
        }
        return stray;
    }

    void checkStateLoads(RunResult &r, const QString &when)
    {
        const Ran show = runProgram(program("uvccap-sim"), {QStringLiteral("show")}, environment("zero"));
        if (!show.succeeded()) {
            r.stateBad = true;
            r.problems << QStringLiteral("%1: %2").arg(when, show.describe());
        }
        const QString bad = m_state + QStringLiteral(".bad");
        if (QFile::exists(bad)) {
            r.stateBad = true;
            r.problems << QStringLiteral("%1: the state file was moved aside: %2").arg(when, bad);
            QFile::remove(bad + QStringLiteral(".") + QString::number(r.seed));
            QFile::rename(bad, bad + QStringLiteral(".") + QString::number(r.seed));
        }
    }

    void classifyLanding(RunResult &r, const Setup &s, const Ran &first)
    {
        if (!r.killed) {
            r.landed = QStringLiteral("ended before the kill");
            return;
        }
        switch (r.command) {
        case Command::McuUpdate:
            if (sim::mcuState() != sim::McuState::Application) {
                r.midWrite = true;
                r.landed = QStringLiteral("MCU in its boot loader");
            } else {
                r.landed = runningVersion() == static_cast<unsigned char>(s.mcuImage[kMcuVersionOffset])
                               ? QStringLiteral("after the end of the update")
                               : QStringLiteral("before the reset");
            }
            return;
        case Command::CaptureBurn:
            if (QString::fromStdString(sim::captureVersion()) == s.captureVersion) {
                r.landed = QStringLiteral("after the burn");
            } else if (QRegularExpression(QStringLiteral("(^|\n)[0-9]+%\n")).match(QString::fromUtf8(first.err)).hasMatch()) {
                // The first progress line comes 100 ms into the burn: a kill
                // before it counts as before the burn.
                r.midWrite = true;
                r.landed = QStringLiteral("during the burn");
            } else {
                r.landed = QStringLiteral("before the burn");
            }
            return;
        case Command::Station: {
            // Each step prints its line on stderr as it ends.
            QSet<QString> ended;
            for (const QByteArray &line : first.err.split('\n')) {
                const QList<QByteArray> words = line.simplified().split(' ');
                if (line.startsWith("  ") && words.size() >= 2)
                    ended.insert(QString::fromLatin1(words[0]));
            }
            QString running;
            for (const char *step : kStationSteps) {
                if (!ended.contains(QLatin1String(step))) {
                    running = QLatin1String(step);
                    break;
                }
            }
            if (running.isEmpty()) {
                r.landed = QStringLiteral("after the check");
                return;
            }
            r.landed = QStringLiteral("in %1").arg(running);
            r.midWrite = (running == QLatin1String("mcu_update") && s.mcuStep) ||
                         (running == QLatin1String("capture_burn") && s.captureStep) ||
                         (running == QLatin1String("edid") && s.edidStep) ||
                         ((running == QLatin1String("hdcp_key") || running == QLatin1String("serial")) && s.keyStep);
            return;
        }
        }
    }

    void checkUnitAtImage(RunResult &r, const Setup &s)
    {
        if (!s.mcuImage.isEmpty()) {
            QByteArray padded = s.mcuImage;
            padded.append(QByteArray((kMcuBlockBytes - padded.size() % kMcuBlockBytes) % kMcuBlockBytes, '\0'));
            const QByteArray running = toQByteArray(sim::mcuApplicationImage());
            if (running != padded) {
                r.notAtImage = true;
                r.problems << QStringLiteral("the MCU runs %1 bytes (version %2), not the %3-byte image (version %4)")
                                  .arg(running.size())
                                  .arg(runningVersion() < 0 ? QStringLiteral("none") : mcuVersionText(runningVersion()))
                                  .arg(s.mcuImage.size())
                                  .arg(mcuVersionText(static_cast<unsigned char>(s.mcuImage[kMcuVersionOffset])));
            }
        }
        if (!s.captureVersion.isEmpty() && QString::fromStdString(sim::captureVersion()) != s.captureVersion) {
            r.notAtImage = true;
            r.problems << QStringLiteral("the capture version is %1, not %2")
                              .arg(QString::fromStdString(sim::captureVersion()), s.captureVersion);
        }
    }

    // Every whole line of the record but those known torn is a JSON object;
    // the part after the last '\n' (a torn line) is given back.
    bool recordLines(const QByteArray &content, QList<QJsonObject> *records, QByteArray *tail, qint64 *tailAt,
                     QStringList *problems) const
    {
        bool whole = true;
        qint64 at = 0;
        while (at < content.size()) {
            const int end = content.indexOf('\n', int(at));
            if (end < 0) {
                *tail = content.mid(int(at));
                *tailAt = at;
                break;
            }
            if (!m_tornAt.count(at)) {
                QJsonParseError error{};
                const QJsonDocument document = QJsonDocument::fromJson(content.mid(int(at), int(end - at)), &error);
                if (error.error != QJsonParseError::NoError || !document.isObject()) {
                    whole = false;
                    *problems << QStringLiteral("record line at byte %1 is no JSON object: %2")
                                     .arg(at)
                                     .arg(QString::fromUtf8(content.mid(int(at), std::min(200, int(end - at)))));
                } else if (records) {
                    records->append(document.object());
                }
            }
            at = end + 1;
        }
        return whole;
    }

    void checkRecordAfterKill(RunResult &r, bool makeTear, QByteArray *content, qint64 *tornAt)
    {
        *content = readAll(m_record);
        if (!content->startsWith(m_recordSeen)) {
            r.recordDamaged = true;
            r.problems << QStringLiteral("after the kill: the record's earlier lines changed");
        }
        QByteArray tail;
        QList<QJsonObject> records;
        if (!recordLines(*content, &records, &tail, tornAt, &r.problems))
            r.recordDamaged = true;
        if (!tail.isEmpty()) {
            r.tornByKill = true;
            return;
        }
        if (!makeTear)
            return;
        // A kill cannot split the station's one write of a line, a power cut
        // can: the first half of a line, as such a cut leaves it.
        const QByteArray fragment = records.isEmpty()
                                        ? QByteArray("{\"duration_ms\":1,\"hdcp_key\":{\"file\":\"key")
                                        : QJsonDocument(records.last()).toJson(QJsonDocument::Compact).left(100);
        QFile file(m_record);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(fragment) == fragment.size()) {
            *tornAt = content->size();
            content->append(fragment);
            r.tornMade = true;
        }
    }

    void checkRecordAfterSecond(RunResult &r, const Ran &second, const QByteArray &afterKill, qint64 tornAt)
    {
        const QByteArray content = readAll(m_record);
        // A torn last line is moved aside, whole, to a file beside the record.
        const QByteArray kept = tornAt >= 0 ? afterKill.left(int(tornAt)) : afterKill;
        if (!content.startsWith(kept)) {
            r.recordDamaged = true;
            r.problems << QStringLiteral("after the second run: the record's earlier lines changed");
        }
        const bool reported = second.err.contains("last line was torn");
        if (tornAt >= 0) {
            const QFileInfo record(m_record);
            bool movedAside = false;
            for (const QFileInfo &aside : record.dir().entryInfoList({record.fileName() + QStringLiteral(".torn-*")}, QDir::Files)) {
                if (readAll(aside.filePath()) == afterKill.mid(int(tornAt)) && !m_tornFiles.count(aside.fileName())) {
                    movedAside = true;
                    m_tornFiles.insert(aside.fileName());
                    break;
                }
            }
            if (!movedAside) {
                r.recordDamaged = true;
                r.problems << QStringLiteral("the torn line at byte %1 was not moved aside").arg(tornAt);
            }
            if (!reported) {
                r.recordDamaged = true;
                r.problems << QStringLiteral("the second run did not report the torn line");
            }
        } else if (reported) {
            r.recordDamaged = true;
            r.problems << QStringLiteral("the second run reported a torn line where there was none");
        }
        QList<QJsonObject> records;
        QByteArray tail;
        qint64 tailAt = -1;
        if (!recordLines(content, &records, &tail, &tailAt, &r.problems))
            r.recordDamaged = true;
        if (!tail.isEmpty()) {
            r.recordDamaged = true;
            r.problems << QStringLiteral("the record ends in a torn line after the second run");
        }
        m_recordSeen = content;
        m_records = records;
        const QString serial = QString::fromStdString(sim::serialNumber());
        if (records.isEmpty() || content.size() == kept.size()) {
            r.recordDamaged = true;
            r.problems << QStringLiteral("the second run wrote no record line");
            return;
        }
        const QJsonObject last = records.last();
        if (last.value(QStringLiteral("result")).toString() != QLatin1String("PASS") ||
            last.value(QStringLiteral("serial")).toString() != serial) {
            r.recordDamaged = true;
            r.problems << QStringLiteral("the second run's record line is not PASS with serial %1: %2")
                              .arg(serial, QString::fromUtf8(QJsonDocument(last).toJson(QJsonDocument::Compact)));
        }
        const QByteArray deviceKey = sha256(toQByteArray(sim::hdcpKey()));
        const QJsonObject key = last.value(QStringLiteral("hdcp_key")).toObject();
        if (!key.isEmpty() && key.value(QStringLiteral("sha256")).toString().toLatin1() != deviceKey) {
            r.givenTwice = true;
            r.problems << QStringLiteral("the record names key %1, the unit holds another")
                              .arg(key.value(QStringLiteral("file")).toString());
        }
    }

    // Where each key file is now: its folder ("" for waiting), or several.
    QMap<QString, QStringList> keyPlaces() const
    {
        QMap<QString, QStringList> places;
        for (const QString &sub : {QString(), QStringLiteral("claimed"), QStringLiteral("used"), QStringLiteral("failed")}) {
            const QDir dir(sub.isEmpty() ? m_keys : m_keys + QLatin1Char('/') + sub);
            for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden)) {
                // A key's binding to its serial number (or one being written) travels with it.
                if (!sub.isEmpty() && name.contains(QLatin1String(".serial")))
                    continue;
                places[name] << sub;
            }
        }
        return places;
    }

    void checkNeverTwice(RunResult &r)
    {
        auto twice = [&r](const QString &what) {
            r.givenTwice = true;
            r.problems << what;
        };
        // Every key file in exactly one folder, with its own bytes.
        const QMap<QString, QStringList> places = keyPlaces();
        QMap<QByteArray, QString> usedByHash;
        int claimed = 0;
        for (auto it = places.cbegin(); it != places.cend(); ++it) {
            if (!m_keyShas.contains(it.key()))
                twice(QStringLiteral("a key file nobody made: %1 in %2").arg(it.key(), it.value().join(QLatin1Char(','))));
        }
        for (auto it = m_keyShas.cbegin(); it != m_keyShas.cend(); ++it) {
            const QStringList where = places.value(it.key());
            if (where.size() != 1) {
                twice(QStringLiteral("key %1 is in %2 folders (%3)").arg(it.key()).arg(where.size()).arg(where.join(QLatin1Char(','))));
                continue;
            }
            const QString folder = where.first().isEmpty() ? m_keys : m_keys + QLatin1Char('/') + where.first();
            if (sha256(readAll(folder + QLatin1Char('/') + it.key())) != it.value())
                twice(QStringLiteral("key %1 changed").arg(it.key()));
            if (where.first() == QLatin1String("used"))
                usedByHash.insert(it.value(), it.key());
            if (where.first() == QLatin1String("claimed"))
                ++claimed;
        }
        // In the record: a serial number given once, a key burned once, and
        // each key where its outcome says.
        QMap<QString, int> serials;
        QMap<QString, int> keys;
        for (const QJsonObject &record : m_records) {
            for (const QJsonValue &step : record.value(QStringLiteral("steps")).toArray()) {
                const QJsonObject s = step.toObject();
                if (s.value(QStringLiteral("step")).toString() == QLatin1String("serial") &&
                    s.value(QStringLiteral("outcome")).toString() == QLatin1String("done"))
                    ++serials[record.value(QStringLiteral("serial")).toString()];
            }
            const QJsonObject key = record.value(QStringLiteral("hdcp_key")).toObject();
            if (key.isEmpty())
                continue;
            const QString name = key.value(QStringLiteral("file")).toString();
            ++keys[name];
            const QString outcome = key.value(QStringLiteral("outcome")).toString();
            if (key.value(QStringLiteral("sha256")).toString().toLatin1() != m_keyShas.value(name) ||
                places.value(name) != QStringList{outcome})
                twice(QStringLiteral("the record's key %1 (%2) is not that file in %3/").arg(name, outcome, outcome));
        }
        int unrecorded = 0;
        for (const QString &name : usedByHash) {
            if (!keys.contains(name))
                ++unrecorded;
        }
        r.keysUnrecorded = unrecorded - m_keysUnrecorded;
        m_keysUnrecorded = unrecorded;
        r.keysLeftClaimed = claimed - m_keysLeftClaimed;
        m_keysLeftClaimed = claimed;
        for (auto it = serials.cbegin(); it != serials.cend(); ++it) {
            if (it.value() > 1)
                twice(QStringLiteral("serial %1 given %2 times in the record").arg(it.key()).arg(it.value()));
        }
        for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
            if (it.value() > 1)
                twice(QStringLiteral("key %1 burned %2 times in the record").arg(it.key()).arg(it.value()));
        }
        // On the units: each its own serial number from the counter, and its
        // own key, one that is in used/.
        const QString serial = QString::fromStdString(sim::serialNumber());
        const QByteArray key = sha256(toQByteArray(sim::hdcpKey()));
        const qint64 next = readAll(m_counter).trimmed().toLongLong();
        if (!serial.startsWith(kSerialPrefix) || serial.mid(kSerialPrefix.size()).toLongLong() >= next)
            twice(QStringLiteral("the unit's serial %1 is not one the counter (now %2) gave").arg(serial).arg(next));
        if (!usedByHash.contains(key))
            twice(QStringLiteral("the unit holds a key that is not in used/"));
        m_unitSerials[m_unit] = serial;
        m_unitKeys[m_unit] = key;
        for (auto it = m_unitSerials.cbegin(); it != m_unitSerials.cend(); ++it) {
            if (it.key() != m_unit && it.value() == serial)
                twice(QStringLiteral("units %1 and %2 both have serial %3").arg(it.key()).arg(m_unit).arg(serial));
        }
        for (auto it = m_unitKeys.cbegin(); it != m_unitKeys.cend(); ++it) {
            if (it.key() != m_unit && it.value() == key)
                twice(QStringLiteral("units %1 and %2 both hold key %3").arg(it.key()).arg(m_unit).arg(usedByHash.value(key)));
        }
    }

    QString m_bin;
    QByteArray m_previousState;
    bool m_hadPreviousState;
    QTemporaryDir m_dir;
    QString m_error;
    QString m_state;
    QString m_runtime;
    QString m_keys;
    QString m_counter;
    QString m_record;
    QString m_runs;
    QString m_edid;
    QByteArray m_mcuSample;
    QByteArray m_captureSample;
    QStringList m_knownFiles;
    QMap<QString, QByteArray> m_keyShas; // every key file made, by name
    QByteArray m_recordSeen;             // the record as the last check left it
    QList<QJsonObject> m_records;
    std::set<qint64> m_tornAt;           // torn lines closed off, by their offset
    std::set<QString> m_tornFiles;       // the files torn lines were moved to
    int m_unit = 0;                      // the unit there, counted from the first
    int m_keysUnrecorded = 0;
    int m_keysLeftClaimed = 0;
    QMap<int, QString> m_unitSerials;
    QMap<int, QByteArray> m_unitKeys;
};

} // namespace killrun
