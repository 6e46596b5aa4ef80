// The station screen's logic without its widgets: a table of what the
// operator and the engine do, and what the screen then says (its word, what
// READY asks, the banners, the unit and the board scanned ahead, the counts,
// the steps shown) and which commands the view was given. The unit's
// progress and time left.
#include "window/station/station_model.h"
#include "window/station/station_view.h"

#include "core/station/steps.h"

#include <QtTest>

#include <functional>

using namespace stationview;

namespace {

// What the view does with a command that starts the engine: the line runs.
struct Screen {
    // The real model, driven straight through its methods. What the view and the engine would tell
    // it comes from the acts below.
    StationModel model;
    // One entry for each command that goes through perform(), and one for each answer that
    // closing() gets, in the order they came. The rows compare the whole list, so a command too
    // many fails a row just as a missing one does.
    QStringList commands;
};

using Act = std::function<void(Screen &)>;
using Script = std::vector<Act>;

// The words the tables' command columns are written in. A new Command needs a case here, or it is
// written down as an empty name.
QString commandName(Command command)
{
    switch (command) {
    case Command::None: return QStringLiteral("none");
    case Command::RunUnit: return QStringLiteral("run");
    case Command::StartLine: return QStringLiteral("start line");
    case Command::StopLine: return QStringLiteral("stop line");
    case Command::GiveScan: return QStringLiteral("give");
    case Command::CheckAgain: return QStringLiteral("check again");
    case Command::Close: return QStringLiteral("close");
    case Command::AskPin: return QStringLiteral("ask pin");
    case Command::PinWait: return QStringLiteral("pin wait");
    case Command::LeaveKiosk: return QStringLiteral("leave kiosk");
    case Command::CountsReset: return QStringLiteral("counts reset");
    }
    // Reached only by a value that is none of the cases. With no default in the switch, a compiler
    // can warn when an enumerator has no case.
    return QString();
}

// Plays the view's part for one command: writes it down, then tells the model that the line was
// launched if the command starts one. The argument is worked out before this body runs, so the
// model has already dealt with the key or scan when its scan() is read here.
void perform(Screen &s, Command command)
{
    // The board goes behind the command's name while the model holds one: RunUnit with AB-120034
    // gives "run AB-120034", and without a board just "run". After a refused scan the model holds
    // none, so the entry is a plain "none".
    QString name = commandName(command);
    if (!s.model.scan().isEmpty())
        name += QLatin1Char(' ') + s.model.scan();
    // Written down before lineLaunched(), which changes the model, so the entry shows the command
    // as it was given.
    s.commands << name;
    if (command == Command::RunUnit)
        s.model.lineLaunched(false);
    else if (command == Command::StartLine)
        s.model.lineLaunched(true);
}

// Six to twenty capitals, digits or hyphens. "AB-120034" fits with nine characters; "ab-12" fails
// twice, by its small letters and by having only five. The list of labels by language is empty, so
// the plain label is what the banners show.
const station::ScanPlan kBoardId{QStringLiteral("Board ID"), QStringLiteral("^[A-Z0-9-]{6,20}$"), {}};

// A pattern as a banner shows it: never broken across lines.
QString unbroken(const char *pattern)
{
    // The pattern is plain ASCII, so each char becomes one QChar and the split below takes no
    // character apart.
    const QString text = QString::fromLatin1(pattern);
    QStringList characters;
    for (const QChar c : text)
        characters << QString(c);
    // U+2060, the word joiner, has no width and forbids a line break where it stands. It goes
    // between the characters only: "^[A" becomes five characters, with none added at either end.
    // The expected banner text must carry the same joiners to compare equal.
    return characters.join(QChar(0x2060));
}

// The supervisor's PIN "4321", its hash made quickly (one round).
station::SupervisorPin supervisorPin()
{
    // The salt and the round count are kept beside the hash, because checking a typed PIN means
    // deriving the hash again with the same two. Change one of them in one place only and the
    // right PIN no longer matches.
    const QByteArray salt("station-model-salt");
    return station::SupervisorPin{1, salt, station::pbkdf2Sha256("4321", salt, 1)};
}

// Builds the act that reads a plan, the first act of each script. The lambda copies its arguments,
// as the other acts with arguments do: the data function has long returned when the test runs the
// script, so a captured reference would dangle.
Act plan(bool autoStart, bool scan, bool supervised = false)
{
    return [=](Screen &s) {
        StationModel::Setup setup;
        setup.autoStart = autoStart;
        if (scan)
            setup.scan = kBoardId;
        // Without this the setup has no supervisor, and the guarded actions go through at once
        // with no PIN panel.
        if (supervised)
            setup.supervisor = supervisorPin();
        setup.steps = station::stepNames();
        s.model.planRead(setup);
        // A line that starts by itself is told to the model directly and not through perform(), so
        // it leaves no entry: those rows' command lists begin with the operator's first action.
        if (autoStart)
            s.model.lineLaunched(true);
    };
}

// A key press, with the text standing in the scan field at that moment. The scripts here leave the
// field empty.
Act press(Key key, const QString &field = QString())
{
    return [=](Screen &s) { perform(s, s.model.press(key, field)); };
}

// A finished scan. Depending on the plan and the state the model answers with a run, a scan to
// give to the running line, or nothing, and perform() writes down which.
Act scanned(const QString &field)
{
    return [=](Screen &s) { perform(s, s.model.scanned(field)); };
}

// What the engine says it is waiting for. It gives no command, so it goes to the model without
// perform().
Act waiting(station::Wait wait)
{
    return [=](Screen &s) { s.model.waiting(wait); };
}

// Drops the model's answer, for the rows that look only at what the screen says after a close. Use
// closing() where the answer itself matters.
Act closeAsked()
{
    return [](Screen &s) { s.model.closeAsked(); };
}

// A close whose answer is written down with the commands.
Act closing()
{
    // The answer is a CloseAnswer and no Command, so it gets words of its own. "closes" here is
    // the window's leave to go, while "close" in the same list is Command::Close.
    return [](Screen &s) {
        switch (s.model.closeAsked()) {
        case CloseAnswer::Accept: s.commands << QStringLiteral("closes"); break;
        case CloseAnswer::Refuse: s.commands << QStringLiteral("stays"); break;
        case CloseAnswer::Later: s.commands << QStringLiteral("closes later"); break;
        }
    };
}

// Text entered in the PIN panel. It need not be a PIN: the command that comes back can be the
// guarded action, the wait after a wrong PIN, nothing, or the start of a unit when the text is a
// board's scan.
Act pin(const QString &typed)
{
    return [=](Screen &s) { perform(s, s.model.pinEntered(typed)); };
}

// Ends the wait after a wrong PIN by hand. No timer runs in these tests, so a script without this
// act stays in the wait for as long as it goes on.
Act waitOver()
{
    return [](Screen &s) { s.model.pinWaitOver(); };
}

Act cancelPin()
{
    return [](Screen &s) { s.model.pinCancelled(); };
}

// Only goes into full screen. The way out is leaveKiosk(), which may have to ask for the PIN
// first.
Act kiosk()
{
    return [](Screen &s) { s.model.setKiosk(true); };
}

// perform() does nothing more for LeaveKiosk than write it down, so the model itself must have
// left full screen by the time it gives the command. The row that closes afterwards depends on
// this.
Act leaveKiosk()
{
    return [](Screen &s) { perform(s, s.model.leaveKiosk()); };
}

Act resetCounts()
{
    return [](Screen &s) { perform(s, s.model.resetCounts()); };
}

Act testAgain()
{
    return [](Screen &s) { perform(s, s.model.testAgain()); };
}

// The line's end; a failure is the store's that went away.
Act lineEnded(const QString &error = QString(), const QString &noUnit = QString())
{
    return [=](Screen &s) {
        // An empty error means an orderly end. The text of a failure becomes its detail, while the
        // banner's words come from the kind. A line that found no unit is no failure: it ends with
        // an empty error and its reason in noUnit.
        s.model.lineEnded(error.isEmpty() ? station::Failure::none()
                                          : station::Failure::of(station::FailureKind::StoreUnreachable, error),
                          noUnit);
    };
}

Act emptied()
{
    return [](Screen &s) { s.model.fixtureEmptied(); };
}

Act started(const QString &serial = QString())
{
    // Brings a unit to the middle of its second step: "connect" done and "serial" running. These
    // are the 2 in the tables' steps column, and ended() relies on "serial" being the step that
    // still runs.
    return [=](Screen &s) {
        s.model.unitStarted();
        // Left out by default, so the unit has no serial number on the screen until its record
        // brings one at the end.
        if (!serial.isEmpty())
            s.model.serialKnown(serial);
        s.model.stepStarted(QStringLiteral("connect"));
        s.model.stepEnded(QStringLiteral("connect"), station::StepOutcome::Done, 3);
        s.model.stepStarted(QStringLiteral("serial"));
    };
}

// The unit's end as the engine reports it; where a key starts each unit its
// line ends with it.
Act ended(const QString &serialBefore, const QString &serial, bool passed)
{
    // Ends the unit that started() began. serialBefore is the number the unit came with and serial
    // the one it leaves with; the counts tell by them whether two runs were the same unit.
    return [=](Screen &s) {
        station::UnitRecord record;
        record.serialBefore = serialBefore;
        record.serial = serial;
        record.passed = passed;
        // The board comes from the model's own unit, so the record agrees with what was scanned.
        // With a plan that asks for no scan the board is empty and the record gets no scan at all.
        if (s.model.unit() && !s.model.unit()->board.isEmpty())
            record.scan = std::make_pair(kBoardId.label, s.model.unit()->board);
        if (!passed) {
            record.failedStep = QStringLiteral("serial");
            record.error = QStringLiteral("Set Serial Number...[Fail]");
        }
        // progressAndTimeLeft() works with this figure: 2000 ms is where its two seconds left come
        // from.
        record.durationMs = 2000;
        // The same order as a real run: the step ends, then the unit with its record, and then,
        // where a key starts each unit, the line.
        s.model.stepEnded(QStringLiteral("serial"), passed ? station::StepOutcome::Done : station::StepOutcome::Failed, 5);
        s.model.unitEnded(record);
        // A line that starts by itself goes on to the next unit, so its scripts add lineEnded()
        // themselves when it is meant to end.
        if (!s.model.autoStart())
            s.model.lineEnded(station::Failure::none(), QString());
    };
}

// Joins two scripts. The first is taken by value, so the shared beginnings such as keyScan and
// autoLine stay as they are and serve row after row.
Script operator+(Script a, const Script &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The action the open PIN panel is for, or an empty string when no panel is open.
QString askedName(const StationModel &m)
{
    // Must come first: asked() is dereferenced below, and it has an action to give only while the
    // panel is open.
    if (!m.pin().isOpen())
        return QString();
    switch (*m.pin().asked()) {
    case Guarded::StopLine: return QStringLiteral("stop");
    case Guarded::Close: return QStringLiteral("close");
    case Guarded::LeaveKiosk: return QStringLiteral("leave kiosk");
    case Guarded::ResetCounts: return QStringLiteral("reset");
    case Guarded::TestAgain: return QStringLiteral("test again");
    }
    return QString();
}

QString promptName(const StationModel &m)
{
    // A prompt is part of READY only. In the other states this gives an empty string, whatever the
    // model's prompt() says, so those rows expect QString().
    if (m.state() != State::Ready)
        return QString();
    switch (m.prompt()) {
    case Prompt::ConnectUnit: return QStringLiteral("connect");
    case Prompt::ScanBoard: return QStringLiteral("scan");
    case Prompt::NoUnit: return QStringLiteral("no unit");
    case Prompt::TakeOff: return QStringLiteral("take off");
    }
    return QString();
}

// Counts the table's rows that are running or have an outcome. The model holds a row for each step
// of the plan from the start, so the size of steps() would not tell whether the last unit's
// results were cleared.
int stepsShown(const StationModel &m)
{
    int shown = 0;
    for (const StepRow &row : m.steps())
        shown += row.running || row.outcome ? 1 : 0;
    return shown;
}

// With no units there is nothing to divide by, so both yields read "-" and not 0.0%. A row whose
// only unit failed does expect 0.0%.
const QString kNoCounts = QStringLiteral("Units 0   Passed 0   Failed 0   Retests 0   First-pass yield -   Yield -");
const QString kOnePassed = QStringLiteral("Units 1   Passed 1   Failed 0   Retests 0   First-pass yield 100.0%   Yield 100.0%");

} // namespace

// Lets a QVariant hold a Script, which addColumn() and QFETCH need. The macro has to stand at
// global scope, so it comes after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Script)

class TestStationModel : public QObject {
    Q_OBJECT
private slots:
    // Each row is a script and the whole screen it must leave behind. The values go in by
    // position, so they follow the order of the columns below, and a new column needs a value in
    // every row.
    void operatorActions_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QStringList>("banners");
        // Board and serial number with one space between, so the space tells cases apart: " " is a
        // unit with neither known yet, "AB-120034 " one with only its board, and QString() means
        // that no unit is shown.
        QTest::addColumn<QString>("unit"); // board and serial number
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("counts");
        QTest::addColumn<int>("steps");
        QTest::addColumn<QStringList>("commands");

        // The beginnings the rows share: a key or a scan starts each unit in the first two, and in
        // the other two the line starts by itself and has already reported what it waits for.
        const Script keyScan{plan(false, true)};
        const Script key{plan(false, false)};
        const Script autoScan{plan(true, true), waiting(station::Wait::FirstUnit), waiting(station::Wait::Scan)};
        const Script autoLine{plan(true, false), waiting(station::Wait::FirstUnit)};
        // A first unit that passes: it comes as NEW-1 and leaves as ST40-00000100. A later run
        // that reads ST40-00000100 at its start is therefore this same unit.
        const Script passed100{scanned(QStringLiteral("AB-120034")), started(), ended(QStringLiteral("NEW-1"), QStringLiteral("ST40-00000100"), true)};

        // The faults an operator met: a close refused while a unit runs is a banner that goes with the
        // unit, and the next board's scan starts the next unit and clears the PASS; one unit scanned as
        // a second board, or pressed again, is one unit; two units, one failed once, are two.
        QTest::newRow("close refused, then the next scan starts the next unit")
            << (keyScan + Script{scanned(QStringLiteral("AB-120034")), started(), closeAsked(),
                                 ended(QStringLiteral("NEW-1"), QStringLiteral("ST40-00000100"), true),
                                 scanned(QStringLiteral("AB-120035"))})
            << "RUNNING" << QString() << QStringList() << "AB-120035 " << QString()
            << "Units 1   Passed 1   Failed 0   Retests 0   First-pass yield 100.0%   Yield 100.0%" << 0
            << QStringList{"run AB-120034", "run AB-120035"};
        // The unit has not ended, so it is not in the counts yet, and the refused close adds no
        // command.
        QTest::newRow("close refused mid-unit is shown")
            << (keyScan + Script{scanned(QStringLiteral("AB-120034")), started(QStringLiteral("NEW-1")), closeAsked()})
            << "RUNNING" << QString() << QStringList{"A unit is running: wait for its end before closing."} << "AB-120034 NEW-1"
            << QString() << kNoCounts << 2 << QStringList{"run AB-120034"};
        // The second run starts with ST40-00000100, the number the first run left on the unit. So
        // it is one unit with two passes and one retest, although the boards differ, and its first
        // run passed, which keeps the first-pass yield at 100.0%.
        QTest::newRow("one unit, two boards, counted once")
            << (keyScan + passed100 + Script{scanned(QStringLiteral("AB-120035")), started(),
                                             ended(QStringLiteral("ST40-00000100"), QStringLiteral("ST40-00000100"), true)})
            << "PASS" << QString() << QStringList() << "AB-120035 ST40-00000100" << QString()
            << "Units 1   Passed 2   Failed 0   Retests 1   First-pass yield 100.0%   Yield 100.0%" << 2
            << QStringList{"run AB-120034", "run AB-120035"};
        // The second Space comes while the passed unit is still on the fixture: it gives "none"
        // and a banner, and the verdict and the counts stay.
        QTest::newRow("a stray Space does not test a passed unit again")
            << (key + Script{press(Key::Space), started(), ended(QStringLiteral("NEW-1"), QStringLiteral("ST40-00000100"), true),
                             press(Key::Space)})
            << "PASS" << QString()
            << QStringList{"This unit (ST40-00000100) has passed and is still on the fixture: take it off and connect the next unit"}
            << " ST40-00000100" << QString()
            << "Units 1   Passed 1   Failed 0   Retests 0   First-pass yield 100.0%   Yield 100.0%" << 2
            << QStringList{"run", "none"};
        // The second unit fails as NEW-2 and passes when it comes back as NEW-2, so that is a
        // retest. One of two units passed at its first run, 50.0%, and both passed in the end,
        // 100.0%. emptied() is needed after the pass, where Space alone would do nothing, but not
        // after the failure.
        QTest::newRow("two units, one failed once")
            << (key + Script{press(Key::Space), started(), ended(QStringLiteral("NEW-1"), QStringLiteral("ST40-00000100"), true), emptied(),
                             press(Key::Space), started(), ended(QStringLiteral("NEW-2"), QStringLiteral("NEW-2"), false),
                             press(Key::Space), started(), ended(QStringLiteral("NEW-2"), QStringLiteral("ST40-00000101"), true)})
            << "PASS" << QString() << QStringList() << " ST40-00000101" << QString()
            << "Units 2   Passed 2   Failed 1   Retests 1   First-pass yield 50.0%   Yield 100.0%" << 2
            << QStringList{"run", "run", "run"};
        // Every state says what is true now.
        QTest::newRow("the next board's scan clears the last verdict")
            << (autoScan + Script{scanned(QStringLiteral("AB-120034")), started(),
                                  ended(QStringLiteral("NEW-1"), QStringLiteral("ST40-00000100"), true), waiting(station::Wait::UnitAway),
                                  scanned(QStringLiteral("AB-120035"))})
            << "READY" << "take off" << QStringList() << QString() << "AB-120035"
            << "Units 1   Passed 1   Failed 0   Retests 0   First-pass yield 100.0%   Yield 100.0%" << 0
            << QStringList{"give AB-120034", "give AB-120035"};
        // The Start button stops a running line. No unit has started, so there is no verdict to
        // keep and the state is STOPPED.
        QTest::newRow("a line stopped between units is STOPPED, not READY")
            << (autoLine + Script{press(Key::StartButton), lineEnded()})
            << "STOPPED" << QString() << QStringList{"The line is stopped. Press Start to go on"} << QString() << QString() << kNoCounts
            << 0 << QStringList{"stop line"};
        // Taking the unit off clears the unit and its two steps. The counts belong to the shift
        // and stay.
        QTest::newRow("taken off: READY with an empty step table")
            << (key + Script{press(Key::Space), started(), ended(QStringLiteral("NEW-1"), QStringLiteral("ST40-00000100"), true), emptied()})
            << "READY" << "connect" << QStringList() << QString() << QString()
            << "Units 1   Passed 1   Failed 0   Retests 0   First-pass yield 100.0%   Yield 100.0%" << 0 << QStringList{"run"};
        // The two waits say that the unit is leaving and that the next is awaited, and neither
        // clears the FAIL. The operator did nothing in this script, so its list of commands is
        // empty.
        QTest::newRow("a FAIL stays up once its unit is off the fixture, until the next arrives")
            << (autoLine + Script{started(), ended(QStringLiteral("NEW-1"), QStringLiteral("NEW-1"), false),
                                  waiting(station::Wait::UnitAway), waiting(station::Wait::NextUnit)})
            << "FAIL" << QString() << QStringList() << " NEW-1" << QString()
            << "Units 1   Passed 0   Failed 1   Retests 0   First-pass yield 0.0%   Yield 0.0%" << 2 << QStringList();
        // The second board is given to the line at once but shown as next: the running unit keeps
        // AB-120034.
        QTest::newRow("a board scanned during a unit is shown as next")
            << (autoScan + Script{scanned(QStringLiteral("AB-120034")), started(QStringLiteral("NEW-1")), scanned(QStringLiteral("AB-120035"))})
            << "RUNNING" << QString() << QStringList() << "AB-120034 NEW-1" << "AB-120035" << kNoCounts << 2
            << QStringList{"give AB-120034", "give AB-120035"};
        // AB-120035 moves from the next board to the unit when the unit starts, which leaves the
        // next board empty. The passed unit's number must not carry over to the new one.
        QTest::newRow("the unit's arrival takes the board scanned ahead")
            << (autoScan + Script{scanned(QStringLiteral("AB-120034")), started(),
                                  ended(QStringLiteral("NEW-1"), QStringLiteral("ST40-00000100"), true), waiting(station::Wait::UnitAway),
                                  scanned(QStringLiteral("AB-120035")), waiting(station::Wait::NextUnit),
                                  started(QStringLiteral("NEW-2"))})
            << "RUNNING" << QString() << QStringList() << "AB-120035 NEW-2" << QString()
            << "Units 1   Passed 1   Failed 0   Retests 0   First-pass yield 100.0%   Yield 100.0%" << 2
            << QStringList{"give AB-120034", "give AB-120035"};
        // A unit on the fixture, tested again or not, and how it counts.
        QTest::newRow("its own board scanned again does not test a passed unit again")
            << (keyScan + passed100 + Script{scanned(QStringLiteral("AB-120034"))})
            << "PASS" << QString()
            << QStringList{"This unit (ST40-00000100) has passed and is still on the fixture: take it off and connect the next unit"}
            << "AB-120034 ST40-00000100" << QString()
            << "Units 1   Passed 1   Failed 0   Retests 0   First-pass yield 100.0%   Yield 100.0%" << 2
            << QStringList{"run AB-120034", "none"};
        // The same key before and after the unit is taken off: "none", then "run". The script
        // stops before the engine reports the unit, so the new unit is " " and no step is shown.
        QTest::newRow("once it is taken off, Space takes the next unit")
            << (key + Script{press(Key::Space), started(), ended(QStringLiteral("NEW-1"), QStringLiteral("ST40-00000100"), true),
                             press(Key::Space), emptied(), press(Key::Space)})
            << "RUNNING" << QString() << QStringList() << " " << QString()
            << "Units 1   Passed 1   Failed 0   Retests 0   First-pass yield 100.0%   Yield 100.0%" << 0
            << QStringList{"run", "none", "run"};
        // Both runs begin with NEW-7, so they are one unit: one failure, one pass, one retest. Its
        // first run failed, which makes the first-pass yield 0.0%, while the yield counts the pass
        // and is 100.0%.
        QTest::newRow("a failed unit is tested again by Space: a retest")
            << (key + Script{press(Key::Space), started(), ended(QStringLiteral("NEW-7"), QStringLiteral("NEW-7"), false),
                             press(Key::Space), started(), ended(QStringLiteral("NEW-7"), QStringLiteral("ST40-00000101"), true)})
            << "PASS" << QString() << QStringList() << " ST40-00000101" << QString()
            << "Units 1   Passed 1   Failed 1   Retests 1   First-pass yield 0.0%   Yield 100.0%" << 2 << QStringList{"run", "run"};
        // With no serial number there is nothing to match the second run with. Two failures are
        // then two units and no retest, unlike the row above.
        QTest::newRow("a run that reads no serial number is a unit of its own")
            << (key + Script{press(Key::Space), started(), ended(QString(), QString(), false), press(Key::Space), started(),
                             ended(QString(), QString(), false)})
            << "FAIL" << QString() << QStringList() << " " << QString()
            << "Units 2   Passed 0   Failed 2   Retests 0   First-pass yield 0.0%   Yield 0.0%" << 2 << QStringList{"run", "run"};
        // Scans, stops and a line that cannot go on.
        QTest::newRow("a refused scan starts nothing and says why")
            << (keyScan + Script{scanned(QStringLiteral("ab-12"))})
            << "READY" << "scan"
            << QStringList{"ab-12 is not a Board ID\nNothing was started. Scan the board again\n"
                           "\"ab-12\" is not a Board ID: it does not match " + unbroken("^[A-Z0-9-]{6,20}$")}
            << QString() << QString() << kNoCounts << 0 << QStringList{"none"};
        QTest::newRow("an accepted scan takes the refusal away")
            << (keyScan + Script{scanned(QStringLiteral("ab-12")), scanned(QStringLiteral("AB-120034"))})
            << "RUNNING" << QString() << QStringList() << "AB-120034 " << QString() << kNoCounts << 0
            << QStringList{"none", "run AB-120034"};
        // The unit ends before the line does. The line's end then adds its banner but must not
        // turn the PASS into STOPPED.
        QTest::newRow("Stop mid-unit: the unit ends and its verdict stays")
            << (autoLine + Script{started(), press(Key::StartButton), ended(QStringLiteral("NEW-1"), QStringLiteral("ST40-00000100"), true),
                                  lineEnded()})
            << "PASS" << QString() << QStringList{"The line is stopped. Press Start to go on"} << " ST40-00000100" << QString()
            << "Units 1   Passed 1   Failed 0   Retests 0   First-pass yield 100.0%   Yield 100.0%" << 2 << QStringList{"stop line"};
        // The same script cut short before the unit ends: the state is still RUNNING and the
        // banner promises the stop. It must have gone in the row above, where the unit has ended.
        QTest::newRow("Stop mid-unit is said until the unit ends")
            << (autoLine + Script{started(), press(Key::StartButton)})
            << "RUNNING" << QString() << QStringList{"The line stops after this unit"} << " " << QString() << kNoCounts << 2
            << QStringList{"stop line"};
        // In such a line only the Start button stops. Both keys give "none", and the prompt stays
        // as it was.
        QTest::newRow("Space in a line that starts by itself stops nothing")
            << (autoLine + Script{press(Key::Space), press(Key::Enter)})
            << "READY" << "connect" << QStringList() << QString() << QString() << kNoCounts << 0 << QStringList{"none", "none"};
        // The text handed to lineEnded() does not show up in the banner: the words come from the
        // kind of failure, StoreUnreachable.
        QTest::newRow("a store that went away stops the line and says why")
            << (key + Script{press(Key::Space), lineEnded(QStringLiteral("cannot reach the store"))})
            << "STOPPED" << QString()
            << QStringList{"The station stopped: The line's store cannot be reached: call the line's engineer\n"
                           "Press Start to go on once it is mended"} << QString()
            << QString() << kNoCounts << 0 << QStringList{"run"};
        // A run that found no unit goes back to READY with a prompt of its own. No unit ever
        // started, so there is no FAIL and nothing is counted.
        QTest::newRow("no unit on the fixture")
            << (key + Script{press(Key::Space), lineEnded(QString(), QStringLiteral("Open Port...[Fail]"))})
            << "READY" << "no unit" << QStringList() << QString() << QString() << kNoCounts << 0 << QStringList{"run"};
    }

    // Plays a row's script on a new Screen and then compares what is left at the end. A state
    // passed through on the way is not looked at, so a row that cares about one has to stop its
    // script there.
    void operatorActions()
    {
        QFETCH(Script, script);
        QFETCH(QString, word);
        QFETCH(QString, prompt);
        QFETCH(QStringList, banners);
        QFETCH(QString, unit);
        QFETCH(QString, next);
        QFETCH(QString, counts);
        QFETCH(int, steps);
        QFETCH(QStringList, commands);
        Screen s;
        for (const Act &act : script)
            act(s);
        const StationModel &m = s.model;
        QCOMPARE(stateWords(m.state()), word);
        QCOMPARE(promptName(m), prompt);
        QStringList shown;
        // The banners are compared as one list, in the model's order, so one that should have gone
        // fails the row too.
        for (const Banner &banner : m.banners())
            shown << bannerWords(banner);
        QCOMPARE(shown, banners);
        QCOMPARE(m.unit() ? m.unit()->board + QLatin1Char(' ') + m.unit()->serial : QString(), unit);
        QCOMPARE(m.nextBoard(), next);
        // This program loads no translation, so the words here and in the tables are the English
        // source texts.
        if (!next.isEmpty())
            QCOMPARE(nextBoardWords(next), QStringLiteral("next: ") + next);
        QCOMPARE(countsWords(m.counts()), counts);
        QCOMPARE(stepsShown(m), steps);
        QCOMPARE(s.commands, commands);
    }

    // What a supervisor's PIN guards: each action with and without a PIN in
    // the plan, the PIN panel's answers (wrong, not a PIN, a scan typed into
    // it, Cancel), and what the screen then says.
    void supervisorActions_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QString>("asked"); // what the open PIN panel is for
        // The wrong PINs counted so far. The count outlives the panel, so it can be 1 in a row
        // where no panel is open.
        QTest::addColumn<int>("wrong");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QStringList>("banners");
        QTest::addColumn<QString>("counts");
        QTest::addColumn<QStringList>("commands");

        // Brings a unit to PASS, still on the fixture and with its line ended. With a scan in the
        // plan the scan starts the unit, and otherwise Space does.
        const auto passedOn = [](bool scan, bool supervised) {
            return Script{plan(false, scan, supervised),
                          scan ? scanned(QStringLiteral("AB-120034")) : press(Key::Space), started(),
                          ended(QStringLiteral("NEW-1"), QStringLiteral("ST40-00000100"), true)};
        };
        // One unit with two passes: the second run is a retest, not a second unit.
        const QString retested = QStringLiteral("Units 1   Passed 2   Failed 0   Retests 1   First-pass yield 100.0%   Yield 100.0%");
        // What a stop says between units. While a unit runs, the other table expects "The line
        // stops after this unit".
        const QString stopping = QStringLiteral("The line is stopping");

        // Each row here is made twice. The prefix keeps the rows' names apart, and the expected
        // values differ only where the PIN comes between the asking and the doing.
        for (const bool supervised : {false, true}) {
            const QString with = supervised ? QStringLiteral("with a PIN: ") : QStringLiteral("without a PIN: ");
            const Script autoLine{plan(true, false, supervised), waiting(station::Wait::FirstUnit)};
            // Empty without a PIN, so one script serves both passes of the loop: the action is
            // done at once, or after the PIN is typed. asked adds the matching "ask pin" to the
            // expected commands.
            const Script unlock = supervised ? Script{pin(QStringLiteral("4321"))} : Script{};
            const QStringList asked = supervised ? QStringList{"ask pin"} : QStringList{};
            // With a PIN nothing is stopped yet: the panel is open, and the banner and the "stop
            // line" command are still to come.
            QTest::newRow(qPrintable(with + "Stop"))
                << (autoLine + Script{press(Key::StartButton)}) << (supervised ? "stop" : "") << 0 << "READY"
                << (supervised ? QStringList() : QStringList{stopping}) << kNoCounts
                << (supervised ? QStringList{"ask pin"} : QStringList{"stop line"});
            QTest::newRow(qPrintable(with + "Stop with the PIN"))
                << (autoLine + Script{press(Key::StartButton)} + unlock) << "" << 0 << "READY" << QStringList{stopping}
                << kNoCounts << (asked + QStringList{"stop line"});
            // With a PIN the first close is refused and opens the panel, and the right PIN gives
            // Command::Close. The close that follows must then be accepted without asking again,
            // or the window could never go.
            QTest::newRow(qPrintable(with + "close"))
                << (Script{plan(false, false, supervised), closing()} + unlock + Script{closing()}) << "" << 0 << "READY"
                << QStringList() << kNoCounts
                << (supervised ? QStringList{"stays", "close", "closes"} : QStringList{"closes", "closes"});
            // In full screen a close is refused and asks for no PIN; only leaving asks. The PIN
            // that allows leaving does not also allow closing: the last close is refused again and
            // opens a panel of its own, which is why "close" is still asked at the end.
            QTest::newRow(qPrintable(with + "full screen refuses a close; leaving it"))
                << (Script{plan(false, false, supervised), kiosk(), closing(), leaveKiosk()} + unlock + Script{closing()})
                << (supervised ? "close" : "") << 0 << "READY" << QStringList() << kNoCounts
                << (QStringList{"stays"} + asked + QStringList{"leave kiosk"} +
                    (supervised ? QStringList{"stays"} : QStringList{"closes"}));
            // Only the counts go back to zero: the unit's PASS stays on the screen.
            QTest::newRow(qPrintable(with + "reset the shift's counts"))
                << (passedOn(false, supervised) + Script{resetCounts()} + unlock) << "" << 0 << "PASS" << QStringList()
                << kNoCounts << (QStringList{"run"} + asked + QStringList{"counts reset"});
            QTest::newRow(qPrintable(with + "reset asked, not yet given"))
                << (passedOn(false, supervised) + Script{resetCounts()}) << (supervised ? "reset" : "") << 0 << "PASS"
                << QStringList() << (supervised ? kOnePassed : kNoCounts)
                << (QStringList{"run"} + (supervised ? QStringList{"ask pin"} : QStringList{"counts reset"}));
            // The board is not scanned a second time, yet the second command carries it too: "run
            // AB-120034". The run begins with the number the first one left, so it counts as a
            // retest.
            QTest::newRow(qPrintable(with + "a passed unit tested again is a retest"))
                << (passedOn(true, supervised) + Script{testAgain()} + unlock +
                    Script{started(), ended(QStringLiteral("ST40-00000100"), QStringLiteral("ST40-00000100"), true)})
                << "" << 0 << "PASS" << QStringList() << retested
                << (QStringList{"run AB-120034"} + asked + QStringList{"run AB-120034"});
        }
        // A passed unit is tested again by the action only: Space still is not enough.
        QTest::newRow("Space alone still does not test a passed unit again")
            << (passedOn(false, false) + Script{press(Key::Space)}) << "" << 0 << "PASS"
            << QStringList{"This unit (ST40-00000100) has passed and is still on the fixture: take it off and connect the next unit"}
            << kOnePassed << QStringList{"run", "none"};
        // The panel was asking about the unit on the fixture. Once that unit is gone the question
        // closes by itself, without a PIN or a Cancel.
        QTest::newRow("nothing to test again once the unit is taken off")
            << (passedOn(false, true) + Script{testAgain(), emptied()}) << "" << 0 << "READY" << QStringList() << kOnePassed
            << QStringList{"run", "ask pin"};
        // The panel's answers.
        QTest::newRow("a wrong PIN, then the right one after the wait")
            << (passedOn(false, true) + Script{resetCounts(), pin(QStringLiteral("1111")), waitOver(), pin(QStringLiteral("4321"))})
            << "" << 0 << "PASS" << QStringList() << kNoCounts << QStringList{"run", "ask pin", "pin wait", "counts reset"};
        // During the wait the right PIN and a wrong one get the same "none". The count stays at 1,
        // so typing on does not make the wait longer.
        QTest::newRow("a PIN during the wait is not taken, right or wrong")
            << (passedOn(false, true) + Script{resetCounts(), pin(QStringLiteral("1111")), pin(QStringLiteral("4321")),
                                               pin(QStringLiteral("2222"))})
            << "reset" << 1 << "PASS" << QStringList() << kOnePassed << QStringList{"run", "ask pin", "pin wait", "none", "none"};
        // Both are wrong but have the form of a PIN, with 4 and 6 digits, so both count. Without
        // the first waitOver() the second would fall into the wait and not be counted.
        QTest::newRow("wrong PINs are counted")
            << (passedOn(false, true) + Script{resetCounts(), pin(QStringLiteral("1111")), waitOver(), pin(QStringLiteral("123456")),
                                               waitOver()})
            << "reset" << 2 << "PASS" << QStringList() << kOnePassed << QStringList{"run", "ask pin", "pin wait", "pin wait"};
        // Cancel must not wipe out the count, or closing and opening the panel would bring back
        // the shortest wait.
        QTest::newRow("Cancel closes the panel and keeps the count")
            << (passedOn(false, true) + Script{resetCounts(), pin(QStringLiteral("1111")), cancelPin(), waitOver(), resetCounts()})
            << "reset" << 1 << "PASS" << QStringList() << kOnePassed << QStringList{"run", "ask pin", "pin wait", "ask pin"};
        // Two digits, a letter among the digits, and thirteen digits. None is counted and none
        // starts a wait, so each next entry is looked at straight away.
        QTest::newRow("not 4 to 12 digits is no PIN: nothing counted")
            << (passedOn(false, true) + Script{resetCounts(), pin(QStringLiteral("12")), pin(QStringLiteral("12a4")),
                                               pin(QStringLiteral("1234567890123"))})
            << "reset" << 0 << "PASS" << QStringList() << kOnePassed << QStringList{"run", "ask pin", "none", "none", "none"};
        // The text fits the plan's pattern for a board, so it is taken as a scan: the panel
        // closes, the test asked for is dropped, and the new board's unit runs.
        QTest::newRow("a board scanned into the panel starts its unit")
            << (passedOn(true, true) + Script{testAgain(), pin(QStringLiteral("AB-120035"))}) << "" << 0 << "RUNNING"
            << QStringList() << kOnePassed << QStringList{"run AB-120034", "ask pin", "run AB-120035"};
        // The wait holds back PINs only. The scan goes through, and the wrong PIN before it stays
        // counted.
        QTest::newRow("a board scanned into the panel during the wait is still a scan")
            << (passedOn(true, true) + Script{testAgain(), pin(QStringLiteral("9999")), pin(QStringLiteral("AB-120035"))})
            << "" << 1 << "RUNNING" << QStringList() << kOnePassed
            << QStringList{"run AB-120034", "ask pin", "pin wait", "run AB-120035"};
        // The line is already running, so the board is given to it and does not start a run. The
        // Stop that was asked for is dropped: no "stop line" and no banner about stopping.
        QTest::newRow("in a line that starts by itself a scanned board is given to the line")
            << Script{plan(true, true, true), waiting(station::Wait::FirstUnit), waiting(station::Wait::Scan),
                      press(Key::StartButton), pin(QStringLiteral("AB-120035"))}
            << "" << 0 << "READY" << QStringList() << kNoCounts << QStringList{"ask pin", "give AB-120035"};
        // With the line over there is nothing left to stop, so the panel closes. The Stop was
        // never carried out, and the screen says READY, not STOPPED.
        QTest::newRow("a Stop asked for goes when the line has ended")
            << Script{plan(true, false, true), waiting(station::Wait::FirstUnit), press(Key::StartButton), lineEnded()}
            << "" << 0 << "READY" << QStringList() << kNoCounts << QStringList{"ask pin"};
    }

    // Plays the script as operatorActions() does, but looks at the PIN panel and its count in
    // place of the prompt, the unit and the steps.
    void supervisorActions()
    {
        QFETCH(Script, script);
        QFETCH(QString, asked);
        QFETCH(int, wrong);
        QFETCH(QString, word);
        QFETCH(QStringList, banners);
        QFETCH(QString, counts);
        QFETCH(QStringList, commands);
        Screen s;
        for (const Act &act : script)
            act(s);
        const StationModel &m = s.model;
        QCOMPARE(askedName(m), asked);
        QCOMPARE(m.pin().wrongPins(), wrong);
        QCOMPARE(stateWords(m.state()), word);
        QStringList shown;
        for (const Banner &banner : m.banners())
            shown << bannerWords(banner);
        QCOMPARE(shown, banners);
        QCOMPARE(countsWords(m.counts()), counts);
        QCOMPARE(s.commands, commands);
    }

    // A line stopped, or a device refused, is said by its kind in the
    // operator's words; the core's English goes to the engineer's detail.
    void stoppedAndRefusedByKind_data()
    {
        // The kind travels as an int, which a QVariant holds without further declaration, and the
        // test casts it back. busy is used only where the kind is None.
        QTest::addColumn<int>("failure"); // a station::FailureKind; None: the device's lock refused
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("words");
        using F = station::FailureKind;
        QTest::newRow("a store that went away") << int(F::StoreUnreachable) << false
            << "The station stopped: The line's store cannot be reached: call the line's engineer\nPress Start to go on once it is mended";
        QTest::newRow("a record that cannot be written") << int(F::RecordFailed) << false
            << "The station stopped: The record file cannot be written: call the line's engineer\nPress Start to go on once it is mended";
        QTest::newRow("no serial numbers left") << int(F::SerialsExhausted) << false
            << "The station stopped: The line has no serial numbers left: call the line's engineer\nPress Start to go on once it is mended";
        // With the kind None only busy tells the two refusals apart: another program holds the
        // device, or the lock could not be made at all.
        QTest::newRow("a device another program holds") << int(F::None) << true
            << "The device is in use by another program: close that program, then press Start";
        QTest::newRow("a device lock that cannot be made") << int(F::None) << false
            << "The device cannot be locked against other programs: call the line's engineer";
    }

    void stoppedAndRefusedByKind()
    {
        QFETCH(int, failure);
        QFETCH(bool, busy);
        QFETCH(QString, words);
        Screen s;
        // plan() returns an act, and the second pair of brackets runs it at once on this screen.
        plan(false, false)(s);
        const QString detail = QStringLiteral("the core's own English text");
        // Starts the run that then goes wrong; perform() tells the model that the line was
        // launched.
        perform(s, s.model.press(Key::Space));
        if (failure == int(station::FailureKind::None))
            s.model.deviceBusy(busy, detail);
        else
            s.model.lineEnded(station::Failure::of(station::FailureKind(failure), detail), QString());
        // A refused device leaves the station NOT READY, while a line that broke off leaves it
        // STOPPED.
        QCOMPARE(stateWords(s.model.state()), failure == int(station::FailureKind::None) ? "NOT READY" : "STOPPED");
        // Has to come before the banner is indexed below: a failed QCOMPARE returns from the test,
        // so an empty list is never read.
        QCOMPARE(s.model.banners().size(), std::size_t(1));
        QCOMPARE(bannerWords(s.model.banners()[0]), words);
        // The two halves of the rule: the core's text is kept out of the operator's words, and
        // bannerDetail() hands it on unchanged.
        QVERIFY(!bannerWords(s.model.banners()[0]).contains(detail));
        QCOMPARE(bannerDetail(s.model.banners()[0]), detail);
    }

    // The wait after each wrong PIN grows, up to its cap; a right PIN starts
    // the count again.
    void wrongPinsWaitLonger()
    {
        // The wait doubles from one second: 1000, 2000, 4000, 8000, 16000. The sixth would be
        // 32000 and is cut to 30000. Forty wrong PINs check that the cap still holds where plain
        // doubling would long have overflowed an int.
        const std::vector<std::pair<int, int>> waits{{0, 0},     {1, 1000},  {2, 2000},  {3, 4000},
                                                      {4, 8000}, {5, 16000}, {6, 30000}, {40, 30000}};
        for (const auto &[wrong, ms] : waits)
            QCOMPARE(PinGate::delayMs(wrong), ms);

        PinGate gate;
        const station::SupervisorPin kept = supervisorPin();
        gate.open(Guarded::ResetCounts);
        QCOMPARE(gate.currentDelayMs(), 0);
        // Each round gives one wrong PIN and then the right one too early. Refused must not count,
        // or the delay would run ahead of i. waitOver() ends the round, since the next wrong PIN
        // would otherwise be refused as well.
        for (int i = 1; i <= 3; ++i) {
            QCOMPARE(gate.enter(kept, QStringLiteral("0000")), PinGate::Answer::Wrong);
            QCOMPARE(gate.currentDelayMs(), PinGate::delayMs(i));
            QVERIFY(gate.waiting());
            QCOMPARE(gate.enter(kept, QStringLiteral("4321")), PinGate::Answer::Refused);
            gate.waitOver();
        }
        QCOMPARE(gate.wrongPins(), 3);
        // The right PIN clears the three wrong ones, so the next mistake waits 1000 ms again and
        // not the 8000 ms of a fourth.
        QCOMPARE(gate.enter(kept, QStringLiteral("4321")), PinGate::Answer::Right);
        QCOMPARE(gate.wrongPins(), 0);
        QCOMPARE(gate.enter(kept, QStringLiteral("0000")), PinGate::Answer::Wrong);
        QCOMPARE(gate.currentDelayMs(), 1000);
    }

    // One figure for the unit: its percent never goes back, and its time left
    // is the unit's, from the session's units, never a step's.
    void progressAndTimeLeft()
    {
        Screen s;
        plan(false, false)(s);
        StationModel &m = s.model;
        perform(s, m.press(Key::Space));
        m.unitStarted();
        // No unit has ended in this session yet, so there is no usual time to reckon with and no
        // figure is given.
        QCOMPARE(m.secondsLeft(0), std::nullopt);
        const QStringList steps = station::stepNames();
        m.stepStarted(steps[1]);
        const int atStep = m.percent();
        // Starting the second step means one step's share is done, in whole percents: with eight
        // steps it would be 12. The count comes from stepNames(), so a new step does not break the
        // test.
        QCOMPARE(atStep, 100 / int(steps.size()));
        m.stepProgress(50);
        QVERIFY(m.percent() > atStep);
        const int midway = m.percent();
        m.stepProgress(10); // a write that starts over
        QCOMPARE(m.percent(), midway);
        // A step can also report -1 in place of a percent, and the unit's figure must then stay
        // where it is.
        m.stepProgress(-1);
        QCOMPARE(m.percent(), midway);
        // Runs the act at once. A failed unit's time counts as well, and because a key starts each
        // unit here the line ends with it, so Space can start the next run.
        ended(QStringLiteral("NEW-1"), QStringLiteral("NEW-1"), false)(s);
        // The failed unit is tested again: the first unit's 2 s tell its time.
        perform(s, m.press(Key::Space));
        m.unitStarted();
        // The percent holds its highest value within one unit only; a new unit begins at 0.
        QCOMPARE(m.percent(), 0);
        QCOMPARE(m.secondsLeft(0), std::optional<qint64>(2));
        // The usual time is 2000 ms. After 1500 ms half a second is left and is shown as 1,
        // rounded up; after 2500 ms the time is past and there is no figure.
        QCOMPARE(m.secondsLeft(1500), std::optional<qint64>(1));
        QCOMPARE(m.secondsLeft(2500), std::nullopt); // past the usual time: no "0:00 left"
    }

    // The plan cannot start: only Enter (Check again) does anything.
    void planThatCannotStart()
    {
        // Uses the model without a Screen, as no command here starts a line.
        StationModel m;
        StationModel::Setup setup;
        setup.problems = {station::PlanProblem{QStringLiteral("model"), QString(), QStringLiteral("unknown model \"LX-99\"")}};
        setup.steps = station::stepNames();
        m.planRead(setup);
        QCOMPARE(m.state(), State::NotReady);
        QCOMPARE(m.banners().size(), std::size_t(1));
        // The banner names the plan's key "model" in words and then gives the problem's own text,
        // one bullet for each problem.
        QCOMPARE(bannerWords(m.banners()[0]), QStringLiteral("The station cannot start:\n• The unit's model: unknown model \"LX-99\""));
        QCOMPARE(m.press(Key::Space), Command::None);
        QCOMPARE(m.press(Key::StartButton), Command::None);
        // CheckAgain only asks for the plan to be read again. The model stays NotReady until
        // planRead() brings a plan without problems, as the lines below do.
        QCOMPARE(m.press(Key::Enter), Command::CheckAgain);
        QVERIFY(!m.startEnabled());
        setup.problems.clear();
        m.planRead(setup);
        QCOMPARE(m.state(), State::Ready);
        QVERIFY(m.banners().empty());
        QVERIFY(m.startEnabled());
    }
};

// Runs on a QCoreApplication, so the test needs no display. It takes only the word functions from
// the view's header and must not create a widget.
QTEST_GUILESS_MAIN(TestStationModel)
#include "test_station_model.moc"
