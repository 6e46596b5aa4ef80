// The Video Ctrl page: input switch, RX hot-plug and the video status read.
#include "fake_sdk.h"
#include "test_support.h"

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QtTest>

#include <cstdint>

namespace {
// In the order the page reads them. The order is part of the test: readShowsEverything compares
// the whole call list, and readStopsAtFailure picks the failing call by position and expects
// exactly the calls up to it.
const QStringList kGetters{"AT_Get_Current_Input_Source", "AT_HdmiTX_Get_HPD_Status", "AT_UVC_Get_Output_Timing",
                           "AT_UVC_Get_VideoFormat", "AT_Get_RX_TX_HDCP_Version"};

// The raw codes a device reports for one read of the page. script() turns them into the getters'
// output buffers, and the data rows pair them with the texts the page should show.
struct VideoState {
    // The rows show 0 as HDMI and both 1 and 2 as DP.
    int source;
    // Just the value 1 appears as "Active"; the rows expect "None" for 0 and for 2.
    int hotPlug;
    // The rate is in hundredths and its fraction is cut off, not rounded: 5994 appears as 59, and
    // 99 as 0.
    quint32 width, height, rateX100;
    // 1 appears as NV12, 4 as YUYV and 8 as MJPEG; the rows for 0 and 9 expect "N/A".
    int format;
    // One coding serves both directions: 0 is "No HDCP", 1 is "HDCP1.3/1.4", 2 is "HDCP2.2/2.3"
    // and 3 is "HDCP OFF". For TX, codes 1 and 2 also select the "on" button, 0 and 3 the "off"
    // button.
    int rxHdcp, txHdcp;
};

// Each output has the width its getter writes: one byte for the source and the format, an int for
// the hot-plug state. A change of a type here changes how many bytes reach the caller.
void script(FakeSdk &fake, const VideoState &s)
{
    fake.setOutputValue<unsigned char>("AT_Get_Current_Input_Source", (unsigned char)s.source);
    fake.setOutputValue<int>("AT_HdmiTX_Get_HPD_Status", s.hotPlug);
    // The timing leaves the getter as three consecutive 32-bit values in the order width, height,
    // rate; the array gives exactly that layout, 12 bytes in all.
    const std::uint32_t timing[3] = {s.width, s.height, s.rateX100};
    fake.setOutput("AT_UVC_Get_Output_Timing", QByteArray(reinterpret_cast<const char *>(timing), sizeof timing));
    fake.setOutputValue<unsigned char>("AT_UVC_Get_VideoFormat", (unsigned char)s.format);
    QByteArray versions;
    // RX comes first, TX second, one byte each. Swapping them would exchange the two HDCP labels.
    versions.append(char(s.rxHdcp)).append(char(s.txHdcp));
    fake.setOutput("AT_Get_RX_TX_HDCP_Version", versions);
}

// Which of a pair of radio buttons is checked: its name, "none" or "both".
QString checkedOf(MainWindow &window, const char *first, const char *firstName, const char *second,
                  const char *secondName)
{
    // Both buttons are read before deciding, so a page that leaves two checked is reported as
    // "both" and not hidden behind the first one.
    const bool a = widget<QRadioButton>(window, first)->isChecked();
    const bool b = widget<QRadioButton>(window, second)->isChecked();
    if (a && b)
        return QStringLiteral("both");
    if (a)
        return QString::fromLatin1(firstName);
    if (b)
        return QString::fromLatin1(secondName);
    return QStringLiteral("none");
}

// What the page shows, in the order the read fills it, ending with the Debug page's TX HDCP buttons.
QStringList shown(MainWindow &window)
{
    // The positions matter: readShowsEverything uses entry 0 for the input source and entry 6 for
    // the TX HDCP buttons, and the page columns in the data rows follow the same order.
    return {checkedOf(window, "RB_Src_HDMI", "HDMI", "RB_Src_DP", "DP"),
            widget<QLabel>(window, "label_TX_HPD")->text(),
            widget<QLabel>(window, "label_TX_UVC_Format")->text(),
            widget<QLabel>(window, "label_TX_OutputTimming")->text(),
            widget<QLabel>(window, "label_RX_HDCP")->text(),
            widget<QLabel>(window, "label_TX_HDCP")->text(),
            checkedOf(window, "RB_TX_HDCP_ON", "on", "RB_TX_HDCP_OFF", "off")};
}

QString message(MainWindow &window) { return widget<QLabel>(window, "LB_Message")->text(); }

// A click where a radio button takes it: on its indicator, at the left.
void clickRadio(QRadioButton *button)
{
    // By default QTest clicks the centre. In a wide button with a short text that point lies
    // outside the area a radio button reacts to, and the click would be lost.
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(6, button->height() / 2));
}
} // namespace

// Needed for VideoState to travel through addColumn and QFETCH. It stands outside the unnamed
// namespace because the macro specialises a Qt template, which has to happen at global scope.
Q_DECLARE_METATYPE(VideoState)

class TestVideo : public QObject {
    Q_OBJECT

private slots:
    // QtTest finds the rows by name: a function with the suffix _data runs first, then its partner
    // once per row.
    void switchInputOncePerClick_data();
    void switchInputOncePerClick();
    void rxHotPlugOncePerClick_data();
    void rxHotPlugOncePerClick();
    void otherSenderSendsNothing();

    void readShowsEverything_data();
    void readShowsEverything();
    void readStopsAtFailure_data();
    void readStopsAtFailure();
};

void TestVideo::switchInputOncePerClick_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("call");
    QTest::newRow("HDMI") << "RB_Src_HDMI" << 0 << "AT_Input_Source_Switch(0)";
    QTest::newRow("DP") << "RB_Src_DP" << 0 << "AT_Input_Source_Switch(1)";
    // A nonzero result changes nothing in what is expected: the same call is sent and no message
    // appears.
    QTest::newRow("DP refused by the device") << "RB_Src_DP" << 4 << "AT_Input_Source_Switch(1)";
}

void TestVideo::switchInputOncePerClick()
{
    QFETCH(QString, button);
    QFETCH(int, result);
    QFETCH(QString, call);
    // The order of these declarations matters at the end of the test: the window is destroyed
    // first, then the scope, then the fake, so the window never outlives the SDK it talks to.
    FakeSdk fake;
    SdkScope scope(&fake);
    fake.alwaysReturn("AT_Input_Source_Switch", result);
    MainWindow window;
    // A marker text. Comparing it at the end catches a handler that writes a message and also one
    // that clears it.
    widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier"));
    auto *radio = window.findChild<QRadioButton *>(button);
    QVERIFY(radio);

    clickRadio(radio);
    // Holds for the refused row too: the button stays checked although the device returned 4.
    QVERIFY(radio->isChecked());
    clickRadio(radio); // already checked: sent again

    QCOMPARE(fake.callTexts(), (QStringList{call, call}));
    QCOMPARE(message(window), QStringLiteral("earlier"));
}

void TestVideo::rxHotPlugOncePerClick_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("call");
    // On sends 1 and off sends 0; the argument comes from which button was clicked.
    QTest::newRow("on") << "BN_RX_HPD_ON" << 0 << "AT_HdmiRX_Set_HPD(1)";
    QTest::newRow("off") << "BN_RX_HPD_OFF" << 0 << "AT_HdmiRX_Set_HPD(0)";
    QTest::newRow("on refused by the device") << "BN_RX_HPD_ON" << 9 << "AT_HdmiRX_Set_HPD(1)";
}

void TestVideo::rxHotPlugOncePerClick()
{
    QFETCH(QString, button);
    QFETCH(int, result);
    QFETCH(QString, call);
    FakeSdk fake;
    SdkScope scope(&fake);
    fake.alwaysReturn("AT_HdmiRX_Set_HPD", result);
    MainWindow window;
    widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier"));
    auto *push = window.findChild<QPushButton *>(button);
    QVERIFY(push);

    // Push buttons have no checked state to rely on, so two clicks must simply give two identical
    // calls.
    QTest::mouseClick(push, Qt::LeftButton);
    QTest::mouseClick(push, Qt::LeftButton);

    QCOMPARE(fake.callTexts(), (QStringList{call, call}));
    QCOMPARE(message(window), QStringLiteral("earlier"));
}

void TestVideo::otherSenderSendsNothing()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    // Invoked with no sender at all, the two command slots have nothing to send.
    QVERIFY(QMetaObject::invokeMethod(&window, "slot_switchInputSrc"));
    QVERIFY(QMetaObject::invokeMethod(&window, "slot_Set_RxHPD"));
    QCOMPARE(fake.callTexts(), QStringList());
}

void TestVideo::readShowsEverything_data()
{
    QTest::addColumn<VideoState>("device");
    QTest::addColumn<QStringList>("page");
    QTest::newRow("HDMI 59.94 NV12, TX HDCP 2.2")
        << VideoState{0, 1, 1920, 1080, 5994, 1, 1, 2}
        << QStringList{"HDMI", "Active", "NV12", "1920x1080@59", "HDCP1.3/1.4", "HDCP2.2/2.3", "on"};
    QTest::newRow("source 2 is DP, TX code 3 is off")
        << VideoState{2, 2, 1280, 720, 99, 9, 0, 3}
        << QStringList{"DP", "None", "N/A", "1280x720@0", "No HDCP", "HDCP OFF", "off"};
    QTest::newRow("DP 60 MJPEG, no TX HDCP")
        << VideoState{1, 0, 3840, 2160, 6000, 8, 2, 0}
        << QStringList{"DP", "None", "MJPEG", "3840x2160@60", "HDCP2.2/2.3", "No HDCP", "off"};
    QTest::newRow("format 0, TX HDCP 1.4")
        << VideoState{0, 1, 640, 480, 3000, 0, 3, 1}
        << QStringList{"HDMI", "Active", "N/A", "640x480@30", "HDCP OFF", "HDCP1.3/1.4", "on"};
}

void TestVideo::readShowsEverything()
{
    QFETCH(VideoState, device);
    QFETCH(QStringList, page);
    FakeSdk fake;
    SdkScope scope(&fake);
    script(fake, device);
    MainWindow window;
    widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier"));
    // Start from the opposite buttons, so the read has to move them.
    widget<QRadioButton>(window, page[0] == "HDMI" ? "RB_Src_DP" : "RB_Src_HDMI")->setChecked(true);
    // Entry 6 is "on" or "off"; the other button is checked beforehand, so a read that leaves the
    // buttons alone fails the comparison.
    widget<QRadioButton>(window, page[6] == "on" ? "RB_TX_HDCP_OFF" : "RB_TX_HDCP_ON")->setChecked(true);
    QList<QSignalSpy *> clicks;
    // setChecked from code emits toggled but not clicked. Zero clicks therefore shows that the
    // read moved the buttons without imitating a user, which could have sent a command to the
    // device.
    for (const char *name : {"RB_Src_HDMI", "RB_Src_DP", "RB_TX_HDCP_ON", "RB_TX_HDCP_OFF"})
        clicks << new QSignalSpy(widget<QRadioButton>(window, name), &QAbstractButton::clicked);

    QTest::mouseClick(widget<QPushButton>(window, "BN_Video_Read"), Qt::LeftButton);

    QCOMPARE(shown(window), page);
    // The five reads and nothing else: no switch, hot-plug or HDCP command.
    QStringList reads;
    // The fake writes a call as its name with the input arguments in brackets; the getters have
    // none, hence "()".
    for (const QString &getter : kGetters)
        reads << getter + "()";
    QCOMPARE(fake.callTexts(), reads);
    for (QSignalSpy *spy : clicks)
        QCOMPARE(spy->count(), 0);
    qDeleteAll(clicks);
    QCOMPARE(message(window), QStringLiteral("earlier"));
}

void TestVideo::readStopsAtFailure_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("page");
    // A failed read leaves its own field and the later ones as they were at the start, "N/A" or
    // "none", while the fields already read stay filled in.
    QTest::newRow("input source") << 1 << "Read Input Source...[fail]"
                                  << QStringList{"none", "N/A", "N/A", "N/A", "N/A", "N/A", "none"};
    QTest::newRow("TX hot-plug") << 2 << "Read HPD Status...[fail]"
                                 << QStringList{"DP", "N/A", "N/A", "N/A", "N/A", "N/A", "none"};
    QTest::newRow("output timing") << 3 << "Read Output Timming...[fail]"
                                   << QStringList{"DP", "Active", "N/A", "N/A", "N/A", "N/A", "none"};
    // The timing read at step 3 is not shown without its format.
    QTest::newRow("UVC format") << 4 << "Read UVC Format...[fail]"
                                << QStringList{"DP", "Active", "N/A", "N/A", "N/A", "N/A", "none"};
    QTest::newRow("HDCP") << 5 << "Read HDCP status...[fail]"
                          << QStringList{"DP", "Active", "YUYV", "1920x1080@59", "N/A", "N/A", "none"};
}

void TestVideo::readStopsAtFailure()
{
    QFETCH(int, step);
    QFETCH(QString, text);
    QFETCH(QStringList, page);
    FakeSdk fake;
    SdkScope scope(&fake);
    script(fake, VideoState{1, 1, 1920, 1080, 5994, 4, 1, 2});
    // Steps count from 1 and the list from 0, so step 3 makes kGetters[2], the timing read, return
    // 1, which the page treats as a failure.
    fake.willReturn(kGetters[step - 1], 1);
    MainWindow window;

    QTest::mouseClick(widget<QPushButton>(window, "BN_Video_Read"), Qt::LeftButton);

    // mid(0, step) includes the failing call: for step 3 the first three getters must have been
    // called, and the last two not at all.
    QCOMPARE(fake.callNames(), kGetters.mid(0, step));
    QCOMPARE(shown(window), page);
    QCOMPARE(message(window), text);
}

QTEST_MAIN(TestVideo)
#include "test_video.moc"
