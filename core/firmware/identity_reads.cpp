#include "core/firmware/identity_reads.h"

#include "core/firmware/channel.h"

#include <QByteArray>
#include <QVector>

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

QString serialNumberCharacterProblem(const QString &text)
{
    const QVector<uint> characters = text.toUcs4();
    for (int i = 0; i < characters.size(); ++i) {
        const uint c = characters[i];
        if (c >= 0x20 && c <= 0x7E)
            continue;
        const QString code = QString::number(c, 16).toUpper().rightJustified(4, QLatin1Char('0'));
        // A control character, a blank or a combining mark would not show
        // between quotes; its code names it alone.
        const QChar::Category category = QChar::category(c);
        const bool visible = QChar::isPrint(c) && !QChar::isSpace(c) && category != QChar::Mark_NonSpacing &&
                             category != QChar::Mark_SpacingCombining && category != QChar::Mark_Enclosing;
        const QString shown = visible ? QStringLiteral("'%1' ").arg(QString::fromUcs4(&c, 1)) : QString();
        return QStringLiteral("character %1 %2(U+%3) is not printable ASCII").arg(i + 1).arg(shown, code);
    }
    return QString();
}

QString serialNumberProblem(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("it is empty");
    if (const QString problem = serialNumberCharacterProblem(text); !problem.isEmpty())
        return problem;
    // Printable ASCII from here: a character is a byte.
    if (text.size() > kSerialNumberMaxLength)
        return QStringLiteral("%1 characters, at most %2 fit").arg(text.size()).arg(kSerialNumberMaxLength);
    return QString();
}

int writeSerialNumber(const QString &text)
{
    if (!serialNumberProblem(text).isEmpty())
        return -1;
    const QByteArray bytes = text.toLatin1();
    return device::sdk().AT_USB_Set_SerialNum(bytes.constData(), bytes.size());
}

} // namespace firmware
