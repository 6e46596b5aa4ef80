// `info`: every value the device reports, section by section.
#include "cli/verb_support.h"

#include "core/device/sdk.h"
#include "core/firmware/identity_operations.h"
#include "core/firmware/identity_reads.h"
#include "core/firmware/mcu_protocol.h"
#include "core/firmware/device_updates.h"
#include "core/signal/controls.h"
#include "core/signal/decode_tables.h"
#include "core/signal/rx_timing.h"
#include "core/signal/signal_operations.h"
#include "core/edid/edid_operations.h"

#include <QJsonObject>

#include <array>
#include <cstdint>

namespace cli {

namespace {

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

} // namespace

Result runInfo(Context &c)
{
    UVCCAP_OPEN_SESSION(c)
    QStringList failed;
    failed << infoSdk(c) << infoIdentity(c) << infoRxTiming(c) << infoVideo(c) << infoAudio(c) << infoEdid(c);
    if (!failed.isEmpty())
        return failure(ExitFailed, QStringLiteral("%1 read(s) failed: %2").arg(failed.size()).arg(failed.join(", ")));
    return done();
}

} // namespace cli
