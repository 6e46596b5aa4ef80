// Choosing a model and the connect sequence, against the recording fake.
#include "fake_sdk.h"
#include "lock_holder_process.h"
#include "test_support.h"

#include "core/device/library_sdk.h"
#include "core/device/models.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

namespace {
// Names as the fake records them. The list serves only as a filter, so its order does not matter
// to the tests.
const QStringList kLifecycle{"initialize", "setDevice", "openPort", "closePort", "uninitialize"};

// The lifecycle calls only: the identity reads that end a connect are tested with their feature.
QStringList lifecycleCalls(const FakeSdk &fake)
{
    // Call order is kept and the texts include the arguments, so one list compare checks sequence
    // and IDs together.
    QStringList texts;
    for (const FakeSdk::Call &call : fake.calls()) {
        if (kLifecycle.contains(call.name))
            texts << call.text;
    }
    return texts;
}

QString setDeviceText(const device::Model &model)
{
    // The IDs appear in decimal here although the tests write them in hex: a vendor ID of 0x1A01
    // reads 6657 in the call text.
    return QStringLiteral("setDevice(0,0,%1,%2)").arg(model.vendorId).arg(model.productId);
}

// What another process is told while this one holds the lock.
QString busyWithUs()
{
    // The expected answer names this program and its process ID, which shows that the lock is held
    // by this very process and not by a leftover one.
    return QStringLiteral("busy test_connection (pid %1)").arg(QCoreApplication::applicationPid());
}
} // namespace

// Each case declares the fake, then the SdkScope, then the window. Destruction runs the other way
// round, so the window goes while its SDK is still in place. Device locks are the exception to
// this fresh start: one taken by a successful connect stays with the process across cases.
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
    void deviceLockedElsewhereRefusesConnect_data();
    void deviceLockedElsewhereRefusesConnect();
    void failedConnectGivesTheLockBack_data();
    void failedConnectGivesTheLockBack();
    void connectKeepsTheLockForTheProcess();

private:
    void click(MainWindow &window) { QTest::mouseClick(widget<QPushButton>(window, "BN_Connect"), Qt::LeftButton); }
    // A lock taken here is held until the suite ends, so each case uses IDs of its own.
    void enterIds(MainWindow &window, quint32 vendorId, quint32 productId)
    {
        // idText gives the same form the window uses when a model is selected, so the fields look
        // as they would after a real choice.
        widget<QLineEdit>(window, "Edit_VID")->setText(device::idText(vendorId));
        widget<QLineEdit>(window, "Edit_PID")->setText(device::idText(productId));
    }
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
    // Selecting the row that is already current emits no change signal. Going to the other row
    // first, 1 for index 0 and 0 for index 1, makes the next line a real change.
    type->setCurrentIndex(1 - index);
    type->setCurrentIndex(index);
    QCOMPARE(widget<QLineEdit>(window, "Edit_VID")->text(), device::idText(device::models()[model].vendorId));
    QCOMPARE(widget<QLineEdit>(window, "Edit_PID")->text(), device::idText(device::models()[model].productId));
    // Choosing a model only fills in the two fields; the device is not touched before Connect is
    // pressed.
    QCOMPARE(fake.callTexts(), QStringList());
    QCOMPARE(message(window), QString());
}

void TestConnection::firstConnectRunsThreeStages()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    // No model is chosen first, so this also shows that a new window starts with the IDs of model
    // 0.
    click(window);
    QCOMPARE(lifecycleCalls(fake),
             (QStringList{"initialize()", setDeviceText(device::models()[0]), "openPort()"}));
    QCOMPARE(message(window), QStringLiteral("Device Connected"));
    QCOMPARE(device::storedIds().vendorId, device::models()[0].vendorId);
    QCOMPARE(device::storedIds().productId, device::models()[0].productId);
}

// A stage that fails is undone only as far as the earlier ones got: a failed initialize needs no
// uninitialize, and a failed openPort is followed by uninitialize but no closePort.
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
    // Any nonzero result counts as failure; other cases use 1 for the same purpose.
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
    fake.clearCalls();
    click(window);
    // The second press begins again at initialize and not at the stage that failed, because the
    // failed attempt ended with uninitialize.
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
    widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier"));
    fake.clearCalls();
    click(window);
    // With the field IDs equal to the connected ones the press ends before any SDK call, so an
    // open port is not disturbed.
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
    // The old port stays open while only the selection has changed; closing it is left to the
    // press.
    QCOMPARE(fake.callTexts(), QStringList());
    click(window);
    // The old port is closed before the new device is set. No uninitialize comes between, yet
    // initialize is called again.
    QCOMPARE(lifecycleCalls(fake),
             (QStringList{"closePort()", "initialize()", setDeviceText(device::models()[1]), "openPort()"}));
    QCOMPARE(message(window), QStringLiteral("Device Connected"));

    // A failed reconnect leaves the window not connected: the next press starts again.
    fake.clearCalls();
    widget<QComboBox>(window, "CB_DeviceType")->setCurrentIndex(0);
    fake.willReturn("setDevice", 1);
    click(window);
    // The old port was closed before setDevice failed, so neither device is connected afterwards.
    // That is why the following press has no closePort at its start.
    QCOMPARE(lifecycleCalls(fake), (QStringList{"closePort()", "initialize()", setDeviceText(device::models()[0]),
                                                "uninitialize()"}));
    fake.clearCalls();
    click(window);
    QCOMPARE(lifecycleCalls(fake),
             (QStringList{"initialize()", setDeviceText(device::models()[0]), "openPort()"}));
}

void TestConnection::blankIdFieldDoesNothing_data()
{
    addBlankIdFieldRows();
}

void TestConnection::blankIdFieldDoesNothing()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    widget<QLabel>(window, "LB_Message")->setText(QStringLiteral("earlier"));
    window.findChild<QLineEdit *>(field)->setText(text);
    click(window);
    QCOMPARE(fake.callTexts(), QStringList());
    QCOMPARE(message(window), QStringLiteral("earlier"));
    // A press that ends early must not store IDs either, so they still read 0.
    QCOMPARE(device::storedIds().vendorId, 0u);
}

void TestConnection::unparsableIdConnectsWithZero()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    widget<QLineEdit>(window, "Edit_VID")->setText(QStringLiteral("ZZ"));
    click(window);
    // Position 1 is setDevice, right after initialize. Using value() yields an empty string if the
    // list is shorter, which fails the compare instead of stopping the program.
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
    // initialize and setDevice take positions 0 and 1. If openPort were missing, indexOf would
    // give -1 and fail here, before the loop could pass by checking nothing.
    QCOMPARE(open, 2);
    for (int i = 0; i < open; ++i)
        QVERIFY(kLifecycle.contains(names.at(i)));
}

void TestConnection::missingLibraryFailsAtInitialize()
{
    // No library of this name can be loaded, and that has to surface as a failed initialize. The
    // second press gets the same message, so the first one leaves the window usable.
    device::LibrarySdk missing(QStringLiteral("libno_such_capture_sdk.so"));
    SdkScope scope(&missing);
    MainWindow window;
    click(window);
    QCOMPARE(message(window), QStringLiteral("initialize SDK ...[fail]"));
    click(window);
    QCOMPARE(message(window), QStringLiteral("initialize SDK ...[fail]"));
}

void TestConnection::deviceLockedElsewhereRefusesConnect_data()
{
    QTest::addColumn<bool>("connectedBefore");
    // Each row has its own product ID because the connect at the end of the test keeps its lock,
    // which would make the next row's holder find the device busy.
    QTest::addColumn<uint>("productId");
    QTest::newRow("not connected") << false << 0x0B01u;
    QTest::newRow("connected to another device") << true << 0x0B02u;
}

void TestConnection::deviceLockedElsewhereRefusesConnect()
{
    QFETCH(bool, connectedBefore);
    QFETCH(uint, productId);
    const quint32 vendorId = 0x1A01;
    LockHolderProcess holder(vendorId, productId);
    // Waiting for this answer makes sure the other process owns the lock before Connect is
    // pressed.
    QCOMPARE(holder.answer(), QStringLiteral("locked"));

    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    if (connectedBefore) {
        click(window);
        QCOMPARE(message(window), QStringLiteral("Device Connected"));
    }
    fake.clearCalls();
    enterIds(window, vendorId, productId);
    click(window);
    QCOMPARE(message(window), QStringLiteral("Device busy...[fail]"));
    QCOMPARE(fake.callTexts(), QStringList()); // not even a closePort of the open device
    // The refused press leaves the stored IDs alone: those of model 0 if it was connected,
    // otherwise 0.
    QCOMPARE(device::storedIds().productId, connectedBefore ? device::models()[0].productId : 0u);

    holder.release();
    click(window);
    const QString setDevice = QStringLiteral("setDevice(0,0,%1,%2)").arg(vendorId).arg(productId);
    // The record was cleared before the refusal and the refusal added nothing, so these calls all
    // come from this press. closePort leads only if a port was open.
    QCOMPARE(lifecycleCalls(fake), connectedBefore
                                       ? (QStringList{"closePort()", "initialize()", setDevice, "openPort()"})
                                       : (QStringList{"initialize()", setDevice, "openPort()"}));
    QCOMPARE(message(window), QStringLiteral("Device Connected"));
}

void TestConnection::failedConnectGivesTheLockBack_data()
{
    QTest::addColumn<QString>("failingOp");
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("productId");
    QTest::newRow("initialize") << "initialize" << "initialize SDK ...[fail]" << 0x0C01u;
    QTest::newRow("setDevice") << "setDevice" << "set Port...[Fail]" << 0x0C02u;
    QTest::newRow("openPort") << "openPort" << "Open Port...[Fail]" << 0x0C03u;
}

void TestConnection::failedConnectGivesTheLockBack()
{
    QFETCH(QString, failingOp);
    QFETCH(QString, text);
    QFETCH(uint, productId);
    const quint32 vendorId = 0x1A02;
    FakeSdk fake;
    SdkScope scope(&fake);
    fake.willReturn(failingOp, 1);
    MainWindow window;
    enterIds(window, vendorId, productId);
    click(window);
    QCOMPARE(message(window), text);

    // The other process can get this lock only if the failed connect released it. The holder lives
    // to the end of the test, so the next press runs into it.
    LockHolderProcess other(vendorId, productId);
    QCOMPARE(other.answer(), QStringLiteral("locked"));
    // Now it is theirs: the next press is refused without a call.
    fake.clearCalls();
    click(window);
    QCOMPARE(message(window), QStringLiteral("Device busy...[fail]"));
    QCOMPARE(fake.callTexts(), QStringList());
}

void TestConnection::connectKeepsTheLockForTheProcess()
{
    // This vendor ID is used by no other case, since both locks taken below last until the program
    // ends.
    const quint32 vendorId = 0x1A03;
    {
        FakeSdk fake;
        SdkScope scope(&fake);
        MainWindow window;
        enterIds(window, vendorId, 0x0D01);
        click(window);
        QCOMPARE(message(window), QStringLiteral("Device Connected"));
        {
            LockHolderProcess other(vendorId, 0x0D01);
            // The answer comes from a separate process, as the lock is meant to keep other
            // processes out.
            QCOMPARE(other.answer(), busyWithUs());
        }

        // Moving to another device and failing to come back does not give up
        // the first device's lock: it was taken by a connect that worked.
        enterIds(window, vendorId, 0x0D02);
        click(window);
        QCOMPARE(message(window), QStringLiteral("Device Connected"));
        fake.willReturn("openPort", 1);
        enterIds(window, vendorId, 0x0D01);
        // This press takes up a lock the process already owns. Its failure must not release it,
        // unlike in failedConnectGivesTheLockBack, where the failed connect was the one that took
        // the lock.
        click(window);
        QCOMPARE(message(window), QStringLiteral("Open Port...[Fail]"));
        LockHolderProcess other(vendorId, 0x0D01);
        QCOMPARE(other.answer(), busyWithUs());
    }
    // The window is gone; the process still holds both.
    for (quint32 productId : {0x0D01u, 0x0D02u}) {
        // Both IDs are tried, so the lock of the device left behind and that of the last
        // successful connect are each shown to outlive the window.
        LockHolderProcess other(vendorId, productId);
        QCOMPARE(other.answer(), busyWithUs());
    }
}

QTEST_MAIN(TestConnection)
#include "test_connection.moc"
