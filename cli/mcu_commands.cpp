// The two firmware updates: the external MCU's and the capture chip's.
#include "cli/verb_support.h"

#include "cli/signals.h"

#include "core/firmware/capture_burn.h"
#include "core/firmware/device_updates.h"
#include "core/firmware/identity_reads.h"
#include "core/firmware/mcu_protocol.h"

#include <QElapsedTimer>

namespace cli {

namespace {

// A version byte read, or -1 when the read failed.
int versionRead()
{
    // A version byte is 0 to 255, so -1 cannot be mistaken for one. Zero is a version that was
    // read, which is why the callers test >= 0 and not > 0.
    const std::optional<unsigned char> version = firmware::tryReadMcuVersionByte();
    return version ? int(*version) : -1;
}

QJsonValue versionValue(int version)
{
    return version >= 0 ? QJsonValue(firmware::mcuVersionText(static_cast<unsigned char>(version)))
                        : QJsonValue(QJsonValue::Null);
}

QString versionShown(int version)
{
    return version >= 0 ? firmware::mcuVersionText(static_cast<unsigned char>(version)) : QStringLiteral("unknown");
}

// Two hex digits with a leading zero: code 7 becomes "0x07".
QString familyText(const firmware::McuFamily &family)
{
    return QStringLiteral("0x%1").arg(int(family.code), 2, 16, QLatin1Char('0'));
}

} // namespace

// Checks the file, opens the session, updates, then asks the device what state it is in. The exit
// code comes from that state as well as from the update's outcome, because a failed update may
// leave the MCU working and a finished one may leave it unreadable.
Result runMcuUpdate(Context &c)
{
    const QString path = c.args[0];
    const QString shownPath = path == QLatin1String("-") ? QStringLiteral("standard input") : path;
    // This bound is the same for whichever MCU is connected. The limit of the connected family
    // needs a session, and an image over it comes back from the update as ImageTooLarge.
    const FileBytes image = readWholeFile(path, firmware::mcuImageMaxBytes());
    if (!image.ok)
        return failure(ExitUsage, image.error);
    if (firmware::isIntelHexText(image.bytes))
        return failure(ExitUsage, QStringLiteral("%1 is Intel HEX text, not a raw image; convert it to a binary image "
                                                 "first (objcopy -I ihex -O binary IN.hex OUT.bin); nothing was sent")
                                      .arg(shownPath));
    // What can be refused without the device has been refused above, which is what lets those
    // messages say that nothing was sent.
    UVCCAP_OPEN_SESSION(c)

    const int before = versionRead();
    c.out.set(QStringLiteral("version_before"), versionValue(before));
    QString lastText;
    bool wrote = false;
    QElapsedTimer clock;
    clock.start();
    const firmware::McuUpdateOutcome outcome = updateMcuWithProgress(c.out, image.bytes, &lastText, &wrote);
    // A successful run has seen the application answer after the end packet.
    const int after = versionRead();
    // A version that was read already proves the application runs, so the second question is asked
    // just when that read failed. `running` with `after` at -1 is therefore possible and has its
    // own text below.
    const bool running = after >= 0 || firmware::mcuAnswersAsApplication();
    // Taken before the boot loader and capture chip are probed, so their waits are not counted;
    // the reading of the new version is.
    const qint64 elapsed = clock.elapsed();
    // Where the MCU is now: its application, its boot loader, or neither
    // address answers (the device is gone, or the MCU is silent), when
    // nobody can say.
    const bool inLoader = !running && firmware::mcuAnswersAsBootLoader();
    // Exactly one of running, inLoader and unknown is true from here on, and the choices below
    // rely on it.
    const bool unknown = !running && !inLoader;
    // The capture chip is a second witness: if its version cannot be read either, the whole device
    // is taken as gone, otherwise just the MCU is silent.
    const bool deviceGone = unknown && !firmware::readCaptureVersion();
    c.out.endProgress();

    // Set before the first return below, so that a failed update leaves the same keys in the JSON
    // document as a successful one. in_boot_loader is null, not false, when neither address
    // answered.
    c.out.set(QStringLiteral("outcome"), lastText);
    c.out.set(QStringLiteral("messages"), c.out.messages());
    c.out.set(QStringLiteral("elapsed_ms"), double(elapsed));
    c.out.set(QStringLiteral("version_after"), versionValue(after));
    c.out.set(QStringLiteral("in_boot_loader"), unknown ? QJsonValue(QJsonValue::Null) : QJsonValue(inLoader));

    // Success alone is not enough: without a version read back the run goes on to the state texts
    // and ends as a failure.
    if (outcome == firmware::McuUpdateOutcome::Success && after >= 0) {
        c.out.line(lastText);
        c.out.line(QStringLiteral("Main firmware: %1 -> %2").arg(versionShown(before), versionShown(after)));
        return done();
    }
    if (outcome == firmware::McuUpdateOutcome::ImageTooLarge) {
        // The family may be unknown by now, and the message then does without its code and size.
        const firmware::McuFamily *family = firmware::mcuFamilyNow();
        const QString limit = family ? QStringLiteral("the MCU (family %1) takes at most %2 bytes")
                                           .arg(familyText(*family))
                                           .arg(family->applicationBytes)
                                     : QStringLiteral("the MCU does not take it");
        return failure(ExitUsage, QStringLiteral("%1: %2 is %3 bytes; %4; nothing was sent")
                                      .arg(lastText, shownPath)
                                      .arg(image.bytes.size())
                                      .arg(limit));
    }
    // Gone before its first write: its flash is as it was, and there is no
    // device to update.
    if (!wrote && deviceGone)
        return failure(ExitNoDevice,
                       QStringLiteral("%1; the device no longer answers; nothing was sent").arg(lastText));
    // The update failed but the application answers, so ExitMcuInLoader would send a script into a
    // recovery that is not needed.
    if (running && outcome != firmware::McuUpdateOutcome::Success)
        return failure(ExitFailed, QStringLiteral("%1; the MCU still runs its application").arg(lastText));
    // The order matters, since deviceGone implies neither of the first two. The `running` text is
    // reached after a Success whose version could not be read; the other outcomes with a running
    // MCU have returned above.
    const QString state =
        running      ? QStringLiteral("its version could not be read back; reconnect the device to check it")
        : inLoader   ? QStringLiteral("the MCU is left in its boot loader; run the update again to recover")
        : deviceGone ? QStringLiteral("the device no longer answers: the MCU may be left in its boot loader; "
                                      "reconnect the device and run the update again to recover")
                     : QStringLiteral("the MCU answers neither as its application nor as its boot loader; "
                                      "run the update again to recover");
    if (outcome == firmware::McuUpdateOutcome::Success)
        return failure(running ? ExitFailed : ExitMcuInLoader, QStringLiteral("%1, but %2").arg(lastText, state));
    return failure(ExitMcuInLoader, QStringLiteral("%1; %2").arg(lastText, state));
}

// The image is checked against the chosen model before the session is opened, so a wrong file ends
// as ExitUsage with the device untouched. Unlike the MCU update, the burn's own result decides the
// exit code: 0 is success, and a version that cannot be read afterwards is shown as "unknown"
// without failing the run.
Result runCaptureBurn(Context &c)
{
    const QString path = c.args[0];
    if (const QString problem = checkPathFile(path); !problem.isEmpty())
        return failure(ExitUsage, problem);
    const firmware::CaptureImageCheck check = firmware::checkCaptureImage(path, c.model);
    if (check != firmware::CaptureImageCheck::Ok) {
        c.out.message(firmware::captureImageCheckText(check));
        c.out.set(QStringLiteral("messages"), c.out.messages());
        return failure(ExitUsage, QStringLiteral("%1 (%2 is not an image for %3)")
                                      .arg(firmware::captureImageCheckText(check), path,
                                           QString::fromLatin1(c.model.name)));
    }
    UVCCAP_OPEN_SESSION(c)

    const std::optional<QString> before = firmware::readCaptureVersion();
    c.out.set(QStringLiteral("version_before"), before ? QJsonValue(*before) : QJsonValue(QJsonValue::Null));

    QElapsedTimer clock;
    clock.start();
    const int result = burnCaptureWithProgress(c.out, path);
    const qint64 elapsed = clock.elapsed();
    const QString text = firmware::captureBurnText(result);
    // Read after a failed burn too, so that version_after tells what the chip reports in either
    // case.
    const std::optional<QString> after = firmware::readCaptureVersion();

    c.out.set(QStringLiteral("outcome"), text);
    c.out.set(QStringLiteral("messages"), c.out.messages());
    c.out.set(QStringLiteral("elapsed_ms"), double(elapsed));
    c.out.set(QStringLiteral("version_after"), after ? QJsonValue(*after) : QJsonValue(QJsonValue::Null));
    if (result != 0)
        return failure(ExitFailed, text);
    c.out.line(text);
    c.out.line(QStringLiteral("Capture firmware: %1 -> %2")
                   .arg(before.value_or(QStringLiteral("unknown")), after.value_or(QStringLiteral("unknown"))));
    return done();
}

// Turns the update's events into progress on stderr and entries in "messages". The handlers
// capture locals of this function by reference, so they must not be called once it has returned.
// `wrote` may be null; it is set when writing begins and otherwise left alone, so the caller gives
// it its first value.
firmware::McuUpdateOutcome updateMcuWithProgress(Output &out, const QByteArray &image, QString *lastText,
                                                 bool *wrote)
{
    const bool terminal = stderrIsTerminal();
    // A log gets a text as its line once the run goes on past it (its next
    // channel call or text): the text that ends the run is the command's
    // result, which the caller prints, so no text is logged twice.
    QString pending;
    const auto logPending = [&](int percent) {
        if (!pending.isEmpty())
            out.progress(percent, pending);
        pending.clear();
    };
    firmware::McuUpdateEvents events;
    // On a log, texts A, B and C come out one step late: B's arrival prints A, C's prints B, and C
    // stays in `pending` if nothing follows. "messages" gets all three at once.
    events.text = [&](int percent, const QString &text) {
        out.message(text);
        if (terminal) {
            out.progress(percent, text);
        } else {
            logPending(percent);
            pending = text;
        }
    };
    events.movedOn = logPending;
    events.writing = [wrote] {
        if (wrote)
            *wrote = true;
        firmwareWriteBegins();
    };
    // Packet texts go to a terminal's bar alone; on a log they would add a line for each differing
    // text, and they are not kept in "messages".
    events.packet = [&](int percent, const QString &text) {
        if (terminal)
            out.progress(percent, text);
    };
    const firmware::McuUpdateOutcome outcome = firmware::runMcuUpdateWithEvents(image, events, lastText);
    out.endProgress();
    return outcome;
}

// Returns the burn's raw result, 0 for success. The closing text is added to "messages" here,
// before the caller copies them into the document, but is not sent as progress because the caller
// prints it.
int burnCaptureWithProgress(Output &out, const QString &path)
{
    // A text per tenth of the burn reached, in the window's form ("40%"): the
    // same sequence in "messages" and, on a log, as its lines. A terminal
    // gets a bar redrawn at every poll.
    const bool terminal = stderrIsTerminal();
    firmware::CaptureBurnEvents events;
    events.writing = firmwareWriteBegins;
    events.poll = [&](int percent) {
        if (terminal)
            out.progress(percent, QStringLiteral("Burn CAP... %1%").arg(percent));
    };
    // `tenth` arrives as a percentage, 40 and not 4: it is printed with a percent sign and passed
    // on as the percent.
    events.tenth = [&](int tenth) {
        const QString text = QString::number(tenth) + QLatin1Char('%');
        out.message(text);
        if (!terminal)
            out.progress(tenth, text);
    };
    const int result = firmware::runCaptureBurnWithEvents(path, events);
    out.message(firmware::captureBurnText(result));
    out.endProgress();
    return result;
}

} // namespace cli
