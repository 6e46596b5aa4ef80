/*
 * Carries one unit through the line: connect, update firmware, write EDID tables, measure, give a
 * serial number, burn a key, restart and check. A static table pairs a skip rule, a text for the
 * plan listing and a run function for each step. The run functions pass on what they learn through
 * the shared UnitContext: connecting sets the serial number and the retest status, the serial step
 * sets the number the key is claimed under, and the final check compares the unit with the plan
 * and that number. A store failure is kept in the context as well as in the step's result.
 */
#include "core/station/steps.h"

#include "core/station/engine.h"
#include "core/station/folder_store.h"
#include "core/station/measurements.h"
#include "core/station/shown_text.h"

#include "core/device/connect.h"
#include "core/edid/edid_file.h"
#include "core/edid/edid_operations.h"
#include "core/firmware/capture_burn.h"
#include "core/firmware/channel.h"
#include "core/firmware/device_updates.h"
#include "core/firmware/identity_operations.h"
#include "core/firmware/identity_reads.h"

#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QThread>

#include <algorithm>

namespace station {

namespace {

// The reason the table's skip rules give; planSteps prints it after "skipped: ".
const QString kNotInPlan = QStringLiteral("not in the plan");

// A store holds a key pool; a folder plan has the key step with its folder.
bool hasKeyStep(const StationPlan &plan)
{
    return !plan.hdcpKeys.isEmpty() || !plan.store.isEmpty();
}

// A read that fails leaves its field empty, which connectAndRead words as boot loader or unread.
// An empty field also differs from a non-empty expected version, so the update steps do not skip
// on it.
UnitVersions readVersions()
{
    UnitVersions v;
    if (const std::optional<unsigned char> main = firmware::tryReadMcuVersionByte())
        v.main = firmware::mcuVersionText(*main);
    v.capture = firmware::readCaptureVersion().value_or(QString());
    return v;
}

// The failure goes to two places: the context keeps it whole, while the result carries its kind
// under UnitFailureKind::Store and its text.
StepResult storeFailed(UnitContext &u, const Failure &failure)
{
    u.storeFailure = failure;
    return StepResult::failed(UnitFailure{UnitFailureKind::Store, {}, failure.kind}, failure.text);
}

// A firmware write: a stop asked meanwhile waits for its end.
template <typename Write> auto writing(UnitContext &u, Write write)
{
    // The flag covers just the write call and is cleared before the result is looked at, so a
    // refused write ends the wait as well.
    u.stop.writing(true);
    auto result = write();
    u.stop.writing(false);
    return result;
}

// A later text from the connection overwrites the one before, so on failure lastText holds the
// last one reported. The caller sets u.open itself.
bool openUnit(UnitContext &u, QString *lastText)
{
    return device::openDevice(u.plan.model->vendorId, u.plan.model->productId,
                              [lastText](const QString &text) { *lastText = text; }) ==
           device::ConnectOutcome::Connected;
}

// ---- The steps ---------------------------------------------------------------------

StepResult connectAndRead(UnitContext &u)
{
    QString lastText;
    if (!openUnit(u, &lastText))
        return StepResult::failed(UnitFailureKind::NoUnit, lastText);
    // A failure further down returns with the device still open, and this flag is what tells so.
    u.open = true;
    u.record.versionsBefore = readVersions();
    // Kept as an optional because the two cases part below: nullopt is a failed read, while an
    // empty text is a number that was read and is blank. serialBefore holds an empty text for
    // both.
    const std::optional<QString> serialRead = firmware::readSerialNumber();
    u.serialBefore = serialRead.value_or(QString());
    u.record.serialBefore = u.serialBefore;
    // The record starts with the number the unit came with; writeSerial replaces it when it gives
    // a new one, and burnKey claims a key under whichever stands here.
    u.record.serial = u.serialBefore;
    if (!u.serialBefore.isEmpty())
        u.listener.serialKnown(u.serialBefore);
    // Unread, a finished unit would look new and get a second number and key.
    if (!serialRead && (u.plan.serial || hasKeyStep(u.plan)))
        return StepResult::failed(UnitFailureKind::SerialUnread,
                                  QStringLiteral("the unit's serial number cannot be read; nothing was written"));
    // A unit whose serial number carries this line's prefix is a retest: the
    // store says what it has had here.
    if (u.plan.serial && u.serialBefore.startsWith(u.plan.serial->prefix)) {
        Failure failure;
        // nullopt means the store could not answer, which is a store failure; a number this line
        // did not give comes back with given false.
        const std::optional<SerialStatus> status = u.store.serialStatus(*u.plan.serial, u.serialBefore, &failure);
        if (!status)
            return storeFailed(u, failure);
        if (!status->given)
            return StepResult::failed(
                UnitFailureKind::SerialNotOurs, QStringLiteral("serial %1 was not given by this line; nothing was written").arg(u.serialBefore));
        // Set just for a number the store confirms. From here on it decides the path: writeSerial
        // spends no new number, and burnKey looks for a key already bound.
        u.retest = *status;
    }
    // One board, one unit: a unit bound to a board is not tested as another.
    if (u.record.scan && u.retest && u.retest->given) {
        Failure failure;
        // Three answers: nullopt is a store failure, an empty text means no board is bound yet and
        // the unit goes on (writeSerial binds it), and another board's text stops the unit before
        // a write.
        const std::optional<QString> board = u.store.boardOf(u.serialBefore, &failure);
        if (!board)
            return storeFailed(u, failure);
        if (!board->isEmpty() && *board != u.record.scan->second)
            return StepResult::failed(UnitFailure{UnitFailureKind::BoardMismatch, {*board}, {}},
                                      QStringLiteral("this unit was recorded as board %1; nothing was written").arg(*board));
    }
    const UnitVersions &before = u.record.versionsBefore;
    return StepResult::done(QStringLiteral("main %1, capture %2, serial %3")
                                .arg(before.main.isEmpty() ? QStringLiteral("(boot loader)") : before.main,
                                     before.capture.isEmpty() ? QStringLiteral("(unread)") : before.capture,
                                     u.serialBefore.isEmpty() ? QStringLiteral("(unread)") : u.serialBefore));
}

// Both callbacks feed the same progress call. They hold the listener by reference, so it must
// outlive the update that uses them.
firmware::McuUpdateEvents mcuEvents(Listener &listener)
{
    firmware::McuUpdateEvents events;
    events.text = [&listener](int percent, const QString &text) { listener.progress(percent, text); };
    events.packet = [&listener](int percent, const QString &text) { listener.progress(percent, text); };
    return events;
}

StepResult updateMcu(UnitContext &u)
{
    // forceUpdate sends the image even to a unit that already reports the expected version;
    // without it such a unit is left as it is.
    if (!u.options.forceUpdate && u.record.versionsBefore.main == u.plan.expectMain)
        return StepResult::skipped(QStringLiteral("already %1").arg(u.plan.expectMain));
    QFile file(u.plan.mcuImage);
    if (!file.open(QIODevice::ReadOnly))
        return StepResult::failed(UnitFailureKind::FileUnreadable, QStringLiteral("cannot open %1").arg(u.plan.mcuImage));
    // One byte past the largest application area is enough to know that no
    // MCU takes the image.
    const QByteArray image = file.read(qint64(firmware::mcuImageMaxBytes()) + 1);
    // An empty file opens and reads without an error, so it is tested for apart.
    if (file.error() != QFileDevice::NoError || image.isEmpty())
        return StepResult::failed(UnitFailureKind::FileUnreadable, QStringLiteral("cannot read %1").arg(u.plan.mcuImage));
    QString lastText;
    const firmware::McuUpdateOutcome outcome =
        writing(u, [&] { return firmware::runMcuUpdateWithEvents(image, mcuEvents(u.listener), &lastText); });
    // Kept apart from FirmwareRefused: the trouble is the image's size for this unit, and no
    // packet of it has gone out.
    if (outcome == firmware::McuUpdateOutcome::ImageTooLarge)
        return StepResult::failed(UnitFailureKind::ImageTooLarge,
                                  QStringLiteral("%1 (%2 is larger than this unit's MCU takes; nothing was sent)")
                                      .arg(lastText, QFileInfo(u.plan.mcuImage).fileName()));
    // A success is an application that answered after the end packet.
    if (outcome != firmware::McuUpdateOutcome::Success)
        return StepResult::failed(UnitFailureKind::FirmwareRefused, lastText);
    return StepResult::done(lastText);
}

StepResult burnCapture(UnitContext &u)
{
    if (!u.options.forceUpdate && u.record.versionsBefore.capture == u.plan.expectCapture)
        return StepResult::skipped(QStringLiteral("already %1").arg(u.plan.expectCapture));
    firmware::CaptureBurnEvents events;
    Listener &listener = u.listener;
    // The last percent sign is no place marker and stays in the text: 40 gives "Burn CAP... 40%".
    events.poll = [&listener](int percent) { listener.progress(percent, QStringLiteral("Burn CAP... %1%").arg(percent)); };
    const int result = writing(u, [&] { return firmware::runCaptureBurnWithEvents(u.plan.captureImage, events); });
    const QString text = firmware::captureBurnText(result);
    // Zero is the one result taken as success; captureBurnText words both cases.
    return result == 0 ? StepResult::done(text) : StepResult::failed(UnitFailureKind::FirmwareRefused, text);
}

// Writes the tables first, then the mode, then the default slot, so neither setting is made once a
// table has failed. The first failure ends the step, and slots written before it are not put back.
StepResult writeEdid(UnitContext &u)
{
    for (const auto &slot : u.plan.edid) {
        edid::EdidFileContents table = edid::readEdidFile(slot.second);
        if (!table.ok)
            return StepResult::failed(UnitFailureKind::FileUnreadable, table.error);
        const ops::Outcome written =
            ops::writeFlashEdidTable(static_cast<unsigned char>(slot.first), table.table, table.table.size());
        if (!written.ok())
            return StepResult::failed(UnitFailureKind::FirmwareRefused, written.text + QStringLiteral(" (slot %1)").arg(slot.first));
    }
    if (u.plan.edidMode) {
        if (const ops::Outcome set = ops::setEdidMode(*u.plan.edidMode); !set.ok())
            return StepResult::failed(UnitFailureKind::FirmwareRefused, set.text);
    }
    if (u.plan.defaultSlot) {
        if (const ops::Outcome set = ops::setDefaultFlashEdid(static_cast<unsigned char>(*u.plan.defaultSlot)); !set.ok())
            return StepResult::failed(UnitFailureKind::FirmwareRefused, set.text);
    }
    return StepResult::done();
}

// The board's scan bound to the unit's serial number, once: the first time
// the unit holds the line's number.
bool bindScan(UnitContext &u, const QString &serial, Failure *failure)
{
    // Without a scan there is nothing to bind, and that counts as success.
    return !u.record.scan || u.store.bindBoard(serial, u.record.scan->second, failure);
}

// A new unit goes through a fixed order: allocate a number, note it, write it, read it back, bind
// the board. A retest keeps its own number and spends none.
StepResult writeSerial(UnitContext &u)
{
    if (u.retest) {
        Failure failure;
        // An earlier run may have written the number and ended before the board was bound, so a
        // retest binds it too.
        if (!bindScan(u, u.serialBefore, &failure))
            return storeFailed(u, failure);
        return StepResult::skipped(QStringLiteral("already %1").arg(u.serialBefore));
    }
    Failure failure;
    // The number is taken from the store before the unit is written, so a write that fails leaves
    // it spent.
    const std::optional<QString> given = u.store.allocateSerial(*u.plan.serial, &failure);
    if (!given)
        return storeFailed(u, failure);
    // Noted before the write, so the record names the spent number even when the unit refuses it.
    // givenSerial is what check later expects to read.
    u.record.serial = *given;
    u.givenSerial = *given;
    u.listener.serialKnown(*given);
    const ops::Outcome set = ops::setSerialNumber(*given);
    if (!set.ok())
        return StepResult::failed(UnitFailureKind::SerialRefused, set.text + QStringLiteral(" (%1 is spent)").arg(*given));
    // The key is bound to the number the unit holds, not to the one sent.
    const std::optional<QString> back = firmware::readSerialNumber();
    // Comparing the optionals covers both cases: no answer (nullopt) and a different number are
    // each unequal to the given one.
    if (back != given)
        return StepResult::failed(UnitFailureKind::SerialRefused, set.text + QStringLiteral(", but it reads back %1 (%2 is spent)")
                                                 .arg(back ? *back : QStringLiteral("nothing"), *given));
    if (!bindScan(u, *given, &failure))
        return storeFailed(u, failure);
    return StepResult::done(set.text + QStringLiteral(" (%1)").arg(*given));
}

// Picks a key, burns it from a file the store provides, then tells the store the result. The claim
// comes before the burn, so a run that breaks off in between leaves a key tied to this serial
// number for the retest to find.
StepResult burnKey(UnitContext &u)
{
    Failure failure;
    std::optional<BoundKey> key;
    bool again = false;
    // A retest may still have no key bound. That, or a bound key in a state other than Used or
    // Claimed, such as Failed, leads to a new claim below.
    const std::optional<BoundKey> bound = u.retest ? u.retest->key : std::nullopt;
    if (bound && bound->state == KeyState::Used)
        return StepResult::skipped(QStringLiteral("%1 already holds %2").arg(u.serialBefore, bound->name));
    if (bound && bound->state == KeyState::Claimed) {
        // Its station stopped during the burn: the same key again, never a
        // second one.
        key = bound;
        again = true;
    } else {
        // record.serial is the number given in this run or, without one, the number the unit came
        // with. The claim also carries this machine's host name.
        key = u.store.claimKey(u.record.serial, QSysInfo::machineHostName(), &failure);
        if (!key)
            return storeFailed(u, failure);
    }
    // Once there is a path, it has to be handed back through releaseKeyFile. An empty path returns
    // before the burn, with the claim not settled here.
    const QString path = u.store.keyFile(*key, &failure);
    if (path.isEmpty())
        return storeFailed(u, failure);
    const ops::Outcome burn = ops::burnHdcpKey(path);
    const bool burnt = burn.ok();
    // Released as soon as the burn returns, whatever its result, so that no later return can skip
    // it.
    u.store.releaseKeyFile(path);
    // Filled in before the key is settled: if the store fails there, the record still says which
    // key was used and whether the burn succeeded.
    u.record.hdcpKey = KeyUse{key->name, key->sha256, burnt};
    // A refused burn is settled as well, with burnt false. A store failure here takes the place of
    // the burn's own result.
    if (!u.store.settleKey(*key, burnt, &failure))
        return storeFailed(u, failure);
    const QString which =
        again ? QStringLiteral("%1, claimed for %2 and burned again").arg(shownText(key->name), u.record.serial)
              : shownText(key->name);
    const QString text = burn.text + QStringLiteral(" (%1)").arg(which);
    return burnt ? StepResult::done(text) : StepResult::failed(UnitFailureKind::KeyRefused, text);
}

// The connection is closed whether or not the restart was accepted, and the cleared flag tells
// check that it has nothing to close.
StepResult reboot(UnitContext &u)
{
    const ops::Outcome restart = ops::reboot();
    device::closeDevice();
    u.open = false;
    return restart.ok() ? StepResult::done() : StepResult::failed(UnitFailureKind::FirmwareRefused, restart.text);
}

StepResult check(UnitContext &u)
{
    // A plan without a restart arrives here with the device open. It is closed all the same, so
    // the values below are read over a new connection.
    if (u.open) {
        device::closeDevice();
        u.open = false;
    }
    // A unit that restarts takes a moment to come back.
    constexpr int kTries = 40;
    // 40 tries with 250 ms after each failed one give the unit about 10 seconds, plus the time the
    // attempts themselves take.
    constexpr int kPauseMs = 250;
    QString lastText;
    for (int attempt = 0; attempt < kTries && !u.open; ++attempt) {
        if (openUnit(u, &lastText))
            u.open = true;
        else
            QThread::msleep(kPauseMs);
    }
    if (!u.open)
        return StepResult::failed(UnitFailureKind::Disconnected, QStringLiteral("the unit did not come back: %1").arg(lastText));
    const UnitVersions after = readVersions();
    u.record.versionsAfter = after;
    const QString serial = firmware::readSerialNumber().value_or(QString());
    // Mismatches are collected, so one text names them together, as in "main is 1.2, not 1.3;
    // capture is unread, not 2.0".
    QStringList wrong;
    if (after.main != u.plan.expectMain)
        wrong << QStringLiteral("main is %1, not %2").arg(after.main.isEmpty() ? QStringLiteral("unread") : after.main, u.plan.expectMain);
    if (after.capture != u.plan.expectCapture)
        wrong << QStringLiteral("capture is %1, not %2")
                     .arg(after.capture.isEmpty() ? QStringLiteral("unread") : after.capture, u.plan.expectCapture);
    // A unit that came with A1 and was given L7 must read L7; a retest that came with L7 was given
    // nothing and must read L7 too.
    const QString expectedSerial = u.givenSerial.isEmpty() ? u.serialBefore : u.givenSerial;
    if (serial.isEmpty() || serial != expectedSerial)
        wrong << QStringLiteral("serial reads %1, not %2").arg(serial.isEmpty() ? QStringLiteral("nothing") : serial, expectedSerial);
    // One kind covers the versions and the serial number alike; the text tells which differed.
    if (!wrong.isEmpty())
        return StepResult::failed(UnitFailureKind::WrongVersion, wrong.join(QStringLiteral("; ")));
    return StepResult::done(QStringLiteral("main %1, capture %2, serial %3").arg(after.main, after.capture, serial));
}

// The measurements go into the record before the limits are judged, so a unit that fails them
// keeps its values.
StepResult measureUnit(UnitContext &u)
{
    QStringList outOfLimits;
    u.record.measurements = measurementsFromJson(station::measure(u.plan.checks, &outOfLimits));
    if (!outOfLimits.isEmpty()) {
        // Without an input signal nothing of it can be read: one cause, not a list.
        const bool noSignal = std::any_of(u.record.measurements->begin(), u.record.measurements->end(), [](const Measurement &m) {
            // A single null value under "rx." is enough for NoSignal. The names out of limits
            // still go along in the failure and its text.
            return m.name.startsWith(QLatin1String("rx.")) && m.value.isNull();
        });
        return StepResult::failed(UnitFailure{noSignal ? UnitFailureKind::NoSignal : UnitFailureKind::OutOfLimits, outOfLimits, {}},
                                  QStringLiteral("out of limits: %1").arg(outOfLimits.join(QStringLiteral(", "))));
    }
    return StepResult::done(QStringLiteral("%1 measurement(s) within limits").arg(u.record.measurements->size()));
}

// ---- Whether and what, by plan -----------------------------------------------------------

QString runs(const StationPlan &) { return QString(); }
// Turns a yes or no about the plan into the form notRun needs: an empty text runs the step, a
// reason skips it.
QString unlessIn(bool inPlan) { return inPlan ? QString() : kNotInPlan; }

QString plannedConnect(const StationPlan &plan)
{
    return QStringLiteral("connect to %1 and read the versions and serial number").arg(QString::fromLatin1(plan.model->name));
}

// Words the skip rule of updateMcu. The run options are not known here, so a forced update is not
// mentioned.
QString plannedMcu(const StationPlan &plan)
{
    return QStringLiteral("%1, unless the unit reports %2").arg(QFileInfo(plan.mcuImage).fileName(), plan.expectMain);
}

QString plannedCapture(const StationPlan &plan)
{
    return QStringLiteral("%1, unless the unit reports %2").arg(QFileInfo(plan.captureImage).fileName(), plan.expectCapture);
}

// Lists the work of writeEdid in the same order, for example "slot 1 <- a.bin, mode 2, default
// slot 1".
QString plannedEdid(const StationPlan &plan)
{
    QStringList edid;
    for (const auto &slot : plan.edid)
        edid << QStringLiteral("slot %1 <- %2").arg(slot.first).arg(QFileInfo(slot.second).fileName());
    if (plan.edidMode)
        edid << QStringLiteral("mode %1").arg(*plan.edidMode);
    if (plan.defaultSlot)
        edid << QStringLiteral("default slot %1").arg(*plan.defaultSlot);
    return edid.join(QStringLiteral(", "));
}

// Reads plan.serial without testing it, so call it only when the step's notRun is empty, as
// planSteps does.
QString plannedSerial(const StationPlan &plan)
{
    const QString ifNew = QStringLiteral(", unless the serial number starts with \"%1\"").arg(plan.serial->prefix);
    if (!plan.store.isEmpty())
        return QStringLiteral("the next number of %1 in %2%3").arg(plan.serial->prefix, plan.store, ifNew);
    QString error;
    // If the counter cannot be read, the error text stands where the number would, and the listing
    // goes on.
    const std::optional<qint64> next = readSerialCounter(plan.serial->counter, &error);
    return QStringLiteral("the next number, now %1%2").arg(next ? serialNumberText(*plan.serial, *next) : error, ifNew);
}

// Claims nothing: a store is just named, while a folder is shown with the count of keys waiting in
// it.
QString plannedKey(const StationPlan &plan)
{
    const QString retest = plan.serial ? QStringLiteral(", bound to the unit's serial number; a retest gets the key bound to it")
                                       : QStringLiteral(", bound to the unit's serial number");
    if (!plan.store.isEmpty())
        return QStringLiteral("the next free key in %1%2").arg(plan.store, retest);
    return QStringLiteral("the next of %1 key(s) in %2%3").arg(waitingKeys(plan.hdcpKeys).size()).arg(plan.hdcpKeys, retest);
}

QString plannedCheck(const StationPlan &plan)
{
    return QStringLiteral("connect again: main %1, capture %2, the serial number reads back").arg(plan.expectMain, plan.expectCapture);
}

QString plannedMeasure(const StationPlan &plan)
{
    QStringList limits;
    for (const Limit &limit : plan.checks)
        limits << limit.name;
    return QStringLiteral("within the plan's limits: %1").arg(limits.join(QStringLiteral(", ")));
}

} // namespace

// Built on first use and kept until the program ends, so the pointers findStep and stepsFor hand
// out stay valid and can be compared by address. Moving an entry changes the order of work on a
// unit.
const std::vector<Step> &stepTable()
{
    // The words are the operator view's texts (its catalogue translates them).
    static const std::vector<Step> steps = {
        {"connect", QT_TRANSLATE_NOOP("stationview::StationView", "connect"), false, runs, plannedConnect, connectAndRead},
        {"mcu_update", QT_TRANSLATE_NOOP("stationview::StationView", "MCU firmware"), true,
         [](const StationPlan &p) { return unlessIn(!p.mcuImage.isEmpty()); }, plannedMcu, updateMcu},
        {"capture_burn", QT_TRANSLATE_NOOP("stationview::StationView", "capture firmware"), true,
         [](const StationPlan &p) { return unlessIn(!p.captureImage.isEmpty()); }, plannedCapture, burnCapture},
        {"edid", QT_TRANSLATE_NOOP("stationview::StationView", "EDID tables"), true,
         [](const StationPlan &p) { return unlessIn(!p.edid.empty() || p.edidMode || p.defaultSlot); }, plannedEdid,
         writeEdid},
        // Measured before a serial number or a key is spent on the unit,
        // unless the plan measures after the restart (stepsFor).
        {"measure", QT_TRANSLATE_NOOP("stationview::StationView", "measurements"), false,
         [](const StationPlan &p) { return unlessIn(!p.checks.empty()); }, plannedMeasure, measureUnit},
        // The serial number first: the key is bound to it, and a unit that
        // holds this line's number is known on its retest.
        {"serial", QT_TRANSLATE_NOOP("stationview::StationView", "serial number"), true,
         [](const StationPlan &p) { return unlessIn(bool(p.serial)); }, plannedSerial, writeSerial},
        {"hdcp_key", QT_TRANSLATE_NOOP("stationview::StationView", "HDCP key"), true,
         [](const StationPlan &p) { return unlessIn(hasKeyStep(p)); }, plannedKey, burnKey},
        {"reboot", QT_TRANSLATE_NOOP("stationview::StationView", "restart"), true,
         [](const StationPlan &p) { return unlessIn(p.reboot); }, [](const StationPlan &) { return QStringLiteral("restart the unit"); },
         reboot},
        {"check", QT_TRANSLATE_NOOP("stationview::StationView", "final check"), false, runs, plannedCheck, check},
    };
    return steps;
}

// The pointer leads into the static table; the caller does not own it.
const Step *findStep(const QString &name)
{
    for (const Step &step : stepTable())
        if (name == QLatin1String(step.name))
            return &step;
    return nullptr;
}

// No table entry has this name, so findStep gives nullptr for it and stepWordsFor handles it
// apart.
QLatin1String recordStepName() { return QLatin1String("record"); }

// Looks in the table first, then tries the record's name. Another name gives nullptr, so test the
// result before use.
const char *stepWordsFor(const QString &name)
{
    if (const Step *step = findStep(name))
        return step->words;
    if (name == recordStepName())
        return QT_TRANSLATE_NOOP("stationview::StationView", "unit record");
    return nullptr;
}

// Follows the table and takes no account of a plan's measureAt; stepsFor does that.
QStringList stepNames()
{
    QStringList names;
    for (const Step &step : stepTable())
        names << QString::fromLatin1(step.name);
    return names;
}

// When the plan measures after the restart, the measure entry is left out of its place and
// appended, so the order ends with reboot, check, measure.
std::vector<const Step *> stepsFor(const StationPlan &plan)
{
    std::vector<const Step *> order;
    const Step *measure = findStep(QStringLiteral("measure"));
    // The loop must take references: a copy would have another address, so it would not match
    // measure, and the stored pointer would dangle.
    for (const Step &step : stepTable())
        if (&step != measure || plan.measureAt == MeasureAt::BeforeSerial)
            order.push_back(&step);
    if (plan.measureAt == MeasureAt::AfterReboot)
        order.push_back(measure);
    return order;
}

QStringList planSteps(const StationPlan &plan)
{
    QStringList lines;
    for (const Step *step : stepsFor(plan)) {
        const QString notRun = step->notRun(plan);
        // planned is asked only when the step runs, since texts such as plannedSerial rely on the
        // plan having that part.
        QString what = notRun.isEmpty() ? step->planned(plan) : QStringLiteral("skipped: ") + notRun;
        // In the default order a unit that fails its limits has not yet used up a number or key.
        // The warning is added when measuring comes last and the plan hands out one of them.
        if (notRun.isEmpty() && step == findStep(QStringLiteral("measure")) && plan.measureAt == MeasureAt::AfterReboot &&
            (plan.serial || hasKeyStep(plan)))
            what += QStringLiteral(" (after the restart: a unit that fails them has spent its %1)")
                        .arg(hasKeyStep(plan) ? QStringLiteral("serial number and HDCP key") : QStringLiteral("serial number"));
        // A width of -13 pads the name on the right: "edid" gets nine spaces, then the separating
        // one.
        lines << QStringLiteral("%1 %2").arg(QString::fromLatin1(step->name), -13).arg(what);
    }
    return lines;
}

} // namespace station
