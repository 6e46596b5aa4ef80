// EDID mode and default flash slot: the read into the two boxes, the user's
// choices written back, against the recording fake.
#include "fake_sdk.h"
#include "test_support.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

namespace {
// Placed in LB_Message before an action, so a message left alone can be told from one cleared or
// rewritten.
const QString kEarlier = QStringLiteral("earlier message");
// The calls one click on the read button makes, in order. The mode comes first, and the index is
// asked for only when the mode read succeeds.
const QStringList kBothReads{"AT_EDID_Get_EDID_mode()", "AT_EDID_Flash_Get_Default_table()"};
// Traced when a read, not the user, changes the index box: the change handler runs, then skips the
// write. A user's choice leaves only the first line, and a changed mode box leaves none.
const QStringList kSkippedIndexTraces{"set flash EDID task", "flash EDID index update"};
} // namespace

class TestEdidMode : public QObject {
    Q_OBJECT

private slots:
    void constructionSendsNothingAndLeavesChoicesLive();
    void read_data();
    void read();
    void readFailure_data();
    void readFailure();
    void userChoice_data();
    void userChoice();

private:
    static QComboBox *modeBox(MainWindow &w) { return widget<QComboBox>(w, "CB_EDID_Mode"); }
    static QComboBox *indexBox(MainWindow &w) { return widget<QComboBox>(w, "CB_Current_FlashEDID_List"); }
    static QString message(MainWindow &w) { return widget<QLabel>(w, "LB_Message")->text(); }
    static void clickRead(MainWindow &w)
    {
        QTest::mouseClick(widget<QPushButton>(w, "BN_EDID_Read"), Qt::LeftButton);
    }
};

void TestEdidMode::constructionSendsNothingAndLeavesChoicesLive()
{
    // The fake and its scope come before the window, so the window is built with the fake in place
    // and destroyed while it still exists. The debug capture also starts early, to catch traces
    // from construction.
    FakeSdk fake;
    SdkScope scope(&fake);
    DebugCapture debug;
    MainWindow window;
    // Filling both boxes raised the apply slot with index 0: it must stay silent.
    QCOMPARE(fake.callTexts(), QStringList());
    QCOMPARE(debug.lines(), QStringList());
    QCOMPARE(message(window), QString());
    QCOMPARE(modeBox(window)->currentText(), QStringLiteral("From Flash"));
    QCOMPARE(indexBox(window)->currentText(), QStringLiteral("0"));

    // No skip flag was left behind: the first choice in each box is written.
    modeBox(window)->setCurrentIndex(1);
    // Both boxes start on item 0, so 1 is a real change. A combo box sends no change signal when
    // it is set to the index it already has.
    indexBox(window)->setCurrentIndex(1);
    QCOMPARE(fake.callTexts(),
             (QStringList{"AT_EDID_Set_EDID_mode(1)", "AT_EDID_Flash_Set_Default_table(1)"}));
}

void TestEdidMode::read_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("index");
    // The number of clicks on the read button. A second click finds the boxes already showing the
    // values, which is a different path from the first.
    QTest::addColumn<int>("reads");
    QTest::addColumn<int>("shownMode"); // -1: no current item
    QTest::addColumn<int>("shownIndex");
    QTest::addColumn<QStringList>("traces");

    QTest::newRow("both change") << 1 << 3 << 1 << 1 << 3 << kSkippedIndexTraces;
    QTest::newRow("highest items") << 3 << 6 << 1 << 3 << 6 << kSkippedIndexTraces;
    // Neither box changes, so no change signal comes to use up a skip flag. The choices made at
    // the end of read() show that none is waiting.
    QTest::newRow("values already shown") << 0 << 0 << 1 << 0 << 0 << QStringList();
    // Two reads but one pair of traces: the second read leaves the index box where it is, so its
    // handler does not run again.
    QTest::newRow("same values read twice") << 1 << 3 << 2 << 1 << 3 << kSkippedIndexTraces;
    // A value without an item leaves the box with no current item, index -1. The mode box still
    // changed, from 0 to -1, but only the index box traces.
    QTest::newRow("mode 7 matches no item") << 7 << 0 << 1 << -1 << 0 << QStringList();
    QTest::newRow("mode 7 read twice") << 7 << 0 << 2 << -1 << 0 << QStringList();
    QTest::newRow("index 9 matches no item") << 0 << 9 << 1 << 0 << -1 << kSkippedIndexTraces;
    // 255 is the largest value the one-byte outputs can carry.
    QTest::newRow("mode 255 and index 255") << 255 << 255 << 1 << -1 << -1 << kSkippedIndexTraces;
}

void TestEdidMode::read()
{
    QFETCH(int, mode);
    QFETCH(int, index);
    QFETCH(int, reads);
    QFETCH(int, shownMode);
    QFETCH(int, shownIndex);
    QFETCH(QStringList, traces);
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    widget<QLabel>(window, "LB_Message")->setText(kEarlier);
    fake.setOutputValue<unsigned char>("AT_EDID_Get_EDID_mode", static_cast<unsigned char>(mode));
    fake.setOutputValue<unsigned char>("AT_EDID_Flash_Get_Default_table", static_cast<unsigned char>(index));

    // Started after construction, so the lines compared below come from the clicks alone.
    DebugCapture debug;
    QStringList expectedCalls;
    for (int i = 0; i < reads; ++i) {
        clickRead(window);
        expectedCalls << kBothReads;
    }
    // The read only shows what it read: nothing goes back to the device.
    QCOMPARE(fake.callTexts(), expectedCalls);
    QCOMPARE(modeBox(window)->currentIndex(), shownMode);
    QCOMPARE(indexBox(window)->currentIndex(), shownIndex);
    QCOMPARE(debug.lines(), traces);
    QCOMPARE(message(window), kEarlier);

    // Whatever the read did, the user's next choice in each box is written.
    fake.clearCalls();
    debug.clear();
    // 2 and 5 differ from every shownMode and shownIndex in the table, so both are real changes in
    // each row.
    modeBox(window)->setCurrentIndex(2);
    indexBox(window)->setCurrentIndex(5);
    QCOMPARE(fake.callTexts(),
             (QStringList{"AT_EDID_Set_EDID_mode(2)", "AT_EDID_Flash_Set_Default_table(5)"}));
    QCOMPARE(debug.lines(), QStringList{"set flash EDID task"});
    // Both writes report to the same label. The index was chosen last, so its text is the one
    // left.
    QCOMPARE(message(window), QStringLiteral("Set Flash EDID table...[Done]"));
}

void TestEdidMode::readFailure_data()
{
    QTest::addColumn<QString>("failingOp");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("shownMode");

    // The two rows stop at different points. When the mode read fails, the mode box stays at 0 and
    // the index is not asked for. When the index read fails, the mode already shown, 1, stays and
    // only the index box keeps its 0.
    QTest::newRow("mode read fails, index not read")
        << "AT_EDID_Get_EDID_mode" << QStringList{"AT_EDID_Get_EDID_mode()"}
        << "Read EDID Mode...[fail]" << 0;
    QTest::newRow("index read fails, mode stays shown")
        << "AT_EDID_Flash_Get_Default_table" << kBothReads << "Get Default Flash EDID index...[fail]" << 1;
}

void TestEdidMode::readFailure()
{
    QFETCH(QString, failingOp);
    QFETCH(QStringList, calls);
    QFETCH(QString, text);
    QFETCH(int, shownMode);
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    // 1 and 4 differ from the 0 both boxes start on, so a box that took a value from the device
    // can be told from one left alone.
    fake.setOutputValue<unsigned char>("AT_EDID_Get_EDID_mode", 1);
    fake.setOutputValue<unsigned char>("AT_EDID_Flash_Get_Default_table", 4);
    fake.willReturn(failingOp, 2);

    DebugCapture debug;
    clickRead(window);
    QCOMPARE(fake.callTexts(), calls);
    QCOMPARE(message(window), text);
    QCOMPARE(modeBox(window)->currentIndex(), shownMode);
    QCOMPARE(indexBox(window)->currentIndex(), 0);
    QCOMPARE(debug.lines(), QStringList());

    // A skip flag set for a mode that did change is spent; none is left over.
    fake.clearCalls();
    // 3 and 2 differ from what the boxes show in either row (mode 0 or 1, index 0), so a missing
    // call would mean a skip flag swallowed the choice.
    modeBox(window)->setCurrentIndex(3);
    indexBox(window)->setCurrentIndex(2);
    QCOMPARE(fake.callTexts(),
             (QStringList{"AT_EDID_Set_EDID_mode(3)", "AT_EDID_Flash_Set_Default_table(2)"}));
}

void TestEdidMode::userChoice_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("traces");

    const QStringList task{"set flash EDID task"};
    QTest::newRow("Follow USB taken") << "CB_EDID_Mode" << 2 << 0 << "AT_EDID_Set_EDID_mode(2)"
                                      << "Set EDID Mode...[Done]" << QStringList();
    QTest::newRow("Mixed default and TX refused") << "CB_EDID_Mode" << 3 << 1 << "AT_EDID_Set_EDID_mode(3)"
                                                  << "Set EDID Mode...[fail]" << QStringList();
    QTest::newRow("slot 6 taken") << "CB_Current_FlashEDID_List" << 6 << 0
                                  << "AT_EDID_Flash_Set_Default_table(6)" << "Set Flash EDID table...[Done]" << task;
    // Refusals come back as 1 in one row and -5 here: both signs have to end in the fail text.
    QTest::newRow("slot 1 refused") << "CB_Current_FlashEDID_List" << 1 << -5
                                    << "AT_EDID_Flash_Set_Default_table(1)" << "Set Flash EDID table...[fail]"
                                    << task;
}

void TestEdidMode::userChoice()
{
    QFETCH(QString, box);
    QFETCH(int, index);
    QFETCH(int, result);
    QFETCH(QString, call);
    QFETCH(QString, text);
    QFETCH(QStringList, traces);
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    // The operation name is the call text up to its bracket: "AT_EDID_Set_EDID_mode(2)" gives
    // "AT_EDID_Set_EDID_mode". One column therefore serves both the fake's result and the expected
    // call.
    fake.willReturn(call.left(call.indexOf(QLatin1Char('('))), result);

    DebugCapture debug;
    // The box name comes from the data row, so a mistyped one ends the test here instead of
    // dereferencing null below.
    auto *combo = window.findChild<QComboBox *>(box);
    QVERIFY(combo);
    combo->setCurrentIndex(index);
    QCOMPARE(fake.callTexts(), QStringList{call});
    QCOMPARE(message(window), text);
    QCOMPARE(debug.lines(), traces);
    // A refused value is not put back: the box keeps the user's choice.
    QCOMPARE(combo->currentIndex(), index);
}

QTEST_MAIN(TestEdidMode)
#include "test_edid_mode.moc"
