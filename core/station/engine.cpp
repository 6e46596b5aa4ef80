#include "core/station/engine.h"

#include "core/station/durable_files.h"
#include "core/station/statistics.h"

#include "core/device/connect.h"
#include "core/device/sdk.h"
#include "core/edid/edid_file.h"
#include "core/firmware/capture_burn.h"
#include "core/firmware/channel.h"
#include "core/firmware/device_updates.h"
#include "core/firmware/identity_reads.h"

#include <QCoreApplication>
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


namespace station {

namespace {

// ---- Files written whole and synced -----------------------------------------------

bool appendRecord(const QString &path, const QJsonObject &record, QString *error)
{
    QString why;
    if (!appendDurably(path, QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n', &why)) {
        *error = QStringLiteral("the record %1 cannot be written: %2").arg(path, why);
        return false;
    }
    return true;
}

QJsonObject fileIdentity(const QString &path)
{
    return QJsonObject{{QStringLiteral("file"), QFileInfo(path).fileName()}, {QStringLiteral("sha256"), sha256Of(path)}};
}

// A store holds a key pool; a folder plan has the key step with its folder.
bool hasKeyStep(const StationPlan &plan)
{
    return !plan.hdcpKeys.isEmpty() || !plan.store.isEmpty();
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
    Unit(const StationPlan &plan, const RunOptions &options, const QString &scan, Listener &listener, StopControl &stop,
         Store &store)
        : m_plan(plan), m_options(options), m_scan(scanValue(scan)), m_listener(listener), m_stop(stop), m_store(store)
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
        if (m_plan.scan)
            m_record.insert(QStringLiteral("scan"), QJsonObject{{QStringLiteral("label"), m_plan.scan->label},
                                                                {QStringLiteral("value"), m_scan}});
        m_listener.unitStarted(number);

        step(QStringLiteral("connect"), [this] { return connectAndRead(); });
        step(QStringLiteral("mcu_update"), [this] { return updateMcu(); });
        step(QStringLiteral("capture_burn"), [this] { return burnCapture(); });
        step(QStringLiteral("edid"), [this] { return writeEdid(); });
        // The serial number first: the key is bound to it, and a unit that
        // holds this line's number is known on its retest.
        step(QStringLiteral("serial"), [this] { return writeSerial(); });
        step(QStringLiteral("hdcp_key"), [this] { return burnKey(); });
        step(QStringLiteral("reboot"), [this] { return reboot(); });
        step(QStringLiteral("check"), [this] { return check(); });
        step(QStringLiteral("measure"), [this] { return measure(); });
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
        if (!m_plan.checks.empty())
            m_record.insert(QStringLiteral("measurements"), m_measurements);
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
    // Why the store failed this unit: the line cannot go on.
    QString storeError() const { return m_storeError; }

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
        const std::optional<QString> serialRead = firmware::readSerialNumber();
        m_serialBefore = serialRead.value_or(QString());
        m_serial = m_serialBefore;
        // Unread, a finished unit would look new and get a second number and
        // key.
        if (!serialRead && (m_plan.serial || hasKeyStep(m_plan)))
            return failedWith(QStringLiteral("the unit's serial number cannot be read; nothing was written"));
        // A unit whose serial number carries this line's prefix is a retest:
        // the store says what it has had here.
        if (m_plan.serial && m_serialBefore.startsWith(m_plan.serial->prefix)) {
            QString error;
            const std::optional<SerialStatus> status = m_store.serialStatus(*m_plan.serial, m_serialBefore, &error);
            if (!status)
                return storeFailed(error);
            if (!status->given)
                return failedWith(QStringLiteral("serial %1 was not given by this line; nothing was written").arg(m_serialBefore));
            m_retest = true;
            m_status = *status;
        }
        return doneWith(QStringLiteral("main %1, capture %2, serial %3")
                            .arg(m_before.main.isEmpty() ? QStringLiteral("(boot loader)") : m_before.main,
                                 m_before.capture.isEmpty() ? QStringLiteral("(unread)") : m_before.capture,
                                 m_serialBefore.isEmpty() ? QStringLiteral("(unread)") : m_serialBefore));
    }

    bool forced() const { return m_options.forceUpdate; }

    Outcome storeFailed(const QString &error)
    {
        m_storeError = error;
        return failedWith(error);
    }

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

    Outcome writeSerial()
    {
        if (!m_plan.serial)
            return skipped(QStringLiteral("not in the plan"));
        if (m_retest)
            return skipped(QStringLiteral("already %1").arg(m_serialBefore));
        QString error;
        const std::optional<QString> given = m_store.allocateSerial(*m_plan.serial, &error);
        if (!given)
            return storeFailed(error);
        m_serial = *given;
        m_givenSerial = *given;
        if (firmware::writeSerialNumber(*given) != 0)
            return failedWith(QStringLiteral("Set Serial Number...[fail] (%1 is spent)").arg(*given));
        // The key is bound to the number the unit holds, not to the one sent.
        const std::optional<QString> back = firmware::readSerialNumber();
        if (back != given)
            return failedWith(QStringLiteral("Set Serial Number...[OK], but it reads back %1 (%2 is spent)")
                                  .arg(back ? *back : QStringLiteral("nothing"), *given));
        return doneWith(QStringLiteral("Set Serial Number...[OK] (%1)").arg(*given));
    }

    Outcome burnKey()
    {
        if (!hasKeyStep(m_plan))
            return skipped(QStringLiteral("not in the plan"));
        QString error;
        std::optional<BoundKey> key;
        bool again = false;
        if (m_retest && m_status.key && m_status.key->state == KeyState::Used)
            return skipped(QStringLiteral("%1 already holds %2").arg(m_serialBefore, m_status.key->name));
        if (m_retest && m_status.key && m_status.key->state == KeyState::Claimed) {
            // Its station stopped during the burn: the same key again, never
            // a second one.
            key = m_status.key;
            again = true;
        } else {
            key = m_store.claimKey(m_serial, QSysInfo::machineHostName(), &error);
            if (!key)
                return storeFailed(error);
        }
        const QString path = m_store.keyFile(*key, &error);
        if (path.isEmpty())
            return storeFailed(error);
        const QByteArray nativePath = path.toUtf8();
        const bool burnt = device::sdk().burnHDCP(nativePath.constData()) == 0;
        m_store.releaseKeyFile(path);
        m_record.insert(QStringLiteral("hdcp_key"),
                        QJsonObject{{QStringLiteral("file"), key->name},
                                    {QStringLiteral("sha256"), key->sha256},
                                    {QStringLiteral("outcome"), burnt ? QStringLiteral("used") : QStringLiteral("failed")}});
        if (!m_store.settleKey(*key, burnt, &error))
            return storeFailed(error);
        const QString which = again ? QStringLiteral("%1, claimed for %2 and burned again").arg(key->name, m_serial) : key->name;
        return burnt ? doneWith(QStringLiteral("Burn HDCP...[OK] (%1)").arg(which))
                     : failedWith(QStringLiteral("Burn HDCP...[Fail] (%1)").arg(which));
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

    Outcome measure()
    {
        if (m_plan.checks.empty())
            return skipped(QStringLiteral("not in the plan"));
        QStringList outOfLimits;
        m_measurements = station::measure(m_plan.checks, &outOfLimits);
        if (!outOfLimits.isEmpty())
            return failedWith(QStringLiteral("out of limits: %1").arg(outOfLimits.join(QStringLiteral(", "))));
        return doneWith(QStringLiteral("%1 measurement(s) within limits").arg(m_measurements.size()));
    }

    const StationPlan &m_plan;
    const RunOptions &m_options;
    const QString m_scan;
    Listener &m_listener;
    StopControl &m_stop;
    Store &m_store;
    QJsonObject m_record;
    QJsonArray m_steps;
    QJsonArray m_measurements;
    bool m_open = false;
    bool m_failed = false;
    bool m_checked = false;
    bool m_retest = false;
    SerialStatus m_status;
    QString m_storeError;
    QString m_failedStep;
    QString m_failText;
    Versions m_before;
    Versions m_after;
    QString m_serialBefore;
    QString m_serial;
    QString m_givenSerial;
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

QLatin1String stepOutcomeName(StepOutcome outcome)
{
    static const char *const kinds[] = {"done", "skipped", "failed"};
    return QLatin1String(kinds[int(outcome)]);
}

QStringList stepNames()
{
    return {QStringLiteral("connect"), QStringLiteral("mcu_update"), QStringLiteral("capture_burn"),
            QStringLiteral("edid"),    QStringLiteral("serial"),     QStringLiteral("hdcp_key"),
            QStringLiteral("reboot"),  QStringLiteral("check"),      QStringLiteral("measure")};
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
    if (!plan.serial) {
        steps << line(QStringLiteral("serial"), QStringLiteral("skipped: not in the plan"));
    } else if (!plan.store.isEmpty()) {
        steps << line(QStringLiteral("serial"), QStringLiteral("the next number of %1 in %2%3")
                                                    .arg(plan.serial->prefix, plan.store, ifNew));
    } else {
        QString error;
        const std::optional<qint64> next = readSerialCounter(plan.serial->counter, &error);
        steps << line(QStringLiteral("serial"), QStringLiteral("the next number, now %1%2")
                                                    .arg(next ? serialNumberText(*plan.serial, *next) : error, ifNew));
    }
    const QString retest = plan.serial ? QStringLiteral(", bound to the unit's serial number; a retest gets the key bound to it")
                                       : QStringLiteral(", bound to the unit's serial number");
    if (!plan.store.isEmpty())
        steps << line(QStringLiteral("hdcp_key"), QStringLiteral("the next free key in %1%2").arg(plan.store, retest));
    else
        steps << line(QStringLiteral("hdcp_key"), plan.hdcpKeys.isEmpty()
                                                      ? QStringLiteral("skipped: not in the plan")
                                                      : QStringLiteral("the next of %1 key(s) in %2%3")
                                                            .arg(waitingKeys(plan.hdcpKeys).size())
                                                            .arg(plan.hdcpKeys, retest));
    steps << line(QStringLiteral("reboot"), plan.reboot ? QStringLiteral("restart the unit") : QStringLiteral("skipped: not in the plan"));
    steps << line(QStringLiteral("check"), QStringLiteral("connect again: main %1, capture %2, the serial number reads back")
                                               .arg(plan.expectMain, plan.expectCapture));
    QStringList limits;
    for (const Limit &limit : plan.checks)
        limits << limit.name;
    steps << line(QStringLiteral("measure"), limits.isEmpty() ? QStringLiteral("skipped: not in the plan")
                                                              : QStringLiteral("within the plan's limits: %1")
                                                                    .arg(limits.join(QStringLiteral(", "))));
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

bool moveAsideTornRecord(const QString &path, QString *movedTo, QString *error)
{
    QFile file(path);
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("the record %1 cannot be opened: %2").arg(path, file.errorString());
        return false;
    }
    const qint64 size = file.size();
    char last = 0;
    if (size == 0 || !file.seek(size - 1) || !file.getChar(&last) || last == '\n')
        return false;
    // Back from the end to the last line's start.
    constexpr qint64 kChunk = 4096;
    qint64 cut = 0;
    for (qint64 end = size; end > 0 && cut == 0;) {
        const qint64 from = std::max<qint64>(0, end - kChunk);
        if (!file.seek(from)) {
            *error = QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString());
            return true;
        }
        const QByteArray chunk = file.read(end - from);
        if (chunk.size() != end - from) {
            *error = QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString());
            return true;
        }
        const int newline = chunk.lastIndexOf('\n');
        if (newline >= 0)
            cut = from + newline + 1;
        end = from;
    }
    if (!file.seek(cut)) {
        *error = QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString());
        return true;
    }
    const QByteArray torn = file.readAll();
    const QString target =
        path + QStringLiteral(".torn-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'"));
    // The torn bytes are kept whole and on the disk before the record loses them.
    QSaveFile aside(target);
    if (!aside.open(QIODevice::WriteOnly) || aside.write(torn) != torn.size() || !syncFile(aside) || !aside.commit()) {
        *error = QStringLiteral("the torn last line of %1 cannot be moved to %2: %3").arg(path, target, aside.errorString());
        return true;
    }
    if (!file.resize(cut) || !syncFile(file)) {
        *error = QStringLiteral("the torn last line of %1 was copied to %2 but cannot be cut from the record: %3")
                     .arg(path, target, file.errorString());
        return true;
    }
    *movedTo = target;
    return true;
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
        if (moveAsideTornRecord(m_plan.log, &movedTo, error) && error->isEmpty())
            m_listener.tornRecord(movedTo);
        if (!error->isEmpty()) {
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

bool Engine::recordUnit(const QJsonObject &record, QString *error)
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
        QJsonObject record = unit.run(number);
        // The unit's end is told once its record is durable: a station
        // killed right after it said PASS has lost nothing, and a unit whose
        // record could not be kept is no PASS.
        const bool recorded = recordUnit(record, &line.error);
        const bool failed = unit.failed() || !recorded;
        if (!unit.failed() && !recorded) {
            record.insert(QStringLiteral("result"), QStringLiteral("FAIL"));
            record.insert(QStringLiteral("failed_step"), QStringLiteral("record"));
            record.insert(QStringLiteral("error"), line.error);
        }
        line.records.append(record);
        cycles.push_back(record.value(QStringLiteral("duration_ms")).toDouble());
        if (failed)
            ++line.summary.failedBySteps[unit.failed() ? unit.failedStep() : QStringLiteral("record")];
        else
            ++line.summary.passed;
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
