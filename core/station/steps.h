// The steps every unit goes through, as one table: each entry its name, the
// words a front end shows for it, why it does not run for a plan (the one
// place those skip rules live), what it will do under a plan (for --check),
// and its run function over the unit's context. Adding a step is one entry.
#pragma once

#include "core/station/failure.h"

#include "core/station/plan.h"
#include "core/station/store.h"
#include "core/station/unit_record.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace station {

class Listener;
class StopControl;
struct RunOptions;

// What one unit's steps share: the line's parts, and what earlier steps
// learnt of the unit, each set by the step named beside it.
struct UnitContext {
    UnitContext(const StationPlan &p, const RunOptions &o, Listener &l, StopControl &s, Store &st, UnitRecord &r)
        : plan(p), options(o), listener(l), stop(s), store(st), record(r)
    {
    }

    const StationPlan &plan;
    const RunOptions &options;
    Listener &listener;
    StopControl &stop;
    Store &store;
    UnitRecord &record; // versions, serial, key, measurements: filled as the steps go

    bool open = false;    // the device is open (connect, check; closed by reboot)
    QString serialBefore; // connect: the serial number the unit came with ("" when unread)
    // connect: the store's word on a unit that came with this line's prefix
    // (a retest); nullopt for a new unit.
    std::optional<SerialStatus> retest;
    QString givenSerial; // serial: the number this run gave the unit
    Failure storeFailure; // why the store failed the unit: the line cannot go on
};

// What a step did: done, skipped (not needed), or failed, with a text and
// the kind of the failure.
struct StepResult {
    StepOutcome outcome = StepOutcome::Done;
    QString text;
    UnitFailure failure;

    static StepResult done(const QString &text = QString()) { return {StepOutcome::Done, text, {}}; }
    static StepResult skipped(const QString &why) { return {StepOutcome::Skipped, why, {}}; }
    static StepResult failed(UnitFailureKind kind, const QString &text) { return {StepOutcome::Failed, text, {kind, {}, {}}}; }
    static StepResult failed(const UnitFailure &failure, const QString &text) { return {StepOutcome::Failed, text, failure}; }
};

struct Step {
    const char *name;  // as the record writes it: "mcu_update"
    const char *words; // as the operator's view shows it ("MCU firmware"), in English: the view translates
    // It writes to the unit (or spends a serial number or key): a station
    // stopped in it leaves a unit that must be accounted for.
    bool writesUnit;
    // Why the step does not run for `plan` ("not in the plan"); empty when it runs.
    QString (*notRun)(const StationPlan &plan);
    // What it does to a unit under `plan`, when it runs.
    QString (*planned)(const StationPlan &plan);
    StepResult (*run)(UnitContext &unit);
};

// Every step once, in the order a unit goes through them under a plan that
// measures before the serial number (the default).
const std::vector<Step> &stepTable();

// The steps in the order a unit goes through them under `plan`: the table's,
// with the measurements moved after the final check where the plan says
// "measure": "after_reboot".
std::vector<const Step *> stepsFor(const StationPlan &plan);

// The step of that name; nullptr for none.
const Step *findStep(const QString &name);

// The name a unit's record gives as its failed step when every step went
// well but the record itself could not be kept.
QLatin1String recordStepName();

// The words for a failed step's name, in English: the table's, "unit record"
// for the record, the name itself for one not known.
const char *stepWordsFor(const QString &name);

// The steps' names, in order.
QStringList stepNames();

// What each step will do to a unit under this plan, one line per step ("step
// what"), without touching a device.
QStringList planSteps(const StationPlan &plan);

} // namespace station
