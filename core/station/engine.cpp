#include "core/station/engine.h"

#include "core/device/connect.h"
#include "core/device/sdk.h"
#include "core/edid/edid_file.h"
#include "core/firmware/capture_burn.h"
#include "core/firmware/channel.h"
#include "core/firmware/device_updates.h"
#include "core/firmware/identity_reads.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSysInfo>
#include <QThread>

#include <algorithm>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace station {

namespace {

// ---- Files written whole and synced -----------------------------------------------

bool syncToDisk(QFileDevice &file)
{
    if (!file.flush())
        return false;
#if defined(_WIN32)
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// The counter advanced, written whole and on the disk before the number it
// gave reaches the device: a crash can waste a number, never give it twice.
bool advanceCounter(const QString &path, qint64 next, QString *error)
{
    QSaveFile file(path);
    const QByteArray text = QByteArray::number(next) + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !syncToDisk(file) || !file.commit()) {
        *error = QStringLiteral("the serial counter %1 cannot be written: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool appendRecord(const QString &path, const QJsonObject &record, QString *error)
{
    QFile file(path);
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(line) != line.size() || !syncToDisk(file)) {
        *error = QStringLiteral("the record %1 cannot be written: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

QString sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

QJsonObject fileIdentity(const QString &path)
{
    return QJsonObject{{QStringLiteral("file"), QFileInfo(path).fileName()}, {QStringLiteral("sha256"), sha256Of(path)}};
}

// ---- HDCP keys ----------------------------------------------------------------------

// A key is claimed by renaming it into claimed/ (atomic on one file system:
// of two stations, one wins), burned from there, then moved on to used/ or
// failed/. A key is never burned twice.
struct ClaimedKey {
    QString name;
    QString path;
};

bool claimKey(const QString &folder, ClaimedKey *key, QString *error)
{
    QDir dir(folder);
    if (!dir.mkpath(QStringLiteral("claimed"))) {
        *error = QStringLiteral("cannot make %1/claimed").arg(folder);
        return false;
    }
    for (const QString &name : waitingKeys(folder)) {
        // A key the device cannot take stays where it is, for the operator:
        // claimed, it would only end up among the failed ones.
        if (const QString why = hdcpKeyFileProblem(dir.filePath(name)); !why.isEmpty()) {
            *error = why + QStringLiteral(" (left in the key folder)");
            return false;
        }
        const QString claimed = dir.filePath(QStringLiteral("claimed/") + name);
        if (QFile::rename(dir.filePath(name), claimed)) {
            key->name = name;
            key->path = claimed;
            return true;
        }
    }
    *error = QStringLiteral("no HDCP key left in %1").arg(folder);
    return false;
}

void settleKey(const QString &folder, const ClaimedKey &key, bool used)
{
    QDir dir(folder);
    const QString to = used ? QStringLiteral("used") : QStringLiteral("failed");
    dir.mkpath(to);
    QFile::rename(key.path, dir.filePath(to + QLatin1Char('/') + key.name));
}

// ---- One unit -----------------------------------------------------------------------

struct Versions {
    QString main;    // empty when the MCU does not answer as an application
    QString capture; // empty when the read fails
};

Versions readVersions()
{
    Versions v;
    if (const std::optional<unsigned char> main = firmware::tryReadMcuVersionByte())
        v.main = firmware::mcuVersionText(*main);
    v.capture = firmware::readCaptureVersion().value_or(QString());
    return v;
}

QJsonObject versionsJson(const Versions &v)
{
    return QJsonObject{{QStringLiteral("main"), v.main.isEmpty() ? QJsonValue() : QJsonValue(v.main)},
                       {QStringLiteral("capture"), v.capture.isEmpty() ? QJsonValue() : QJsonValue(v.capture)}};
}

class Unit {
public:
    Unit(const StationPlan &plan, const RunOptions &options, Listener &listener, StopControl &stop)
        : m_plan(plan), m_options(options), m_listener(listener), m_stop(stop)
    {
    }

    // Runs the unit's steps; the record of what happened.
    QJsonObject run(int number)
    {
        QElapsedTimer cycle;
        cycle.start();
        m_record.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
        m_record.insert(QStringLiteral("host"), QSysInfo::machineHostName());
        m_record.insert(QStringLiteral("tool_version"), QCoreApplication::applicationVersion());
        m_record.insert(QStringLiteral("model"), QString::fromLatin1(m_plan.model->name));
        m_record.insert(QStringLiteral("unit"), number);
        m_listener.unitStarted(number);

        step(QStringLiteral("connect"), [this] { return connectAndRead(); });
        step(QStringLiteral("mcu_update"), [this] { return updateMcu(); });
        step(QStringLiteral("capture_burn"), [this] { return burnCapture(); });
        step(QStringLiteral("edid"), [this] { return writeEdid(); });
        step(QStringLiteral("hdcp_key"), [this] { return burnKey(); });
        step(QStringLiteral("serial"), [this] { return writeSerial(); });
        step(QStringLiteral("reboot"), [this] { return reboot(); });
        step(QStringLiteral("check"), [this] { return check(); });
        if (m_open)
            device::closeDevice();

        QJsonObject images;
        if (!m_plan.mcuImage.isEmpty())
            images.insert(QStringLiteral("mcu_image"), fileIdentity(m_plan.mcuImage));
        if (!m_plan.captureImage.isEmpty())
            images.insert(QStringLiteral("capture_image"), fileIdentity(m_plan.captureImage));
        QJsonObject edid;
        for (const auto &slot : m_plan.edid)
            edid.insert(QString::number(slot.first), fileIdentity(slot.second));
        if (!edid.isEmpty())
            images.insert(QStringLiteral("edid"), edid);
        m_record.insert(QStringLiteral("images"), images);
        m_record.insert(QStringLiteral("serial"), m_serial.isEmpty() ? QJsonValue() : QJsonValue(m_serial));
        m_record.insert(QStringLiteral("versions_before"), versionsJson(m_before));
        m_record.insert(QStringLiteral("versions_after"), m_checked ? versionsJson(m_after) : QJsonValue());
        m_record.insert(QStringLiteral("steps"), m_steps);
        m_record.insert(QStringLiteral("result"), m_failed ? QStringLiteral("FAIL") : QStringLiteral("PASS"));
        if (m_failed) {
            m_record.insert(QStringLiteral("failed_step"), m_failedStep);
            m_record.insert(QStringLiteral("error"), m_failText);
        }
        m_record.insert(QStringLiteral("duration_ms"), double(cycle.elapsed()));
        return m_record;
    }

    bool failed() const { return m_failed; }
    QString failedStep() const { return m_failedStep; }

private:
    // What a step did: done, skipped (not needed), or failed with a text.
    struct Outcome {
        StepOutcome kind = StepOutcome::Done;
        QString text;
    };
    static Outcome doneWith(const QString &text = QString()) { return {StepOutcome::Done, text}; }
    static Outcome skipped(const QString &why) { return {StepOutcome::Skipped, why}; }
    static Outcome failedWith(const QString &text) { return {StepOutcome::Failed, text}; }

    template <typename Body> void step(const QString &name, Body body)
    {
        if (m_failed)
            return;
        m_stop.writing(false);
        QElapsedTimer clock;
        clock.start();
        m_listener.stepStarted(name);
        const Outcome outcome = body();
        const qint64 ms = clock.elapsed();
        QJsonObject entry{{QStringLiteral("step"), name},
                          {QStringLiteral("outcome"), stepOutcomeName(outcome.kind)},
                          {QStringLiteral("duration_ms"), double(ms)}};
        if (!outcome.text.isEmpty())
            entry.insert(QStringLiteral("text"), outcome.text);
        m_steps.append(entry);
        m_listener.stepEnded(name, outcome.kind, ms, outcome.text);
        if (outcome.kind == StepOutcome::Failed) {
            m_failed = true;
            m_failedStep = name;
            m_failText = outcome.text;
        }
    }

    Outcome connectAndRead()
    {
        QString lastText;
        if (device::openDevice(m_plan.model->vendorId, m_plan.model->productId,
                               [&lastText](const QString &text) { lastText = text; }) !=
            device::ConnectOutcome::Connected)
            return failedWith(lastText);
        m_open = true;
        m_before = readVersions();
        m_serialBefore = firmware::readSerialNumber().value_or(QString());
        m_serial = m_serialBefore;
        // A unit whose serial number already carries this line's prefix has
        // had its key and its serial number here before.
        m_fromThisLine = m_plan.serial && m_serialBefore.startsWith(m_plan.serial->prefix);
        return doneWith(QStringLiteral("main %1, capture %2, serial %3")
                            .arg(m_before.main.isEmpty() ? QStringLiteral("(boot loader)") : m_before.main,
                                 m_before.capture.isEmpty() ? QStringLiteral("(unread)") : m_before.capture,
                                 m_serialBefore.isEmpty() ? QStringLiteral("(unread)") : m_serialBefore));
    }

    bool forced() const { return m_options.forceUpdate; }

    // A firmware write: a stop asked meanwhile waits for its end.
    template <typename Write> auto writing(Write write)
    {
        m_stop.writing(true);
        auto result = write();
        m_stop.writing(false);
        return result;
    }


    Outcome updateMcu()
    {
        if (m_plan.mcuImage.isEmpty())
            return skipped(QStringLiteral("not in the plan"));
        if (!forced() && m_before.main == m_plan.expectMain)
            return skipped(QStringLiteral("already %1").arg(m_plan.expectMain));
        QFile file(m_plan.mcuImage);
        if (!file.open(QIODevice::ReadOnly))
            return failedWith(QStringLiteral("cannot open %1").arg(m_plan.mcuImage));
        // One byte past the largest application area is enough to know that
        // no MCU takes the image.
        const QByteArray image = file.read(qint64(firmware::mcuImageMaxBytes()) + 1);
        if (file.error() != QFileDevice::NoError || image.isEmpty())
            return failedWith(QStringLiteral("cannot read %1").arg(m_plan.mcuImage));
        QString lastText;
        const firmware::McuUpdateOutcome outcome =
            writing([&] { return firmware::runMcuUpdateWithEvents(image, mcuEvents(), &lastText); });
        if (outcome == firmware::McuUpdateOutcome::ImageTooLarge)
            return failedWith(QStringLiteral("%1 (%2 is larger than this unit's MCU takes; nothing was sent)")
                                  .arg(lastText, QFileInfo(m_plan.mcuImage).fileName()));
        if (outcome != firmware::McuUpdateOutcome::Success)
            return failedWith(lastText);
        if (!firmware::waitForMcuApplication(firmware::deviceChannel(), firmware::threadSleep))
            return failedWith(lastText + QStringLiteral(", but the MCU is still in its boot loader"));
        return doneWith(lastText);
    }

    firmware::McuUpdateEvents mcuEvents()
    {
        firmware::McuUpdateEvents events;
        events.text = [this](int percent, const QString &text) { m_listener.progress(percent, text); };
        events.packet = [this](int percent, const QString &text) { m_listener.progress(percent, text); };
        return events;
    }

    firmware::CaptureBurnEvents burnEvents()
    {
        firmware::CaptureBurnEvents events;
        events.poll = [this](int percent) { m_listener.progress(percent, QStringLiteral("Burn CAP... %1%").arg(percent)); };
        return events;
    }

    Outcome burnCapture()
    {
        if (m_plan.captureImage.isEmpty())
            return skipped(QStringLiteral("not in the plan"));
        if (!forced() && m_before.capture == m_plan.expectCapture)
            return skipped(QStringLiteral("already %1").arg(m_plan.expectCapture));
        const int result = writing([&] { return firmware::runCaptureBurnWithEvents(m_plan.captureImage, burnEvents()); });
        const QString text = firmware::captureBurnText(result);
        return result == 0 ? doneWith(text) : failedWith(text);
    }

    Outcome writeEdid()
    {
        if (m_plan.edid.empty() && !m_plan.edidMode && !m_plan.defaultSlot)
            return skipped(QStringLiteral("not in the plan"));
        device::Sdk &sdk = device::sdk();
        for (const auto &slot : m_plan.edid) {
            edid::EdidFileContents table = edid::readEdidFile(slot.second);
            if (!table.ok)
                return failedWith(table.error);
            if (sdk.AT_EDID_Flash_Set_table(static_cast<unsigned char>(slot.first),
                                            reinterpret_cast<unsigned char *>(table.table.data()),
                                            table.table.size()) != 0)
                return failedWith(QStringLiteral("Write flash EDID table...[fail] (slot %1)").arg(slot.first));
        }
        if (m_plan.edidMode && sdk.AT_EDID_Set_EDID_mode(*m_plan.edidMode) != 0)
            return failedWith(QStringLiteral("Set EDID Mode...[fail]"));
        if (m_plan.defaultSlot &&
            sdk.AT_EDID_Flash_Set_Default_table(static_cast<unsigned char>(*m_plan.defaultSlot)) != 0)
            return failedWith(QStringLiteral("Set Flash EDID table...[fail]"));
        return doneWith();
    }

    Outcome burnKey()
    {
        if (m_plan.hdcpKeys.isEmpty())
            return skipped(QStringLiteral("not in the plan"));
        if (m_fromThisLine)
            return skipped(QStringLiteral("serial %1 is already from this line").arg(m_serialBefore));
        ClaimedKey key;
        QString error;
        if (!claimKey(m_plan.hdcpKeys, &key, &error))
            return failedWith(error);
        QJsonObject identity = fileIdentity(key.path);
        const QByteArray path = key.path.toUtf8();
        const bool burnt = device::sdk().burnHDCP(path.constData()) == 0;
        settleKey(m_plan.hdcpKeys, key, burnt);
        identity.insert(QStringLiteral("outcome"), burnt ? QStringLiteral("used") : QStringLiteral("failed"));
        m_record.insert(QStringLiteral("hdcp_key"), identity);
        return burnt ? doneWith(QStringLiteral("Burn HDCP...[OK] (%1)").arg(key.name))
                     : failedWith(QStringLiteral("Burn HDCP...[Fail] (%1)").arg(key.name));
    }

    Outcome writeSerial()
    {
        if (!m_plan.serial)
            return skipped(QStringLiteral("not in the plan"));
        if (m_fromThisLine)
            return skipped(QStringLiteral("already %1").arg(m_serialBefore));
        QString error;
        const std::optional<qint64> number = readSerialCounter(m_plan.serial->counter, &error);
        if (!number)
            return failedWith(error);
        // A number wider than the plan's digits is a line that has run out
        // (during a --loop), not a longer serial number.
        const QString serial = serialNumberText(*m_plan.serial, *number);
        if (QString::number(*number).size() > m_plan.serial->width)
            return failedWith(QStringLiteral("the serial counter has run past %1 digits").arg(m_plan.serial->width));
        if (!advanceCounter(m_plan.serial->counter, *number + 1, &error))
            return failedWith(error);
        m_serial = serial;
        m_givenSerial = serial;
        if (firmware::writeSerialNumber(serial) != 0)
            return failedWith(QStringLiteral("Set Serial Number...[fail] (%1 is spent)").arg(serial));
        return doneWith(QStringLiteral("Set Serial Number...[OK] (%1)").arg(serial));
    }

    Outcome reboot()
    {
        if (!m_plan.reboot)
            return skipped(QStringLiteral("not in the plan"));
        const bool ok = device::sdk().AT_Set_System_Reboot() == 0;
        device::closeDevice();
        m_open = false;
        return ok ? doneWith() : failedWith(QStringLiteral("Reboot...[fail]"));
    }

    Outcome check()
    {
        if (m_open) {
            device::closeDevice();
            m_open = false;
        }
        // A unit that restarts takes a moment to come back.
        constexpr int kTries = 40;
        constexpr int kPauseMs = 250;
        QString lastText;
        for (int attempt = 0; attempt < kTries && !m_open; ++attempt) {
            if (device::openDevice(m_plan.model->vendorId, m_plan.model->productId,
                                   [&lastText](const QString &text) { lastText = text; }) ==
                device::ConnectOutcome::Connected)
                m_open = true;
            else
                QThread::msleep(kPauseMs);
        }
        if (!m_open)
            return failedWith(QStringLiteral("the unit did not come back: %1").arg(lastText));
        m_after = readVersions();
        m_checked = true;
        const QString serial = firmware::readSerialNumber().value_or(QString());
        QStringList wrong;
        if (m_after.main != m_plan.expectMain)
            wrong << QStringLiteral("main is %1, not %2").arg(m_after.main.isEmpty() ? QStringLiteral("unread") : m_after.main, m_plan.expectMain);
        if (m_after.capture != m_plan.expectCapture)
            wrong << QStringLiteral("capture is %1, not %2")
                         .arg(m_after.capture.isEmpty() ? QStringLiteral("unread") : m_after.capture, m_plan.expectCapture);
        const QString expectedSerial = m_givenSerial.isEmpty() ? m_serialBefore : m_givenSerial;
        if (serial.isEmpty() || serial != expectedSerial)
            wrong << QStringLiteral("serial reads %1, not %2").arg(serial.isEmpty() ? QStringLiteral("nothing") : serial, expectedSerial);
        if (!wrong.isEmpty())
            return failedWith(wrong.join(QStringLiteral("; ")));
        return doneWith(QStringLiteral("main %1, capture %2, serial %3").arg(m_after.main, m_after.capture, serial));
    }

    const StationPlan &m_plan;
    const RunOptions &m_options;
    Listener &m_listener;
    StopControl &m_stop;
    QJsonObject m_record;
    QJsonArray m_steps;
    bool m_open = false;
    bool m_failed = false;
    bool m_checked = false;
    bool m_fromThisLine = false;
    QString m_failedStep;
    QString m_failText;
    Versions m_before;
    Versions m_after;
    QString m_serialBefore;
    QString m_serial;
    QString m_givenSerial;
};

// ---- The line -------------------------------------------------------------------------

bool unitPresent(const device::Model &model)
{
    if (device::openDevice(model.vendorId, model.productId, [](const QString &) {}) != device::ConnectOutcome::Connected)
        return false;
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

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    // An even count has two middle values: their mean.
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

QLatin1String stepOutcomeName(StepOutcome outcome)
{
    static const char *const kinds[] = {"done", "skipped", "failed"};
    return QLatin1String(kinds[int(outcome)]);
}

QStringList stepNames()
{
    return {QStringLiteral("connect"), QStringLiteral("mcu_update"), QStringLiteral("capture_burn"),
            QStringLiteral("edid"),    QStringLiteral("hdcp_key"),   QStringLiteral("serial"),
            QStringLiteral("reboot"),  QStringLiteral("check")};
}

QStringList planSteps(const StationPlan &plan)
{
    auto line = [](const QString &step, const QString &what) { return QStringLiteral("%1 %2").arg(step, -13).arg(what); };
    QStringList steps;
    steps << line(QStringLiteral("connect"), QStringLiteral("connect to %1 and read the versions and serial number")
                                                 .arg(QString::fromLatin1(plan.model->name)));
    steps << line(QStringLiteral("mcu_update"), plan.mcuImage.isEmpty()
                                                    ? QStringLiteral("skipped: not in the plan")
                                                    : QStringLiteral("%1, unless the unit reports %2")
                                                          .arg(QFileInfo(plan.mcuImage).fileName(), plan.expectMain));
    steps << line(QStringLiteral("capture_burn"), plan.captureImage.isEmpty()
                                                      ? QStringLiteral("skipped: not in the plan")
                                                      : QStringLiteral("%1, unless the unit reports %2")
                                                            .arg(QFileInfo(plan.captureImage).fileName(), plan.expectCapture));
    QStringList edid;
    for (const auto &slot : plan.edid)
        edid << QStringLiteral("slot %1 <- %2").arg(slot.first).arg(QFileInfo(slot.second).fileName());
    if (plan.edidMode)
        edid << QStringLiteral("mode %1").arg(*plan.edidMode);
    if (plan.defaultSlot)
        edid << QStringLiteral("default slot %1").arg(*plan.defaultSlot);
    steps << line(QStringLiteral("edid"), edid.isEmpty() ? QStringLiteral("skipped: not in the plan") : edid.join(QStringLiteral(", ")));
    const QString ifNew = plan.serial ? QStringLiteral(", unless the serial number starts with \"%1\"").arg(plan.serial->prefix) : QString();
    steps << line(QStringLiteral("hdcp_key"), plan.hdcpKeys.isEmpty()
                                                  ? QStringLiteral("skipped: not in the plan")
                                                  : QStringLiteral("the next of %1 key(s) in %2%3")
                                                        .arg(waitingKeys(plan.hdcpKeys).size())
                                                        .arg(plan.hdcpKeys, ifNew));
    if (plan.serial) {
        QString error;
        const std::optional<qint64> next = readSerialCounter(plan.serial->counter, &error);
        steps << line(QStringLiteral("serial"), QStringLiteral("the next number, now %1%2")
                                                    .arg(next ? serialNumberText(*plan.serial, *next) : error, ifNew));
    } else {
        steps << line(QStringLiteral("serial"), QStringLiteral("skipped: not in the plan"));
    }
    steps << line(QStringLiteral("reboot"), plan.reboot ? QStringLiteral("restart the unit") : QStringLiteral("skipped: not in the plan"));
    steps << line(QStringLiteral("check"), QStringLiteral("connect again: main %1, capture %2, the serial number reads back")
                                               .arg(plan.expectMain, plan.expectCapture));
    return steps;
}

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

bool closeOffTornRecord(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("the record %1 cannot be opened: %2").arg(path, file.errorString());
        return false;
    }
    if (file.size() == 0 || !file.seek(file.size() - 1))
        return false;
    char last = 0;
    if (!file.getChar(&last) || last == '\n')
        return false;
    // The torn line stays as it is, ended, so the next record starts a line
    // of its own; readers skip a line that is not whole JSON.
    if (!file.seek(file.size()) || !file.putChar('\n') || !syncToDisk(file))
        *error = QStringLiteral("the torn last line of %1 cannot be closed off").arg(path);
    return true;
}

Engine::Engine(const StationPlan &plan, const RunOptions &options, Listener &listener)
    : m_plan(plan), m_options(options), m_listener(listener)
{
}

bool Engine::prepare(QString *error)
{
    error->clear();
    if (closeOffTornRecord(m_plan.log, error))
        m_listener.tornRecord();
    return error->isEmpty();
}

LineResult Engine::run(StopControl &stop)
{
    LineResult line;
    std::vector<double> cycles;
    // A line may be started before its first unit is on the fixture: that is
    // a wait, not a unit failing at connect.
    bool stopped = false;
    if (m_options.loop && !unitPresent(*m_plan.model)) {
        m_listener.waiting(Wait::FirstUnit);
        stopped = !waitForUnit(*m_plan.model, true, stop);
        m_listener.waitEnded();
    }
    for (int number = 1; !stopped; ++number) {
        Unit unit(m_plan, m_options, m_listener, stop);
        const QJsonObject record = unit.run(number);
        line.records.append(record);
        cycles.push_back(record.value(QStringLiteral("duration_ms")).toDouble());
        if (unit.failed())
            ++line.summary.failedBySteps[unit.failedStep()];
        else
            ++line.summary.passed;
        m_listener.unitEnded(number, record);
        if (!appendRecord(m_plan.log, record, &line.error))
            break;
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
    line.summary.medianCycleMs = medianOf(cycles);
    line.summary.unitsPerHour = line.summary.medianCycleMs > 0 ? 3600000.0 / line.summary.medianCycleMs : 0.0;
    return line;
}

} // namespace station
