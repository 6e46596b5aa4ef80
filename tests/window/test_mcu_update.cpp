// The MCU update's two slots on the real window, with real files, the real
// worker and a scripted MCU behind the recording fake.
#include "fake_sdk.h"
#include "file_fixtures.h"
#include "mcu_fixtures.h"
#include "test_support.h"

#include "window/workers/update_thread.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {
// Label texts are compared whole, so a changed dot or bracket in the window fails these tests.
const QString kSuccess = QStringLiteral("MCU Update Done...[Success]");
// Shown when Start is pressed while an update or a capture burn is still running.
const QString kRefused = QStringLiteral("Update in progress...[fail]");

// Aborts through qFatal instead of failing a check, because QVERIFY cannot return from a function
// that yields a value. The local QFile closes on return, so the bytes are on disk before the
// window opens the path.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// The window over a scripted MCU. By default the MCU already runs its boot
// loader (family 0x76), which spares each run the 1000 ms reset pause.
struct UpdatePage {
    // The body runs after all members exist, window included, so these families are in place
    // before a test connects. A test that needs an MCU still in its application overwrites them
    // first.
    UpdatePage() : scope(&fake)
    {
        mcu.appFamily = -1;
        mcu.loaderFamily = 0x76;
    }

    // Forgets the calls made by connecting, so a later comparison of the call list sees just what
    // the tested press caused.
    void connectDevice()
    {
        widget<QPushButton>(window, "BN_Connect")->click();
        fake.clearCalls();
    }
    // Browses to `path` (empty: cancels the dialog); gives the dialog's title.
    QString browse(const QString &path, const char *button = "BN_Browse_ExtMCU_KM")
    {
        // Set up before the click, since the click does not return until the dialog has been
        // answered and the slot has run.
        DialogAnswerer answerer;
        answerer.answerFileDialog(path);
        widget<QPushButton>(window, button)->click();
        return answerer.title();
    }
    // The slot runs inside click(), so a refusal can be checked straight after it. An accepted
    // update goes on in its worker and needs waitForWorker().
    void start(const char *button = "BN_Apply_ExtMCU_KM") { widget<QPushButton>(window, button)->click(); }
    // Until the worker is gone, by which time all its texts have arrived.
    bool waitForWorker() { return waitUntil([this] { return window.findChildren<UpdateThread *>().isEmpty(); }); }
    QString message() { return widget<QLabel>(window, "LB_Message")->text(); }
    QString pathField(const char *name) { return widget<QLineEdit>(window, name)->text(); }
    // The image bytes the last run's data packets carried.
    QByteArray carried()
    {
        // Skips the three bytes ahead of the data and takes the 64 that follow. Zero padding in
        // the last packet is kept, so a 200-byte image comes back as 256 bytes.
        QByteArray bytes;
        for (const QByteArray &packet : mcu.packetsOf(0xA3))
            bytes += packet.mid(3, 64);
        return bytes;
    }

    // Declaration order matters here: scope and mcu both take the fake, and the window is built
    // after them. Destruction runs backwards, so the window goes while the fake is still
    // installed.
    FakeSdk fake;
    SdkScope scope;
    ScriptedMcu mcu{fake};
    MainWindow window;
    QTemporaryDir dir;
};
} // namespace

// Qt Test runs each private slot as a test and calls the slot with the _data suffix first to get
// its rows. Every test builds its own UpdatePage, so no image or connection carries over.
class TestMcuUpdate : public QObject {
    Q_OBJECT

private slots:
    void browseLoadsTheWholeFile_data();
    void browseLoadsTheWholeFile();
    void browseThatLoadsNothingKeepsTheImage_data();
    void browseThatLoadsNothingKeepsTheImage();
    void typedPathLoadsNothing();
    void startWithoutImage_data();
    void startWithoutImage();
    void startWhileNotConnected();
    void imageTooLargeForTheFamily_data();
    void imageTooLargeForTheFamily();
    void textsArriveInOrder();
    void secondStartIsRefused_data();
    void secondStartIsRefused();
    void startRefusedDuringCaptureBurn();
};

void TestMcuUpdate::browseLoadsTheWholeFile_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<int>("nameLength");
    QTest::newRow("Main Updated group") << QByteArray("BN_Browse_ExtMCU_KM") << 8;
    QTest::newRow("Ext MCU group") << QByteArray("BN_Browse_ExtMCU") << 8;
    // The name alone is over the field's 200 characters whatever the temporary directory is, yet
    // it stays under the 255 that common file systems allow for one name.
    QTest::newRow("path longer than the field") << QByteArray("BN_Browse_ExtMCU_KM") << 220;
}

void TestMcuUpdate::browseLoadsTheWholeFile()
{
    QFETCH(QByteArray, button);
    QFETCH(int, nameLength);
    UpdatePage page;
    page.connectDevice();
    const QByteArray image = fixtureImage(200);
    // nameLength includes the four characters of ".bin": 8 gives "mmmm.bin", 220 gives 216 letters
    // and the suffix.
    const QString path = writeFile(page.dir, QString(nameLength - 4, 'm') + QStringLiteral(".bin"), image);
    QCOMPARE(page.browse(path, button.constData()), QStringLiteral("Load Ext MCU Firmware file"));
    // Both groups show the path, cut to the field's 200 characters.
    QCOMPARE(page.pathField("lineEdit_ExtMcu_Path_KM"), path.left(200));
    QCOMPARE(page.pathField("lineEdit_ExtMcu_Path"), path.left(200));

    // Started from the KM group whichever group browsed, so the "Ext MCU group" row also shows
    // that both share one loaded image.
    page.start();
    QVERIFY(page.waitForWorker());
    QCOMPARE(page.message(), kSuccess);
    // 200 bytes are three full packets (192) and 8 bytes in a fourth, which is filled with 56
    // zeros. Hex keeps a mismatch readable in the test output.
    QCOMPARE(page.carried().toHex(), (image + QByteArray(56, '\0')).toHex());
}

void TestMcuUpdate::browseThatLoadsNothingKeepsTheImage_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("dialog cancelled") << true;
    QTest::newRow("chosen file cannot be opened") << false;
}

void TestMcuUpdate::browseThatLoadsNothingKeepsTheImage()
{
    QFETCH(bool, cancel);
    UpdatePage page;
    page.connectDevice();
    const QByteArray image = fixtureImage(128);
    const QString first = writeFile(page.dir, QStringLiteral("first.bin"), image);
    // Gives the window an image and a path to hold on to. Both ways of loading nothing must leave
    // these two as they are.
    page.browse(first);
    if (cancel) {
        page.browse(QString());
    } else {
        // Chosen in the dialog, gone by the time the slot opens it, as a
        // file on a USB stick pulled at that moment.
        const QString vanishing = writeFile(page.dir, QStringLiteral("vanishing.bin"), fixtureImage(128, 7));
        bool removed = false;
        // Queued before the click and run by the dialog's own event loop, when the dialog is the
        // active modal widget. The captured locals are still alive then, because the click has not
        // returned.
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            // fileSelected comes during accept(), so the file still exists while it is being
            // chosen and is gone before the slot gets the path back.
            QObject::connect(dialog, &QFileDialog::fileSelected, [&](const QString &) {
                removed = QFile::remove(vanishing);
            });
            dialog->selectFile(vanishing);
            static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept, which is protected
        });
        widget<QPushButton>(page.window, "BN_Browse_ExtMCU_KM")->click();
        // Without this, a deletion that failed would leave the case testing an ordinary browse.
        QVERIFY(removed);
    }

    QCOMPARE(page.pathField("lineEdit_ExtMcu_Path_KM"), first);
    QCOMPARE(page.pathField("lineEdit_ExtMcu_Path"), first);
    page.start();
    QVERIFY(page.waitForWorker());
    QCOMPARE(page.message(), kSuccess);
    // 128 bytes fill exactly two packets, so no padding has to be added to the expected bytes.
    QCOMPARE(page.carried(), image);
}

void TestMcuUpdate::typedPathLoadsNothing()
{
    UpdatePage page;
    page.connectDevice();
    const QByteArray image = fixtureImage(128);
    page.browse(writeFile(page.dir, QStringLiteral("loaded.bin"), image));
    const QString typed = writeFile(page.dir, QStringLiteral("typed.bin"), fixtureImage(128, 9));
    // The typed file exists and has the same length as the loaded one, so only the carried bytes
    // can tell which of them was sent.
    widget<QLineEdit>(page.window, "lineEdit_ExtMcu_Path_KM")->setText(typed);
    page.start();
    QVERIFY(page.waitForWorker());
    QCOMPARE(page.carried(), image);
}

void TestMcuUpdate::startWithoutImage_data()
{
    QTest::addColumn<bool>("emptyFile");
    QTest::newRow("nothing loaded") << false;
    QTest::newRow("empty file loaded") << true;
}

void TestMcuUpdate::startWithoutImage()
{
    QFETCH(bool, emptyFile);
    UpdatePage page;
    page.connectDevice();
    if (emptyFile) {
        const QString path = writeFile(page.dir, QStringLiteral("empty.bin"), QByteArray());
        page.browse(path);
        // An empty file is still accepted by Browse and its path shown; the complaint comes at
        // Start, with the same text as when nothing was loaded.
        QCOMPARE(page.pathField("lineEdit_ExtMcu_Path_KM"), path);
    }
    MessageLog log(widget<QLabel>(page.window, "LB_Message"));
    page.start();
    QVERIFY(page.waitForWorker());
    QCOMPARE(log.texts(), (QStringList{"Start...", "Error No file...[fail]"}));
    // The device is connected here, so an empty list means the image is checked before the MCU is
    // asked anything.
    QCOMPARE(page.fake.callTexts(), QStringList());
}

void TestMcuUpdate::startWhileNotConnected()
{
    UpdatePage page;
    // Loaded so that the missing image cannot be the reason for the refusal. Browsing itself needs
    // no device.
    page.browse(writeFile(page.dir, QStringLiteral("main.bin"), fixtureImage(128)));
    MessageLog log(widget<QLabel>(page.window, "LB_Message"));
    page.start();
    QVERIFY(page.waitForWorker());
    QCOMPARE(log.texts(), (QStringList{"Start...", "Error Device not connected...[fail]"}));
    // The call list was not cleared in this test, so building the window and browsing must also
    // leave it empty.
    QCOMPARE(page.fake.callTexts(), QStringList());
}

void TestMcuUpdate::imageTooLargeForTheFamily_data()
{
    QTest::addColumn<int>("appFamily"); // -1: the MCU already runs its boot loader
    QTest::addColumn<int>("loaderFamily");
    // 64 bits wide, as the sparse file's 2 GiB + 1 does not fit an int. QFETCH must name the same
    // type.
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<QStringList>("familyReads");
    // The expected calls in the fake's own notation. An MCU in its application answers the first
    // read; with appFamily at -1 that read finds no family and the second one follows.
    const QString atApp = QStringLiteral("AT_System_Get_ExternalMCU_cmd(3,13,1,[00],1)");
    const QString atLoader = QStringLiteral("AT_System_Get_ExternalMCU_cmd(3,67,1,[00],1)");
    QTest::newRow("a 64 KiB image on 0x76") << 0x76 << 0x76 << qint64(64 * 1024) << QStringList{atApp};
    QTest::newRow("2 MiB on 0x32") << 0x32 << 0x32 << qint64(2 << 20) << QStringList{atApp};
    QTest::newRow("one byte over, boot loader already running")
        << -1 << 0x76 << qint64(32 * 1024 + 1) << QStringList{atApp, atLoader};
    // Browse reads no more of it than the largest application area and a byte.
    QTest::newRow("a sparse file of 2 GiB + 1") << 0x32 << 0x32 << kSparseSize << QStringList{atApp};
}

void TestMcuUpdate::imageTooLargeForTheFamily()
{
    QFETCH(int, appFamily);
    QFETCH(int, loaderFamily);
    QFETCH(qint64, fileSize);
    QFETCH(QStringList, familyReads);
    UpdatePage page;
    // Replaces the fixture's default of an MCU already in its boot loader, so that each row
    // decides which family read gets an answer.
    page.mcu.appFamily = appFamily;
    page.mcu.loaderFamily = loaderFamily;
    page.connectDevice();
    const QString path = page.dir.filePath(QStringLiteral("main.bin"));
    // The sparse size is made without writing 2 GiB. The other rows write real bytes, at most 2
    // MiB, so the cast to int loses nothing.
    if (fileSize == kSparseSize)
        QVERIFY(makeSparseFile(path, fixtureImage(4096)));
    else
        writeFile(page.dir, QStringLiteral("main.bin"), fixtureImage(int(fileSize)));
    page.browse(path);
    QCOMPARE(page.pathField("lineEdit_ExtMcu_Path_KM"), path);

    MessageLog log(widget<QLabel>(page.window, "LB_Message"));
    page.start();
    QVERIFY(page.waitForWorker());
    QCOMPARE(log.texts(), (QStringList{"Start...", "Error image too large...[fail]"}));
    // The family read, then nothing: no reset, no boot mode, no packet.
    QCOMPARE(page.fake.callTexts(), familyReads);
    QCOMPARE(page.mcu.registerWrites(), QStringList());
    QCOMPARE(page.mcu.packets().size(), 0);
}

void TestMcuUpdate::textsArriveInOrder()
{
    UpdatePage page;
    page.mcu.appFamily = 0x76;
    page.connectDevice();
    page.browse(writeFile(page.dir, QStringLiteral("main.bin"), fixtureImage(300)));
    // Attached after connecting and browsing, so the list begins with the text of Start itself.
    MessageLog log(widget<QLabel>(page.window, "LB_Message"));
    DebugCapture debug;
    page.start();
    QVERIFY(page.waitForWorker());
    // The percentage is finished steps over the announced count, rounded down: 0/3, 1/3 and 2/3
    // give 0, 33 and 66. The success text takes the place of 100%.
    QCOMPARE(log.texts(), (QStringList{"Start...", "MCU into boot", "Update Count3...", "Update 0%...",
                                       "Update 33%...", "Update 66%...", kSuccess}));
    QCOMPARE(debug.lines(), (QStringList{"Run test", "Update exit"}));
}

void TestMcuUpdate::secondStartIsRefused_data()
{
    QTest::addColumn<QByteArray>("secondButton");
    QTest::newRow("same group's Start") << QByteArray("BN_Apply_ExtMCU_KM");
    QTest::newRow("other page's Start") << QByteArray("BN_Apply_ExtMCU");
}

void TestMcuUpdate::secondStartIsRefused()
{
    QFETCH(QByteArray, secondButton);
    UpdatePage page;
    page.mcu.appFamily = 0x76; // the reset pause keeps the first update busy
    page.connectDevice();
    page.browse(writeFile(page.dir, QStringLiteral("main.bin"), fixtureImage(128)));
    page.start();
    // Pressed with no event loop in between, while the first worker is still in its pause. The
    // refusal is written inside this click, so it is checked without waiting.
    page.start(secondButton.constData());
    QCOMPARE(page.message(), kRefused);
    QVERIFY(page.waitForWorker());
    // The first update ran alone and to its end.
    QCOMPARE(page.message(), kSuccess);
    // One pair of writes for one run; a second update slipping through would repeat them.
    QCOMPARE(page.mcu.registerWrites(), (QStringList{"0D:[08 01]", "43:[01 01]"}));
    // Ten S packets, one A, two D for the 128 bytes at 64 each, and one E.
    QCOMPARE(page.mcu.packetLetters(), QString(10, 'S') + QStringLiteral("ADDE"));

    // Once it has ended, Start works again.
    page.start(secondButton.constData());
    QVERIFY(page.waitForWorker());
    QCOMPARE(page.message(), kSuccess);
    // Ten of these packets per run. The record was not cleared between the runs, so two complete
    // updates add up to 20.
    QCOMPARE(page.mcu.packetsOf(0xA1).size(), 20);
}

void TestMcuUpdate::startRefusedDuringCaptureBurn()
{
    // Both begin with no permits. They are declared before the page so that they outlive the burn,
    // which uses them until the window is gone.
    QSemaphore burnStarted;
    QSemaphore releaseBurn;
    UpdatePage page;
    // Lets the burn end however the test ends, before the window waits for it.
    struct Release {
        QSemaphore &burn;
        ~Release() { burn.release(); }
    } release{releaseBurn};
    // Holds the burn open: it reports that it has begun, then blocks until the test lets it go.
    // This has to happen off the test's thread, which goes on pressing buttons meanwhile.
    page.fake.onBurn = [&](const char *, CaptureBurnProgress) {
        burnStarted.release();
        releaseBurn.acquire();
        // Failed, so its end reads no versions again and every channel call
        // counted below would be the refused update's.
        return 1;
    };
    page.connectDevice();
    page.browse(writeFile(page.dir, QStringLiteral("main.bin"), fixtureImage(128)));
    {
        DialogAnswerer answerer;
        answerer.answerFileDialog(writeFile(page.dir, QStringLiteral("capture.img"), "image for LX-40"));
        widget<QPushButton>(page.window, "BN_Browse_Cap_KM")->click();
    }
    widget<QPushButton>(page.window, "BN_Apply_CapMCU_KM")->click();
    // The time limit turns a burn that does not begin into a failed check instead of a hang.
    QVERIFY(burnStarted.tryAcquire(1, 10000));

    // Cleared only once the burn is under way, so calls made on the way to it are not counted
    // against the update.
    page.fake.clearCalls();
    MessageLog log(widget<QLabel>(page.window, "LB_Message"));
    page.start();
    QCOMPARE(page.message(), kRefused);
    // Runs the event loop for a moment, giving a wrongly started worker time to show itself before
    // the check for none.
    QTest::qWait(100);
    QCOMPARE(page.window.findChildren<UpdateThread *>().size(), 0);

    releaseBurn.release();
    // Looks for QThread, not UpdateThread, because the thread to wait for here is the burn's.
    QVERIFY(waitUntil([&] { return page.window.findChildren<QThread *>().isEmpty(); }));
    QVERIFY(!log.texts().contains(QStringLiteral("Start...")));
    QCOMPARE(page.fake.count(QStringLiteral("AT_System_Get_ExternalMCU_cmd")), 0);
    QCOMPARE(page.fake.count(QStringLiteral("AT_System_Send_ExternalMCU_cmd")), 0);
}

QTEST_MAIN(TestMcuUpdate)
#include "test_mcu_update.moc"
