// The I2C page's numbers as they cross the channel: fields parsed as hex,
// numbers sent in their minimal width, most significant byte first.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace i2c {

// The number of bytes `value` is sent in: 1 up to 0xFF, 2 up to 0xFFFF,
// 3 up to 0xFFFFFF, else 4. Leading zeros typed in a field do not count.
int byteWidth(quint32 value);

// `value` in its byte width, most significant byte first.
QByteArray bigEndianBytes(quint32 value);

// A register or value field's text as the bytes sent: hex, success flag
// ignored (empty, unparsable or wider than 32 bits is the single byte 0).
QByteArray fieldBytes(const QString &text);

// One write transfer: the register bytes, then the value bytes.
QByteArray writeTransfer(const QByteArray &registerBytes, const QByteArray &valueBytes);

// The channel's 7-bit address for the 8-bit address the user types (A0 and A1
// both give 0x50); nothing for a number above 0xFF, which is refused.
std::optional<unsigned char> channelAddress(quint32 typedAddress);

// How many bytes a read fetches from the size buttons' states. The "1 Byte"
// button is not asked: 1 is the fallback, also when nothing is checked.
int readLength(bool twoBytes, bool threeBytes, bool fourBytes);

// The `length` bytes read (first most significant) as the value field shows
// them: upper-case hex, zero-padded to two digits per byte.
QString readResultText(const unsigned char *bytes, int length);

// A debug trace of bytes: `label`, then each byte in decimal, single spaces
// between ("Reg: 18 52").
QString byteTrace(const QString &label, const QByteArray &bytes);

} // namespace i2c
