/*
 * Brings a line's report and its chart data together into the one page that is rendered.
 * lineReport picks the computation for the store's kind and fills both parts; reportPageOf then
 * joins them by station name and by measurement name, computing the yields and rates from the
 * report's counts. binsFrom turns bare counts per bin index into drawable bins.
 */
#include "core/station/report_charts.h"

#include "core/station/folder_store.h"
#include "core/station/sql_store.h"

#include <algorithm>

namespace station {

std::vector<HistogramBin> binsFrom(double low, double high, int count, const std::map<int, qint64> &counts)
{
    if (counts.empty() || count < 1)
        return {};
    // All values equal leave no width to divide, so every count goes into one bin of width 1
    // around the value: 5 gives a bin from 4.5 to 5.5.
    if (!(high > low)) {
        qint64 all = 0;
        for (const auto &bin : counts)
            all += bin.second;
        return {HistogramBin{low - 0.5, 1, all}};
    }
    const double width = (high - low) / count;
    std::vector<HistogramBin> bins(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        bins[std::size_t(i)] = HistogramBin{low + i * width, width, 0};
    // From 0 to 10 in 5 bins each is 2 wide. An index of 5 or more goes into bin 4 and a negative
    // one into bin 0, so no count is lost at the edges.
    for (const auto &[index, n] : counts)
        bins[std::size_t(std::clamp(index, 0, count - 1))].count += n;
    return bins;
}

std::optional<LineReport> lineReport(Store &store, const ReportRange &range, Failure *failure, ReportCharts *charts)
{
    // Folders come before the null test because their overload takes null charts itself. Other
    // stores without charts go to the three-argument overload.
    if (auto *folders = dynamic_cast<FolderStore *>(&store))
        return lineReport(*folders, range, failure, charts);
    if (!charts)
        return lineReport(store, range, failure);
    if (auto *sql = dynamic_cast<SqlStore *>(&store))
        return lineReport(*sql, range, failure, charts);
    *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("the store %1 gives no charts").arg(store.name()));
    return std::nullopt;
}

ReportPage reportPageOf(const LineReport &report, const ReportCharts &charts, const QString &title,
                        const QDateTime &writtenAt)
{
    ReportPage page;
    page.title = title;
    page.writtenAt = writtenAt.toUTC();
    ReportHeader &h = page.header;
    if (report.range.since)
        h.from = report.range.since->toUTC();
    if (report.range.until)
        h.until = report.range.until->toUTC();
    const RunFigures &line = report.line;
    h.units = line.units;
    h.passed = line.passed;
    h.failed = line.failed;
    h.retests = line.retests;
    h.firstPassYield = line.firstPassYield();
    h.yield = line.yield();
    h.unitsPerHour = line.unitsPerHour();
    h.keys = KeyPoolFigures{report.keys.free, report.keys.claimed, report.keys.used, report.keys.failed};

    page.hours = charts.hours;
    // Goes back to a map by name, which drops the count order of the report's lists;
    // paretoEntriesOf is given counts alone.
    const auto countsOf = [](const std::vector<CountOf> &pareto) {
        std::map<QString, qint64> counts;
        for (const CountOf &c : pareto)
            counts[c.name] = c.count;
        return counts;
    };
    page.failedSteps = paretoEntriesOf(countsOf(report.stepPareto));
    page.failedMeasurements = paretoEntriesOf(countsOf(report.measurementPareto));

    for (const StationFigures &s : report.stations) {
        const RunFigures &f = s.figures;
        page.stations.push_back({s.station, f.units, f.yield(), f.firstPassYield(), f.cycleP50, f.cycleP90,
                                 f.unitsPerHour()});
        const auto binned = std::find_if(charts.cycles.begin(), charts.cycles.end(),
                                         [&s](const StationCycles &c) { return c.station == s.station; });
        // A station without bins gets no cycle chart but keeps its row in the stations' table.
        if (binned != charts.cycles.end() && !binned->bins.empty())
            page.cycles.push_back({s.station, binned->bins, f.cycleP50, f.cycleP90});
    }

    // A name measured under several limits in the range is one chart: its
    // figures and limits those most of its values were taken under.
    for (const MeasurementSeries &series : charts.measurements) {
        const MeasurementFigures *most = nullptr;
        for (const MeasurementFigures &m : report.measurements)
            if (m.name == series.name && (!most || m.n >= most->n))
                most = &m;
        MeasurementChart chart;
        chart.name = series.name;
        // Without a matching entry the chart keeps its bins and run chart but gets no limits or
        // figures.
        if (most) {
            chart.low = most->low;
            chart.high = most->high;
            chart.mean = most->mean;
            chart.sd = most->sd;
            chart.cpk = most->cpk();
        }
        // For a folder store these hold the name's values under every set of limits, while mean,
        // sd and cpk above come from one set, so the two can differ.
        chart.bins = series.bins;
        chart.runChart = series.runChart;
        page.measurements.push_back(chart);
    }
    return page;
}

} // namespace station
