// The library binding: loading by absolute path, resolving by name, failing by name.
#include "fake_sdk.h"
#include "test_support.h"

#include "core/device/library_sdk.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Built from binding_test_library.c, which exports just initialize, openPort and
// AT_USB_Get_iManufacturer. Their results, such as 7, can be told from the binding's own -1.
const QString kTestLibrary = QStringLiteral("uvccap_binding_test.so");
}

class TestBinding : public QObject {
    Q_OBJECT

private slots:
    void missingLibraryFailsEveryCall();
    void presentOperationsForwardTheirResults();
    void missingOperationFailsOnlyItself();
    void opensBesideTheExecutableNeverTheCurrentDirectory();
    void processWideSdkCanBeReplacedAndRestored();
};

void TestBinding::missingLibraryFailsEveryCall()
{
    // No such file exists, so every call must return -1 from the binding itself.
    device::LibrarySdk sdk(QStringLiteral("libno_such_sdk.so"));
    QCOMPARE(sdk.initialize(), -1);
    unsigned int length = 0;
    char buffer[100] = {};
    QCOMPARE(sdk.AT_Get_UVC_Name(buffer, 100, &length), -1);
    QCOMPARE(sdk.AT_USB_Get_iManufacturer(buffer, 64), -1);
    QCOMPARE(sdk.AT_USB_Get_iProduct(buffer, 64), -1);
    unsigned char reg = 0x02, value = 0xAB;
    QCOMPARE(sdk.AT_System_Get_ExternalMCU_cmd(3, 0x0D, 1, &reg, 1, &value), -1);
    QCOMPARE(value, (unsigned char)0xAB); // nothing written on a failed call
    // A later call does not retry into a crash either.
    QCOMPARE(sdk.openPort(), -1);
}

void TestBinding::presentOperationsForwardTheirResults()
{
    device::LibrarySdk sdk(kTestLibrary);
    QCOMPARE(sdk.initialize(), 0);
    QCOMPARE(sdk.openPort(), 7);
    char buffer[64] = {};
    // 12 is the length of "binding-test" without its terminating zero.
    QCOMPARE(sdk.AT_USB_Get_iManufacturer(buffer, 64), 12);
    QCOMPARE(QByteArray(buffer, 12), QByteArray("binding-test"));
    // Four bytes are too few, and the library answers -2. The binding must pass that on instead of
    // turning it into its own -1.
    QCOMPARE(sdk.AT_USB_Get_iManufacturer(buffer, 4), -2);
}

void TestBinding::missingOperationFailsOnlyItself()
{
    device::LibrarySdk sdk(kTestLibrary);
    QCOMPARE(sdk.setDevice(0, 0, 1, 2), -1);
    // The library lacks this function, so the null buffer is never handed on.
    QCOMPARE(sdk.AT_USB_Get_iProduct(nullptr, 64), -1);
    QCOMPARE(sdk.burnToFlash("x", nullptr), -1);
    // The failed lookups above must not spoil an operation that is present.
    QCOMPARE(sdk.initialize(), 0);
}

void TestBinding::opensBesideTheExecutableNeverTheCurrentDirectory()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString besideUs = QDir(QCoreApplication::applicationDirPath()).filePath(kTestLibrary);
    // The copy is a working library whose initialize() returns 0. Had the current directory been
    // searched, the result would be 0 and not -1.
    QVERIFY(QFile::copy(besideUs, dir.filePath(QStringLiteral("libdropped_here.so"))));

    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    device::LibrarySdk dropped(QStringLiteral("libdropped_here.so"));
    const int result = dropped.initialize();
    // Put back before any check, because a failing QCOMPARE returns at once and would leave the
    // process in the temporary folder.
    QDir::setCurrent(previous);

    QCOMPARE(result, -1);
    QCOMPARE(dropped.libraryPath(),
             QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("libdropped_here.so")));
}

void TestBinding::processWideSdkCanBeReplacedAndRestored()
{
    device::Sdk *binding = &device::sdk();
    QVERIFY(dynamic_cast<device::LibrarySdk *>(binding));
    QCOMPARE(static_cast<device::LibrarySdk *>(binding)->libraryPath(),
             QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral(UVCCAP_SDK_LIBRARY_NAME)));
    FakeSdk fake;
    {
        // The fake stands in for the process-wide SDK until this scope ends.
        SdkScope scope(&fake);
        QCOMPARE(&device::sdk(), static_cast<device::Sdk *>(&fake));
        device::sdk().initialize();
    }
    // The very same object as before, not a newly made binding.
    QCOMPARE(&device::sdk(), binding);
    QCOMPARE(fake.callTexts(), QStringList{"initialize()"});
}

QTEST_MAIN(TestBinding)
#include "test_binding.moc"
