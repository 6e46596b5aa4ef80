// The System page's device operations with their device texts: the identity
// reads, the serial number, the HDCP key burn, restart and restore. The
// window, uvccap and the station call these; the plain reads they wrap are in
// identity_reads.h.
#pragma once

#include "core/device/operation.h"

#include <QString>

namespace ops {

// AT_Get_Customer_Ver.
Reading<QString> readCaptureVersion();
// AT_Get_UVC_Name.
Reading<QString> readUvcName();

enum class UsbString { Manufacturer, Product };
// AT_USB_Get_iManufacturer or AT_USB_Get_iProduct.
Reading<QString> readUsbString(UsbString which);

// AT_USB_Get_SerialNum.
Reading<QString> readSerialNumber();
// AT_USB_Set_SerialNum with the text's bytes, blanks at the ends included;
// NotSent for a text that firmware::serialNumberProblem refuses.
Outcome setSerialNumber(const QString &text);

// burnHDCP: the SDK reads the key file at `path` itself.
Outcome burnHdcpKey(const QString &path);

// AT_Set_System_Reboot.
Outcome reboot();

// What is shown as a restore begins, before its result is known.
QString restoreAnnouncement();
// AT_RestoreToDefault.
Outcome restoreToDefault();

} // namespace ops
