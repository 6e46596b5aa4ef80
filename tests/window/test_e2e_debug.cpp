// End to end on the simulated device, through the real binding: the Debug
// page's I2C group writes the board's EEPROM (7-bit 0x50, typed as A0) and
// reads it back.
#include "test_support.h"

#include "simulator/sim_control.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

namespace {
// Copies the bytes with an explicit length, so zero bytes inside the data do not end the copy
// early.
QByteArray toBytes(const sim::Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

struct DebugPage {
    // Does not connect, so a test can also use the page without a device connection.
    DebugPage() : scope(nullptr) {}

    // Reports the result instead of checking it here, so the caller's QVERIFY can end the test at
    // once.
    bool connect()
    {
        widget<QPushButton>(window, "BN_Connect")->click();
        return message() == QStringLiteral("Device Connected");
    }
    // Only fills the three fields, replacing what they held; nothing is sent until clickRead() or
    // clickWrite().
    void type(const QString &address, const QString &reg, const QString &value)
    {
        widget<QLineEdit>(window, "lineEdit_I2C_Addr")->setText(address);
        widget<QLineEdit>(window, "lineEdit_I2C_Reg")->setText(reg);
        widget<QLineEdit>(window, "lineEdit_I2C_Value")->setText(value);
    }
    void readSize(const QString &button)
    {
        // An empty name leaves the size buttons as they are, which is how a row tests the page's
        // initial state. The temporary Latin-1 copy lives until the end of the whole statement, so
        // the pointer stays valid during the lookup.
        if (!button.isEmpty())
            widget<QRadioButton>(window, button.toLatin1().constData())->setChecked(true);
    }
    void clickRead() { widget<QPushButton>(window, "BN_I2C_Read")->click(); }
    void clickWrite() { widget<QPushButton>(window, "BN_I2C_Write")->click(); }
    QString value() { return widget<QLineEdit>(window, "lineEdit_I2C_Value")->text(); }
    QString message() { return widget<QLabel>(window, "LB_Message")->text(); }

    // Members are built in the order they are declared and destroyed in reverse, so the binding is
    // in place before the window exists and outlasts it. Swapping these two lines would break
    // that.
    SdkScope scope; // the library binding, fresh connection state
    MainWindow window;
};
} // namespace

class TestE2eDebug : public QObject {
    Q_OBJECT

private slots:
    void init();
    void writtenBytesReadBack_data();
    void writtenBytesReadBack();
    void readsWhatTheBoardHolds();
    void failedWriteChangesNothing();
    void nothingAnswersElsewhere();
    void notConnectedIsAnError();
};

// Runs before each data row as well as each plain test, so no row sees the bytes an earlier row
// wrote.
void TestE2eDebug::init()
{
    sim::setLatencies(sim::Latencies::zero());
    sim::reset();
}

void TestE2eDebug::writtenBytesReadBack_data()
{
    QTest::addColumn<QString>("reg");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("sizeButton"); // empty: none checked, as at start
    QTest::addColumn<QString>("shown");
    // The same place as the typed register, as a number: "40" in the field is 0x40 here.
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("stored"); // the EEPROM from offset on, written or not
    QTest::newRow("1 byte, no size chosen") << "40" << "3C" << "" << "3C" << 0x40 << QByteArray::fromHex("3C");
    // Starts at an odd address and spans 0x41 and 0x42, so both the order of the bytes and their
    // position are checked.
    QTest::newRow("2 bytes") << "41" << "A55A" << "RB_I2C_Read_2B" << "A55A" << 0x41 << QByteArray::fromHex("A55A");
    QTest::newRow("4 bytes") << "80" << "5AC3A53C" << "RB_I2C_Read_4B" << "5AC3A53C" << 0x80
                             << QByteArray::fromHex("5AC3A53C");
    // Leading zeros are not sent: two bytes go out, the third stays erased.
    QTest::newRow("00ABCD writes 2 bytes") << "90" << "00ABCD" << "RB_I2C_Read_3B" << "ABCDFF" << 0x90
                                           << QByteArray::fromHex("ABCDFF");
}

void TestE2eDebug::writtenBytesReadBack()
{
    QFETCH(QString, reg);
    QFETCH(QString, value);
    QFETCH(QString, sizeButton);
    QFETCH(QString, shown);
    QFETCH(int, offset);
    QFETCH(QByteArray, stored);
    DebugPage page;
    QVERIFY(page.connect());
    // The snapshot is taken before the write and only the row's bytes are replaced in it.
    // Comparing the whole memory afterwards therefore also catches a write that reaches beyond its
    // range.
    QByteArray expected = toBytes(sim::eeprom());
    // Old and new part have the same length, so the bytes after them keep their offsets.
    expected.replace(offset, stored.size(), stored);

    page.type("A0", reg, value);
    page.clickWrite();
    QCOMPARE(page.message(), QStringLiteral("I2C Write Done"));
    // Hex with spaces makes a mismatch readable in the test log.
    QCOMPARE(toBytes(sim::eeprom()).toHex(' '), expected.toHex(' '));

    // The value field is emptied so that the text checked below can only come from the read.
    page.type("A0", reg, QString());
    page.readSize(sizeButton);
    page.clickRead();
    QCOMPARE(page.value(), shown);
    QCOMPARE(page.message(), QStringLiteral("I2C Write Done")); // a good read shows no message
}

void TestE2eDebug::readsWhatTheBoardHolds()
{
    DebugPage page;
    QVERIFY(page.connect());
    const sim::Bytes eeprom = sim::eeprom();
    // The end of the range is not included, so this takes the four bytes 0x20 to 0x23, matching
    // the 4-byte size chosen below.
    const QByteArray held = toBytes(sim::Bytes(eeprom.begin() + 0x20, eeprom.begin() + 0x24));
    // toHex() gives lower case, while the page shows upper case.
    const QString expected = QString::fromLatin1(held.toHex()).toUpper();
    QVERIFY(expected != QStringLiteral("FFFFFFFF")); // the fixture is not erased bytes
    // The 77 is a leftover value that the read must replace.
    page.type("A1", "20", "77"); // the low address bit is dropped: still the EEPROM
    page.readSize("RB_I2C_Read_4B");
    page.clickRead();
    QCOMPARE(page.value(), expected);
}

void TestE2eDebug::failedWriteChangesNothing()
{
    DebugPage page;
    QVERIFY(page.connect());
    const sim::Bytes before = sim::eeprom();
    // Set after the connect, so that the connect itself runs without the fault.
    QVERIFY(sim::failCall("AT_System_Send_ExternalMCU_cmd"));
    page.type("A0", "40", "3C");
    page.clickWrite();
    QCOMPARE(page.message(), QStringLiteral("I2C Error"));
    QVERIFY(sim::eeprom() == before);
}

void TestE2eDebug::nothingAnswersElsewhere()
{
    DebugPage page;
    QVERIFY(page.connect());
    const sim::Bytes before = sim::eeprom();
    // A2 without its low bit is 7-bit address 0x51, one above the EEPROM's 0x50, where no device
    // answers.
    page.type("A2", "40", "3C");
    page.clickWrite();
    QCOMPARE(page.message(), QStringLiteral("I2C Error"));
    page.clickRead();
    QCOMPARE(page.message(), QStringLiteral("I2C Error"));
    // A failed read must leave the typed value in place rather than clear it or show bytes that
    // were never received.
    QCOMPARE(page.value(), QStringLiteral("3C"));
    QVERIFY(sim::eeprom() == before);
}

void TestE2eDebug::notConnectedIsAnError()
{
    DebugPage page;
    // page.connect() is left out on purpose, and the memory is read straight from the simulator,
    // which needs no connection.
    const sim::Bytes before = sim::eeprom();
    page.type("A0", "40", "3C");
    page.clickWrite();
    QCOMPARE(page.message(), QStringLiteral("I2C Error"));
    page.clickRead();
    QCOMPARE(page.message(), QStringLiteral("I2C Error"));
    QCOMPARE(page.value(), QStringLiteral("3C"));
    QVERIFY(sim::eeprom() == before);
}

QTEST_MAIN(TestE2eDebug)
#include "test_e2e_debug.moc"
