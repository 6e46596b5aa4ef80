// The capture firmware update against the recording fake: Browse, the checks
// of Start and their boxes, the burn on its worker, the progress display.
#include "capture_support.h"

#include "core/device/models.h"
#include "core/firmware/progress.h"

#include <QComboBox>
#include <QLineEdit>
#include <QtTest>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

// Each test builds a window on a recording fake, picks an image through Browse, presses a Start
// button, then compares the message line, the boxes, the worker thread, the progress timer and the
// fake's list of calls. Refusal tests expect no burn call and no worker, while burn tests hold the
// burn inside the fake, so the state in mid-burn can be read before it is released. The percentage
// in firmware::progressPercent() is shared by the whole process, so tests that depend on its
// starting value store one first. One test calls the progress callback directly, without a window.
const QString kKeep = QStringLiteral("(keep)");

// Bytes 0x80..0xFF only, so no model text appears by chance.
QByteArray filler(int size)
{
    QByteArray bytes(size, '\0');
    // The 0x80 bit keeps each byte outside ASCII. For example i = 4 gives 148, masked to 20,
    // stored as 0x94. Since 37 is odd, the pattern runs through the 128 high values before it
    // repeats.
    for (int i = 0; i < size; ++i)
        bytes[i] = char(0x80 | ((i * 37) & 0x7F));
    return bytes;
}

// An image whose header names `model`, in the simulated device's format.
QByteArray imageFor(const QByteArray &model)
{
    // The model name sits in plain ASCII ahead of the filler, so the name passed in is the only
    // model text in the image.
    return "UVCCAP-CAPTURE-IMAGE\nmodel=" + model + "\nversion=V9.99.0001\n\n" + filler(512);
}

} // namespace

// Qt Test runs the private slots in the order declared and calls a slot once per row of the slot
// with the same name plus _data. A new test must be declared here to run, and its QFETCH names and
// types must match the columns.
class TestCaptureUpdate : public QObject {
    Q_OBJECT

private slots:
    void browseShowsPathOnBothPages();
    void cancelledBrowseChangesNothing();
    void refusedStart_data();
    void refusedStart();
    void imageIsCheckedAgainstTheConnectedDevice_data();
    void imageIsCheckedAgainstTheConnectedDevice();
    void blankIdEndsSilently_data();
    void blankIdEndsSilently();
    void modelTextSearch_data();
    void modelTextSearch();
    void startHandsBrowsedPathToBurn();
    void burnOutcome_data();
    void burnOutcome();
    void tickShowsPercent_data();
    void tickShowsPercent();
    void burnProgressCutsTowardZero_data();
    void burnProgressCutsTowardZero();
    void startDuringBurnRefused_data();
    void startDuringBurnRefused();
};

// Presses Browse on one page and reads the path fields of both, so a path kept for a single page
// would fail.
void TestCaptureUpdate::browseShowsPathOnBothPages()
{
    WindowOnFake c;
    const QString path = writeFile(c.dir, QStringLiteral("cap.img"), imageFor("LX-40"));
    DebugCapture debug;
    DialogAnswerer answerer;
    // The answer is set up before the click, because answered() is checked straight after it with
    // no waiting in between.
    answerer.answerFileDialog(path);
    clickButton(c.window, "BN_Browse_Cap");
    QVERIFY(answerer.answered());
    QCOMPARE(answerer.title(), QStringLiteral("Load Capture Firmware File"));
    QCOMPARE(widget<QLineEdit>(c.window, "lineEdit_Cap_Path_KM")->text(), path);
    QCOMPARE(widget<QLineEdit>(c.window, "lineEdit_Cap_Path")->text(), path);
    QCOMPARE(debug.lines(), QStringList());
    // Browse only chooses: the file is read by Start, and nothing else runs.
    QCOMPARE(c.fake.count("burnToFlash"), 0);
    // Still the text from connecting, so choosing a file leaves the message line alone.
    QCOMPARE(messageOf(c.window), QStringLiteral("Device Connected"));
}

void TestCaptureUpdate::cancelledBrowseChangesNothing()
{
    WindowOnFake c;
    const QString first = writeFile(c.dir, QStringLiteral("first.img"), imageFor("LX-40"));
    QVERIFY(browse(c.window, "BN_Browse_Cap_KM", first));

    // Created after the first Browse, so the list compared below holds just what the cancel
    // printed.
    DebugCapture debug;
    // A null path makes the helper cancel the dialog instead of choosing a file.
    QVERIFY(browse(c.window, "BN_Browse_Cap_KM", QString()));
    QCOMPARE(debug.lines(), QStringList{QStringLiteral("empty")});
    QCOMPARE(widget<QLineEdit>(c.window, "lineEdit_Cap_Path_KM")->text(), first);
    QCOMPARE(widget<QLineEdit>(c.window, "lineEdit_Cap_Path")->text(), first);

    // The path chosen before the cancel is still the one Start burns.
    clickButton(c.window, "BN_Apply_CapMCU_KM");
    // The click returns while the burn is on its worker, so the outcome has to be waited for with
    // events running.
    QVERIFY(waitUntil([&] { return messageOf(c.window) == QStringLiteral("Burn CAP...[OK]"); }));
    // Comparing the whole filtered list catches a second burn as well as a wrong path.
    QCOMPARE(c.fake.callTexts().filter(QStringLiteral("burnToFlash")),
             QStringList{QStringLiteral("burnToFlash(%1)").arg(first)});
    // The outcome text and the end of the worker are separate events, so the worker is waited for
    // before the window goes out of scope.
    QVERIFY(waitWorkerGone(c.window));
}

void TestCaptureUpdate::refusedStart_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QByteArray>("image");  // browsed first; empty: no Browse
    QTest::addColumn<QString>("typed");     // then put into the visible path field; "%good" a good image's path
    QTest::addColumn<QString>("vid");
    QTest::addColumn<QString>("pid");
    QTest::addColumn<bool>("removeFile");   // the browsed file is gone by the press
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("box");

    // A plain literal streamed into a row is stored as a QString, so the image column needs real
    // QByteArray values such as this one.
    const QByteArray good = imageFor("LX-40");
    // Two things are wrong here and the box names the connection, which fixes the order:
    // connection first, then the file.
    QTest::newRow("not connected, nothing chosen")
        << false << QByteArray() << kKeep << kKeep << kKeep << false << "BN_Apply_CapMCU_KM"
        << "Connect the decive first!";
    QTest::newRow("not connected, good image chosen")
        << false << good << kKeep << kKeep << kKeep << false << "BN_Apply_CapMCU" << "Connect the decive first!";
    QTest::newRow("no file chosen") << true << QByteArray() << kKeep << kKeep << kKeep << false
                                    << "BN_Apply_CapMCU_KM" << "Load one firmware file first!";
    // The field cleared is the one on the visible page while the button is on the hidden page, so
    // the visible field decides whichever Start is pressed.
    QTest::newRow("visible field cleared, press on the hidden page")
        << true << good << "" << kKeep << kKeep << false << "BN_Apply_CapMCU" << "Load one firmware file first!";
    // The typed path gets past the emptiness test, but opening uses the browsed path, which was
    // never set, hence this box and not the "Load one" box.
    QTest::newRow("good path typed, none browsed")
        << true << QByteArray() << "%good" << kKeep << kKeep << false << "BN_Apply_CapMCU_KM"
        << "Unable to open file";
    // The field is not trimmed: a single space is not empty, so the refusal comes later, at
    // opening.
    QTest::newRow("a blank counts as a path") << true << QByteArray() << " " << kKeep << kKeep << false
                                              << "BN_Apply_CapMCU_KM" << "Unable to open file";
    // The row reconnects with the changed PID and the box is not the connection one, so an unknown
    // ID is turned down by Start and not by Connect.
    QTest::newRow("unknown PID") << true << good << kKeep << kKeep << "1234" << false << "BN_Apply_CapMCU_KM"
                                 << "Unknow VID/PID";
    QTest::newRow("unparsable VID reads as 0")
        << true << good << kKeep << "zz" << kKeep << false << "BN_Apply_CapMCU_KM" << "Unknow VID/PID";
    // The file exists at Browse and is gone at the press, which shows that Start opens it afresh.
    QTest::newRow("browsed file removed") << true << good << kKeep << kKeep << kKeep << true
                                          << "BN_Apply_CapMCU_KM" << "Unable to open file";
    QTest::newRow("image names another model")
        << true << imageFor("LX-99") << kKeep << kKeep << kKeep << false << "BN_Apply_CapMCU_KM"
        << "You may load the error file!";
}

void TestCaptureUpdate::refusedStart()
{
    QFETCH(bool, connected);
    QFETCH(QByteArray, image);
    QFETCH(QString, typed);
    QFETCH(QString, vid);
    QFETCH(QString, pid);
    QFETCH(bool, removeFile);
    QFETCH(QString, button);
    QFETCH(QString, box);

    // The first argument is the model index, 0 for the LX-40; the second says whether the window
    // starts out connected.
    WindowOnFake c(0, connected);
    // The file is written even for an empty image, but then it is not browsed, so the window knows
    // no path.
    const QString browsed = writeFile(c.dir, QStringLiteral("browsed.img"), image);
    if (!image.isEmpty())
        QVERIFY(browse(c.window, "BN_Browse_Cap_KM", browsed));
    // The marker is resolved here because the temporary directory belongs to c and does not exist
    // when the rows are built.
    if (typed == QStringLiteral("%good"))
        typed = writeFile(c.dir, QStringLiteral("typed.img"), imageFor("LX-40"));
    if (typed != kKeep)
        widget<QLineEdit>(c.window, "lineEdit_Cap_Path_KM")->setText(typed);
    if (vid != kKeep)
        widget<QLineEdit>(c.window, "Edit_VID")->setText(vid);
    if (pid != kKeep)
        widget<QLineEdit>(c.window, "Edit_PID")->setText(pid);
    // The image goes to the device of the last connect: other IDs count once
    // connected to.
    if (connected && (vid != kKeep || pid != kKeep))
        clickButton(c.window, "BN_Connect");
    if (removeFile)
        QVERIFY(QFile::remove(browsed));
    // The last burn's outcome: no refusal may leave it standing.
    widget<QLabel>(c.window, "LB_Message")->setText(QStringLiteral("Burn CAP...[OK]"));

    BoxInspector inspector;
    DialogAnswerer answerer;
    answerer.closeMessageBox();
    // The temporary from toLatin1() lives until the end of this full statement, so the pointer is
    // valid throughout the click. Storing constData() in a variable first would leave it dangling.
    clickButton(c.window, button.toLatin1().constData());

    QVERIFY(answerer.answered());
    // Exactly one box: the first failed check ends Start, and later checks add none.
    QCOMPARE(answerer.dialogCount(), 1);
    QCOMPARE(answerer.title(), QStringLiteral("Error"));
    QCOMPARE(answerer.text(), box);
    QVERIFY(inspector.seen());
    QCOMPARE(inspector.icon(), QMessageBox::Warning);
    QVERIFY(!inspector.hasParent());
    // Nothing started: no burn, no worker, no progress display; the message
    // line says the refusal too.
    QCOMPARE(c.fake.count("burnToFlash"), 0);
    QVERIFY(!workerOf(c.window));
    QVERIFY(!progressTimerOf(c.window)->isActive());
    QCOMPARE(messageOf(c.window), box);
}

void TestCaptureUpdate::imageIsCheckedAgainstTheConnectedDevice_data()
{
    QTest::addColumn<QString>("imageModel");
    QTest::addColumn<bool>("burns");
    // Connected to an LX-40; the box then shows the LX-20A, without Connect.
    QTest::newRow("image of the model in the box") << "LX-20A" << false;
    QTest::newRow("image of the connected model") << "LX-40" << true;
}

void TestCaptureUpdate::imageIsCheckedAgainstTheConnectedDevice()
{
    QFETCH(QString, imageModel);
    QFETCH(bool, burns);
    WindowOnFake c;
    // Changes the box without pressing Connect, so the ID fields and the connected device now
    // disagree.
    widget<QComboBox>(c.window, "CB_DeviceType")->setCurrentIndex(1);
    // Confirms the fields really moved to the other model; otherwise both rows would pass without
    // testing anything.
    QCOMPARE(widget<QLineEdit>(c.window, "Edit_PID")->text(), device::idText(device::modelForIndex(1).productId));
    QVERIFY(browse(c.window, "BN_Browse_Cap_KM",
                   writeFile(c.dir, QStringLiteral("cap.img"), imageFor(imageModel.toLatin1()))));
    // Armed in the burning row too, so an unexpected box is closed and reported instead of holding
    // up the test.
    DialogAnswerer answerer;
    answerer.closeMessageBox();
    clickButton(c.window, "BN_Apply_CapMCU_KM");
    if (burns) {
        // This wait would also succeed at once if no worker had ever started, so the burn count on
        // the next line is what proves the burn ran.
        QVERIFY(waitUntil([&] { return !workerOf(c.window); }, 10000));
        QCOMPARE(c.fake.count("burnToFlash"), 1);
        QVERIFY(!answerer.answered());
    } else {
        QVERIFY(answerer.answered());
        QCOMPARE(answerer.text(), QStringLiteral("You may load the error file!"));
        QCOMPARE(c.fake.count("burnToFlash"), 0);
        QCOMPARE(messageOf(c.window), QStringLiteral("You may load the error file!"));
    }
}

void TestCaptureUpdate::blankIdEndsSilently_data()
{
    // The shared helper supplies the rows, with the columns "field" and "text" that the test
    // fetches.
    addBlankIdFieldRows();
}

// Unlike the other refusals, a blank ID field stops Start without a box and without a new message.
// The field is edited with no reconnect, so the field's text alone is enough to stop it.
void TestCaptureUpdate::blankIdEndsSilently()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    WindowOnFake c;
    QVERIFY(browse(c.window, "BN_Browse_Cap_KM", writeFile(c.dir, QStringLiteral("cap.img"), imageFor("LX-40"))));
    c.window.findChild<QLineEdit *>(field)->setText(text);
    // A marker text, so that an untouched message line can be told from one rewritten with the
    // same words.
    widget<QLabel>(c.window, "LB_Message")->setText(QStringLiteral("earlier"));

    DialogAnswerer answerer;
    answerer.closeMessageBox();
    clickButton(c.window, "BN_Apply_CapMCU_KM");
    QVERIFY(!answerer.answered());
    QCOMPARE(c.fake.count("burnToFlash"), 0);
    QVERIFY(!workerOf(c.window));
    QVERIFY(!progressTimerOf(c.window)->isActive());
    QCOMPARE(messageOf(c.window), QStringLiteral("earlier"));
}

// Together the rows describe a case-sensitive search for the connected model's name anywhere in
// the file, header or not. Other names in the file do no harm.
void TestCaptureUpdate::modelTextSearch_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("passes");
    QTest::newRow("LX-40 image for LX-40") << imageFor("LX-40") << 0 << true;
    QTest::newRow("LX-40 image refused for LX-20A") << imageFor("LX-40") << 1 << false;
    QTest::newRow("LX-20A image for LX-20A") << imageFor("LX-20A") << 1 << true;
    QTest::newRow("LX-20A image refused for LX-40") << imageFor("LX-20A") << 0 << false;
    QTest::newRow("both names, for LX-40") << imageFor("LX-40 LX-20A") << 0 << true;
    QTest::newRow("both names, for LX-20A") << imageFor("LX-40 LX-20A") << 1 << true;
    QTest::newRow("lower-case name refused") << imageFor("lx-40") << 0 << false;
    // "LX-4" is only the start of the name looked for, so a partial match must not pass.
    QTest::newRow("name cut short refused") << imageFor("LX-4") << 0 << false;
    QTest::newRow("name in the first bytes") << QByteArray("LX-40") + filler(300) << 0 << true;
    // The name ends on the file's last byte, which catches a search that stops one position early.
    // "LX-20" without the A is enough for model 1.
    QTest::newRow("name in the last bytes") << filler(300) + QByteArray("LX-20") << 1 << true;
    // The zero at offset 10 would end a C string there, so the search has to go by the file's
    // length.
    QTest::newRow("name after a zero byte") << filler(10) + QByteArray(1, '\0') + "LX-40" + filler(10) << 0
                                            << true;
}

void TestCaptureUpdate::modelTextSearch()
{
    QFETCH(QByteArray, content);
    QFETCH(int, model);
    QFETCH(bool, passes);
    WindowOnFake c(model);
    QVERIFY(browse(c.window, "BN_Browse_Cap_KM", writeFile(c.dir, QStringLiteral("cap.img"), content)));

    DialogAnswerer answerer;
    answerer.closeMessageBox();
    clickButton(c.window, "BN_Apply_CapMCU_KM");
    if (passes) {
        QVERIFY(!answerer.answered());
        // Waiting for the OK text rather than just for a worker shows that the accepted image was
        // burnt to the end.
        QVERIFY(waitUntil([&] { return messageOf(c.window) == QStringLiteral("Burn CAP...[OK]"); }));
        QCOMPARE(c.fake.count("burnToFlash"), 1);
        QVERIFY(waitWorkerGone(c.window));
    } else {
        QVERIFY(answerer.answered());
        QCOMPARE(answerer.text(), QStringLiteral("You may load the error file!"));
        QCOMPARE(c.fake.count("burnToFlash"), 0);
        QVERIFY(!workerOf(c.window));
    }
}

void TestCaptureUpdate::startHandsBrowsedPathToBurn()
{
    WindowOnFake c;
    QVERIFY(QDir(c.dir.path()).mkdir(QStringLiteral("Größe Ü")));
    // The letters outside ASCII, in both folder and file name, would expose a path converted with
    // the wrong encoding.
    const QString path =
        writeFile(c.dir, QStringLiteral("Größe Ü/bild ß.img"), imageFor("LX-40"));
    QVERIFY(browse(c.window, "BN_Browse_Cap_KM", path));
    // A typed path only passes the emptiness test; the browsed one is burnt.
    widget<QLineEdit>(c.window, "lineEdit_Cap_Path_KM")->setText(c.dir.filePath(QStringLiteral("elsewhere.img")));
    // A leftover value from an earlier burn; Start has to clear it, or the first tick would show
    // 77%.
    firmware::progressPercent().store(77);

    // The negative report means none is made, so the 0 read below comes from Start and not from
    // the burn.
    HeldBurn held(c.fake, -1, 0);
    clickButton(c.window, "BN_Apply_CapMCU_KM");
    QVERIFY(held.waitStarted());
    // The burn receives the path as UTF-8 bytes, and it is the browsed path although the field now
    // shows another.
    QCOMPARE(held.path(), path.toUtf8());
    QVERIFY(held.callback() == &firmware::burnProgress);
    QCOMPARE(firmware::progressPercent().load(), 0);
    QTimer *timer = progressTimerOf(c.window);
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 500);
    // Taken while the burn is held, so the worker cannot finish between this line and the
    // isRunning() check.
    QThread *worker = workerOf(c.window);
    QVERIFY(worker);
    QVERIFY(worker->isRunning());

    held.release();
    QVERIFY(waitUntil([&] { return messageOf(c.window) == QStringLiteral("Burn CAP...[OK]"); }));
    QCOMPARE(c.fake.callTexts().filter(QStringLiteral("burnToFlash")),
             QStringList{QStringLiteral("burnToFlash(%1)").arg(path)});
    QVERIFY(waitWorkerGone(c.window));
}

// The outcome follows the burn's return value alone: 0 is OK even when the last report was 60, and
// 3, 1 and -2 are Fail even after 100% was shown.
void TestCaptureUpdate::burnOutcome_data()
{
    QTest::addColumn<float>("report");   // the one progress report; negative: none
    QTest::addColumn<bool>("tickFirst"); // a tick shows the report before the burn returns
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("OK before any tick") << 100.0f << false << 0 << "Burn CAP...[OK]";
    QTest::newRow("OK after the tick that shows 100%") << 100.0f << true << 0 << "Burn CAP...[OK]";
    QTest::newRow("OK without a last report of 100") << 60.0f << true << 0 << "Burn CAP...[OK]";
    QTest::newRow("fail after a tick at 40%") << 40.0f << true << 3 << "Burn CAP...[Fail]";
    QTest::newRow("fail before any progress") << -1.0f << false << 1 << "Burn CAP...[Fail]";
    QTest::newRow("fail after 100% was shown") << 100.0f << true << -2 << "Burn CAP...[Fail]";
}

void TestCaptureUpdate::burnOutcome()
{
    QFETCH(float, report);
    QFETCH(bool, tickFirst);
    QFETCH(int, result);
    QFETCH(QString, outcome);
    WindowOnFake c;
    QVERIFY(browse(c.window, "BN_Browse_Cap_KM", writeFile(c.dir, QStringLiteral("cap.img"), imageFor("LX-40"))));
    DebugCapture debug;
    HeldBurn held(c.fake, report, result);
    clickButton(c.window, "BN_Apply_CapMCU_KM");
    QVERIFY(held.waitStarted());
    if (tickFirst) {
        // Builds the text the tick should show, cut like the real one: a report of 60.0 gives
        // "60%".
        const QString shown = QString::number(std::max(0, int(report))) + QLatin1Char('%');
        // Holding the burn until the percentage appears makes sure a tick ran before the outcome,
        // which must then replace it.
        QVERIFY(waitUntil([&] { return messageOf(c.window) == shown; }));
    }
    held.release();
    QVERIFY(waitUntil([&] { return messageOf(c.window) == outcome; }));
    // Checked as soon as the outcome shows, so the timer must be stopped by then; a later tick
    // would write a percentage over the result.
    QVERIFY(!progressTimerOf(c.window)->isActive());
    QVERIFY(waitWorkerGone(c.window));
    // One line per burn, for failed burns as well as good ones.
    QCOMPARE(debug.lines(), QStringList{QStringLiteral("Update Capture exit")});
    // Long enough for a tick that had been left running: the outcome stays.
    QTest::qWait(700);
    QCOMPARE(messageOf(c.window), outcome);
}

void TestCaptureUpdate::tickShowsPercent_data()
{
    QTest::addColumn<float>("report");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("keepsTicking");
    // 99.9 is cut to 99 and not rounded, so 100% and the end of ticking wait for a real 100.
    QTest::newRow("99.9 shows 99 and keeps the timer") << 99.9f << "99%" << true;
    QTest::newRow("100 stops the timer") << 100.0f << "100%" << false;
    QTest::newRow("0.5 shows 0") << 0.5f << "0%" << true;
}

void TestCaptureUpdate::tickShowsPercent()
{
    QFETCH(float, report);
    QFETCH(QString, shown);
    QFETCH(bool, keepsTicking);
    WindowOnFake c;
    QVERIFY(browse(c.window, "BN_Browse_Cap_KM", writeFile(c.dir, QStringLiteral("cap.img"), imageFor("LX-40"))));
    HeldBurn held(c.fake, report, 0);
    clickButton(c.window, "BN_Apply_CapMCU_KM");
    QVERIFY(held.waitStarted());
    QVERIFY(waitUntil([&] { return messageOf(c.window) == shown; }));
    // The burn is still held here, so a stopped timer in the 100 row is the tick's own doing and
    // not that of the burn's end.
    QCOMPARE(progressTimerOf(c.window)->isActive(), keepsTicking);
    held.release();
    QVERIFY(waitUntil([&] { return messageOf(c.window) == QStringLiteral("Burn CAP...[OK]"); }));
    QVERIFY(waitWorkerGone(c.window));
}

void TestCaptureUpdate::burnProgressCutsTowardZero_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<float>("report");
    QTest::addColumn<int>("after");
    // Starts from 50 so that a stored 0 can be told from a report that was ignored; the negative
    // row does the same.
    QTest::newRow("0") << 50 << 0.0f << 0;
    QTest::newRow("42.7 is 42") << 0 << 42.7f << 42;
    QTest::newRow("99.9 is 99") << 0 << 99.9f << 99;
    QTest::newRow("100") << 0 << 100.0f << 100;
    QTest::newRow("negative is 0") << 50 << -3.5f << 0;
    QTest::newRow("past 100 is 100") << 0 << 250.0f << 100;
    // 1e30 does not fit in an int and converting it would be undefined, so the limit has to be
    // applied before the cast.
    QTest::newRow("huge is 100") << 0 << 1e30f << 100;
    // NaN fails every ordered comparison and has no int value. Starting from 33 shows that the old
    // value stays, rather than 0 or 100.
    QTest::newRow("NaN is ignored") << 33 << std::numeric_limits<float>::quiet_NaN() << 33;
}

void TestCaptureUpdate::burnProgressCutsTowardZero()
{
    QFETCH(int, before);
    QFETCH(float, report);
    QFETCH(int, after);
    // The value outlives each row, so it is set here instead of relying on what the row before
    // left.
    firmware::progressPercent().store(before);
    firmware::burnProgress(report);
    QCOMPARE(firmware::progressPercent().load(), after);
}

void TestCaptureUpdate::startDuringBurnRefused_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("visible page") << "BN_Apply_CapMCU_KM";
    QTest::newRow("hidden page") << "BN_Apply_CapMCU";
}

void TestCaptureUpdate::startDuringBurnRefused()
{
    QFETCH(QString, button);
    WindowOnFake c;
    QVERIFY(browse(c.window, "BN_Browse_Cap_KM", writeFile(c.dir, QStringLiteral("cap.img"), imageFor("LX-40"))));
    // Kept by pointer so that a second hold can replace this one later in the same test.
    auto held = std::make_unique<HeldBurn>(c.fake, 30.0f, 0);
    clickButton(c.window, "BN_Apply_CapMCU_KM");
    QVERIFY(held->waitStarted());
    // A QPointer turns null if the thread object is deleted, so the check below fails cleanly
    // instead of reading a dead object.
    const QPointer<QThread> running = workerOf(c.window);

    DialogAnswerer answerer;
    answerer.closeMessageBox();
    clickButton(c.window, button.toLatin1().constData());
    QVERIFY(!answerer.answered());
    // The refusal goes to the message line alone, with no box. The timer keeps running, so a later
    // tick may replace this text; it is read straight after the click.
    QCOMPARE(messageOf(c.window), QStringLiteral("Update in progress...[fail]"));
    QCOMPARE(c.fake.count("burnToFlash"), 1);
    // Counts the window's direct child threads, so a second worker would show up even if it had
    // not yet called the burn.
    QCOMPARE(c.window.findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
    QVERIFY(running && running->isRunning());
    QVERIFY(progressTimerOf(c.window)->isActive());

    // The running burn goes on to its own outcome.
    held->release();
    QVERIFY(waitUntil([&] { return messageOf(c.window) == QStringLiteral("Burn CAP...[OK]"); }));
    QVERIFY(waitWorkerGone(c.window));

    // Once it is over, Start starts again.
    held = std::make_unique<HeldBurn>(c.fake, -1, 0);
    // Uses the row's button again, so the hidden page's Start is shown to begin a burn as well as
    // to be refused.
    clickButton(c.window, button.toLatin1().constData());
    QVERIFY(held->waitStarted());
    // The count covers the whole test: the first burn and this one, with nothing from the refused
    // press.
    QCOMPARE(c.fake.count("burnToFlash"), 2);
    held->release();
    QVERIFY(waitUntil([&] { return messageOf(c.window) == QStringLiteral("Burn CAP...[OK]"); }));
    QVERIFY(waitWorkerGone(c.window));
}

// Provides main() with the application object that widgets need. The moc file is included after
// the class because Q_OBJECT is used in a .cpp, and its generated code needs the full class
// definition.
QTEST_MAIN(TestCaptureUpdate)
#include "test_capture_update.moc"
