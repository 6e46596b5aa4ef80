// The identity reads that end a connect, and the maintenance slots of the
// first System page: serial number, HDCP key, reboot, restore.
#include "capture_support.h"

#include "core/device/models.h"

#include <QLineEdit>
#include <QtTest>

#include <cstring>

namespace {

// The labels that keep their old text when their own read fails. A failed version read, by
// contrast, puts its failure text into the version label.
const char *const kIdentityLabels[] = {"label_UVC_NAME", "label_IManufacturer", "label_IProduct"};

// The name must be that of an existing QLabel, as the result of findChild() is used without a test
// for null.
QString labelText(QWidget &window, const QString &name)
{
    return window.findChild<QLabel *>(name)->text();
}

// Identity outputs that a read which ran cannot leave unseen.
void scriptIdentity(FakeSdk &fake)
{
    fake.setOutput("AT_Get_Customer_Ver", "V1.02.0007");
    // The version is packed into one byte, the major number in the upper four bits and the minor
    // in the lower four: 0x21 is shown as v2.1.
    fake.setOutput("AT_System_Get_ExternalMCU_cmd", QByteArray(1, char(0x21)));
    fake.setOutput("AT_Get_UVC_Name", "LX-40 HDMI Capture");
    fake.setOutput("AT_USB_Get_iManufacturer", "Korimo");
    fake.setOutput("AT_USB_Get_iProduct", "LX-40");
}

// The SDK of a device whose version text fills the whole 256-byte buffer
// without a zero byte.
class UnterminatedVersionSdk : public FakeSdk {
public:
    // The base call comes first so that the fake records the call and supplies the result. Filling
    // the buffer afterwards replaces whatever the fake wrote, including its ending zero.
    int AT_Get_Customer_Ver(char *buf) override
    {
        const int result = FakeSdk::AT_Get_Customer_Ver(buf);
        std::memset(buf, 'A', 256);
        return result;
    }
};

} // namespace

// Covers two groups of SDK calls. The identity reads run as part of a connect, so those tests
// script the fake, connect, and then look at the labels. The maintenance buttons are clicked
// directly, and their tests compare the recorded calls, the fields and the message. The second
// argument of WindowOnFake says whether the window starts out connected.
class TestIdentity : public QObject {
    Q_OBJECT

private slots:
    void readsFollowOpenPortInOrder();
    void mcuVersion_data();
    void mcuVersion();
    void mcuInItsBootLoaderShowsSo();
    void captureVersion_data();
    void captureVersion();
    void versionFillingTheBufferEndsThere();
    void failureTexts_data();
    void failureTexts();
    void stringDecoding_data();
    void stringDecoding();

    void serialNumberRead_data();
    void serialNumberRead();
    void serialNumberSet_data();
    void serialNumberSet();
    void hdcpKeyBurn_data();
    void hdcpKeyBurn();
    void cancelledHdcpKeyDialogDoesNothing();
    void reboot_data();
    void reboot();
    void restore_data();
    void restore();
};

void TestIdentity::readsFollowOpenPortInOrder()
{
    // Started unconnected, so the outputs can be scripted before connect() triggers the reads.
    WindowOnFake w(0, false);
    scriptIdentity(w.fake);
    w.connect();
    const device::Model &model = device::models()[0];
    // The complete list is compared, which fixes the order as well as the set of calls: the port
    // is opened first and the five reads follow. The vendor and product IDs come from the first
    // entry of the model table.
    QCOMPARE(w.fake.callTexts(),
             (QStringList{"initialize()", QStringLiteral("setDevice(0,0,%1,%2)").arg(model.vendorId).arg(model.productId),
                          "openPort()", "AT_Get_Customer_Ver()", "AT_System_Get_ExternalMCU_cmd(3,13,1,[02],1)",
                          "AT_Get_UVC_Name(100,0)", "AT_USB_Get_iManufacturer(64)", "AT_USB_Get_iProduct(64)"}));
    QCOMPARE(labelText(w.window, "lb_FW_VER_KM"), QStringLiteral("V1.02.0007"));
    QCOMPARE(labelText(w.window, "lb_Main_VER_KM"), QStringLiteral("v2.1"));
    QCOMPARE(labelText(w.window, "label_UVC_NAME"), QStringLiteral("LX-40 HDMI Capture"));
    QCOMPARE(labelText(w.window, "label_IManufacturer"), QStringLiteral("Korimo"));
    QCOMPARE(labelText(w.window, "label_IProduct"), QStringLiteral("LX-40"));
    QCOMPARE(messageOf(w.window), QStringLiteral("Device Connected"));
}

void TestIdentity::mcuVersion_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("byte");
    QTest::addColumn<QString>("shown");
    QTest::newRow("0x13 is v1.3") << 0 << 0x13 << "v1.3";
    // Each half of the byte is shown as a decimal number: 0xA5 has 10 in the upper four bits and 5
    // in the lower four, hence v10.5 and not vA.5.
    QTest::newRow("0xA5 is v10.5") << 0 << 0xA5 << "v10.5";
    QTest::newRow("0x00 is v0.0") << 0 << 0x00 << "v0.0";
    QTest::newRow("0xF0 is v15.0") << 0 << 0xF0 << "v15.0";
    // The buffer holds a plausible byte: a failed read must not take it.
    QTest::newRow("failed read is v15.15") << 1 << 0x13 << "v15.15";
}

void TestIdentity::mcuVersion()
{
    QFETCH(int, result);
    QFETCH(int, byte);
    QFETCH(QString, shown);
    WindowOnFake w(0, false);
    w.fake.setOutput("AT_System_Get_ExternalMCU_cmd", QByteArray(1, char(byte)));
    // A failed read: the MCU answers at neither address.
    w.fake.alwaysReturn("AT_System_Get_ExternalMCU_cmd", result);
    w.connect();
    // A failed read asks whether the boot loader answers instead.
    QStringList reads{"AT_System_Get_ExternalMCU_cmd(3,13,1,[02],1)"};
    // The second read goes to 67, which is 0x43, in place of 13. A successful first read must not
    // cause it.
    if (result != 0)
        reads << "AT_System_Get_ExternalMCU_cmd(3,67,1,[00],1)";
    QCOMPARE(w.fake.callTexts().filter("ExternalMCU"), reads);
    QCOMPARE(labelText(w.window, "lb_Main_VER_KM"), shown);
}

void TestIdentity::mcuInItsBootLoaderShowsSo()
{
    // Silent as an application, answering as a boot loader: the state an
    // update that stopped half way leaves.
    WindowOnFake w(0, false);
    // The first argument is the address that the recorded calls show in decimal. Any address but
    // 0x43 (67) fails here, so the normal read gets no answer and the boot loader read does.
    w.fake.onChannelRead = [](unsigned char address, const QByteArray &, int, unsigned char *buffer) {
        if (address != 0x43)
            return 1;
        *buffer = 0x32;
        return 0;
    };
    w.connect();
    // The byte 0x32 would be v3.2 if it were taken for a version. The label has to name the state
    // instead.
    QCOMPARE(labelText(w.window, "lb_Main_VER_KM"), QStringLiteral("boot loader"));
}

void TestIdentity::captureVersion_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("shown");
    QTest::newRow("version text") << QByteArray("V1.02.0007") << 0 << "V1.02.0007";
    QTest::newRow("UTF-8") << QStringLiteral("V2 \u2013 \u00fc").toUtf8() << 0 << QStringLiteral("V2 \u2013 \u00fc");
    QTest::newRow("empty text") << QByteArray() << 0 << "";
    // 255 characters and the ending zero fill the 256-byte buffer exactly.
    QTest::newRow("longest text the buffer holds") << QByteArray(255, 'v') << 0 << QString(255, QLatin1Char('v'));
    // A good text is scripted along with the failing result, so showing the buffer without
    // checking the result would fail this row.
    QTest::newRow("refused") << QByteArray("V1.02.0007") << 3 << "Get Capture Version [fail]";
}

void TestIdentity::captureVersion()
{
    QFETCH(QByteArray, text);
    QFETCH(int, result);
    QFETCH(QString, shown);
    WindowOnFake w(0, false);
    w.fake.setOutput("AT_Get_Customer_Ver", text);
    w.fake.willReturn("AT_Get_Customer_Ver", result);
    w.fake.setOutput("AT_System_Get_ExternalMCU_cmd", QByteArray(1, char(0x13)));
    w.connect();
    QCOMPARE(labelText(w.window, "lb_FW_VER_KM"), shown);
    // The MCU version is read whatever the capture version read gave.
    QCOMPARE(labelText(w.window, "lb_Main_VER_KM"), QStringLiteral("v1.3"));
}

void TestIdentity::versionFillingTheBufferEndsThere()
{
    // Put together by hand because the fake is a subclass. The fake and its scope come before the
    // window and so outlive it.
    UnterminatedVersionSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    clickButton(window, "BN_Connect");
    // Exactly 256 characters: with no zero byte to stop at, the end of the buffer has to end the
    // text.
    QCOMPARE(labelText(window, "lb_FW_VER_KM"), QString(256, QLatin1Char('A')));
}

void TestIdentity::failureTexts_data()
{
    QTest::addColumn<QStringList>("failing");
    // The text expected in lb_FW_VER_KM. The version label also shows failures of the later reads,
    // so a failed UVC name read replaces a version that was read correctly.
    QTest::addColumn<QString>("fwLabel");
    // The identity labels that must still show what they held before the connect.
    QTest::addColumn<QStringList>("kept");
    QTest::newRow("capture version") << QStringList{"AT_Get_Customer_Ver"} << "Get Capture Version [fail]"
                                     << QStringList();
    QTest::newRow("UVC name after a good version")
        << QStringList{"AT_Get_UVC_Name"} << "Get UVC name [fail]" << QStringList{"label_UVC_NAME"};
    QTest::newRow("manufacturer") << QStringList{"AT_USB_Get_iManufacturer"} << "Get iManufacturer [fail]"
                                  << QStringList{"label_IManufacturer"};
    QTest::newRow("product") << QStringList{"AT_USB_Get_iProduct"} << "Get iProduct [fail]"
                             << QStringList{"label_IProduct"};
    QTest::newRow("version and UVC name: the last failure stays")
        << QStringList{"AT_Get_Customer_Ver", "AT_Get_UVC_Name"} << "Get UVC name [fail]"
        << QStringList{"label_UVC_NAME"};
    // The reads run in the order version, UVC name, manufacturer, product. Each failure overwrites
    // the text of the one before, so the product's text remains.
    QTest::newRow("all four")
        << QStringList{"AT_Get_Customer_Ver", "AT_Get_UVC_Name", "AT_USB_Get_iManufacturer", "AT_USB_Get_iProduct"}
        << "Get iProduct [fail]" << QStringList{"label_UVC_NAME", "label_IManufacturer", "label_IProduct"};
}

void TestIdentity::failureTexts()
{
    QFETCH(QStringList, failing);
    QFETCH(QString, fwLabel);
    QFETCH(QStringList, kept);
    WindowOnFake w(0, false);
    scriptIdentity(w.fake);
    // The value is negative because the manufacturer and product reads return a length: a positive
    // number would be taken for a successful read.
    for (const QString &op : failing)
        w.fake.willReturn(op, -1);
    // The labels get a known text before the connect, so a label that was left alone can be told
    // from one that was cleared.
    for (const char *name : kIdentityLabels)
        widget<QLabel>(w.window, name)->setText(QStringLiteral("before"));
    w.connect();

    QCOMPARE(labelText(w.window, "lb_FW_VER_KM"), fwLabel);
    const QHash<QString, QString> read{{"label_UVC_NAME", "LX-40 HDMI Capture"},
                                       {"label_IManufacturer", "Korimo"},
                                       {"label_IProduct", "LX-40"}};
    for (const char *name : kIdentityLabels) {
        const QString label = QString::fromLatin1(name);
        QCOMPARE(labelText(w.window, label), kept.contains(label) ? QStringLiteral("before") : read.value(label));
    }
    // A failure stops neither the next read nor the connect.
    QCOMPARE(labelText(w.window, "lb_Main_VER_KM"), QStringLiteral("v2.1"));
    QCOMPARE(w.fake.count("AT_USB_Get_iProduct"), 1);
    QCOMPARE(messageOf(w.window), QStringLiteral("Device Connected"));
    w.fake.clearCalls();
    clickButton(w.window, "BN_Connect");
    QCOMPARE(w.fake.callTexts(), QStringList()); // connected: the same IDs again do nothing
}

void TestIdentity::stringDecoding_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("bytes");
    // For the manufacturer and the product, this is the length of the text, and 0 is an empty
    // text. For the UVC name, 0 means success and the text ends at a zero byte or at the end of
    // the buffer.
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("shown");
    // The single byte 0xE9 is not valid UTF-8 at this place, so the expected letter comes out only
    // if the name is decoded as Latin-1.
    QTest::newRow("UVC name in Latin-1") << "AT_Get_UVC_Name" << QByteArray("Caf\xE9 Capture") << 0
                                         << "label_UVC_NAME" << QStringLiteral("Caf\u00e9 Capture");
    QTest::newRow("UVC name filling the buffer") << "AT_Get_UVC_Name" << QByteArray(100, 'N') << 0
                                                 << "label_UVC_NAME" << QString(100, QLatin1Char('N'));
    QTest::newRow("manufacturer of length 0") << "AT_USB_Get_iManufacturer" << QByteArray("Korimo") << 0
                                              << "label_IManufacturer" << "";
    QTest::newRow("manufacturer cut at its length")
        << "AT_USB_Get_iManufacturer" << QByteArray("Korimo") << 3 << "label_IManufacturer" << "Kor";
    // The size is passed explicitly, as QByteArray would otherwise stop at the zero byte and the
    // test would script just "Kor". Of the 7 bytes reported, the text takes the 3 before the zero.
    QTest::newRow("manufacturer cut at a zero byte")
        << "AT_USB_Get_iManufacturer" << QByteArray("Kor\0imo", 7) << 7 << "label_IManufacturer" << "Kor";
    // The reported 500 is larger than the 64 bytes asked for. The length must be limited to the
    // buffer, where the text then ends at its zero byte after 6 letters.
    QTest::newRow("manufacturer length past the buffer")
        << "AT_USB_Get_iManufacturer" << QByteArray("Korimo") << 500 << "label_IManufacturer" << "Korimo";
    QTest::newRow("manufacturer in Latin-1") << "AT_USB_Get_iManufacturer" << QByteArray("M\xFCller") << 6
                                             << "label_IManufacturer" << QStringLiteral("M\u00fcller");
    QTest::newRow("product cut at its length")
        << "AT_USB_Get_iProduct" << QByteArray("LX-40 Pro") << 5 << "label_IProduct" << "LX-40";
    // The SDK is told 64 bytes: what it writes ends there.
    QTest::newRow("product filling its 64 bytes")
        << "AT_USB_Get_iProduct" << QByteArray(100, 'P') << 100 << "label_IProduct" << QString(64, QLatin1Char('P'));
}

void TestIdentity::stringDecoding()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, bytes);
    QFETCH(int, result);
    QFETCH(QString, label);
    QFETCH(QString, shown);
    WindowOnFake w(0, false);
    scriptIdentity(w.fake);
    // This comes after scriptIdentity() so that it replaces the default output for the one read
    // under test.
    w.fake.setOutput(op, bytes);
    w.fake.willReturn(op, result);
    w.connect();
    QCOMPARE(labelText(w.window, label), shown);
    // A failure would put its text into the version label, so this also shows that results such as
    // 3 or 500 are not taken for errors.
    QCOMPARE(labelText(w.window, "lb_FW_VER_KM"), QStringLiteral("V1.02.0007"));
}

void TestIdentity::serialNumberRead_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("message");
    QTest::newRow("not connected: nothing") << false << QByteArray("SN-0001") << 0 << "typed" << "earlier";
    QTest::newRow("serial number") << true << QByteArray("SN-0001") << 0 << "SN-0001" << "earlier";
    // The buffer passed to the SDK has 100 bytes, but the field gets the first 16 characters: A to
    // P out of A to V.
    QTest::newRow("longer than 16: the first 16")
        << true << QByteArray("ABCDEFGHIJKLMNOPQRSTUV") << 0 << "ABCDEFGHIJKLMNOP" << "earlier";
    QTest::newRow("filling the buffer") << true << QByteArray(100, 'S') << 0 << QString(16, QLatin1Char('S'))
                                        << "earlier";
    // The literal is split because a hexadecimal escape takes in all the hex digits that follow:
    // the "1" would otherwise become part of the escape.
    QTest::newRow("Latin-1") << true << QByteArray("N\xBA" "1") << 0 << QStringLiteral("N\u00ba1") << "earlier";
    QTest::newRow("refused: the field keeps its text")
        << true << QByteArray("SN-0001") << 4 << "typed" << "Read Serial Number...[fail]";
}

void TestIdentity::serialNumberRead()
{
    QFETCH(bool, connected);
    QFETCH(QByteArray, serial);
    QFETCH(int, result);
    QFETCH(QString, field);
    QFETCH(QString, message);
    WindowOnFake w(0, connected);
    // Drops the calls made by connecting, so that the comparison sees just what the button causes.
    w.fake.clearCalls();
    w.fake.setOutput("AT_USB_Get_SerialNum", serial);
    w.fake.willReturn("AT_USB_Get_SerialNum", result);
    widget<QLineEdit>(w.window, "lineEdit_SN")->setText(QStringLiteral("typed"));
    widget<QLabel>(w.window, "LB_Message")->setText(QStringLiteral("earlier"));
    clickButton(w.window, "BN_SN_Read");
    // Without a connection the button makes no call at all, although a serial number is scripted
    // and would be returned.
    QCOMPARE(w.fake.callTexts(), connected ? QStringList{"AT_USB_Get_SerialNum(100,0)"} : QStringList());
    QCOMPARE(widget<QLineEdit>(w.window, "lineEdit_SN")->text(), field);
    QCOMPARE(messageOf(w.window), message);
}

void TestIdentity::serialNumberSet_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("message");
    // All 8 characters are sent, blanks (0x20) included. A field of nothing but blanks counts as
    // empty, as a later row shows, so blanks matter for that decision but are not trimmed from
    // what is sent.
    QTest::newRow("blanks at the ends are sent")
        << "  AB12  " << 0 << QStringList{"AT_USB_Set_SerialNum([20 20 41 42 31 32 20 20],8)"}
        << "Set Serial Number...[OK]";
    // The device reads its serial number back as Latin-1 bytes: anything
    // beyond printable ASCII would come back as other characters.
    QTest::newRow("not ASCII: nothing sent") << QStringLiteral("\u00c4-1") << 0 << QStringList()
                                             << "Set Serial Number...[fail]";
    QTest::newRow("a tab inside: nothing sent") << QStringLiteral("AB\tC") << 0 << QStringList()
                                                << "Set Serial Number...[fail]";
    QTest::newRow("a control byte: nothing sent") << QStringLiteral("AB\x01") << 0 << QStringList()
                                                  << "Set Serial Number...[fail]";
    // Includes both ends of the accepted range, the blank (0x20) and the tilde (0x7E), and has 16
    // characters, the same number that a read puts into the field.
    QTest::newRow("16 printable ASCII characters")
        << QStringLiteral("~ !Az09-_.:/#+@}") << 0
        << QStringList{"AT_USB_Set_SerialNum([7E 20 21 41 7A 30 39 2D 5F 2E 3A 2F 23 2B 40 7D],16)"}
        << "Set Serial Number...[OK]";
    // Here the device is called and refuses. The message is the same as for text that is rejected
    // before sending, so the list of calls is what tells the two apart.
    QTest::newRow("refused") << "SN1" << 2 << QStringList{"AT_USB_Set_SerialNum([53 4E 31],3)"}
                             << "Set Serial Number...[fail]";
    QTest::newRow("blanks only: nothing") << "   " << 0 << QStringList() << "earlier";
    QTest::newRow("empty: nothing") << "" << 0 << QStringList() << "earlier";
}

void TestIdentity::serialNumberSet()
{
    QFETCH(QString, field);
    QFETCH(int, result);
    QFETCH(QStringList, calls);
    QFETCH(QString, message);
    // Not connected: Set does not ask.
    WindowOnFake w(0, false);
    w.fake.willReturn("AT_USB_Set_SerialNum", result);
    widget<QLineEdit>(w.window, "lineEdit_SN")->setText(field);
    widget<QLabel>(w.window, "LB_Message")->setText(QStringLiteral("earlier"));
    clickButton(w.window, "BN_SN_Set");
    QCOMPARE(w.fake.callTexts(), calls);
    QCOMPARE(messageOf(w.window), message);
    // The field keeps what was typed in every row, whether the text was sent, refused or ignored.
    QCOMPARE(widget<QLineEdit>(w.window, "lineEdit_SN")->text(), field);
}

void TestIdentity::hdcpKeyBurn_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("message");
    QTest::newRow("burnt") << 0 << "Burn HDCP...[OK]";
    QTest::newRow("refused") << 7 << "Burn HDCP...[Fail]";
}

void TestIdentity::hdcpKeyBurn()
{
    QFETCH(int, result);
    QFETCH(QString, message);
    WindowOnFake w(0, false);
    // The file name contains a non-ASCII letter, so the comparisons below also show that the path
    // reaches the field and the SDK call undamaged.
    const QString path = writeFile(w.dir, QStringLiteral("schl\u00fcssel.bin"), QByteArray(288, char(0xCC)));
    w.fake.willReturn("burnHDCP", result);

    DialogAnswerer answerer;
    answerer.answerFileDialog(path);
    clickButton(w.window, "BN_Browse_Key");
    QVERIFY(answerer.answered());
    QCOMPARE(answerer.title(), QStringLiteral("Load HDCP Key File"));
    QCOMPARE(widget<QLineEdit>(w.window, "lineEdit_KeyPath")->text(), path);
    QCOMPARE(w.fake.callTexts(), QStringList{QStringLiteral("burnHDCP(%1)").arg(path)});
    QCOMPARE(messageOf(w.window), message);
}

void TestIdentity::cancelledHdcpKeyDialogDoesNothing()
{
    WindowOnFake w(0, false);
    widget<QLineEdit>(w.window, "lineEdit_KeyPath")->setText(QStringLiteral("previous"));
    widget<QLabel>(w.window, "LB_Message")->setText(QStringLiteral("earlier"));
    // Set up before the click, since the debug line is written while the click is being handled.
    DebugCapture debug;
    DialogAnswerer answerer;
    answerer.answerFileDialog(QString());
    clickButton(w.window, "BN_Browse_Key");
    QVERIFY(answerer.answered());
    QCOMPARE(debug.lines(), QStringList{QStringLiteral("empty")});
    // An empty path must not reach burnHDCP(), and the path of an earlier key file stays in the
    // field.
    QCOMPARE(w.fake.callTexts(), QStringList());
    QCOMPARE(widget<QLineEdit>(w.window, "lineEdit_KeyPath")->text(), QStringLiteral("previous"));
    QCOMPARE(messageOf(w.window), QStringLiteral("earlier"));
}

void TestIdentity::reboot_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("result");
    QTest::newRow("connected") << true << 0;
    // Changes both conditions at once: the call is expected without a connection, and a refusal is
    // expected to leave the message alone.
    QTest::newRow("not connected, refused") << false << 5;
}

void TestIdentity::reboot()
{
    QFETCH(bool, connected);
    QFETCH(int, result);
    WindowOnFake w(0, connected);
    w.fake.clearCalls();
    w.fake.willReturn("AT_Set_System_Reboot", result);
    widget<QLabel>(w.window, "LB_Message")->setText(QStringLiteral("earlier"));
    clickButton(w.window, "BN_Apply_Reboot");
    // The same single call in both rows: unlike the serial number read, a reboot does not depend
    // on the connection.
    QCOMPARE(w.fake.callTexts(), QStringList{"AT_Set_System_Reboot()"});
    QCOMPARE(messageOf(w.window), QStringLiteral("earlier"));

    // The connected flag is as it was: a serial number read asks the device only when connected.
    w.fake.clearCalls();
    // The connected flag is checked from outside by a button that depends on it: one read if the
    // window still counts as connected, none if it does not.
    clickButton(w.window, "BN_SN_Read");
    QCOMPARE(w.fake.count("AT_USB_Get_SerialNum"), connected ? 1 : 0);
}

void TestIdentity::restore_data()
{
    QTest::addColumn<int>("result");
    QTest::newRow("restored") << 0;
    QTest::newRow("refused") << 9;
}

void TestIdentity::restore()
{
    QFETCH(int, result);
    WindowOnFake w(0, false);
    w.fake.willReturn("AT_RestoreToDefault", result);
    clickButton(w.window, "BN_Apply_Reset");
    QCOMPARE(w.fake.callTexts(), QStringList{"AT_RestoreToDefault()"});
    // Both rows expect this text, so the message tells that the command was given and not how the
    // device answered it.
    QCOMPARE(messageOf(w.window), QStringLiteral("Restore to default"));
}

// Creates the QApplication and runs the private slots in the order of their declaration. The moc
// file included after it holds the code for the Q_OBJECT class defined in this source file.
QTEST_MAIN(TestIdentity)
#include "test_identity.moc"
