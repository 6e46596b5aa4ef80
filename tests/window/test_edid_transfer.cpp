// EDID export to files and flash EDID writes from files, against the recording
// fake, with real files in a temporary folder and the file dialogs answered.
#include "fake_sdk.h"
#include "fault_targets.h"
#include "file_fixtures.h"
#include "edid_fixtures.h"
#include "test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {
// Setup puts this text into LB_Message. A test that still finds it there after a click knows that
// the window wrote no message of its own.
const QString kEarlier = QStringLiteral("earlier message");

// A table whose bytes differ by offset and by seed and are never 0x00 or
// 0xFF, so a zeroed buffer, an erased slot, a skipped or shifted copy or the
// wrong source cannot pass for it.
QByteArray fixture(int seed, int size = 512)
{
    // The values run from 1 to 251: with seed 0x11 (17), offset 0 gives 18 and offset 1 gives 25.
    // As 7 and 251 share no factor, the pattern repeats after 251 bytes and not after 128 or 256,
    // so a block taken from the wrong offset does not match. A shorter table with the same seed is
    // a prefix of a longer one, which is why tests may compare with left(size).
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed) % 251 + 1);
    return bytes;
}

// One seed for each source of bytes, so a mismatch between button and SDK call shows up in the
// saved bytes as well as in the list of calls.
const int kTxSeed = 0x11;
const int kFlashSeed = 0x22;
const int kDdcSeed = 0x33;
const int kFileSeed = 0x44;

// The QtTest macros return from this helper alone: a failure here is recorded, but the calling
// test runs on. They also need the helper to return void. The file is closed when `file` goes out
// of scope, so the bytes are on hand before the window opens the path.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Hidden entries are listed too, so a temporary file left behind by an export makes the comparison
// fail even if its name starts with a dot.
QStringList entries(const QTemporaryDir &dir)
{
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// The recording fake, and what the wait cursor was during each EDID table
// call; `duringRead` runs inside a table read, while the export's file is open.
class ProbeSdk : public FakeSdk {
public:
    // Table calls append one entry apiece, in call order, so comparing the whole list also checks
    // how many calls were made.
    QList<int> cursorShapes; // -1: no override cursor
    // Empty unless a test sets it. It runs before the fake fills the buffer, at a moment when the
    // window has chosen its file but has no table yet.
    std::function<void()> duringRead;

    int AT_EDID_Get_TX_table(int size, unsigned char *buf) override
    {
        // The probe comes before the base call, so the hook can change the folder while the window
        // is still waiting for the read to return.
        probe();
        return FakeSdk::AT_EDID_Get_TX_table(size, buf);
    }
    int AT_EDID_DDC_Get_RX_table(int size, unsigned char *buf) override
    {
        probe();
        return FakeSdk::AT_EDID_DDC_Get_RX_table(size, buf);
    }
    int AT_EDID_Flash_Get_table(unsigned char slot, unsigned char *buf, int size) override
    {
        probe();
        return FakeSdk::AT_EDID_Flash_Get_table(slot, buf, size);
    }
    int AT_EDID_Flash_Set_table(unsigned char slot, unsigned char *data, int length) override
    {
        // Written out here instead of calling probe(), because probe() would also run
        // `duringRead`, which is meant for reads.
        cursorShapes << (QApplication::overrideCursor() ? int(QApplication::overrideCursor()->shape()) : -1);
        return FakeSdk::AT_EDID_Flash_Set_table(slot, data, length);
    }

private:
    void probe()
    {
        // overrideCursor() returns null when no override cursor is set, so the pointer is tested
        // before its shape is asked for.
        cursorShapes << (QApplication::overrideCursor() ? int(QApplication::overrideCursor()->shape()) : -1);
        if (duringRead)
            duringRead();
    }
};

// Notes every file dialog and message box as it is shown, and answers the
// file dialog's own "replace it?" question with Yes when asked to.
class DialogLog : public QObject {
public:
    // One dialog or box as it was when its Show event arrived. The values are copied, so they can
    // be checked after the dialog itself is gone.
    struct Seen {
        QString kind; // "file" or "box"
        QString title;
        QString text;
        QStringList filters;
        QStringList buttons;
        // Compared with `window` at the time of showing, so it says something only if the test set
        // `window` before the click.
        bool parentIsWindow = false;
    };
    // In the order of showing: the file dialog comes first, and a box it or the window raises
    // afterwards comes second.
    QList<Seen> seen;
    // Needed wherever the chosen file already exists, since the replace question would otherwise
    // wait for an answer inside the click.
    bool confirmReplace = false;
    // Closes a box the window shows itself, so an unexpected one is recorded
    // rather than left waiting for an answer.
    bool closeWindowBoxes = false;
    // Not owned. While it is null, `closeWindowBoxes` has no effect.
    QWidget *window = nullptr;

    // A filter on the application object sees the events of the widgets in the GUI thread before
    // they do. That lets the log catch dialogs that are created and destroyed inside a click
    // handler, to which the test has no pointer.
    DialogLog() { qApp->installEventFilter(this); }
    ~DialogLog() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject *object, QEvent *event) override
    {
        // The filter returns false on every path: it watches, and the dialog still gets its Show
        // event.
        if (event->type() != QEvent::Show)
            return false;
        if (auto *dialog = qobject_cast<QFileDialog *>(object)) {
            seen << Seen{"file", dialog->windowTitle(), QString(), dialog->nameFilters(), {},
                         dialog->parentWidget() == window};
        } else if (auto *box = qobject_cast<QMessageBox *>(object)) {
            // The buttons are kept as the hexadecimal text of their standard button values, so a
            // failed comparison prints something readable: Ok, 0x400, becomes "400".
            QStringList buttons;
            for (QAbstractButton *button : box->buttons())
                buttons << QString::number(int(box->standardButton(button)), 16);
            seen << Seen{"box", box->windowTitle(), box->text(), {}, buttons, box->parentWidget() == window};
            // The replace question has the file dialog as its parent, while the window's own boxes
            // have the window. The parent therefore decides which of the two flags applies.
            if (confirmReplace && qobject_cast<QFileDialog *>(box->parentWidget())) {
                // The Show event arrives before the box has begun to wait for its answer, so the
                // click is queued with a zero timer and runs once events are processed again. The
                // QPointer turns null if the box is destroyed before that.
                QPointer<QMessageBox> target(box);
                QTimer::singleShot(0, [target] {
                    // button() returns null if the box has no Yes button, in which case nothing is
                    // clicked.
                    if (target && target->button(QMessageBox::Yes))
                        target->button(QMessageBox::Yes)->click();
                });
            }
            if (closeWindowBoxes && window && box->parentWidget() == window) {
                QPointer<QMessageBox> target(box);
                QTimer::singleShot(0, [target] {
                    // Rejecting ends the wait without choosing a particular button. The box is
                    // already in `seen`, so the test can still report it.
                    if (target)
                        target->reject();
                });
            }
        }
        return false;
    }
};
} // namespace

// Checks the three export buttons and the flash write button through the real window. Each test
// builds its own Setup, scripts the fake, clicks a button with the file dialog answered, and then
// compares the recorded SDK calls, the message label and the files on disk. A slot ending in _data
// supplies the rows for the slot of the same name, which QtTest runs once per row.
class TestEdidTransfer : public QObject {
    Q_OBJECT

private slots:
    void exportSavesTheTable_data();
    void exportSavesTheTable();
    void exportReplacesAnEarlierFileWhole();
    void exportSavesZerosTheDeviceDidNotFill();
    void failedReadKeepsWhatWasThere_data();
    void failedReadKeepsWhatWasThere();
    void unwritableFileShowsTheBox_data();
    void unwritableFileShowsTheBox();
    void failedReplaceIsReported();
    void exportWhereWritingFails_data();
    void exportWhereWritingFails();
    void flashWrite_data();
    void flashWrite();
    void flashWriteRefusesWhatIsNoTable_data();
    void flashWriteRefusesWhatIsNoTable();
    void flashWriteOfAFileThatFailsToRead();
    void flashWriteOfAHugeSparseFile();
    void exportIntoAFolderThatRefusesNewFiles_data();
    void exportIntoAFolderThatRefusesNewFiles();
    void exportedFileGoesBackUnchanged();
    void dialogsAsShown();
    void cancelledDialogChangesNothing_data();
    void cancelledDialogChangesNothing();

private:
    // The member order matters. The fake and its scope are constructed before the window and, as
    // destruction runs in reverse, outlive it, so the window has the fake to call for its whole
    // life. The temporary folder goes first, before the window.
    struct Setup {
        ProbeSdk fake;
        SdkScope scope{&fake};
        MainWindow window;
        QTemporaryDir dir;
        Setup()
        {
            // The three tables differ in their seeds, so a button that reads the wrong source
            // saves bytes its test does not expect.
            fake.setOutput("AT_EDID_Get_TX_table", fixture(kTxSeed));
            fake.setOutput("AT_EDID_Flash_Get_table", fixture(kFlashSeed));
            fake.setOutput("AT_EDID_DDC_Get_RX_table", fixture(kDdcSeed));
            widget<QLabel>(window, "LB_Message")->setText(kEarlier);
        }
        QString path(const QString &name) const { return dir.filePath(name); }
        QString message() { return widget<QLabel>(window, "LB_Message")->text(); }
        // A missing button is reported by name instead of being clicked through a null pointer.
        // The failure returns from this helper, not from the test that called it. The file dialog
        // runs inside mouseClick(), so what should answer it has to be in place beforehand.
        void click(const QString &button)
        {
            auto *b = window.findChild<QPushButton *>(button);
            QVERIFY2(b, qPrintable(button));
            QTest::mouseClick(b, Qt::LeftButton);
        }
        // Clicks `button` with its file dialog answered by `file` (empty cancels).
        void clickAnswering(const QString &button, const QString &file)
        {
            // Armed before the click, because click() comes back only after the dialog has been
            // closed.
            DialogAnswerer answer;
            answer.answerFileDialog(file);
            click(button);
            // Fails when no file dialog was there to answer, so a button that does nothing cannot
            // pass the tests that expect nothing to change.
            QVERIFY(answer.answered());
        }
    };
};

// Three sources times three sizes give nine rows. The expected call is a pattern filled in with
// the size: "AT_EDID_Flash_Get_table(4,%1)" and 384 become "AT_EDID_Flash_Get_table(4,384)".
void TestEdidTransfer::exportSavesTheTable_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("sizeButton");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("seed");

    const struct {
        const char *name;
        const char *button;
        const char *call; // %1: size
        int seed;
    } sources[] = {
        {"TX", "BN_Apply_ReadTxEDID", "AT_EDID_Get_TX_table(%1)", kTxSeed},
        {"flash slot 4", "BN_Apply_ReadFlashEDID", "AT_EDID_Flash_Get_table(4,%1)", kFlashSeed},
        {"DDC", "BN_Apply_Read_DDC_EDID", "AT_EDID_DDC_Get_RX_table(%1)", kDdcSeed},
    };
    const struct {
        const char *button;
        int size;
    } sizes[] = {{"RB_TX_EDID_256", 256}, {"RB_TX_EDID_384", 384}, {"RB_TX_EDID_512", 512}};
    for (const auto &source : sources) {
        for (const auto &size : sizes) {
            QTest::addRow("%s, %d bytes", source.name, size.size)
                << source.button << size.button << size.size << QString::fromLatin1(source.call).arg(size.size)
                << source.seed;
        }
    }
}

void TestEdidTransfer::exportSavesTheTable()
{
    QFETCH(QString, button);
    QFETCH(QString, sizeButton);
    QFETCH(int, size);
    QFETCH(QString, call);
    QFETCH(int, seed);
    Setup s;
    // The three slot boxes are independent: only CB_FlashEDID_List names the slot read.
    widget<QComboBox>(s.window, "CB_FlashEDID_List")->setCurrentIndex(4);
    // The boxes hold 4, 2 and 5. As the numbers differ, the slot 4 in the expected call can have
    // come from CB_FlashEDID_List alone.
    widget<QComboBox>(s.window, "CB_FlashEDID_List_2")->setCurrentIndex(2);
    widget<QComboBox>(s.window, "CB_Current_FlashEDID_List")->setCurrentIndex(5);
    s.window.findChild<QRadioButton *>(sizeButton)->setChecked(true);
    // Set once more after the boxes and the radio button have changed, so that a message written
    // by those changes is not taken for one from the export. The recorded calls are cleared here
    // for the same reason.
    s.window.findChild<QLabel *>("LB_Message")->setText(kEarlier);
    s.fake.clearCalls();

    const QString file = s.path("table.bin");
    s.clickAnswering(button, file);
    // The whole list is compared, so an extra device call fails the test just as a wrong size or
    // slot does.
    QCOMPARE(s.fake.callTexts(), QStringList{call});
    QCOMPARE(contents(file), fixture(seed).left(size));
    QCOMPARE(s.message(), kEarlier);
    QCOMPARE(entries(s.dir), QStringList{"table.bin"});
    QCOMPARE(s.fake.cursorShapes, QList<int>{-1}); // the export shows no wait cursor
}

void TestEdidTransfer::exportReplacesAnEarlierFileWhole()
{
    Setup s;
    const QString file = s.path("earlier.bin");
    // The old file has 600 bytes and the export 256. Writing over it without cutting it off would
    // leave 344 bytes of 0xCC at the end.
    writeFile(file, QByteArray(600, char(0xCC)));
    DialogLog log;
    log.confirmReplace = true;
    s.clickAnswering("BN_Apply_ReadTxEDID", file);
    // The dialog itself asked before replacing the file.
    QCOMPARE(log.seen.size(), 2);
    QCOMPARE(log.seen[1].kind, QStringLiteral("box"));
    // No size button is touched in this test: 256 bytes is what the window exports as it starts.
    QCOMPARE(contents(file), fixture(kTxSeed).left(256)); // no tail of the longer old file
    QCOMPARE(entries(s.dir), QStringList{"earlier.bin"});
    QCOMPARE(s.message(), kEarlier);
}

void TestEdidTransfer::exportSavesZerosTheDeviceDidNotFill()
{
    Setup s;
    // This first export passes 256 non-zero bytes through the window, so anything left over from
    // it would be visible in the second file.
    s.clickAnswering("BN_Apply_ReadTxEDID", s.path("full.bin"));
    // The next read fills only 100 bytes: the rest of the file is zero, not
    // what the previous read left behind.
    s.fake.setOutput("AT_EDID_Get_TX_table", fixture(kDdcSeed, 100));
    s.clickAnswering("BN_Apply_ReadTxEDID", s.path("short.bin"));
    // 100 bytes from the device and 156 zeros make up the 256 bytes of the export. A short read
    // does not shorten the file.
    QCOMPARE(contents(s.path("short.bin")), fixture(kDdcSeed, 100) + QByteArray(156, '\0'));
}

void TestEdidTransfer::failedReadKeepsWhatWasThere_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("earlierFile");

    const struct {
        const char *name;
        const char *button;
        const char *op;
        const char *text;
    } sources[] = {
        {"TX", "BN_Apply_ReadTxEDID", "AT_EDID_Get_TX_table", "Read Tx EDID...[fail]"},
        {"flash", "BN_Apply_ReadFlashEDID", "AT_EDID_Flash_Get_table", "Read Flash EDID...[fail]"},
        {"DDC", "BN_Apply_Read_DDC_EDID", "AT_EDID_DDC_Get_RX_table", "Read DDC EDID...[fail]"},
    };
    // Two rows for each source, six in all: once over an existing file, which must survive, and
    // once with a new name, which must not appear.
    for (const auto &source : sources) {
        QTest::addRow("%s read fails over an earlier export", source.name)
            << source.button << source.op << source.text << true;
        QTest::addRow("%s read fails, new name", source.name) << source.button << source.op << source.text << false;
    }
}

void TestEdidTransfer::failedReadKeepsWhatWasThere()
{
    QFETCH(QString, button);
    QFETCH(QString, op);
    QFETCH(QString, text);
    QFETCH(bool, earlierFile);
    Setup s;
    const QString file = s.path("edid.bin");
    // 384 bytes from a seed no device table uses, so neither a cut to 256 bytes nor a partial
    // overwrite could go unnoticed.
    const QByteArray earlier = fixture(kFileSeed, 384);
    if (earlierFile)
        writeFile(file, earlier);
    // A result other than 0 is a failure to the window. The fake's table from Setup is still
    // scripted, so good bytes in the buffer must not be saved either.
    s.fake.willReturn(op, 1);

    DialogLog log;
    log.confirmReplace = true;
    s.clickAnswering(button, file);
    // One call means that the device was asked, and that a failed read is not tried again.
    QCOMPARE(s.fake.count(op), 1);
    QCOMPARE(s.message(), text);
    if (earlierFile) {
        QCOMPARE(contents(file), earlier);
        QCOMPARE(entries(s.dir), QStringList{"edid.bin"});
    } else {
        QVERIFY(!QFile::exists(file));
        // The listing includes hidden entries, so it covers more than the check for the chosen
        // name above.
        QCOMPARE(entries(s.dir), QStringList()); // no half-written or temporary file either
    }
}

void TestEdidTransfer::unwritableFileShowsTheBox_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("relativePath");

    QTest::newRow("TX, folder missing") << "BN_Apply_ReadTxEDID" << "missing/edid.bin";
    QTest::newRow("flash, folder missing") << "BN_Apply_ReadFlashEDID" << "missing/edid.bin";
    QTest::newRow("DDC, folder missing") << "BN_Apply_Read_DDC_EDID" << "missing/edid.bin";
    // "plain" is an ordinary file that the test writes in every row, so a path below it cannot be
    // opened although "plain" exists.
    QTest::newRow("TX, folder is a file") << "BN_Apply_ReadTxEDID" << "plain/edid.bin";
}

void TestEdidTransfer::unwritableFileShowsTheBox()
{
    QFETCH(QString, button);
    QFETCH(QString, relativePath);
    Setup s;
    writeFile(s.path("plain"), QByteArray("not a folder"));

    DialogLog log;
    log.window = &s.window;
    // The click raises two dialogs in turn, the file dialog and then the error box, and returns
    // after both. Each therefore has its own answerer, and both are armed before the click.
    DialogAnswerer answerFile;
    answerFile.answerFileDialog(s.path(relativePath));
    DialogAnswerer answerBox;
    answerBox.closeMessageBox();
    s.click(button);
    QVERIFY(answerFile.answered());
    QVERIFY(answerBox.answered());

    QCOMPARE(s.fake.callTexts(), QStringList()); // no device call
    QCOMPARE(s.message(), kEarlier);
    // Entry 0 is the file dialog and entry 1 the error box. A third would mean that the window
    // asked or complained twice.
    QCOMPARE(log.seen.size(), 2);
    const DialogLog::Seen &box = log.seen.at(1);
    QCOMPARE(box.kind, QStringLiteral("box"));
    QCOMPARE(box.title, QStringLiteral("error"));
    QCOMPARE(box.text, QStringLiteral("Open file failed"));
    QCOMPARE(box.buttons, QStringList{QString::number(int(QMessageBox::Ok), 16)});
    QVERIFY(box.parentIsWindow);
    QCOMPARE(entries(s.dir), QStringList{"plain"});
    QCOMPARE(contents(s.path("plain")), QByteArray("not a folder"));
}

// The export has to finish under a name that was free when it was chosen and is taken by the time
// the table is ready. The hook stages this from inside the SDK read.
void TestEdidTransfer::failedReplaceIsReported()
{
    Setup s;
    const QString file = s.path("edid.bin");
    // While the table is read, something else takes the chosen name: the
    // finished table cannot be put in its place.
    s.fake.duringRead = [&] {
        // The folder can be made only if the export has not yet created anything under the chosen
        // name. If it had, mkdir would fail, and so would opening the file below it in
        // writeFile().
        QDir(s.dir.path()).mkdir("edid.bin");
        writeFile(file + "/other.bin", QByteArray("theirs"));
    };
    s.clickAnswering("BN_Apply_ReadTxEDID", file);
    QCOMPARE(s.message(), QStringLiteral("Save EDID file...[fail]"));
    QCOMPARE(entries(s.dir), QStringList{"edid.bin"}); // the temporary file is gone
    // What took the name is left as it is: the folder is still there, with its file unchanged.
    QCOMPARE(contents(file + "/other.bin"), QByteArray("theirs"));
}

void TestEdidTransfer::exportWhereWritingFails_data()
{
    // A keyword that the test branches on, not a path. The real path is worked out there from the
    // kind of target.
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("message"); // LB_Message afterwards
    QTest::addColumn<QString>("box");     // the warning box's text, empty for none
    QTest::addColumn<bool>("deviceCalled");
    QTest::newRow("FIFO with its reader") << "fifo" << kEarlier << QString() << true;
    // This is refused when the file is opened, and the window opens before it asks the device.
    // Hence the box, the unchanged message and no device call, whereas the two rows below fail
    // after the read.
    QTest::newRow("FIFO that nobody reads") << "fifo, no reader" << kEarlier << "Open file failed" << false;
    QTest::newRow("device with no room") << "device" << "Save EDID file...[fail]" << QString() << true;
    QTest::newRow("disk full, over an earlier export") << "full disk" << "Save EDID file...[fail]" << QString() << true;
}

void TestEdidTransfer::exportWhereWritingFails()
{
    QFETCH(QString, target);
    QFETCH(QString, message);
    QFETCH(QString, box);
    QFETCH(bool, deviceCalled);
    Setup s;
    QString file = s.path("edid.bin");
    const QByteArray earlier = fixture(kFileSeed, 384);
    // Built for every row but mounted for the full disk row alone. As it is declared after `s`, it
    // is destroyed before the temporary folder that contains it.
    SmallDisk disk(s.path("disk"));
    std::unique_ptr<FifoReader> reader;
    if (target.startsWith(QLatin1String("fifo"))) {
        reader = std::make_unique<FifoReader>(file);
        QVERIFY(reader->isOpen());
        // The row without a reader starts like the other FIFO row and then drops the reader.
        // `reader` is null from here on, so the check of the received bytes further down is
        // skipped.
        if (target.endsWith(QLatin1String("no reader")))
            reader.reset();
    } else if (target == QLatin1String("device")) {
        file = fullDevice(file);
    } else {
        // An empty string means that the disk was mounted. Otherwise the string gives the reason,
        // and the row is skipped instead of failed.
        const QString why = disk.mount();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        file = s.path("disk/edid.bin");
        // The earlier export is written before the remaining blocks are filled, as there would be
        // no room for it afterwards.
        writeFile(file, earlier);
        QVERIFY(disk.fillBlocks());
    }
    // The kind of node and the folder listing are taken after the target has been set up and right
    // before the click, so a difference later comes from the export.
    const NodeKind kind = nodeKind(file);
    // QDir::System is needed because FIFOs and device files are not listed as ordinary files. The
    // dot entries are not filtered out, which does no harm since the same filter is used for both
    // listings.
    const QStringList folderBefore = QDir(QFileInfo(file).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
    s.fake.clearCalls();

    DialogLog log;
    log.window = &s.window;
    log.confirmReplace = true;
    // Rows that expect no box would otherwise hang in the click if one appeared. Closed this way,
    // it ends up in `boxes` and fails the comparison.
    log.closeWindowBoxes = true;
    s.clickAnswering("BN_Apply_ReadTxEDID", file);
    QCOMPARE(s.fake.count("AT_EDID_Get_TX_table"), deviceCalled ? 1 : 0);
    QCOMPARE(s.message(), message);
    QStringList boxes;
    for (const DialogLog::Seen &seen : log.seen) {
        // The file dialog's own replace question is also a box, but its parent is the dialog, so
        // it is left out of the count.
        if (seen.kind == QLatin1String("box") && seen.parentIsWindow)
            boxes << seen.text;
    }
    QCOMPARE(boxes, box.isEmpty() ? QStringList() : QStringList{box});
    // Written into or refused, never replaced; nothing left beside it.
    QCOMPARE(nodeKind(file), kind);
    // The FIFO's reader got the whole 256-byte table, so the export wrote through the node.
    if (reader)
        QCOMPARE(reader->take(), fixture(kTxSeed).left(256));
    // All 384 bytes are still there: a write that runs out of room must not cost the user the
    // older file.
    if (target == QLatin1String("full disk"))
        QCOMPARE(contents(file), earlier);
    QCOMPARE(QDir(QFileInfo(file).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System), folderBefore);
}

void TestEdidTransfer::flashWrite_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The number of bytes expected to reach the device, which can be less than the file holds.
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("text");

    // With two real blocks in front, this makes a 512-byte file of which 256 bytes are sent: the
    // trailing 0xFF bytes are no part of the table.
    const QByteArray padding(256, char(0xFF));
    QTest::newRow("one block") << edidTable(1) << 128 << 0 << "Write flash EDID table...[Done]";
    QTest::newRow("three blocks") << edidTable(3) << 384 << 0 << "Write flash EDID table...[Done]";
    QTest::newRow("four blocks") << edidTable(4) << 512 << 0 << "Write flash EDID table...[Done]";
    // What an export of 512 bytes gives for a table of two blocks.
    QTest::newRow("two blocks padded with 0xFF to 512") << edidTable(2) + padding << 256 << 0
                                                       << "Write flash EDID table...[Done]";
    // Four blocks are 512 bytes and 88 more make 600. The tail is neither sent nor a reason to
    // refuse the file.
    QTest::newRow("600 bytes pass 512") << edidTable(4) + fixture(kFileSeed, 88) << 512 << 0
                                        << "Write flash EDID table...[Done]";
    // A valid table that the device turns down: the call is the same as for one block, and just
    // the message differs.
    QTest::newRow("device refuses") << edidTable(1) << 128 << 1 << "Write flash EDID table...[fail]";
}

void TestEdidTransfer::flashWrite()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, length);
    QFETCH(int, result);
    QFETCH(QString, text);
    Setup s;
    // The boxes hold 3, 1 and 5, so the slot 3 in the expected call shows that CB_FlashEDID_List_2
    // names the slot written. The exports take theirs from CB_FlashEDID_List.
    widget<QComboBox>(s.window, "CB_FlashEDID_List_2")->setCurrentIndex(3);
    widget<QComboBox>(s.window, "CB_FlashEDID_List")->setCurrentIndex(1);
    widget<QComboBox>(s.window, "CB_Current_FlashEDID_List")->setCurrentIndex(5);
    s.fake.clearCalls();
    s.fake.willReturn("AT_EDID_Flash_Set_table", result);
    const QString file = s.path("table.bin");
    writeFile(file, bytes);

    s.clickAnswering("BN_Apply_WriteFlashEDID", file);
    QCOMPARE(s.fake.callTexts(),
             QStringList{QStringLiteral("AT_EDID_Flash_Set_table(3,%1,%2)").arg(fakeBytes(bytes.left(length))).arg(length)});
    QCOMPARE(s.message(), text);
    // One entry with the wait cursor: it was set during the single write. The next check wants it
    // gone again, also in the row where the device refuses.
    QCOMPARE(s.fake.cursorShapes, QList<int>{int(Qt::WaitCursor)});
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QCOMPARE(contents(file), bytes); // the file is only read
}

void TestEdidTransfer::flashWriteRefusesWhatIsNoTable_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    const QString fail = QStringLiteral("Write flash EDID table...[fail] (%1)");
    // Byte 200 lies in block 1, which covers bytes 128 to 255. A valid block sums to 0x00 modulo
    // 256, so adding 1 to one byte gives the 0x01 that the message quotes.
    QByteArray badSum = edidTable(2);
    badSum[200] = char(badSum[200] + 1);
    // 64 KiB is a whole number of 128-byte blocks, so the size gives no reason to refuse. The
    // first byte is 0 * 7 + 3 = 3 where the header wants 00.
    QByteArray firmware(64 * 1024, '\0');
    for (int i = 0; i < firmware.size(); ++i)
        firmware[i] = char(i * 7 + 3);
    QTest::newRow("a 64 KiB firmware image") << firmware << fail.arg("the header is not 00 FF FF FF FF FF FF 00");
    QTest::newRow("bad checksum in block 1")
        << badSum << fail.arg("block 1 has a bad checksum (its bytes sum to 0x01, not 0x00)");
    QTest::newRow("empty file") << QByteArray() << fail.arg("the table is empty");
    // Two blocks are 256 bytes and 44 more make 300, which leaves 44 bytes beyond the last whole
    // block.
    QTest::newRow("300 bytes") << edidTable(2) + QByteArray(44, '\0')
                               << fail.arg("300 bytes is not a whole number of 128-byte blocks");
    // Byte 126 of block 0 holds the number of extension blocks. A table of three blocks has two of
    // them, so 1 is too low.
    QByteArray countTooLow = edidTable(3);
    countTooLow[126] = 1;
    // Changing byte 126 also changes the sum of block 0. The checksums are put right again so that
    // the row is refused for its count and not for a bad checksum.
    fixChecksums(countTooLow);
    QTest::newRow("extension count below the blocks that follow")
        << countTooLow << fail.arg("the extension count is 1 but 2 extension block(s) follow");
}

void TestEdidTransfer::flashWriteRefusesWhatIsNoTable()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    Setup s;
    s.fake.clearCalls();
    const QString file = s.path("table.bin");
    writeFile(file, bytes);
    s.clickAnswering("BN_Apply_WriteFlashEDID", file);
    // The table is checked before the device is called, so a refused file leaves the slot as it
    // was. The message gives the reason in brackets.
    QCOMPARE(s.fake.callTexts(), QStringList());
    QCOMPARE(s.message(), text);
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void TestEdidTransfer::flashWriteOfAFileThatFailsToRead()
{
    const QString file = unreadableFile();
    // An empty path means that this system offers no such file, and the test is skipped.
    if (file.isEmpty())
        QSKIP("no file here opens and then fails to read");
    Setup s;
    s.fake.clearCalls();
    s.clickAnswering("BN_Apply_WriteFlashEDID", file);
    // Nothing the read did not give goes to the slot.
    QCOMPARE(s.fake.count("AT_EDID_Flash_Set_table"), 0);
    QCOMPARE(s.fake.callTexts(), QStringList());
    // No reason in brackets here: that part belongs to files that were read and found not to be a
    // table.
    QCOMPARE(s.message(), QStringLiteral("Write flash EDID table...[fail]"));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void TestEdidTransfer::flashWriteOfAHugeSparseFile()
{
    Setup s;
    widget<QComboBox>(s.window, "CB_FlashEDID_List_2")->setCurrentIndex(6);
    s.fake.clearCalls();
    const QString file = s.path("huge.bin");
    // The same 600 bytes as in the row that passes 512, so the one difference is the size of the
    // file behind them.
    const QByteArray head = edidTable(4) + fixture(kFileSeed, 88);
    {
        // 2 GiB + 1 that takes no disk space: more than a QByteArray can hold.
        QFile huge(file);
        // The head is written first and resize() then extends the file behind it without writing
        // data. The inner block closes the file before the window opens it.
        QVERIFY(huge.open(QIODevice::WriteOnly));
        QCOMPARE(huge.write(head), qint64(head.size()));
        if (!huge.resize(kSparseSize))
            QSKIP("this file system holds no sparse 2 GiB file");
    }
    s.clickAnswering("BN_Apply_WriteFlashEDID", file);
    // The first 512 bytes go to the slot although the file as a whole could not be loaded, so the
    // window has to limit how much it reads.
    QCOMPARE(s.fake.callTexts(),
             QStringList{QStringLiteral("AT_EDID_Flash_Set_table(6,%1,512)").arg(fakeBytes(head.left(512)))});
    QCOMPARE(s.message(), QStringLiteral("Write flash EDID table...[Done]"));
    // The write to flash must not shorten the file it reads from.
    QCOMPARE(QFileInfo(file).size(), kSparseSize);
}

void TestEdidTransfer::exportIntoAFolderThatRefusesNewFiles_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("seed");
    QTest::addColumn<QString>("failText"); // empty: the read succeeds

    const struct {
        const char *name;
        const char *button;
        const char *op;
        int seed;
        const char *text;
    } sources[] = {
        {"TX", "BN_Apply_ReadTxEDID", "AT_EDID_Get_TX_table", kTxSeed, "Read Tx EDID...[fail]"},
        {"flash", "BN_Apply_ReadFlashEDID", "AT_EDID_Flash_Get_table", kFlashSeed, "Read Flash EDID...[fail]"},
        {"DDC", "BN_Apply_Read_DDC_EDID", "AT_EDID_DDC_Get_RX_table", kDdcSeed, "Read DDC EDID...[fail]"},
    };
    // Two rows for each source, six in all. The failure text doubles as the switch: when it is
    // empty, the test lets the read succeed.
    for (const auto &source : sources) {
        QTest::addRow("%s read fails", source.name) << source.button << source.op << source.seed << source.text;
        QTest::addRow("%s read succeeds", source.name) << source.button << source.op << source.seed << QString();
    }
}

// No temporary file can be made beside the target here, so a successful export has to write into
// the existing file. The failing rows add the other half of the rule: the file must not be touched
// until the read has succeeded.
void TestEdidTransfer::exportIntoAFolderThatRefusesNewFiles()
{
    QFETCH(QString, button);
    QFETCH(QString, op);
    QFETCH(int, seed);
    QFETCH(QString, failText);
    Setup s;
    QVERIFY(QDir(s.dir.path()).mkdir("sealed"));
    const QString folder = s.path("sealed");
    const QString file = folder + "/edid.bin";
    const QByteArray earlier = fixture(kFileSeed, 384); // longer than the 256-byte export
    // Written before the folder is sealed, since no new file could be made in it afterwards.
    writeFile(file, earlier);
    SealedFolder sealed(folder); // after the temporary folder: unsealed before it goes
    if (!sealed.seal())
        QSKIP("cannot make a folder refuse new files here");
    if (!failText.isEmpty())
        s.fake.willReturn(op, 1);
    // This drops recorded calls but not scripted results: the failing rows rely on the result set
    // just above.
    s.fake.clearCalls();

    DialogLog log;
    log.window = &s.window;
    log.confirmReplace = true;
    log.closeWindowBoxes = true;
    s.clickAnswering(button, file);
    // The replace question belongs to the file dialog and is allowed. A box from the window itself
    // fails the test, which then prints its text.
    for (const DialogLog::Seen &seen : log.seen)
        QVERIFY2(!seen.parentIsWindow || seen.kind != QLatin1String("box"), qPrintable(seen.text));
    QCOMPARE(s.fake.count(op), 1);
    if (failText.isEmpty()) {
        QCOMPARE(contents(file), fixture(seed).left(256)); // rewritten whole, no tail of the earlier file
        QCOMPARE(s.message(), kEarlier);
    } else {
        QCOMPARE(contents(file), earlier);
        QCOMPARE(s.message(), failText);
    }
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"edid.bin"});
}

void TestEdidTransfer::exportedFileGoesBackUnchanged()
{
    Setup s;
    // This has to be a valid table, unlike the bytes from Setup, because the flash write checks
    // the header, the checksums and the extension count before it sends anything.
    s.fake.setOutput("AT_EDID_Flash_Get_table", edidTable(3, kFlashSeed));
    // Three blocks of 128 bytes are 384, so the export holds the whole table and nothing after it.
    widget<QRadioButton>(s.window, "RB_TX_EDID_384")->setChecked(true);
    const QString file = s.path("slot.bin");
    s.clickAnswering("BN_Apply_ReadFlashEDID", file);
    s.fake.clearCalls();
    s.clickAnswering("BN_Apply_WriteFlashEDID", file);
    // Slot 0, because this test leaves the slot boxes as the window starts. The bytes must equal
    // those the fake gave out for the read.
    QCOMPARE(s.fake.callTexts(),
             QStringList{QStringLiteral("AT_EDID_Flash_Set_table(0,%1,384)").arg(fakeBytes(edidTable(3, kFlashSeed)))});
}

void TestEdidTransfer::dialogsAsShown()
{
    Setup s;
    DialogLog log;
    log.window = &s.window;
    // These bytes are no EDID table, so the write is refused after the file is chosen. That is
    // enough here, as the refusal goes to the message label and adds no box to the log.
    writeFile(s.path("in.bin"), fixture(kFileSeed, 128));
    // "out.bin" does not exist yet, so the dialog asks no replace question and the log holds just
    // the two file dialogs.
    s.clickAnswering("BN_Apply_Read_DDC_EDID", s.path("out.bin"));
    s.clickAnswering("BN_Apply_WriteFlashEDID", s.path("in.bin"));
    QCOMPARE(log.seen.size(), 2);
    QCOMPARE(log.seen[0].kind, QStringLiteral("file"));
    QCOMPARE(log.seen[0].title, QStringLiteral("Down Tx EDID File"));
    QCOMPARE(log.seen[0].filters, QStringList{"*.bin"});
    QVERIFY(log.seen[0].parentIsWindow);
    QCOMPARE(log.seen[1].kind, QStringLiteral("file"));
    QCOMPARE(log.seen[1].title, QStringLiteral("Load EDID bin file"));
    QCOMPARE(log.seen[1].filters, QStringList{"*.bin"});
    QVERIFY(log.seen[1].parentIsWindow);
}

void TestEdidTransfer::cancelledDialogChangesNothing_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("TX EDID") << "BN_Apply_ReadTxEDID";
    QTest::newRow("Flash EDID") << "BN_Apply_ReadFlashEDID";
    QTest::newRow("DDC EDID") << "BN_Apply_Read_DDC_EDID";
    QTest::newRow("Write") << "BN_Apply_WriteFlashEDID";
}

void TestEdidTransfer::cancelledDialogChangesNothing()
{
    QFETCH(QString, button);
    Setup s;
    // An empty answer cancels the dialog. clickAnswering() still requires that a dialog was shown.
    s.clickAnswering(button, QString());
    QCOMPARE(s.fake.callTexts(), QStringList());
    QCOMPARE(s.message(), kEarlier);
    QCOMPARE(entries(s.dir), QStringList());
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

// QTEST_MAIN creates the QApplication that the window and the event filter need. The moc file is
// included because a class with Q_OBJECT is defined in this source file instead of a header.
QTEST_MAIN(TestEdidTransfer)
#include "test_edid_transfer.moc"
