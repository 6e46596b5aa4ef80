// End to end on the simulated device: flash EDID slots exported to files and
// written back through the window, with the real library binding.
#include "test_support.h"

#include "core/device/models.h"
#include "simulator/sim_control.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// The length is passed explicitly, so zero bytes, which are common in EDID data, are kept.
QByteArray toBytes(const sim::Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

// A file that cannot be opened gives a marker text instead of an empty array, so it is not
// mistaken for an empty file and the failed comparison names the cause.
QByteArray contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<cannot be read>");
    return file.readAll();
}

QString message(MainWindow &window) { return widget<QLabel>(window, "LB_Message")->text(); }

void clickAnswering(MainWindow &window, const char *button, const QString &file)
{
    // The answer is prepared before the click because the file dialog opens during it. The final
    // check fails the test if no dialog came up, so a button that does nothing is noticed. The
    // helper serves both the save and the open dialog.
    DialogAnswerer answer;
    answer.answerFileDialog(file);
    QTest::mouseClick(widget<QPushButton>(window, button), Qt::LeftButton);
    QVERIFY(answer.answered());
}
} // namespace

class TestE2eEdid : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void slotCopiedThroughAFile_data();
    void slotCopiedThroughAFile();
    void failedReadKeepsTheEarlierExport();
};

void TestE2eEdid::init()
{
    sim::setLatencies(sim::Latencies::zero());
    sim::reset();
    // The stored IDs live outside the window, so a new MainWindow does not clear them. Left over
    // from an earlier test, they could make a connect skip stages.
    device::storedIds() = device::StoredIds{};
}

// Qt Test runs this after each row too, even a failed one, so no IDs are left behind.
void TestE2eEdid::cleanup()
{
    device::storedIds() = device::StoredIds{};
}

void TestE2eEdid::slotCopiedThroughAFile_data()
{
    QTest::addColumn<QString>("sizeButton");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");

    // The button and the size must agree, as the test uses the size to cut the slot contents it
    // expects. The rows copy both to higher and to lower slots.
    QTest::newRow("256 bytes, slot 2 to 5") << "RB_TX_EDID_256" << 256 << 2 << 5;
    QTest::newRow("384 bytes, slot 0 to 6") << "RB_TX_EDID_384" << 384 << 0 << 6;
    QTest::newRow("512 bytes, slot 6 to 1") << "RB_TX_EDID_512" << 512 << 6 << 1;
}

void TestE2eEdid::slotCopiedThroughAFile()
{
    QFETCH(QString, sizeButton);
    QFETCH(int, size);
    QFETCH(int, from);
    QFETCH(int, to);
    QTemporaryDir dir;
    MainWindow window;
    QTest::mouseClick(widget<QPushButton>(window, "BN_Connect"), Qt::LeftButton);
    QCOMPARE(message(window), QStringLiteral("Device Connected"));
    // Only the first `size` bytes of a slot take part in the comparisons; what lies beyond them is
    // not checked.
    const QByteArray source = toBytes(sim::edidSlot(from)).left(size);
    QVERIFY(toBytes(sim::edidSlot(to)).left(size) != source); // else a write that did nothing would pass

    window.findChild<QRadioButton *>(sizeButton)->setChecked(true);
    widget<QComboBox>(window, "CB_FlashEDID_List")->setCurrentIndex(from);
    const QString first = dir.filePath("first.bin");
    clickAnswering(window, "BN_Apply_ReadFlashEDID", first);
    // The export is checked before it is written back, so a bad read is not taken for a bad write.
    QCOMPARE(contents(first), source);

    // The write has a slot list of its own; the list used for reading still points to the source
    // slot.
    widget<QComboBox>(window, "CB_FlashEDID_List_2")->setCurrentIndex(to);
    clickAnswering(window, "BN_Apply_WriteFlashEDID", first);
    QCOMPARE(message(window), QStringLiteral("Write flash EDID table...[Done]"));
    QCOMPARE(toBytes(sim::edidSlot(to)).left(size), source);

    // Reading the target slot back through the window closes the loop: the second file must equal
    // the first, beyond the direct look into the simulator above.
    widget<QComboBox>(window, "CB_FlashEDID_List")->setCurrentIndex(to);
    const QString second = dir.filePath("second.bin");
    clickAnswering(window, "BN_Apply_ReadFlashEDID", second);
    QCOMPARE(contents(second), contents(first));
    QCOMPARE(toBytes(sim::edidSlot(from)).left(size), source); // the source slot is untouched
}

void TestE2eEdid::failedReadKeepsTheEarlierExport()
{
    QTemporaryDir dir;
    MainWindow window;
    QTest::mouseClick(widget<QPushButton>(window, "BN_Connect"), Qt::LeftButton);
    QCOMPARE(message(window), QStringLiteral("Device Connected"));
    const QString file = dir.filePath("slot0.bin");
    // No slot or size is chosen first, so this also checks the initial state: slot 0 and 256
    // bytes.
    clickAnswering(window, "BN_Apply_ReadFlashEDID", file);
    const QByteArray earlier = contents(file);
    QCOMPARE(earlier, toBytes(sim::edidSlot(0)).left(256));

    // A failing read leaves no file behind and the earlier export as it was.
    QVERIFY(sim::failCall("AT_EDID_Flash_Get_table"));
    // A new name lets the test tell a file that was never created from one that was left
    // unchanged.
    const QString other = dir.filePath("slot0-again.bin");
    clickAnswering(window, "BN_Apply_ReadFlashEDID", other);
    QCOMPARE(message(window), QStringLiteral("Read Flash EDID...[fail]"));
    QVERIFY(!QFile::exists(other));
    QCOMPARE(contents(file), earlier);
}

QTEST_MAIN(TestE2eEdid)
#include "test_e2e_edid.moc"
