// The window as construction leaves it: frame, pages, widgets, wiring.
#include "fake_sdk.h"
#include "form_expectations.h"
#include "test_support.h"

#include "core/device/models.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabBar>
#include <QSet>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

// Checks the state a MainWindow has right after construction: its frame, tab pages, widget table,
// default values and signal wiring, with a fake in place of the device SDK. The test bodies share
// no members; each builds a FakeSdk, an SdkScope and then a window as locals. That order matters,
// because locals are destroyed in reverse, so the window goes while the scope and the fake are
// still there. Qt Test runs the private slots, and a slot ending in _data supplies the rows for
// the slot of the same name without the suffix.
class TestWindow : public QObject {
    Q_OBJECT

private slots:
    void constructionMakesNoDeviceCall();
    void frameAsFirstShown();
    void tabBarHoldsTwoPagesAndKeepsTheOthers();
    void allPagesViewShowsTheFormsSevenPagesInOrder();
    void allPagesViewReachesEveryWidget_data();
    void allPagesViewReachesEveryWidget();
    void everyWidget_data();
    void everyWidget();
    void creationOrderPerParent();
    void fixedSettingsOfTheForm();
    void comboBoxesFilled();
    void sliderDrivesItsSpinBoxOnly();
    void progressTimerStopped();
    void logoLoadedFromApplicationDirectory();
    void resizingMovesNothing();
    void closingWhileConnectedMakesNoDeviceCall();
};

void TestWindow::constructionMakesNoDeviceCall()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    // Capture starts before the window exists, so debug output from construction is collected too.
    DebugCapture debug;
    {
        // The inner scope destroys the window before the comparisons, so calls and debug lines
        // made while showing, closing down or destructing count as well.
        MainWindow window;
        window.show();
        QCoreApplication::processEvents();
    }
    QCOMPARE(fake.callTexts(), QStringList());
    QCOMPARE(debug.lines(), QStringList());
}

void TestWindow::frameAsFirstShown()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QCOMPARE(window.size(), QSize(668, 737));
    QCOMPARE(window.windowTitle(), QStringLiteral("UVC Capture v1.03"));
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    QVERIFY(!window.isMaximized());
    QCOMPARE(widget<QLabel>(window, "LB_Message")->text(), QString());

    // The ID fields are expected to match entry 0 of the model table, the model that goes with the
    // combo box's initial selection.
    auto *type = widget<QComboBox>(window, "CB_DeviceType");
    QCOMPARE(type->currentText(), QStringLiteral("LX-40"));
    auto *vid = widget<QLineEdit>(window, "Edit_VID");
    auto *pid = widget<QLineEdit>(window, "Edit_PID");
    QCOMPARE(vid->text(), device::idText(device::models()[0].vendorId));
    QCOMPARE(pid->text(), device::idText(device::models()[0].productId));
    // The comparisons above take both sides from idText, so they would agree on a badly formatted
    // ID as well. The length check pins the format to four characters independently.
    QCOMPARE(vid->text().size(), 4);
    QCOMPARE(pid->text().size(), 4);
    QVERIFY(vid->isReadOnly());
    QVERIFY(pid->isReadOnly());

    // Typing into the ID fields changes nothing.
    vid->setFocus();
    // The keys are sent to the given widget directly, so the second call reaches the PID field
    // although the focus was set on the VID field.
    QTest::keyClicks(vid, "12");
    QTest::keyClicks(pid, "34");
    QCOMPARE(vid->text(), device::idText(device::models()[0].vendorId));
    QCOMPARE(pid->text(), device::idText(device::models()[0].productId));
}

void TestWindow::tabBarHoldsTwoPagesAndKeepsTheOthers()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    auto *tabs = widget<QTabWidget>(window, "tabWidget");
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(0), QStringLiteral("RX Info"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("System"));
    // Titles alone cannot identify a page, since tab_2 and tab_3 are both titled "System" in the
    // full view. The object name settles which of them is shown.
    QCOMPARE(tabs->widget(0)->objectName(), QStringLiteral("tab"));
    QCOMPARE(tabs->widget(1)->objectName(), QStringLiteral("tab_3"));
    QCOMPARE(tabs->currentWidget()->objectName(), QStringLiteral("tab_3"));

    // The pages taken out stay alive with their widgets.
    for (const char *page : {"tab_2", "VideoTab", "AudioTab", "EDIDtab", "DebugTab"})
        QVERIFY2(window.findChild<QWidget *>(QString::fromLatin1(page)), page);
}

void TestWindow::allPagesViewShowsTheFormsSevenPagesInOrder()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    auto *tabs = widget<QTabWidget>(window, "tabWidget");
    window.showAllPages();
    // The two lists run in parallel: entry i of each describes the page at tab index i.
    const QStringList pages{"tab", "tab_2", "tab_3", "VideoTab", "AudioTab", "EDIDtab", "DebugTab"};
    const QStringList titles{"RX Info", "System", "System", "Video Ctrl", "Audio Ctrl", "EDID", "Debug"};
    // QCOMPARE leaves the function on failure, so the loop below does not dereference a null page
    // when there are fewer than seven.
    QCOMPARE(tabs->count(), 7);
    for (int i = 0; i < 7; ++i) {
        QCOMPARE(tabs->widget(i)->objectName(), pages[i]);
        QCOMPARE(tabs->tabText(i), titles[i]);
    }
    // The page the window opens on stays the one it opens on.
    QCOMPARE(tabs->currentWidget()->objectName(), QStringLiteral("tab_3"));
    // Asking twice adds nothing.
    window.showAllPages();
    QCOMPARE(tabs->count(), 7);
    // Covers construction and both showAllPages calls, since the fake's record is not cleared in
    // between.
    QCOMPARE(fake.callTexts(), QStringList());
}

void TestWindow::allPagesViewReachesEveryWidget_data()
{
    QTest::addColumn<QString>("page");
    // One row per page gives each page a fresh window, and a failure is reported under the page's
    // name.
    for (const char *page : {"tab", "tab_2", "tab_3", "VideoTab", "AudioTab", "EDIDtab", "DebugTab"})
        QTest::newRow(page) << page;
}

void TestWindow::allPagesViewReachesEveryWidget()
{
    QFETCH(QString, page);
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    window.showAllPages();
    window.show();
    // Keyboard focus exists only in an active window. Without activation
    // QApplication::focusWidget() could be null and the key presses below would have no target.
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto *tabs = widget<QTabWidget>(window, "tabWidget");
    QWidget *shown = window.findChild<QWidget *>(page);
    tabs->setCurrentWidget(shown);
    // Lets pending show and layout events run before positions are measured.
    QCoreApplication::processEvents();

    // Inside its page, and the page inside the window: seen, and clicked where seen.
    const QRect pageInWindow(shown->mapTo(&window, QPoint(0, 0)), shown->size());
    QVERIFY2(window.rect().contains(pageInWindow), qPrintable(QStringLiteral("page at %1,%2 %3x%4 in a window %5x%6")
                                                                  .arg(pageInWindow.x())
                                                                  .arg(pageInWindow.y())
                                                                  .arg(pageInWindow.width())
                                                                  .arg(pageInWindow.height())
                                                                  .arg(window.width())
                                                                  .arg(window.height())));
    QList<QWidget *> focusable;
    // findChildren searches recursively, so widgets nested in group boxes are covered as well as
    // direct children of the page.
    for (QWidget *child : shown->findChildren<QWidget *>()) {
        // Unnamed children and those prefixed qt_ are Qt's own parts, such as the line edit inside
        // a spin box. isVisibleTo ignores whether the ancestors above the page are shown and skips
        // only what is hidden within it.
        if (child->objectName().isEmpty() || child->objectName().startsWith(QLatin1String("qt_")) ||
            !child->isVisibleTo(shown))
            continue;
        // A nested child's own geometry is relative to its parent, so it is mapped to page
        // coordinates first.
        const QRect inPage(child->mapTo(shown, QPoint(0, 0)), child->size());
        // QRect::right() is x + width - 1, hence the + 1 in the message. A child at x 600 with
        // width 50 has right() 649 and is reported as ending at 650, which still fits a page 650
        // wide.
        QVERIFY2(shown->rect().contains(inPage),
                 qPrintable(QStringLiteral("%1 ends at x %2 on a page %3 wide")
                                .arg(child->objectName())
                                .arg(inPage.right() + 1)
                                .arg(shown->width())));
        // TabFocus is one bit of the policy and is also set in StrongFocus and WheelFocus, so the
        // test is a mask and not an equality. Disabled widgets are left out because Tab skips
        // them.
        if ((child->focusPolicy() & Qt::TabFocus) && child->isEnabled())
            focusable << child;
    }
    // Tab from the tab bar goes through every focusable widget of the page.
    tabs->findChild<QTabBar *>()->setFocus();
    QSet<QWidget *> reached;
    // The bound ends the loop even if focus gets stuck. It leaves room for stops outside the page
    // and for going round more than once: 20 focusable widgets give 70 presses.
    for (int press = 0; press < 3 * focusable.size() + 10; ++press) {
        // The focus widget is looked up again for every press, so each Tab starts from where the
        // previous one landed.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached.insert(QApplication::focusWidget());
    }
    // Of auto-exclusive radio buttons Tab reaches one, the arrow keys the rest.
    const auto groupReached = [&reached](const QWidget *child) {
        const auto *radio = qobject_cast<const QRadioButton *>(child);
        if (!radio || !radio->autoExclusive())
            return false;
        // Auto-exclusive radio buttons group by parent, so one reached button with the same parent
        // vouches for the rest. If none was reached, the whole group counts as unreachable.
        for (const QWidget *sibling : reached) {
            const auto *other = qobject_cast<const QRadioButton *>(sibling);
            if (other && other->autoExclusive() && other->parent() == radio->parent())
                return true;
        }
        return false;
    };
    for (QWidget *child : focusable)
        QVERIFY2(reached.contains(child) || groupReached(child),
                 qPrintable(child->objectName() + QStringLiteral(" is not reached by Tab")));
}

void TestWindow::everyWidget_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    // The row tag is the widget's object name, which everyWidget reads back to find the widget.
    // Only the text column is decoded as UTF-8; names and classes are plain Latin-1.
    for (const ExpectedWidget &w : kExpectedWidgets)
        QTest::newRow(w.name) << QString::fromLatin1(w.className) << QString::fromLatin1(w.parent)
                              << QRect(w.x, w.y, w.width, w.height) << QString::fromUtf8(w.text);
}

void TestWindow::everyWidget()
{
    QFETCH(QString, className);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    QWidget *w = window.findChild<QWidget *>(name);
    QVERIFY2(w, qPrintable(name));
    // findChild<QWidget *> accepts any widget type, so the exact class is compared here; a
    // subclass would fail.
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    // Guards the dereference on the next line, as a top-level widget has no parent.
    QVERIFY(w->parentWidget());
    QCOMPARE(w->parentWidget()->objectName(), parent);
    // The geometry is relative to the parent widget, so the table's coordinates are too.
    QCOMPARE(w->geometry(), geometry);

    // Stays empty for types without a branch below, such as combo boxes and sliders, so their
    // table text has to be empty. The two ID fields are also reported as empty, because their
    // content comes from the model table and is checked in frameAsFirstShown.
    QString shown;
    if (auto *label = qobject_cast<QLabel *>(w))
        shown = label->text();
    else if (auto *button = qobject_cast<QAbstractButton *>(w))
        shown = button->text();
    else if (auto *group = qobject_cast<QGroupBox *>(w))
        shown = group->title();
    else if (auto *edit = qobject_cast<QLineEdit *>(w))
        shown = (name == "Edit_VID" || name == "Edit_PID") ? QString() : edit->text();
    QCOMPARE(shown, text);
}

void TestWindow::creationOrderPerParent()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    // Groups the table by parent while keeping table order, so the order of rows in
    // kExpectedWidgets is itself part of the expectation.
    QHash<QString, QStringList> expected;
    for (const ExpectedWidget &w : kExpectedWidgets)
        expected[QString::fromLatin1(w.parent)] << QString::fromLatin1(w.name);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        QWidget *parent = window.findChild<QWidget *>(it.key());
        QVERIFY2(parent, qPrintable(it.key()));
        // children() lists objects in the order they were added, and raising or lowering a widget
        // moves it. Names not in the table are skipped. If the table says A, B, C and the form
        // creates A, C, B, the lists differ at index 1; a missing widget shows up as a shorter
        // list.
        QStringList actual;
        for (QObject *child : parent->children()) {
            if (it.value().contains(child->objectName()))
                actual << child->objectName();
        }
        QCOMPARE(actual, it.value());
    }
}

void TestWindow::fixedSettingsOfTheForm()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    const QList<QPair<const char *, int>> maxLengths{
        {"Edit_VID", 4},          {"lineEdit_SN", 16},          {"lineEdit_KeyPath", 200},
        {"lineEdit_ExtMcu_Path", 200}, {"lineEdit_Cap_Path", 200}, {"lineEdit_ExtMcu_Path_KM", 200},
        {"lineEdit_Cap_Path_KM", 200}, {"lineEdit_I2C_Addr", 16},  {"lineEdit_I2C_Reg", 16},
        {"lineEdit_I2C_Value", 16}, {"lineEdit_GPIO_Value", 16}};
    for (const auto &entry : maxLengths)
        QCOMPARE(widget<QLineEdit>(window, entry.first)->maxLength(), entry.second);
    QVERIFY(!widget<QLineEdit>(window, "lineEdit_SN")->isReadOnly());
    QVERIFY(!widget<QLineEdit>(window, "lineEdit_ExtMcu_Path_KM")->isReadOnly());

    auto *hpSlider = widget<QSlider>(window, "HS_HPOUT_GAIN");
    // This slider's range is narrower than that of its spin box, which is checked below as -72 to
    // 30. sliderDrivesItsSpinBoxOnly relies on that difference.
    QCOMPARE(qMakePair(hpSlider->minimum(), hpSlider->maximum()), qMakePair(-50, 12));
    QCOMPARE(hpSlider->orientation(), Qt::Horizontal);
    auto *rxSlider = widget<QSlider>(window, "HS_HDMIRX_GAIN");
    QCOMPARE(qMakePair(rxSlider->minimum(), rxSlider->maximum()), qMakePair(-72, 30));
    for (const char *spin : {"SB_HPOUT_GAIN", "SB_HDMIRX_GAIN"}) {
        auto *box = widget<QSpinBox>(window, spin);
        QCOMPARE(qMakePair(box->minimum(), box->maximum()), qMakePair(-72, 30));
        QCOMPARE(box->value(), 0);
    }
    QCOMPARE(hpSlider->value(), 0);
    QCOMPARE(rxSlider->value(), 0);
    QVERIFY(!widget<QCheckBox>(window, "CB_DACHP_MUTE")->isChecked());

    QVERIFY(widget<QRadioButton>(window, "RB_TX_EDID_256")->isChecked());
    QVERIFY(widget<QRadioButton>(window, "RB_GPIO_ISO")->isChecked());
    // These include whole choices that start with nothing selected, such as RB_Src_HDMI and
    // RB_Src_DP, as well as the unselected partners of the two buttons checked above.
    for (const char *unchecked : {"RB_Src_HDMI", "RB_Src_DP", "RB_TX_EDID_384", "RB_TX_EDID_512", "RB_I2C_Read_1B",
                                  "RB_I2C_Read_2B", "RB_I2C_Read_3B", "RB_I2C_Read_4B", "RB_GPIO_MISC",
                                  "RB_TX_HDCP_ON", "RB_TX_HDCP_OFF"})
        QVERIFY2(!widget<QRadioButton>(window, unchecked)->isChecked(), unchecked);

    for (const char *label : {"label_SCAN", "label_PCLK1024", "label_TX_HPD", "label_AudioFormat", "lb_Main_VER_KM",
                              "lb_FW_VER_KM", "label_UVC_NAME", "label_IManufacturer", "label_IProduct"})
        QCOMPARE(widget<QLabel>(window, label)->text(), QStringLiteral("N/A"));
}

void TestWindow::comboBoxesFilled()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    // Collects the item texts in index order, so the comparisons below check order as well as
    // content.
    auto items = [&](const char *name) {
        auto *box = widget<QComboBox>(window, name);
        QStringList texts;
        for (int i = 0; i < box->count(); ++i)
            texts << box->itemText(i);
        return texts;
    };
    QCOMPARE(items("CB_DeviceType"), (QStringList{"LX-40", "LX-20A"}));
    QCOMPARE(items("CB_EDID_Mode"), (QStringList{"From Flash", "Follow TX", "Follow USB", "Mixed default and TX"}));
    QCOMPARE(widget<QComboBox>(window, "CB_EDID_Mode")->currentIndex(), 0);

    const QStringList gpio = items("CB_GPIO_INDEX");
    QCOMPARE(gpio.size(), 14);
    QCOMPARE(gpio.first(), QStringLiteral("GPIO0"));
    // Index 10 tells numeric order from text order: sorted as text, GPIO10 would follow GPIO1 at
    // index 2 and GPIO9 would be last.
    QCOMPARE(gpio.at(10), QStringLiteral("GPIO10"));
    QCOMPARE(gpio.last(), QStringLiteral("GPIO13"));
    QCOMPARE(widget<QComboBox>(window, "CB_GPIO_INDEX")->currentIndex(), 0);

    for (const char *slotBox : {"CB_Current_FlashEDID_List", "CB_FlashEDID_List", "CB_FlashEDID_List_2"}) {
        QCOMPARE(items(slotBox), (QStringList{"0", "1", "2", "3", "4", "5", "6"}));
        QCOMPARE(widget<QComboBox>(window, slotBox)->currentIndex(), 0);
        QVERIFY(!widget<QComboBox>(window, slotBox)->isEditable());
    }
}

void TestWindow::sliderDrivesItsSpinBoxOnly()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    auto *slider = widget<QSlider>(window, "HS_HDMIRX_GAIN");
    auto *spin = widget<QSpinBox>(window, "SB_HDMIRX_GAIN");
    // The start value lies outside the spin box's range, so it can only survive if the slider's
    // signal never arrives.
    int spinValueWhenSliderSignalled = 12345;
    // A receiver connected after the window's own connections runs after them.
    connect(slider, &QSlider::valueChanged, this, [&](int) { spinValueWhenSliderSignalled = spin->value(); });
    slider->setValue(-20);
    QCOMPARE(spin->value(), -20);
    // Shows that the spin box was already updated while the signal was being delivered, not on a
    // later pass of the event loop.
    QCOMPARE(spinValueWhenSliderSignalled, -20);

    spin->setValue(7);
    // The link runs one way: the spin box has moved to 7 and the slider keeps -20.
    QCOMPARE(slider->value(), -20);

    auto *hpSlider = widget<QSlider>(window, "HS_HPOUT_GAIN");
    auto *hpSpin = widget<QSpinBox>(window, "SB_HPOUT_GAIN");
    hpSlider->setValue(5);
    QCOMPARE(hpSpin->value(), 5);
    // -60 is valid for the spin box but below the slider's minimum of -50. Were the two linked,
    // the slider would be clamped to -50, which still differs from the expected 5.
    hpSpin->setValue(-60);
    QCOMPARE(hpSlider->value(), 5);
}

void TestWindow::progressTimerStopped()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    // Direct children only, so timers owned by widgets inside the window are not counted.
    const QList<QTimer *> timers = window.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers.first()->interval(), 500);
    QVERIFY(!timers.first()->isSingleShot());
    QVERIFY(!timers.first()->isActive());
    // Waits longer than the 500 ms interval, so a running timer would have fired at least once
    // before the message label is read.
    QTest::qWait(600);
    QCOMPARE(widget<QLabel>(window, "LB_Message")->text(), QString());
}

void TestWindow::logoLoadedFromApplicationDirectory()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    auto *logo = widget<QLabel>(window, "logo");
    QVERIFY(logo->hasScaledContents());
    // A pixmap that could not be loaded is null, so this needs the image file to be present where
    // the test runs.
    QVERIFY(!logo->pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(logo->text(), QString());
}

void TestWindow::resizingMovesNothing()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    window.show();
    // The local name hides QObject::connect for the rest of this function.
    const QRect connect = widget<QWidget>(window, "BN_Connect")->geometry();
    const QRect tabs = widget<QWidget>(window, "tabWidget")->geometry();
    // Larger than the initial 668 x 737 in both directions, so a widget tied to the window's size
    // would move or grow.
    window.resize(900, 900);
    QCoreApplication::processEvents();
    QCOMPARE(widget<QWidget>(window, "BN_Connect")->geometry(), connect);
    QCOMPARE(widget<QWidget>(window, "tabWidget")->geometry(), tabs);
}

void TestWindow::closingWhileConnectedMakesNoDeviceCall()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    {
        MainWindow window;
        window.show();
        QTest::mouseClick(widget<QWidget>(window, "BN_Connect"), Qt::LeftButton);
        // Confirms the connection was made; without it the empty call list at the end would prove
        // nothing about a connected window.
        QCOMPARE(widget<QLabel>(window, "LB_Message")->text(), QStringLiteral("Device Connected"));
        // Drops the calls recorded so far, so that only those made by closing and destroying the
        // window remain.
        fake.clearCalls();
        QVERIFY(window.close());
    }
    // Compared after the inner scope ends, so calls from the window's destructor would be caught
    // too.
    QCOMPARE(fake.callTexts(), QStringList());
}

// Supplies main() with a QApplication, which widgets need. The .moc include below is required
// because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
