// The I2C page's byte packing and result format, as plain functions.
#include "core/device/models.h"
#include "core/debug/i2c_bytes.h"

#include <QtTest>

// Qt Test pairs each test slot with the slot of the same name ending in _data: that one runs first
// and fills a table, then the test runs once per row and reads the columns back with QFETCH.
// Columns are matched by name and type at run time, so renaming one in only one of the two places
// compiles but fails the test.
class TestI2cBytes : public QObject {
    Q_OBJECT

private slots:
    void fieldBytes_data();
    void fieldBytes();
    void channelAddress_data();
    void channelAddress();
    void readLength_data();
    void readLength();
    void readResultText_data();
    void readResultText();
    void byteTrace_data();
    void byteTrace();
};

void TestI2cBytes::fieldBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    // Width boundaries, each side.
    QTest::newRow("zero") << "0" << QByteArray::fromHex("00");
    QTest::newRow("FF: widest 1 byte") << "FF" << QByteArray::fromHex("FF");
    QTest::newRow("100: narrowest 2 bytes") << "100" << QByteArray::fromHex("0100");
    QTest::newRow("FFFF: widest 2 bytes") << "FFFF" << QByteArray::fromHex("FFFF");
    QTest::newRow("10000: narrowest 3 bytes") << "10000" << QByteArray::fromHex("010000");
    QTest::newRow("FFFFFF: widest 3 bytes") << "FFFFFF" << QByteArray::fromHex("FFFFFF");
    QTest::newRow("1000000: narrowest 4 bytes") << "1000000" << QByteArray::fromHex("01000000");
    QTest::newRow("FFFFFFFF: widest 4 bytes") << "FFFFFFFF" << QByteArray::fromHex("FFFFFFFF");
    // Most significant byte first, with distinct bytes so a swap shows.
    QTest::newRow("1234 big-endian") << "1234" << QByteArray::fromHex("1234");
    QTest::newRow("123456 big-endian") << "123456" << QByteArray::fromHex("123456");
    QTest::newRow("12345678 big-endian") << "12345678" << QByteArray::fromHex("12345678");
    QTest::newRow("lower-case digits") << "abcd" << QByteArray::fromHex("ABCD");
    // The width follows the magnitude, not the digits typed.
    QTest::newRow("0010 is one byte") << "0010" << QByteArray::fromHex("10");
    QTest::newRow("0000FF is one byte") << "0000FF" << QByteArray::fromHex("FF");
    QTest::newRow("00000001 is one byte") << "00000001" << QByteArray::fromHex("01");
    QTest::newRow("001F as a read shows it") << "001F" << QByteArray::fromHex("1F");
    QTest::newRow("0000001234 is two bytes") << "0000001234" << QByteArray::fromHex("1234");
    // What does not parse is 0, sent as one byte.
    QTest::newRow("empty") << "" << QByteArray::fromHex("00");
    QTest::newRow("not hex") << "XYZ" << QByteArray::fromHex("00");
    // One bad digit voids the whole text; the valid prefix 12 is not kept.
    QTest::newRow("hex then junk") << "12G4" << QByteArray::fromHex("00");
    QTest::newRow("negative") << "-1" << QByteArray::fromHex("00");
    QTest::newRow("100000000: wider than 32 bits") << "100000000" << QByteArray::fromHex("00");
    // Cutting this value to its low 32 bits would give FFFFFFFF, so this row shows that overflow
    // becomes 0. The row above cannot show it, because the low 32 bits of 100000000 are 0 anyway.
    QTest::newRow("FFFFFFFFFFFFFFFF: 16 digits") << "FFFFFFFFFFFFFFFF" << QByteArray::fromHex("00");
}

void TestI2cBytes::fieldBytes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    // Both sides are turned into spaced hex so that a failure prints readable bytes.
    QCOMPARE(i2c::fieldBytes(text).toHex(' '), bytes.toHex(' '));
    // The width is also checked on the parsed number, so byteWidth and fieldBytes must agree; for
    // 0 both mean one byte.
    QCOMPARE(i2c::byteWidth(device::parseHex(text)), bytes.size());
}

// The typed value is halved to get the address: A0 >> 1 is 0x50, and A1 gives the same because its
// low bit is shifted out. The limit applies to the typed value, so FF (0x7F) is the last one
// accepted.
void TestI2cBytes::channelAddress_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("address");
    QTest::newRow("A0 is 0x50") << "A0" << true << 0x50;
    QTest::newRow("A1 drops its low bit") << "A1" << true << 0x50;
    QTest::newRow("FF is the highest: 0x7F") << "FF" << true << 0x7F;
    QTest::newRow("leading zeros 00A0") << "00A0" << true << 0x50;
    QTest::newRow("empty addresses 0") << "" << true << 0x00;
    QTest::newRow("unparsable addresses 0") << "zz" << true << 0x00;
    // A refused row still has to fill the address column, but its 0 is not compared.
    QTest::newRow("100 refused") << "100" << false << 0;
    QTest::newRow("FFFFFFFF refused") << "FFFFFFFF" << false << 0;
}

void TestI2cBytes::channelAddress()
{
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    QFETCH(int, address);
    const std::optional<unsigned char> result = i2c::channelAddress(device::parseHex(typed));
    QCOMPARE(result.has_value(), accepted);
    // QCOMPARE leaves the function on a mismatch, so the optional is dereferenced only when it
    // holds a value.
    if (accepted)
        QCOMPARE(int(*result), address);
}

void TestI2cBytes::readLength_data()
{
    QTest::addColumn<bool>("two");
    QTest::addColumn<bool>("three");
    QTest::addColumn<bool>("four");
    QTest::addColumn<int>("length");
    // One byte is the fallback when no flag is set. The rows set at most one flag, so a
    // combination of flags has no expected result here.
    QTest::newRow("none checked (1 Byte or start)") << false << false << false << 1;
    QTest::newRow("2 Byte") << true << false << false << 2;
    QTest::newRow("3 Byte") << false << true << false << 3;
    QTest::newRow("4 Byte") << false << false << true << 4;
}

void TestI2cBytes::readLength()
{
    QFETCH(bool, two);
    QFETCH(bool, three);
    QFETCH(bool, four);
    QFETCH(int, length);
    QCOMPARE(i2c::readLength(two, three, four), length);
}

// Each byte gives exactly two upper-case digits in array order, so the text length shows how many
// bytes were read. Printed as a plain number, 0000010F would shrink to 10F.
void TestI2cBytes::readResultText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("1 byte 0A padded") << QByteArray::fromHex("0A") << "0A";
    QTest::newRow("1 byte zero") << QByteArray::fromHex("00") << "00";
    QTest::newRow("2 bytes 001F padded") << QByteArray::fromHex("001F") << "001F";
    QTest::newRow("3 bytes upper case") << QByteArray::fromHex("abcdef") << "ABCDEF";
    QTest::newRow("3 bytes leading zero byte") << QByteArray::fromHex("000102") << "000102";
    QTest::newRow("4 bytes 0000010F padded") << QByteArray::fromHex("0000010F") << "0000010F";
    QTest::newRow("4 bytes first most significant") << QByteArray::fromHex("12345678") << "12345678";
    QTest::newRow("4 bytes all set") << QByteArray::fromHex("FFFFFFFF") << "FFFFFFFF";
}

void TestI2cBytes::readResultText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(i2c::readResultText(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size()), text);
}

// The trace prints decimal, not hex: 1234 is the bytes 0x12 and 0x34, shown as 18 52.
void TestI2cBytes::byteTrace_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("line");
    QTest::newRow("register 1234") << "Reg:" << QByteArray::fromHex("1234") << "Reg: 18 52";
    QTest::newRow("value 1A2") << "Val:" << QByteArray::fromHex("01A2") << "Val: 1 162";
    QTest::newRow("single zero byte") << "Reg:" << QByteArray::fromHex("00") << "Reg: 0";
    // Printed through a signed char, these two bytes would come out as -1 and -128.
    QTest::newRow("bytes above 127 unsigned") << "Val:" << QByteArray::fromHex("FF80") << "Val: 255 128";
}

void TestI2cBytes::byteTrace()
{
    QFETCH(QString, label);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, line);
    QCOMPARE(i2c::byteTrace(label, bytes), line);
}

// The functions under test are called directly and need no event loop, so no application object is
// created.
QTEST_APPLESS_MAIN(TestI2cBytes)
#include "test_i2c_bytes.moc"
