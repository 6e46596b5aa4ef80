/*
 * Reads a unit's input timing, UVC output and audio state from the device and judges them against
 * the limits of a plan. One table ties each measurement name to its unit or decode table and to a
 * function that picks its value out of a snapshot. parseChecks looks names up in that table and
 * turns the plan's JSON into limits, reporting what it cannot accept. measure then takes one
 * snapshot, looks each limit up in the same table and writes a JSON entry with the outcome. A
 * value that could not be read stays empty on the whole path and ends as a null that fails.
 */
#include "core/station/measurements.h"

#include "core/device/sdk.h"
#include "core/signal/decode_tables.h"
#include "core/signal/rx_timing.h"

#include <QJsonObject>

#include <array>
#include <functional>
#include <optional>
#include <set>

namespace station {

namespace {

// What one read of the device gives: the values of this unit, read once.
struct Reads {
    std::optional<sig::RxTiming> rx; // empty: no signal or the read failed
    // In the order the SDK fills them: width, height, and frames per second times 100, which is
    // how the uvc entries of measurables() index them.
    std::optional<std::array<std::uint32_t, 3>> uvc;
    std::optional<std::uint8_t> uvcFormat;
    std::optional<std::uint8_t> audioFormat;
    std::optional<std::uint8_t> audioRate;
};

using Value = std::optional<QJsonValue>;

struct Measurable {
    const char *name;
    const char *unit;                   // for a number; empty for a text
    std::function<QString(std::uint8_t)> table; // for a text: the decode table
    std::function<Value(const Reads &)> read;
};

// Returns Value rather than QJsonValue, so that it can stand opposite std::nullopt in a
// conditional expression.
Value number(double v) { return QJsonValue(v); }

// The code is the index into the rates, so code 7 gives 48000. Code 0 and codes past the end, from
// 10 up, give no value; the leading 0 only keeps the indexes in step with the codes.
std::optional<double> sampleRateHz(std::uint8_t code)
{
    static const double rates[] = {0, 32000, 64000, 128000, 44100, 88200, 176400, 48000, 96000, 192000};
    if (code == 0 || code >= sizeof rates / sizeof rates[0])
        return std::nullopt;
    return rates[code];
}

template <typename Field> std::function<Value(const Reads &)> rxNumber(Field field, double divisor = 1)
{
    // Field and divisor are captured by value because the reader is kept in the static table long
    // after this call returns.
    return [field, divisor](const Reads &r) -> Value {
        if (!r.rx)
            return std::nullopt;
        // The field becomes a double before the division, so fractions survive: 5994 with divisor
        // 100 gives 59.94, not 59.
        return number(double(field(*r.rx)) / divisor);
    };
}

// `table` must be the same function as the entry's own `table` member: parseChecks accepts a
// plan's text from that one, and measure compares it with the text produced here.
template <typename Field> std::function<Value(const Reads &)> rxText(Field field, QString (*table)(std::uint8_t))
{
    return [field, table](const Reads &r) -> Value {
        if (!r.rx)
            return std::nullopt;
        return QJsonValue(table(field(*r.rx)));
    };
}

std::function<Value(const Reads &)> uvcNumber(int index, double divisor = 1)
{
    return [index, divisor](const Reads &r) -> Value {
        // Without an input the UVC output has no format to measure.
        if (!r.rx || !r.uvc)
            return std::nullopt;
        // The index is not range checked; it must be 0, 1 or 2.
        return number(double((*r.uvc)[size_t(index)]) / divisor);
    };
}

// Built on the first call and never changed afterwards, so the pointers find() returns stay valid.
// Each name is "group.member", the form parseChecks puts together from the plan's nested objects.
// A new measurement needs only a new entry here.
const std::vector<Measurable> &measurables()
{
    using T = sig::RxTiming;
    static const std::vector<Measurable> all{
        {"rx.h_active", "pixels", {}, rxNumber([](const T &t) { return t.horizontalActive; })},
        {"rx.v_active", "lines", {}, rxNumber([](const T &t) { return t.verticalActive; })},
        {"rx.h_total", "pixels", {}, rxNumber([](const T &t) { return t.horizontalTotal; })},
        {"rx.v_total", "lines", {}, rxNumber([](const T &t) { return t.verticalTotal; })},
        // The record counts 0.01 Hz and 10 Hz.
        {"rx.v_freq_hz", "Hz", {}, rxNumber([](const T &t) { return t.verticalFrequency; }, 100)},
        {"rx.h_freq_khz", "kHz", {}, rxNumber([](const T &t) { return t.horizontalFrequency; }, 100)},
        {"rx.pixel_clock_mhz", "MHz", {}, rxNumber([](const T &t) { return t.pixelClockX1024; }, 1024.0 * 1000.0)},
        {"rx.scan", "", sig::scanModeText, rxText([](const T &t) { return t.scanFlags; }, sig::scanModeText)},
        {"rx.hdmi_mode", "", sig::hdmiModeText, rxText([](const T &t) { return t.hdmiMode; }, sig::hdmiModeText)},
        {"rx.colour_space", "", sig::colourSpaceText,
         rxText([](const T &t) { return t.colourSpace; }, sig::colourSpaceText)},
        {"rx.colour_depth", "", sig::colourDepthText,
         rxText([](const T &t) { return t.colourDepth; }, sig::colourDepthText)},
        {"rx.colour_range", "", sig::colourRangeText,
         rxText([](const T &t) { return t.colourRange; }, sig::colourRangeText)},
        {"rx.hdr_mode", "", sig::hdrModeText, rxText([](const T &t) { return t.hdrMode; }, sig::hdrModeText)},
        {"rx.hdcp", "", sig::rxInfoHdcpText, rxText([](const T &t) { return t.hdcp; }, sig::rxInfoHdcpText)},
        {"uvc.width", "pixels", {}, uvcNumber(0)},
        {"uvc.height", "lines", {}, uvcNumber(1)},
        {"uvc.fps", "frames per second", {}, uvcNumber(2, 100)},
        {"uvc.format", "", sig::uvcFormatText,
         [](const Reads &r) -> Value {
             // As with the other uvc values, a format code that was read still counts for nothing
             // without an input signal.
             if (!r.rx || !r.uvcFormat)
                 return std::nullopt;
             return QJsonValue(sig::uvcFormatText(*r.uvcFormat));
         }},
        {"audio.sample_rate_hz", "Hz", {},
         [](const Reads &r) -> Value {
             // Unlike the uvc entries, the audio ones do not look at `rx`; they depend on their
             // own read alone.
             if (!r.audioRate)
                 return std::nullopt;
             const std::optional<double> hz = sampleRateHz(*r.audioRate);
             // A code without a known rate becomes an empty value, so the check fails instead of
             // comparing against 0 Hz.
             return hz ? number(*hz) : std::nullopt;
         }},
        {"audio.format", "", sig::audioFormatText,
         [](const Reads &r) -> Value {
             if (!r.audioFormat)
                 return std::nullopt;
             return QJsonValue(sig::audioFormatText(*r.audioFormat));
         }},
    };
    return all;
}

// Exact, case-sensitive match; nullptr for an unknown name, which both callers handle.
const Measurable *find(const QString &name)
{
    for (const Measurable &m : measurables())
        if (name == QLatin1String(m.name))
            return &m;
    return nullptr;
}

// The texts a table gives, in code order, each once.
QStringList tableTexts(const std::function<QString(std::uint8_t)> &table)
{
    QStringList texts;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    for (int code = 0; code < 256; ++code) {
        const QString text = table(std::uint8_t(code));
        if (!texts.contains(text))
            texts << text;
    }
    return texts;
}

// Takes the snapshot. Each SDK call returns 0 on success and fills its own member; a failed one
// leaves that member empty and does not stop the others.
Reads readDevice()
{
    Reads r;
    auto &sdk = device::sdk();
    CaptureRawTiming record = {};
    if (sdk.AT_HdmiRX_GetRawTimingInfo(&record) == 0) {
        const sig::RxTiming t = sig::decodeRawTiming(record);
        // A record of zeros is no signal, not a DVI progressive one.
        if (t.horizontalActive != 0 || t.verticalActive != 0 || t.tmdsClock != 0 || t.pixelClockX1024 != 0)
            r.rx = t;
    }
    std::uint32_t timing[3] = {0, 0, 0};
    if (sdk.AT_UVC_Get_Output_Timing(timing) == 0)
        r.uvc = std::array<std::uint32_t, 3>{{timing[0], timing[1], timing[2]}};
    // Shared by the three calls below. It is stored only after a call that succeeded, so a failed
    // call cannot pass on the code of the one before.
    unsigned char code = 0;
    if (sdk.AT_UVC_Get_VideoFormat(&code) == 0)
        r.uvcFormat = code;
    if (sdk.AT_Audio_Get_HdmiRX_AudioFormat(&code) == 0)
        r.audioFormat = code;
    if (sdk.AT_Audio_Get_HdmiRX_AudioSamplingRate(&code) == 0)
        r.audioRate = code;
    return r;
}

} // namespace

QStringList measurableNames()
{
    QStringList lines;
    for (const Measurable &m : measurables()) {
        const QString name = QString::fromLatin1(m.name);
        // The name is padded on the right to 22 characters so that the descriptions line up in a
        // column.
        if (m.table)
            lines << QStringLiteral("%1 text: %2").arg(name, -22).arg(tableTexts(m.table).join(QStringLiteral(", ")));
        else
            lines << QStringLiteral("%1 number, %2").arg(name, -22).arg(QString::fromLatin1(m.unit));
    }
    return lines;
}

// Goes on after a problem, so one pass reports every wrong entry. The returned limits hold only
// the accepted entries; an incomplete list shows only in `problems`, which the caller has to look
// at.
std::vector<Limit> parseChecks(const QJsonObject &groups, QVector<PlanProblem> &problems)
{
    const auto problem = [&problems](const QString &member, const QString &text) {
        problems.push_back({QStringLiteral("checks"), member, text});
    };
    std::vector<Limit> limits;
    for (auto group = groups.begin(); group != groups.end(); ++group) {
        if (!group.value().isObject()) {
            problem(group.key(),
                    QStringLiteral("\"checks.%1\" must be an object of measurement: limit").arg(group.key()));
            continue;
        }
        // Kept in a local because the iterators below need one object that outlives the loop.
        const QJsonObject entries = group.value().toObject();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            Limit limit;
            // Group "rx" with member "scan" becomes "rx.scan", the name used in the table.
            limit.name = group.key() + QLatin1Char('.') + it.key();
            const Measurable *m = find(limit.name);
            if (!m) {
                problem(limit.name,
                        QStringLiteral("\"checks\": %1 cannot be measured (uvccap station --check lists what can)")
                            .arg(limit.name));
                continue;
            }
            const QJsonValue v = it.value();
            if (m->table) {
                const QStringList texts = tableTexts(m->table);
                // The text must match one of the table's texts exactly, case included, since
                // measure later compares it the same way. A misspelt text is thus caught here and
                // not as a failure on every unit.
                if (!v.isString() || !texts.contains(v.toString())) {
                    problem(limit.name, QStringLiteral("\"checks\": %1 must be one of the texts %2")
                                            .arg(limit.name, texts.join(QStringLiteral(", "))));
                    continue;
                }
                limit.kind = Limit::Kind::Text;
                limit.text = v.toString();
            } else if (v.isDouble()) {
                limit.kind = Limit::Kind::Exact;
                // An exact limit sets both ends, though measure compares only with `low`.
                limit.low = limit.high = v.toDouble();
            } else if (v.isArray() && v.toArray().size() == 2 && v.toArray().at(0).isDouble() &&
                       v.toArray().at(1).isDouble() && v.toArray().at(0).toDouble() <= v.toArray().at(1).toDouble()) {
                // Equal ends are allowed: [60, 60] passes only a reading of 60.
                limit.kind = Limit::Kind::Range;
                limit.low = v.toArray().at(0).toDouble();
                limit.high = v.toArray().at(1).toDouble();
            } else {
                problem(limit.name,
                        QStringLiteral("\"checks\": %1 must be a number or a list of two numbers [low, high] with "
                                       "low not above high")
                            .arg(limit.name));
                continue;
            }
            limits.push_back(limit);
        }
    }
    return limits;
}

// All limits are judged on one snapshot, so width and height, say, come from the same read. The
// results keep the order of `limits`; `outOfLimits` may be null.
QJsonArray measure(const std::vector<Limit> &limits, QStringList *outOfLimits)
{
    const Reads reads = readDevice();
    QJsonArray results;
    for (const Limit &limit : limits) {
        const Measurable *m = find(limit.name);
        // A name missing from the table gives an empty value and so fails like a failed read.
        const Value value = m ? m->read(reads) : std::nullopt;
        QJsonObject entry{{QStringLiteral("name"), limit.name}, {QStringLiteral("value"), value.value_or(QJsonValue())}};
        bool pass = false;
        switch (limit.kind) {
        case Limit::Kind::Text:
            entry.insert(QStringLiteral("expected"), limit.text);
            pass = value && value->toString() == limit.text;
            break;
        case Limit::Kind::Exact:
            entry.insert(QStringLiteral("expected"), limit.low);
            // Compared without tolerance: a reading of 5994 hundredths equals a limit of 59.94,
            // but 6000 gives 60 and fails. A plan that accepts both needs a range.
            pass = value && value->toDouble() == limit.low;
            break;
        case Limit::Kind::Range:
            entry.insert(QStringLiteral("low"), limit.low);
            entry.insert(QStringLiteral("high"), limit.high);
            // Both ends count as inside: with [59.94, 60], readings of 59.94 and 60 pass and 59.93
            // fails.
            pass = value && value->toDouble() >= limit.low && value->toDouble() <= limit.high;
            break;
        }
        entry.insert(QStringLiteral("outcome"), pass ? QStringLiteral("pass") : QStringLiteral("fail"));
        if (!pass && outOfLimits)
            *outOfLimits << limit.name;
        results.append(entry);
    }
    return results;
}

} // namespace station
