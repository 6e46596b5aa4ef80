/*
 * Converts between the hex text a user types and the bytes a transfer carries. Outgoing text runs
 * through fieldBytes to bigEndianBytes, which asks byteWidth for the length; bytes read come back
 * through readResultText. The functions share no state.
 */
#include "core/debug/i2c_bytes.h"

#include "core/device/models.h"

#include <QStringList>

namespace i2c {

int byteWidth(quint32 value)
{
    if (value <= 0xFFu)
        return 1;
    if (value <= 0xFFFFu)
        return 2;
    if (value <= 0xFFFFFFu)
        return 3;
    return 4;
}

QByteArray bigEndianBytes(quint32 value)
{
    const int width = byteWidth(value);
    QByteArray bytes(width, '\0');
    // 0x1234 has width 2: i = 0 shifts by 8 and stores 0x12, i = 1 shifts by 0 and stores 0x34.
    for (int i = 0; i < width; ++i)
        bytes[i] = char((value >> (8 * (width - 1 - i))) & 0xFFu);
    return bytes;
}

QByteArray fieldBytes(const QString &text)
{
    return bigEndianBytes(device::parseHex(text));
}

QByteArray writeTransfer(const QByteArray &registerBytes, const QByteArray &valueBytes)
{
    return registerBytes + valueBytes;
}

std::optional<unsigned char> channelAddress(quint32 typedAddress)
{
    // Tested before the shift: 0x1A0 >> 1 is 0xD0, which would fit the byte and pass as another
    // address.
    if (typedAddress > 0xFFu)
        return std::nullopt;
    return static_cast<unsigned char>(typedAddress >> 1);
}

int readLength(bool twoBytes, bool threeBytes, bool fourBytes)
{
    if (twoBytes)
        return 2;
    if (threeBytes)
        return 3;
    if (fourBytes)
        return 4;
    return 1;
}

QString readResultText(const unsigned char *bytes, int length)
{
    quint32 value = 0;
    for (int i = 0; i < length; ++i)
        value = (value << 8) | bytes[i];
    return QStringLiteral("%1").arg(value, 2 * length, 16, QLatin1Char('0')).toUpper();
}

QString byteTrace(const QString &label, const QByteArray &bytes)
{
    QStringList parts{label};
    // Plain char may be signed; without the cast 0xA0 could print as -96.
    for (char byte : bytes)
        parts << QString::number(static_cast<unsigned char>(byte));
    return parts.join(QLatin1Char(' '));
}

} // namespace i2c
