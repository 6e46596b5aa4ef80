#include "core/firmware/identity_operations.h"

#include "core/device/sdk.h"
#include "core/firmware/identity_reads.h"

#include <QByteArray>

#include <optional>

namespace ops {

namespace {

Reading<QString> readingOf(const std::optional<QString> &read, const QString &failText)
{
    if (!read)
        return {Status::Refused, QString(), failText};
    return {Status::Done, *read, QString()};
}

} // namespace

Reading<QString> readCaptureVersion()
{
    return readingOf(firmware::readCaptureVersion(), QStringLiteral("Get Capture Version [fail]"));
}

Reading<QString> readUvcName()
{
    return readingOf(firmware::readUvcName(), QStringLiteral("Get UVC name [fail]"));
}

Reading<QString> readUsbString(UsbString which)
{
    if (which == UsbString::Manufacturer)
        return readingOf(firmware::readUsbString(&device::Sdk::AT_USB_Get_iManufacturer),
                         QStringLiteral("Get iManufacturer [fail]"));
    return readingOf(firmware::readUsbString(&device::Sdk::AT_USB_Get_iProduct), QStringLiteral("Get iProduct [fail]"));
}

Reading<QString> readSerialNumber()
{
    return readingOf(firmware::readSerialNumber(), QStringLiteral("Read Serial Number...[fail]"));
}

Outcome setSerialNumber(const QString &text)
{
    const QString failText = QStringLiteral("Set Serial Number...[fail]");
    if (!firmware::serialNumberProblem(text).isEmpty())
        return {Status::NotSent, failText};
    return outcomeOf(firmware::writeSerialNumber(text), QStringLiteral("Set Serial Number...[OK]"), failText);
}

Outcome burnHdcpKey(const QString &path)
{
    const QByteArray utf8Path = path.toUtf8();
    return outcomeOf(device::sdk().burnHDCP(utf8Path.constData()), QStringLiteral("Burn HDCP...[OK]"),
                     QStringLiteral("Burn HDCP...[Fail]"));
}

Outcome reboot()
{
    return outcomeOf(device::sdk().AT_Set_System_Reboot(), QStringLiteral("Reboot...[OK]"),
                     QStringLiteral("Reboot...[fail]"));
}

QString restoreAnnouncement()
{
    return QStringLiteral("Restore to default");
}

Outcome restoreToDefault()
{
    return outcomeOf(device::sdk().AT_RestoreToDefault(), QStringLiteral("Restore to default...[OK]"),
                     QStringLiteral("Restore to default...[fail]"));
}

} // namespace ops
