/*
 * Computes a line's report from a folder store and picks the right computation for a store of
 * either kind. For folders, key counts and serial ranges are read first, then the record file goes
 * line by line through a RunTally, which adds what one record can tell at once. Whether a run is a
 * unit's first or a retest is known only when every serial pair has been seen, so the tally keeps
 * a small entry per run in the range and settles those figures in finish(). When the caller asks
 * for charts, the same pass gathers their points, hours and histograms.
 */
#include "core/station/report.h"
#include "core/station/report_charts.h"

#include "core/station/folder_store.h"
#include "core/station/plan.h"
#include "core/station/statistics.h"
#include "core/station/unit_record.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace station {

// The casts matter: both counts are integers, and dividing them as such would give 0 for anything
// short of a full pass. 47 passed of 50 first runs gives 0.94.
std::optional<double> RunFigures::firstPassYield() const
{
    return firstRuns ? std::optional<double>(double(firstRunsPassed) / double(firstRuns)) : std::nullopt;
}

std::optional<double> RunFigures::yield() const
{
    return units ? std::optional<double>(double(unitsLastPassed) / double(units)) : std::nullopt;
}

// There are 3600000 ms in an hour: 30 runs over 1800000 ms of busy time make 60 per hour. Runs
// that all took no time leave busyMs at 0 and give no figure.
std::optional<double> RunFigures::unitsPerHour() const
{
    return busyMs > 0 ? std::optional<double>(double(runs) * 3600000.0 / busyMs) : std::nullopt;
}

std::optional<double> MeasurementFigures::cpk() const
{
    // Written as !(sd > 0) so that a NaN spread is turned away along with a zero one.
    if (!low || !high || !mean || !sd || !(*sd > 0))
        return std::nullopt;
    // The nearer limit decides. With limits 1 and 5, mean 4 and sd 0.5 it is min(1, 3) / 1.5,
    // about 0.67; a mean outside its limits makes the result negative.
    return std::min(*high - *mean, *mean - *low) / (3 * *sd);
}

bool isLineMeansFailure(const QString &failureKind)
{
    // Compares names, not enum values, because the failure kind arrives as the text a record
    // carries.
    return failureKind == unitFailureKindName(UnitFailureKind::Store) ||
           failureKind == unitFailureKindName(UnitFailureKind::Record);
}

std::vector<CountOf> paretoOf(const std::map<QString, qint64> &counts)
{
    std::vector<CountOf> sorted;
    for (const auto &entry : counts)
        sorted.push_back({entry.first, entry.second});
    // The map gives them by name: a stable sort keeps that order among equals.
    std::stable_sort(sorted.begin(), sorted.end(), [](const CountOf &a, const CountOf &b) { return a.count > b.count; });
    return sorted;
}

std::optional<LineReport> lineReport(Store &store, const ReportRange &range, Failure *failure)
{
    // The pointer's static type selects the overload for that store kind. Passing `store` itself
    // would call this same function again without end.
    if (auto *sql = dynamic_cast<SqlStore *>(&store))
        return lineReport(*sql, range, failure);
    if (auto *folders = dynamic_cast<FolderStore *>(&store))
        return lineReport(*folders, range, failure);
    *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("the store %1 gives no report").arg(store.name()));
    return std::nullopt;
}

// ---- The folder store ---------------------------------------------------------

namespace {

// A measurement's values as they come: count, mean and the sum of squared
// deviations (Welford), so that no value is kept.
struct ValueStatistics {
    MeasurementFigures figures;
    double m2 = 0;

    // Runs and fails are counted before the numeric test, so a measurement with a text value still
    // shows in both but leaves n, mean, min and max untouched.
    void add(const Measurement &m)
    {
        ++figures.runs;
        if (!m.passed)
            ++figures.fails;
        if (!m.value.isDouble())
            return;
        const double x = m.value.toDouble();
        ++figures.n;
        const double mean = figures.mean.value_or(0);
        // `delta` is taken from the old mean and the second factor of m2 from the new one;
        // swapping the steps breaks the sum. For 2, 4, 6 the mean goes 2, 3, 4 and m2 goes 0, 2,
        // 8.
        const double delta = x - mean;
        figures.mean = mean + delta / double(figures.n);
        m2 += delta * (x - *figures.mean);
        figures.min = figures.min ? std::min(*figures.min, x) : x;
        figures.max = figures.max ? std::max(*figures.max, x) : x;
    }

    // Works on a copy and divides by n - 1, the sample's spread: m2 of 8 over three values gives
    // sd 2. A single value gets no sd, and so no cpk either.
    MeasurementFigures done() const
    {
        MeasurementFigures f = figures;
        if (f.n > 1)
            f.sd = std::sqrt(m2 / double(f.n - 1));
        return f;
    }
};

// A run inside the range, as the unit-dependent figures need it once every
// run's unit is known.
struct KeptRun {
    // The position in RunTally's m_serials, and so the index into the result of
    // firstRunOfEachUnit. It counts runs outside the range too, so it differs from the position in
    // m_kept.
    std::size_t index = 0;   // among all runs of the file
    std::size_t station = 0; // in the stations' list
    qint64 startedMs = 0;
    bool passed = false;
};

struct StationTally {
    QString name;
    QString host;
    RunFigures figures;
    // Kept whole, unlike measurement values, because a percentile cannot be worked out from
    // running sums.
    std::vector<double> cycles;
    std::vector<std::pair<qint64, qint64>> spans; // each run's start and end, ms since the epoch
    std::map<QString, qint64> failedByStep, failedByMeasurement;
};

void addRun(RunFigures &f, const UnitRecord &record)
{
    ++f.runs;
    record.passed ? ++f.passed : ++f.failed;
}

// The union of the spans' lengths: a station that ran two units at once
// (two PCs under one name) was busy once.
double busyOf(std::vector<std::pair<qint64, qint64>> spans)
{
    // Sorting by start lets one pass join the spans, since a later span can then only touch the
    // one that is open. Spans 0-10, 5-12 and 20-25 give 12 + 5 = 17. The vector is taken by value
    // so the caller's order is untouched.
    std::sort(spans.begin(), spans.end());
    double busy = 0;
    qint64 start = 0, end = 0;
    bool open = false;
    for (const auto &span : spans) {
        if (open && span.first <= end) {
            // A span that lies wholly inside the open one ends earlier, so the larger end is kept;
            // taking the new end would shorten the busy time.
            end = std::max(end, span.second);
            continue;
        }
        if (open)
            busy += double(end - start);
        start = span.first;
        end = span.second;
        open = true;
    }
    // The loop adds a span only when the next one starts, so the last is added here.
    if (open)
        busy += double(end - start);
    return busy;
}

std::optional<KeyCounts> folderKeyCounts(const QString &keys, Failure *failure)
{
    KeyCounts counts;
    // A store without a key folder is no failure: its counts stay as they start. A folder that is
    // named but absent is one.
    if (keys.isEmpty())
        return counts;
    if (!QFileInfo(keys).isDir()) {
        *failure = Failure::of(FailureKind::StoreMissing, QStringLiteral("the key folder %1 does not exist").arg(keys));
        return std::nullopt;
    }
    counts.free = qint64(waitingKeys(keys).size());
    const auto keysIn = [&keys](const char *state) {
        const QDir dir(QDir(keys).filePath(QLatin1String(state)));
        qint64 n = 0;
        // Hidden and system entries are listed as well, so a key file whose name begins with a dot
        // is counted. The ".serial" files are not counted as keys. A state folder that does not
        // exist lists nothing and counts 0.
        for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
            if (!entry.fileName().endsWith(QLatin1String(".serial")))
                ++n;
        return n;
    };
    counts.claimed = keysIn("claimed");
    counts.used = keysIn("used");
    counts.failed = keysIn("failed");
    return counts;
}

// The counter's numbers left and the ranges its ledger gave, where the
// counter has its format file (written with its first number).
bool folderSerials(const QString &counter, LineReport &report, Failure *failure)
{
    // True here means "nothing to report", not "numbers found": with no counter file yet, the
    // report goes on without serial figures. False is kept for files that cannot be read, and
    // `failure` is then set.
    if (counter.isEmpty() || !QFileInfo::exists(counter))
        return true;
    QString unread;
    const std::optional<qint64> next = readSerialCounter(counter, &unread);
    if (!next) {
        *failure = Failure::of(FailureKind::StoreFailed, unread);
        return false;
    }
    QFile formatFile(FolderStore::formatOf(counter));
    if (!formatFile.open(QIODevice::ReadOnly))
        return true;
    const QJsonObject format = QJsonDocument::fromJson(formatFile.read(4096)).object();
    const QString prefix = format.value(QStringLiteral("prefix")).toString();
    const int width = format.value(QStringLiteral("width")).toInt();
    // A format file that is no JSON object, or has no usable width, reads as width 0. Without a
    // width the numbers left cannot be worked out, so serials are left out of the report.
    if (width <= 0)
        return true;
    // With width 4 the numbers end below 10000, so a counter at 9990 has 10 left. The floor of 0
    // covers a counter that already stands past the last number that fits.
    report.serialsLeft.push_back({prefix, width, *next, std::max<qint64>(0, serialNumbersBelow(width) - *next)});

    QFile ledger(FolderStore::ledgerOf(counter));
    if (!ledger.exists())
        return true;
    if (!ledger.open(QIODevice::ReadOnly)) {
        *failure = Failure::of(FailureKind::StoreFailed,
                               QStringLiteral("the ledger %1 cannot be read: %2").arg(ledger.fileName(), ledger.errorString()));
        return false;
    }
    while (!ledger.atEnd()) {
        const QString text = QString::fromLatin1(ledger.readLine()).trimmed();
        bool number = false;
        // The rest after the prefix must be a number as a whole. Lines with another prefix, empty
        // lines and torn ones leave `number` false and are skipped.
        const qint64 n = text.startsWith(prefix) ? text.mid(prefix.size()).toLongLong(&number) : 0;
        if (!number)
            continue;
        std::vector<SerialRange> &ranges = report.serialRanges;
        // Only a number that directly follows the last one read extends a range: 7, 8, 9, 12 give
        // 7-9 and 12-12. The ledger's order is kept, so a repeated or out-of-order number starts a
        // range of its own.
        if (!ranges.empty() && ranges.back().last + 1 == n) {
            ranges.back().last = n;
            ranges.back().lastText = text;
        } else {
            ranges.push_back(SerialRange{prefix, n, n, text, text});
        }
    }
    // A read error can end the loop just as the end of the file does. Without this test a ledger
    // read in part would pass as complete.
    if (ledger.error() != QFileDevice::NoError) {
        *failure = Failure::of(FailureKind::StoreFailed,
                               QStringLiteral("the ledger %1 cannot be read: %2").arg(ledger.fileName(), ledger.errorString()));
        return false;
    }
    return true;
}

// The figures of runs given one by one in the order they were recorded:
// every run's serials (a unit's first run may lie before the range), and of
// the runs inside the range only what the figures need.
class RunTally {
public:
    // With `charts`, the page's charts are kept in the same pass.
    RunTally(const ReportRange &range, ReportCharts *charts) : m_range(range), m_charts(charts)
    {
        m_report.range = range;
    }

    LineReport &report() { return m_report; }

    // Expects records in file order, before finish() is called. `started` is the record's parsed
    // time, already checked to be valid.
    void add(const UnitRecord &record, const QDateTime &started)
    {
        // The index is taken before the pair is stored, so it is this run's own position. The pair
        // is stored before the range test: a unit first run yesterday and again today must count
        // today as a retest.
        const std::size_t index = m_serials.size();
        m_serials.emplace_back(record.serialBefore, record.serial);
        if (!m_range.holds(started))
            return;
        // The size before the push is the new station's index. A known name keeps its old index,
        // so runs from several hosts under one name share one tally.
        auto [at, fresh] = m_stationIndex.emplace(record.stationName(), m_stations.size());
        if (fresh)
            m_stations.push_back(StationTally{record.stationName(), record.host, {}, {}, {}, {}, {}});
        StationTally &station = m_stations[at->second];
        station.host = std::min(station.host, record.host); // as the database stores name it
        const qint64 startedMs = started.toMSecsSinceEpoch();
        m_kept.push_back({index, at->second, startedMs, record.passed});
        addRun(m_report.line, record);
        addRun(station.figures, record);
        m_lineCycles.push_back(record.durationMs);
        station.cycles.push_back(record.durationMs);
        station.spans.emplace_back(startedMs, startedMs + qint64(std::llround(record.durationMs)));

        const QString kind = record.failure.failed() ? QString(unitFailureKindName(record.failure.kind)) : QString();
        // A failure of the line's own means still counts as a failed run and in failedByStep, but
        // is held back from the m_product maps, from which the Pareto lists are made.
        const bool lineMeans = !record.passed && isLineMeansFailure(kind);
        if (!record.passed) {
            const QString step = record.failedStep.isEmpty() ? QStringLiteral("(none)") : record.failedStep;
            ++m_report.failedByStep[step];
            ++station.failedByStep[step];
            if (lineMeans) {
                ++m_report.lineMeans.runs;
                ++m_report.lineMeans.byKind[kind];
                if (record.failure.kind == UnitFailureKind::Store && record.failure.store != FailureKind::None)
                    ++m_report.lineMeans.byStoreKind[QString(storeFailureKindName(record.failure.store))];
            } else {
                ++m_productByStep[step];
            }
        }
        if (!record.measurements)
            return;
        for (const Measurement &m : *record.measurements) {
            // 17 significant digits are enough to tell any two doubles apart, so two expected
            // numbers share an entry only when they are equal.
            const QString expected = m.expected.isString() ? m.expected.toString()
                                     : m.expected.isDouble() ? QString::number(m.expected.toDouble(), 'g', 17)
                                                             : QString();
            // Limits and expected value are part of the key, so a limit changed during the range
            // starts a new entry and values are not judged against limits they were not measured
            // under.
            ValueStatistics &entry = m_values[std::make_tuple(m.name, m.low, m.high, expected)];
            // A zero count marks an entry the map has just created. The test has to come before
            // entry.add(), which raises the count.
            if (!entry.figures.runs) {
                entry.figures.name = m.name;
                entry.figures.low = m.low;
                entry.figures.high = m.high;
                entry.figures.expected = expected;
            }
            entry.add(m);
            if (m_charts && m.value.isDouble())
                m_points[m.name].push_back({startedMs, m.value.toDouble()});
            if (!m.passed) {
                ++m_report.failedByMeasurement[m.name];
                ++station.failedByMeasurement[m.name];
                if (!lineMeans)
                    ++m_productByMeasurement[m.name];
            }
        }
    }

    // To be called once, after the last add(): it moves the spans, the points and the report out
    // of the tally.
    LineReport finish()
    {
        // Each unit's last run, for the line and for each station: its start
        // and whether it passed.
        const std::vector<std::size_t> unitOf = firstRunOfEachUnit(m_serials);
        using Last = std::map<std::size_t, std::pair<qint64, bool>>;
        Last lastOfLine;
        std::vector<Last> lastAtStation(m_stations.size());
        // Takes the later start, not the later line, as records may be out of time order. On equal
        // starts the run recorded last wins.
        const auto later = [](Last &last, std::size_t unit, const KeptRun &run) {
            auto [at, fresh] = last.emplace(unit, std::make_pair(run.startedMs, run.passed));
            if (!fresh && run.startedMs >= at->second.first)
                at->second = {run.startedMs, run.passed};
        };
        std::map<qint64, HourFigures> hours;
        for (const KeptRun &run : m_kept) {
            const std::size_t unit = unitOf[run.index];
            if (m_charts && unit == run.index) {
                // Rounds down to the full hour in UTC: 5400000 ms becomes 3600000. Only a unit's
                // first run is counted, so an hour's figures give first-pass yield and leave
                // retests out.
                HourFigures &hour = hours[run.startedMs - run.startedMs % 3600000];
                ++hour.units;
                hour.passed += run.passed ? 1 : 0;
            }
            // "First" means first on the line, for the station's figures too: a unit that ran at
            // one station and then at another is a retest at the second.
            for (RunFigures *f : {&m_report.line, &m_stations[run.station].figures}) {
                if (unit == run.index) {
                    ++f->firstRuns;
                    if (run.passed)
                        ++f->firstRunsPassed;
                } else {
                    ++f->retests;
                }
            }
            later(lastOfLine, unit, run);
            later(lastAtStation[run.station], unit, run);
        }
        const auto settle = [](RunFigures &f, const Last &last, const std::vector<double> &cycles) {
            f.units = qint64(last.size());
            for (const auto &unit : last)
                f.unitsLastPassed += unit.second.second ? 1 : 0;
            f.cycleP50 = percentile(cycles, 0.5);
            f.cycleP90 = percentile(cycles, 0.9);
        };
        settle(m_report.line, lastOfLine, m_lineCycles);
        // By name; lastAtStation is by first appearance, as m_stationIndex.
        for (const auto &entry : m_stationIndex) {
            StationTally &station = m_stations[entry.second];
            if (m_charts)
                m_charts->cycles.push_back({station.name, histogramOf(station.cycles, kCycleBins), std::nullopt, std::nullopt});
            settle(station.figures, lastAtStation[entry.second], station.cycles);
            station.figures.busyMs = busyOf(std::move(station.spans));
            // Stations are added up, not merged: two stations busy through the same hour make two
            // hours, so the line's units per hour is a rate per station.
            m_report.line.busyMs += station.figures.busyMs;
            m_report.stations.push_back(
                {station.name, station.host, station.figures, station.failedByStep, station.failedByMeasurement});
        }
        m_report.stepPareto = paretoOf(m_productByStep);
        m_report.measurementPareto = paretoOf(m_productByMeasurement);
        // The map's key order gives name, then low, then high; an entry without a limit comes
        // before one with it.
        for (const auto &entry : m_values)
            m_report.measurements.push_back(entry.second.done());
        if (m_charts) {
            for (auto &[start, hour] : hours) {
                hour.hour = QDateTime::fromMSecsSinceEpoch(start, Qt::UTC);
                // An hour's entry is created only together with its first unit, so the divisor is
                // at least 1.
                hour.firstPassYield = double(hour.passed) / double(hour.units);
                m_charts->hours.push_back(hour);
            }
            for (auto &[name, points] : m_points) {
                // The values are copied out before runChartOf takes the points by move. The
                // histogram needs all of them.
                std::vector<double> plain;
                plain.reserve(points.size());
                for (const RunPoint &p : points)
                    plain.push_back(p.value);
                m_charts->measurements.push_back(
                    {name, histogramOf(plain, kMeasurementBins), runChartOf(std::move(points), kRunChartPoints)});
            }
        }
        // A member is not moved by a plain return, so without std::move the whole report would be
        // copied.
        return std::move(m_report);
    }

private:
    ReportRange m_range;
    ReportCharts *m_charts = nullptr;
    std::map<QString, std::vector<RunPoint>> m_points; // kept for the charts only
    LineReport m_report;
    std::vector<std::pair<QString, QString>> m_serials;
    std::vector<KeptRun> m_kept;
    std::vector<StationTally> m_stations;
    std::map<QString, std::size_t> m_stationIndex;
    std::vector<double> m_lineCycles;
    std::map<std::tuple<QString, std::optional<double>, std::optional<double>, QString>, ValueStatistics> m_values;
    std::map<QString, qint64> m_productByStep, m_productByMeasurement;
};

} // namespace

std::optional<LineReport> lineReport(FolderStore &store, const ReportRange &range, Failure *failure)
{
    return lineReport(store, range, failure, nullptr);
}

std::optional<LineReport> lineReport(FolderStore &store, const ReportRange &range, Failure *failure, ReportCharts *charts)
{
    // Cleared at the start, so charts filled by an earlier call do not mix with this one's, even
    // when this call fails.
    if (charts)
        *charts = {};
    RunTally tally(range, charts);
    // Refers to the tally's own report: the keys, serials and unreadable count written through it
    // are part of what finish() returns.
    LineReport &report = tally.report();
    const std::optional<KeyCounts> keys = folderKeyCounts(store.keyFolder(), failure);
    if (!keys)
        return std::nullopt;
    report.keys = *keys;
    if (!folderSerials(store.counterPath(), report, failure))
        return std::nullopt;

    const QString path = store.recordPath();
    QFile file(path);
    // Keys and serials are in the report by now, so a line that has not run yet still shows its
    // stock.
    if (path.isEmpty() || !file.exists())
        return tally.finish(); // no run recorded yet
    if (!file.open(QIODevice::ReadOnly)) {
        *failure = Failure::of(FailureKind::RecordFailed,
                               QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (line.trimmed().isEmpty())
            continue;
        QString why;
        const QJsonDocument json = QJsonDocument::fromJson(line);
        const std::optional<UnitRecord> record = json.isObject() ? UnitRecord::fromJson(json.object(), &why) : std::nullopt;
        const QDateTime started = record ? QDateTime::fromString(record->time, Qt::ISODateWithMs) : QDateTime();
        // A line without a valid start time cannot be placed in or out of the range, so it is
        // counted as unreadable, and its serials do not help to link runs into units. Blank lines
        // are passed over uncounted.
        if (!record || !started.isValid()) {
            ++report.unreadableRecords;
            continue;
        }
        tally.add(*record, started);
    }
    if (file.error() != QFileDevice::NoError) {
        *failure = Failure::of(FailureKind::RecordFailed,
                               QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    return tally.finish();
}

} // namespace station
