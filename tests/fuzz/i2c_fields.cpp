// The I2C page's field parsing on any bytes. The first byte holds the size
// buttons' states (bits 0 to 2); the rest is what was typed in a field, read
// both as UTF-8 and as Latin-1. The bytes sent must be the field's number in
// its width, and a read's text must be the hex of the bytes read.
#include "fuzz_support.h"

#include "core/device/models.h"
#include "core/debug/i2c_bytes.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

quint32 valueOf(const QByteArray &bytes)
{
    quint32 value = 0;
    for (char byte : bytes)
        value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

void checkField(const QString &text, const QByteArray &raw)
{
    const quint32 value = device::parseHex(text);

    // Plain hex digits that fit are read as themselves.
    bool plain = !text.isEmpty() && text.size() <= 8;
    for (QChar c : text)
        plain = plain && isHexDigit(c.toUpper());
    if (plain)
        FUZZ_CHECK(value == quint32(std::stoul(text.toStdString(), nullptr, 16)));

    const QByteArray sent = i2c::fieldBytes(text);
    FUZZ_CHECK(sent.size() == i2c::byteWidth(value));
    FUZZ_CHECK(sent.size() >= 1 && sent.size() <= 4);
    FUZZ_CHECK(sent == i2c::bigEndianBytes(value));
    FUZZ_CHECK(valueOf(sent) == value);
    FUZZ_CHECK(sent.size() == 1 || sent[0] != '\0');

    const QByteArray transfer = i2c::writeTransfer(sent, raw);
    FUZZ_CHECK(transfer.size() == sent.size() + raw.size() && transfer.startsWith(sent) && transfer.endsWith(raw));

    const std::optional<unsigned char> address = i2c::channelAddress(value);
    FUZZ_CHECK(address.has_value() == (value <= 0xFF));
    if (address)
        FUZZ_CHECK(*address == value >> 1 && *address <= 0x7F);

    const QString trace = i2c::byteTrace(QStringLiteral("Reg:"), sent);
    FUZZ_CHECK(trace.startsWith(QStringLiteral("Reg: ")) && trace.count(QLatin1Char(' ')) == sent.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0 || size > 64 * 1024)
        return -1;
    const bool twoBytes = data[0] & 1, threeBytes = data[0] & 2, fourBytes = data[0] & 4;
    const QByteArray raw(reinterpret_cast<const char *>(data + 1), int(size - 1));

    checkField(QString::fromUtf8(raw), raw);
    checkField(QString::fromLatin1(raw), raw);

    const int length = i2c::readLength(twoBytes, threeBytes, fourBytes);
    FUZZ_CHECK(length == (twoBytes ? 2 : threeBytes ? 3 : fourBytes ? 4 : 1));
    // What the channel read: the field's first bytes, zero past its end.
    unsigned char buffer[4] = {};
    for (int i = 0; i < length && i < raw.size(); ++i)
        buffer[i] = static_cast<unsigned char>(raw[i]);
    const QString text = i2c::readResultText(buffer, length);
    FUZZ_CHECK(text.size() == 2 * length);
    for (QChar c : text)
        FUZZ_CHECK(isHexDigit(c));
    FUZZ_CHECK(text.toUInt(nullptr, 16) == valueOf(QByteArray(reinterpret_cast<const char *>(buffer), length)));
    // The value field's text, typed back, sends the same number.
    FUZZ_CHECK(device::parseHex(text) == valueOf(QByteArray(reinterpret_cast<const char *>(buffer), length)));
    return 0;
}
