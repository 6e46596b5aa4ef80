#include "core/station/engine.h"

#include "core/station/durable_files.h"
#include "core/station/statistics.h"
#include "core/station/steps.h"

#include "core/device/connect.h"
#include "core/device/sdk.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSet>
#include <QUuid>
#include <QSysInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#if defined(Q_OS_UNIX)
#include <signal.h>
#endif

namespace station {

namespace {

// ---- Files written whole and synced -----------------------------------------------

bool appendRecord(const QString &path, const UnitRecord &record, Failure *failure)
{
    QString why;
    if (!appendDurably(path, QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact) + '\n', &why)) {
        *failure = Failure::of(FailureKind::RecordFailed, QStringLiteral("the record %1 cannot be written: %2").arg(path, why));
        return false;
    }
    return true;
}

FileIdentity fileIdentity(const QString &path)
{
    return FileIdentity{QFileInfo(path).fileName(), sha256Of(path)};
}

// ---- The runs the books must hear of ---------------------------------------------

const QString kStoppedInStep = QStringLiteral("the station stopped during this step (killed, or its PC lost power): what "
                                              "the unit holds of it is not known");

bool processRuns(qint64 pid)
{
#if defined(Q_OS_UNIX)
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
#else
    Q_UNUSED(pid)
    return true;
#endif
}

// The unsent file (open, its lock held) holding `kept` alone, synced; emptied
// before its name goes when nothing is kept, so a station waiting for the lock
// finds nothing twice.
bool rewriteUnsent(QFile &file, const QByteArray &kept)
{
    if (!file.resize(0) || !file.seek(0) || file.write(kept) != kept.size() || !syncFile(file) ||
        (kept.isEmpty() && !QFile::remove(file.fileName())))
        return false;
    syncFolder(QFileInfo(file.fileName()).absolutePath());
    return true;
}

// The unsent file's lines but those of the run `id`, the file removed when
// none is left; under the file's lock.
bool dropRun(const QString &path, const QString &id, QString *why)
{
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadWrite)) {
        *why = file.errorString();
        return false;
    }
    const FileLock lock(file);
    QByteArray kept;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        if (QJsonDocument::fromJson(line).object().value(QStringLiteral("run")).toString() != id)
            kept += line + '\n';
    }
    if (!rewriteUnsent(file, kept)) {
        *why = file.errorString();
        return false;
    }
    return true;
}

} // namespace

// A run's line in the unsent file from its first write to the unit on, the
// step it is in: a station killed meanwhile leaves it, and the next start
// records the run as stopped in that step. Settled (the line dropped) once
// the run's own record is kept.
class RunJournal {
public:
    RunJournal(const QString &path, bool databaseStore)
        : m_path(path), m_missing(databaseStore ? QStringLiteral("store") : QStringLiteral("record")),
          m_id(QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
    }

    QString path() const { return m_path; }
    QString id() const { return m_id; }

    // The run as it would be recorded if the station stopped in `step` now.
    bool note(UnitRecord record, const QString &step, QString *why)
    {
        record.passed = false;
        record.failedStep = step;
        record.error = kStoppedInStep;
        record.failure = UnitFailure{UnitFailureKind::Interrupted, {}, {}};
        const QJsonObject line{{QStringLiteral("run"), m_id},
                               {QStringLiteral("host"), QSysInfo::machineHostName()},
                               {QStringLiteral("pid"), QCoreApplication::applicationPid()},
                               {QStringLiteral("interrupted"), true},
                               {QStringLiteral("missing"), m_missing},
                               {QStringLiteral("record"), record.toJson()}};
        if (!appendDurably(m_path, QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n', why))
            return false;
        m_noted = true;
        return true;
    }

    void settle()
    {
        QString why;
        if (m_noted && dropRun(m_path, m_id, &why))
            m_noted = false;
    }

private:
    QString m_path;
    QString m_missing;
    QString m_id;
    bool m_noted = false;
};

namespace {

// ---- One unit -----------------------------------------------------------------------

// Whether a unit answers the connect now (the device is left closed).
bool unitPresent(const device::Model &model, QString *text = nullptr)
{
    // Presence is tested by a real connect that is closed again at once. Callers use it only
    // between units, when no Unit holds the device open.
    QString lastText;
    if (device::openDevice(model.vendorId, model.productId, [&lastText](const QString &t) { lastText = t; }) !=
        device::ConnectOutcome::Connected) {
        // Written on failure only; a unit that is present leaves the caller's text as it was.
        if (text)
            *text = lastText;
        return false;
    }
    device::closeDevice();
    return true;
}

class Unit {
public:
    Unit(const StationPlan &plan, const RunOptions &options, const QString &scan, Listener &listener, StopControl &stop,
         Store &store, RunJournal &journal)
        : m_scan(scanValue(scan)), m_context(plan, options, listener, stop, store, m_record), m_journal(journal)
    {
    }

    // Runs the unit's steps; the record of what happened.
    // `number` counts this start's units; `recordUnit` is the unit's number
    // in the record, which counts on across starts.
    const UnitRecord &run(int number, int recordUnit)
    {
        const StationPlan &plan = m_context.plan;
        QElapsedTimer cycle;
        cycle.start();
        m_record.time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        m_record.host = QSysInfo::machineHostName();
        m_record.station = plan.station.isEmpty() ? m_record.host : plan.station;
        m_record.toolVersion = QCoreApplication::applicationVersion();
        m_record.model = QString::fromLatin1(plan.model->name);
        m_record.simulated = device::sdk().library().simulated;
        m_record.unit = recordUnit;
        if (plan.scan)
            m_record.scan = std::make_pair(plan.scan->label, m_scan);
        m_context.listener.unitStarted(number);

        for (const Step *step : stepsFor(plan)) {
            if (failed())
                break;
            runStep(*step);
        }
        if (m_context.open)
            device::closeDevice();

        if (!plan.mcuImage.isEmpty())
            m_record.mcuImage = fileIdentity(plan.mcuImage);
        if (!plan.captureImage.isEmpty())
            m_record.captureImage = fileIdentity(plan.captureImage);
        for (const auto &slot : plan.edid)
            m_record.edid[slot.first] = fileIdentity(slot.second);
        if (!plan.checks.empty() && !m_record.measurements)
            m_record.measurements = std::vector<Measurement>();
        m_record.passed = m_record.failedStep.isEmpty();
        m_record.durationMs = double(cycle.elapsed());
        return m_record;
    }

    bool failed() const { return !m_record.failedStep.isEmpty(); }
    QString failedStep() const { return m_record.failedStep; }
    // Why the store failed this unit: the line cannot go on.
    const Failure &storeFailure() const { return m_context.storeFailure; }

private:
    void runStep(const Step &step)
    {
        const QString name = QString::fromLatin1(step.name);
        m_context.stop.writing(false);
        QElapsedTimer clock;
        clock.start();
        m_context.listener.stepStarted(name);
        const QString notRun = step.notRun(m_context.plan);
        StepResult result = notRun.isEmpty() ? StepResult::done() : StepResult::skipped(notRun);
        QString unnoted;
        if (notRun.isEmpty() && step.writesUnit && !m_journal.note(m_record, name, &unnoted))
            // Nothing is written to a unit whose run the books might not hear of.
            result = StepResult::failed(UnitFailureKind::Record,
                                        QStringLiteral("the run cannot be noted in %1 before writing to the unit: %2; "
                                                       "nothing was written in this step")
                                            .arg(m_journal.path(), unnoted));
        else if (notRun.isEmpty())
            result = step.run(m_context);
        if (result.outcome == StepOutcome::Failed && unitWentAway(result.failure.kind)) {
            result.failure = UnitFailure{UnitFailureKind::Disconnected, {}, {}};
            // The device's last answer ("Error MCU data checksum...") reads as
            // a fault of the image; say what it was, as mcu-update does.
            const QString gone = QStringLiteral("the unit no longer answers: it was disconnected");
            result.text = result.text.isEmpty() ? gone : QStringLiteral("%1; %2").arg(result.text, gone);
        }
        const qint64 ms = clock.elapsed();
        m_record.steps.push_back(StepRecord{name, result.outcome, double(ms), result.text});
        m_context.listener.stepEnded(name, result.outcome, ms, result.text);
        if (result.outcome == StepOutcome::Failed) {
            m_record.failedStep = name;
            m_record.error = result.text;
            m_record.failure = result.failure;
        }
    }

    // Whether a device's refusal was the unit going: one that no longer
    // connects was taken off or lost its cable, whatever its last answer said.
    bool unitWentAway(UnitFailureKind kind)
    {
        switch (kind) {
        case UnitFailureKind::FirmwareRefused:
        case UnitFailureKind::SerialRefused:
        case UnitFailureKind::KeyRefused:
        case UnitFailureKind::WrongVersion:
        case UnitFailureKind::SerialUnread:
            break;
        default:
            return false;
        }
        if (m_context.open) {
            device::closeDevice();
            m_context.open = false;
        }
        return !unitPresent(*m_context.plan.model);
    }

    const QString m_scan;
    UnitRecord m_record;
    UnitContext m_context;
    RunJournal &m_journal;
};

// ---- The line -------------------------------------------------------------------------

// Polls the connect until it answers `present`; false when a stop came first.
bool waitForUnit(const device::Model &model, bool present, StopControl &stop)
{
    constexpr int kPollMs = 250;
    // The state is tested before the stop, so a unit that is already there or already gone gives
    // true even if a stop has been asked. Engine::run therefore asks about the stop again before
    // it starts a unit.
    while (unitPresent(model) != present) {
        stop.writing(false);
        if (stop.stopRequested())
            return false;
        QThread::msleep(kPollMs);
    }
    return true;
}

} // namespace

// The failed count is derived from the other two, so passed and failed add up to the number of
// units. Steps at which no unit failed do not appear under "failed_by_step".
QJsonObject Summary::toJson() const
{
    QJsonObject byStep;
    for (const auto &entry : failedBySteps)
        byStep.insert(entry.first, entry.second);
    return QJsonObject{{QStringLiteral("units"), units},
                       {QStringLiteral("passed"), passed},
                       {QStringLiteral("failed"), units - passed},
                       {QStringLiteral("failed_by_step"), byStep},
                       {QStringLiteral("median_cycle_ms"), medianCycleMs},
                       {QStringLiteral("units_per_hour"), unitsPerHour}};
}

std::optional<int> lastUnitInRecord(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.exists())
        return 0;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // Back from the end, a chunk at a time, to the last whole line that is
    // a unit's; a line another station is appending right now is not whole
    // yet and is passed over. A record's lines are a few KiB: a line with no
    // unit among the last MiB is a record that never had numbers.
    constexpr qint64 kChunk = 64 * 1024;
    constexpr qint64 kLooked = 1024 * 1024;
    const qint64 size = file.size();
    QByteArray tail; // from `from` to the end
    qint64 from = size;
    qint64 lineEnd = -1; // in `tail`: the end of the lines not looked at yet
    while (from > 0 && size - from < kLooked) {
        const qint64 start = std::max<qint64>(0, from - kChunk);
        if (!file.seek(start)) {
            *error = QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString());
            return std::nullopt;
        }
        const QByteArray chunk = file.read(from - start);
        if (chunk.size() != from - start) {
            *error = QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString());
            return std::nullopt;
        }
        if (lineEnd >= 0)
            lineEnd += chunk.size();
        tail.prepend(chunk);
        from = start;
        if (lineEnd < 0) {
            lineEnd = tail.lastIndexOf('\n');
            if (lineEnd < 0)
                continue;
        }
        // Each line whose start is in hand, the last first.
        for (;;) {
            const int newline = lineEnd > 0 ? tail.lastIndexOf('\n', int(lineEnd) - 1) : -1;
            if (newline < 0 && from > 0)
                break; // its start is in an earlier chunk
            const int begin = newline + 1;
            const QJsonValue unit = QJsonDocument::fromJson(tail.mid(begin, int(lineEnd) - begin)).object().value(QLatin1String("unit"));
            if (unit.isDouble() && unit.toInt() > 0)
                return unit.toInt();
            if (newline < 0)
                return 0;
            lineEnd = newline;
        }
    }
    return 0;
}

TornRecord moveAsideTornRecord(const QString &path, QString *movedTo, QString *error)
{
    QFile file(path);
    if (!file.exists())
        return TornRecord::None;
    if (!file.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("the record %1 cannot be opened: %2").arg(path, file.errorString());
        return TornRecord::Failed;
    }
    // A line another station is appending right now is whole before it is looked at.
    const FileLock lock(file);
    const qint64 size = file.size();
    char last = 0;
    if (size == 0 || !file.seek(size - 1) || !file.getChar(&last) || last == '\n')
        return TornRecord::None;
    // Back from the end to the last line's start.
    constexpr qint64 kChunk = 4096;
    qint64 cut = 0;
    for (qint64 end = size; end > 0 && cut == 0;) {
        const qint64 from = std::max<qint64>(0, end - kChunk);
        if (!file.seek(from)) {
            *error = QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString());
            return TornRecord::Failed;
        }
        const QByteArray chunk = file.read(end - from);
        if (chunk.size() != end - from) {
            *error = QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString());
            return TornRecord::Failed;
        }
        const int newline = chunk.lastIndexOf('\n');
        if (newline >= 0)
            cut = from + newline + 1;
        end = from;
    }
    if (!file.seek(cut)) {
        *error = QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString());
        return TornRecord::Failed;
    }
    const QByteArray torn = file.readAll();
    const QString target =
        path + QStringLiteral(".torn-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'"));
    // The torn bytes are kept whole and on the disk before the record loses them.
    QSaveFile aside(target);
    if (!aside.open(QIODevice::WriteOnly) || aside.write(torn) != torn.size() || !syncFile(aside) || !aside.commit()) {
        *error = QStringLiteral("the torn last line of %1 cannot be moved to %2: %3").arg(path, target, aside.errorString());
        return TornRecord::Failed;
    }
    if (!file.resize(cut) || !syncFile(file)) {
        *error = QStringLiteral("the torn last line of %1 was copied to %2 but cannot be cut from the record: %3")
                     .arg(path, target, file.errorString());
        return TornRecord::Failed;
    }
    *movedTo = target;
    return TornRecord::Moved;
}

Engine::Engine(const StationPlan &plan, const RunOptions &options, Listener &listener)
    : m_plan(plan), m_options(options), m_listener(listener)
{
}

Engine::~Engine() = default;

bool Engine::prepare(Failure *failure)
{
    *failure = Failure::none();
    // A unit whose board was not scanned cannot be traced: nothing runs.
    if (m_plan.scan && !m_options.loop) {
        if (const QString why = scanProblem(*m_plan.scan, m_options.scan); !why.isEmpty()) {
            *failure = Failure::of(FailureKind::ScanRefused, why);
            return false;
        }
    }
    m_store = openStore(m_plan, failure);
    if (!m_store)
        return false;
    if (const Failure unusable = m_store->check(); unusable.failed()) {
        *failure = unusable.retold(QStringLiteral("the store %1 cannot be used: %2").arg(m_store->name(), unusable.text));
        m_store.reset();
        return false;
    }
    if (const Failure unstarted =
            m_store->stationStarts(m_plan.station.isEmpty() ? QSysInfo::machineHostName() : m_plan.station);
        unstarted.failed()) {
        *failure = unstarted;
        m_store.reset();
        return false;
    }
    // Checked with the plan already; again here, for a line started by a
    // front end that read its plan some time ago.
    qint64 left = 0;
    if (m_plan.serial) {
        if (const Failure room = m_store->checkSerial(*m_plan.serial, &left); room.failed()) {
            *failure = room;
            m_store.reset();
            return false;
        }
    }
    if (!m_plan.log.isEmpty()) {
        QString movedTo;
        QString why;
        switch (moveAsideTornRecord(m_plan.log, &movedTo, &why)) {
        case TornRecord::None:
            break;
        case TornRecord::Moved:
            m_listener.tornRecord(movedTo);
            break;
        case TornRecord::Failed:
            *failure = Failure::of(FailureKind::RecordFailed, why);
            m_store.reset();
            return false;
        }
    }
    if (!sendUnsentRecords(failure)) {
        m_store.reset();
        return false;
    }
    // After the runs sent on, which may have been the last: the record's,
    // or without one the store's last unit of this station.
    if (!m_plan.log.isEmpty()) {
        QString why;
        const std::optional<int> last = lastUnitInRecord(m_plan.log, &why);
        if (!last) {
            *failure = Failure::of(FailureKind::RecordFailed, why);
            m_store.reset();
            return false;
        }
        m_lastUnit = *last;
    } else {
        const std::optional<int> last =
            m_store->lastUnit(m_plan.station.isEmpty() ? QSysInfo::machineHostName() : m_plan.station, failure);
        if (!last) {
            m_store.reset();
            return false;
        }
        m_lastUnit = *last;
    }
    const std::optional<std::vector<BoundKey>> unconfirmed = m_store->unconfirmedKeys(failure);
    if (!unconfirmed) {
        m_store.reset();
        return false;
    }
    if (!unconfirmed->empty())
        m_listener.unconfirmedKeys(*unconfirmed);
    return true;
}

QString unsentRecordsPath(const StationPlan &plan)
{
    // Without a record file (a plan with a store), beside the plan.
    if (plan.log.isEmpty())
        return QDir(plan.planDirectory).filePath(QStringLiteral("station-record.jsonl.unsent"));
    return plan.log + QStringLiteral(".unsent");
}

bool Engine::recordUnit(UnitRecord &record, RunJournal &journal, Failure *failure)
{
    const bool databaseStore = !m_plan.store.isEmpty();
    Failure notStored;
    const bool stored = m_store->recordUnit(record, &notStored);
    // The run's own end replaces what its journal said.
    journal.settle();
    if (!stored) {
        // The unit is no PASS, and its run is kept where the next start finds it.
        const QString unsent = unsentRecordsPath(m_plan);
        const QString told = notStored.text + QStringLiteral("; the unit's record is kept in %1 and goes to the %2 at the "
                                                             "next start")
                                                  .arg(unsent, databaseStore ? QStringLiteral("store") : QStringLiteral("record"));
        if (record.passed) {
            record.passed = false;
            record.failedStep = recordStepName();
            record.error = told;
            record.failure = UnitFailure{UnitFailureKind::Store, {}, notStored.kind};
        }
        const QJsonObject line{{QStringLiteral("missing"), databaseStore ? QStringLiteral("store") : QStringLiteral("record")},
                               {QStringLiteral("record"), record.toJson()}};
        QString why;
        const bool kept = appendDurably(unsent, QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n', &why);
        *failure = notStored.retold(kept ? told
                                         : notStored.text + QStringLiteral("; nor can the unit's record be kept in %1: %2")
                                                                .arg(unsent, why));
        if (!kept && record.failedStep == recordStepName())
            record.error = failure->text;
    }
    // The record file beside a database store takes every run, whether the
    // store took it or not; the folder store writes it itself.
    if (databaseStore && !m_plan.log.isEmpty()) {
        Failure notLogged;
        if (!appendRecord(m_plan.log, record, &notLogged)) {
            if (stored)
                *failure = notLogged;
            return false;
        }
    }
    return stored;
}

bool Engine::sendUnsentRecords(Failure *failure)
{
    const QString path = unsentRecordsPath(m_plan);
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadWrite)) {
        *failure = Failure::of(FailureKind::RecordFailed,
                               QStringLiteral("the unsent unit records %1 cannot be opened: %2").arg(path, file.errorString()));
        return false;
    }
    // Another station sharing the record sends them once.
    const FileLock lock(file);
    // A run's last line says how it stands; a line torn by a crash is passed over.
    std::vector<QJsonObject> entries;
    std::map<QString, std::size_t> byRun;
    for (const QByteArray &text : file.readAll().split('\n')) {
        const QJsonObject line = QJsonDocument::fromJson(text).object();
        if (!line.value(QStringLiteral("record")).isObject())
            continue;
        const QString run = line.value(QStringLiteral("run")).toString();
        if (const auto seen = byRun.find(run); !run.isEmpty() && seen != byRun.end()) {
            entries[seen->second] = line;
            continue;
        }
        byRun[run] = entries.size();
        entries.push_back(line);
    }
    // The record file's own lines, for a run kept because it could not be
    // appended: one sent before a crash is not appended twice.
    QSet<QByteArray> logged;
    bool logRead = false;
    QByteArray keep; // runs still under way at another station: theirs to send
    int sent = 0;
    for (const QJsonObject &line : entries) {
        const bool interrupted = line.value(QStringLiteral("interrupted")).toBool();
        if (interrupted && (line.value(QStringLiteral("host")).toString() != QSysInfo::machineHostName() ||
                            processRuns(qint64(line.value(QStringLiteral("pid")).toDouble())))) {
            keep += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
            continue;
        }
        QString unreadable;
        const std::optional<UnitRecord> record = UnitRecord::fromJson(line.value(QStringLiteral("record")).toObject(), &unreadable);
        if (!record)
            continue;
        Failure notSent;
        if (line.value(QStringLiteral("missing")).toString() == QLatin1String("store")) {
            if (!m_store->recordUnit(*record, &notSent)) {
                *failure = notSent.retold(QStringLiteral("the unit records kept in %1 cannot be sent to the store yet: %2")
                                              .arg(path, notSent.text));
                return false;
            }
            // Beside a database store the record file has every run too.
            if (interrupted && !m_plan.log.isEmpty() && !appendRecord(m_plan.log, *record, &notSent)) {
                *failure = notSent;
                return false;
            }
        } else {
            const QByteArray recordLine = QJsonDocument(record->toJson()).toJson(QJsonDocument::Compact);
            if (!logRead) {
                QFile log(m_plan.log);
                if (log.open(QIODevice::ReadOnly))
                    for (const QByteArray &l : log.readAll().split('\n'))
                        logged.insert(l);
                logRead = true;
            }
            if (!logged.contains(recordLine) && !appendRecord(m_plan.log, *record, &notSent)) {
                *failure = notSent.retold(QStringLiteral("the unit records kept in %1 cannot be added to the record yet: %2")
                                              .arg(path, notSent.text));
                return false;
            }
        }
        ++sent;
    }
    if (sent == 0)
        return true;
    if (!rewriteUnsent(file, keep)) {
        *failure = Failure::of(FailureKind::RecordFailed,
                               QStringLiteral("the unit records kept in %1 were sent, but the file cannot be rewritten: %2")
                                   .arg(path, file.errorString()));
        return false;
    }
    m_listener.unsentRecordsSent(sent, path);
    return true;
}

LineResult Engine::run(StopControl &stop)
{
    LineResult line;
    if (!m_store) {
        line.failure = Failure::of(FailureKind::NotPrepared, QStringLiteral("the station was not prepared"));
        return line;
    }
    std::vector<double> cycles;
    // A line may be started before its first unit is on the fixture: that is
    // a wait, not a unit failing at connect.
    bool stopped = false;
    // Without a loop there is no unit to wait for: nothing to run or record.
    if (!m_options.loop && !unitPresent(*m_plan.model, &line.noUnit)) {
        if (line.noUnit.isEmpty())
            line.noUnit = QStringLiteral("no unit");
        return line;
    }
    if (m_options.loop && !unitPresent(*m_plan.model)) {
        m_listener.waiting(Wait::FirstUnit);
        stopped = !waitForUnit(*m_plan.model, true, stop);
        m_listener.waitEnded();
    }
    // Each unit's board scan, once the unit is on the fixture: false when a
    // stop came first.
    const auto takeScan = [this, &stop](QString *scan) {
        if (!m_plan.scan || !m_options.loop) {
            *scan = m_options.scan;
            return true;
        }
        m_listener.waiting(Wait::Scan);
        // The front end checks what it passes on; a scan it let through
        // that is still wrong is not recorded.
        do {
            if (!stop.nextScan(scan))
                return false;
        } while (!scanProblem(*m_plan.scan, *scan).isEmpty());
        m_listener.waitEnded();
        return true;
    };
    for (int number = 1; !stopped; ++number) {
        // A stop asked while the unit arrived: it is not started.
        if (m_options.loop && stop.stopRequested())
            break;
        QString scan;
        if (!takeScan(&scan))
            break;
        RunJournal journal(unsentRecordsPath(m_plan), !m_plan.store.isEmpty());
        Unit unit(m_plan, m_options, scan, m_listener, stop, *m_store, journal);
        UnitRecord record = unit.run(number, m_lastUnit + number);
        // The unit's end is told once its record is durable: a station
        // killed right after it said PASS has lost nothing, and a unit whose
        // record could not be kept is no PASS.
        const bool recorded = recordUnit(record, journal, &line.failure);
        if (record.passed && !recorded) {
            record.passed = false;
            record.failedStep = recordStepName();
            record.error = line.failure.text;
            record.failure = UnitFailure{UnitFailureKind::Record, {}, line.failure.kind};
        }
        cycles.push_back(record.durationMs);
        if (record.passed)
            ++line.summary.passed;
        else
            ++line.summary.failedBySteps[record.failedStep];
        line.records.push_back(record);
        m_listener.unitEnded(number, record);
        if (!recorded)
            break;
        if (unit.storeFailure().failed()) {
            line.failure = unit.storeFailure();
            break;
        }
        stop.writing(false);
        if (!m_options.loop || stop.stopRequested() || (m_options.units > 0 && number >= m_options.units))
            break;
        m_listener.waiting(Wait::UnitAway);
        if (!waitForUnit(*m_plan.model, false, stop))
            break;
        m_listener.waiting(Wait::NextUnit);
        if (!waitForUnit(*m_plan.model, true, stop))
            break;
        m_listener.waitEnded();
    }
    line.summary.units = line.records.size();
    line.summary.medianCycleMs = median(cycles).value_or(0);
    line.summary.unitsPerHour = line.summary.medianCycleMs > 0 ? 3600000.0 / line.summary.medianCycleMs : 0.0;
    return line;
}

} // namespace station
