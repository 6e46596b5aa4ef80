// The Debug page's I2C group against the recording fake: what crosses the
// channel, the traces, and what the fields and the message line show.
#include "fake_sdk.h"
#include "test_support.h"

#include "core/firmware/channel.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {
// Both the expected log entries and the scripted outputs and results go by these names; a read and
// a write through the channel are told apart by them alone.
const QString kRead = QStringLiteral("AT_System_Get_ExternalMCU_cmd");
const QString kWrite = QStringLiteral("AT_System_Send_ExternalMCU_cmd");

// The window with its I2C fields typed in.
struct I2cPage {
    explicit I2cPage(FakeSdk &fake) : scope(&fake) {}

    // The value may be left out, which empties the field. The read-then-write test relies on that,
    // so that what it writes can come only from the read.
    void type(const QString &address, const QString &reg, const QString &value = QString())
    {
        widget<QLineEdit>(window, "lineEdit_I2C_Addr")->setText(address);
        widget<QLineEdit>(window, "lineEdit_I2C_Reg")->setText(reg);
        widget<QLineEdit>(window, "lineEdit_I2C_Value")->setText(value);
    }
    void clickRead() { widget<QPushButton>(window, "BN_I2C_Read")->click(); }
    void clickWrite() { widget<QPushButton>(window, "BN_I2C_Write")->click(); }
    QString value() { return widget<QLineEdit>(window, "lineEdit_I2C_Value")->text(); }
    QString message() { return widget<QLabel>(window, "LB_Message")->text(); }
    // A text no I2C outcome uses, to see whether a slot touched the message line.
    void markMessageLine() { widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier")); }

    // The scope has to come before the window, as the order of declaration decides which is built
    // first and destroyed last.
    SdkScope scope;
    MainWindow window;
};
} // namespace

// The tests type into the fields, click, and then compare three things: the fake's call log, the
// captured debug lines, and the texts on the page. Fake and window are new in each run, so the
// full log can be compared without clearing it first.
class TestI2c : public QObject {
    Q_OBJECT

private slots:
    void writeSendsRegisterThenValue_data();
    void writeSendsRegisterThenValue();
    void failedWriteShowsError();
    void addressAboveFFRefused_data();
    void addressAboveFFRefused();
    void readFetchesChosenSize_data();
    void readFetchesChosenSize();
    void failedReadLeavesField();
    void readThenWriteSendsMinimalWidth();
    void writeWaitsForAnotherThreadsChannelTransaction();
};

void TestI2c::writeSendsRegisterThenValue_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reg");
    QTest::addColumn<QString>("value");
    // After the leading 3, the same in each row, come the address shifted right by one bit, the
    // number of bytes and the bytes in hex. Address A0 is 160 and goes out as 80; register 10 and
    // value 5A make 2 bytes.
    QTest::addColumn<QString>("call");
    // The traces print the same bytes in decimal, register before value: 10 gives 16 and 5A gives
    // 90.
    QTest::addColumn<QStringList>("traces");
    QTest::newRow("A0 10 5A") << "A0" << "10" << "5A" << "(3,80,2,[10 5A])"
                              << QStringList{"Reg: 16", "Val: 90"};
    // The most significant byte goes first, in the register and in the value: 1234 becomes 12 34,
    // traced as 18 52.
    QTest::newRow("A0 1234 ABCD") << "A0" << "1234" << "ABCD" << "(3,80,4,[12 34 AB CD])"
                                  << QStringList{"Reg: 18 52", "Val: 171 205"};
    // 1A2 is above FF and takes two bytes, 01 and A2, so with the one-byte register the count is
    // 3.
    QTest::newRow("value 1A2 in 2 bytes") << "A0" << "10" << "1A2" << "(3,80,3,[10 01 A2])"
                                          << QStringList{"Reg: 16", "Val: 1 162"};
    // The width comes from the number and not from the digits typed: 0000FF is 255 and fits one
    // byte, and eight digits that amount to 1 also go out as one byte.
    QTest::newRow("leading zeros dropped") << "A0" << "0000FF" << "00000001" << "(3,80,2,[FF 01])"
                                           << QStringList{"Reg: 255", "Val: 1"};
    QTest::newRow("3-byte register") << "A0" << "123456" << "7" << "(3,80,4,[12 34 56 07])"
                                     << QStringList{"Reg: 18 52 86", "Val: 7"};
    QTest::newRow("1-byte register, 4-byte value") << "A0" << "10" << "10000000" << "(3,80,5,[10 10 00 00 00])"
                                                   << QStringList{"Reg: 16", "Val: 16 0 0 0"};
    // The longest message, with both parts at their full four bytes.
    QTest::newRow("4-byte register, 4-byte value: 8")
        << "A0" << "12345678" << "9ABCDEF0" << "(3,80,8,[12 34 56 78 9A BC DE F0])"
        << QStringList{"Reg: 18 52 86 120", "Val: 154 188 222 240"};
    // The highest address accepted: 255 shifted right by one bit is 127.
    QTest::newRow("FF is 7-bit 0x7F") << "FF" << "1" << "2" << "(3,127,2,[01 02])"
                                      << QStringList{"Reg: 1", "Val: 2"};
    // The shift drops the lowest bit, so 161 ends as 80 just as 160 does.
    QTest::newRow("A1 is A0's chip") << "A1" << "1" << "2" << "(3,80,2,[01 02])"
                                     << QStringList{"Reg: 1", "Val: 2"};
    // Zero still takes one byte, so the smallest message is two bytes and not an empty one.
    QTest::newRow("empty fields are 0") << "" << "" << "" << "(3,0,2,[00 00])"
                                        << QStringList{"Reg: 0", "Val: 0"};
    // R is not a hex digit, and 0x is a prefix with no digits after it; both fields fall back to 0
    // and the write goes ahead.
    QTest::newRow("unparsable fields are 0") << "A0" << "R1" << "0x" << "(3,80,2,[00 00])"
                                             << QStringList{"Reg: 0", "Val: 0"};
}

void TestI2c::writeSendsRegisterThenValue()
{
    QFETCH(QString, address);
    QFETCH(QString, reg);
    QFETCH(QString, value);
    QFETCH(QString, call);
    QFETCH(QStringList, traces);
    FakeSdk fake;
    I2cPage page(fake);
    page.type(address, reg, value);
    // Capturing starts after the window is built and the fields are filled, so that the lines
    // compared below come from the click alone.
    DebugCapture debug;
    page.clickWrite();
    QCOMPARE(fake.callTexts(), QStringList{kWrite + call});
    QCOMPARE(debug.lines(), traces);
    QCOMPARE(page.message(), QStringLiteral("I2C Write Done"));
    QCOMPARE(page.value(), value); // a write leaves its field as typed
}

void TestI2c::failedWriteShowsError()
{
    FakeSdk fake;
    fake.willReturn(kWrite, 5);
    I2cPage page(fake);
    page.type("A0", "10", "5A");
    page.clickWrite();
    QCOMPARE(fake.count(kWrite), 1);
    QCOMPARE(page.message(), QStringLiteral("I2C Error"));
}

void TestI2c::addressAboveFFRefused_data()
{
    QTest::addColumn<bool>("read");
    QTest::addColumn<QString>("address");
    // 100 in hex is 256, the first address past the limit; FF just below it is accepted in the
    // write table.
    QTest::newRow("write to 100") << false << "100";
    QTest::newRow("read from 100") << true << "100";
    // The largest 32-bit number. Cut to its low byte it would pass as FF, so the check has to see
    // the whole number.
    QTest::newRow("write to FFFFFFFF") << false << "FFFFFFFF";
    // The low byte A0 would be a good address by itself, which shows that the number is refused
    // and not shortened.
    QTest::newRow("read from 1A0") << true << "1A0";
}

void TestI2c::addressAboveFFRefused()
{
    QFETCH(bool, read);
    QFETCH(QString, address);
    FakeSdk fake;
    I2cPage page(fake);
    page.type(address, "10", "5A");
    DebugCapture debug;
    read ? page.clickRead() : page.clickWrite();
    // The refusal comes before the channel and before the traces, so both lists have to be empty.
    QCOMPARE(fake.callTexts(), QStringList());
    QCOMPARE(debug.lines(), QStringList());
    QCOMPARE(page.message(), QStringLiteral("Error Address...[Fail]"));
    // This matters for the read rows: a refused read must not clear the field or fill it.
    QCOMPARE(page.value(), QStringLiteral("5A"));
}

void TestI2c::readFetchesChosenSize_data()
{
    QTest::addColumn<QString>("button"); // the size button checked, empty for none
    QTest::addColumn<QString>("reg");
    QTest::addColumn<QByteArray>("bytes"); // what the chip sends back
    // The entry holds the register length, the register bytes and, last, how many bytes to fetch.
    // The register is cut to its shortest form as in a write, while the fetch size comes from the
    // size button.
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("trace");
    QTest::addColumn<QString>("shown");
    // With no size button checked the read falls back to one byte. The result is padded to two
    // digits per byte, so 0A keeps its zero.
    QTest::newRow("none checked: 1 byte") << "" << "10" << QByteArray::fromHex("0A") << "(3,80,1,[10],1)"
                                          << "Reg: 16" << "0A";
    QTest::newRow("1 Byte") << "RB_I2C_Read_1B" << "10" << QByteArray::fromHex("C3") << "(3,80,1,[10],1)"
                            << "Reg: 16" << "C3";
    // Two bytes show as four digits even though 001F would fit in one byte.
    QTest::newRow("2 Byte") << "RB_I2C_Read_2B" << "1234" << QByteArray::fromHex("001F")
                            << "(3,80,2,[12 34],2)" << "Reg: 18 52" << "001F";
    // Register 0010 goes out as the single byte 10. The lower-case input is only how the test
    // spells the bytes; the field shows capitals.
    QTest::newRow("3 Byte") << "RB_I2C_Read_3B" << "0010" << QByteArray::fromHex("abcdef") << "(3,80,1,[10],3)"
                            << "Reg: 16" << "ABCDEF";
    // The padding also holds at four bytes: 0000010F keeps its five leading zeros.
    QTest::newRow("4 Byte") << "RB_I2C_Read_4B" << "12345678" << QByteArray::fromHex("0000010F")
                            << "(3,80,4,[12 34 56 78],4)" << "Reg: 18 52 86 120" << "0000010F";
}

void TestI2c::readFetchesChosenSize()
{
    QFETCH(QString, button);
    QFETCH(QString, reg);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, call);
    QFETCH(QString, trace);
    QFETCH(QString, shown);
    FakeSdk fake;
    fake.setOutput(kRead, bytes);
    I2cPage page(fake);
    if (!button.isEmpty())
        widget<QRadioButton>(page.window, button.toLatin1().constData())->setChecked(true);
    // The value field is not read: its text goes nowhere.
    page.type("A0", reg, "77");
    page.markMessageLine();
    DebugCapture debug;
    page.clickRead();
    QCOMPARE(fake.callTexts(), QStringList{kRead + call});
    // A read traces its register and no value line, unlike a write.
    QCOMPARE(debug.lines(), QStringList{trace});
    QCOMPARE(page.value(), shown);
    // A good read leaves the message line alone, whereas a good write reports "I2C Write Done"
    // there.
    QCOMPARE(page.message(), QStringLiteral("earlier"));
}

void TestI2c::failedReadLeavesField()
{
    FakeSdk fake;
    fake.willReturn(kRead, 2);
    // The output is scripted along with the failure, so a slot that ignored the result would have
    // 0A to show in place of 77.
    fake.setOutput(kRead, QByteArray::fromHex("0A"));
    I2cPage page(fake);
    page.type("A0", "10", "77");
    page.clickRead();
    QCOMPARE(fake.count(kRead), 1);
    QCOMPARE(page.value(), QStringLiteral("77"));
    QCOMPARE(page.message(), QStringLiteral("I2C Error"));
}

void TestI2c::readThenWriteSendsMinimalWidth()
{
    FakeSdk fake;
    fake.setOutput(kRead, QByteArray::fromHex("001F"));
    I2cPage page(fake);
    widget<QRadioButton>(page.window, "RB_I2C_Read_2B")->setChecked(true);
    // The value field starts empty, so the 001F compared below has to come from the read.
    page.type("A0", "10");
    page.clickRead();
    QCOMPARE(page.value(), QStringLiteral("001F"));
    page.clickWrite();
    // The read shows 001F in four digits, but 1F fits one byte, so writing it back sends 10 1F,
    // two bytes instead of the three of 10 00 1F. The extra parentheses are needed because
    // QCOMPARE is a macro and would split the list at its comma.
    QCOMPARE(fake.callTexts(), (QStringList{kRead + "(3,80,1,[10],2)", kWrite + "(3,80,2,[10 1F])"}));
}

// A debug write while another thread (a running MCU update) is inside a
// channel transaction must wait for it, not interleave on the bus.
void TestI2c::writeWaitsForAnotherThreadsChannelTransaction()
{
    FakeSdk fake;
    // The flags are atomic because the update thread and the GUI thread both touch them. One
    // semaphore tells the GUI thread that the read is under way, the other ends the read's wait
    // early once a write has broken in.
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    QSemaphore entered;
    QSemaphore overlapSeen;
    fake.onChannelRead = [&](unsigned char, const QByteArray &, int, unsigned char *) {
        // The flag goes up before the semaphore is released; the other way round, the GUI thread
        // could write before the flag was set and an overlap would go unseen.
        inside = true;
        entered.release();
        // Long enough for an unserialised write to arrive meanwhile; such a write
        // releases this at once, so only a correct build pays the wait.
        overlapSeen.tryAcquire(1, 300);
        // The flag drops before the callback returns, thus while the read still holds the channel,
        // so a write that waited its turn finds it false.
        inside = false;
        return 0;
    };
    fake.onChannelWrite = [&](unsigned char, const QByteArray &) {
        // This runs when the write reaches the fake. If the read is still inside its callback at
        // that moment, the two have overlapped.
        if (inside) {
            overlapped = true;
            overlapSeen.release();
        }
        return 0;
    };
    I2cPage page(fake);
    page.type("A0", "10", "5A");

    // The thread calls the channel directly, without the window, so what is tested is whether both
    // paths share one lock. Its register and value are locals of the lambda and stay valid until
    // the read returns.
    QThread *update = QThread::create([] {
        const unsigned char reg = 0x01;
        unsigned char value = 0;
        firmware::channelRead(firmware::kMcuLoaderAddress, &reg, 1, &value, 1);
    });
    update->start();
    // Without this wait the click could come before the read had begun, and the test would pass
    // without testing anything. The limit of 10 seconds keeps a read that does not start from
    // hanging the run.
    QVERIFY(entered.tryAcquire(1, 10000));
    // The click blocks the GUI thread until the read has finished, about 300 ms when the write is
    // held back properly.
    page.clickWrite();
    // The callbacks use locals of this function by reference, so the thread has to end before the
    // results are checked and those locals go away.
    QVERIFY(update->wait(10000));
    // The caller owns what QThread::create returns, and a QThread may be deleted only once it has
    // finished.
    delete update;

    QVERIFY(!overlapped);
    // The write was held back and not dropped: it still reaches the device once and reports
    // success.
    QCOMPARE(fake.count(kWrite), 1);
    QCOMPARE(page.message(), QStringLiteral("I2C Write Done"));
}

QTEST_MAIN(TestI2c)
#include "test_i2c.moc"
