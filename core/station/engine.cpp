#include "core/station/engine.h"

#include "core/station/durable_files.h"
#include "core/station/statistics.h"
#include "core/station/steps.h"

#include "core/device/connect.h"
#include "core/device/sdk.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSysInfo>
#include <QThread>

#include <algorithm>
#include <vector>

namespace station {

namespace {

// ---- Files written whole and synced -----------------------------------------------

bool appendRecord(const QString &path, const UnitRecord &record, QString *error)
{
    QString why;
    if (!appendDurably(path, QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact) + '\n', &why)) {
        *error = QStringLiteral("the record %1 cannot be written: %2").arg(path, why);
        return false;
    }
    return true;
}

FileIdentity fileIdentity(const QString &path)
{
    return FileIdentity{QFileInfo(path).fileName(), sha256Of(path)};
}

// ---- One unit -----------------------------------------------------------------------

class Unit {
public:
    Unit(const StationPlan &plan, const RunOptions &options, const QString &scan, Listener &listener, StopControl &stop,
         Store &store)
        : m_scan(scanValue(scan)), m_context(plan, options, listener, stop, store, m_record)
    {
    }

    // Runs the unit's steps; the record of what happened.
    const UnitRecord &run(int number)
    {
        const StationPlan &plan = m_context.plan;
        QElapsedTimer cycle;
        cycle.start();
        m_record.time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        m_record.host = QSysInfo::machineHostName();
        m_record.toolVersion = QCoreApplication::applicationVersion();
        m_record.model = QString::fromLatin1(plan.model->name);
        m_record.simulated = device::sdk().library().simulated;
        m_record.unit = number;
        if (plan.scan)
            m_record.scan = std::make_pair(plan.scan->label, m_scan);
        m_context.listener.unitStarted(number);

        for (const Step &step : stepTable()) {
            if (failed())
                break;
            runStep(step);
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
    QString storeError() const { return m_context.storeError; }

private:
    void runStep(const Step &step)
    {
        const QString name = QString::fromLatin1(step.name);
        m_context.stop.writing(false);
        QElapsedTimer clock;
        clock.start();
        m_context.listener.stepStarted(name);
        const QString notRun = step.notRun(m_context.plan);
        const StepResult result = notRun.isEmpty() ? step.run(m_context) : StepResult::skipped(notRun);
        const qint64 ms = clock.elapsed();
        m_record.steps.push_back(StepRecord{name, result.outcome, double(ms), result.text});
        m_context.listener.stepEnded(name, result.outcome, ms, result.text);
        if (result.outcome == StepOutcome::Failed) {
            m_record.failedStep = name;
            m_record.error = result.text;
        }
    }

    const QString m_scan;
    UnitRecord m_record;
    UnitContext m_context;
};

// ---- The line -------------------------------------------------------------------------

bool unitPresent(const device::Model &model, QString *text = nullptr)
{
    QString lastText;
    if (device::openDevice(model.vendorId, model.productId, [&lastText](const QString &t) { lastText = t; }) !=
        device::ConnectOutcome::Connected) {
        if (text)
            *text = lastText;
        return false;
    }
    device::closeDevice();
    return true;
}

// Polls the connect until it answers `present`; false when a stop came first.
bool waitForUnit(const device::Model &model, bool present, StopControl &stop)
{
    constexpr int kPollMs = 250;
    while (unitPresent(model) != present) {
        stop.writing(false);
        if (stop.stopRequested())
            return false;
        QThread::msleep(kPollMs);
    }
    return true;
}

} // namespace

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

TornRecord moveAsideTornRecord(const QString &path, QString *movedTo, QString *error)
{
    QFile file(path);
    if (!file.exists())
        return TornRecord::None;
    if (!file.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("the record %1 cannot be opened: %2").arg(path, file.errorString());
        return TornRecord::Failed;
    }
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

bool Engine::prepare(QString *error)
{
    error->clear();
    // A unit whose board was not scanned cannot be traced: nothing runs.
    if (m_plan.scan && !m_options.loop) {
        if (const QString why = scanProblem(*m_plan.scan, m_options.scan); !why.isEmpty()) {
            *error = why;
            return false;
        }
    }
    m_store = openStore(m_plan, error);
    if (!m_store)
        return false;
    if (const QString why = m_store->check(); !why.isEmpty()) {
        *error = QStringLiteral("the store %1 cannot be used: %2").arg(m_store->name(), why);
        m_store.reset();
        return false;
    }
    if (!m_plan.log.isEmpty()) {
        QString movedTo;
        switch (moveAsideTornRecord(m_plan.log, &movedTo, error)) {
        case TornRecord::None:
            break;
        case TornRecord::Moved:
            m_listener.tornRecord(movedTo);
            break;
        case TornRecord::Failed:
            m_store.reset();
            return false;
        }
    }
    const std::optional<std::vector<BoundKey>> unconfirmed = m_store->unconfirmedKeys(error);
    if (!unconfirmed) {
        m_store.reset();
        return false;
    }
    if (!unconfirmed->empty())
        m_listener.unconfirmedKeys(*unconfirmed);
    return true;
}

bool Engine::recordUnit(const UnitRecord &record, QString *error)
{
    if (!m_store->recordUnit(record, error))
        return false;
    // Beside a database store the JSONL record stays optional; the folder
    // store writes it itself.
    return m_plan.store.isEmpty() || m_plan.log.isEmpty() || appendRecord(m_plan.log, record, error);
}

LineResult Engine::run(StopControl &stop)
{
    LineResult line;
    if (!m_store) {
        line.error = QStringLiteral("the station was not prepared");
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
        Unit unit(m_plan, m_options, scan, m_listener, stop, *m_store);
        UnitRecord record = unit.run(number);
        // The unit's end is told once its record is durable: a station
        // killed right after it said PASS has lost nothing, and a unit whose
        // record could not be kept is no PASS.
        const bool recorded = recordUnit(record, &line.error);
        if (record.passed && !recorded) {
            record.passed = false;
            record.failedStep = recordStepName();
            record.error = line.error;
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
        if (!unit.storeError().isEmpty()) {
            line.error = unit.storeError();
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
