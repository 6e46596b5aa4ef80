// The line's report: what a store's unit runs add up to over a range of
// time, as one typed record that every front end renders (`uvccap station
// report`, the station window). Each store kind computes it its own way: a
// database store lets the database count (aggregates and percentiles in
// SQL, never a unit's record read into the program); the folder store reads
// its record file line by line and keeps only what the figures need.
//
// Which runs are one unit is the rule of firstRunOfEachUnit
// (core/station/statistics.h): runs that share a serial number, the one a
// unit came with or the one it left with.
#pragma once

#include "core/station/failure.h"
#include "core/station/sql_store.h"

#include <QDateTime>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace station {

class Store;
class FolderStore;
class SqlStore;

// The runs a report counts: those that started at `since` or later and
// before `until`; either end open when unset. Both UTC.
struct ReportRange {
    std::optional<QDateTime> since;
    std::optional<QDateTime> until;
    // One plant's runs alone (a headquarters store holds several); empty:
    // every plant's.
    QString plant;

    bool holds(const QDateTime &started) const
    {
        return (!since || started >= *since) && (!until || started < *until);
    }
};

// The figures of a set of runs: the whole line's, or one station's.
struct RunFigures {
    qint64 units = 0;           // distinct units with a run in the range
    qint64 runs = 0;
    qint64 passed = 0;          // runs
    qint64 failed = 0;          // runs
    qint64 firstRuns = 0;       // runs that were their unit's first on the line
    qint64 firstRunsPassed = 0;
    qint64 retests = 0;         // every other run (its unit's first may lie before the range)
    qint64 unitsLastPassed = 0; // units whose last run in the range passed
    // The time the station(s) ran units: each station's runs joined where
    // they overlap, summed over stations. Not the wall-clock range, which
    // holds nights and pauses.
    double busyMs = 0;
    // Nearest rank (statistics.h's percentile): a cycle some unit took.
    std::optional<double> cycleP50, cycleP90;

    // First runs that passed, of the first runs; none without one.
    std::optional<double> firstPassYield() const;
    // Units whose last run passed, of the units; none without a unit.
    std::optional<double> yield() const;
    // Runs (retests included) per hour of busy time.
    std::optional<double> unitsPerHour() const;
};

struct StationFigures {
    QString station; // the station's name (its host's name where the run had none)
    QString host;    // the host it ran on (the first by name, when one name ran on several)
    RunFigures figures;
    // As the line's below, of this station's runs.
    std::map<QString, qint64> failedByStep;
    std::map<QString, qint64> failedByMeasurement;
};

struct CountOf {
    QString name;
    qint64 count = 0;
};

// Failed runs that the line's own means failed (the store down or refusing,
// no key left, the serial numbers run out, the record not kept), kept apart
// from the product's failures.
struct LineMeansFailures {
    qint64 runs = 0;
    std::map<QString, qint64> byKind;      // the record's failure kind: "store", "record"
    std::map<QString, qint64> byStoreKind; // a "store" failure's store kind: "no_key_left", "serials_exhausted", ...
};

// One measurement over the range: its numeric values' statistics against
// its limits. A measurement whose limits changed in the range has an entry
// per set of limits.
struct MeasurementFigures {
    QString name;
    std::optional<double> low, high;
    QString expected;    // an exact expected value, as text; empty for a range
    qint64 runs = 0;     // runs that measured it
    qint64 n = 0;        // of them, those with a numeric value
    qint64 fails = 0;    // runs with it out of its limits
    std::optional<double> mean, sd, min, max;

    // min(high - mean, mean - low) / (3 sd): only with both limits and a
    // spread to divide by.
    std::optional<double> cpk() const;
};

// A plant's runs, as headquarters counts them apart.
struct PlantFigures {
    QString plant;
    qint64 runs = 0, passed = 0, firstRuns = 0, firstRunsPassed = 0;
    std::optional<double> firstPassYield() const
    {
        return firstRuns ? std::optional<double>(double(firstRunsPassed) / double(firstRuns)) : std::nullopt;
    }
};

struct LineReport {
    ReportRange range;
    RunFigures line;
    // By plant: filled on a headquarters store, or for one plant's report.
    std::vector<PlantFigures> plants;
    std::vector<StationFigures> stations;      // by name
    // Every failed run by the step it failed at ("(none)" without one), and
    // by each measurement out of its limits: by name.
    std::map<QString, qint64> failedByStep;
    std::map<QString, qint64> failedByMeasurement;
    // The product's failures (the line's own means left out), most first;
    // equal counts by name.
    std::vector<CountOf> stepPareto;
    std::vector<CountOf> measurementPareto;
    LineMeansFailures lineMeans;
    std::vector<MeasurementFigures> measurements; // by name, then limits
    KeyCounts keys;
    std::vector<SerialRange> serialRanges;
    std::vector<SerialsLeft> serialsLeft; // by prefix
    // Lines of a record file that are no record (one torn by a power cut):
    // passed over, and said.
    qint64 unreadableRecords = 0;
};

// Whether a failed run's kind (the record's failure kind name) is of the
// line's own means rather than of the product.
bool isLineMeansFailure(const QString &failureKind);

// The report of `store` over `range`, or nullopt with the failure when the
// store cannot be read. The overload on Store takes the store's own kind.
std::optional<LineReport> lineReport(FolderStore &store, const ReportRange &range, Failure *failure);
std::optional<LineReport> lineReport(SqlStore &store, const ReportRange &range, Failure *failure);
std::optional<LineReport> lineReport(Store &store, const ReportRange &range, Failure *failure);

// Sorted for a Pareto chart: most first, equal counts by name.
std::vector<CountOf> paretoOf(const std::map<QString, qint64> &counts);

} // namespace station
