// A cut at every packet of an MCU update, then recovery; and a failure at
// every whole percent of a capture burn, then a second burn. For each cut: a
// false success (must be 0), a last text that is not the one the outcome
// names (must be 0), a unit the second run did not bring back (must be 0);
// and a first run that succeeded where it could not have, or failed where the
// update tolerates the fault (cutrun::mayStillSucceed; must be 0).
// The cut logic is tests/support/cut_runner.h, shared with tests/test_cut_spread.cpp.
// Usage: uvccap-cut-bench [--every N]   (every Nth packet and percent; default 1)
// Exits 1 when a figure that must be 0 is not.
#include "cut_runner.h"
#include "tools/program_line.h"

#include <QCoreApplication>
#include <QMap>
#include <QStringList>

#include <chrono>
#include <cstdio>

namespace {

const char *const kUsage =
    "usage: uvccap-cut-bench [--every N]\n"
    "Cuts an MCU update at every Nth packet and a capture burn at every Nth percent\n"
    "(default 1: all), then recovers; exits 1 when a figure that must be 0 is not.\n";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Tally {
    int cuts = 0;
    int firstSucceeded = 0;
    int firstOff = 0; // succeeded where it could not, or failed where it could have succeeded
    int falseSuccess = 0;
    int wrongText = 0;
    int notRecovered = 0;
    int missed = 0; // not set up, or the cut did not land where it was meant to
    QMap<QString, int> firstTexts;
    QStringList bad; // the first few cuts with a figure off
    int offFigures() const { return firstOff + falseSuccess + wrongText + notRecovered + missed; }
    void note(const QString &what)
    {
        if (bad.size() < 5)
            bad << what;
    }
};

void printRow(const char *image, const char *fault, const Tally &t, double seconds)
{
    std::printf("%-20s %-31s %5d %6d %6d %7d %7d %7d %6d %7.1f\n", image, fault, t.cuts, t.firstSucceeded,
                t.firstOff, t.falseSuccess, t.wrongText, t.notRecovered, t.missed, seconds);
}

void printDetails(const Tally &t)
{
    QStringList texts;
    for (auto it = t.firstTexts.cbegin(); it != t.firstTexts.cend(); ++it)
        texts << QStringLiteral("%1 x \"%2\"").arg(it.value()).arg(it.key());
    std::printf("    first runs ended: %s\n", qPrintable(texts.join(QStringLiteral(", "))));
    for (const QString &line : t.bad)
        std::printf("    OFF: %s\n", qPrintable(line));
}

// Address packets' texts carry their checksum; counted as one kind.
QString textKind(const QString &last)
{
    return last.startsWith(QLatin1String("9Error MCU Addr checksum...[2] "))
               ? QStringLiteral("9Error MCU Addr checksum...[2] <checksum>")
               : last;
}

} // namespace

int main(int argc, char **argv)
{
    using program_line::Value;
    const program_line::Line line =
        program_line::read(argc, argv, "uvccap-cut-bench", kUsage, {{"--every", Value::Number}}, 0, 0);
    if (line.done())
        return line.exitCode;
    QCoreApplication app(argc, argv);
    int every = 1;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--every") && i + 1 < args.size())
            every = std::max(1, args.at(++i).toInt());
    }
    const cutrun::ScratchStateFile scratch;
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot make a scratch folder for the state file\n");
        return 2;
    }
    std::printf("state file %s\n", sim::statePath().c_str());
    const QByteArray nth = every == 1 ? QByteArray() : QStringLiteral("%1th ").arg(every).toUtf8();
    std::printf("\n== A cut at every %spacket, then a second update (zero latencies, no sleeping) ==\n",
                nth.constData());
    std::printf("%-20s %-31s %5s %6s %6s %7s %7s %7s %6s %7s\n", "image", "fault at packet N", "cuts", "1st ok",
                "1st", "false", "wrong", "not", "missed", "seconds");
    std::printf("%-20s %-31s %5s %6s %6s %7s %7s %7s %6s %7s\n", "", "", "", "", "off", "success", "text",
                "recov.", "", "");
    const auto all = Clock::now();
    int off = 0;
    for (const cutrun::McuCase &c : cutrun::kMcuCases) {
        const int packets = cutrun::packetCount(c);
        const QByteArray name = cutrun::caseName(c).toUtf8();
        for (const cutrun::Fault fault : cutrun::kFaults) {
            Tally t;
            const auto start = Clock::now();
            for (int packet = 0; packet < packets; packet += every) {
                const cutrun::McuCutResult r = cutrun::runMcuCut(c, fault, packet);
                ++t.cuts;
                const bool firstOk = r.first.outcome == firmware::McuUpdateOutcome::Success;
                t.firstSucceeded += firstOk;
                t.firstOff += firstOk != cutrun::mayStillSucceed(fault, packet);
                t.falseSuccess += r.falseSuccess;
                t.wrongText += r.wrongText;
                t.notRecovered += r.notRecovered;
                t.missed += !(r.ready && r.landed);
                ++t.firstTexts[textKind(r.first.last)];
                if (!r.good() || firstOk != cutrun::mayStillSucceed(fault, packet))
                    t.note(QStringLiteral("packet %1: %2").arg(packet).arg(r.describe()));
            }
            printRow(name.constData(), cutrun::faultName(fault), t, secondsSince(start));
            printDetails(t);
            off += t.offFigures();
        }
    }

    QTemporaryDir dir;
    const QString path = cutrun::writeCaptureImage(dir);
    Tally burn;
    const auto burnStart = Clock::now();
    for (int percent = 1; percent <= 100; percent += every) {
        const cutrun::BurnCutResult r = cutrun::runBurnCut(path, percent);
        ++burn.cuts;
        burn.firstSucceeded += r.firstText == firmware::captureBurnText(0);
        burn.falseSuccess += r.falseOk;
        burn.wrongText += r.wrongText;
        burn.notRecovered += r.notRecovered;
        burn.missed += !(r.ready && r.landed);
        ++burn.firstTexts[r.firstText];
        if (!r.good())
            burn.note(QStringLiteral("%1 %: %2").arg(percent).arg(r.describe()));
    }
    std::printf("\n== Capture burn failing at every %swhole percent 1..100, then a second burn ==\n",
                nth.constData());
    std::printf("%-20s %-31s %5s %6s %6s %7s %7s %7s %6s %7s\n", "image", "fault", "cuts", "1st ok", "1st",
                "false", "wrong", "not", "missed", "seconds");
    std::printf("%-20s %-31s %5s %6s %6s %7s %7s %7s %6s %7s\n", "", "", "", "", "off", "[OK]", "text", "recov.",
                "", "");
    printRow("capture, 4 KiB", "burn fails at the percent", burn, secondsSince(burnStart));
    printDetails(burn);
    off += burn.offFigures();

    std::printf("\nall cuts: %.1f s; figures that must be 0 and are not: %d\n", secondsSince(all), off);
    return off == 0 ? 0 : 1;
}
