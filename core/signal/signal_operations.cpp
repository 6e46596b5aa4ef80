/*
 * Makes one SDK call per function and pairs its return code with the text to show. Reads give the
 * SDK a zeroed local to fill; settings report only the outcome, with an empty text for success.
 * Nothing is kept here between calls, and device codes are returned undecoded, for the decode
 * tables to word.
 */
#include "core/signal/signal_operations.h"

namespace ops {

Reading<CaptureRawTiming> readRawTiming()
{
    CaptureRawTiming record = {};
    // Zero is the SDK's success. On any other code a fresh zeroed record is returned, so a partly
    // filled one does not reach the caller.
    if (device::sdk().AT_HdmiRX_GetRawTimingInfo(&record) != 0)
        return {Status::Refused, CaptureRawTiming{}, QStringLiteral("HdmiRX_GetRawTimingInfo  [fail]")};
    return {Status::Done, record, QStringLiteral("HdmiRX_GetRawTimingInfo  [OK]")};
}

Reading<unsigned char> readInputSource()
{
    unsigned char source = 0;
    return readingOf(device::sdk().AT_Get_Current_Input_Source(&source), source,
                     QStringLiteral("Read Input Source...[fail]"));
}

Outcome switchInputSource(unsigned char source)
{
    // The SDK takes a pointer here; it points at this function's own copy, so the caller's value
    // cannot change.
    return outcomeOf(device::sdk().AT_Input_Source_Switch(&source), QString(),
                     QStringLiteral("Switch Input Source...[fail]"));
}

Outcome setRxHotPlug(int level)
{
    return outcomeOf(device::sdk().AT_HdmiRX_Set_HPD(level), QString(), QStringLiteral("Set RX HPD...[fail]"));
}

Reading<int> readTxHotPlug()
{
    int hotPlug = 0;
    return readingOf(device::sdk().AT_HdmiTX_Get_HPD_Status(&hotPlug), hotPlug,
                     QStringLiteral("Read HPD Status...[fail]"));
}

Reading<std::array<std::uint32_t, 3>> readOutputTiming()
{
    // The SDK fills three values through the plain pointer, so the array must keep its size and
    // order: 1920, 1080, 5994 is 1920x1080 at 59.94 frames a second, which outputTimingText shows
    // as 59.
    std::array<std::uint32_t, 3> timing = {0, 0, 0};
    return readingOf(device::sdk().AT_UVC_Get_Output_Timing(timing.data()), timing,
                     QStringLiteral("Read Output Timming...[fail]"));
}

Reading<unsigned char> readUvcFormat()
{
    unsigned char format = 0;
    return readingOf(device::sdk().AT_UVC_Get_VideoFormat(&format), format, QStringLiteral("Read UVC Format...[fail]"));
}

Reading<std::array<unsigned char, 2>> readHdcpVersions()
{
    // Index 0 is RX and index 1 is TX; both come from one call.
    std::array<unsigned char, 2> versions = {0, 0};
    return readingOf(device::sdk().AT_Get_RX_TX_HDCP_Version(versions.data()), versions,
                     QStringLiteral("Read HDCP status...[fail]"));
}

Outcome setTxHdcp(bool on)
{
    return outcomeOf(device::sdk().AT_SetHDMI_HDCP_OnOff(on ? 1 : 0), QString(), QStringLiteral("Set TX HDCP...[fail]"));
}

Reading<unsigned char> readAudioFormat()
{
    unsigned char format = 0;
    return readingOf(device::sdk().AT_Audio_Get_HdmiRX_AudioFormat(&format), format,
                     QStringLiteral("Read Audio Format...[fail]"));
}

Reading<unsigned char> readSamplingRate()
{
    // A code for samplingRateText, not a rate in hertz.
    unsigned char rate = 0;
    return readingOf(device::sdk().AT_Audio_Get_HdmiRX_AudioSamplingRate(&rate), rate,
                     QStringLiteral("Read Audio Sampling Rate...[fail]"));
}

Reading<std::int16_t> readRxGain()
{
    // Signed, as gains go below zero: the slider runs from -72 to 30.
    std::int16_t gain = 0;
    return readingOf(device::sdk().AT_Audio_Get_HdmiDPRX_VolumeGain(&gain), gain,
                     QStringLiteral("Read HDMI RX gain...[fail]"));
}

Outcome setRxGain(int gain)
{
    // The gain is passed on unchecked; keeping it within kRxGainMin and kRxGainMax is up to the
    // caller.
    return outcomeOf(device::sdk().AT_Audio_Set_HdmiDPRX_VolumeGain(gain), QString(),
                     QStringLiteral("Set HDMI RX gain...[fail]"));
}

Reading<std::int16_t> readHpOutGain()
{
    std::int16_t gain = 0;
    return readingOf(device::sdk().AT_Audio_Get_HPOUTgain(&gain), gain, QStringLiteral("Get HPOut gain...[fail]"));
}

Outcome setHpOutGain(std::int16_t gain)
{
    // Unlike the RX gain, this one goes by pointer to a 16-bit value, hence the parameter's type.
    // Its range, -50 to 12, is not checked here either.
    return outcomeOf(device::sdk().AT_Audio_Set_HPOUTgain(&gain), QString(),
                     QStringLiteral("Audio Set HPOut gain...[fail]"));
}

Reading<unsigned char> readDacMute()
{
    unsigned char mute = 0;
    return readingOf(device::sdk().AT_Audio_Get_DACHP_Mute(&mute), mute, QStringLiteral("Read DAC mute...[fail]"));
}

Outcome setDacMute(bool mute)
{
    return outcomeOf(device::sdk().AT_Audio_Set_DACHP_Mute(mute ? 1 : 0), QString(),
                     QStringLiteral("Set DAC mute...[fail]"));
}

} // namespace ops
