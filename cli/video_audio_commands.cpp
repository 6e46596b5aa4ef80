// The input source, the hot-plug line, HDCP on the output and the audio
// gains and mute.
#include "cli/verb_support.h"

#include "core/signal/controls.h"
#include "core/signal/decode_tables.h"
#include "core/signal/signal_operations.h"

#include <cstdint>

namespace cli {

// With an argument the command switches the source, without one it reads and reports the current
// source.
Result runVideoInput(Context &c)
{
    // Empty means no argument was given, which selects the read below; 0 is HDMI and 1 is DP, the
    // numbers the switch takes.
    std::optional<unsigned char> wanted;
    if (!c.args.isEmpty()) {
        // The match is exact and case-sensitive, so "HDMI" is refused.
        if (c.args[0] == QLatin1String("hdmi"))
            wanted = 0;
        else if (c.args[0] == QLatin1String("dp"))
            wanted = 1;
        else
            return badArgument(QStringLiteral("input source (hdmi or dp)"), c.args[0]);
    }
    // The argument is checked first, so a mistyped one returns before a session is asked for.
    UVCCAP_OPEN_SESSION(c)
    if (wanted) {
        // This is the requested source, recorded before the switch is tried, not a value read
        // back.
        c.out.set(QStringLiteral("input_source"), inputSourceName(*wanted));
        const ops::Outcome switched = ops::switchInputSource(*wanted);
        return deviceOutcome(c, switched.ok(), QStringLiteral("Input source: %1").arg(inputSourceName(*wanted)),
                             switched.text);
    }
    const ops::Reading<unsigned char> read = ops::readInputSource();
    // The value is used only after this check, so a failed read reports its text and sets no
    // field.
    if (!read.ok())
        return failure(ExitFailed, read.text);
    const unsigned char source = read.value;
    c.out.set(QStringLiteral("input_source"), inputSourceName(source));
    c.out.line(QStringLiteral("Input source: %1").arg(inputSourceName(source)));
    return done();
}

// There is no read form here: args[0] is taken without a check for an empty list, so the caller
// must have made sure of one argument.
Result runVideoHpd(Context &c)
{
    const std::optional<bool> on = onOffArgument(c.args[0]);
    if (!on)
        return badArgument(QStringLiteral("hot-plug level (on or off)"), c.args[0]);
    UVCCAP_OPEN_SESSION(c)
    c.out.set(QStringLiteral("hpd"), *on);
    // The hot-plug call takes a level as a number, so on becomes 1 and off becomes 0.
    const ops::Outcome set = ops::setRxHotPlug(*on ? 1 : 0);
    return deviceOutcome(c, set.ok(), QStringLiteral("RX hot-plug: %1").arg(*on ? "on" : "off"), set.text);
}

// Like runVideoHpd, this only writes and needs its one argument present.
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
        // The same two constants bound the parse and fill the message, so the range shown is the
        // range enforced.
        gain = decimalArgument(c.args[0], sig::kRxGainMin, sig::kRxGainMax);
        // Without this return a refused argument would leave gain empty, and the command would go
        // on to read as if none had been given.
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
    // Widened to int so that the field has the same type as in the write branch.
    c.out.set(QStringLiteral("rx_gain"), int(current));
    c.out.line(QStringLiteral("RX gain: %1").arg(current));
    return done();
}

// Same shape as runAudioRxGain: an argument writes, none reads.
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
        // The cast to 16 bits keeps the value only as long as both kHpOutGain limits fit in that
        // type; the range check above is what guards it.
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
    // Three states: empty reads, true mutes, false unmutes. The later test of this optional asks
    // whether a value is present, so "off" still reaches the write with false.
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
    // Any nonzero byte counts as muted: a 2 would give true here and "on" in the line below.
    c.out.set(QStringLiteral("mute"), mute != 0);
    c.out.line(QStringLiteral("Headphone mute: %1").arg(mute != 0 ? "on" : "off"));
    return done();
}

} // namespace cli
