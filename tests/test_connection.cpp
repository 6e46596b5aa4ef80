// Choosing a model and the connect sequence, against the recording fake.
#include "fake_sdk.h"
#include "test_support.h"

#include "device/library_sdk.h"
#include "device/models.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

namespace {
// The names that count as lifecycle calls, both for the filter below and for the check that no
// other call comes before openPort.
const QStringList kLifecycle{"initialize", "setDevice", "openPort", "closePort", "uninitialize"};

// The lifecycle calls only: the identity reads that end a connect are tested with their feature.
QStringList lifecycleCalls(const FakeSdk &fake)
{
    QStringList texts;
    for (const FakeSdk::Call &call : fake.calls()) {
        if (kLifecycle.contains(call.name))
            texts << call.text;
    }
    return texts;
}

// The call as the tests expect the fake to record it. Both IDs appear in decimal, because arg()
// formats integers in base 10 by default, unlike the text of the edit fields, which is compared
// through idText().
QString setDeviceText(const device::Model &model)
{
    return QStringLiteral("setDevice(0,0,%1,%2)").arg(model.vendorId).arg(model.productId);
}
} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// and "_data". The tests create the SDK, then the scope, then the window: locals die in reverse
// order, so the window is gone before the scope takes the SDK out, and the SDK outlives both.
class TestConnection : public QObject {
    Q_OBJECT

private slots:
    void selectingAModelWritesItsIds_data();
    void selectingAModelWritesItsIds();
    void firstConnectRunsThreeStages();
    void failingStage_data();
    void failingStage();
    void pressAfterFailureStartsAgain();
    void unchangedIdsWhileConnectedDoNothing();
    void reconnectWithOtherIdsClosesFirst();
    void blankIdFieldDoesNothing_data();
    void blankIdFieldDoesNothing();
    void unparsableIdConnectsWithZero();
    void identityReadsOnlyAfterOpenPort();
    void missingLibraryFailsAtInitialize();

private:
    // The click is delivered before this returns, so a test can check the calls and the message
    // right after it.
    void click(MainWindow &window) { QTest::mouseClick(widget<QPushButton>(window, "BN_Connect"), Qt::LeftButton); }
    QString message(MainWindow &window) { return widget<QLabel>(window, "LB_Message")->text(); }
};

void TestConnection::selectingAModelWritesItsIds_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("model");
    QTest::newRow("LX-40") << 0 << 0;
    QTest::newRow("LX-20A") << 1 << 1;
}

void TestConnection::selectingAModelWritesItsIds()
{
    QFETCH(int, index);
    QFETCH(int, model);
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    auto *type = widget<QComboBox>(window, "CB_DeviceType");
    // Goes to the other entry first, because a combo box reports no change when it is set to the
    // index it already has. For row 0 the index goes to 1 and back to 0, so the selection under
    // test is a real change.
    type->setCurrentIndex(1 - index);
    type->setCurrentIndex(index);
    QCOMPARE(widget<QLineEdit>(window, "Edit_VID")->text(), device::idText(device::models()[model].vendorId));
    QCOMPARE(widget<QLineEdit>(window, "Edit_PID")->text(), device::idText(device::models()[model].productId));
    // Choosing a model only fills in the fields: it makes no SDK call and shows no message.
    QCOMPARE(fake.callTexts(), QStringList());
    QCOMPARE(message(window), QString());
}

void TestConnection::firstConnectRunsThreeStages()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    click(window);
    QCOMPARE(lifecycleCalls(fake),
             (QStringList{"initialize()", setDeviceText(device::models()[0]), "openPort()"}));
    QCOMPARE(message(window), QStringLiteral("Device Connected"));
    // SdkScope cleared the stored IDs, so these values can only come from this connect.
    QCOMPARE(device::storedIds().vendorId, device::models()[0].vendorId);
    QCOMPARE(device::storedIds().productId, device::models()[0].productId);
}

// Each row holds the stage that fails, the full call list and the message. A failed initialize
// leaves nothing to undo. A later failure is followed by uninitialize but not by closePort, since
// no port was opened.
void TestConnection::failingStage_data()
{
    QTest::addColumn<QString>("failingOp");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("text");
    const QString setDevice = setDeviceText(device::models()[0]);
    QTest::newRow("initialize") << "initialize" << QStringList{"initialize()"}
                                << "initialize SDK ...[fail]";
    QTest::newRow("setDevice") << "setDevice" << QStringList{"initialize()", setDevice, "uninitialize()"}
                               << "set Port...[Fail]";
    QTest::newRow("openPort") << "openPort"
                              << QStringList{"initialize()", setDevice, "openPort()", "uninitialize()"}
                              << "Open Port...[Fail]";
}

void TestConnection::failingStage()
{
    QFETCH(QString, failingOp);
    QFETCH(QStringList, calls);
    QFETCH(QString, text);
    FakeSdk fake;
    SdkScope scope(&fake);
    fake.willReturn(failingOp, 3);
    MainWindow window;
    click(window);
    // Nothing but the lifecycle runs after a failed stage.
    QCOMPARE(fake.callTexts(), calls);
    QCOMPARE(message(window), text);
}

void TestConnection::pressAfterFailureStartsAgain()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    fake.willReturn("openPort", 1);
    MainWindow window;
    click(window);
    QCOMPARE(message(window), QStringLiteral("Open Port...[Fail]"));
    // Drops the calls of the failed press, so the comparison below sees the second press alone. It
    // must begin again at initialize, not resume at openPort.
    fake.clearCalls();
    click(window);
    QCOMPARE(lifecycleCalls(fake),
             (QStringList{"initialize()", setDeviceText(device::models()[0]), "openPort()"}));
    QCOMPARE(message(window), QStringLiteral("Device Connected"));
}

void TestConnection::unchangedIdsWhileConnectedDoNothing()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    click(window);
    // A marker in place of "Device Connected": if the second press wrote that same message again,
    // the label would otherwise look untouched.
    widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier"));
    fake.clearCalls();
    click(window);
    QCOMPARE(fake.callTexts(), QStringList());
    QCOMPARE(message(window), QStringLiteral("earlier"));
}

void TestConnection::reconnectWithOtherIdsClosesFirst()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    click(window);
    fake.clearCalls();
    widget<QComboBox>(window, "CB_DeviceType")->setCurrentIndex(1);
    // New IDs in the fields do not touch the open connection; they take effect at the next press.
    QCOMPARE(fake.callTexts(), QStringList());
    click(window);
    // The old port is closed before the new IDs are tried, and initialize runs again with no
    // uninitialize in between.
    QCOMPARE(lifecycleCalls(fake),
             (QStringList{"closePort()", "initialize()", setDeviceText(device::models()[1]), "openPort()"}));
    QCOMPARE(message(window), QStringLiteral("Device Connected"));

    // A failed reconnect leaves the window not connected: the next press starts again.
    fake.clearCalls();
    widget<QComboBox>(window, "CB_DeviceType")->setCurrentIndex(0);
    fake.willReturn("setDevice", 1);
    click(window);
    QCOMPARE(lifecycleCalls(fake), (QStringList{"closePort()", "initialize()", setDeviceText(device::models()[0]),
                                                "uninitialize()"}));
    fake.clearCalls();
    click(window);
    // No closePort this time: the failed attempt had already closed the old port. The fields still
    // hold the IDs that were just tried, yet the press is not skipped as unchanged.
    QCOMPARE(lifecycleCalls(fake),
             (QStringList{"initialize()", setDeviceText(device::models()[0]), "openPort()"}));
}

void TestConnection::blankIdFieldDoesNothing_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty VID") << "Edit_VID" << "";
    QTest::newRow("blank VID") << "Edit_VID" << "   ";
    QTest::newRow("empty PID") << "Edit_PID" << "";
    QTest::newRow("tab PID") << "Edit_PID" << "\t";
}

void TestConnection::blankIdFieldDoesNothing()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier"));
    // The field name comes from the row as a QString, which findChild() takes directly, while
    // widget() wants a C string.
    window.findChild<QLineEdit *>(field)->setText(text);
    click(window);
    QCOMPARE(fake.callTexts(), QStringList());
    QCOMPARE(message(window), QStringLiteral("earlier"));
    // Still the reset value, so the ignored press stored nothing either.
    QCOMPARE(device::storedIds().vendorId, 0u);
}

// Text that is no number is treated differently from a blank field: the connect goes ahead with 0
// for that ID, while the product ID stays that of the first model.
void TestConnection::unparsableIdConnectsWithZero()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    widget<QLineEdit>(window, "Edit_VID")->setText(QStringLiteral("ZZ"));
    click(window);
    // Entry 1 is the call after initialize. value() gives an empty string when the list is
    // shorter, so a missing call fails the comparison instead of stopping the program.
    QCOMPARE(lifecycleCalls(fake).value(1),
             QStringLiteral("setDevice(0,0,0,%1)").arg(device::models()[0].productId));
}

void TestConnection::identityReadsOnlyAfterOpenPort()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    click(window);
    const QStringList names = fake.callNames();
    const int open = names.indexOf("openPort");
    // Works on the unfiltered names, so an identity read made too early would push openPort past
    // index 2, behind initialize and setDevice.
    QCOMPARE(open, 2);
    for (int i = 0; i < open; ++i)
        QVERIFY(kLifecycle.contains(names.at(i)));
}

void TestConnection::missingLibraryFailsAtInitialize()
{
    // No library has this name, so the failure comes from the real binding and not from a fake's
    // return value.
    device::LibrarySdk missing(QStringLiteral("libno_such_capture_sdk.so"));
    SdkScope scope(&missing);
    MainWindow window;
    click(window);
    QCOMPARE(message(window), QStringLiteral("initialize SDK ...[fail]"));
    // The second press must fail in the same way, so the first failure may not leave the window
    // believing it is connected.
    click(window);
    QCOMPARE(message(window), QStringLiteral("initialize SDK ...[fail]"));
}

QTEST_MAIN(TestConnection)
#include "test_connection.moc"
