// Writes the shift report's pages the browser suite opens, and what each
// must show (expected.json): a shift that looks like a line's (three
// stations, eight hours, retests, measurements near their limits), the same
// in Chinese, one without limits, an empty range, one whose names are
// markup, a live page; with --million, a page filled as a million units
// would fill it (the bench's). The figures come from simulated runs counted
// here the way the line's report counts them; the page is only shown them.
//
//   report_page_fixtures FOLDER [--million]
//   report_page_fixtures --rewrite FILE UNITS   (a live page's next version)
#include "core/station/report_page.h"
#include "core/station/statistics.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <map>
#include <random>
#include <set>

using namespace station;

namespace {

// One attempt of one unit at one station. simulate() makes these and pageOf() does all its
// counting from them. `failedStep` is set only when `passed` is false, and `values` follows the
// order of the shift's measurement plans, because pageOf() reads it by the plan's index.
struct Run {
    qint64 timeMs;
    int unit;
    int station;
    bool first;
    bool passed;
    double cycleMs;
    QString failedStep;
    std::vector<double> values; // one per measurement
};

// How one measurement's values are drawn, and the limits they are judged by. A missing limit is
// not checked on that side. The plans are filled by position, so a new or moved field means
// changing each initializer list too.
struct MeasurementPlan {
    QString name, unit;
    std::optional<double> low, high;
    double mean, sd, driftPerHour;
};

// A shift's settings and its runs. `Run::station` is an index into `stations`. The runs are
// grouped by unit with the attempts in order, so their times do not simply ascend: a retest nine
// minutes later stands before the next unit's first run.
struct Shift {
    QStringList stations;
    std::vector<MeasurementPlan> measurements;
    std::vector<Run> runs;
    QDateTime from, until;
};

// A fixed start in UTC, on a whole hour: the ranges and hours are the same on each machine and
// day, and the first hour's bucket begins exactly with the shift.
const QDateTime kShiftStart(QDate(2026, 11, 3), QTime(6, 0), Qt::UTC);

// Spreads the units evenly over the shift and gives each up to three attempts, stopping at a pass
// or when the unit is scrapped. All draws come from one generator in a fixed order, so adding,
// removing or reordering a draw changes each figure after it. The standard leaves the
// distributions' algorithms to the library, so figures may differ between toolchains;
// expected.json is made in the same run as the pages and still matches. `stations` must not be
// empty if there are units.
Shift simulate(int units, QStringList stations, std::vector<MeasurementPlan> measurements, unsigned seed)
{
    Shift shift{stations, measurements, {}, kShiftStart, kShiftStart.addSecs(8 * 3600)};
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    const QStringList steps{QStringLiteral("signal"), QStringLiteral("mcu_update"), QStringLiteral("measure"),
                            QStringLiteral("capture_burn"), QStringLiteral("hdcp_key")};
    // Weights in the order of `steps`, adding up to 1. The two lists must keep the same length,
    // since the index found in one is used in the other.
    const std::vector<double> stepWeight{0.35, 0.1, 0.35, 0.12, 0.08};
    // The last 20 minutes get no first attempts: a third attempt comes 18 minutes after the first,
    // so it still falls inside the range. Eight hours leave 460 minutes, and unit 600 of 1200
    // starts 230 minutes in, at 09:50.
    const qint64 span = shift.from.msecsTo(shift.until) - 20 * 60 * 1000;
    // Room for one retest per ten units, 1320 runs for 1200 units; the vector grows if there are
    // more.
    shift.runs.reserve(std::size_t(units) * 11 / 10);
    for (int unit = 0; unit < units; ++unit) {
        const qint64 start = shift.from.toMSecsSinceEpoch() + qint64(double(span) * unit / units);
        bool passed = false;
        for (int attempt = 0; attempt < 3 && !passed; ++attempt) {
            Run run;
            run.timeMs = start + attempt * 9 * 60 * 1000;
            run.unit = unit;
            // Drawn anew for each attempt, so a retest may run at another station than the one
            // where the unit failed.
            run.station = int(random() % unsigned(stations.size()));
            run.first = attempt == 0;
            const double hour = double(run.timeMs - shift.from.toMSecsSinceEpoch()) / 3.6e6;
            bool outOfLimits = false;
            for (const MeasurementPlan &m : measurements) {
                // The mean moves with the time of the run: 60.0 with a drift of 0.006 per hour is
                // centred on 60.03 after five hours.
                std::normal_distribution<double> value(m.mean + m.driftPerHour * hour, m.sd);
                const double v = value(random);
                run.values.push_back(v);
                if ((m.low && v < *m.low) || (m.high && v > *m.high))
                    outOfLimits = true;
            }
            // The afternoon's warm fixtures fail a little more.
            const double failShare = (attempt == 0 ? 0.04 : 0.25) + 0.006 * hour;
            // A value out of limits fails the run at once, and the short circuit then skips the
            // random draw. Otherwise the chance decides: 0.04 for a first attempt at the start of
            // the shift, 0.25 + 0.03 = 0.28 for a retest five hours in.
            run.passed = !outOfLimits && uniform(random) >= failShare;
            if (!run.passed) {
                if (outOfLimits) {
                    run.failedStep = QStringLiteral("measure");
                } else {
                    double pick = uniform(random), sum = 0;
                    std::size_t s = 0;
                    // Walks the running sum of the weights until it reaches `pick`. For 0.5 the
                    // sums are 0.35, 0.45 and 0.80, so it stops at index 2, "measure". The last
                    // step is taken without a comparison, so rounding in the sum cannot push the
                    // index past the end. "measure" can therefore also be the failed step of a run
                    // whose values were all within limits.
                    while (s + 1 < stepWeight.size() && pick > (sum += stepWeight[s]))
                        ++s;
                    run.failedStep = steps[int(s)];
                }
            }
            std::normal_distribution<double> cycle(38000 + 3000 * run.station, 2500);
            // Failed runs end 8 seconds sooner. The floor of 15 seconds is applied before that, so
            // a failed run can go down to 7 seconds but no lower.
            run.cycleMs = std::max(15000.0, cycle(random)) + (run.passed ? 0 : -8000);
            passed = run.passed;
            shift.runs.push_back(std::move(run));
            if (!passed && uniform(random) < 0.25)
                break; // scrapped, never retested
        }
    }
    return shift;
}

// Empty rather than zero when there is nothing to divide by, so a range without units has no yield
// instead of a yield of 0 %.
std::optional<double> share(qint64 part, qint64 whole)
{
    return whole ? std::optional<double>(double(part) / double(whole)) : std::nullopt;
}

// Counts the runs in one pass, then derives the shares, charts and tables. `passed`, `failed` and
// `retests` count runs, while `units` and the yields count units. It relies on a unit's attempts
// standing in order, and on each unit having exactly one first run.
ReportPage pageOf(const Shift &shift, const QString &title, bool withKeys)
{
    ReportPage page;
    page.title = title;
    page.writtenAt = shift.until;
    ReportHeader &h = page.header;
    h.from = shift.from;
    h.until = shift.until;
    std::map<int, bool> last;
    qint64 firstPassed = 0;
    std::map<QString, qint64> byStep, byMeasurement;
    std::map<qint64, HourFigures> hours;
    struct PerStation {
        std::map<int, bool> last;
        qint64 firstRuns = 0, firstPassed = 0, runs = 0;
        std::vector<double> cycles;
    };
    std::vector<PerStation> perStation(std::size_t(shift.stations.size()));
    std::vector<std::vector<RunPoint>> values(shift.measurements.size());
    for (const Run &run : shift.runs) {
        run.passed ? ++h.passed : ++h.failed;
        // Overwritten by each later attempt, so what remains is the unit's final result. A unit
        // that fails and then passes counts as good in the yield but not in the first-pass yield.
        last[run.unit] = run.passed;
        PerStation &s = perStation[std::size_t(run.station)];
        ++s.runs;
        // The unit's last result at this station, which can differ from its final one: failed at
        // FT-01 and passed at FT-02, it counts against FT-01's yield and for FT-02's. Such a unit
        // is in both rows, so the stations' units can add up to more than the header's.
        s.last[run.unit] = run.passed;
        s.cycles.push_back(run.cycleMs);
        if (run.first) {
            ++s.firstRuns;
            // Rounds down to the full UTC hour, 06:47 to 06:00. Only first runs are counted by
            // hour, which makes the hours' units add up to the header's units. An hour without
            // first runs gets no entry.
            const qint64 hour = run.timeMs - run.timeMs % (3600 * 1000);
            HourFigures &figures = hours[hour];
            figures.hour = QDateTime::fromMSecsSinceEpoch(hour, Qt::UTC);
            ++figures.units;
            if (run.passed) {
                ++figures.passed;
                ++firstPassed;
                ++s.firstPassed;
            }
        } else {
            ++h.retests;
        }
        if (!run.passed)
            ++byStep[run.failedStep];
        for (std::size_t i = 0; i < shift.measurements.size(); ++i) {
            const MeasurementPlan &m = shift.measurements[i];
            const double v = run.values[i];
            values[i].push_back({run.timeMs, v});
            // Must stay the same test as in simulate(). A run counts once for each measurement out
            // of limits, so these counts need not add up to the failed runs.
            if ((m.low && v < *m.low) || (m.high && v > *m.high))
                ++byMeasurement[m.name];
        }
    }
    h.units = qint64(last.size());
    qint64 good = 0;
    for (const auto &unit : last)
        good += unit.second;
    h.firstPassYield = share(firstPassed, h.units);
    h.yield = share(good, h.units);
    const double hoursLong = double(shift.from.msecsTo(shift.until)) / 3.6e6;
    // Counts runs, retests included, over the whole length of the range. Without runs the figure
    // stays unset.
    if (!shift.runs.empty())
        h.unitsPerHour = double(shift.runs.size()) / hoursLong;
    // Only the count tied to the units that ended as passed follows from the shift; the other
    // three are fixed numbers. Without keys the header's field stays empty and expectedOf() leaves
    // out the keys_ entries.
    if (withKeys)
        h.keys = KeyPoolFigures{18230, 2, qint64(good), 7};
    for (auto &entry : hours) {
        entry.second.firstPassYield = share(entry.second.passed, entry.second.units);
        page.hours.push_back(entry.second);
    }
    page.failedSteps = paretoEntriesOf(byStep);
    page.failedMeasurements = paretoEntriesOf(byMeasurement);
    for (int i = 0; i < shift.stations.size(); ++i) {
        const PerStation &s = perStation[std::size_t(i)];
        // A station without runs gets neither a cycle chart nor a row, so a position in
        // `page.cycles` may not be the station's index in the shift.
        if (!s.runs)
            continue;
        page.cycles.push_back({shift.stations[i], histogramOf(s.cycles, 24), percentile(s.cycles, 0.5), percentile(s.cycles, 0.9)});
        qint64 stationGood = 0;
        for (const auto &unit : s.last)
            stationGood += unit.second;
        // The first-pass yield is divided by the first runs made here, not by the units seen here,
        // as some of those came only for a retest.
        page.stations.push_back({shift.stations[i], qint64(s.last.size()), share(stationGood, qint64(s.last.size())),
                                 share(s.firstPassed, s.firstRuns), percentile(s.cycles, 0.5), percentile(s.cycles, 0.9),
                                 double(s.runs) / hoursLong});
    }
    for (std::size_t i = 0; i < shift.measurements.size(); ++i) {
        const MeasurementPlan &m = shift.measurements[i];
        page.measurements.push_back(measurementOf(m.name, m.unit, m.low, m.high, values[i]));
    }
    return page;
}

// A missing figure becomes JSON null, which the suite can tell from a real 0.
QJsonValue orNull(const std::optional<double> &v)
{
    return v ? QJsonValue(*v) : QJsonValue();
}

// What the page must show, from the ReportPage itself: the suite compares
// the browser's page with these numbers, never with the page's own text.
QJsonObject expectedOf(const ReportPage &page, const QString &file, Language language, int reload)
{
    const ReportHeader &h = page.header;
    QJsonObject header{{QStringLiteral("units"), double(h.units)},
                       {QStringLiteral("passed"), double(h.passed)},
                       {QStringLiteral("failed"), double(h.failed)},
                       {QStringLiteral("retests"), double(h.retests)},
                       {QStringLiteral("first_pass_yield"), orNull(h.firstPassYield)},
                       {QStringLiteral("yield"), orNull(h.yield)},
                       {QStringLiteral("units_per_hour"), orNull(h.unitsPerHour)}};
    if (h.keys) {
        header.insert(QStringLiteral("keys_free"), double(h.keys->free));
        header.insert(QStringLiteral("keys_claimed"), double(h.keys->claimed));
        header.insert(QStringLiteral("keys_used"), double(h.keys->used));
        header.insert(QStringLiteral("keys_failed"), double(h.keys->failed));
    }
    // Every chart the page must draw, with what its bars must sum to.
    QJsonArray charts;
    const auto sumOf = [](const auto &items, auto count) {
        double sum = 0;
        for (const auto &item : items)
            sum += double(count(item));
        return sum;
    };
    // Each unit has one first run and so falls into exactly one hour: the bars must add up to the
    // number of units, not of runs.
    if (!page.hours.empty())
        charts.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("chart-hours")}, {QStringLiteral("barField"), QStringLiteral("units")},
                                  {QStringLiteral("barSum"), double(h.units)}});
    // Each failed run names exactly one step, so these bars add up to the failed runs. The failed
    // measurements below have no such total in the header and are summed from their own entries.
    if (!page.failedSteps.empty())
        charts.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("chart-failed-steps")}, {QStringLiteral("barField"), QStringLiteral("count")},
                                  {QStringLiteral("barSum"), double(h.failed)}});
    if (!page.failedMeasurements.empty())
        charts.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("chart-failed-measurements")},
                                  {QStringLiteral("barField"), QStringLiteral("count")},
                                  {QStringLiteral("barSum"), sumOf(page.failedMeasurements, [](const ParetoEntry &e) { return e.count; })}});
    QJsonArray dataTexts{page.title};
    for (std::size_t i = 0; i < page.cycles.size(); ++i) {
        // Every run of the station has a cycle time.
        const StationCycles &c = page.cycles[i];
        // The id uses the position in `page.cycles`. The percentiles are read without a check,
        // which relies on pageOf() adding only stations that have runs. They are divided by 1000
        // to give the rules in seconds.
        charts.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("chart-cycle-%1").arg(i)}, {QStringLiteral("barField"), QStringLiteral("count")},
                                  {QStringLiteral("barSum"), sumOf(c.bins, [](const HistogramBin &b) { return b.count; })},
                                  {QStringLiteral("rules"), QJsonArray{*c.p50Ms / 1000, *c.p90Ms / 1000}}});
        dataTexts.append(c.station);
    }
    QJsonArray measurements;
    // Each run carries one value for each measurement, so each histogram's bars must add up to all
    // runs, retests included.
    qint64 runs = h.passed + h.failed;
    for (std::size_t i = 0; i < page.measurements.size(); ++i) {
        const MeasurementChart &m = page.measurements[i];
        // Skipping does not renumber: the chart ids below keep the measurement's position in
        // `page.measurements`.
        if (m.bins.empty())
            continue; // no values, no charts
        QJsonArray limits;
        if (m.low)
            limits.append(QJsonObject{{QStringLiteral("limit"), QStringLiteral("low")}, {QStringLiteral("value"), *m.low}});
        if (m.high)
            limits.append(QJsonObject{{QStringLiteral("limit"), QStringLiteral("high")}, {QStringLiteral("value"), *m.high}});
        // The same limits lie on different axes: values run along x in the histogram and along y
        // in the run chart.
        charts.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("chart-measurement-%1-histogram").arg(i)},
                                  {QStringLiteral("barField"), QStringLiteral("count")}, {QStringLiteral("barSum"), double(runs)},
                                  {QStringLiteral("limits"), limits}, {QStringLiteral("limitAxis"), QStringLiteral("x")}});
        charts.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("chart-measurement-%1-run").arg(i)},
                                  {QStringLiteral("limits"), limits}, {QStringLiteral("limitAxis"), QStringLiteral("y")}});
        measurements.append(QJsonObject{{QStringLiteral("name"), m.name}, {QStringLiteral("mean"), orNull(m.mean)},
                                        {QStringLiteral("sd"), orNull(m.sd)}, {QStringLiteral("cpk"), orNull(m.cpk)}});
        dataTexts.append(m.name);
        dataTexts.append(m.unit);
    }
    for (const ParetoEntry &e : page.failedSteps)
        dataTexts.append(e.name);
    QJsonArray stations;
    for (const StationRow &s : page.stations)
        stations.append(QJsonObject{{QStringLiteral("station"), s.station}, {QStringLiteral("units"), double(s.units)},
                                    {QStringLiteral("yield"), orNull(s.yield)}, {QStringLiteral("first_pass_yield"), orNull(s.firstPassYield)}});
    const auto minute = [](const QDateTime &t) { return t.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")); };
    return QJsonObject{{QStringLiteral("file"), file},
                       {QStringLiteral("range"), QJsonArray{minute(h.from), minute(h.until)}},
                       {QStringLiteral("language"), language == Language::SimplifiedChinese ? QStringLiteral("zh_CN") : QStringLiteral("en")},
                       {QStringLiteral("reload"), reload},
                       {QStringLiteral("header"), header},
                       {QStringLiteral("charts"), charts},
                       {QStringLiteral("measurements"), measurements},
                       {QStringLiteral("stations"), stations},
                       {QStringLiteral("dataTexts"), dataTexts}};
}

// The frequency drifts towards its upper limit: the mean starts four standard deviations below it
// and is only about two away after eight hours (60.1 - 60.048 = 0.052 against 0.025). The last
// plan has no lower limit and no unit, to cover a one-sided measurement.
std::vector<MeasurementPlan> linePlan()
{
    return {{QStringLiteral("rx.v_freq_hz"), QStringLiteral("Hz"), 59.9, 60.1, 60.0, 0.025, 0.006},
            {QStringLiteral("audio.level_db"), QStringLiteral("dB"), -14.0, -10.0, -12.3, 0.45, 0},
            {QStringLiteral("rx.h_total"), QString(), std::nullopt, 2210.0, 2200, 2.4, 0}};
}

// Writes expected.json as well as the pages, and reports a failure with its reason on stderr, so
// callers need only pass on the result.
bool write(const QString &path, const QByteArray &bytes)
{
    QString why;
    if (!writeReportPage(path, bytes, &why)) {
        std::fprintf(stderr, "report_page_fixtures: %s: %s\n", qPrintable(path), qPrintable(why));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QStringList lineStations{QStringLiteral("FT-01"), QStringLiteral("FT-02"), QStringLiteral("FT-03")};

    // Uses the seed, stations, plan and title of live-en.html, which starts with 200 units, so the
    // new version reads as the same shift with another count. A UNITS that is no number becomes 0
    // and gives a page without runs. expected.json is not touched.
    if (args.size() == 3 && args[0] == QLatin1String("--rewrite")) {
        // The live page's next version: a shift of UNITS units, reloading.
        const Shift shift = simulate(args[2].toInt(), lineStations, linePlan(), 7);
        return write(args[1], renderReportPage(pageOf(shift, QStringLiteral("Line 4"), true), Language::English,
                                               std::chrono::seconds(1)))
                   ? 0
                   : 1;
    }
    if (args.isEmpty() || args.size() > 2 || (args.size() == 2 && args[1] != QLatin1String("--million"))) {
        std::fprintf(stderr, "usage: report_page_fixtures FOLDER [--million] | --rewrite FILE UNITS\n");
        return 2;
    }
    const QString folder = args[0];
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "report_page_fixtures: cannot make %s\n", qPrintable(folder));
        return 1;
    }
    QJsonArray expected;
    // Renders the page and takes its expectations from the same ReportPage, so the two cannot
    // drift apart. The entry is added only once the file is written; the && chains below then stop
    // at the first failure.
    const auto add = [&](const QString &file, const ReportPage &page, Language language, int reload = 0) {
        if (!write(folder + QLatin1Char('/') + file, renderReportPage(page, language, std::chrono::seconds(reload))))
            return false;
        expected.append(expectedOf(page, file, language, reload));
        return true;
    };

    bool ok = true;
    if (args.size() == 2) {
        // Twice the usual stations, and a seed of its own. The empty page is written beside it,
        // with the same titles and range length, so the two differ in their runs.
        const Shift shift = simulate(1000000, {QStringLiteral("FT-01"), QStringLiteral("FT-02"), QStringLiteral("FT-03"),
                                               QStringLiteral("FT-04"), QStringLiteral("FT-05"), QStringLiteral("FT-06")},
                                     linePlan(), 11);
        ok = add(QStringLiteral("million-en.html"), pageOf(shift, QStringLiteral("Line 4"), true), Language::English)
             && add(QStringLiteral("empty-en.html"), pageOf(Shift{lineStations, linePlan(), {}, kShiftStart, kShiftStart.addSecs(8 * 3600)}, QStringLiteral("Line 4"), true),
                    Language::English);
    } else {
        const ReportPage line = pageOf(simulate(1200, lineStations, linePlan(), 7), QStringLiteral("Line 4"), true);
        std::vector<MeasurementPlan> unlimited = linePlan();
        // With no limits no value can be out of them, so the failed measurements stay empty and
        // runs fail by chance alone.
        for (MeasurementPlan &m : unlimited)
            m.low = m.high = std::nullopt;
        const ReportPage noLimits = pageOf(simulate(300, {QStringLiteral("FT-01")}, unlimited, 3), QStringLiteral("Line 2"), false);
        ReportPage empty = pageOf(Shift{lineStations, linePlan(), {}, kShiftStart, kShiftStart.addSecs(3600)}, QStringLiteral("Line 4"), true);
        // Names that are markup: shown as text, the page's blocks intact.
        const QString hostileStation = QStringLiteral("FT</script><script>window.injected=1</script><!--");
        // An HTML parser ends a script at `</SCRIPT >` too, whatever the case and the space, and
        // U+2028 counted as a line break inside older JavaScript strings. The entity must show as
        // the five characters typed, not as a single ampersand.
        const QString hostileMeasurement = QStringLiteral("a<b>&amp;\"c'\u2028</SCRIPT >");
        Shift hostileShift = simulate(120, {hostileStation, QStringLiteral("FT-02")},
                                      {{hostileMeasurement, QStringLiteral("<i>V</i>"), 0.9, 1.1, 1.0, 0.03, 0}}, 5);
        ReportPage hostile = pageOf(hostileShift, QStringLiteral("</title><script>window.injected=2</script>"), true);
        // The line's page is computed once and written in both languages, so the figures expected
        // of the two are identical. Only the live page is given a reload time, of one second.
        ok = add(QStringLiteral("shift-en.html"), line, Language::English)
             && add(QStringLiteral("shift-zh_CN.html"), line, Language::SimplifiedChinese)
             && add(QStringLiteral("nolimits-en.html"), noLimits, Language::English)
             && add(QStringLiteral("empty-en.html"), empty, Language::English)
             && add(QStringLiteral("empty-zh_CN.html"), empty, Language::SimplifiedChinese)
             && add(QStringLiteral("markup-en.html"), hostile, Language::English)
             && add(QStringLiteral("live-en.html"), pageOf(simulate(200, lineStations, linePlan(), 7), QStringLiteral("Line 4"), true),
                    Language::English, 1);
    }
    if (!ok)
        return 1;
    // Written last, after all the pages succeeded, so a failed run never leaves a new
    // expected.json that lists pages it did not write.
    return write(folder + QStringLiteral("/expected.json"), QJsonDocument(expected).toJson()) ? 0 : 1;
}
