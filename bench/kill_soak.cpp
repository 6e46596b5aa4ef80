// Seeded runs of uvccap mcu-update, capture-burn and station on the simulated
// device, each killed (SIGKILL) at a random moment and then run again to
// completion. For each command: runs, kills that landed mid-write, and the
// figures that must be 0: a state file that does not load, a unit not at the
// image after the second run, a damaged earlier record line, a serial number
// or key given twice, a run that was not killed and did not succeed.
// The run-and-check logic is tests/support/kill_runner.h, shared with
// tests/cli/test_kill_soak.cpp.
// Usage: uvccap-kill-soak [--runs N] [--seed S] [--keep] [--each]
//   runs seeds S, S+1, ... S+N-1 (default 200 from 1) on one line; --keep
//   leaves its folder, --each prints every run. Exits 1 when a figure that
//   must be 0 is not.
#include "kill_runner.h"
#include "tools/program_line.h"

#include <QCoreApplication>
#include <QMap>
#include <QStringList>

#include <chrono>
#include <cstdio>

namespace {

const char *const kUsage =
    "usage: uvccap-kill-soak [--runs N] [--seed S] [--keep] [--each]\n"
    "Kills uvccap mcu-update, capture-burn and station at a random moment, then runs\n"
    "the same command again: seeds S to S+N-1 (default 200 from 1) on one line.\n"
    "--keep leaves its folder, --each prints every run. Exits 1 when a figure that\n"
    "must be 0 is not.\n";

using Clock = std::chrono::steady_clock;

// The results of one command. A single run can raise several figures at once, so their sum may
// exceed the number of bad runs.
struct Tally {
    int runs = 0;
    int killed = 0;
    int midWrite = 0;
    int stateBad = 0;
    int notAtImage = 0;
    int recordDamaged = 0;
    int givenTwice = 0;
    int runFailed = 0;
    int notReady = 0;
    // From here to `keysLeftClaimed` the counts describe what the kills left behind. They are
    // printed but do not enter `offFigures`, so they cannot change the exit status.
    int tornByKill = 0;
    int tornMade = 0;
    int leftovers = 0;
    int keysUnrecorded = 0;
    int keysLeftClaimed = 0;
    double seconds = 0;
    QMap<QString, int> landed;
    QStringList bad;

    void add(const killrun::RunResult &r, double s)
    {
        ++runs;
        killed += r.killed;
        midWrite += r.midWrite;
        stateBad += r.stateBad;
        notAtImage += r.notAtImage;
        recordDamaged += r.recordDamaged;
        givenTwice += r.givenTwice;
        runFailed += r.runFailed;
        notReady += !r.ready;
        tornByKill += r.tornByKill;
        tornMade += r.tornMade;
        leftovers += r.leftovers;
        keysUnrecorded += r.keysUnrecorded;
        keysLeftClaimed += r.keysLeftClaimed;
        seconds += s;
        ++landed[r.landed];
        // Keeps the first five descriptions so that a broken build does not flood the summary;
        // later bad runs still count in the figures.
        if (!r.ok() && bad.size() < 5)
            bad << r.describe();
    }
    int offFigures() const { return stateBad + notAtImage + recordDamaged + givenTwice + runFailed + notReady; }
};

// Stores a result even on failure, and that result is then 0. The caller must therefore check the
// return value before using the number.
bool parseNumber(const char *text, unsigned long long *value)
{
    bool ok = false;
    *value = QByteArray(text).toULongLong(&ok);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    using program_line::Value;
    // `done()` means the command line has already been dealt with, and the program ends with the
    // code it gives, before any run is started.
    const program_line::Line options = program_line::read(
        argc, argv, "uvccap-kill-soak", kUsage,
        {{"--runs", Value::Number}, {"--seed", Value::Number}, {"--keep", Value::None}, {"--each", Value::None}}, 0, 0);
    if (options.done())
        return options.exitCode;
    QCoreApplication app(argc, argv);
    unsigned long long runs = 200;
    unsigned long long first = 1;
    bool keep = false;
    bool each = false;
    // A number option takes the following argument and steps over it. When that argument is
    // missing or not a number, the condition fails and control falls through to the last branch,
    // which prints the usage and exits with 2, so a zeroed count is never used.
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--runs" && i + 1 < argc && parseNumber(argv[i + 1], &runs)) {
            ++i;
        } else if (arg == "--seed" && i + 1 < argc && parseNumber(argv[i + 1], &first)) {
            ++i;
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--each") {
            each = true;
        } else {
            std::fprintf(stderr, "usage: uvccap-kill-soak [--runs N] [--seed S] [--keep] [--each]\n");
            return 2;
        }
    }

    // One object serves the whole soak. Its folder carries over from run to run, which is what
    // lets a later run show up an earlier record line that was damaged or a serial number given
    // out again.
    killrun::Line line(keep);
    if (!line.isValid()) {
        std::fprintf(stderr, "uvccap-kill-soak: %s\n", qPrintable(line.error()));
        return 1;
    }
    std::printf("== Kill soak: %llu seeded runs from seed %llu, one line in %s ==\n", runs, first,
                qPrintable(line.folder()));
    std::printf("killed run: UVCCAP_SIM_LATENCY=realistic, SIGKILL after a random delay up to the run's whole\n"
                "expected length; second run: UVCCAP_SIM_LATENCY=zero, to its end\n");
    // Output to a pipe or file is buffered in blocks; the flush makes the heading visible before
    // the long loop begins.
    std::fflush(stdout);

    QMap<killrun::Command, Tally> tallies;
    const Clock::time_point start = Clock::now();
    // With `--runs 3 --seed 10` the seeds are 10, 11 and 12. The runs go one after another because
    // they share `line`.
    for (unsigned long long seed = first; seed < first + runs; ++seed) {
        const Clock::time_point runStart = Clock::now();
        // The result names the command that was run, so the seed decides which tally it lands in
        // and the commands need not get equal shares.
        const killrun::RunResult r = line.run(seed);
        tallies[r.command].add(r, std::chrono::duration<double>(Clock::now() - runStart).count());
        // A bad run is printed at once and flushed, so its description is there even if the soak
        // is stopped early.
        if (!r.ok() || each) {
            std::printf("%s%s\n", r.ok() ? "" : "OFF: ", qPrintable(r.describe()));
            std::fflush(stdout);
        }
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("\n%-13s %5s %6s %9s %10s %12s %14s %12s %12s\n", "command", "runs", "killed", "mid-write",
                "state bad", "not at image", "records damaged", "given twice", "run failed");
    int off = 0;
    for (const killrun::Command command : killrun::kCommands) {
        // `operator[]` creates an empty tally for a command no seed led to, so a short soak still
        // prints a row of zeros for it.
        const Tally &t = tallies[command];
        // The last column adds `notReady` to `runFailed`. The five columns from "state bad" on
        // thus add up to `offFigures`, and the table accounts for the exit status.
        std::printf("%-13s %5d %6d %9d %10d %12d %15d %12d %12d\n", killrun::commandName(command), t.runs, t.killed,
                    t.midWrite, t.stateBad, t.notAtImage, t.recordDamaged, t.givenTwice, t.runFailed + t.notReady);
        off += t.offFigures();
    }
    std::printf("(state bad, not at image, records damaged, given twice and run failed must be 0)\n\n");
    for (const killrun::Command command : killrun::kCommands) {
        const Tally &t = tallies[command];
        QStringList where;
        for (auto it = t.landed.cbegin(); it != t.landed.cend(); ++it)
            where << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
        // The test on `t.runs` avoids dividing by zero for a command that had no run. The places
        // where the kills landed come out sorted by name, since QMap iterates in key order.
        std::printf("%s, %.1f s a run: %s\n", killrun::commandName(command), t.runs ? t.seconds / t.runs : 0.0,
                    qPrintable(where.join(QStringLiteral(", "))));
        if (t.leftovers)
            std::printf("    files a killed writer left beside the state file, counter or record: %d\n", t.leftovers);
        for (const QString &bad : t.bad)
            std::printf("    OFF: %s\n", qPrintable(bad));
    }
    const Tally &station = tallies[killrun::Command::Station];
    std::printf("station record: %d torn line(s) left by a kill, %d made by the soak after a kill (half a line, "
                "as a power cut leaves it); every one must be reported and closed off by the second run\n",
                station.tornByKill, station.tornMade);
    std::printf("station keys: %d spent (in used/, on the unit) that no record line names: the unit's first run "
                "died after its key, and the second run skips the key of a unit with this line's serial number\n",
                station.keysUnrecorded);
    std::printf("station keys: %d left in claimed/ (the first run died between the claim and the move on; the "
                "second run claimed another)\n",
                station.keysLeftClaimed);
    std::printf("wall %.0f s\n", total);
    return off == 0 ? 0 : 1;
}
