// C interface of the device SDK library, as this program calls it.
//
// Every operation is one blocking call that returns an int: 0 means success
// unless stated otherwise. The library is loaded at run time by file name
// (see core/device/library_sdk.cpp), so nothing here is linked directly; the
// function-pointer types below are what the binding resolves by name.
#ifndef UVCCAP_CAPTURE_SDK_H
#define UVCCAP_CAPTURE_SDK_H

#include <stdint.h>

#if defined(_WIN32)
#define CAPTURE_SDK_EXPORT __declspec(dllexport)
#else
#define CAPTURE_SDK_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The raw input timing record: 36 bytes, byte-packed, little-endian. It is
// handed over as an opaque block; readers decode it by byte offset.
typedef struct CaptureRawTiming {
    unsigned char bytes[36];
} CaptureRawTiming;

typedef void (*CaptureBurnProgress)(float percent);

// Lifecycle
typedef int (*fn_initialize)(void);
typedef int (*fn_setDevice)(int, int, unsigned int vid, unsigned int pid);
typedef int (*fn_openPort)(void);
typedef int (*fn_closePort)(void);
typedef int (*fn_uninitialize)(void);

// RX timing
typedef int (*fn_AT_HdmiRX_GetRawTimingInfo)(CaptureRawTiming *record);

// Video
typedef int (*fn_AT_Get_Current_Input_Source)(unsigned char *source);
typedef int (*fn_AT_Input_Source_Switch)(unsigned char *source);
typedef int (*fn_AT_HdmiRX_Set_HPD)(int level);
typedef int (*fn_AT_HdmiTX_Get_HPD_Status)(int *state);
typedef int (*fn_AT_UVC_Get_Output_Timing)(uint32_t timing[3]);
typedef int (*fn_AT_UVC_Get_VideoFormat)(unsigned char *format);
typedef int (*fn_AT_Get_RX_TX_HDCP_Version)(unsigned char versions[2]);

// Audio
typedef int (*fn_AT_Audio_Get_HdmiRX_AudioFormat)(unsigned char *format);
typedef int (*fn_AT_Audio_Get_HdmiRX_AudioSamplingRate)(unsigned char *rate);
typedef int (*fn_AT_Audio_Get_HdmiDPRX_VolumeGain)(int16_t *gain);
typedef int (*fn_AT_Audio_Set_HdmiDPRX_VolumeGain)(int gain);
typedef int (*fn_AT_Audio_Get_HPOUTgain)(int16_t *gain);
typedef int (*fn_AT_Audio_Set_HPOUTgain)(int16_t *gain);
typedef int (*fn_AT_Audio_Get_DACHP_Mute)(unsigned char *mute);
typedef int (*fn_AT_Audio_Set_DACHP_Mute)(int mute);

// EDID mode
typedef int (*fn_AT_EDID_Get_EDID_mode)(unsigned char *mode);
typedef int (*fn_AT_EDID_Set_EDID_mode)(int mode);
typedef int (*fn_AT_EDID_Flash_Get_Default_table)(unsigned char *slot);
typedef int (*fn_AT_EDID_Flash_Set_Default_table)(unsigned char slot);

// EDID tables
typedef int (*fn_AT_EDID_Get_TX_table)(int size, unsigned char *buf);
typedef int (*fn_AT_EDID_DDC_Get_RX_table)(int size, unsigned char *buf);
typedef int (*fn_AT_EDID_Flash_Get_table)(unsigned char slot, unsigned char *buf, int size);
typedef int (*fn_AT_EDID_Flash_Set_table)(unsigned char slot, unsigned char *data, int length);

// External MCU command channel (an I2C-style register channel)
typedef int (*fn_AT_System_Get_ExternalMCU_cmd)(unsigned char bus, unsigned char addr, int wlen,
                                                unsigned char *wbuf, int rlen, unsigned char *rbuf);
typedef int (*fn_AT_System_Send_ExternalMCU_cmd)(unsigned char bus, unsigned char addr, int len,
                                                 unsigned char *buf);

// Capture chip flash
typedef int (*fn_burnToFlash)(const char *utf8Path, CaptureBurnProgress progress);

// Identity and maintenance
typedef int (*fn_AT_Get_Customer_Ver)(char *buf);
typedef int (*fn_AT_Get_UVC_Name)(char *buf, int size, unsigned int *len);
typedef int (*fn_AT_USB_Get_iManufacturer)(char *buf, int size);
typedef int (*fn_AT_USB_Get_iProduct)(char *buf, int size);
typedef int (*fn_AT_USB_Get_SerialNum)(char *buf, int size, unsigned int *len);
typedef int (*fn_AT_USB_Set_SerialNum)(const char *bytes, int count);
typedef int (*fn_burnHDCP)(const char *utf8Path);
typedef int (*fn_AT_Set_System_Reboot)(void);
typedef int (*fn_AT_RestoreToDefault)(void);

// GPIO and TX HDCP
typedef int (*fn_AT_GPIO_Get_Param)(unsigned char group, unsigned char index, unsigned char *value);
typedef int (*fn_AT_GPIO_Set_Param)(unsigned char group, unsigned char index, unsigned char value);
typedef int (*fn_AT_SetHDMI_HDCP_OnOff)(int on);

// Which device this library drives. Not a device operation: a library that
// simulates the device (ours, simulator/) exports uvccap_simulated_device and
// returns 1 from it; the device's own SDK does not export it. The binding
// looks the name up once the library is loaded: a library without it drives
// a real device. Nothing may be connected or sent for it to be asked.
typedef int (*fn_uvccap_simulated_device)(void);

// Declarations for a library that implements the interface (the simulated
// device). The program itself never links against these.
#ifdef CAPTURE_SDK_IMPLEMENTATION
CAPTURE_SDK_EXPORT int initialize(void);
CAPTURE_SDK_EXPORT int setDevice(int, int, unsigned int vid, unsigned int pid);
CAPTURE_SDK_EXPORT int openPort(void);
CAPTURE_SDK_EXPORT int closePort(void);
CAPTURE_SDK_EXPORT int uninitialize(void);
CAPTURE_SDK_EXPORT int AT_HdmiRX_GetRawTimingInfo(CaptureRawTiming *record);
CAPTURE_SDK_EXPORT int AT_Get_Current_Input_Source(unsigned char *source);
CAPTURE_SDK_EXPORT int AT_Input_Source_Switch(unsigned char *source);
CAPTURE_SDK_EXPORT int AT_HdmiRX_Set_HPD(int level);
CAPTURE_SDK_EXPORT int AT_HdmiTX_Get_HPD_Status(int *state);
CAPTURE_SDK_EXPORT int AT_UVC_Get_Output_Timing(uint32_t timing[3]);
CAPTURE_SDK_EXPORT int AT_UVC_Get_VideoFormat(unsigned char *format);
CAPTURE_SDK_EXPORT int AT_Get_RX_TX_HDCP_Version(unsigned char versions[2]);
CAPTURE_SDK_EXPORT int AT_Audio_Get_HdmiRX_AudioFormat(unsigned char *format);
CAPTURE_SDK_EXPORT int AT_Audio_Get_HdmiRX_AudioSamplingRate(unsigned char *rate);
CAPTURE_SDK_EXPORT int AT_Audio_Get_HdmiDPRX_VolumeGain(int16_t *gain);
CAPTURE_SDK_EXPORT int AT_Audio_Set_HdmiDPRX_VolumeGain(int gain);
CAPTURE_SDK_EXPORT int AT_Audio_Get_HPOUTgain(int16_t *gain);
CAPTURE_SDK_EXPORT int AT_Audio_Set_HPOUTgain(int16_t *gain);
CAPTURE_SDK_EXPORT int AT_Audio_Get_DACHP_Mute(unsigned char *mute);
CAPTURE_SDK_EXPORT int AT_Audio_Set_DACHP_Mute(int mute);
CAPTURE_SDK_EXPORT int AT_EDID_Get_EDID_mode(unsigned char *mode);
CAPTURE_SDK_EXPORT int AT_EDID_Set_EDID_mode(int mode);
CAPTURE_SDK_EXPORT int AT_EDID_Flash_Get_Default_table(unsigned char *slot);
CAPTURE_SDK_EXPORT int AT_EDID_Flash_Set_Default_table(unsigned char slot);
CAPTURE_SDK_EXPORT int AT_EDID_Get_TX_table(int size, unsigned char *buf);
CAPTURE_SDK_EXPORT int AT_EDID_DDC_Get_RX_table(int size, unsigned char *buf);
CAPTURE_SDK_EXPORT int AT_EDID_Flash_Get_table(unsigned char slot, unsigned char *buf, int size);
CAPTURE_SDK_EXPORT int AT_EDID_Flash_Set_table(unsigned char slot, unsigned char *data, int length);
CAPTURE_SDK_EXPORT int AT_System_Get_ExternalMCU_cmd(unsigned char bus, unsigned char addr, int wlen,
                                                     unsigned char *wbuf, int rlen, unsigned char *rbuf);
CAPTURE_SDK_EXPORT int AT_System_Send_ExternalMCU_cmd(unsigned char bus, unsigned char addr, int len,
                                                      unsigned char *buf);
CAPTURE_SDK_EXPORT int burnToFlash(const char *utf8Path, CaptureBurnProgress progress);
CAPTURE_SDK_EXPORT int AT_Get_Customer_Ver(char *buf);
CAPTURE_SDK_EXPORT int AT_Get_UVC_Name(char *buf, int size, unsigned int *len);
CAPTURE_SDK_EXPORT int AT_USB_Get_iManufacturer(char *buf, int size);
CAPTURE_SDK_EXPORT int AT_USB_Get_iProduct(char *buf, int size);
CAPTURE_SDK_EXPORT int AT_USB_Get_SerialNum(char *buf, int size, unsigned int *len);
CAPTURE_SDK_EXPORT int AT_USB_Set_SerialNum(const char *bytes, int count);
CAPTURE_SDK_EXPORT int burnHDCP(const char *utf8Path);
CAPTURE_SDK_EXPORT int AT_Set_System_Reboot(void);
CAPTURE_SDK_EXPORT int AT_RestoreToDefault(void);
CAPTURE_SDK_EXPORT int AT_GPIO_Get_Param(unsigned char group, unsigned char index, unsigned char *value);
CAPTURE_SDK_EXPORT int AT_GPIO_Set_Param(unsigned char group, unsigned char index, unsigned char value);
CAPTURE_SDK_EXPORT int AT_SetHDMI_HDCP_OnOff(int on);
CAPTURE_SDK_EXPORT int uvccap_simulated_device(void);
#endif

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(CaptureRawTiming) == 36, "the raw timing record is 36 bytes");
#endif

#endif
