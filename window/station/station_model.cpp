#include "window/station/station_model.h"

#include "core/station/statistics.h"

#include <algorithm>
#include <map>

namespace stationview {

namespace {

Banner banner(BannerKind kind, const QString &detail = QString(), bool aboutUnit = false)
{
    Banner b;
    b.kind = kind;
    b.detail = detail;
    b.aboutUnit = aboutUnit;
    return b;
}

} // namespace

int PinGate::delayMs(int wrong)
{
    if (wrong <= 0)
        return 0;
    constexpr int kFirstMs = 1000;
    constexpr int kLongestMs = 30000;
    return std::min(kLongestMs, kFirstMs << std::min(wrong - 1, 5));
}

PinGate::Answer PinGate::enter(const station::SupervisorPin &kept, const QString &text)
{
    if (m_waiting)
        return Answer::Refused;
    if (!station::supervisorPinProblem(text).isEmpty())
        return Answer::NotAPin;
    if (station::supervisorPinMatches(kept, text)) {
        m_wrong = 0;
        return Answer::Right;
    }
    ++m_wrong;
    m_waiting = true;
    return Answer::Wrong;
}

Counts countRuns(const std::vector<Run> &runs)
{
    std::vector<std::pair<QString, QString>> serials;
    for (const Run &run : runs)
        serials.emplace_back(run.serialBefore, run.serial);
    const std::vector<std::size_t> first = station::firstRunOfEachUnit(serials);
    Counts c;
    int firstPassed = 0;
    std::map<std::size_t, bool> lastPassed;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::size_t unit = first[i];
        ++c.runs;
        runs[i].passed ? ++c.passed : ++c.failed;
        if (unit == i)
            firstPassed += runs[i].passed ? 1 : 0;
        else
            ++c.retests;
        lastPassed[unit] = runs[i].passed;
    }
    c.units = int(lastPassed.size());
    if (c.units > 0) {
        const int good = int(std::count_if(lastPassed.begin(), lastPassed.end(), [](const auto &u) { return u.second; }));
        c.firstPassYield = double(firstPassed) / c.units;
        c.yield = double(good) / c.units;
    }
    return c;
}

void StationModel::planRead(const Setup &setup)
{
    m_setup = setup;
    dropBanner(BannerKind::CannotStart);
    dropBanner(BannerKind::DeviceBusy);
    dropBanner(BannerKind::StationStopped);
    dropBanner(BannerKind::LineStopped);
    dropBanner(BannerKind::ScanRefused);
    m_passedOnFixture = false;
    m_nextBoard.clear();
    if (!canRun()) {
        Banner problems = banner(BannerKind::CannotStart);
        problems.problems = setup.problems;
        addBanner(problems);
        m_unit.reset();
        clearSteps();
        show(State::NotReady);
        return;
    }
    toReady(idlePrompt());
}

void StationModel::deviceBusy(bool busy, const QString &why)
{
    m_inUnit = false;
    m_lineActive = false;
    m_unit.reset();
    clearSteps();
    Banner refused = banner(BannerKind::DeviceBusy, why);
    refused.busy = busy;
    addBanner(refused);
    show(State::NotReady);
}

Command StationModel::press(Key key, const QString &field)
{
    m_scan.clear();
    if (!canRun())
        return key == Key::Enter ? Command::CheckAgain : Command::None;
    if (m_closeAsked)
        return Command::None;
    if (m_setup.autoStart) {
        if (!m_lineActive)
            return Command::StartLine;
        // A running line that starts by itself is stopped by its button only.
        if (key != Key::StartButton || m_stopAsked)
            return Command::None;
        return guard(Guarded::StopLine);
    }
    if (m_lineActive || m_inUnit)
        return Command::None;
    QString board;
    if (m_setup.scan) {
        const std::optional<QString> value = acceptScan(field);
        if (!value)
            return Command::None;
        board = *value;
    }
    // The unit that passed is still there: a key alone does not test it
    // again, nor does its own board's scan.
    if (m_passedOnFixture && m_unit && (!m_setup.scan || board == m_unit->board)) {
        addBanner(banner(BannerKind::AlreadyPassed, m_unit->serial));
        return Command::None;
    }
    m_scan = board;
    m_inUnit = true;
    beginUnit(board);
    return Command::RunUnit;
}

Command StationModel::scanned(const QString &field)
{
    m_scan.clear();
    if (!canRun() || !m_setup.scan)
        return Command::None;
    if (!m_setup.autoStart)
        return press(Key::Enter, field);
    if (!m_lineActive || m_stopAsked)
        return Command::None;
    const std::optional<QString> value = acceptScan(field);
    if (!value)
        return Command::None;
    m_scan = *value;
    m_nextBoard = *value;
    // The next board's scan: the last verdict is no longer what is true now.
    if (m_state == State::Pass || m_state == State::Fail)
        // The last unit is still on the fixture until the line sees it go.
        toReady(Prompt::TakeOff);
    else if (m_state == State::Ready && m_prompt == Prompt::ScanBoard)
        m_prompt = Prompt::ConnectUnit;
    return Command::GiveScan;
}

Command StationModel::stopLine()
{
    if (!m_setup.autoStart || !m_lineActive || m_stopAsked)
        return Command::None;
    m_stopAsked = true;
    if (m_inUnit) {
        Banner stops = banner(BannerKind::StopsAfterUnit, QString(), true);
        stops.writing = m_writing;
        addBanner(stops);
    } else {
        addBanner(banner(BannerKind::LineStopping));
    }
    return Command::StopLine;
}

Command StationModel::guard(Guarded action)
{
    if (!guarded())
        return perform(action);
    m_notAPin = false;
    m_pin.open(action);
    return Command::AskPin;
}

Command StationModel::perform(Guarded action)
{
    switch (action) {
    case Guarded::StopLine:
        return stopLine();
    case Guarded::Close:
        m_closeUnlocked = true;
        return Command::Close;
    case Guarded::LeaveKiosk:
        if (!m_kiosk)
            return Command::None;
        m_kiosk = false;
        dropBanner(BannerKind::KioskCloseRefused);
        return Command::LeaveKiosk;
    case Guarded::ResetCounts:
        m_runs.clear();
        return Command::CountsReset;
    case Guarded::TestAgain: {
        if (!canTestAgain())
            return Command::None;
        const QString board = m_unit->board;
        m_scan = board;
        m_inUnit = true;
        beginUnit(board);
        return Command::RunUnit;
    }
    }
    return Command::None;
}

Command StationModel::leaveKiosk()
{
    m_scan.clear();
    return m_kiosk ? guard(Guarded::LeaveKiosk) : Command::None;
}

Command StationModel::resetCounts()
{
    m_scan.clear();
    return guard(Guarded::ResetCounts);
}

Command StationModel::testAgain()
{
    m_scan.clear();
    return canTestAgain() ? guard(Guarded::TestAgain) : Command::None;
}

bool StationModel::canTestAgain() const
{
    // Where a line starts each unit by itself, it waits for the unit to go.
    return !m_setup.autoStart && canRun() && m_passedOnFixture && !m_lineActive && !m_inUnit && !m_closeAsked &&
           m_unit && m_state == State::Pass;
}

Command StationModel::pinEntered(const QString &text)
{
    m_scan.clear();
    if (!m_pin.isOpen())
        return Command::None;
    const QString value = text.trimmed();
    // A scanner types into whatever has the focus: a board's label typed
    // into the panel goes on as the scan it is, never as a wrong PIN.
    const bool isScan = m_setup.scan && station::scanProblem(*m_setup.scan, value).isEmpty();
    if (isScan && (m_pin.waiting() || !station::supervisorPinMatches(*m_setup.supervisor, value))) {
        m_pin.close();
        m_notAPin = false;
        return scanned(value);
    }
    switch (m_pin.enter(*m_setup.supervisor, value)) {
    case PinGate::Answer::Right: {
        const Guarded action = *m_pin.asked();
        m_pin.close();
        m_notAPin = false;
        return perform(action);
    }
    case PinGate::Answer::Wrong:
        m_notAPin = false;
        return Command::PinWait;
    case PinGate::Answer::NotAPin:
        m_notAPin = true;
        return Command::None;
    case PinGate::Answer::Refused:
        return Command::None;
    }
    return Command::None;
}

void StationModel::pinCancelled()
{
    // The count and a wait that runs stay: closing the panel does not undo them.
    m_pin.close();
    m_notAPin = false;
}

CloseAnswer StationModel::closeAsked()
{
    if (!m_closeAsked) {
        // Full screen is left first, by its own action.
        if (m_kiosk) {
            addBanner(banner(BannerKind::KioskCloseRefused));
            return CloseAnswer::Refuse;
        }
        if (m_inUnit) {
            m_closeUnlocked = false;
            addBanner(banner(BannerKind::CloseRefused, QString(), true));
            return CloseAnswer::Refuse;
        }
        if (guarded() && !m_closeUnlocked) {
            m_notAPin = false;
            m_pin.open(Guarded::Close);
            return CloseAnswer::Refuse;
        }
    }
    if (m_inUnit)
        // After a stop signal the view closes by itself at the unit's end.
        return CloseAnswer::Refuse;
    if (m_lineActive) {
        // Waiting for a unit: the engine looks at the stop between its polls.
        m_closeAsked = true;
        m_stopAsked = true;
        return CloseAnswer::Later;
    }
    return CloseAnswer::Accept;
}

Command StationModel::stopAndClose()
{
    m_closeAsked = true;
    m_stopAsked = true;
    if (!m_lineActive)
        return Command::Close;
    if (m_inUnit) {
        addBanner(banner(BannerKind::ClosingAfterUnit, QString(), true));
    }
    return Command::StopLine;
}

void StationModel::lineLaunched(bool loop)
{
    m_lineActive = true;
    m_loop = loop;
    m_stopAsked = false;
    m_writing = false;
    dropBanner(BannerKind::LineStopped);
    dropBanner(BannerKind::StationStopped);
    dropBanner(BannerKind::DeviceBusy);
    if (loop) {
        m_nextBoard.clear();
        toReady(idlePrompt());
    }
}

void StationModel::beginUnit(const QString &board)
{
    dropUnitBanners();
    dropBanner(BannerKind::AlreadyPassed);
    m_passedOnFixture = false;
    m_unit = UnitOnFixture();
    m_unit->board = board;
    clearSteps();
    show(State::Running);
}

void StationModel::unitStarted()
{
    m_inUnit = true;
    if (m_state == State::Running && m_unit && !m_unit->passed)
        return; // started by a key: already shown
    // The line took the board scanned for it.
    const QString board = m_nextBoard;
    m_nextBoard.clear();
    beginUnit(board);
}

void StationModel::serialKnown(const QString &serial)
{
    if (m_unit)
        m_unit->serial = serial;
}

void StationModel::stepStarted(const QString &step)
{
    const int row = int(m_setup.steps.indexOf(step));
    m_currentStep = step;
    m_stepNumber = row + 1;
    if (row < 0)
        return;
    m_rows[std::size_t(row)].running = true;
    m_percent = std::max(m_percent, 100 * row / int(m_rows.size()));
}

void StationModel::stepProgress(int percent)
{
    if (percent < 0 || m_stepNumber <= 0 || m_rows.empty())
        return;
    m_percent = std::max(m_percent, (100 * (m_stepNumber - 1) + std::min(percent, 100)) / int(m_rows.size()));
}

void StationModel::stepEnded(const QString &step, station::StepOutcome outcome, double durationMs)
{
    const int row = int(m_setup.steps.indexOf(step));
    if (row < 0)
        return;
    StepRow &r = m_rows[std::size_t(row)];
    r.running = false;
    r.outcome = outcome;
    r.durationMs = durationMs;
}

void StationModel::unitEnded(const station::UnitRecord &record)
{
    m_inUnit = false;
    m_writing = false;
    m_cycles.push_back(record.durationMs);
    m_runs.push_back(Run{record.serialBefore, record.serial, record.passed});
    UnitOnFixture unit;
    unit.board = record.scan ? record.scan->second : (m_unit ? m_unit->board : QString());
    unit.serial = record.serial;
    unit.passed = record.passed;
    unit.failedStep = record.failedStep;
    unit.error = record.error;
    unit.failure = record.failure;
    m_unit = unit;
    m_passedOnFixture = record.passed;
    m_percent = 100;
    m_currentStep.clear();
    dropUnitBanners();
    for (StepRow &row : m_rows)
        row.running = false;
    show(record.passed ? State::Pass : State::Fail);
    if (m_stopAsked && !m_closeAsked)
        addBanner(banner(BannerKind::LineStopping));
}

void StationModel::waiting(station::Wait wait)
{
    switch (wait) {
    case station::Wait::UnitAway:
        // The last unit's verdict stays until it is taken off.
        return;
    case station::Wait::FirstUnit:
    case station::Wait::NextUnit:
        m_passedOnFixture = false;
        dropBanner(BannerKind::AlreadyPassed);
        // A FAIL stays up once its unit is off the fixture (taken off, or
        // pulled mid-unit a moment after it showed): the operator has to see
        // which unit to set aside. The next unit's arrival clears it.
        if (!m_stopAsked && m_state != State::Fail)
            toReady(idlePrompt());
        return;
    case station::Wait::Scan:
        // The unit is on the fixture; its board's scan starts it.
        if (!m_stopAsked && m_nextBoard.isEmpty())
            toReady(Prompt::ScanBoard);
        return;
    }
}

void StationModel::lineEnded(const station::Failure &failure, const QString &noUnit)
{
    if (m_pin.asked() == Guarded::StopLine)
        m_pin.close();
    const bool stopAsked = m_stopAsked;
    const bool wasInUnit = m_inUnit;
    m_lineActive = false;
    m_inUnit = false;
    m_stopAsked = false;
    m_writing = false;
    m_nextBoard.clear();
    dropUnitBanners();
    dropBanner(BannerKind::LineStopping);
    if (m_closeAsked)
        return;
    const bool verdictUp = m_state == State::Pass || m_state == State::Fail;
    if (failure.failed()) {
        Banner stopped = banner(BannerKind::StationStopped, failure.text);
        stopped.failure = failure.kind;
        addBanner(stopped);
        if (!verdictUp || wasInUnit) {
            m_unit.reset();
            clearSteps();
            show(State::Stopped);
        }
    } else if (!noUnit.isEmpty()) {
        m_noUnit = noUnit;
        m_unit.reset();
        toReady(Prompt::NoUnit);
    } else if (stopAsked && m_loop) {
        addBanner(banner(BannerKind::LineStopped));
        // The last unit's verdict stays in sight: the operator still has to act on it.
        if (!verdictUp) {
            m_unit.reset();
            clearSteps();
            show(State::Stopped);
        }
    }
}

void StationModel::fixtureEmptied()
{
    if (!m_passedOnFixture)
        return;
    m_passedOnFixture = false;
    dropBanner(BannerKind::AlreadyPassed);
    if (m_pin.asked() == Guarded::TestAgain)
        m_pin.close();
    if (m_state == State::Pass)
        toReady(idlePrompt());
}

std::optional<qint64> StationModel::secondsLeft(qint64 elapsedMs) const
{
    const std::optional<double> typical = station::median(m_cycles);
    if (!typical)
        return std::nullopt;
    const double remaining = *typical - double(elapsedMs);
    if (remaining <= 0)
        return std::nullopt;
    return qint64(remaining / 1000.0 + 0.999);
}

bool StationModel::hasBanner(BannerKind kind) const
{
    return std::any_of(m_banners.begin(), m_banners.end(), [kind](const Banner &b) { return b.kind == kind; });
}

bool StationModel::startEnabled() const
{
    return canRun() && !m_stopAsked && (startIsStop() || !m_lineActive);
}

bool StationModel::scanEnabled() const
{
    // In a line that starts by itself the next board may be scanned at any
    // time; otherwise its scan starts the unit.
    return m_setup.scan && canRun() && !m_stopAsked && (m_setup.autoStart ? m_lineActive : !m_lineActive);
}

void StationModel::show(State state)
{
    m_state = state;
}

void StationModel::clearSteps()
{
    m_rows.clear();
    for (const QString &step : m_setup.steps) {
        m_rows.push_back(StepRow());
        m_rows.back().step = step;
    }
    m_stepNumber = 0;
    m_currentStep.clear();
    m_percent = 0;
}

void StationModel::addBanner(Banner banner)
{
    // One of each kind: the newest says it.
    dropBanner(banner.kind);
    m_banners.push_back(std::move(banner));
}

void StationModel::dropBanner(BannerKind kind)
{
    m_banners.erase(std::remove_if(m_banners.begin(), m_banners.end(), [kind](const Banner &b) { return b.kind == kind; }),
                    m_banners.end());
}

void StationModel::dropUnitBanners()
{
    m_banners.erase(std::remove_if(m_banners.begin(), m_banners.end(), [](const Banner &b) { return b.aboutUnit; }),
                    m_banners.end());
}

std::optional<QString> StationModel::acceptScan(const QString &field)
{
    if (const QString why = station::scanProblem(*m_setup.scan, field); !why.isEmpty()) {
        Banner refused = banner(BannerKind::ScanRefused, why);
        refused.scan = station::scanValue(field);
        refused.scanPlan = *m_setup.scan;
        addBanner(refused);
        return std::nullopt;
    }
    dropBanner(BannerKind::ScanRefused);
    return station::scanValue(field);
}

void StationModel::toReady(Prompt prompt)
{
    m_unit.reset();
    clearSteps();
    m_prompt = prompt;
    show(State::Ready);
}

Prompt StationModel::idlePrompt() const
{
    if (m_setup.scan && m_nextBoard.isEmpty())
        return Prompt::ScanBoard;
    return Prompt::ConnectUnit;
}

} // namespace stationview
