// The device's identity as plain reads: the capture chip's version text, the
// MCU's version byte, the UVC name and the USB strings and serial number. The
// window's System page and the command-line tool show these values; each
// caller keeps its own failure texts.
#pragma once

#include "core/device/sdk.h"

#include <QString>

#include <optional>

namespace firmware {

// The MCU application's version register (at 0x0D).
constexpr unsigned char kMcuVersionRegister = 0x02;
// The MCU's family register, answered by the application and the boot loader.
constexpr unsigned char kMcuFamilyRegister = 0x00;

// AT_Get_Customer_Ver: the text the SDK wrote, nothing on failure.
std::optional<QString> readCaptureVersion();

// The MCU version byte, nothing when the read fails.
std::optional<unsigned char> tryReadMcuVersionByte();

// The MCU version byte; 0xFF when the read fails (an MCU in its boot loader
// does not answer at 0x0D), which shows as "v15.15".
unsigned char readMcuVersionByte();

// A version byte as the window shows it: "v<high nibble>.<low nibble>".
QString mcuVersionText(unsigned char version);

// Whether the MCU answers as an application at 0x0D (its family register).
bool mcuAnswersAsApplication();
// Whether the MCU's boot loader answers at 0x43.
bool mcuAnswersAsBootLoader();

// AT_Get_UVC_Name: Latin-1 text, nothing on failure.
std::optional<QString> readUvcName();

// AT_USB_Get_iManufacturer or AT_USB_Get_iProduct (the result is the length,
// negative on failure): Latin-1 text, nothing on failure.
std::optional<QString> readUsbString(int (device::Sdk::*read)(char *, int));

// AT_USB_Get_SerialNum: Latin-1 text, nothing on failure.
std::optional<QString> readSerialNumber();

// The serial number field keeps at most this many characters.
constexpr int kSerialNumberMaxLength = 16;

// The largest HDCP key file the device takes (burnHDCP refuses a larger one,
// and an empty one): a key file beyond it is refused before it is sent.
constexpr qint64 kHdcpKeyMaxBytes = 64 * 1024;

// Why the device cannot hold `text` as its serial number, empty when it can:
// the serial number is read back as Latin-1 and shown by every USB host, so
// only printable ASCII (0x20 to 0x7E) survives the round trip, at most
// kSerialNumberMaxLength bytes. The first character that does not fit is
// named by its place (from 1) and code point:
// "character 1 'é' (U+00E9) is not printable ASCII".
QString serialNumberProblem(const QString &text);
// The character part of that check alone, for a part of a serial number (a
// station plan's prefix).
QString serialNumberCharacterProblem(const QString &text);

// AT_USB_Set_SerialNum with the text's bytes, blanks at the ends included.
// 0 on success; nonzero, and nothing sent, for a text that
// serialNumberProblem refuses.
int writeSerialNumber(const QString &text);

} // namespace firmware
