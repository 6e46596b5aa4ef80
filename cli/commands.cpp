#include "cli/commands.h"

#include "cli/signals.h"
#include "cli/station.h"
#include "cli/store_commands.h"

#include "core/device/connect.h"
#include "core/device/device_lock.h"
#include "core/device/sdk.h"
#include "core/firmware/capture_burn.h"
#include "core/firmware/channel.h"
#include "core/firmware/device_updates.h"
#include "core/firmware/identity_operations.h"
#include "core/firmware/identity_reads.h"
#include "core/firmware/mcu_protocol.h"
#include "core/firmware/progress.h"
#include "core/signal/controls.h"
#include "core/signal/decode_tables.h"
#include "core/edid/edid.h"
#include "core/edid/edid_file.h"
#include "core/edid/edid_operations.h"
#include "core/debug/debug_operations.h"
#include "core/debug/i2c_bytes.h"
#include "core/signal/rx_timing.h"
#include "core/signal/signal_operations.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace cli {

namespace {

Result done()
{
    return {};
}

Result failure(int code, const QString &error)
{
    return {code, error};
}

// ---- Parsing arguments ------------------------------------------------------

std::optional<int> decimalArgument(const QString &text, int min, int max)
{
    static const QRegularExpression pattern(QStringLiteral("^-?[0-9]{1,9}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    const int value = text.toInt();
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

// A hex field as the Debug page takes it, but strictly: 1 to 8 hex digits,
// an optional "0x" before them. The digits themselves, without the prefix.
std::optional<QString> hexArgument(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^(0[xX])?([0-9A-Fa-f]{1,8})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(2);
}

std::optional<bool> onOffArgument(const QString &text)
{
    if (text == QLatin1String("on") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("off") || text == QLatin1String("0"))
        return false;
    return std::nullopt;
}

Result badArgument(const QString &what, const QString &text)
{
    return failure(ExitUsage, QStringLiteral("bad %1: '%2'").arg(what, text));
}

// A whole file read for the updates: missing, unreadable, empty and
// oversized files are bad input, found before anything reaches the device.
struct FileBytes {
    bool ok = false;
    QByteArray bytes;
    QString error;
};

// Reads at most `maxBytes` + 1 bytes, so that a file or a stream beyond the
// limit is refused without being held in memory (or read to its end).
FileBytes readWholeFile(const QString &path, qint64 maxBytes)
{
    FileBytes result;
    QFile file;
    const bool opened = path == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                   : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened) {
        result.error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return result;
    }
    const QString limit = QStringLiteral("the largest MCU application area (%1 bytes)").arg(maxBytes);
    if (!file.isSequential() && file.size() > maxBytes) {
        result.error = QStringLiteral("%1 is %2 bytes, more than %3").arg(path).arg(file.size()).arg(limit);
        return result;
    }
    // A pipe may hand over less than asked for at a time.
    while (result.bytes.size() <= maxBytes) {
        const QByteArray chunk = file.read(maxBytes + 1 - result.bytes.size());
        if (chunk.isEmpty())
            break;
        result.bytes += chunk;
    }
    if (file.error() != QFileDevice::NoError) {
        result.error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return result;
    }
    if (result.bytes.size() > maxBytes) {
        result.bytes.clear();
        result.error = QStringLiteral("%1 holds more than %2; the rest was not read")
                           .arg(path == QLatin1String("-") ? QStringLiteral("standard input") : path, limit);
        return result;
    }
    if (result.bytes.isEmpty()) {
        result.error = QStringLiteral("%1 is empty").arg(path);
        return result;
    }
    result.ok = true;
    return result;
}

// A file the SDK opens by its path: it must be a readable, non-empty file.
QString checkPathFile(const QString &path)
{
    if (path == QLatin1String("-"))
        return QStringLiteral("this command needs a file path, not standard input");
    QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("%1 does not exist").arg(path);
    if (!info.isFile())
        return QStringLiteral("%1 is not a file").arg(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
    if (info.size() == 0)
        return QStringLiteral("%1 is empty").arg(path);
    return QString();
}

// ---- The device session -----------------------------------------------------

// Holds the device's lock for the whole run and keeps the port open from a
// successful connect until the run ends (closePort, then uninitialize).
class Session {
public:
    explicit Session(Context &context) : m_context(context) {}
    ~Session()
    {
        if (m_open)
            device::closeDevice();
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    Result open()
    {
        const device::Model &model = m_context.model;
        const device::DeviceLockResult lock = device::acquireDeviceLock(model.vendorId, model.productId);
        if (!lock.acquired)
            return failure(ExitBusy, device::deviceLockRefusal(model.vendorId, model.productId, lock));
        // Every run on a device says whether it was a real one.
        if (const device::SdkLibrary library = device::sdk().library(); library.loaded)
            m_context.out.set(QStringLiteral("simulated"), library.simulated);
        QString lastText;
        const device::ConnectOutcome outcome =
            device::openDevice(model.vendorId, model.productId, [&lastText](const QString &text) { lastText = text; });
        if (outcome == device::ConnectOutcome::LibraryMissing)
            return failure(ExitNoSdk, sdkMissingText(device::sdk().library()));
        if (outcome != device::ConnectOutcome::Connected)
            return failure(ExitNoDevice, QStringLiteral("no device %1 (%2:%3): %4")
                                             .arg(QString::fromLatin1(model.name), device::idText(model.vendorId),
                                                  device::idText(model.productId), lastText));
        m_open = true;
        return done();
    }

private:
    Context &m_context;
    bool m_open = false;
};

#define UVCCAP_OPEN_SESSION(context)                                                                                  \
    Session session(context);                                                                                          \
    if (Result opened = session.open(); opened.code != ExitDone)                                                       \
        return opened;

// A device operation's result in the human and JSON outputs: the window's text
// for it, exit 1 when the device refused.
Result deviceOutcome(Context &c, bool ok, const QString &doneText, const QString &failText)
{
    c.out.message(ok ? doneText : failText);
    if (!ok)
        return failure(ExitFailed, failText);
    c.out.line(doneText);
    return done();
}

Result deviceOutcome(Context &c, const ops::Outcome &outcome)
{
    return deviceOutcome(c, outcome.ok(), outcome.text, outcome.text);
}

// ---- info -------------------------------------------------------------------

// One section of `info`: values for JSON and aligned lines for people; a read
// that fails leaves its value null and says why under "errors".
class Section {
public:
    Section(Context &context, const QString &key, const QString &title) : m_c(context), m_key(key)
    {
        m_lines << title + QLatin1Char(':');
    }

    void add(const QString &key, const QString &label, const QJsonValue &value, const QString &shown)
    {
        m_values.insert(key, value);
        m_lines << QStringLiteral("  %1 %2").arg(label + QLatin1Char(':'), -22).arg(shown);
    }
    void add(const QString &key, const QString &label, const QString &text) { add(key, label, text, text); }
    void add(const QString &key, const QString &label, int number) { add(key, label, number, QString::number(number)); }

    void fail(const QString &key, const QString &label, const QString &why)
    {
        m_values.insert(key, QJsonValue::Null);
        m_errors.insert(key, why);
        m_lines << QStringLiteral("  %1 (failed: %2)").arg(label + QLatin1Char(':'), -22).arg(why);
        m_failed << m_key + QLatin1Char('.') + key;
    }

    // Prints the section; the names of the reads that failed.
    QStringList finish()
    {
        if (!m_errors.isEmpty())
            m_values.insert(QStringLiteral("errors"), m_errors);
        m_c.out.set(m_key, m_values);
        for (const QString &line : qAsConst(m_lines))
            m_c.out.line(line);
        return m_failed;
    }

private:
    Context &m_c;
    QString m_key;
    QJsonObject m_values;
    QJsonObject m_errors;
    QStringList m_lines;
    QStringList m_failed;
};

// Which SDK library the values come from, and whether a real device is
// behind it: a simulated unit's values look like a real one's.
QStringList infoSdk(Context &c)
{
    const device::SdkLibrary library = device::sdk().library();
    Section s(c, QStringLiteral("sdk"), QStringLiteral("SDK library"));
    s.add(QStringLiteral("path"), QStringLiteral("Path"), library.path);
    if (!library.file.isEmpty() && library.file != library.path)
        s.add(QStringLiteral("file"), QStringLiteral("File"), library.file);
    s.add(QStringLiteral("simulated"), QStringLiteral("Device"), library.simulated,
          library.simulated ? QStringLiteral("simulated device (no real unit)") : QStringLiteral("real device"));
    return s.finish();
}

QStringList infoIdentity(Context &c)
{
    Section s(c, QStringLiteral("identity"), QStringLiteral("Identity"));
    if (const ops::Reading<QString> version = ops::readCaptureVersion(); version.ok())
        s.add(QStringLiteral("capture_version"), QStringLiteral("Capture firmware"), version.value);
    else
        s.fail(QStringLiteral("capture_version"), QStringLiteral("Capture firmware"), version.text);
    if (const std::optional<unsigned char> version = firmware::tryReadMcuVersionByte())
        s.add(QStringLiteral("main_version"), QStringLiteral("Main firmware"), firmware::mcuVersionText(*version));
    else
        s.fail(QStringLiteral("main_version"), QStringLiteral("Main firmware"),
               firmware::mcuAnswersAsBootLoader() ? QStringLiteral("the MCU is in its boot loader")
                                                  : QStringLiteral("the MCU does not answer at 0x0D"));
    if (const ops::Reading<QString> name = ops::readUvcName(); name.ok())
        s.add(QStringLiteral("uvc_name"), QStringLiteral("UVC name"), name.value);
    else
        s.fail(QStringLiteral("uvc_name"), QStringLiteral("UVC name"), name.text);
    if (const ops::Reading<QString> text = ops::readUsbString(ops::UsbString::Manufacturer); text.ok())
        s.add(QStringLiteral("manufacturer"), QStringLiteral("Manufacturer"), text.value);
    else
        s.fail(QStringLiteral("manufacturer"), QStringLiteral("Manufacturer"), text.text);
    if (const ops::Reading<QString> text = ops::readUsbString(ops::UsbString::Product); text.ok())
        s.add(QStringLiteral("product"), QStringLiteral("Product"), text.value);
    else
        s.fail(QStringLiteral("product"), QStringLiteral("Product"), text.text);
    if (const ops::Reading<QString> serial = ops::readSerialNumber(); serial.ok())
        s.add(QStringLiteral("serial_number"), QStringLiteral("Serial number"), serial.value);
    else
        s.fail(QStringLiteral("serial_number"), QStringLiteral("Serial number"), serial.text);
    return s.finish();
}

QStringList infoRxTiming(Context &c)
{
    Section s(c, QStringLiteral("rx_timing"), QStringLiteral("RX timing"));
    const ops::Reading<CaptureRawTiming> record = ops::readRawTiming();
    if (!record.ok()) {
        s.fail(QStringLiteral("record"), QStringLiteral("Timing record"), record.text);
        return s.finish();
    }
    const sig::RxTiming t = sig::decodeRawTiming(record.value);
    if (!sig::signalPresent(t)) {
        s.add(QStringLiteral("signal"), QStringLiteral("Signal"), false, QStringLiteral("no signal"));
        return s.finish();
    }
    s.add(QStringLiteral("signal"), QStringLiteral("Signal"), true, QStringLiteral("present"));
    s.add(QStringLiteral("scan"), QStringLiteral("Scan"), sig::scanModeText(t.scanFlags));
    s.add(QStringLiteral("h_total"), QStringLiteral("H total"), t.horizontalTotal);
    s.add(QStringLiteral("v_total"), QStringLiteral("V total"), t.verticalTotal);
    s.add(QStringLiteral("h_active"), QStringLiteral("H active"), t.horizontalActive);
    s.add(QStringLiteral("v_active"), QStringLiteral("V active"), t.verticalActive);
    s.add(QStringLiteral("h_start"), QStringLiteral("H start"), t.horizontalStart);
    s.add(QStringLiteral("v_start"), QStringLiteral("V start"), t.verticalStart);
    s.add(QStringLiteral("h_freq"), QStringLiteral("H freq"), t.horizontalFrequency);
    s.add(QStringLiteral("v_freq"), QStringLiteral("V freq"), t.verticalFrequency);
    s.add(QStringLiteral("h_sync_pulse"), QStringLiteral("H sync pulse"), t.horizontalSyncPulse);
    s.add(QStringLiteral("v_sync_pulse"), QStringLiteral("V sync pulse"), t.verticalSyncPulse);
    s.add(QStringLiteral("tmds_clock"), QStringLiteral("TMDS clock"), t.tmdsClock);
    s.add(QStringLiteral("pixel_clock_x1024"), QStringLiteral("Pixel clock x1024"), double(t.pixelClockX1024),
          QString::number(t.pixelClockX1024));
    s.add(QStringLiteral("hdmi_mode"), QStringLiteral("HDMI mode"), sig::hdmiModeText(t.hdmiMode));
    s.add(QStringLiteral("colour_space"), QStringLiteral("Colour space"), sig::colourSpaceText(t.colourSpace));
    s.add(QStringLiteral("colour_depth"), QStringLiteral("Colour depth"), sig::colourDepthText(t.colourDepth));
    s.add(QStringLiteral("colour_range"), QStringLiteral("Colour range"), sig::colourRangeText(t.colourRange));
    s.add(QStringLiteral("colorimetry"), QStringLiteral("Colorimetry"), t.colorimetry);
    s.add(QStringLiteral("ext_colorimetry"), QStringLiteral("Ext colorimetry"), t.extendedColorimetry);
    s.add(QStringLiteral("hdcp"), QStringLiteral("HDCP"), sig::rxInfoHdcpText(t.hdcp));
    s.add(QStringLiteral("hdr"), QStringLiteral("HDR"), sig::hdrModeText(t.hdrMode));
    return s.finish();
}

QString inputSourceName(unsigned char source)
{
    return source == 0 ? QStringLiteral("HDMI") : QStringLiteral("DP");
}

QStringList infoVideo(Context &c)
{
    Section s(c, QStringLiteral("video"), QStringLiteral("Video"));
    if (const ops::Reading<unsigned char> source = ops::readInputSource(); source.ok())
        s.add(QStringLiteral("input_source"), QStringLiteral("Input source"), inputSourceName(source.value));
    else
        s.fail(QStringLiteral("input_source"), QStringLiteral("Input source"), source.text);
    if (const ops::Reading<int> hotPlug = ops::readTxHotPlug(); hotPlug.ok())
        s.add(QStringLiteral("tx_hot_plug"), QStringLiteral("TX hot-plug"), sig::txHotPlugText(hotPlug.value));
    else
        s.fail(QStringLiteral("tx_hot_plug"), QStringLiteral("TX hot-plug"), hotPlug.text);
    if (const ops::Reading<std::array<std::uint32_t, 3>> timing = ops::readOutputTiming(); timing.ok())
        s.add(QStringLiteral("uvc_output_timing"), QStringLiteral("UVC output timing"),
              sig::outputTimingText(timing.value[0], timing.value[1], timing.value[2]));
    else
        s.fail(QStringLiteral("uvc_output_timing"), QStringLiteral("UVC output timing"), timing.text);
    if (const ops::Reading<unsigned char> format = ops::readUvcFormat(); format.ok())
        s.add(QStringLiteral("uvc_format"), QStringLiteral("UVC format"), sig::uvcFormatText(format.value));
    else
        s.fail(QStringLiteral("uvc_format"), QStringLiteral("UVC format"), format.text);
    if (const ops::Reading<std::array<unsigned char, 2>> versions = ops::readHdcpVersions(); versions.ok()) {
        s.add(QStringLiteral("rx_hdcp"), QStringLiteral("RX HDCP"), sig::hdcpVersionText(versions.value[0]));
        s.add(QStringLiteral("tx_hdcp"), QStringLiteral("TX HDCP"), sig::hdcpVersionText(versions.value[1]));
    } else {
        s.fail(QStringLiteral("rx_hdcp"), QStringLiteral("RX HDCP"), versions.text);
        s.fail(QStringLiteral("tx_hdcp"), QStringLiteral("TX HDCP"), versions.text);
    }
    return s.finish();
}

QStringList infoAudio(Context &c)
{
    Section s(c, QStringLiteral("audio"), QStringLiteral("Audio"));
    if (const ops::Reading<unsigned char> format = ops::readAudioFormat(); format.ok())
        s.add(QStringLiteral("format"), QStringLiteral("Format"), sig::audioFormatText(format.value));
    else
        s.fail(QStringLiteral("format"), QStringLiteral("Format"), format.text);
    if (const ops::Reading<unsigned char> rate = ops::readSamplingRate(); rate.ok())
        s.add(QStringLiteral("sampling_rate"), QStringLiteral("Sampling rate"), sig::samplingRateText(rate.value));
    else
        s.fail(QStringLiteral("sampling_rate"), QStringLiteral("Sampling rate"), rate.text);
    if (const ops::Reading<std::int16_t> rxGain = ops::readRxGain(); rxGain.ok())
        s.add(QStringLiteral("rx_gain"), QStringLiteral("RX gain"), int(rxGain.value));
    else
        s.fail(QStringLiteral("rx_gain"), QStringLiteral("RX gain"), rxGain.text);
    if (const ops::Reading<std::int16_t> hpGain = ops::readHpOutGain(); hpGain.ok())
        s.add(QStringLiteral("hp_gain"), QStringLiteral("Headphone gain"), int(hpGain.value));
    else
        s.fail(QStringLiteral("hp_gain"), QStringLiteral("Headphone gain"), hpGain.text);
    if (const ops::Reading<unsigned char> mute = ops::readDacMute(); mute.ok())
        s.add(QStringLiteral("mute"), QStringLiteral("Headphone mute"), mute.value != 0,
              mute.value != 0 ? QStringLiteral("on") : QStringLiteral("off"));
    else
        s.fail(QStringLiteral("mute"), QStringLiteral("Headphone mute"), mute.text);
    return s.finish();
}

QString edidModeName(int mode)
{
    const QStringList &names = sig::edidModeNames();
    return mode >= 0 && mode < names.size() ? names[mode] : QStringLiteral("unknown");
}

QStringList infoEdid(Context &c)
{
    Section s(c, QStringLiteral("edid"), QStringLiteral("EDID"));
    if (const ops::Reading<unsigned char> mode = ops::readEdidMode(); mode.ok()) {
        s.add(QStringLiteral("mode"), QStringLiteral("Mode"), int(mode.value),
              QStringLiteral("%1 (%2)").arg(mode.value).arg(edidModeName(mode.value)));
        s.add(QStringLiteral("mode_name"), QStringLiteral("Mode name"), edidModeName(mode.value));
    } else {
        s.fail(QStringLiteral("mode"), QStringLiteral("Mode"), mode.text);
    }
    if (const ops::Reading<unsigned char> slot = ops::readDefaultFlashEdid(); slot.ok())
        s.add(QStringLiteral("default_slot"), QStringLiteral("Default flash slot"), int(slot.value));
    else
        s.fail(QStringLiteral("default_slot"), QStringLiteral("Default flash slot"), slot.text);
    return s.finish();
}

Result runInfo(Context &c)
{
    UVCCAP_OPEN_SESSION(c)
    QStringList failed;
    failed << infoSdk(c) << infoIdentity(c) << infoRxTiming(c) << infoVideo(c) << infoAudio(c) << infoEdid(c);
    if (!failed.isEmpty())
        return failure(ExitFailed, QStringLiteral("%1 read(s) failed: %2").arg(failed.size()).arg(failed.join(", ")));
    return done();
}

// ---- The two firmware updates -------------------------------------------------

// A version byte read, or -1 when the read failed.
int versionRead()
{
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

QString familyText(const firmware::McuFamily &family)
{
    return QStringLiteral("0x%1").arg(int(family.code), 2, 16, QLatin1Char('0'));
}

Result runMcuUpdate(Context &c)
{
    const QString path = c.args[0];
    const QString shownPath = path == QLatin1String("-") ? QStringLiteral("standard input") : path;
    const FileBytes image = readWholeFile(path, firmware::mcuImageMaxBytes());
    if (!image.ok)
        return failure(ExitUsage, image.error);
    if (firmware::isIntelHexText(image.bytes))
        return failure(ExitUsage, QStringLiteral("%1 is Intel HEX text, not a raw image; convert it to a binary image "
                                                 "first (objcopy -I ihex -O binary IN.hex OUT.bin); nothing was sent")
                                      .arg(shownPath));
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
    const bool running = after >= 0 || firmware::mcuAnswersAsApplication();
    const qint64 elapsed = clock.elapsed();
    // Where the MCU is now: its application, its boot loader, or neither
    // address answers (the device is gone, or the MCU is silent), when
    // nobody can say.
    const bool inLoader = !running && firmware::mcuAnswersAsBootLoader();
    const bool unknown = !running && !inLoader;
    const bool deviceGone = unknown && !firmware::readCaptureVersion();
    c.out.endProgress();

    c.out.set(QStringLiteral("outcome"), lastText);
    c.out.set(QStringLiteral("messages"), c.out.messages());
    c.out.set(QStringLiteral("elapsed_ms"), double(elapsed));
    c.out.set(QStringLiteral("version_after"), versionValue(after));
    c.out.set(QStringLiteral("in_boot_loader"), unknown ? QJsonValue(QJsonValue::Null) : QJsonValue(inLoader));

    if (outcome == firmware::McuUpdateOutcome::Success && after >= 0) {
        c.out.line(lastText);
        c.out.line(QStringLiteral("Main firmware: %1 -> %2").arg(versionShown(before), versionShown(after)));
        return done();
    }
    if (outcome == firmware::McuUpdateOutcome::ImageTooLarge) {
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
    if (running && outcome != firmware::McuUpdateOutcome::Success)
        return failure(ExitFailed, QStringLiteral("%1; the MCU still runs its application").arg(lastText));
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

// ---- EDID ---------------------------------------------------------------------

std::optional<int> slotArgument(const QString &text)
{
    return decimalArgument(text, 0, sig::kFlashEdidSlots - 1);
}

Result runEdidGet(Context &c)
{
    const Options &o = c.options;
    const int sources = ((o.given & OptTx) ? 1 : 0) + ((o.given & OptDdc) ? 1 : 0) + ((o.given & OptFlash) ? 1 : 0);
    if (sources != 1)
        return failure(ExitUsage, QStringLiteral("give exactly one of --tx, --ddc and --flash N"));
    std::optional<int> slot;
    if (o.given & OptFlash) {
        slot = slotArgument(o.flash);
        if (!slot)
            return badArgument(QStringLiteral("flash slot (0-6)"), o.flash);
    }
    // Without a size, the largest is read and cut where the table's own
    // extension count says it ends.
    int size = edid::kEdidMaxBytes;
    if (o.given & OptSize) {
        const std::optional<int> chosen = decimalArgument(o.size, 256, edid::kEdidMaxBytes);
        if (!chosen || (*chosen != 256 && *chosen != 384 && *chosen != 512))
            return badArgument(QStringLiteral("size (256, 384 or 512)"), o.size);
        size = *chosen;
    }
    const bool toFile = (o.given & OptOutput) && o.output != QLatin1String("-");
    if (o.json && (o.given & OptOutput) && !toFile)
        return failure(ExitUsage, QStringLiteral("-o - writes the table to standard output, which --json uses"));

    // Opened before the device is asked, so an unwritable path sends nothing;
    // rewritten only once the table is in hand. A disk without room is no
    // usage error.
    std::optional<edid::EdidFileWriter> file;
    if (toFile) {
        file.emplace(o.output);
        if (!file->open())
            return failure(file->outOfSpace() ? ExitFailed : ExitUsage,
                           QStringLiteral("cannot write %1: %2").arg(o.output, file->errorString()));
    }
    UVCCAP_OPEN_SESSION(c)

    ops::EdidSource from = ops::EdidSource::Flash;
    QString source;
    if (o.given & OptTx) {
        from = ops::EdidSource::Tx;
        source = QStringLiteral("tx");
    } else if (o.given & OptDdc) {
        from = ops::EdidSource::Ddc;
        source = QStringLiteral("ddc");
    } else {
        source = QStringLiteral("flash %1").arg(*slot);
    }
    const ops::Reading<QByteArray> read = ops::readEdidTable(from, static_cast<unsigned char>(slot.value_or(0)), size);
    c.out.set(QStringLiteral("source"), source);
    if (!read.ok()) {
        c.out.set(QStringLiteral("size"), size);
        if (file)
            file->cancel();
        return failure(ExitFailed, read.text);
    }
    QByteArray table = read.value;
    if (!(o.given & OptSize)) {
        const int named = edid::edidTableLengthFromHeader(table);
        if (named > size) {
            const QString cut = QStringLiteral("the table's extension count says %1 blocks, more than the %2 bytes "
                                               "a read gives; only its first %2 bytes are kept")
                                    .arg(named / 128)
                                    .arg(size);
            c.out.set(QStringLiteral("cut"), cut);
            if (!o.quiet && !o.json)
                std::fprintf(stderr, "uvccap edid get: warning: %s\n", qPrintable(cut));
        } else {
            // A slot without a table (no header) keeps the size of before.
            table = table.left(named > 0 ? named : 256);
        }
        size = table.size();
    }
    c.out.set(QStringLiteral("size"), size);
    if (file) {
        if (!file->commit(table))
            return failure(ExitFailed, QStringLiteral("Save EDID file...[fail] (cannot write %1: %2)")
                                           .arg(o.output, file->errorString()));
        c.out.set(QStringLiteral("file"), o.output);
        c.out.line(QStringLiteral("%1 bytes written to %2").arg(size).arg(o.output));
        return done();
    }
    if (o.json) {
        c.out.set(QStringLiteral("hex"), edid::edidHexText(table));
        return done();
    }
    // Bytes for a pipe or a file; text for a person, with -o - too.
    if (!stdoutIsTerminal())
        c.out.raw(table);
    else
        c.out.raw(edid::edidHexText(table).toLatin1());
    return done();
}

Result runEdidSet(Context &c)
{
    const Options &o = c.options;
    if (!(o.given & OptFlash))
        return failure(ExitUsage, QStringLiteral("give the slot to write with --flash N"));
    const std::optional<int> slot = slotArgument(o.flash);
    if (!slot)
        return badArgument(QStringLiteral("flash slot (0-6)"), o.flash);
    edid::EdidFileContents contents = edid::readEdidFile(c.args[0]);
    // What a read of a larger size than the table padded it with is no part
    // of it; a forced write sends the file as it is.
    if (contents.ok && !(o.given & OptForce))
        contents.table = edid::withoutTrailingPadding(contents.table);
    if (!contents.ok)
        return failure(ExitUsage, (o.given & OptForce)
                                      ? contents.error + QStringLiteral(" (--force writes only a table read whole)")
                                      : contents.error);
    const QString problem = edid::checkEdidTable(contents.table);
    c.out.set(QStringLiteral("size"), contents.table.size());
    c.out.set(QStringLiteral("slot"), *slot);
    if (!problem.isEmpty()) {
        if (!(o.given & OptForce))
            return failure(ExitUsage, QStringLiteral("EDID table refused, nothing was sent: %1 (--force writes it anyway)")
                                          .arg(problem));
        c.out.set(QStringLiteral("forced"), problem);
        if (!o.quiet && !o.json)
            std::fprintf(stderr, "uvccap edid set: warning: writing all the same: %s\n", qPrintable(problem));
    }
    UVCCAP_OPEN_SESSION(c)

    c.out.progress(-1, QStringLiteral("Writing %1 bytes to flash EDID slot %2...").arg(contents.table.size()).arg(*slot));
    // A slot cut short holds half a table: the write runs to its end.
    firmwareWriteBegins();
    const ops::Outcome written =
        ops::writeFlashEdidTable(static_cast<unsigned char>(*slot), contents.table, contents.table.size());
    c.out.endProgress();
    return deviceOutcome(c, written);
}

Result runEdidMode(Context &c)
{
    std::optional<int> mode;
    if (!c.args.isEmpty()) {
        mode = decimalArgument(c.args[0], 0, int(sig::edidModeNames().size()) - 1);
        for (int i = 0; !mode && i < sig::edidModeNames().size(); ++i) {
            if (c.args[0].compare(sig::edidModeNames()[i], Qt::CaseInsensitive) == 0)
                mode = i;
        }
        if (!mode)
            return badArgument(QStringLiteral("EDID mode (0-3 or \"%1\")").arg(sig::edidModeNames().join("\", \"")),
                               c.args[0]);
    }
    UVCCAP_OPEN_SESSION(c)
    if (mode) {
        c.out.set(QStringLiteral("mode"), *mode);
        c.out.set(QStringLiteral("mode_name"), edidModeName(*mode));
        return deviceOutcome(c, ops::setEdidMode(*mode));
    }
    const ops::Reading<unsigned char> read = ops::readEdidMode();
    if (!read.ok())
        return failure(ExitFailed, read.text);
    const unsigned char current = read.value;
    c.out.set(QStringLiteral("mode"), int(current));
    c.out.set(QStringLiteral("mode_name"), edidModeName(current));
    c.out.line(QStringLiteral("EDID mode: %1 (%2)").arg(current).arg(edidModeName(current)));
    return done();
}

Result runEdidDefault(Context &c)
{
    std::optional<int> slot;
    if (!c.args.isEmpty()) {
        slot = slotArgument(c.args[0]);
        if (!slot)
            return badArgument(QStringLiteral("flash slot (0-6)"), c.args[0]);
    }
    UVCCAP_OPEN_SESSION(c)
    if (slot) {
        c.out.set(QStringLiteral("default_slot"), *slot);
        return deviceOutcome(c, ops::setDefaultFlashEdid(static_cast<unsigned char>(*slot)));
    }
    const ops::Reading<unsigned char> read = ops::readDefaultFlashEdid();
    if (!read.ok())
        return failure(ExitFailed, read.text);
    const unsigned char current = read.value;
    c.out.set(QStringLiteral("default_slot"), int(current));
    c.out.line(QStringLiteral("Default flash EDID slot: %1").arg(current));
    return done();
}

// ---- I2C and GPIO ---------------------------------------------------------------

// The address and register of an I2C command, checked before the device is
// opened; the address as the channel takes it.
struct I2cTarget {
    unsigned char address = 0;
    QByteArray registerBytes;
};

std::optional<Result> parseI2cTarget(Context &c, I2cTarget &target)
{
    const std::optional<QString> address = hexArgument(c.args[0]);
    if (!address)
        return badArgument(QStringLiteral("I2C address (hex)"), c.args[0]);
    const std::optional<unsigned char> channelAddress = i2c::channelAddress(device::parseHex(*address));
    if (!channelAddress)
        return failure(ExitUsage, ops::i2cAddressRefused().text + QStringLiteral(" (%1 is above FF)").arg(c.args[0]));
    const std::optional<QString> reg = hexArgument(c.args[1]);
    if (!reg)
        return badArgument(QStringLiteral("register (hex, up to 8 digits)"), c.args[1]);
    target.address = *channelAddress;
    target.registerBytes = i2c::fieldBytes(*reg);
    return std::nullopt;
}

Result runI2cRead(Context &c)
{
    I2cTarget target;
    if (std::optional<Result> bad = parseI2cTarget(c, target))
        return *bad;
    const std::optional<int> count = decimalArgument(c.args[2], 1, 4);
    if (!count)
        return badArgument(QStringLiteral("byte count (1-4)"), c.args[2]);
    UVCCAP_OPEN_SESSION(c)
    const ops::Reading<QByteArray> read = ops::readI2c(target.address, target.registerBytes, *count);
    if (!read.ok())
        return failure(ExitFailed, read.text);
    const auto *buffer = reinterpret_cast<const unsigned char *>(read.value.constData());
    const QString value = i2c::readResultText(buffer, *count);
    c.out.set(QStringLiteral("value"), value);
    QJsonArray bytes;
    for (int i = 0; i < *count; ++i)
        bytes.append(int(buffer[i]));
    c.out.set(QStringLiteral("bytes"), bytes);
    c.out.line(value);
    return done();
}

Result runI2cWrite(Context &c)
{
    I2cTarget target;
    if (std::optional<Result> bad = parseI2cTarget(c, target))
        return *bad;
    const std::optional<QString> value = hexArgument(c.args[2]);
    if (!value)
        return badArgument(QStringLiteral("value (hex, up to 8 digits)"), c.args[2]);
    UVCCAP_OPEN_SESSION(c)
    const QByteArray transfer = i2c::writeTransfer(target.registerBytes, i2c::fieldBytes(*value));
    return deviceOutcome(c, ops::writeI2c(target.address, transfer));
}

struct GpioPin {
    unsigned char group = 0;
    int pin = 0;
};

std::optional<Result> parseGpioPin(Context &c, GpioPin &pin)
{
    if (c.args[0] == QLatin1String("iso"))
        pin.group = 0;
    else if (c.args[0] == QLatin1String("misc"))
        pin.group = 1;
    else
        return badArgument(QStringLiteral("GPIO group (iso or misc)"), c.args[0]);
    const std::optional<int> index = decimalArgument(c.args[1], 0, sig::kGpioPins - 1);
    if (!index)
        return badArgument(QStringLiteral("GPIO pin (0-13)"), c.args[1]);
    pin.pin = *index;
    return std::nullopt;
}

Result runGpioGet(Context &c)
{
    GpioPin pin;
    if (std::optional<Result> bad = parseGpioPin(c, pin))
        return *bad;
    UVCCAP_OPEN_SESSION(c)
    const ops::Reading<unsigned char> read = ops::readGpio(pin.group, static_cast<unsigned char>(pin.pin));
    if (!read.ok())
        return failure(ExitFailed, read.text);
    c.out.set(QStringLiteral("value"), int(read.value));
    c.out.line(QString::number(read.value));
    return done();
}

Result runGpioSet(Context &c)
{
    GpioPin pin;
    if (std::optional<Result> bad = parseGpioPin(c, pin))
        return *bad;
    const std::optional<QString> text = hexArgument(c.args[2]);
    if (!text || device::parseHex(*text) > 0xFF)
        return badArgument(QStringLiteral("GPIO value (hex, 0-FF)"), c.args[2]);
    UVCCAP_OPEN_SESSION(c)
    const auto value = static_cast<unsigned char>(device::parseHex(*text));
    return deviceOutcome(c, ops::writeGpio(pin.group, static_cast<unsigned char>(pin.pin), value));
}

// ---- Video, HDCP, audio -------------------------------------------------------

Result runVideoInput(Context &c)
{
    std::optional<unsigned char> wanted;
    if (!c.args.isEmpty()) {
        if (c.args[0] == QLatin1String("hdmi"))
            wanted = 0;
        else if (c.args[0] == QLatin1String("dp"))
            wanted = 1;
        else
            return badArgument(QStringLiteral("input source (hdmi or dp)"), c.args[0]);
    }
    UVCCAP_OPEN_SESSION(c)
    if (wanted) {
        c.out.set(QStringLiteral("input_source"), inputSourceName(*wanted));
        const ops::Outcome switched = ops::switchInputSource(*wanted);
        return deviceOutcome(c, switched.ok(), QStringLiteral("Input source: %1").arg(inputSourceName(*wanted)),
                             switched.text);
    }
    const ops::Reading<unsigned char> read = ops::readInputSource();
    if (!read.ok())
        return failure(ExitFailed, read.text);
    const unsigned char source = read.value;
    c.out.set(QStringLiteral("input_source"), inputSourceName(source));
    c.out.line(QStringLiteral("Input source: %1").arg(inputSourceName(source)));
    return done();
}

Result runVideoHpd(Context &c)
{
    const std::optional<bool> on = onOffArgument(c.args[0]);
    if (!on)
        return badArgument(QStringLiteral("hot-plug level (on or off)"), c.args[0]);
    UVCCAP_OPEN_SESSION(c)
    c.out.set(QStringLiteral("hpd"), *on);
    const ops::Outcome set = ops::setRxHotPlug(*on ? 1 : 0);
    return deviceOutcome(c, set.ok(), QStringLiteral("RX hot-plug: %1").arg(*on ? "on" : "off"), set.text);
}

Result runHdcpTx(Context &c)
{
    const std::optional<bool> on = onOffArgument(c.args[0]);
    if (!on)
        return badArgument(QStringLiteral("TX HDCP switch (on or off)"), c.args[0]);
    UVCCAP_OPEN_SESSION(c)
    c.out.set(QStringLiteral("tx_hdcp"), *on);
    const ops::Outcome set = ops::setTxHdcp(*on);
    return deviceOutcome(c, set.ok(), QStringLiteral("TX HDCP: %1").arg(*on ? "on" : "off"), set.text);
}

Result runAudioRxGain(Context &c)
{
    std::optional<int> gain;
    if (!c.args.isEmpty()) {
        gain = decimalArgument(c.args[0], sig::kRxGainMin, sig::kRxGainMax);
        if (!gain)
            return badArgument(QStringLiteral("RX gain (%1 to %2)").arg(sig::kRxGainMin).arg(sig::kRxGainMax),
                               c.args[0]);
    }
    UVCCAP_OPEN_SESSION(c)
    if (gain) {
        c.out.set(QStringLiteral("rx_gain"), *gain);
        const ops::Outcome set = ops::setRxGain(*gain);
        return deviceOutcome(c, set.ok(), QStringLiteral("RX gain: %1").arg(*gain), set.text);
    }
    const ops::Reading<std::int16_t> read = ops::readRxGain();
    if (!read.ok())
        return failure(ExitFailed, read.text);
    const std::int16_t current = read.value;
    c.out.set(QStringLiteral("rx_gain"), int(current));
    c.out.line(QStringLiteral("RX gain: %1").arg(current));
    return done();
}

Result runAudioHpGain(Context &c)
{
    std::optional<int> gain;
    if (!c.args.isEmpty()) {
        gain = decimalArgument(c.args[0], sig::kHpOutGainMin, sig::kHpOutGainMax);
        if (!gain)
            return badArgument(
                QStringLiteral("headphone gain (%1 to %2)").arg(sig::kHpOutGainMin).arg(sig::kHpOutGainMax),
                c.args[0]);
    }
    UVCCAP_OPEN_SESSION(c)
    if (gain) {
        c.out.set(QStringLiteral("hp_gain"), *gain);
        const ops::Outcome set = ops::setHpOutGain(std::int16_t(*gain));
        return deviceOutcome(c, set.ok(), QStringLiteral("Headphone gain: %1").arg(*gain), set.text);
    }
    const ops::Reading<std::int16_t> read = ops::readHpOutGain();
    if (!read.ok())
        return failure(ExitFailed, read.text);
    const std::int16_t current = read.value;
    c.out.set(QStringLiteral("hp_gain"), int(current));
    c.out.line(QStringLiteral("Headphone gain: %1").arg(current));
    return done();
}

Result runAudioMute(Context &c)
{
    std::optional<bool> on;
    if (!c.args.isEmpty()) {
        on = onOffArgument(c.args[0]);
        if (!on)
            return badArgument(QStringLiteral("mute (on or off)"), c.args[0]);
    }
    UVCCAP_OPEN_SESSION(c)
    if (on) {
        c.out.set(QStringLiteral("mute"), *on);
        const ops::Outcome set = ops::setDacMute(*on);
        return deviceOutcome(c, set.ok(), QStringLiteral("Headphone mute: %1").arg(*on ? "on" : "off"), set.text);
    }
    const ops::Reading<unsigned char> read = ops::readDacMute();
    if (!read.ok())
        return failure(ExitFailed, read.text);
    const unsigned char mute = read.value;
    c.out.set(QStringLiteral("mute"), mute != 0);
    c.out.line(QStringLiteral("Headphone mute: %1").arg(mute != 0 ? "on" : "off"));
    return done();
}

// ---- Identity and maintenance ---------------------------------------------------

// `text` for a message on a terminal: each control character as a backslash,
// "u" and its four hex digits, so that a tab or an escape byte cannot move or
// recolour the line.
QString visibleText(const QString &text)
{
    QString shown;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            shown += QStringLiteral("\\u%1").arg(QString::number(c.unicode(), 16).rightJustified(4, QLatin1Char('0')));
        else
            shown += c;
    }
    return shown;
}

Result runSerial(Context &c)
{
    std::optional<QString> wanted;
    if (!c.args.isEmpty()) {
        const QString text = c.args[0];
        // As the System page's field: a blank one sets nothing.
        if (text.trimmed().isEmpty())
            return badArgument(QStringLiteral("serial number (1 to %1 characters, not all blank)")
                                   .arg(firmware::kSerialNumberMaxLength),
                               text);
        if (const QString problem = firmware::serialNumberProblem(text); !problem.isEmpty())
            return failure(ExitUsage, QStringLiteral("bad serial number: '%1': %2").arg(visibleText(text), problem));
        wanted = text;
    }
    UVCCAP_OPEN_SESSION(c)
    if (wanted) {
        c.out.set(QStringLiteral("serial_number"), *wanted);
        return deviceOutcome(c, ops::setSerialNumber(*wanted));
    }
    const ops::Reading<QString> serial = ops::readSerialNumber();
    if (!serial.ok())
        return failure(ExitFailed, serial.text);
    c.out.set(QStringLiteral("serial_number"), serial.value);
    c.out.line(serial.value);
    return done();
}

Result runHdcpKey(Context &c)
{
    const QString path = c.args[0];
    // The key's bytes stay in the file: the SDK reads it by its path, and
    // nothing of its contents is printed or logged.
    if (const QString problem = checkPathFile(path); !problem.isEmpty())
        return failure(ExitUsage, problem);
    if (const qint64 size = QFileInfo(path).size(); size > firmware::kHdcpKeyMaxBytes)
        return failure(ExitUsage, QStringLiteral("%1 is %2 bytes; an HDCP key file is at most %3 bytes")
                                      .arg(path)
                                      .arg(size)
                                      .arg(firmware::kHdcpKeyMaxBytes));
    UVCCAP_OPEN_SESSION(c)
    // A key burn cut short leaves the key store half written.
    firmwareWriteBegins();
    return deviceOutcome(c, ops::burnHdcpKey(path));
}

Result runReboot(Context &c)
{
    UVCCAP_OPEN_SESSION(c)
    return deviceOutcome(c, ops::reboot());
}

Result runRestore(Context &c)
{
    UVCCAP_OPEN_SESSION(c)
    c.out.message(ops::restoreAnnouncement());
    return deviceOutcome(c, ops::restoreToDefault());
}

} // namespace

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
    events.packet = [&](int percent, const QString &text) {
        if (terminal)
            out.progress(percent, text);
    };
    const firmware::McuUpdateOutcome outcome = firmware::runMcuUpdateWithEvents(image, events, lastText);
    out.endProgress();
    return outcome;
}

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

const std::vector<Verb> &verbs()
{
    static const std::vector<Verb> table{
        {"info", 0, 0, 0, runInfo, "",
         "identity, firmware versions, RX timing, video, audio and EDID status"},
        {"mcu-update", 1, 1, 0, runMcuUpdate, "IMAGE", "update the external MCU's firmware from a raw image"},
        {"capture-burn", 1, 1, 0, runCaptureBurn, "IMAGE", "burn the capture chip's firmware image"},
        {"edid get", 0, 0, OptTx | OptDdc | OptFlash | OptSize | OptOutput, runEdidGet,
         "--tx | --ddc | --flash N [--size 256|384|512] [-o FILE]", "read an EDID table"},
        {"edid set", 1, 1, OptFlash | OptForce, runEdidSet, "--flash N [--force] FILE",
         "write an EDID table (binary or hex text) into a flash slot"},
        {"edid mode", 0, 1, 0, runEdidMode, "[MODE]", "show or set the EDID mode (0-3 or its name)"},
        {"edid default", 0, 1, 0, runEdidDefault, "[N]", "show or set the default flash EDID slot (0-6)"},
        {"i2c read", 3, 3, 0, runI2cRead, "ADDR REG COUNT", "read COUNT (1-4) bytes of a register, hex fields"},
        {"i2c write", 3, 3, 0, runI2cWrite, "ADDR REG VALUE", "write a register, hex fields"},
        {"gpio get", 2, 2, 0, runGpioGet, "iso|misc PIN", "read a GPIO pin (0-13)"},
        {"gpio set", 3, 3, 0, runGpioSet, "iso|misc PIN VALUE", "write a GPIO pin (VALUE in hex)"},
        {"video input", 0, 1, 0, runVideoInput, "[hdmi|dp]", "show or switch the input source"},
        {"video hpd", 1, 1, 0, runVideoHpd, "on|off", "drive the input's hot-plug line"},
        {"hdcp tx", 1, 1, 0, runHdcpTx, "on|off", "switch HDCP on the output"},
        {"audio rx-gain", 0, 1, 0, runAudioRxGain, "[N]", "show or set the HDMI/DP input gain (-72 to 30)"},
        {"audio hp-gain", 0, 1, 0, runAudioHpGain, "[N]", "show or set the headphone gain (-50 to 12)"},
        {"audio mute", 0, 1, 0, runAudioMute, "[on|off]", "show or set the headphone mute"},
        {"serial", 0, 1, 0, runSerial, "[NEW]", "show or set the USB serial number (1-16 printable ASCII characters)"},
        {"hdcp-key", 1, 1, 0, runHdcpKey, "FILE", "burn an HDCP key file (its bytes are never shown)"},
        {"reboot", 0, 0, 0, runReboot, "", "restart the device"},
        {"station", 1, 1, OptLoop | OptCheck | OptForceUpdate | OptUnits | OptScan | OptStation, runStation,
         "[--check] [--loop [--units N]] [--force-update] [--scan TEXT] [--station NAME] PLAN",
         "take each unit on a production line from connect to PASS or FAIL, by a JSON plan"},
        {"station pin", 1, 1, 0, runStationPin, "PLAN",
         "ask twice for the supervisor's PIN and keep its salted hash in the plan"},
        {"restore", 0, 0, 0, runRestore, "", "restore the device's factory settings"},
        {"store init", 1, 1, 0, runStoreInit, "STORE",
         "make a line's database store (sqlite:PATH or postgresql://URI); again, nothing changes"},
        {"store migrate", 1, 1, OptTo, runStoreMigrate, "STORE | PLAN --to STORE",
         "bring a database store of schema version 1 up to this uvccap's, or take the folder store of PLAN into "
         "STORE; every row kept, in one transaction"},
        {"store unlock", 1, 1, OptYes, runStoreUnlock, "[--yes] COUNTER",
         "break the lock a station on another host left on a folder store's serial counter"},
        {"keys import", 2, 2, 0, runKeysImport, "STORE DIR",
         "import the HDCP key files of DIR into the store, all of them or none"},
        {"keys status", 1, 1, 0, runKeysStatus, "STORE", "count the store's keys; list the claimed ones"},
        {"station report", 1, 1, OptSince | OptUntil | OptCsv | OptHtml | OptLang | OptEvery, runStationReport,
         "[--since TIME] [--until TIME] [--json|--csv | --html FILE [--lang en|zh_CN] [--every SECONDS]] STORE|PLAN",
         "what the line did: units, yield, failures by step, cycle times, measurements, keys and serial numbers; "
         "with --html the shift report page, rewritten every SECONDS with --every"},
    };
    return table;
}

const Verb *findVerb(const QStringList &words, int &consumed)
{
    if (words.size() >= 2) {
        const QString two = words[0] + QLatin1Char(' ') + words[1];
        for (const Verb &verb : verbs()) {
            if (two == QLatin1String(verb.name)) {
                consumed = 2;
                return &verb;
            }
        }
    }
    if (!words.isEmpty()) {
        for (const Verb &verb : verbs()) {
            if (words[0] == QLatin1String(verb.name)) {
                consumed = 1;
                return &verb;
            }
        }
    }
    consumed = 0;
    return nullptr;
}

std::vector<const Verb *> groupVerbs(const QString &word)
{
    std::vector<const Verb *> members;
    const QString prefix = word + QLatin1Char(' ');
    for (const Verb &verb : verbs()) {
        if (QLatin1String(verb.name).startsWith(prefix) && !word.isEmpty())
            members.push_back(&verb);
    }
    return members;
}

QString groupSubcommands(const QString &word)
{
    QStringList names;
    for (const Verb *verb : groupVerbs(word))
        names << QString::fromLatin1(verb->name).mid(word.size() + 1);
    if (names.size() < 2)
        return names.join(QString());
    const QString last = names.takeLast();
    return names.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

namespace {
QString exitCodeHelp()
{
    return QStringLiteral("Exit codes:\n"
                          "  0  done\n"
                          "  1  the device refused or an operation failed\n"
                          "  2  usage or bad input (unknown command, option or model, bad number or hex field,\n"
                          "     missing, unreadable or empty file, EDID table failing its checks): nothing was sent\n"
                          "  3  no device: a connect stage failed\n"
                          "  4  an MCU update failed and left the MCU in its boot loader: run it again to recover\n"
                          "  5  busy: another process is using the device, or no device lock can be made\n"
                          "     (the reason is given; --no-lock goes on without one); for store unlock, a\n"
                          "     live process holds the serial counter's lock\n"
                          "  6  no SDK library: it could not be loaded (its path and the loader's reason are\n"
                          "     given): nothing was sent\n"
                          "  130  interrupted by SIGINT (Ctrl-C); 143 by SIGTERM. A firmware write is never cut\n"
                          "     short: a signal during one is said, and the run ends with its result\n");
}

QString globalOptionsHelp()
{
    QStringList names;
    for (const device::Model &model : device::models())
        names << QString::fromLatin1(model.name);
    return QStringLiteral("Global options:\n"
                          "  --model NAME  the device model: %1 (default %2)\n"
                          "  --json        one JSON object on stdout for the run, also on failure\n"
                          "  --quiet, -q   no progress on stderr\n"
                          "  --no-lock     go on without the device lock where none can be made (a read-only\n"
                          "                system); a device another process holds is still refused\n"
                          "  --help, -h    this help; after COMMAND or GROUP, that command's or group's\n"
                          "  --version     the program's version and the SDK library it loads\n")
        .arg(names.join(QStringLiteral(", ")), names.first());
}


// A command's line of a list: its usage, then its summary in a column of its
// own (on a line of its own after a long usage).
QString commandListLine(const Verb &verb)
{
    const QString usage = QStringLiteral("%1 %2").arg(QLatin1String(verb.name), QLatin1String(verb.synopsis)).trimmed();
    if (usage.size() > 30)
        return QStringLiteral("  %1\n  %2 %3\n").arg(usage, QString(30, QLatin1Char(' ')), QLatin1String(verb.summary));
    return QStringLiteral("  %1 %2\n").arg(usage, -30).arg(QLatin1String(verb.summary));
}
} // namespace

QString generalHelp()
{
    QString text = QStringLiteral("Usage: uvccap [options] COMMAND [arguments]\n\n"
                                  "Drives a capture device through its SDK, for scripts and production lines.\n"
                                  "Nothing prompts; standard input is read only where a file is given as -.\n\n"
                                  "Commands:\n");
    for (const Verb &verb : verbs())
        text += commandListLine(verb);
    return text + QLatin1Char('\n') + globalOptionsHelp() + QLatin1Char('\n') + exitCodeHelp();
}

QString groupHelp(const QString &word)
{
    QString text = QStringLiteral("Usage: uvccap [options] %1 SUBCOMMAND [arguments]\n\nSubcommands:\n").arg(word);
    for (const Verb *verb : groupVerbs(word))
        text += commandListLine(*verb);
    return text + QStringLiteral("\nuvccap %1 SUBCOMMAND --help shows one of them.\n\n").arg(word) + globalOptionsHelp() +
           QLatin1Char('\n') + exitCodeHelp();
}

QString verbHelp(const Verb &verb)
{
    return QStringLiteral("Usage: uvccap [options] %1 %2\n\n%3\n\n")
               .arg(QLatin1String(verb.name), QLatin1String(verb.synopsis), QLatin1String(verb.summary)) +
           globalOptionsHelp() + QLatin1Char('\n') + exitCodeHelp();
}

} // namespace cli
