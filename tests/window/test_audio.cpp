// The Audio Ctrl page: the audio read, the two gains and the headphone mute.
#include "fake_sdk.h"
#include "test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QtTest>

#include <cstdint>

namespace {
// Drives the main window's audio page against a fake SDK and compares three things: the calls the
// SDK received, what the widgets show and the text of the message line. Tests that read load
// device values with script(), click the read button and check the result through shown() and
// reads(); the others move a slider or click the mute box directly. The order of this list is the
// order in which the page must call the getters. script(), reads() and the failure test index into
// it, so reordering it changes what they all mean.
const QStringList kGetters{"AT_Audio_Get_HdmiRX_AudioFormat", "AT_Audio_Get_HdmiRX_AudioSamplingRate",
                           "AT_Audio_Get_HdmiDPRX_VolumeGain", "AT_Audio_Get_DACHP_Mute", "AT_Audio_Get_HPOUTgain"};

// Rows fill this by position, as in {2, 7, -10, 0, -20}, so the fields must keep the getters'
// order. Plain ints let a row hold any raw value; script() narrows them to the width each getter
// delivers.
struct AudioState {
    int format;
    int rate;
    // Signed; the page clamps it to -72..30 for the spin box.
    int inputGain;
    // Zero is unmuted and any other value is muted, so 0x80 checks the box just as 1 does.
    int mute;
    // Signed; the page clamps it to -50..12 for both the slider and the spin box.
    int headphoneGain;
};

// The type given to setOutputValue must match what each getter delivers: one unsigned byte for
// format, rate and mute, a signed 16-bit value for the gains, so that negative gains keep their
// sign.
void script(FakeSdk &fake, const AudioState &s)
{
    fake.setOutputValue<unsigned char>(kGetters[0], (unsigned char)s.format);
    fake.setOutputValue<unsigned char>(kGetters[1], (unsigned char)s.rate);
    fake.setOutputValue<std::int16_t>(kGetters[2], std::int16_t(s.inputGain));
    fake.setOutputValue<unsigned char>(kGetters[3], (unsigned char)s.mute);
    fake.setOutputValue<std::int16_t>(kGetters[4], std::int16_t(s.headphoneGain));
}

// Builds the expected call log for a read that gets through the first count getters: reads(2) is
// the format call followed by the sampling rate call. Writes are not included, so tests add the
// mute setter themselves where they expect it.
QStringList reads(int count)
{
    QStringList texts;
    for (const QString &getter : kGetters.mid(0, count))
        texts << getter + "()";
    return texts;
}

// What the page shows, in the order the read fills it (the input gain slider beside its spin box).
QStringList shown(MainWindow &window)
{
    // Positions 2 and 3 are the input gain's spin box and slider, which may differ after a read.
    // Positions 5 and 6 are the headphone slider and spin box, which must agree.
    return {widget<QLabel>(window, "label_AudioFormat")->text(),
            widget<QLabel>(window, "label_AudioSample")->text(),
            QString::number(widget<QSpinBox>(window, "SB_HDMIRX_GAIN")->value()),
            QString::number(widget<QSlider>(window, "HS_HDMIRX_GAIN")->value()),
            widget<QCheckBox>(window, "CB_DACHP_MUTE")->isChecked() ? "muted" : "unmuted",
            QString::number(widget<QSlider>(window, "HS_HPOUT_GAIN")->value()),
            QString::number(widget<QSpinBox>(window, "SB_HPOUT_GAIN")->value())};
}

QString message(MainWindow &window) { return widget<QLabel>(window, "LB_Message")->text(); }
void clickRead(MainWindow &window) { QTest::mouseClick(widget<QPushButton>(window, "BN_Audio_Read"), Qt::LeftButton); }

// A click where a check box takes it: on its indicator, at the left.
void clickBox(QCheckBox *box) { QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(6, box->height() / 2)); }
} // namespace

// Lets QTest carry AudioState in a data column and QFETCH take it out again. The macro specialises
// a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(AudioState)

class TestAudio : public QObject {
    Q_OBJECT

private slots:
    void readShowsEverything_data();
    void readShowsEverything();
    void readStopsAtFailure_data();
    void readStopsAtFailure();

    void headphoneReadNeverSkipsTheNextMove_data();
    void headphoneReadNeverSkipsTheNextMove();
    void muteReadWritesAChangeBackOnce_data();
    void muteReadWritesAChangeBackOnce();

    void inputGainSendsEveryStep_data();
    void inputGainSendsEveryStep();
    void headphoneGainMove_data();
    void headphoneGainMove();
    void muteToggledByHand();
};

// Each row pairs raw device values with the seven texts of shown(). Mute is 0 in all of them,
// matching a new window's box, so no row triggers the mute write-back and the test can expect five
// getter calls and nothing else.
void TestAudio::readShowsEverything_data()
{
    QTest::addColumn<AudioState>("device");
    QTest::addColumn<QStringList>("page");
    // The input gain slider was left at 3 by the user; a read never moves it.
    QTest::newRow("PCM 48K, gains in range")
        << AudioState{2, 7, -10, 0, -20} << QStringList{"PCM", "48K", "-10", "3", "unmuted", "-20", "-20"};
    QTest::newRow("input gain below the spin box")
        << AudioState{0, 4, -100, 0, 5} << QStringList{"DVI", "44.1K", "-72", "3", "unmuted", "5", "5"};
    QTest::newRow("input gain above the spin box")
        << AudioState{20, 16, 100, 0, -50} << QStringList{"NON_LPCM", "Unknow", "30", "3", "unmuted", "-50", "-50"};
    QTest::newRow("headphone gain above the slider")
        << AudioState{7, 0, 0, 0, 20} << QStringList{"Unknow", "No Audio", "0", "3", "unmuted", "12", "12"};
    QTest::newRow("headphone gain below the slider")
        << AudioState{21, 15, 30, 0, -72} << QStringList{"Unknow", "768K", "30", "3", "unmuted", "-50", "-50"};
    // The ends of the signed 16-bit range must clamp towards their own side: -32768 gives -72 and
    // 32767 gives 12. A gain that lost its sign on the way would land on the opposite limit.
    QTest::newRow("16-bit extremes")
        << AudioState{1, 1, -32768, 0, 32767} << QStringList{"No Audio", "32K", "-72", "3", "unmuted", "12", "12"};
}

void TestAudio::readShowsEverything()
{
    QFETCH(AudioState, device);
    QFETCH(QStringList, page);
    FakeSdk fake;
    // Declared after the fake and before the window, so the window is destroyed first, while the
    // fake is still in place.
    SdkScope scope(&fake);
    script(fake, device);
    MainWindow window;
    widget<QSlider>(window, "HS_HDMIRX_GAIN")->setValue(3);
    widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier"));
    // Drops whatever the set-up above sent, so that the log holds the read alone.
    fake.clearCalls();
    DebugCapture debug;

    clickRead(window);

    QCOMPARE(shown(window), page);
    // Nothing read is written back: no gain setter, no "HPOut Task".
    QCOMPARE(fake.callTexts(), reads(5));
    QCOMPARE(debug.lines(), QStringList());
    QCOMPARE(message(window), QStringLiteral("earlier"));
}

// The step column counts getters from 1. Each page keeps the values read before the failing step,
// while the fields from that step on stay as a new window shows them: "N/A", 0 or unmuted.
void TestAudio::readStopsAtFailure_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("page");
    QTest::newRow("format") << 1 << "Read Audio Format...[fail]" << reads(1)
                            << QStringList{"N/A", "N/A", "0", "0", "unmuted", "0", "0"};
    QTest::newRow("sampling rate") << 2 << "Read Audio Sampling Rate...[fail]" << reads(2)
                                   << QStringList{"AC3", "N/A", "0", "0", "unmuted", "0", "0"};
    QTest::newRow("input gain") << 3 << "Read HDMI RX gain...[fail]" << reads(3)
                                << QStringList{"AC3", "192K", "0", "0", "unmuted", "0", "0"};
    QTest::newRow("mute") << 4 << "Read DAC mute...[fail]" << reads(4)
                          << QStringList{"AC3", "192K", "7", "0", "unmuted", "0", "0"};
    // The mute read succeeds here with 1, so the box changes and its write-back comes between the
    // fourth and fifth getters. The headphone gain stays 0 although the device was given -5.
    QTest::newRow("headphone gain") << 5 << "Get HPOut gain...[fail]"
                                    << reads(4) + QStringList{"AT_Audio_Set_DACHP_Mute(1)", kGetters[4] + "()"}
                                    << QStringList{"AC3", "192K", "7", "0", "muted", "0", "0"};
}

// The log is not cleared after the window is built, so this also requires that construction makes
// no SDK calls.
void TestAudio::readStopsAtFailure()
{
    QFETCH(int, step);
    QFETCH(QString, text);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, page);
    FakeSdk fake;
    SdkScope scope(&fake);
    script(fake, AudioState{3, 9, 7, 1, -5});
    fake.willReturn(kGetters[step - 1], 1);
    MainWindow window;

    clickRead(window);

    QCOMPARE(fake.callTexts(), calls);
    QCOMPARE(shown(window), page);
    QCOMPARE(message(window), text);
}

// Guards against a read that suppresses its own write by ignoring the next slider change. If the
// value read equals the one shown, no change follows, and the user's next move would be swallowed
// instead. Each row's next value is one step from after, so it is a real change within the
// slider's range.
void TestAudio::headphoneReadNeverSkipsTheNextMove_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("read");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("next");
    QTest::newRow("read moves the slider") << 0 << -20 << -20 << -19;
    QTest::newRow("read equals the slider") << 0 << 0 << 0 << 1;
    // Compared after clamping: 20 is the slider's 12, which it already shows.
    QTest::newRow("read clamps to the slider's value") << 12 << 20 << 12 << 11;
    QTest::newRow("read clamps to a new value") << 0 << -60 << -50 << -49;
}

void TestAudio::headphoneReadNeverSkipsTheNextMove()
{
    QFETCH(int, before);
    QFETCH(int, read);
    QFETCH(int, after);
    QFETCH(int, next);
    FakeSdk fake;
    SdkScope scope(&fake);
    script(fake, AudioState{2, 7, 0, 0, read});
    MainWindow window;
    auto *slider = widget<QSlider>(window, "HS_HPOUT_GAIN");
    // A non-zero start, such as 12, is itself a slider change that goes to the device, so the call
    // log is cleared and debug capture begins only afterwards.
    slider->setValue(before);
    fake.clearCalls();
    DebugCapture debug;

    clickRead(window);
    QCOMPARE(slider->value(), after);
    QCOMPARE(widget<QSpinBox>(window, "SB_HPOUT_GAIN")->value(), after);
    QCOMPARE(fake.count("AT_Audio_Set_HPOUTgain"), 0);
    QCOMPARE(debug.lines(), QStringList());

    // The user's next move goes to the device as usual.
    fake.clearCalls();
    slider->setValue(next);
    // Exactly one setter call: the spin box following the slider must not cause a second write.
    QCOMPARE(fake.callTexts(), QStringList{QStringLiteral("AT_Audio_Set_HPOUTgain(%1)").arg(next)});
    QCOMPARE(debug.lines(), QStringList{"HPOut Task"});
}

// A write is expected only when the read changes the box. The value sent comes from the box and
// not from the device, so a raw 0x80 goes back as 1.
void TestAudio::muteReadWritesAChangeBackOnce_data()
{
    QTest::addColumn<bool>("checkedBefore");
    QTest::addColumn<int>("mute");
    QTest::addColumn<QStringList>("writes");
    QTest::newRow("unmuted box, device muted") << false << 1 << QStringList{"AT_Audio_Set_DACHP_Mute(1)"};
    QTest::newRow("unmuted box, device 0x80") << false << 0x80 << QStringList{"AT_Audio_Set_DACHP_Mute(1)"};
    QTest::newRow("muted box, device unmuted") << true << 0 << QStringList{"AT_Audio_Set_DACHP_Mute(0)"};
    QTest::newRow("muted box, device muted") << true << 1 << QStringList();
    QTest::newRow("unmuted box, device unmuted") << false << 0 << QStringList();
}

void TestAudio::muteReadWritesAChangeBackOnce()
{
    QFETCH(bool, checkedBefore);
    QFETCH(int, mute);
    QFETCH(QStringList, writes);
    FakeSdk fake;
    SdkScope scope(&fake);
    script(fake, AudioState{2, 7, 0, mute, 0});
    MainWindow window;
    auto *box = widget<QCheckBox>(window, "CB_DACHP_MUTE");
    box->setChecked(checkedBefore);
    // Checking the box from code can reach the setter as well, and that call must not be counted
    // as the read's write-back.
    fake.clearCalls();

    clickRead(window);

    QCOMPARE(box->isChecked(), mute != 0);
    // The write-back comes straight after the mute read, before the headphone gain.
    QCOMPARE(fake.callTexts(), reads(4) + writes + QStringList{kGetters[4] + "()"});
}

// Both rows share one set of expectations: a refusal neither stops the next step, nor puts the
// spin box back, nor shows a message.
void TestAudio::inputGainSendsEveryStep_data()
{
    QTest::addColumn<int>("result");
    QTest::newRow("device accepts") << 0;
    QTest::newRow("device refuses") << 6;
}

void TestAudio::inputGainSendsEveryStep()
{
    QFETCH(int, result);
    FakeSdk fake;
    SdkScope scope(&fake);
    fake.alwaysReturn("AT_Audio_Set_HdmiDPRX_VolumeGain", result);
    MainWindow window;
    widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier"));
    auto *slider = widget<QSlider>(window, "HS_HDMIRX_GAIN");

    // Two single steps from 0 must give two calls, -1 and then -2, not one merged call with the
    // final value.
    slider->triggerAction(QAbstractSlider::SliderSingleStepSub);
    slider->triggerAction(QAbstractSlider::SliderSingleStepSub);

    // The extra parentheses are needed because the preprocessor would split the macro's arguments
    // at the comma inside the braces.
    QCOMPARE(fake.callTexts(),
             (QStringList{"AT_Audio_Set_HdmiDPRX_VolumeGain(-1)", "AT_Audio_Set_HdmiDPRX_VolumeGain(-2)"}));
    QCOMPARE(widget<QSpinBox>(window, "SB_HDMIRX_GAIN")->value(), -2);
    QCOMPARE(message(window), QStringLiteral("earlier"));
}

// Unlike the input gain, a refused headphone gain is reported on the message line; an accepted one
// leaves the earlier text alone.
void TestAudio::headphoneGainMove_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("text");
    QTest::newRow("device accepts") << 0 << "earlier";
    QTest::newRow("device refuses") << 2 << "Audio Set HPOut gain...[fail]";
}

void TestAudio::headphoneGainMove()
{
    QFETCH(int, result);
    QFETCH(QString, text);
    FakeSdk fake;
    SdkScope scope(&fake);
    fake.alwaysReturn("AT_Audio_Set_HPOUTgain", result);
    MainWindow window;
    widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier"));
    DebugCapture debug;

    // One page step down from 0 is -10. The spin box shows that value even when the device refuses
    // it.
    widget<QSlider>(window, "HS_HPOUT_GAIN")->triggerAction(QAbstractSlider::SliderPageStepSub);

    QCOMPARE(fake.callTexts(), QStringList{"AT_Audio_Set_HPOUTgain(-10)"});
    QCOMPARE(debug.lines(), QStringList{"HPOut Task"});
    QCOMPARE(widget<QSpinBox>(window, "SB_HPOUT_GAIN")->value(), -10);
    QCOMPARE(message(window), text);
}

// Two clicks take the box on and off again, sending 1 and then 0. The setter fails both times, yet
// the box still follows the clicks and the message stays.
void TestAudio::muteToggledByHand()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    fake.alwaysReturn("AT_Audio_Set_DACHP_Mute", 3); // reported nowhere
    MainWindow window;
    widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier"));
    auto *box = widget<QCheckBox>(window, "CB_DACHP_MUTE");

    clickBox(box);
    QVERIFY(box->isChecked());
    clickBox(box);

    QCOMPARE(fake.callTexts(), (QStringList{"AT_Audio_Set_DACHP_Mute(1)", "AT_Audio_Set_DACHP_Mute(0)"}));
    QCOMPARE(message(window), QStringLiteral("earlier"));
}

// The widgets need a QApplication, which this macro creates before running the tests.
QTEST_MAIN(TestAudio)
#include "test_audio.moc"
