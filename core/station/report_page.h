// The shift report's page: what a supervisor sees of a line's range of
// time, as typed figures, and the one self-contained HTML file that shows
// them (charts drawn in the browser from chart definitions, the data
// inline, nothing fetched).
//
// The page computes nothing: whoever fills a ReportPage (the line's report
// and a few binned queries of the store) decides every figure, and the page
// only shows it. Shares are from 0 to 1; times are UTC; cycle times are in
// milliseconds. A figure that does not exist (a yield of no units) is
// std::nullopt and shows as "-".
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <QtGlobal>
#include <map>
#include <optional>
#include <vector>

namespace station {

enum class Language { English, SimplifiedChinese };

// One bar of a histogram: the values from `lower` up to `lower + width`.
struct HistogramBin {
    double lower = 0;
    double width = 0;
    qint64 count = 0;
};

// One point of a run chart: a value at a time (ms since the epoch, UTC).
struct RunPoint {
    qint64 timeMs = 0;
    double value = 0;
};

// One entry of a failure Pareto, most frequent first: a step's or a
// measurement's name, how many failed runs name it, and the share of all of
// the chart's failures that it and every entry before it make.
struct ParetoEntry {
    QString name;
    qint64 count = 0;
    double cumulativeShare = 0;
};

// The key pool's rows, as `keys status` counts them.
struct KeyPoolFigures {
    qint64 free = 0;
    qint64 claimed = 0;
    qint64 used = 0;
    qint64 failed = 0;
};

// The line's figures over the whole range, as `station report` gives them.
struct ReportHeader {
    QDateTime from, until;       // the range shown; invalid when open at that end
    qint64 units = 0;      // physical units (runs sharing a serial are one)
    qint64 passed = 0;     // runs
    qint64 failed = 0;     // runs
    qint64 retests = 0;    // runs that were not their unit's first
    std::optional<double> firstPassYield; // share of first runs that passed
    std::optional<double> yield;          // share of units whose last run passed
    std::optional<double> unitsPerHour;   // runs an hour
    std::optional<KeyPoolFigures> keys;   // none: the store keeps no key pool
};

// One hour of the range (its start, UTC): the units whose first run began in
// it, how many of those passed at their first run, and that share.
struct HourFigures {
    QDateTime hour;
    qint64 units = 0;
    qint64 passed = 0;
    std::optional<double> firstPassYield;
};

// A station's cycle times: a histogram (bins in ms) with its p50 and p90
// (nearest rank, see statistics.h).
struct StationCycles {
    QString station;
    std::vector<HistogramBin> bins;
    std::optional<double> p50Ms, p90Ms;
};

// One measurement of the plan: its limits where it has them, its figures,
// a histogram of its values and its values over time (at most a few
// hundred points: see runChartOf()).
struct MeasurementChart {
    QString name;                     // "rx.v_freq_hz"
    QString unit;                     // "Hz"; may be empty
    std::optional<double> low, high;  // the plan's limits
    std::optional<double> mean, sd;   // of every value in the range
    std::optional<double> cpk;        // none without a limit or a spread
    std::vector<HistogramBin> bins;
    std::vector<RunPoint> runChart;
};

// A row of the stations' table.
struct StationRow {
    QString station;
    qint64 units = 0;
    std::optional<double> yield, firstPassYield;
    std::optional<double> cycleP50Ms, cycleP90Ms;
    std::optional<double> unitsPerHour;
};

// Everything the page shows. `title` names the line or its store (shown as
// given); `writtenAt` is when the figures were taken (the live page's clock).
struct ReportPage {
    QString title;
    QDateTime writtenAt;
    ReportHeader header;
    std::vector<HourFigures> hours;
    std::vector<ParetoEntry> failedSteps;
    std::vector<ParetoEntry> failedMeasurements;
    std::vector<StationCycles> cycles;
    std::vector<MeasurementChart> measurements;
    std::vector<StationRow> stations;
};

// ---- Filling one: the few sums a report needs beyond its counts ----------

// Most frequent first (equal counts by name), each with its cumulative share.
std::vector<ParetoEntry> paretoEntriesOf(const std::map<QString, qint64> &counts);

// `binCount` bins of equal width from the smallest value to the largest
// (a single value, or all equal: one bin of width 1 around it); {} -> {}.
std::vector<HistogramBin> histogramOf(const std::vector<double> &values, int binCount);

// At most `maxPoints` points: the range of time cut into that many equal
// slices, each slice's points by their mean at their mean time (a drift
// shows, single outliers are averaged). Fewer points are kept as they are,
// sorted by time.
std::vector<RunPoint> runChartOf(std::vector<RunPoint> points, std::size_t maxPoints);

// A measurement's figures from its values: mean, sample standard
// deviation, Cpk against the limits it has (one-sided with one), the
// histogram and the run chart as above.
MeasurementChart measurementOf(const QString &name, const QString &unit, std::optional<double> low,
                                 std::optional<double> high, const std::vector<RunPoint> &values,
                                 int binCount = 30, std::size_t maxPoints = 300);

// ---- The page ----------------------------------------------------------------

// One HTML file, UTF-8, that opens without a network: the chart library
// inline, the data as JSON, the chart definitions; its texts in
// `language`. With `reload` above zero the page reloads itself on that
// period (a browser on the line, the file rewritten by writeReportPage()).
// Any text of the data (a station's or a measurement's name) is shown as
// text, never read as markup or script.
QByteArray renderReportPage(const ReportPage &page, Language language,
                            std::chrono::seconds reload = std::chrono::seconds(0));

// Written whole beside `path`, synced and renamed over it, so a browser
// reloading it meets the old page or the new one, never half of one; `why`
// says what failed.
bool writeReportPage(const QString &path, const QByteArray &page, QString *why);

// The page's texts in `language`, each of the catalogue's context
// "station::ReportPage"; English for any it has no translation of.
QString reportPageText(const char *english, Language language);

// Every text the page may show, in English (what the catalogue must cover).
QStringList reportPageTexts();

} // namespace station
