/*
 * Runs a station plan from the command line and, in a second command, puts a supervisor's PIN into
 * a plan. A run reads the plan, checks the options against it, loads the SDK, takes the device
 * lock and only then builds the engine, so the refusals worded "nothing was sent" come before a
 * unit is touched. The engine calls back into two small objects: a listener that prints events as
 * they happen and keeps a few facts for the final output, and a stop control that turns signals
 * into a stop between units. The facts gathered while the engine prepares are put out before its
 * success is looked at.
 */
#include "cli/station.h"

#include "cli/signals.h"

#include "core/device/device_lock.h"
#include "core/device/sdk.h"
#include "core/station/engine.h"
#include "core/station/plan.h"
#include "core/station/shown_text.h"
#include "core/station/steps.h"

#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>

#if defined(Q_OS_UNIX)
#include <termios.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

// SIGINT and SIGTERM stop the line between units: no step, a firmware write
// least of all, is cut short.
class SignalStop : public station::StopControl {
public:
    // Hands the state of a firmware write to the signal watch, whose answer to a second signal
    // depends on it.
    void writing(bool running) override { m_interrupts.notice(running); }
    bool stopRequested() const override { return m_interrupts.stopRequested(); }
    // Has a meaning only once stopRequested() is true; runStation reads it only then.
    int exitCode() const { return m_interrupts.stopExitCode(); }

private:
    // Held by value, so the watch begins and ends with the SignalStop on runStation's stack, on
    // whichever return path the run leaves by.
    InterruptWatch m_interrupts;
};

// ---- Rendering ---------------------------------------------------------------------

// The station's events as uvccap shows them: the units and their ends on
// stdout, each step's line on stderr, a firmware write's bar under its step
// on a terminal only.
class StationRendering : public station::Listener {
public:
    // Keeps a reference to the context, which must outlive this object; runStation's caller owns
    // it.
    explicit StationRendering(Context &context) : m_c(context) {}

    // Where a torn last record line went; empty when there was none.
    QString tornRecordMovedTo() const { return m_tornMovedTo; }
    // runStation copies this to the output right after prepare(), so a key appended later would
    // not appear there. An empty array leaves the field out.
    const QJsonArray &unconfirmed() const { return m_unconfirmed; }

    // The path is said at once and also kept: runStation tells from its not being empty that a
    // line was moved.
    void tornRecord(const QString &movedTo) override
    {
        m_tornMovedTo = movedTo;
        std::fprintf(stderr, "uvccap station: the record's last line was torn (a station stopped while writing it); "
                             "it was moved to %s\n", qPrintable(movedTo));
    }

    // Stays -1 until unsentRecordsSent() is called. runStation tests for >= 0, so a reported count
    // of 0 is still told from no report at all.
    int unsentSent() const { return m_unsentSent; }

    void unsentRecordsSent(int count, const QString &path) override
    {
        m_unsentSent = count;
        std::fprintf(stderr, "uvccap station: %d unit record(s) kept in %s while the store could not take them were "
                             "sent on; the file is removed\n",
                     count, qPrintable(path));
    }

    // Each key goes out twice: into the JSON list with its values as they came, and onto stderr
    // with its texts passed through shownText.
    void unconfirmedKeys(const std::vector<station::BoundKey> &keys) override
    {
        for (const station::BoundKey &key : keys) {
            // An unknown serial, host or time becomes null, so that a reader of the JSON need not
            // treat an empty string as a special case.
            m_unconfirmed.append(QJsonObject{{QStringLiteral("file"), key.name},
                                             {QStringLiteral("sha256"), key.sha256},
                                             {QStringLiteral("serial"), key.serial.isEmpty() ? QJsonValue() : QJsonValue(key.serial)},
                                             {QStringLiteral("host"), key.host.isEmpty() ? QJsonValue() : QJsonValue(key.host)},
                                             {QStringLiteral("claimed_at"), key.claimedAt.isEmpty() ? QJsonValue() : QJsonValue(key.claimedAt)}});
            // The name and the binding come from the key folder or the
            // store, and this goes to a terminal.
            const QString name = station::shownText(key.name);
            const QString serial = station::shownText(key.serial);
            // `who` and `when` bring their own leading blank or are empty, so the sentence closes
            // up without a gap: host pc1 and no time give "was claimed by pc1 and never
            // confirmed".
            const QString who = key.host.isEmpty() ? QString() : QStringLiteral(" by %1").arg(station::shownText(key.host));
            const QString when =
                key.claimedAt.isEmpty() ? QString() : QStringLiteral(" at %1").arg(station::shownText(key.claimedAt));
            if (key.serial.isEmpty())
                std::fprintf(stderr, "uvccap station: the key %s was claimed%s%s and never confirmed, bound to no unit; "
                                     "it stays claimed\n",
                             qPrintable(name), qPrintable(who), qPrintable(when));
            else
                std::fprintf(stderr, "uvccap station: the key %s was claimed for unit %s%s%s and never confirmed; "
                                     "it stays bound to %s (a retest of that unit burns it again)\n",
                             qPrintable(name), qPrintable(serial), qPrintable(who), qPrintable(when),
                             qPrintable(serial));
        }
    }

    void unitStarted(int number) override { m_c.out.line(QStringLiteral("Unit %1:").arg(number)); }

    // A step that has only begun has no percentage yet, so -1 is passed, as it is for the waits
    // below.
    void stepStarted(const QString &step) override
    {
        if (stderrIsTerminal())
            m_c.out.progress(-1, QStringLiteral("  %1...").arg(step));
    }

    void progress(int percent, const QString &text) override
    {
        if (stderrIsTerminal())
            m_c.out.progress(percent, text);
    }

    void stepEnded(const QString &step, station::StepOutcome outcome, qint64 ms, const QString &text) override
    {
        // Comes before the early return: the progress shown for the step has to be closed even
        // where no step line follows.
        m_c.out.endProgress();
        if (m_c.out.json() || m_c.out.quiet())
            return;
        // The negative widths pad on the right, so the columns line up: a step name of 5 letters
        // gets 8 blanks, and a longer name than 13 is not cut. The free text is filled in last, so
        // a "%1" inside it stays as it is.
        const QString line = QStringLiteral("  %1 %2 (%3 ms)%4")
                                 .arg(step, -13)
                                 .arg(station::stepOutcomeName(outcome), -8)
                                 .arg(ms)
                                 .arg(text.isEmpty() ? QString() : QStringLiteral(": ") + text);
        std::fprintf(stderr, "%s\n", qPrintable(line));
    }

    void unitEnded(int number, const station::UnitRecord &record) override
    {
        // In the failure line the step and the error are filled in by one arg() call. With two
        // calls a "%3" within the step's name would be replaced by the error.
        m_c.out.line(record.passed ? QStringLiteral("Unit %1: PASS, serial %2").arg(number).arg(record.serial)
                                   : QStringLiteral("Unit %1: FAIL at %2: %3").arg(number).arg(record.failedStep, record.error));
    }

    // Shows one line per kind of wait through progress(), which waitEnded() closes. The switch has
    // no default, so a compiler that checks enum switches can point here when a new kind of wait
    // is added.
    void waiting(station::Wait wait) override
    {
        switch (wait) {
        case station::Wait::FirstUnit:
            m_c.out.progress(-1, QStringLiteral("Waiting for the first unit..."));
            break;
        case station::Wait::UnitAway:
            m_c.out.progress(-1, QStringLiteral("Waiting for the unit to be taken away..."));
            break;
        case station::Wait::NextUnit:
            m_c.out.progress(-1, QStringLiteral("Waiting for the next unit..."));
            break;
        case station::Wait::Scan:
            m_c.out.progress(-1, QStringLiteral("Waiting for the board's scan..."));
            break;
        }
    }

    void waitEnded() override { m_c.out.endProgress(); }

private:
    Context &m_c;
    QString m_tornMovedTo;
    QJsonArray m_unconfirmed;
    // -1 means that no sending was reported.
    int m_unsentSent = -1;
};

// One line of standard input without its end; from a terminal with `prompt`
// on stderr and the typing not echoed. nullopt at the input's end.
std::optional<QString> readSecretLine(const char *prompt)
{
#if defined(Q_OS_UNIX)
    // Prompt and echo matter only for a person at a terminal. With standard input from a pipe
    // neither is touched, so a script can feed the PIN as two plain lines.
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            // Only the ECHO bit of a copy is cleared. Line editing and the signal keys keep
            // working while the PIN is typed, and `saved` keeps the settings to go back to.
            termios quiet = saved;
            quiet.c_lflag &= ~tcflag_t(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
#endif
    // Read with the C stream, which keeps what follows this line for the next call.
    char buffer[256];
    // fgets fails only when nothing could be read, so a last line without a newline still counts
    // as a line.
    const bool read = std::fgets(buffer, sizeof buffer, stdin) != nullptr;
    QString line = read ? QString::fromLocal8Bit(buffer) : QString();
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
        line.chop(1);
#if defined(Q_OS_UNIX)
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The Enter that ended the typing was not echoed, so the cursor is still behind the
        // prompt; this moves it to the next line.
        std::fprintf(stderr, "\n");
    }
#endif
    // An empty line is a value, an empty string; only the input's end or a read error gives
    // nullopt.
    if (!read)
        return std::nullopt;
    return line;
}

} // namespace

// Treats the plan as plain JSON and changes one member of it, without checking the rest as a
// station plan. The other members keep their values, but the text is written anew by Qt, indented
// and with its keys sorted, so hand-made layout is lost.
Result runStationPin(Context &c)
{
    const QString path = c.args[0];
    // A FIFO or a device would block the open or be replaced by a file.
    if (QFileInfo::exists(path) && !QFileInfo(path).isFile())
        return {ExitUsage, QStringLiteral("the plan %1 is not a regular file; nothing was changed").arg(path)};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {ExitUsage, QStringLiteral("cannot open the plan %1: %2").arg(path, file.errorString())};
    QJsonParseError parsed;
    QJsonObject plan = QJsonDocument::fromJson(file.readAll(), &parsed).object();
    // object() gives an empty object for a top-level array, so the second test refuses that as
    // well as a bare {}.
    if (parsed.error != QJsonParseError::NoError || plan.isEmpty())
        return {ExitUsage, QStringLiteral("the plan %1 is not a JSON object; nothing was changed").arg(path)};
    // Closed before the prompts, so the plan is not held open while somebody types.
    file.close();
    const std::optional<QString> pin = readSecretLine("Supervisor's PIN: ");
    // Asked only after a first line was read. A pipe that holds a single line therefore ends in
    // "no PIN given" and not in "the two PINs differ".
    const std::optional<QString> again = pin ? readSecretLine("The same PIN again: ") : std::nullopt;
    if (!pin || !again)
        return {ExitUsage, QStringLiteral("no PIN given; nothing was changed")};
    if (*pin != *again)
        return {ExitUsage, QStringLiteral("the two PINs differ; nothing was changed")};
    // An empty answer means the PIN is acceptable; otherwise the text is the reason to print.
    if (const QString why = station::supervisorPinProblem(*pin); !why.isEmpty())
        return {ExitUsage, why + QStringLiteral("; nothing was changed")};
    // insert() replaces a "supervisor" member that is already there, so running the command again
    // changes the PIN.
    plan.insert(QStringLiteral("supervisor"), station::supervisorPinJson(station::makeSupervisorPin(*pin)));
    // Written whole beside it and renamed over it, with its mode: a plan is
    // never left half-written.
    const QFileDevice::Permissions mode = QFileInfo(path).permissions();
    // The tests run in this order and stop at the first failure. Leaving without a successful
    // commit() drops the temporary file and the plan keeps its old content. The mode is set before
    // the commit, so the plan never appears under its name with another one.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(plan).toJson()) < 0 || !out.setPermissions(mode) ||
        !out.commit())
        return {ExitFailed, QStringLiteral("the plan %1 cannot be written: %2; nothing was changed").arg(path, out.errorString())};
    c.out.set(QStringLiteral("plan"), path);
    c.out.set(QStringLiteral("supervisor"), true);
    c.out.line(QStringLiteral("the plan %1 asks for the supervisor's PIN from now on (it keeps only a salted hash of it)")
                   .arg(path));
    return {};
}

// Goes from cheap refusals to costly steps: plan, options, --check, scan, SDK, device lock,
// engine. The exit code says which stage ended the run: ExitUsage for plan and options, ExitNoSdk,
// ExitBusy, ExitNoDevice for an empty fixture, ExitFailed for units or a line that failed.
Result runStation(Context &c)
{
    station::PlanReading reading = station::readStationPlan(c.args[0]);
    // Works on the same reading, so it has to run before the problems are tested below.
    station::addSimulatedDeviceRefusal(reading);
    if (!reading.problems.isEmpty()) {
        c.out.set(QStringLiteral("problems"), QJsonArray::fromStringList(reading.problemTexts()));
        for (const QString &problem : reading.problemTexts())
            if (!c.out.json())
                std::fprintf(stderr, "uvccap station: plan: %s\n", qPrintable(problem));
        // Wrong checks are fixed from the list of what can be measured; the
        // output stays empty for a refused plan, so the list goes with the
        // problems.
        const bool checksWrong = std::any_of(reading.problems.begin(), reading.problems.end(), [](const station::PlanProblem &p) {
            return p.key == QLatin1String("checks");
        });
        if ((c.options.given & OptCheck) && checksWrong) {
            const QStringList measurable = station::measurableNames();
            c.out.set(QStringLiteral("measurable"), QJsonArray::fromStringList(measurable));
            if (!c.out.json()) {
                std::fprintf(stderr, "uvccap station: what \"checks\" can measure:\n");
                for (const QString &name : measurable)
                    std::fprintf(stderr, "  %s\n", qPrintable(name));
            }
        }
        return {ExitUsage, QStringLiteral("the plan %1 has %2 problem(s); nothing was sent").arg(c.args[0]).arg(reading.problems.size())};
    }
    if (!reading.warnings.isEmpty()) {
        c.out.set(QStringLiteral("warnings"), QJsonArray::fromStringList(reading.warnings));
        for (const QString &warning : reading.warnings)
            if (!c.out.json())
                std::fprintf(stderr, "uvccap station: warning: %s\n", qPrintable(warning));
    }
    if (c.options.given & OptStation) {
        if (c.options.station.trimmed().isEmpty())
            return {ExitUsage, QStringLiteral("--station needs a name; nothing was sent")};
        // Overrides the plan's own station name. `plan` below is a reference to the same object,
        // so the engine sees the new name.
        reading.plan.station = c.options.station;
    }
    const station::StationPlan &plan = reading.plan;
    // Compares addresses, not names: the context's model and the plan's model have to point at the
    // same entry. Without --model there is nothing to contradict.
    if (!c.options.model.isEmpty() && &c.model != plan.model)
        return {ExitUsage, QStringLiteral("--model %1 contradicts the plan's model %2; nothing was sent")
                               .arg(QString::fromLatin1(c.model.name), QString::fromLatin1(plan.model->name))};
    if ((c.options.given & OptUnits) && !(c.options.given & OptLoop))
        return {ExitUsage, QStringLiteral("--units needs --loop")};
    station::RunOptions options;
    options.loop = c.options.given & OptLoop;
    options.forceUpdate = c.options.given & OptForceUpdate;
    if (c.options.given & OptUnits) {
        // toInt() gives 0 for text that is no number or does not fit, so the single test below
        // refuses "abc", "0" and "-3" alike.
        options.units = c.options.units.toInt();
        if (options.units < 1)
            return {ExitUsage, QStringLiteral("bad number of units: '%1'").arg(c.options.units)};
    }
    // The opposite case, a plan with a scan but no --scan, is refused only after --check has
    // returned, because checking a plan needs no board.
    if ((c.options.given & OptScan) && !plan.scan)
        return {ExitUsage, QStringLiteral("--scan needs a plan with \"scan\"; nothing was sent")};
    // Answers and returns before the SDK is loaded or the device lock is asked for, so a plan can
    // be checked on a PC without a device and while a station runs.
    if (c.options.given & OptCheck) {
        if (plan.scan) {
            c.out.set(QStringLiteral("scan"), QJsonObject{{QStringLiteral("label"), plan.scan->label},
                                                          {QStringLiteral("pattern"), plan.scan->pattern}});
        }
        c.out.set(QStringLiteral("start"), plan.start == station::StartMode::Auto ? QStringLiteral("auto") : QStringLiteral("key"));
        const QStringList steps = station::planSteps(plan);
        const QStringList measurable = station::measurableNames();
        c.out.set(QStringLiteral("steps"), QJsonArray::fromStringList(steps));
        c.out.set(QStringLiteral("measurable"), QJsonArray::fromStringList(measurable));
        c.out.line(QStringLiteral("The plan is good. Each unit gets:"));
        for (const QString &step : steps)
            c.out.line(QStringLiteral("  ") + step);
        if (plan.scan)
            c.out.line(QStringLiteral("Before each unit the operator scans its %1 (the whole scan matches %2).")
                           .arg(plan.scan->label, plan.scan->pattern));
        if (plan.start == station::StartMode::Auto)
            c.out.line(QStringLiteral("In the station window a unit starts by itself when it is on the fixture."));
        c.out.line(QStringLiteral("What \"checks\" can measure:"));
        for (const QString &name : measurable)
            c.out.line(QStringLiteral("  ") + name);
        return {};
    }

    if (plan.scan) {
        if (!(c.options.given & OptScan))
            return {ExitUsage, QStringLiteral("the plan asks for each board's %1: give it with --scan TEXT; nothing was sent")
                                   .arg(plan.scan->label)};
        if (options.loop)
            return {ExitUsage, QStringLiteral("a plan with \"scan\" takes one unit per run (each board is scanned "
                                              "before it): run without --loop; nothing was sent")};
        // An empty reason means the scan fits the plan. The text goes into the run's options only
        // after that.
        if (const QString why = station::scanProblem(*plan.scan, c.options.scan); !why.isEmpty())
            return {ExitUsage, QStringLiteral("%1; nothing was sent").arg(why)};
        options.scan = c.options.scan;
    }
    if (const device::SdkLibrary library = device::sdk().library(); !library.loaded)
        return {ExitNoSdk, sdkMissingText(library)};
    // Asked for by the model's vendor and product id before the engine exists. The result stays in
    // scope until the run returns.
    const device::DeviceLockResult lock = device::acquireDeviceLock(plan.model->vendorId, plan.model->productId);
    if (!lock.acquired)
        return {ExitBusy, device::deviceLockRefusal(plan.model->vendorId, plan.model->productId, lock)};

    // In place before the first write (a torn line moved, kept runs sent):
    // Ctrl-C or SIGTERM from here on ends the line between units, never in a write.
    SignalStop stop;
    StationRendering rendering(c);
    // Takes the plan, the options and the rendering, all declared earlier. Locals are destroyed in
    // reverse order, so these outlive the engine; keep the declarations in this order.
    station::Engine engine(plan, options, rendering);
    station::Failure failure;
    const bool prepared = engine.prepare(&failure);
    // What the listener gathered is put out before `prepared` is tested: a moved record line or
    // sent records have happened even when prepare() then fails.
    if (!rendering.tornRecordMovedTo().isEmpty()) {
        c.out.set(QStringLiteral("torn_record_line"), true);
        c.out.set(QStringLiteral("torn_record_moved_to"), rendering.tornRecordMovedTo());
    }
    if (rendering.unsentSent() >= 0)
        c.out.set(QStringLiteral("unsent_records_sent"), rendering.unsentSent());
    if (!rendering.unconfirmed().isEmpty())
        c.out.set(QStringLiteral("unconfirmed_keys"), rendering.unconfirmed());
    if (!prepared)
        return {exitCodeFor(failure.kind), failure.text};
    // A signal during prepare() has only left a request, as SignalStop was in place already. It is
    // honoured here, before the first unit.
    if (stop.stopRequested())
        return {stop.exitCode(), QStringLiteral("interrupted while the station started; no unit was run")};

    const station::LineResult line = engine.run(stop);
    c.out.endProgress();

    // Returns before "units" and "summary" are set, so such a run does not look like a line that
    // made zero units.
    if (!line.noUnit.isEmpty())
        return {ExitNoDevice, QStringLiteral("no unit on the fixture (%1); nothing was run or recorded").arg(line.noUnit)};
    QJsonArray units;
    for (const station::UnitRecord &record : line.records)
        units.append(record.toJson());
    c.out.set(QStringLiteral("units"), units);
    const station::Summary &summary = line.summary;
    c.out.set(QStringLiteral("summary"), summary.toJson());
    const int total = summary.units;
    const int passed = summary.passed;
    // A single unit outside a loop has had its own PASS or FAIL line, and a summary of one would
    // only repeat it.
    if (options.loop || total > 1) {
        QStringList failedText;
        for (const auto &entry : summary.failedBySteps)
            failedText << QStringLiteral("%1 at %2").arg(entry.second).arg(entry.first);
        // With 10 units, 8 passed and a median cycle of 42345 ms this reads "10 unit(s), 8 passed,
        // 2 failed", then the steps in brackets, and "median cycle 42.3 s". The brackets are left
        // out when no step failed.
        c.out.line(QStringLiteral("Summary: %1 unit(s), %2 passed, %3 failed%4; median cycle %5 s, %6 units per hour")
                       .arg(total)
                       .arg(passed)
                       .arg(total - passed)
                       .arg(failedText.isEmpty() ? QString() : QStringLiteral(" (") + failedText.join(QStringLiteral(", ")) + QLatin1Char(')'))
                       .arg(summary.medianCycleMs / 1000.0, 0, 'f', 1)
                       .arg(summary.unitsPerHour, 0, 'f', 0));
    }
    // A failure of the line itself is reported ahead of the count of failed units. Both returns
    // come after the units were set, so the finished ones are in the output either way.
    if (line.failure.failed())
        return {ExitFailed, line.failure.text};
    if (passed != total)
        return {ExitFailed, QStringLiteral("%1 of %2 unit(s) failed").arg(total - passed).arg(total)};
    return {};
}

} // namespace cli
