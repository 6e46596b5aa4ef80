// The SDK's operations, listed once. Each entry is
//   X(name, parameter list, argument list)
// and expands into the virtual of device::Sdk, the forwarding call of the
// library binding and anything else that must cover every operation.
#pragma once

#include "sdk/capture_sdk.h"

// The parentheses around both lists keep their commas inside one macro argument, so
// X(AT_HdmiRX_Set_HPD, (int level), (level)) yields "virtual int AT_HdmiRX_Set_HPD(int level) =
// 0;" in Sdk and "return d->AT_HdmiRX_Set_HPD (level);" in LibrarySdk. The argument list must
// repeat the parameter names in order. The name is also stringized for library.resolve() and
// pasted into fn_<name>, so it has to match the export and a declared pointer type; an unresolved
// one makes only its own call return -1. A new entry adds a pure virtual that every concrete Sdk
// must implement. Size and buffer order differs: AT_EDID_Get_TX_table takes the size first,
// AT_EDID_Flash_Get_table last.
#define UVCCAP_SDK_OPERATIONS(X)                                                                   \
    X(initialize, (), ())                                                                          \
    X(setDevice, (int a, int b, unsigned int vid, unsigned int pid), (a, b, vid, pid))             \
    X(openPort, (), ())                                                                            \
    X(closePort, (), ())                                                                           \
    X(uninitialize, (), ())                                                                        \
    X(AT_HdmiRX_GetRawTimingInfo, (CaptureRawTiming * record), (record))                           \
    X(AT_Get_Current_Input_Source, (unsigned char *source), (source))                              \
    X(AT_Input_Source_Switch, (unsigned char *source), (source))                                   \
    X(AT_HdmiRX_Set_HPD, (int level), (level))                                                     \
    X(AT_HdmiTX_Get_HPD_Status, (int *state), (state))                                             \
    X(AT_UVC_Get_Output_Timing, (uint32_t * timing), (timing))                                     \
    X(AT_UVC_Get_VideoFormat, (unsigned char *format), (format))                                   \
    X(AT_Get_RX_TX_HDCP_Version, (unsigned char *versions), (versions))                            \
    X(AT_Audio_Get_HdmiRX_AudioFormat, (unsigned char *format), (format))                          \
    X(AT_Audio_Get_HdmiRX_AudioSamplingRate, (unsigned char *rate), (rate))                        \
    X(AT_Audio_Get_HdmiDPRX_VolumeGain, (int16_t * gain), (gain))                                  \
    X(AT_Audio_Set_HdmiDPRX_VolumeGain, (int gain), (gain))                                        \
    X(AT_Audio_Get_HPOUTgain, (int16_t * gain), (gain))                                            \
    X(AT_Audio_Set_HPOUTgain, (int16_t * gain), (gain))                                            \
    X(AT_Audio_Get_DACHP_Mute, (unsigned char *mute), (mute))                                      \
    X(AT_Audio_Set_DACHP_Mute, (int mute), (mute))                                                 \
    X(AT_EDID_Get_EDID_mode, (unsigned char *mode), (mode))                                        \
    X(AT_EDID_Set_EDID_mode, (int mode), (mode))                                                   \
    X(AT_EDID_Flash_Get_Default_table, (unsigned char *slot), (slot))                              \
    X(AT_EDID_Flash_Set_Default_table, (unsigned char slot), (slot))                               \
    X(AT_EDID_Get_TX_table, (int size, unsigned char *buf), (size, buf))                           \
    X(AT_EDID_DDC_Get_RX_table, (int size, unsigned char *buf), (size, buf))                       \
    X(AT_EDID_Flash_Get_table, (unsigned char slot, unsigned char *buf, int size), (slot, buf, size)) \
    X(AT_EDID_Flash_Set_table, (unsigned char slot, unsigned char *data, int length),              \
      (slot, data, length))                                                                        \
    X(AT_System_Get_ExternalMCU_cmd,                                                               \
      (unsigned char bus, unsigned char addr, int wlen, unsigned char *wbuf, int rlen,             \
       unsigned char *rbuf),                                                                       \
      (bus, addr, wlen, wbuf, rlen, rbuf))                                                         \
    X(AT_System_Send_ExternalMCU_cmd, (unsigned char bus, unsigned char addr, int len, unsigned char *buf), \
      (bus, addr, len, buf))                                                                       \
    X(burnToFlash, (const char *utf8Path, CaptureBurnProgress progress), (utf8Path, progress))     \
    X(AT_Get_Customer_Ver, (char *buf), (buf))                                                     \
    X(AT_Get_UVC_Name, (char *buf, int size, unsigned int *len), (buf, size, len))                 \
    X(AT_USB_Get_iManufacturer, (char *buf, int size), (buf, size))                                \
    X(AT_USB_Get_iProduct, (char *buf, int size), (buf, size))                                     \
    X(AT_USB_Get_SerialNum, (char *buf, int size, unsigned int *len), (buf, size, len))            \
    X(AT_USB_Set_SerialNum, (const char *bytes, int count), (bytes, count))                        \
    X(burnHDCP, (const char *utf8Path), (utf8Path))                                                \
    X(AT_Set_System_Reboot, (), ())                                                                \
    X(AT_RestoreToDefault, (), ())                                                                 \
    X(AT_GPIO_Get_Param, (unsigned char group, unsigned char index, unsigned char *value),         \
      (group, index, value))                                                                       \
    X(AT_GPIO_Set_Param, (unsigned char group, unsigned char index, unsigned char value),          \
      (group, index, value))                                                                       \
    X(AT_SetHDMI_HDCP_OnOff, (int on), (on))
