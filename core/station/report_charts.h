// What the shift report's page shows beyond the line's report: the binned
// figures (first runs per hour, cycle-time and measurement histograms, run
// charts), and the page filled from both. A database store bins in SQL
// (a few rows per bin, never a unit's row read into the program); the folder
// store bins in the one pass over its record that makes the report.
#pragma once

#include "core/station/report.h"
#include "core/station/report_page.h"

namespace station {

// Bins of a station's cycle-time histogram, of a measurement's histogram,
// and at most so many points of a run chart: a page of a million units
// holds no more than these.
constexpr int kCycleBins = 24;
constexpr int kMeasurementBins = 30;
constexpr int kRunChartPoints = 300;

// A measurement's values over the range, whatever its limits were.
struct MeasurementSeries {
    QString name;
    std::vector<HistogramBin> bins;
    std::vector<RunPoint> runChart;
};

struct ReportCharts {
    std::vector<HourFigures> hours;           // by hour; hours without a first run left out
    std::vector<StationCycles> cycles;        // by station name; bins only (p50/p90 are the report's)
    std::vector<MeasurementSeries> measurements; // by name
};

// The report of `store` over `range` with its charts in `charts`, or
// nullopt with the failure.
std::optional<LineReport> lineReport(Store &store, const ReportRange &range, Failure *failure, ReportCharts *charts);
std::optional<LineReport> lineReport(FolderStore &store, const ReportRange &range, Failure *failure,
                                     ReportCharts *charts);
std::optional<LineReport> lineReport(SqlStore &store, const ReportRange &range, Failure *failure,
                                     ReportCharts *charts);
// The charts alone, binned by the database.
std::optional<ReportCharts> reportCharts(SqlStore &store, const ReportRange &range, Failure *failure);

// The page of a report and its charts: `title` names the store, `writtenAt`
// is when the figures were taken.
ReportPage reportPageOf(const LineReport &report, const ReportCharts &charts, const QString &title,
                        const QDateTime &writtenAt);

// `count` bins of equal width from `low` to `high` (one bin of width 1
// around `low` when they are equal), counted from `counts` by bin index:
// the layout histogramOf() gives, from counts a database made.
std::vector<HistogramBin> binsFrom(double low, double high, int count, const std::map<int, qint64> &counts);

} // namespace station
