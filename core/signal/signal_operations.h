// The RX Info, Video Ctrl and Audio Ctrl pages' device operations with their
// device texts. The window, uvccap and the station call these; the decode
// tables that word the values are in decode_tables.h.
#pragma once

#include "core/device/operation.h"
#include "core/device/sdk.h"

#include <array>
#include <cstdint>

namespace ops {

// AT_HdmiRX_GetRawTimingInfo; its text says [OK] as well as [fail].
Reading<CaptureRawTiming> readRawTiming();

// ---- Video
// AT_Get_Current_Input_Source: 0 for HDMI, 1 for DP.
Reading<unsigned char> readInputSource();
// AT_Input_Source_Switch; no text on success.
Outcome switchInputSource(unsigned char source);
// AT_HdmiRX_Set_HPD; no text on success.
Outcome setRxHotPlug(int level);
// AT_HdmiTX_Get_HPD_Status.
Reading<int> readTxHotPlug();
// AT_UVC_Get_Output_Timing: width, height, frame rate x100.
Reading<std::array<std::uint32_t, 3>> readOutputTiming();
// AT_UVC_Get_VideoFormat.
Reading<unsigned char> readUvcFormat();
// AT_Get_RX_TX_HDCP_Version: RX, TX.
Reading<std::array<unsigned char, 2>> readHdcpVersions();
// AT_SetHDMI_HDCP_OnOff; no text on success.
Outcome setTxHdcp(bool on);

// ---- Audio
// AT_Audio_Get_HdmiRX_AudioFormat.
Reading<unsigned char> readAudioFormat();
// AT_Audio_Get_HdmiRX_AudioSamplingRate.
Reading<unsigned char> readSamplingRate();
// AT_Audio_Get_HdmiDPRX_VolumeGain.
Reading<std::int16_t> readRxGain();
// AT_Audio_Set_HdmiDPRX_VolumeGain; no text on success.
Outcome setRxGain(int gain);
// AT_Audio_Get_HPOUTgain.
Reading<std::int16_t> readHpOutGain();
// AT_Audio_Set_HPOUTgain; no text on success.
Outcome setHpOutGain(std::int16_t gain);
// AT_Audio_Get_DACHP_Mute.
Reading<unsigned char> readDacMute();
// AT_Audio_Set_DACHP_Mute; no text on success.
Outcome setDacMute(bool mute);

} // namespace ops
