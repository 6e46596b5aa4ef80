// The station engine: takes each unit on the fixture through the plan's steps
// from connect to PASS or FAIL, appends its record, and in a loop waits for the
// next unit. It tells a listener what happens and never prints or reads the
// terminal, so every front end (the command line, an operator's window) runs
// the same station and renders it its own way.
#pragma once

#include "core/station/plan.h"
#include "core/station/store.h"
#include "core/station/unit_record.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace station {

enum class Wait {
    FirstUnit, // the line started before its first unit is on the fixture
    UnitAway,  // a unit has ended: waiting for it to be taken away
    NextUnit,  // waiting for the next unit to arrive
    Scan,      // a unit is on the fixture: waiting for its board's scan
};

class Listener {
public:
    virtual ~Listener() = default;
    // The record's last line was torn (a station stopped while writing it); it
    // has been moved to `movedTo`, beside the record.
    virtual void tornRecord(const QString & /*movedTo*/) {}
    // Keys claimed by stations that stopped before confirming their burn, with
    // the serial numbers they stay bound to.
    virtual void unconfirmedKeys(const std::vector<BoundKey> & /*keys*/) {}
    // Unit runs the store (or the record) could not take when they ended,
    // kept in `path`, have been sent on at this start.
    virtual void unsentRecordsSent(int /*count*/, const QString & /*path*/) {}
    virtual void unitStarted(int /*number*/) {}
    virtual void stepStarted(const QString & /*step*/) {}
    // A firmware write's progress within its step: the percent (-1 unknown)
    // and the window's text of the moment.
    virtual void progress(int /*percent*/, const QString & /*text*/) {}
    virtual void stepEnded(const QString & /*step*/, StepOutcome, qint64 /*durationMs*/, const QString & /*text*/) {}
    // The unit's serial number as it stands: read at connect, then the one
    // the serial step gave it.
    virtual void serialKnown(const QString & /*serial*/) {}
    // The unit's record, as appended to the record.
    virtual void unitEnded(int /*number*/, const UnitRecord & /*record*/) {}
    virtual void waiting(Wait) {}
    virtual void waitEnded() {}
};

// How a front end asks the line to stop: between units, never in a step.
class StopControl {
public:
    virtual ~StopControl() = default;
    // The engine says when a firmware write begins and ends (a stop asked
    // meanwhile waits for the unit's end all the same; a front end may say so).
    virtual void writing(bool /*running*/) {}
    // Whether the front end has asked the line to stop.
    virtual bool stopRequested() const = 0;
    // In a loop on a plan with a scan, before each unit: blocks until the
    // front end has the board's scan, true with it in `scan`; false when a
    // stop came first (or the front end takes no scans).
    virtual bool nextScan(QString * /*scan*/) { return false; }
};

struct RunOptions {
    bool loop = false;        // unit after unit until a stop or `units`
    int units = 0;            // with `loop`: stop after this many (0: no limit)
    bool forceUpdate = false; // write the firmware even where the unit reports the expected version
    // Without `loop`, for a plan with a scan: the board's label as scanned.
    // In a loop each unit's scan comes from StopControl::nextScan.
    QString scan;
};

struct Summary {
    int units = 0;
    int passed = 0;
    std::map<QString, int> failedBySteps;
    double medianCycleMs = 0;
    double unitsPerHour = 0;

    QJsonObject toJson() const;
};

struct LineResult {
    std::vector<UnitRecord> records; // every unit's record, in order
    Summary summary;
    Failure failure;    // when the record or the store failed: the line stopped there
    QString noUnit;     // without `loop`: no unit on the fixture (the connect's text); nothing was run
};

class RunJournal;

// Runs the line: the caller holds the device's lock.
class Engine {
public:
    Engine(const StationPlan &plan, const RunOptions &options, Listener &listener);
    ~Engine();

    // Opens the plan's store, moves a torn last record line aside and lists
    // the keys claimed and never confirmed (both reported to the listener);
    // false with the failure when the store or the record cannot be used.
    bool prepare(Failure *failure);
    // Unit after unit (one without `loop`) until `stop` asks, between units.
    LineResult run(StopControl &stop);

private:
    // The unit's record to the store and the record file; what the store
    // cannot take goes to the unsent file and the unit is no PASS (`record`
    // then says it failed at "record").
    bool recordUnit(UnitRecord &record, RunJournal &journal, Failure *failure);
    // The runs kept in the unsent file sent on to the store (or the record),
    // and the file removed.
    bool sendUnsentRecords(Failure *failure);

    const StationPlan &m_plan;
    RunOptions m_options;
    Listener &m_listener;
    std::unique_ptr<Store> m_store;
    int m_lastUnit = 0; // the record's last unit number when the line started
};

// Where the runs go that the store (or the record) could not take: beside
// the record, "RECORD.unsent", one JSON line each ({"missing", "record"});
// a plan with a store and no record keeps them beside the plan, in
// "station-record.jsonl.unsent".
QString unsentRecordsPath(const StationPlan &plan);

enum class TornRecord {
    None,   // no record, or its last line is whole
    Moved,  // a torn last line was moved aside (`movedTo`)
    Failed, // the record could not be read or the line not moved (`error`)
};

// The `unit` of the record's last unit line (0 when there is none), read
// back from the file's end: the next start of the line counts on from it, so
// that a record's unit numbers never repeat. nullopt with `error` when the
// record cannot be read.
std::optional<int> lastUnitInRecord(const QString &path, QString *error);

// Moves a torn last line of the record (a station that died while appending)
// to a file beside it, "RECORD.torn-<UTC time>", so that every line left is
// whole. Earlier lines are never touched.
TornRecord moveAsideTornRecord(const QString &path, QString *movedTo, QString *error);

} // namespace station
