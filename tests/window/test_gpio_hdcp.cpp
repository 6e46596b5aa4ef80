// The Debug page's GPIO group and TX HDCP switch against the recording fake.
#include "fake_sdk.h"
#include "test_support.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

namespace {
// These names open the entries that the fake keeps in its call log, so kGet + "(1,5,0)" is a whole
// expected entry. They also pick the call whose output or result a test scripts.
const QString kGet = QStringLiteral("AT_GPIO_Get_Param");
const QString kSet = QStringLiteral("AT_GPIO_Set_Param");

// Members are built in the order they are declared and destroyed in reverse, so the scope holding
// the fake is there before the window is built and until after it is gone. The fake is passed by
// reference and has to outlive the page, which is why the tests declare it first.
struct DebugPage {
    explicit DebugPage(FakeSdk &fake) : scope(&fake) {}

    // The pin is passed as a combo box index counted from 0, so index 5 has to be the entry for
    // GPIO5; the rows check this through the pin in the call and in the message.
    void choose(const QString &group, int pin, const QString &value)
    {
        widget<QRadioButton>(window, group.toLatin1().constData())->setChecked(true);
        widget<QComboBox>(window, "CB_GPIO_INDEX")->setCurrentIndex(pin);
        widget<QLineEdit>(window, "lineEdit_GPIO_Value")->setText(value);
    }
    // Looking the button up as QAbstractButton lets one helper press both the push buttons and the
    // HDCP radio buttons. click() runs directly connected slots before it returns, so a test can
    // compare results on its next line.
    void click(const char *button) { widget<QAbstractButton>(window, button)->click(); }
    QString value() { return widget<QLineEdit>(window, "lineEdit_GPIO_Value")->text(); }
    QString message() { return widget<QLabel>(window, "LB_Message")->text(); }

    SdkScope scope;
    MainWindow window;
};
} // namespace

// Qt Test runs a slot once for each row of the function with the same name plus _data. The slots
// here build their own fake and page inside that run, so no call log, scripted result or field
// text passes from one row to the next.
class TestGpioHdcp : public QObject {
    Q_OBJECT

private slots:
    void gpioReadShowsDecimal_data();
    void gpioReadShowsDecimal();
    void gpioWriteSendsHexLowByte_data();
    void gpioWriteSendsHexLowByte();
    void gpioFailureKeepsField_data();
    void gpioFailureKeepsField();
    void hdcpSwitchSendsEveryClick_data();
    void hdcpSwitchSendsEveryClick();
};

void TestGpioHdcp::gpioReadShowsDecimal_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<int>("pin");
    QTest::addColumn<int>("byte"); // what the device reports
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("message");
    // The byte is cleared before the call: the fake logs it as the slot passes it.
    QTest::newRow("MISC GPIO5 reads 1") << "RB_GPIO_MISC" << 5 << 1 << "(1,5,0)" << "1" << "Read GPIO5 [done]";
    // In hex this byte would show as C, so the row tells the two bases apart.
    QTest::newRow("ISO GPIO0 reads 12 as decimal") << "RB_GPIO_ISO" << 0 << 12 << "(0,0,0)" << "12"
                                                   << "Read GPIO0 [done]";
    // The largest byte: hex would give FF, and a signed byte would give -1.
    QTest::newRow("ISO GPIO13 reads 255") << "RB_GPIO_ISO" << 13 << 255 << "(0,13,0)" << "255"
                                          << "Read GPIO13 [done]";
    // Zero is a value like the others: it has to replace the old text with 0, not empty the field.
    QTest::newRow("MISC GPIO10 reads 0") << "RB_GPIO_MISC" << 10 << 0 << "(1,10,0)" << "0"
                                         << "Read GPIO10 [done]";
}

void TestGpioHdcp::gpioReadShowsDecimal()
{
    QFETCH(QString, group);
    QFETCH(int, pin);
    QFETCH(int, byte);
    QFETCH(QString, call);
    QFETCH(QString, shown);
    QFETCH(QString, message);
    FakeSdk fake;
    fake.setOutputValue<unsigned char>(kGet, static_cast<unsigned char>(byte));
    DebugPage page(fake);
    // No byte reads as "previous", so a read that left the field alone would fail the comparison
    // below.
    page.choose(group, pin, "previous");
    page.click("BN_GPIO_Read");
    // The log is not cleared after the window is built, so a single entry also shows that building
    // the window and filling the fields sent nothing.
    QCOMPARE(fake.callTexts(), QStringList{kGet + call});
    QCOMPARE(page.value(), shown);
    QCOMPARE(page.message(), message);
}

void TestGpioHdcp::gpioWriteSendsHexLowByte_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<int>("pin");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("message");
    QTest::newRow("ISO GPIO0 value 1") << "RB_GPIO_ISO" << 0 << "1" << "(0,0,1)" << "Write GPIO0 [done]";
    // The text is taken as hex and the log prints decimal: 1F is 1 * 16 + 15 = 31.
    QTest::newRow("MISC GPIO13 value 1F") << "RB_GPIO_MISC" << 13 << "1F" << "(1,13,31)" << "Write GPIO13 [done]";
    // Reading shows decimal while writing takes hex, so the text 12 stands for 12 after a read but
    // goes out as 1 * 16 + 2 = 18.
    QTest::newRow("12 as a read shows it is hex 0x12") << "RB_GPIO_ISO" << 4 << "12" << "(0,4,18)"
                                                        << "Write GPIO4 [done]";
    // 0x100 is 256, one more than a byte holds; its low 8 bits are 0, and the write still counts
    // as done.
    QTest::newRow("100 sends its low 8 bits") << "RB_GPIO_ISO" << 1 << "100" << "(0,1,0)" << "Write GPIO1 [done]";
    // 0x1A5 loses its leading 1 and leaves A5, which is 10 * 16 + 5 = 165.
    QTest::newRow("1A5 sends its low 8 bits") << "RB_GPIO_MISC" << 2 << "1A5" << "(1,2,165)"
                                              << "Write GPIO2 [done]";
    QTest::newRow("empty writes 0") << "RB_GPIO_ISO" << 3 << "" << "(0,3,0)" << "Write GPIO3 [done]";
    // Text that is not hex goes out as 0 just like an empty field, with the normal message and no
    // error.
    QTest::newRow("unparsable writes 0") << "RB_GPIO_ISO" << 3 << "high" << "(0,3,0)" << "Write GPIO3 [done]";
}

void TestGpioHdcp::gpioWriteSendsHexLowByte()
{
    QFETCH(QString, group);
    QFETCH(int, pin);
    QFETCH(QString, text);
    QFETCH(QString, call);
    QFETCH(QString, message);
    FakeSdk fake;
    DebugPage page(fake);
    page.choose(group, pin, text);
    page.click("BN_GPIO_Write");
    QCOMPARE(fake.callTexts(), QStringList{kSet + call});
    // The field keeps the typed text even where another number was sent, such as 100 sent as 0.
    QCOMPARE(page.value(), text);
    QCOMPARE(page.message(), message);
}

void TestGpioHdcp::gpioFailureKeepsField_data()
{
    QTest::addColumn<QString>("button");
    // The call scripted to fail is also the one counted, so each row checks the button against its
    // own call.
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("message");
    QTest::newRow("read") << "BN_GPIO_Read" << kGet << "Read GPIO Error";
    QTest::newRow("write") << "BN_GPIO_Write" << kSet << "Write GPIO Error";
}

void TestGpioHdcp::gpioFailureKeepsField()
{
    QFETCH(QString, button);
    QFETCH(QString, op);
    QFETCH(QString, message);
    FakeSdk fake;
    fake.willReturn(op, 1);
    // The byte is in place although the read fails: a slot that used it anyway would show 99
    // instead of 2B.
    fake.setOutputValue<unsigned char>(kGet, 99);
    DebugPage page(fake);
    // 2B is valid hex, so the write row has a proper value to send and its error can come only
    // from the result.
    page.choose("RB_GPIO_MISC", 7, "2B");
    page.click(button.toLatin1().constData());
    // One call means that the error follows the device's answer and that the slot does not try
    // again.
    QCOMPARE(fake.count(op), 1);
    QCOMPARE(page.value(), QStringLiteral("2B"));
    QCOMPARE(page.message(), message);
}

void TestGpioHdcp::hdcpSwitchSendsEveryClick_data()
{
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<int>("result"); // what the device answers: never looked at
    QTest::addColumn<QStringList>("calls");
    const QString on = QStringLiteral("AT_SetHDMI_HDCP_OnOff(1)");
    const QString off = QStringLiteral("AT_SetHDMI_HDCP_OnOff(0)");
    // Clicking a radio button that is already checked emits clicked() but not toggled(), so the
    // second call depends on the slot hanging on the click.
    QTest::newRow("On twice") << QStringList{"RB_TX_HDCP_ON", "RB_TX_HDCP_ON"} << 0 << QStringList{on, on};
    QTest::newRow("Off twice") << QStringList{"RB_TX_HDCP_OFF", "RB_TX_HDCP_OFF"} << 0 << QStringList{off, off};
    QTest::newRow("On, Off, On") << QStringList{"RB_TX_HDCP_ON", "RB_TX_HDCP_OFF", "RB_TX_HDCP_ON"} << 0
                                 << QStringList{on, off, on};
    QTest::newRow("failure shows nothing") << QStringList{"RB_TX_HDCP_OFF", "RB_TX_HDCP_ON"} << 7
                                           << QStringList{off, on};
}

void TestGpioHdcp::hdcpSwitchSendsEveryClick()
{
    QFETCH(QStringList, clicks);
    QFETCH(int, result);
    QFETCH(QStringList, calls);
    FakeSdk fake;
    // A row clicks up to three times, and the scripted result has to hold for each click.
    fake.alwaysReturn("AT_SetHDMI_HDCP_OnOff", result);
    DebugPage page(fake);
    // This text is put in after the window is built and expected back at the end, so a slot that
    // wrote success or failure to the message line would be caught.
    widget<QLabel>(page.window, "LB_Message")->setText(QStringLiteral("earlier"));
    for (const QString &button : clicks)
        page.click(button.toLatin1().constData());
    QCOMPARE(fake.callTexts(), calls);
    QCOMPARE(page.message(), QStringLiteral("earlier"));
    // The last button clicked stays checked, whatever the device said.
    QVERIFY(widget<QRadioButton>(page.window, clicks.last().toLatin1().constData())->isChecked());
}

// The macro supplies main() with the application object that widgets need. The moc output follows
// it because a class with Q_OBJECT defined in a .cpp file needs its generated code included there,
// after the class definition.
QTEST_MAIN(TestGpioHdcp)
#include "test_gpio_hdcp.moc"
