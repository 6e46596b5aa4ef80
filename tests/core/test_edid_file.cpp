// EDID table files on their own: parsing what EDID tools print, checking a
// table's structure, reading files (including ones that fail or are huge) and
// writing one whole or not at all, with real files in temporary folders.
#include "core/edid/edid_file.h"

#include "edid_fixtures.h"
#include "fault_targets.h"
#include "file_fixtures.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The tests below take this to be 128: kBlock + 127 is the last byte of a block, where EDID keeps
// the checksum, and a 200-byte table is one block and 72 bytes.
constexpr int kBlock = kEdidBlock;

// `table` as lines of `perLine` two-digit bytes joined by `separator`.
QByteArray hexLines(const QByteArray &table, int perLine, const QByteArray &separator, const QByteArray &indent = {},
                    const QByteArray &lineEnd = "\n")
{
    // The typo rows of parseEdidFile_data index straight into this text, so its line lengths
    // matter. With 16 bytes a line and one blank between them, a line is 32 digits, 15 blanks and
    // a line end: 48 characters. A change of layout here moves those typos to other places.
    QByteArray text;
    for (int start = 0; start < table.size(); start += perLine) {
        QList<QByteArray> pairs;
        // The limit at the table's end lets the last line be shorter when the size is no multiple
        // of perLine, instead of reading past the array.
        for (int i = start; i < qMin(start + perLine, table.size()); ++i)
            pairs << QByteArray(1, table[i]).toHex();
        text += indent + pairs.join(separator) + lineEnd;
    }
    return text;
}

// WriteOnly creates the file, or cuts an earlier one to nothing first. Empty `bytes` count as
// success, because write() then returns 0, which equals the size; a failed write returns -1, which
// no size equals. The file is closed on return, so the caller can open the path at once.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Hidden names are listed as well, so a temporary file whose name starts with a dot cannot go
// unnoticed when a test compares the folder before and after a write.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// A QFile that counts the bytes it reads from the disk.
class CountingFile : public QFile {
public:
    using QFile::QFile;
    // Counted below QIODevice's own buffer, so it includes bytes fetched ahead that the caller
    // never asked for.
    qint64 bytesRead = 0;

protected:
    // QIODevice calls this whenever it needs data from the file itself, which makes it the one
    // place to count real reads.
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 got = QFile::readData(data, maxSize);
        // readData returns -1 on an error and 0 when there is nothing more, and neither may change
        // the sum.
        if (got > 0)
            bytesRead += got;
        return got;
    }
};

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills a
// table, and the slot of the same name without the suffix then runs once for each row, fetching
// the columns by name with QFETCH. A column's name and type must therefore match in both. Tests
// that touch the disk make their own temporary folder on each run, so rows share no files.
class TestEdidFile : public QObject {
    Q_OBJECT

private slots:
    void parseEdidFile_data();
    void parseEdidFile();
    void checkEdidTable_data();
    void checkEdidTable();
    void readEdidBinary_data();
    void readEdidBinary();
    void readEdidBinaryReportsAReadError();
    void readEdidBinaryOfAMissingFile();
    void readEdidBinaryReadsOnlyTheHeadOfAHugeFile();
    void readEdidFile_data();
    void readEdidFile();
    void writer_data();
    void writer();
    void writerInAFolderThatRefusesNewFiles_data();
    void writerInAFolderThatRefusesNewFiles();
    void writerIntoSomethingOtherThanAFile_data();
    void writerIntoSomethingOtherThanAFile();
    void writerOnAFullDisk_data();
    void writerOnAFullDisk();
};

void TestEdidFile::parseEdidFile_data()
{
    // The column types decide how a row may be written. A plain literal is streamed as a QString,
    // which suits errorMentions, while the two byte columns need a real QByteArray. Rows that are
    // refused give an empty table, which the test does not look at.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("errorMentions");

    // The second argument differs between these tables, and the sizes are 128, 256 and 512 bytes.
    // Four blocks are the largest table that the rows below expect to be accepted.
    const QByteArray one = edidTable(1, 3);
    const QByteArray two = edidTable(2, 5);
    const QByteArray four = edidTable(4, 7);

    QTest::newRow("binary, one block") << one << true << one << QString();
    QTest::newRow("binary, four blocks") << four << true << four << QString();
    // One byte over the limit. parseEdidFile must refuse it rather than cut it, unlike
    // readEdidBinary, which is expected to return the first 512 bytes of a longer input.
    QTest::newRow("binary, 513 bytes") << four + char(0x01) << false << QByteArray() << "512";

    QTest::newRow("pairs, 16 a line") << hexLines(two, 16, " ") << true << two << QString();
    QTest::newRow("pairs, upper case, CRLF, trailing blanks")
        << hexLines(two, 16, " ", {}, " \r\n").toUpper() << true << two << QString();
    // chopped(1) drops only the last line end, so the final row of bytes ends with the text
    // itself.
    QTest::newRow("pairs, no final line end") << hexLines(one, 16, " ").chopped(1) << true << one << QString();
    // The indent supplies the first 0x of a line and the separator the others, giving lines such
    // as "0x00 0xff 0xff".
    QTest::newRow("0x before each byte") << hexLines(one, 8, " 0x", "0x") << true << one << QString();
    QTest::newRow("pairs, 512 bytes") << hexLines(four, 16, " ") << true << four << QString();

    // xrandr --verbose: the table follows an "EDID:" line among the output's
    // properties, 32 digits a line behind two tabs; the next property ends it.
    const QByteArray xrandr = "HDMI-1 connected primary 1920x1080+0+0 (0x48) normal (normal left inverted right x axis "
                              "y axis) 600mm x 340mm\n"
                              "\tIdentifier: 0x42 \n"
                              "\tTimestamp:  85214\n" +
                              QByteArray(kXrandrPropertiesBeforeEdid) + "\tEDID: \n" +
                              hexLines(two, 16, "", "\t\t") +
                              "\tnon-desktop: 0 \n"
                              "\t\tsupported: 0, 1\n"
                              "  1920x1080 (0x48) 148.500MHz +HSync +VSync *current +preferred\n";
    QTest::newRow("xrandr --verbose") << xrandr << true << two << QString();

    // edid-decode: a header line, the blocks with a blank line between them,
    // a separator, then its reading of the table, which may show bytes of its
    // own in hex.
    const QByteArray decoded = "edid-decode (hex):\n\n" + hexLines(two.left(kBlock), 16, " ") + "\n" +
                               hexLines(two.mid(kBlock), 16, " ") +
                               "\n----------------\n\n"
                               "Block 0, Base EDID:\n"
                               "  EDID Structure Version & Revision: 1.3\n"
                               "  Vendor & Product Identification:\n"
                               "    Manufacturer: QQQ\n"
                               "    Model: 1\n"
                               "  Unknown Data Block:\n"
                               "    ab cd ef 01\n"
                               "Checksum: 0x1e\n";
    QTest::newRow("edid-decode dump") << decoded << true << two << QString();

    // The second line holds three digits, so its last byte is only half there. The first line is
    // whole, which shows that one bad line is enough to refuse the text.
    QTest::newRow("odd digits, pairs") << QByteArray("00 ff ff ff ff ff ff 00\n12 3\n") << false << QByteArray()
                                       << "odd";
    // These are 31 digits without blanks, so the odd count shows only over the whole line and not
    // in a single pair.
    QTest::newRow("odd digits, contiguous")
        << QByteArray("\tEDID:\n\t\t00ffffffffffff001234567890abcde\n") << false << QByteArray() << "odd";
    QTest::newRow("text without hex") << QByteArray("This monitor's table is on the other disk.\nSee notes.\n")
                                      << false << QByteArray() << "hex";
    QTest::newRow("blank lines only") << QByteArray("\n \n\t\n") << false << QByteArray() << "hex";
    // A typo in a hex line never ends the dump quietly (a shorter table that
    // --force would write): the line is named, wherever it is.
    const QByteArray pairs = hexLines(two, 16, " ");
    QByteArray typo3 = pairs;
    typo3[2 * 48 + 1] = 'Z';
    QTest::newRow("pairs, 0Z on line 3") << typo3 << false << QByteArray() << "line 3, column 2: 'Z'";
    QByteArray typo1 = pairs;
    // Offset 4 is the second digit of the second byte. With the damage on the first line, no good
    // hex line has come before it to mark the text as a dump.
    typo1[4] = 'o';
    QTest::newRow("pairs, typo on line 1, before any hex line") << typo1 << false << QByteArray()
                                                               << "line 1, column 5: 'o'";
    QByteArray typoCrlf = hexLines(two, 16, " ", {}, "\r\n");
    typoCrlf[5 * 49 + 40] = 'g';
    QTest::newRow("pairs, CRLF, typo on line 6") << typoCrlf << false << QByteArray() << "line 6, column 41: 'g'";
    QByteArray typoContiguous = "\tEDID:\n" + hexLines(two, 16, "", "\t\t");
    typoContiguous[7 + 2 * 35 + 2 + 17] = 'K';
    QTest::newRow("contiguous digits, typo on line 4") << typoContiguous << false << QByteArray()
                                                       << "line 4, column 20: 'K'";
    QByteArray typo0x = hexLines(one, 8, " 0x", "0x");
    // A line here is 8 times "0x" and two digits, 7 blanks and a line end, 40 characters in all.
    // Offset 3 of the third line is the second digit after its first 0x.
    typo0x[2 * 40 + 3] = 'q';
    QTest::newRow("0x before each byte, typo on line 3") << typo0x << false << QByteArray() << "line 3, column 4: 'q'";
    // The rule's edge: headings and notes are words, not rows of bytes.
    QTest::newRow("words around a dump are no typo")
        << "EDID DATA 2024\nMonitor A1 rev 3\n" + pairs + "Checksum OK\nBAD0 CAFE DATA\n" << true << two << QString();
    QTest::newRow("odd digits, named by line") << QByteArray("00 ff ff ff ff ff ff 00\n12 3\n") << false
                                               << QByteArray() << "line 2 has an odd number of digits";
    // The text is well formed but gives 512 + 16 bytes, so it is the size of the decoded table
    // that must be refused, not the size of the text.
    QTest::newRow("hex text of 528 bytes") << hexLines(four + edidTable(1, 9).left(16), 16, " ") << false
                                           << QByteArray() << "512";
    QTest::newRow("xrandr lines of 528 bytes")
        << "\tEDID:\n" + hexLines(four + edidTable(1, 9).left(16), 16, "", "\t\t") << false << QByteArray() << "512";
}

void TestEdidFile::parseEdidFile()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, ok);
    QFETCH(QByteArray, table);
    QFETCH(QString, errorMentions);

    // Takes the bytes directly, so these rows need no file on disk.
    const edid::EdidFileContents parsed = edid::parseEdidFile(file);
    QCOMPARE(parsed.ok, ok);
    if (ok) {
        QCOMPARE(parsed.table, table);
        QCOMPARE(parsed.error, QString());
    } else {
        // Only a fragment of the message is compared, without regard to case, so the wording can
        // change as long as the fragment stays. The whole message is printed when the check fails.
        QVERIFY2(parsed.error.contains(errorMentions, Qt::CaseInsensitive), qPrintable(parsed.error));
    }
}

void TestEdidFile::checkEdidTable_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("reasonMentions"); // empty: the table passes

    QTest::newRow("one block") << edidTable(1) << QString();
    QTest::newRow("two blocks") << edidTable(2) << QString();
    QTest::newRow("four blocks") << edidTable(4) << QString();

    QTest::newRow("empty") << QByteArray() << "empty";
    QTest::newRow("200 bytes") << edidTable(2).left(200) << "128";
    QTest::newRow("shorter than the header") << edidTable(1).left(5) << "128";
    QTest::newRow("one byte past two blocks") << edidTable(2) + char(0) << "128";

    // The header of an EDID table starts and ends with a zero byte. Recomputing the checksums
    // after the change leaves the header as the only thing wrong, so the reason cannot come from
    // the checksum check.
    QByteArray badFirst = edidTable(2);
    badFirst[0] = char(0x01);
    fixChecksums(badFirst);
    QTest::newRow("header, first byte") << badFirst << "header";
    QByteArray badLast = edidTable(2);
    badLast[7] = char(0xFF);
    fixChecksums(badLast);
    QTest::newRow("header, last byte") << badLast << "header";

    // The checksums are left alone on purpose here and in the next two tables. A block's bytes
    // must add up to 0 modulo 256, and adding 1 to one of them breaks that for this block only.
    // Blocks are numbered from 0 in the expected reason.
    QByteArray sum0 = edidTable(2);
    sum0[20] = char(sum0[20] + 1);
    QTest::newRow("checksum of block 0") << sum0 << "block 0";
    QByteArray sum1 = edidTable(2);
    // This changes the checksum byte itself, while its neighbours change a data byte; both have to
    // be noticed.
    sum1[kBlock + 127] = char(sum1[kBlock + 127] - 1);
    QTest::newRow("checksum of block 1") << sum1 << "block 1";
    QByteArray sum3 = edidTable(4);
    // Flipping this bit moves the sum by 64 up or down, which can never bring it back to 0 modulo
    // 256.
    sum3[3 * kBlock + 5] = char(sum3[3 * kBlock + 5] ^ 0x40);
    QTest::newRow("checksum of block 3") << sum3 << "block 3";

    // Byte 126 of the first block holds the number of extension blocks, which must be one less
    // than the number of blocks. The rows miss that in both directions: four blocks need a count
    // of 3 but say 1, and a single block needs 0 but says 1.
    const struct {
        const char *name;
        int blocks;
        int count;
    } counts[] = {{"count 1, no extension", 1, 1}, {"count 0, one extension", 2, 0}, {"count 2, one extension", 2, 2},
                  {"count 1, three extensions", 4, 1}};
    for (const auto &c : counts) {
        QByteArray table = edidTable(c.blocks);
        table[126] = char(c.count);
        // Byte 126 is part of the checksum of block 0, so without this the table would have two
        // faults and the row would not single out the count.
        fixChecksums(table);
        QTest::newRow(c.name) << table << "extension";
    }
}

void TestEdidFile::checkEdidTable()
{
    // An empty reason means that the table passes, both in what checkEdidTable returns and in the
    // reasonMentions column.
    QFETCH(QByteArray, table);
    QFETCH(QString, reasonMentions);
    const QString reason = edid::checkEdidTable(table);
    if (reasonMentions.isEmpty())
        QCOMPARE(reason, QString());
    else
        QVERIFY2(reason.contains(reasonMentions, Qt::CaseInsensitive), qPrintable(reason));
}

void TestEdidFile::readEdidBinary_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("inMemory"); // a QBuffer rather than a file
    // The sizes lie on both sides of the 512-byte limit, and some are no multiple of 128. They are
    // all expected to be read without error, 0 included: readEdidBinary fetches bytes and leaves
    // their structure to checkEdidTable.
    for (int size : {0, 1, 300, 512, 513, 600}) {
        QTest::addRow("file of %d bytes", size) << size << false;
        QTest::addRow("buffer of %d bytes", size) << size << true;
    }
}

void TestEdidFile::readEdidBinary()
{
    QFETCH(int, size);
    QFETCH(bool, inMemory);
    // Five blocks are 640 bytes, enough for the largest size of 600. `bytes` must stay alive and
    // unchanged while the buffer below is used, because QBuffer works on this very array through
    // the pointer.
    QByteArray bytes = edidTable(5, 2).left(size);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("table.bin"));
    QVERIFY(writeFile(path, bytes));
    QFile file(path);
    QBuffer buffer(&bytes);
    // The cast gives both branches one common type; without it the compiler finds none for a
    // QBuffer and a QFile.
    QIODevice &device = inMemory ? static_cast<QIODevice &>(buffer) : file;

    const edid::EdidFileContents read = edid::readEdidBinary(device); // opens it
    QVERIFY2(read.ok, qPrintable(read.error));
    // left(512) returns the whole array when it is shorter, so one comparison covers both sides of
    // the limit: 300 bytes come back as 300, and 600 as 512.
    QCOMPARE(read.table, bytes.left(512));
}

void TestEdidFile::readEdidBinaryReportsAReadError()
{
    const QString path = unreadableFile();
    if (path.isEmpty())
        QSKIP("no file here opens and then fails to read");
    // readEdidBinary accepts a device that is already open as well as one that it must open
    // itself, and a failed read has to be reported either way.
    for (bool openedByCaller : {true, false}) {
        QFile file(path);
        if (openedByCaller)
            QVERIFY(file.open(QIODevice::ReadOnly));
        const edid::EdidFileContents read = edid::readEdidBinary(file);
        QVERIFY(!read.ok);
        QVERIFY(!read.error.isEmpty());
        // Nothing that was read before the error may be handed out as if it were a table.
        QCOMPARE(read.table, QByteArray());
    }
}

void TestEdidFile::readEdidBinaryOfAMissingFile()
{
    QTemporaryDir dir;
    // Building a QFile does not touch the disk, so the failure comes when readEdidBinary tries to
    // open it.
    QFile file(dir.filePath(QStringLiteral("missing.bin")));
    const edid::EdidFileContents read = edid::readEdidBinary(file);
    QVERIFY(!read.ok);
    QVERIFY(!read.error.isEmpty());
}

void TestEdidFile::readEdidBinaryReadsOnlyTheHeadOfAHugeFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("huge.bin"));
    // Real data goes past the 512-byte limit, so reading too much would show in the table and not
    // just in the count.
    const QByteArray head = edidTable(5, 4).left(600);
    if (!makeSparseFile(path, head))
        QSKIP("this file system holds no sparse 2 GiB file");
    CountingFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const edid::EdidFileContents read = edid::readEdidBinary(file);
    QVERIFY2(read.ok, qPrintable(read.error));
    QCOMPARE(read.table, head.left(512));
    // The bound is far above 512 because QFile reads ahead into its buffer. It only has to tell a
    // read of the head from a read of the whole 2 GiB.
    QVERIFY2(file.bytesRead < 1024 * 1024, qPrintable(QString::number(file.bytesRead)));
}

namespace {
// The kinds of path that readEdidFile builds, one per row. The namespace is closed again before
// the macro below, since Q_DECLARE_METATYPE has to stand at global scope; it is what allows
// FileKind to be a column type.
enum class FileKind { Missing, Folder, Empty, Unreadable, Oversized, HugeSparse, Binary, DecoderOutput };
}
Q_DECLARE_METATYPE(FileKind)

void TestEdidFile::readEdidFile_data()
{
    QTest::addColumn<FileKind>("kind");
    QTest::addColumn<QString>("errorMentions"); // empty: read, giving edidTable(2)

    QTest::newRow("missing file") << FileKind::Missing << "cannot open";
    QTest::newRow("a folder") << FileKind::Folder << "cannot open";
    QTest::newRow("empty file") << FileKind::Empty << "empty";
    QTest::newRow("read fails after open") << FileKind::Unreadable << "cannot read";
    QTest::newRow("1 MiB of hex text") << FileKind::Oversized << "too large";
    QTest::newRow("2 GiB + 1, sparse") << FileKind::HugeSparse << "too large";
    QTest::newRow("binary table") << FileKind::Binary << QString();
    // Together with the 1 MiB row this fences in the size limit: ordinary decoder output must stay
    // below it, although it is many times longer than the 256-byte table it carries.
    QTest::newRow("decoder output of 30 KiB") << FileKind::DecoderOutput << QString();
}

void TestEdidFile::readEdidFile()
{
    QFETCH(FileKind, kind);
    QFETCH(QString, errorMentions);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray table = edidTable(2);
    // Not const, because the Unreadable case replaces it. The check at the end that the message
    // names the path then applies to the replacement.
    QString path = dir.filePath(QStringLiteral("table.bin"));
    switch (kind) {
    case FileKind::Missing:
        // Nothing is created, so the path names no file in the fresh folder.
        break;
    case FileKind::Folder:
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("table.bin")));
        break;
    case FileKind::Empty:
        QVERIFY(writeFile(path, QByteArray()));
        break;
    case FileKind::Unreadable:
        path = unreadableFile();
        if (path.isEmpty())
            QSKIP("no file here opens and then fails to read");
        break;
    case FileKind::Oversized: {
        QByteArray text;
        // A table of 256 bytes gives 768 characters of text, so the loop stops after 1366 rounds
        // at 1049088 bytes, just past 1 MiB. The content is valid hex, which leaves the size as
        // the first thing to object to.
        while (text.size() < 1024 * 1024)
            text += hexLines(table, 16, " ");
        QVERIFY(writeFile(path, text));
        break;
    }
    case FileKind::HugeSparse:
        if (!makeSparseFile(path, hexLines(table, 16, " ")))
            QSKIP("this file system holds no sparse 2 GiB file");
        break;
    case FileKind::Binary:
        QVERIFY(writeFile(path, table));
        break;
    case FileKind::DecoderOutput: {
        QByteArray text = "edid-decode (hex):\n\n" + hexLines(table, 16, " ") + "\n----------------\n\n";
        // The filler comes after the dashes and has digits in it, so it also checks that the text
        // after the dump adds nothing to the table.
        while (text.size() < 30 * 1024)
            text += "  Detailed Timing Descriptors:\n    DTD 1:  1920x1080   60.000 Hz  16:9\n";
        QVERIFY(writeFile(path, text));
        break;
    }
    }

    const edid::EdidFileContents read = edid::readEdidFile(path);
    if (errorMentions.isEmpty()) {
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(read.table, table);
        return;
    }
    QVERIFY(!read.ok);
    // The message names the file and what is wrong with it.
    QVERIFY2(read.error.contains(path), qPrintable(read.error));
    QVERIFY2(read.error.contains(errorMentions, Qt::CaseInsensitive), qPrintable(read.error));
}

void TestEdidFile::writer_data()
{
    QTest::addColumn<bool>("earlier");
    QTest::addColumn<QString>("ending"); // commit, cancel, or the writer just goes away
    for (const char *ending : {"commit", "cancel", "destroyed"}) {
        QTest::addRow("over an earlier file, %s", ending) << true << ending;
        QTest::addRow("new file, %s", ending) << false << ending;
    }
}

void TestEdidFile::writer()
{
    QFETCH(bool, earlier);
    QFETCH(QString, ending);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("edid.bin"));
    // This is 516 bytes against 256 for the new table. If the old file were overwritten from its
    // start without being cut, its remains would show in the comparison.
    const QByteArray before = edidTable(4, 8) + "tail"; // longer than the new table
    if (earlier)
        QVERIFY(writeFile(path, before));
    // Taken before the writer exists, so a temporary file of its making counts as a difference
    // later.
    const QStringList entriesBefore = entries(dir.path());
    const QByteArray table = edidTable(2, 6);
    {
        // The inner scope matters: the writer's destructor has to run before the folder is
        // checked. For the ending "destroyed" neither branch below applies, and the destructor
        // alone must clean up.
        edid::EdidFileWriter writer(path);
        QVERIFY2(writer.open(), qPrintable(writer.errorString()));
        // Opening changes nothing yet: the table is still to be read.
        QCOMPARE(contents(path), earlier ? before : QByteArray("<cannot be read>"));
        if (ending == QLatin1String("commit"))
            QVERIFY2(writer.commit(table), qPrintable(writer.errorString()));
        else if (ending == QLatin1String("cancel"))
            writer.cancel();
    }
    if (ending == QLatin1String("commit")) {
        QCOMPARE(contents(path), table);
        // The folder holds just the target, whether it was there before or not, so a commit must
        // not leave its temporary file behind.
        QCOMPARE(entries(dir.path()), QStringList{"edid.bin"});
    } else {
        QCOMPARE(contents(path), earlier ? before : QByteArray("<cannot be read>"));
        QCOMPARE(entries(dir.path()), entriesBefore); // no temporary file left either
    }
}

void TestEdidFile::writerInAFolderThatRefusesNewFiles_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("commit") << "commit";
    QTest::newRow("cancel") << "cancel";
    QTest::newRow("destroyed") << "destroyed";
    QTest::newRow("commit of a longer table") << "commit longer";
}

void TestEdidFile::writerInAFolderThatRefusesNewFiles()
{
    QFETCH(QString, ending);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("sealed"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sealed")));
    const QString path = QDir(folder).filePath(QStringLiteral("edid.bin"));
    // 388 bytes, which lies between the two tables written below. The 256-byte one needs the old
    // file cut, and the 640-byte one needs it to grow.
    const QByteArray before = edidTable(3, 8) + "tail";
    QVERIFY(writeFile(path, before));
    SealedFolder sealed(folder); // after dir: unsealed before dir is removed
    if (!sealed.seal())
        QSKIP("cannot make a folder refuse new files here");

    const bool longer = ending == QLatin1String("commit longer");
    // Five blocks are more than parseEdidFile accepts, but the writer is expected to store the
    // bytes as given.
    const QByteArray table = longer ? edidTable(4, 6) + edidTable(1, 7) : edidTable(2, 6);
    {
        edid::EdidFileWriter writer(path);
        // Opening must succeed although no temporary file can be made beside the target, since the
        // existing file can still be written in place. It must also leave the old content
        // untouched until commit.
        QVERIFY2(writer.open(), qPrintable(writer.errorString()));
        QCOMPARE(contents(path), before);
        if (ending.startsWith(QLatin1String("commit")))
            QVERIFY2(writer.commit(table), qPrintable(writer.errorString()));
        else if (ending == QLatin1String("cancel"))
            writer.cancel();
    }
    QCOMPARE(contents(path), ending.startsWith(QLatin1String("commit")) ? table : before);
    QCOMPARE(entries(folder), QStringList{"edid.bin"});

    // A name that is not there yet cannot be written at all, and says so.
    const QString absent = QDir(folder).filePath(QStringLiteral("new.bin"));
    // After a failed open the writer must still tolerate the later calls: commit returns false,
    // and cancel creates or removes nothing.
    edid::EdidFileWriter writer(absent);
    QVERIFY(!writer.open());
    QVERIFY(!writer.errorString().isEmpty());
    QVERIFY(!writer.commit(table));
    writer.cancel();
    QCOMPARE(entries(folder), QStringList{"edid.bin"});
}

void TestEdidFile::writerIntoSomethingOtherThanAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("withReader");
    QTest::addColumn<int>("noReader"); // EdidFileWriter::NoReader
    QTest::addColumn<QString>("error"); // empty: written
    // Passed as int so that the nested enum needs no metatype declaration; the test turns it back
    // into NoReader.
    const int wait = int(edid::EdidFileWriter::NoReader::Wait);
    const int fail = int(edid::EdidFileWriter::NoReader::Fail);
    QTest::newRow("FIFO with its reader") << "fifo" << true << wait << QString();
    QTest::newRow("FIFO with its reader, no waiting asked") << "fifo" << true << fail << QString();
    // There is no matching row that waits. Opening a FIFO for writing normally blocks until a
    // reader comes, and none would come here.
    QTest::newRow("FIFO that nobody reads, no waiting asked") << "fifo" << false << fail << "no process reads from it";
    QTest::newRow("device with no room") << "device" << false << wait << "No space left on device";
}

void TestEdidFile::writerIntoSomethingOtherThanAFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, withReader);
    QFETCH(int, noReader);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = dir.filePath(QStringLiteral("edid.bin"));
    // Held outside the branch so that the reading end can stay open until take() is called after
    // the commit.
    std::unique_ptr<FifoReader> reader;
    if (kind == QLatin1String("fifo")) {
        reader = std::make_unique<FifoReader>(path);
        QVERIFY(reader->isOpen());
        if (!withReader)
            reader.reset(); // the FIFO stays, with nobody at its reading end
    } else {
        path = fullDevice(path);
    }
    // Taken once the path is final. Writing a temporary file and renaming it over the path would
    // turn a FIFO into a regular file, and this value reveals that.
    const NodeKind kindBefore = nodeKind(path);
    const QStringList entriesBefore = entries(dir.path());
    const QByteArray table = edidTable(2, 6);

    edid::EdidFileWriter writer(path, edid::EdidFileWriter::NoReader(noReader));
    // commit is skipped when open fails, so the error checked below comes from whichever step
    // failed first.
    const bool written = writer.open() && writer.commit(table);
    QCOMPARE(written, error.isEmpty());
    if (!written) {
        QCOMPARE(writer.errorString(), error);
        // A missing reader must not be reported as a lack of space; only the full device may set
        // this.
        QCOMPARE(writer.outOfSpace(), kind == QLatin1String("device"));
    }
    // Null for the device and for the FIFO without a reader, where there is nobody to receive the
    // table.
    if (reader)
        QCOMPARE(reader->take(), table);
    // Written into, never replaced, and nothing left beside it.
    QCOMPARE(nodeKind(path), kindBefore);
    QCOMPARE(entries(dir.path()), entriesBefore);
}

void TestEdidFile::writerOnAFullDisk_data()
{
    QTest::addColumn<bool>("inodes"); // else data blocks run out
    QTest::addColumn<bool>("earlier");
    QTest::newRow("no block left, over an earlier file") << false << true;
    QTest::newRow("no block left, new name") << false << false;
    QTest::newRow("no inode left, over an earlier file") << true << true;
    QTest::newRow("no inode left, new name") << true << false;
}

void TestEdidFile::writerOnAFullDisk()
{
    QFETCH(bool, inodes);
    QFETCH(bool, earlier);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("disk"));
    // Declared after dir and therefore destroyed before it, so the small disk goes first and the
    // folder that holds it second.
    SmallDisk disk(folder);
    // The returned text is the reason why mounting failed, and it is empty on success. With
    // nr_inodes=16 the number of files is small enough to use up while data blocks remain.
    const QString why = disk.mount(inodes ? "size=64k,nr_inodes=16" : "size=64k");
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    const QString path = folder + QStringLiteral("/edid.bin");
    const QByteArray before = edidTable(3, 8) + "tail";
    // The earlier file has to be written before the disk is filled, because afterwards there would
    // be no room for it.
    if (earlier)
        QVERIFY(writeFile(path, before));
    QVERIFY(inodes ? disk.fillInodes() : disk.fillBlocks());
    // Taken after the filling, so whatever was put there to use up the space is part of the
    // expected listing.
    const QStringList entriesBefore = entries(folder);

    edid::EdidFileWriter writer(path);
    const bool opened = writer.open();
    // Without an inode even the temporary file cannot be made; without a
    // block its table cannot be written. Never written in place instead.
    QCOMPARE(opened, !inodes);
    if (opened)
        QVERIFY(!writer.commit(edidTable(4, 6)));
    QCOMPARE(writer.errorString(), QStringLiteral("No space left on device"));
    QVERIFY(writer.outOfSpace());
    // The main promise under test: a commit that runs out of room leaves the earlier table whole,
    // and a new name does not appear at all.
    QCOMPARE(contents(path), earlier ? before : QByteArray("<cannot be read>"));
    QCOMPARE(entries(folder), entriesBefore);
}

// Starts the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEdidFile)
#include "test_edid_file.moc"
