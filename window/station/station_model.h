// What the operator's station screen says, apart from its widgets: the state
// (READY, RUNNING, PASS, FAIL, STOPPED), the banners, the unit on the fixture
// and the board scanned ahead, the steps, the counts, and what each key press,
// scan and engine event does to them. The view turns it into words and
// widgets; the model holds no text of its own but what came from the plan,
// the scan and the engine.
#pragma once

#include "core/station/engine.h"
#include "core/station/plan_problem.h"
#include "core/station/failure.h"
#include "core/station/scan.h"
#include "core/station/supervisor.h"
#include "core/station/unit_record.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace stationview {

enum class State {
    NotReady, // the plan or the device cannot be used: nothing starts
    Ready,    // waiting for the operator or for a unit
    Running,  // a unit is on its way through the plan
    Pass,     // the unit on the fixture passed
    Fail,     // the unit on the fixture failed
    Stopped,  // the line was stopped (asked, or the station could not go on)
};

// What READY waits for.
enum class Prompt {
    ConnectUnit, // the next unit on the fixture (or a key press, a scan-less plan)
    ScanBoard,   // the board's scan
    NoUnit,      // a key press found no unit on the fixture (`noUnitText()`: the connect's text)
    TakeOff,     // the last unit is still on the fixture (its verdict made way for the next board's scan)
};

enum class BannerKind {
    CloseRefused,       // a close asked while a unit runs
    ClosingAfterUnit,   // a stop signal mid-unit: the view closes at its end
    StopsAfterUnit,     // the line's Stop asked mid-unit (`writing`: during a firmware write)
    LineStopping,       // the line's Stop asked between units
    ScanRefused,        // `detail`: why
    AlreadyPassed,      // a key press on a unit that passed and is still on the fixture (`detail`: its serial)
    LineStopped,        // the operator stopped the line
    StationStopped,     // the record or the store failed: `detail` says how
    CannotStart,        // the plan's `problems`
    DeviceBusy,         // the device's lock refused (`busy`: held by another program): `detail`
    KioskCloseRefused,  // a close asked in full screen
};

// What an operator may not do alone where the plan holds a supervisor's PIN.
enum class Guarded {
    StopLine,    // the Stop of a line that starts each unit by itself
    Close,       // closing the view
    LeaveKiosk,  // leaving full screen
    ResetCounts, // setting the shift's counts back to nothing
    TestAgain,   // testing again a unit that has passed and is still on the fixture
};

// The supervisor's PIN asked for in the view: the action it unlocks, the
// wrong PINs given, and the wait after each before the next is taken. The
// wait's length is decided here; the view runs it on a timer and says when
// it is over.
class PinGate {
public:
    // The wait after the `wrong`-th wrong PIN in a row: 1 s, 2 s, 4 s ...
    // up to 30 s.
    static int delayMs(int wrong);

    enum class Answer {
        Right,    // the action goes ahead
        Wrong,    // counted; input is refused for `delayMs(wrongPins())`
        NotAPin,  // not 4 to 12 digits: nothing counted
        Refused,  // asked during the wait: nothing counted
    };

    void open(Guarded action) { m_asked = action; }
    void close() { m_asked.reset(); }
    bool isOpen() const { return m_asked.has_value(); }
    const std::optional<Guarded> &asked() const { return m_asked; }
    Answer enter(const station::SupervisorPin &kept, const QString &text);
    // The view's timer ran out: the next PIN is taken.
    void waitOver() { m_waiting = false; }
    bool waiting() const { return m_waiting; }
    int wrongPins() const { return m_wrong; }
    // The wait running now (after the last wrong PIN).
    int currentDelayMs() const { return m_wrong > 0 ? delayMs(m_wrong) : 0; }

private:
    std::optional<Guarded> m_asked;
    int m_wrong = 0;
    bool m_waiting = false;
};

struct Banner {
    BannerKind kind = BannerKind::LineStopping;
    QString detail; // the engineer's, in English where it came from the core
    QVector<station::PlanProblem> problems;
    bool writing = false;
    // StationStopped: what failed, as the words are chosen by
    station::FailureKind failure = station::FailureKind::None;
    // DeviceBusy: another program holds the device (else no lock could be made)
    bool busy = false;
    // ScanRefused: the value refused, and the plan's scan it was refused by
    // (its label in the view's language)
    QString scan;
    station::ScanPlan scanPlan;
    // About the unit on the fixture: it goes when that unit ends.
    bool aboutUnit = false;
};

// A step's row: idle before it runs, running, then its outcome and time.
struct StepRow {
    QString step;
    bool running = false;
    std::optional<station::StepOutcome> outcome;
    double durationMs = 0;
};

// One run of a unit, as the counts take it.
struct Run {
    QString serialBefore;
    QString serial;
    bool passed = false;
};

// Runs that share a serial number (the one a unit came with or the one it
// left with) are one unit; a run with neither is a unit of its own.
struct Counts {
    int units = 0;
    int runs = 0;
    int passed = 0;  // runs
    int failed = 0;  // runs
    int retests = 0; // runs after a unit's first
    std::optional<double> firstPassYield; // of units' first runs, 0 to 1
    std::optional<double> yield;          // units whose last run passed, 0 to 1
};

Counts countRuns(const std::vector<Run> &runs);

// The unit on the fixture, or the one under test: what is known of it.
struct UnitOnFixture {
    QString board;  // its scan; empty without one
    QString serial; // empty until known
    std::optional<bool> passed; // once it has ended
    QString failedStep;
    QString error; // the engineer's detail, in English
    station::UnitFailure failure; // what the operator is told
};

// What the view asks the widgets and the engine to do after an action.
enum class Command {
    None,
    RunUnit,    // one unit, with `scan()` for a plan with a scan
    StartLine,  // the line that starts each unit by itself
    StopLine,   // ask the running line to stop between units
    GiveScan,   // pass `scan()` to the running line for the next unit
    CheckAgain, // read the plan and reach the store again
    Close,      // close the view now
    AskPin,     // show the supervisor's PIN panel (`pin().asked()` says for what)
    PinWait,    // a wrong PIN: the panel takes none for `pin().currentDelayMs()`
    LeaveKiosk, // leave full screen
    CountsReset, // the shift's counts are back to nothing: so is its list of units
};

enum class Key { Space, Enter, StartButton };

// Whether a close may go ahead.
enum class CloseAnswer { Accept, Refuse, Later };

class StationModel {
public:
    struct Setup {
        bool autoStart = false;
        std::optional<station::ScanPlan> scan;
        QVector<station::PlanProblem> problems; // empty: the plan can run
        QStringList steps;    // the step table's names, in order
        std::optional<station::SupervisorPin> supervisor; // what guarded actions ask for
    };

    // A plan read (again): NOT READY with its problems, else READY.
    void planRead(const Setup &setup);
    // The device's lock is held elsewhere (`busy`), or none could be made:
    // nothing was started. `why` is the engineer's detail.
    void deviceBusy(bool busy, const QString &why);

    // Space, Enter or the Start (Stop) button; `field` is the scan field's
    // text, taken for a plan with a scan where the key starts a unit.
    Command press(Key key, const QString &field = QString());
    // The scan field's Enter (a scanner's).
    Command scanned(const QString &field);
    // A window close: refused mid-unit, later (once the engine has seen the
    // stop) while the line only waits.
    CloseAnswer closeAsked();
    // SIGINT or SIGTERM: stop and close, at once or once the unit has ended.
    Command stopAndClose();

    // Full screen: a close is refused until it is left.
    void setKiosk(bool kiosk) { m_kiosk = kiosk; }
    bool kiosk() const { return m_kiosk; }
    // The "Leave full screen" action.
    Command leaveKiosk();
    // The "Reset counts" action.
    Command resetCounts();
    // The "Test again" action: the unit that passed and is still on the
    // fixture is tested again (a retest).
    Command testAgain();
    bool canTestAgain() const;
    // The PIN panel: the PIN (or whatever was typed into it), its Cancel or
    // Escape, and the end of the wait after a wrong PIN.
    Command pinEntered(const QString &text);
    void pinCancelled();
    void pinWaitOver() { m_pin.waitOver(); }
    const PinGate &pin() const { return m_pin; }
    // The last PIN given was not one (4 to 12 digits): said in the panel.
    bool lastWasNotAPin() const { return m_notAPin; }
    bool guarded() const { return m_setup.supervisor.has_value(); }

    // The widgets or the engine started the line (false: it could not).
    void lineLaunched(bool loop);
    void unitStarted();
    void serialKnown(const QString &serial);
    void stepStarted(const QString &step);
    void stepProgress(int percent);
    void stepEnded(const QString &step, station::StepOutcome outcome, double durationMs);
    void unitEnded(const station::UnitRecord &record);
    void waiting(station::Wait wait);
    void lineEnded(const station::Failure &failure, const QString &noUnit);
    // Where a key starts each unit: the unit that passed has been taken off.
    void fixtureEmptied();
    // The engine began a firmware write (or ended it).
    void writing(bool running) { m_writing = running; }

    State state() const { return m_state; }
    Prompt prompt() const { return m_prompt; }
    QString noUnitText() const { return m_noUnit; }
    const std::vector<Banner> &banners() const { return m_banners; }
    bool hasBanner(BannerKind kind) const;
    const std::vector<StepRow> &steps() const { return m_rows; }
    // The step running, from 1; 0 before the first.
    int stepNumber() const { return m_stepNumber; }
    QString currentStep() const { return m_currentStep; }
    // The unit under test, or the one whose verdict is up.
    const std::optional<UnitOnFixture> &unit() const { return m_unit; }
    // A board scanned for the unit after this one.
    QString nextBoard() const { return m_nextBoard; }
    Counts counts() const { return countRuns(m_runs); }
    // The unit's progress, 0 to 100, never going back within a unit.
    int percent() const { return m_percent; }
    // The unit's time left from this session's unit times; none before a
    // unit has ended or once the unit has run past them.
    std::optional<qint64> secondsLeft(qint64 elapsedMs) const;

    bool canRun() const { return m_setup.problems.isEmpty(); }
    bool autoStart() const { return m_setup.autoStart; }
    bool hasScan() const { return m_setup.scan.has_value(); }
    QString scanLabel() const { return m_setup.scan ? m_setup.scan->label : QString(); }
    const std::optional<station::ScanPlan> &scanPlan() const { return m_setup.scan; }
    bool lineActive() const { return m_lineActive; }
    bool unitRunning() const { return m_inUnit; }
    bool stopAsked() const { return m_stopAsked; }
    // A close is waiting for the line's end.
    bool closing() const { return m_closeAsked; }
    // A unit that passed is on the fixture (where a key starts each unit:
    // until it is seen taken off).
    bool passedOnFixture() const { return m_passedOnFixture; }
    // The scan the last command carries.
    QString scan() const { return m_scan; }

    // The Start button: its word (Stop while a line that starts by itself
    // runs) and whether it takes a press.
    bool startIsStop() const { return m_setup.autoStart && m_lineActive; }
    bool startEnabled() const;
    // The scan field takes a scan.
    bool scanEnabled() const;

private:
    void show(State state);
    void clearSteps();
    void addBanner(Banner banner);
    void dropBanner(BannerKind kind);
    void dropUnitBanners();
    // The field's text checked against the plan's scan: the value, or
    // nullopt with the refusal shown.
    std::optional<QString> acceptScan(const QString &field);
    void toReady(Prompt prompt);
    // READY's prompt when nothing else is asked of the operator.
    Prompt idlePrompt() const;
    void beginUnit(const QString &board);
    // The action itself, once allowed.
    Command perform(Guarded action);
    // Asks for the PIN where the plan has one, else does it.
    Command guard(Guarded action);
    Command stopLine();

    Setup m_setup;
    State m_state = State::NotReady;
    Prompt m_prompt = Prompt::ConnectUnit;
    QString m_noUnit;
    std::vector<Banner> m_banners;
    std::vector<StepRow> m_rows;
    int m_stepNumber = 0;
    QString m_currentStep;
    std::optional<UnitOnFixture> m_unit;
    QString m_nextBoard;
    QString m_runningBoard; // the scan of the unit started by a key
    std::vector<Run> m_runs;
    std::vector<double> m_cycles;
    int m_percent = 0;
    bool m_lineActive = false;
    bool m_loop = false;
    bool m_inUnit = false;
    bool m_stopAsked = false;
    bool m_closeAsked = false;
    bool m_writing = false;
    bool m_passedOnFixture = false;
    bool m_kiosk = false;
    bool m_closeUnlocked = false;
    bool m_notAPin = false;
    PinGate m_pin;
    QString m_scan;
};

} // namespace stationview
