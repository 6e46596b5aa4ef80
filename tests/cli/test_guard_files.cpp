// Where scripts send uvccap's output and what they feed it, end to end: a disk
// with no room left, a device that refuses every write, a FIFO and its reader,
// a read-only folder, a terminal, and EDID hex text with a typo. Every run is
// a process of its own on the simulated device (the real library binding);
// each case asserts the exit code, the message, and what is on the disk and
// in the device afterwards.
#include "fault_targets.h"
#include "file_fixtures.h"
#include "process_run.h"
#include "unit_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The table as edid-decode and `uvccap edid get` on a terminal print it:
// 16 lower-case bytes a line, blank-separated.
QByteArray hexLines(const QByteArray &table, const QByteArray &lineEnd = "\n")
{
    QByteArray text;
    for (int i = 0; i < table.size(); i += 16)
        text += table.mid(i, 16).toHex(' ') + lineEnd;
    return text;
}

QByteArray edidDecodeDump(const QByteArray &table, const QByteArray &lineEnd)
{
    QByteArray text = "edid-decode (hex):" + lineEnd + lineEnd;
    for (int block = 0; block < table.size(); block += 128)
        text += hexLines(table.mid(block, 128), lineEnd) + lineEnd;
    text += "----------------" + lineEnd + lineEnd + "Block 0, Base EDID:" + lineEnd +
            "  EDID Structure Version & Revision: 1.3" + lineEnd;
    return text;
}

// `xrandr --verbose`: the table under "EDID:", 32 digits a line, then the next property.
QByteArray xrandrDump(const QByteArray &table)
{
    QByteArray text = "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis)\n"
                      "\tIdentifier: 0x42 \n"
                      "\tEDID: \n";
    for (int i = 0; i < table.size(); i += 16)
        text += "\t\t" + table.mid(i, 16).toHex() + "\n";
    text += "\tBorderDimensions: 4 \n";
    return text;
}

// `text` with the character at `column` (1-based) of line `line` replaced.
QByteArray withTypo(QByteArray text, int line, int column, char typo)
{
    int start = 0;
    for (int i = 1; i < line; ++i)
        start = text.indexOf('\n', start) + 1;
    text[start + column - 1] = typo;
    return text;
}

// `text` without the character at `column` of line `line`.
QByteArray withoutDigit(QByteArray text, int line, int column)
{
    int start = 0;
    for (int i = 1; i < line; ++i)
        start = text.indexOf('\n', start) + 1;
    return text.remove(start + column - 1, 1);
}

enum class Target {
    FullDisk,        // -o on a tmpfs whose data blocks are all taken
    NoInodeLeft,     // -o on a tmpfs whose inodes are all taken
    FullDevice,      // -o a character device that refuses every write
    Fifo,            // -o a FIFO with its reader
    FifoSealed,      // -o a FIFO with its reader, in a folder that refuses new files
    StdoutFull,      // standard output is a device that refuses every write
    StdoutTerminal,  // standard output is a terminal
};

} // namespace

Q_DECLARE_METATYPE(Target)

class TestGuardFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void outputFaults_data();
    void outputFaults();
    void hexTextThatDoesNotParse_data();
    void hexTextThatDoesNotParse();

private:
    Run uvccap(const QStringList &args, const QString &stdoutPath = QString(), const QByteArray &input = {}) const
    {
        RunOptions options;
        options.stdoutPath = stdoutPath;
        options.timeoutMs = 60000;
        const QProcessEnvironment env = unitEnvironment(m_unit->path(), QStringLiteral("zero"));
        return runProgram(binPath(QStringLiteral("uvccap")), args, env, input, options);
    }
    QString file(const QString &name) const { return m_unit->filePath(QStringLiteral("files/") + name); }
    // What flash slot `slot` holds, all 512 bytes.
    QByteArray slot(int slot) const
    {
        const Run get = uvccap({QStringLiteral("edid"), QStringLiteral("get"), QStringLiteral("--flash"),
                                QString::number(slot), QStringLiteral("--size"), QStringLiteral("512")});
        return get.exited(0) ? get.out : QByteArray("<read failed>");
    }
    int edidMode() const
    {
        const Run get = uvccap({QStringLiteral("--json"), QStringLiteral("edid"), QStringLiteral("mode")});
        return get.exited(0) ? QJsonDocument::fromJson(get.out).object().value(QStringLiteral("mode")).toInt(-1) : -1;
    }

    QTemporaryDir m_samples;
    std::unique_ptr<QTemporaryDir> m_unit; // this test's state file, runtime folder and files
};

void TestGuardFiles::initTestCase()
{
    QString why;
    QVERIFY2(makeSamples(m_samples, &why), qPrintable(why));
}

void TestGuardFiles::init()
{
    // A fresh unit for every row: power-on state, and a lock folder of its own.
    m_unit = std::make_unique<QTemporaryDir>();
    QVERIFY(makeUnitFolder(*m_unit, {QStringLiteral("files")}));
}

void TestGuardFiles::cleanup()
{
    m_unit.reset();
}

// ---- Output that cannot be written, or is no regular file ---------------------------

void TestGuardFiles::outputFaults_data()
{
    QTest::addColumn<Target>("target");
    QTest::addColumn<bool>("earlier"); // an earlier file at the -o path
    QTest::addColumn<QStringList>("args"); // "@": the target's path
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message"); // on stderr, or in the JSON document's "error"
    QTest::addColumn<int>("modeAfter");  // the unit's EDID mode afterwards

    const QStringList get{"edid", "get", "--flash", "4", "--size", "512", "-o", "@"};
    const QString noSpace = QStringLiteral("No space left on device");
    const QString noStdout = QStringLiteral("cannot write to standard output: No space left on device");

    QTest::newRow("-o over an earlier file, disk full") << Target::FullDisk << true << get << 1 << noSpace << 0;
    QTest::newRow("-o over an earlier file, disk full, --json")
        << Target::FullDisk << true << QStringList{"--json"} + get << 1 << noSpace << 0;
    QTest::newRow("-o over an earlier file, no inode left") << Target::NoInodeLeft << true << get << 1 << noSpace << 0;
    QTest::newRow("-o a new name, disk full") << Target::FullDisk << false << get << 1 << noSpace << 0;
    QTest::newRow("-o a device with no room") << Target::FullDevice << false << get << 1 << noSpace << 0;
    QTest::newRow("-o a FIFO with its reader") << Target::Fifo << false << get << 0 << QString() << 0;
    QTest::newRow("-o a FIFO in a read-only folder") << Target::FifoSealed << false << get << 0 << QString() << 0;

    QTest::newRow("stdout full: info") << Target::StdoutFull << false << QStringList{"info"} << 1 << noStdout << 0;
    QTest::newRow("stdout full: --json info")
        << Target::StdoutFull << false << QStringList{"--json", "info"} << 1 << noStdout << 0;
    QTest::newRow("stdout full: edid get")
        << Target::StdoutFull << false << QStringList{"edid", "get", "--flash", "4"} << 1 << noStdout << 0;
    QTest::newRow("stdout full: edid get -o -")
        << Target::StdoutFull << false << QStringList{"edid", "get", "--flash", "4", "-o", "-"} << 1 << noStdout << 0;
    QTest::newRow("stdout full: --version") << Target::StdoutFull << false << QStringList{"--version"} << 1
                                            << noStdout << 0;
    QTest::newRow("stdout full: --help") << Target::StdoutFull << false << QStringList{"--help"} << 1 << noStdout << 0;
    QTest::newRow("stdout full: edid --help")
        << Target::StdoutFull << false << QStringList{"edid", "--help"} << 1 << noStdout << 0;
    // The setting is made; only the report of it is lost, and the exit code says so.
    QTest::newRow("stdout full: --json edid mode 2")
        << Target::StdoutFull << false << QStringList{"--json", "edid", "mode", "2"} << 1 << noStdout << 2;

    QTest::newRow("terminal: edid get -o - is hex text")
        << Target::StdoutTerminal << false << QStringList{"edid", "get", "--flash", "4", "--size", "512", "-o", "-"}
        << 0 << QString() << 0;
}

void TestGuardFiles::outputFaults()
{
    QFETCH(Target, target);
    QFETCH(bool, earlier);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(int, modeAfter);

    const QByteArray table = slot(4);
    QCOMPARE(table.size(), 512);
    QByteArray before; // an earlier export, longer than a table and not one
    for (int i = 0; i < 700; ++i)
        before.append(char(i * 13 + 5));

    QString folder = file(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(folder));
    QString path = folder + QStringLiteral("/edid.bin");
    SmallDisk disk(folder);
    std::unique_ptr<FifoReader> reader;
    std::unique_ptr<SealedFolder> sealed;
    std::unique_ptr<Terminal> terminal;
    QString stdoutPath;
    switch (target) {
    case Target::FullDisk:
    case Target::NoInodeLeft: {
        const QString why = disk.mount(target == Target::FullDisk ? "size=64k" : "size=64k,nr_inodes=16");
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        if (earlier) {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly) && out.write(before) == before.size() && out.flush());
        }
        QVERIFY(target == Target::FullDisk ? disk.fillBlocks() : disk.fillInodes());
        break;
    }
    case Target::FullDevice:
        path = fullDevice(path);
        break;
    case Target::Fifo:
    case Target::FifoSealed:
        reader = std::make_unique<FifoReader>(path);
        QVERIFY(reader->isOpen());
        if (target == Target::FifoSealed) {
            sealed = std::make_unique<SealedFolder>(folder);
            if (!sealed->seal())
                QSKIP("cannot make a folder refuse new files here");
        }
        break;
    case Target::StdoutFull:
        stdoutPath = fullDevice(file(QStringLiteral("stdout")));
        break;
    case Target::StdoutTerminal:
        terminal = std::make_unique<Terminal>();
        if (!terminal->isOpen())
            QSKIP("no pseudo-terminal here");
        stdoutPath = terminal->path();
        break;
    }
    args.replaceInStrings(QRegularExpression(QStringLiteral("^@$")), path);
    const NodeKind kind = nodeKind(path);
    const QStringList entriesBefore = entries(QFileInfo(path).absolutePath());

    const Run run = uvccap(args, stdoutPath);
    EXPECT_EXIT(run, code);
    const bool json = args.contains(QStringLiteral("--json")) && target != Target::StdoutFull;
    const QString said = json ? run.jsonError() : QString::fromUtf8(run.err);
    if (message.isEmpty()) {
        QVERIFY2(run.err.isEmpty(), qPrintable(run.describe()));
    } else {
        QVERIFY2(said.contains(message), qPrintable(run.describe()));
        // A file that could not be written is named.
        if (target != Target::StdoutFull)
            QVERIFY2(said.contains(path), qPrintable(run.describe()));
    }

    switch (target) {
    case Target::FullDisk:
    case Target::NoInodeLeft:
        // The earlier file whole, or no file; no temporary file left either.
        if (earlier)
            QCOMPARE(contents(path), before);
        else
            QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(entries(folder), entriesBefore);
        break;
    case Target::FullDevice:
        QCOMPARE(nodeKind(path), kind);
        break;
    case Target::Fifo:
    case Target::FifoSealed:
        QVERIFY2(run.out.startsWith("512 bytes written to " + path.toUtf8()), qPrintable(run.describe()));
        QCOMPARE(reader->take(), table); // the reader has it, straight from the FIFO
        QCOMPARE(nodeKind(path), kind);  // still the FIFO
        QCOMPARE(entries(folder), entriesBefore);
        break;
    case Target::StdoutFull:
        break;
    case Target::StdoutTerminal:
        QCOMPARE(terminal->take(), hexLines(table));
        break;
    }
    sealed.reset();
    QCOMPARE(edidMode(), modeAfter);
    QCOMPARE(slot(4), table);
}

// ---- EDID hex text that does not parse ------------------------------------------------

void TestGuardFiles::hexTextThatDoesNotParse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("onStdin");
    QTest::addColumn<QString>("problem"); // after the file's name

    const QByteArray table = contents(m_samples.filePath(QStringLiteral("edid_256.bin")));
    QCOMPARE(table.size(), 256);
    const QByteArray plain = hexLines(table);

    QTest::newRow("0Z on line 3") << withTypo(plain, 3, 2, 'Z') << false
                                  << "line 3, column 2: 'Z' is not a hex digit";
    QTest::newRow("0Z on line 3, on standard input")
        << withTypo(plain, 3, 2, 'Z') << true << "line 3, column 2: 'Z' is not a hex digit";
    // The first line would otherwise pass for a heading before the table.
    QTest::newRow("typo on line 1") << withTypo(plain, 1, 4, 'o') << false << "line 1, column 4: 'o' is not a hex digit";
    QTest::newRow("typo on the last line") << withTypo(plain, 16, 47, 'G') << false
                                           << "line 16, column 47: 'G' is not a hex digit";
    // Heading (2 lines), block 0 (8), a blank line, then block 1: its 4th line.
    QTest::newRow("edid-decode dump, CRLF, typo in block 1")
        << withTypo(edidDecodeDump(table, "\r\n"), 15, 10, 'x') << false << "line 15, column 10: 'x' is not a hex digit";
    // Three lines before "EDID:"'s table; its 3rd line, 32 digits behind two tabs.
    QTest::newRow("xrandr dump, typo in the contiguous digits")
        << withTypo(xrandrDump(table), 6, 20, 'k') << false << "line 6, column 20: 'k' is not a hex digit";
    QTest::newRow("a digit missing on line 4") << withoutDigit(plain, 4, 7) << false
                                               << "line 4 has an odd number of digits";
}

void TestGuardFiles::hexTextThatDoesNotParse()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, onStdin);
    QFETCH(QString, problem);
    const QString path = file(QStringLiteral("dump.txt"));
    {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(text) == text.size());
    }
    const QString input = onStdin ? QStringLiteral("-") : path;
    const QString expected = (onStdin ? QStringLiteral("standard input") : path) + QStringLiteral(": ") + problem;
    const QByteArray before = slot(2);
    QCOMPARE(before.size(), 512);

    // --force overrides the checks of a table read whole, never a text that does not parse.
    for (const QStringList &options : {QStringList{}, QStringList{QStringLiteral("--force")},
                                       QStringList{QStringLiteral("--json"), QStringLiteral("--force")}}) {
        const QStringList args = options + QStringList{QStringLiteral("edid"), QStringLiteral("set"),
                                                       QStringLiteral("--flash"), QStringLiteral("2"), input};
        const Run set = uvccap(args, QString(), onStdin ? text : QByteArray());
        EXPECT_EXIT(set, 2);
        const bool json = options.contains(QStringLiteral("--json"));
        const QString said = json ? set.jsonError() : QString::fromUtf8(set.err);
        QVERIFY2(said.contains(expected), qPrintable(set.describe()));
        QVERIFY2(!set.err.contains("warning"), qPrintable(set.describe()));
        QCOMPARE(slot(2), before); // nothing was sent
    }
}

QTEST_GUILESS_MAIN(TestGuardFiles)
#include "test_guard_files.moc"
