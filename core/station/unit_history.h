// A unit's history and the line's export: each run of a unit as the store
// kept it, read from a database store or a folder store's record file.
#pragma once

#include "core/station/failure.h"
#include "core/station/unit_record.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace station {

class Store;
struct ReportRange;

// One run of a unit: its record (steps, measurements, the key it was given)
// with what the store knows beside it.
struct UnitRun {
    UnitRecord record;
    QString board;    // the board's scan; empty when none was taken
    bool retest = false; // an earlier run shares one of its serial numbers
    // The key's state in the store now ("used", "failed", "scrapped",
    // "voided", ...); empty where the store does not keep its keys' states.
    QString keyState;
    QString plant; // the plant that tested it; empty in a folder store
};

// The run as `unit history --json` and the jsonl export give it: never a
// key's bytes.
QJsonObject unitRunJson(const UnitRun &run);

// Gets each run in turn; false stops the reading (the caller's write failed).
using RunSink = std::function<bool(const UnitRun &)>;

// Every run of the unit that `serialOrBoard` names (a serial number it came
// with or left with, or its board's scan), oldest first. Runs that share a
// serial number are one unit. Empty when none; nullopt with the failure.
std::optional<std::vector<UnitRun>> unitHistory(Store &store, const QString &serialOrBoard, Failure *failure);

// The measurement names of the runs in `range`, sorted.
std::optional<QStringList> exportMeasurementNames(Store &store, const ReportRange &range, Failure *failure);

// Every run in `range`, oldest first, handed to `sink` as it is read: never
// all of them at once. False with the failure when the store failed.
bool exportRuns(Store &store, const ReportRange &range, const RunSink &sink, Failure *failure);

} // namespace station
