#include "firmware/identity_reads.h"

#include "firmware/channel.h"

#include <QByteArray>

#include <algorithm>

namespace firmware {

namespace {

// Room for the longest version text the SDK writes, zero byte included.
constexpr int kCustomerVersionBufferSize = 256;
constexpr int kStringBufferSize = 100;
// What the USB string reads tell the SDK it may write; the buffer is larger.
constexpr int kUsbStringSize = 64;

// The bytes of a caller-owned buffer up to its first zero byte, never past
// `limit` bytes: a text that fills the buffer without a zero byte ends there.
QByteArray textInBuffer(const char *buffer, int limit)
{
    const int bounded = std::max(limit, 0);
    return QByteArray(buffer, int(qstrnlen(buffer, uint(bounded))));
}

} // namespace

std::optional<QString> readCaptureVersion()
{
    char version[kCustomerVersionBufferSize] = {};
    if (device::sdk().AT_Get_Customer_Ver(version) != 0)
        return std::nullopt;
    return QString::fromUtf8(textInBuffer(version, kCustomerVersionBufferSize));
}

std::optional<unsigned char> tryReadMcuVersionByte()
{
    unsigned char version = 0;
    if (channelReadRegister(kMcuAppAddress, kMcuVersionRegister, version) != 0)
        return std::nullopt;
    return version;
}

unsigned char readMcuVersionByte()
{
    unsigned char version = 0xFF;
    channelReadRegister(kMcuAppAddress, kMcuVersionRegister, version);
    return version;
}

QString mcuVersionText(unsigned char version)
{
    return QStringLiteral("v%1.%2").arg(version >> 4).arg(version & 0x0F);
}

bool mcuAnswersAsApplication()
{
    unsigned char family = 0;
    return channelReadRegister(kMcuAppAddress, kMcuFamilyRegister, family) == 0;
}

bool mcuAnswersAsBootLoader()
{
    unsigned char family = 0;
    return channelReadRegister(kMcuLoaderAddress, kMcuFamilyRegister, family) == 0;
}

std::optional<QString> readUvcName()
{
    char name[kStringBufferSize] = {};
    unsigned int length = 0;
    if (device::sdk().AT_Get_UVC_Name(name, kStringBufferSize, &length) != 0)
        return std::nullopt;
    return QString::fromLatin1(textInBuffer(name, kStringBufferSize));
}

std::optional<QString> readUsbString(int (device::Sdk::*read)(char *, int))
{
    char text[kStringBufferSize] = {};
    const int length = (device::sdk().*read)(text, kUsbStringSize);
    if (length < 0)
        return std::nullopt;
    return QString::fromLatin1(textInBuffer(text, std::min(length, kStringBufferSize)));
}

std::optional<QString> readSerialNumber()
{
    char serial[kStringBufferSize] = {};
    unsigned int length = 0;
    if (device::sdk().AT_USB_Get_SerialNum(serial, kStringBufferSize, &length) != 0)
        return std::nullopt;
    return QString::fromLatin1(textInBuffer(serial, kStringBufferSize));
}

int writeSerialNumber(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return device::sdk().AT_USB_Set_SerialNum(bytes.constData(), bytes.size());
}

} // namespace firmware
