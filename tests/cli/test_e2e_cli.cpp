// uvccap end to end: every run is a process of its own on the simulated
// device (the real library binding, the SDK library beside it), whose state
// lives in a file of the test's own, so what one run leaves is what the next
// one finds. uvccap-sim sets the unit up and arms its faults in between.
#include "process_run.h"
#include "unit_environment.h"
#include "edid_fixtures.h"
#include "file_fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The last progress text of an update that worked. It is both the final entry of "messages" and
// the "outcome" of a --json run, so the tests of cut updates look for its absence as well.
const QString kMcuDone = QStringLiteral("MCU Update Done...[Success]");

// Whether `text` has a line reading `line`, blanks aside (the human output
// aligns its values in columns).
bool hasLine(const QByteArray &text, const QString &line)
{
    // simplified() trims the ends and turns each run of blanks into one, on both sides. Whole
    // lines are compared all the same: "Mode: 0" is not found in "Mode: 0 (From Flash)".
    for (const QString &candidate : lines(text)) {
        if (candidate.simplified() == line.simplified())
            return true;
    }
    return false;
}

// The document of a --json run: exactly one JSON object on stdout, with the
// fields every run has ("error" only on failure, never empty). Empty `why`
// when it is one.
QJsonObject jsonOf(const Run &run, QString *why)
{
    // The caller must pass an empty `why`. It is written when something is wrong, and a text still
    // in it at the end is taken as this run's failure.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(run.out, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *why = QStringLiteral("stdout is not one JSON object (%1)\n%2").arg(error.errorString(), run.describe());
        return {};
    }
    const QJsonObject object = document.object();
    const bool ok = run.exited(0);
    // The checks run in order and the first that fails gives the reason. They tie the document to
    // the process: "ok" must be a real boolean that equals "exited with 0", and "exit_code" the
    // very number the process ended with.
    if (!object.value(QStringLiteral("command")).isString())
        *why = QStringLiteral("no \"command\"");
    else if (object.value(QStringLiteral("ok")) != QJsonValue(ok))
        *why = QStringLiteral("\"ok\" is not %1").arg(ok ? "true" : "false");
    else if (object.value(QStringLiteral("exit_code")) != QJsonValue(run.exitCode))
        *why = QStringLiteral("\"exit_code\" is not the exit code");
    else if (!ok && object.value(QStringLiteral("error")).toString().isEmpty())
        *why = QStringLiteral("a failed run without \"error\"");
    else if (ok && object.contains(QStringLiteral("error")))
        *why = QStringLiteral("a run that succeeded has \"error\"");
    // Adds the whole run to the reason, whichever check gave it, so a failing test shows what the
    // process printed.
    if (!why->isEmpty())
        *why += QLatin1Char('\n') + run.describe();
    return object;
}

// A value by its path of keys, "identity.main_version".
QJsonValue at(const QJsonObject &object, const QString &path)
{
    // A step into something that is not an object, or to a key that is not there, gives an
    // undefined value, and the steps after it stay undefined. Undefined is not null, so a test
    // that asks for isNull() also proves that the key is present.
    const QStringList keys = path.split(QLatin1Char('.'));
    QJsonValue value = object;
    for (const QString &key : keys)
        value = value.toObject().value(key);
    return value;
}

// A QJsonDocument holds an object or an array but no bare value, so a number or a string is shown
// inside an array of one: -6 appears as [-6].
QString shownJson(const QJsonValue &value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
}

// A stray number among the strings keeps its place as a marker text, so the length stays right and
// a comparison with the expected list fails where the number stands. A value that is no array
// gives an empty list.
QStringList strings(const QJsonValue &array)
{
    QStringList result;
    for (const QJsonValue &value : array.toArray())
        result << (value.isString() ? value.toString() : QStringLiteral("<not a string>"));
    return result;
}

// The table as edid-decode prints it: a heading, 16 bytes a line, a blank
// line after each block, then its reading of the table.
QByteArray edidDecodeDump(const QByteArray &table, const QByteArray &lineEnd = "\n")
{
    QByteArray text = "edid-decode (hex):\n\n";
    for (int i = 0; i < table.size(); ++i) {
        // Through unsigned char, as a plain char may be signed: a byte such as 0xFF would then be
        // widened as a negative number and not give two digits. The padding keeps small bytes at
        // two digits as well, 7 as 07.
        text += QByteArray::number(static_cast<unsigned char>(table[i]), 16).rightJustified(2, '0');
        // Byte 15 ends the first line and byte 127 the eighth, after which the next condition adds
        // the blank line between blocks.
        text += i % 16 == 15 ? "\n" : " ";
        if (i % 128 == 127)
            text += "\n";
    }
    // The reading after the table holds digits and hex-looking words of its own, such as 1.3 and
    // 0x1c. A reader that gathered hex from the whole text would add them to the table, and the
    // round trip in edidSetFromHexText() would fail.
    text += "----------------\n\n"
            "Block 0, Base EDID:\n"
            "  EDID Structure Version & Revision: 1.3\n"
            "  Vendor & Product Identification:\n"
            "    Manufacturer: KRM\n"
            "    Model: 16385\n"
            "  Checksum: 0x1c\n";
    // Done on the finished text, so the line ends of the table and of the reading after it change
    // alike. With the default "\n" it changes nothing.
    text.replace("\n", lineEnd);
    return text;
}

// The table as `xrandr --verbose` shows it among an output's properties:
// 32 upper-case digits a line under "EDID:", then the next property.
QByteArray xrandrDump(const QByteArray &table)
{
    // Identifier and Timestamp come before the table with digits of their own, and the properties
    // after it hold numbers too, so digits alone do not tell a reader where the table begins and
    // ends.
    QByteArray text = "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
                      "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 598mm x 336mm\n"
                      "\tIdentifier: 0x42 \n"
                      "\tTimestamp:  41123\n" +
                      QByteArray(kXrandrPropertiesBeforeEdid) +
                      "\tTransform:  1.000000 0.000000 0.000000\n"
                      "\t            0.000000 1.000000 0.000000\n"
                      "\t            0.000000 0.000000 1.000000\n"
                      "\t           filter: \n"
                      "\tEDID: \n";
    // Each line carries 32 bytes, which toHex() writes as 64 lower-case digits: a 256-byte table
    // takes 8 lines and a 384-byte one 12.
    for (int i = 0; i < table.size(); i += 32)
        text += "\t\t" + table.mid(i, 32).toHex() + "\n";
    text += "\tBorderDimensions: 4 \n"
            "\t\tsupported: 4\n"
            "\tBorder: 0 0 0 0 \n"
            "\t\trange: (0, 1)\n"
            "  1920x1080 (0x48) 148.500MHz +HSync +VSync *current +preferred\n";
    return text;
}

// The forms in which an HDCP key could leak into an output: its raw bytes,
// and pieces of it as hex or base64.
QList<QByteArray> leakForms(const QByteArray &key)
{
    // Short pieces from the start, the middle and the end, so that a dump of part of the key shows
    // as well. For the 308-byte keys used here the offsets are 0, 154 and 300. The key must have
    // at least 8 bytes, or the last offset turns negative.
    QList<QByteArray> forms;
    for (int offset : {0, key.size() / 2, key.size() - 8}) {
        const QByteArray piece = key.mid(offset, 8);
        forms << piece << piece.toHex() << piece.toHex().toUpper() << piece.toHex(' ') << piece.toHex(' ').toUpper();
    }
    // 48 is a multiple of 3, so these bytes encode to 64 characters without padding, the same
    // characters with which the base64 of the whole key begins.
    forms << key.left(48).toBase64();
    return forms;
}

} // namespace

// Declares `object`, the checked JSON document of `run`.
#define JSON_OF(object, run)                                                                                           \
    QJsonObject object;                                                                                                \
    do {                                                                                                               \
        QString why_;                                                                                                  \
        object = jsonOf(run, &why_);                                                                                   \
        QVERIFY2(why_.isEmpty(), qPrintable(why_));                                                                    \
    } while (false)
// Compares JSON values, so the type counts: the number 1 is neither true nor "1". The arguments
// are used more than once in the expansion and must be free of side effects. Like JSON_OF it
// returns from the caller on failure, so it belongs in functions that return void.
#define COMPARE_JSON(object, path, expected)                                                                           \
    QVERIFY2(at(object, path) == QJsonValue(expected),                                                                 \
             qPrintable(QStringLiteral("%1 is %2, not %3").arg(path, shownJson(at(object, path)),                      \
                                                               shownJson(QJsonValue(expected)))))

// A test sets up the simulated unit with uvccap-sim, runs uvccap, and judges the exit code, both
// output streams and the JSON document; a later run often shows what stayed in the unit. The state
// that passes between processes lies in m_unit, which init() makes new for each row and cleanup()
// removes, so rows do not depend on their order. Functions ending in _data supply the rows of the
// test of the same name.
class TestE2eCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void helpAndVersion();
    void loadsNeitherQtGuiNorWidgets();

    void usageErrorsSendNothing_data();
    void usageErrorsSendNothing();
    void noDevice_data();
    void noDevice();
    void deviceRefusal_data();
    void deviceRefusal();
    void busyWhileAnotherProcessHoldsTheDevice();

    void infoReportsEverySection_data();
    void infoReportsEverySection();
    void sdkLibraryNamed_data();
    void sdkLibraryNamed();
    void infoFailedReadKeepsTheRest_data();
    void infoFailedReadKeepsTheRest();
    void settingSeenByTheNextProcess_data();
    void settingSeenByTheNextProcess();
    void restoreAndReboot();

    void edidGetAndSetRoundTrip();
    void edidSources_data();
    void edidSources();
    void edidSetFromHexText_data();
    void edidSetFromHexText();
    void edidRefusedUnlessForced_data();
    void edidRefusedUnlessForced();
    void edidFailedReadKeepsEarlierFile_data();
    void edidFailedReadKeepsEarlierFile();

    void mcuUpdateSeenByLaterRuns();
    void mcuUpdateCutThenRecovered_data();
    void mcuUpdateCutThenRecovered();
    void mcuUpdateNeverDoneWithoutTheDeviceBack();
    void edidEverySlotRoundTrips();
    void edidTableLongerThanARead();
    void captureBurn_data();
    void captureBurn();
    void hdcpKeyNeverShown_data();
    void hdcpKeyNeverShown();

private:
    // Ties a process to this test's unit, so it can be used between init() and cleanup(), while
    // m_unit exists. The default latency suits runs that are waited for; startLongUpdate() asks
    // for "realistic" so that its update lasts.
    QProcessEnvironment environment(const QString &latency = QStringLiteral("zero")) const;
    // `input` is what the process reads on standard input. It is empty by default, which the rows
    // that give "-" as the file and expect "- is empty" rely on.
    Run uvccap(const QStringList &args, const QByteArray &input = QByteArray()) const
    {
        return runProgram(binPath(QStringLiteral("uvccap")), args, environment(), input);
    }
    Run simTool(const QStringList &args) const
    {
        return runProgram(binPath(QStringLiteral("uvccap-sim")), args, environment());
    }
    // Gives a path in the unit's folder without creating anything. writeFile() puts its files in
    // the "files" folder below it, apart from the unit's state file.
    QString file(const QString &name) const { return m_unit->filePath(name); }
    QString writeFile(const QString &name, const QByteArray &bytes) const;
    QString samplePath(const QString &name) const { return m_samples.filePath(name); }
    QByteArray sample(const QString &name) const { return contents(samplePath(name)); }
    // A 4 KiB MCU image reporting `version` (the byte at 0x1C): four blocks
    // keep the protocol's pauses short.
    QString mcuImage(int version) const;
    // A long MCU update at the realistic pace in the background, returned
    // once its stderr shows the update under way: it holds the device then.
    std::unique_ptr<QProcess> startLongUpdate() const;

    // Filled once by initTestCase() and shared by the tests as input. An altered table or image is
    // written into m_unit instead, so the samples stay the same for the next row.
    QTemporaryDir m_samples;
    std::unique_ptr<QTemporaryDir> m_unit; // this test's state file, runtime folder and files
};

void TestE2eCli::initTestCase()
{
    QString why;
    // A failure here makes Qt Test skip the test functions, which would have nothing to send
    // without the samples.
    QVERIFY2(makeSamples(m_samples, &why), qPrintable(why));
}

void TestE2eCli::init()
{
    // A fresh unit for every test and row: no state file yet means power-on
    // state, and a runtime folder of its own means no lock left by another.
    m_unit = std::make_unique<QTemporaryDir>();
    // The "files" folder is made here because writeFile() creates files but no folders.
    QVERIFY(makeUnitFolder(*m_unit, {QStringLiteral("files")}));
}

void TestE2eCli::cleanup()
{
    // Deletes the folder with the state file in it, so the next row finds nothing of this one.
    m_unit.reset();
}

QProcessEnvironment TestE2eCli::environment(const QString &latency) const
{
    return unitEnvironment(m_unit->path(), latency);
}

// Returns the full path, ready to be an argument. As it has a value to return, QVERIFY, which
// leaves by a plain return, cannot be used; a write that fails ends the whole test program through
// qFatal(). The file is closed by the time the caller has the path, so the next process reads it
// complete.
QString TestE2eCli::writeFile(const QString &name, const QByteArray &bytes) const
{
    const QString path = file(QStringLiteral("files/") + name);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QString TestE2eCli::mcuImage(int version) const
{
    QByteArray image = sample(QStringLiteral("mcu_32_v1.3.bin")).left(4096);
    // left() of a sample that is too short gives fewer bytes, and the size check stops the program
    // before the write at 0x1C could go past them.
    if (image.size() != 4096)
        qFatal("no sample MCU image");
    // The version is one byte with a digit in each half: 0x13 is reported as v1.3 and 0x25 as
    // v2.5. The file is named after it, mcu_13.bin, so images of two versions do not overwrite
    // each other.
    image[0x1C] = char(version);
    return writeFile(QStringLiteral("mcu_%1.bin").arg(version, 2, 16, QLatin1Char('0')), image);
}

// Takes the whole sample image, not the 4 KiB cut of mcuImage(), and the realistic pace, so that
// the update lasts long enough for a test to act while it runs. Returns null if the process does
// not start or does not show its first step, which callers must check. The caller owns the
// process; destroying a QProcess that still runs kills it.
std::unique_ptr<QProcess> TestE2eCli::startLongUpdate() const
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment(QStringLiteral("realistic")));
    // waitForReadyRead() watches the current read channel, which is standard output unless set.
    // Progress goes to standard error, so without this line the wait below would not notice it.
    process->setReadChannel(QProcess::StandardError);
    process->start(binPath(QStringLiteral("uvccap")),
                   {QStringLiteral("mcu-update"), samplePath(QStringLiteral("mcu_32_v1.3.bin"))});
    if (!process->waitForStarted(30000))
        return nullptr;
    QByteArray err;
    // Output is gathered, as "Start..." may arrive in pieces. The loop ends on that text, after 30
    // s of silence or when the process is over, and the check after it tells the first case from
    // the others.
    while (!err.contains("Start...") && process->waitForReadyRead(30000))
        err += process->readAllStandardError();
    if (!err.contains("Start..."))
        return nullptr;
    return process;
}

// ---- The program itself ---------------------------------------------------------

void TestE2eCli::helpAndVersion()
{
    // Asking for help is a success: the text goes to standard output, with exit code 0 and nothing
    // on standard error.
    const Run help = uvccap({QStringLiteral("--help")});
    EXPECT_EXIT(help, 0);
    QVERIFY(help.out.startsWith("Usage: uvccap"));
    // A verb is looked for at the start of an indented line with a blank after it, so "serial"
    // inside a sentence or as part of a longer word does not count.
    for (const char *verb : {"info", "mcu-update", "capture-burn", "edid get", "edid set", "i2c read", "gpio set",
                             "video input", "audio mute", "serial", "hdcp-key", "reboot", "restore"})
        QVERIFY2(help.out.contains(QByteArray("\n  ") + verb + ' '), verb);
    QVERIFY(help.err.isEmpty());

    // After a verb, --help shows the usage of that verb, and the --flash and the file that edid
    // set otherwise insists on are not asked for.
    const Run verbHelp = uvccap({QStringLiteral("edid"), QStringLiteral("set"), QStringLiteral("--help")});
    EXPECT_EXIT(verbHelp, 0);
    QVERIFY2(verbHelp.out.startsWith("Usage: uvccap [options] edid set --flash N"), qPrintable(verbHelp.describe()));

    const Run version = uvccap({QStringLiteral("--version")});
    EXPECT_EXIT(version, 0);
    // The version, then the SDK library the commands load and what it is.
    QCOMPARE(version.outLines().size(), 2);
    QVERIFY(version.outLines()[0].startsWith(QStringLiteral("uvccap ")));
    // The whole line is compared, so the library must be the one beside the program and must be
    // recognised as the simulated device.
    QCOMPARE(version.outLines()[1],
             QStringLiteral("SDK library: %1 (simulated device)").arg(binPath(QStringLiteral("libcapture_sdk.so"))));
    const Run jsonVersion = uvccap({QStringLiteral("--json"), QStringLiteral("--version")});
    EXPECT_EXIT(jsonVersion, 0);
    JSON_OF(document, jsonVersion);
    // The JSON document holds the bare version; with the program's name in front it must equal the
    // first line of the human form.
    QCOMPARE(QStringLiteral("uvccap ") + document.value(QStringLiteral("version")).toString(), version.outLines()[0]);
}

void TestE2eCli::loadsNeitherQtGuiNorWidgets()
{
    // The two looks with ldd ask which libraries a program needs, so they do without the
    // environment of a simulated unit. The running program further down gets it from
    // startLongUpdate().
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // What the dynamic linker would load, the libraries' own needs included...
    const Run cli = runProgram(QStringLiteral("ldd"), {binPath(QStringLiteral("uvccap"))}, env);
    EXPECT_EXIT(cli, 0);
    QVERIFY2(cli.out.contains("libQt5Core"), qPrintable(cli.describe()));
    QVERIFY2(!cli.out.contains("libQt5Gui") && !cli.out.contains("libQt5Widgets"), qPrintable(cli.describe()));
    // ...where the same look does find them in the window program...
    const Run window = runProgram(QStringLiteral("ldd"), {binPath(QStringLiteral("uvc-capture"))}, env);
    EXPECT_EXIT(window, 0);
    QVERIFY2(window.out.contains("libQt5Widgets") && window.out.contains("libQt5Gui"), qPrintable(window.describe()));

    // ...and what a running uvccap has mapped, the SDK library it opened
    // meanwhile (no plugin pulls Qt Gui in later).
    std::unique_ptr<QProcess> running = startLongUpdate();
    QVERIFY(running);
    // Must be read while the process lives, as its /proc entry goes with it. startLongUpdate() has
    // waited for the first step of the update; finding the SDK library in the map confirms that
    // the look did not come before the library was opened.
    const QByteArray maps = contents(QStringLiteral("/proc/%1/maps").arg(running->processId()));
    // The kill leaves an update half done, which does no harm here: the unit belongs to this test
    // alone and is thrown away after it.
    running->kill();
    running->waitForFinished(30000);
    QVERIFY2(maps.contains("libQt5Core") && maps.contains("libcapture_sdk.so"), maps.constData());
    QVERIFY2(!maps.contains("libQt5Gui") && !maps.contains("libQt5Widgets"), maps.constData());
}

// ---- Exit codes ---------------------------------------------------------------------

void TestE2eCli::usageErrorsSendNothing_data()
{
    // "@name" stands for a file of the test (see the test's table of files).
    QTest::addColumn<QStringList>("args");
    // Empty while the command is not yet settled. Errors in the form of the options come that
    // early, even with a command on the line: info --bogus gives "", while serial --force, a known
    // option in the wrong place, gives "serial".
    QTest::addColumn<QString>("command"); // "command" of the JSON document
    QTest::addColumn<QString>("error");

    auto row = [](const char *name, const QStringList &args, const char *command, const char *error) {
        QTest::newRow(name) << args << QString::fromLatin1(command) << QString::fromLatin1(error);
    };
    // The command line.
    row("no command", {}, "", "no command given");
    row("unknown command", {"frobnicate"}, "", "unknown command 'frobnicate'");
    row("unknown second word", {"edid", "frob"}, "", "unknown command 'edid frob'");
    row("unknown option", {"info", "--bogus"}, "", "unknown option --bogus");
    row("unknown short option", {"-x", "info"}, "", "unknown option -x");
    row("option without its value", {"edid", "get", "--flash"}, "", "option --flash needs a value");
    row("value given to a flag", {"info", "--quiet=yes"}, "", "option --quiet takes no value");
    row("option of another command", {"serial", "--force"}, "serial", "an option given does not apply here");
    row("too many arguments", {"info", "now"}, "info", "wrong number of arguments");
    row("too few arguments", {"gpio", "get", "iso"}, "gpio get", "wrong number of arguments");
    row("unknown model", {"--model", "LX-99", "info"}, "info", "unknown model 'LX-99'");
    row("empty model name", {"--model", "", "info"}, "", "option --model needs a value");
    row("empty model name, inline", {"--model=", "info"}, "", "option --model needs a value");
    row("empty output file", {"edid", "get", "--tx", "-o", ""}, "", "option -o needs a value");
    // Numbers and words.
    row("gain above its range", {"audio", "rx-gain", "31"}, "audio rx-gain", "bad RX gain (-72 to 30): '31'");
    // An argument made of a minus sign and digits is taken as a value: the error is about the
    // gain, not about an unknown option.
    row("gain below its range", {"audio", "rx-gain", "-73"}, "audio rx-gain", "bad RX gain (-72 to 30): '-73'");
    row("headphone gain above its range", {"audio", "hp-gain", "13"}, "audio hp-gain", "bad headphone gain");
    row("gain with a unit", {"audio", "rx-gain", "5dB"}, "audio rx-gain", "bad RX gain");
    // This is 2^32. Cut to 32 bits it would be 0 and pass as a gain in range, so the row checks
    // that the number is not cut before its range is tested.
    row("gain of ten digits", {"audio", "rx-gain", "4294967296"}, "audio rx-gain", "bad RX gain");
    row("mute neither on nor off", {"audio", "mute", "yes"}, "audio mute", "bad mute (on or off): 'yes'");
    row("default slot 7", {"edid", "default", "7"}, "edid default", "bad flash slot (0-6): '7'");
    row("EDID mode 4", {"edid", "mode", "4"}, "edid mode", "bad EDID mode");
    row("EDID mode of no name", {"edid", "mode", "sideways"}, "edid mode", "bad EDID mode");
    row("flash slot -1", {"edid", "get", "--flash", "-1"}, "edid get", "bad flash slot (0-6): '-1'");
    row("EDID size 300", {"edid", "get", "--flash", "1", "--size", "300"}, "edid get", "bad size (256, 384 or 512)");
    // The inline form --size=1024 must lead to the same check as the two-word form in the row
    // before.
    row("EDID size 1024", {"edid", "get", "--flash", "1", "--size=1024"}, "edid get", "bad size (256, 384 or 512)");
    // Pins run from 0 to 13, so 14 is the first one refused. Pin 13 itself is set and read in
    // settingSeenByTheNextProcess().
    row("GPIO pin 14", {"gpio", "get", "iso", "14"}, "gpio get", "bad GPIO pin (0-13): '14'");
    row("GPIO group of no name", {"gpio", "get", "gnd", "1"}, "gpio get", "bad GPIO group");
    // GPIO values are read as hex: 100 is 0x100, the first value that does not fit in a byte.
    row("GPIO value above FF", {"gpio", "set", "misc", "1", "100"}, "gpio set", "bad GPIO value");
    row("input source of no name", {"video", "input", "vga"}, "video input", "bad input source");
    row("hot-plug neither on nor off", {"video", "hpd", "high"}, "video hpd", "bad hot-plug level");
    row("TX HDCP 2", {"hdcp", "tx", "2"}, "hdcp tx", "bad TX HDCP switch");
    row("empty serial number", {"serial", ""}, "serial", "bad serial number");
    row("blank serial number", {"serial", "   "}, "serial", "bad serial number");
    row("serial number of 17", {"serial", "ABCDEFGHIJKLMNOPQ"}, "serial", "bad serial number");
    // Hex fields.
    row("I2C address not hex", {"i2c", "read", "0xZZ", "0", "1"}, "i2c read", "bad I2C address (hex): '0xZZ'");
    // Valid hex but one past FF. Its message has another form than the "bad ..." texts around it,
    // and the test looks for it as it stands.
    row("I2C address above FF", {"i2c", "read", "100", "0", "1"}, "i2c read", "Error Address...[Fail]");
    // Eight hex digits fill 32 bits, so a ninth cannot fit.
    row("register of nine digits", {"i2c", "read", "A0", "123456789", "1"}, "i2c read", "bad register");
    row("register of a bare 0x", {"i2c", "read", "A0", "0x", "1"}, "i2c read", "bad register");
    row("I2C count 5", {"i2c", "read", "A0", "0", "5"}, "i2c read", "bad byte count (1-4): '5'");
    row("I2C value not hex", {"i2c", "write", "A0", "0", "G1"}, "i2c write", "bad value (hex");
    // EDID command lines.
    row("edid get without a source", {"edid", "get"}, "edid get", "give exactly one of --tx, --ddc and --flash N");
    row("edid get from two sources", {"edid", "get", "--tx", "--flash", "1"}, "edid get", "give exactly one of");
    row("edid get into a missing folder", {"edid", "get", "--tx", "-o", "@nodir"}, "edid get", "cannot write");
    row("edid set without a slot", {"edid", "set", "@edid"}, "edid set", "give the slot to write with --flash N");
    row("edid set into slot 9", {"edid", "set", "--flash", "9", "@edid"}, "edid set", "bad flash slot (0-6): '9'");
    // Files.
    row("mcu-update, missing file", {"mcu-update", "@missing"}, "mcu-update", "cannot open");
    row("mcu-update, empty file", {"mcu-update", "@empty"}, "mcu-update", "is empty");
    row("mcu-update, a folder", {"mcu-update", "@dir"}, "mcu-update", "cannot open");
    // The runs get no input, so "-" reads as an empty file to a command that accepts it.
    // capture-burn and hdcp-key have rows of their own because they refuse "-" itself and ask for
    // a file path.
    row("mcu-update, empty standard input", {"mcu-update", "-"}, "mcu-update", "- is empty");
    row("mcu-update, Intel HEX text", {"mcu-update", "@hex"}, "mcu-update",
        "is Intel HEX text, not a raw image; convert it to a binary image first");
    row("capture-burn, missing file", {"capture-burn", "@missing"}, "capture-burn", "does not exist");
    row("capture-burn, empty file", {"capture-burn", "@empty"}, "capture-burn", "is empty");
    row("capture-burn, a folder", {"capture-burn", "@dir"}, "capture-burn", "is not a file");
    row("capture-burn, standard input", {"capture-burn", "-"}, "capture-burn", "needs a file path");
    // No --model is given, so the run is for an LX-40, and an image for the LX-20A is the wrong
    // one.
    row("capture-burn, image of the other model", {"capture-burn", "@lx20a"}, "capture-burn",
        "You may load the error file!");
    row("capture-burn, not an image", {"capture-burn", "@edid"}, "capture-burn", "You may load the error file!");
    row("hdcp-key, missing file", {"hdcp-key", "@missing"}, "hdcp-key", "does not exist");
    row("hdcp-key, empty file", {"hdcp-key", "@empty"}, "hdcp-key", "is empty");
    row("hdcp-key, standard input", {"hdcp-key", "-"}, "hdcp-key", "needs a file path");
    row("edid set, missing file", {"edid", "set", "--flash", "1", "@missing"}, "edid set", "cannot open");
    row("edid set, empty file", {"edid", "set", "--flash", "1", "@empty"}, "edid set", "is empty");
    row("edid set, empty standard input", {"edid", "set", "--flash", "1", "-"}, "edid set", "- is empty");
    // The file has 16 digits on its first line and "01 2" on the second, 19 in all, so the last
    // byte is left half written.
    row("edid set, hex of odd digits", {"edid", "set", "--flash", "1", "@odd"}, "edid set", "odd number of digits");
    row("edid set, text without hex", {"edid", "set", "--flash", "1", "@words"}, "edid set",
        "neither an EDID table nor hex text");
    // 528 bytes make 33 lines of 16 in the dump, one line more than the 512 bytes allowed. The
    // binary row after it goes over by a single byte.
    row("edid set, hex of 528 bytes", {"edid", "set", "--flash", "1", "@long"}, "edid set", "longer than 512 bytes");
    row("edid set, binary of 513 bytes", {"edid", "set", "--flash", "1", "@long-binary"}, "edid set",
        "longer than 512 bytes");
    // The file can be read and has whole blocks, yet a wrong sum is enough for exit code 2 as long
    // as --force is not given. edidRefusedUnlessForced() covers what --force changes.
    row("edid set, bad checksum", {"edid", "set", "--flash", "1", "@badsum"}, "edid set",
        "EDID table refused, nothing was sent: block 1 has a bad checksum");
}

void TestE2eCli::usageErrorsSendNothing()
{
    QFETCH(QStringList, args);
    QFETCH(QString, command);
    QFETCH(QString, error);

    QByteArray badSum = sample(QStringLiteral("edid_256.bin"));
    // Byte 200 lies in the second block, bytes 128 to 255, so flipping one bit of it spoils the
    // sum of block 1 and leaves block 0 in order.
    badSum[200] = char(badSum[200] ^ 0x01);
    // Names with an @ are swapped for paths in the test's folder or among the samples. The files
    // are written for each row, needed or not; at "@missing" and "@nodir" nothing is created,
    // which is what their rows need.
    const QMap<QString, QString> files{
        {QStringLiteral("@missing"), file(QStringLiteral("files/missing.bin"))},
        {QStringLiteral("@nodir"), file(QStringLiteral("files/no/such/folder/out.bin"))},
        {QStringLiteral("@dir"), file(QStringLiteral("files"))},
        {QStringLiteral("@empty"), writeFile(QStringLiteral("empty.bin"), QByteArray())},
        {QStringLiteral("@edid"), samplePath(QStringLiteral("edid_256.bin"))},
        {QStringLiteral("@lx20a"), samplePath(QStringLiteral("capture_LX-20A_V2.02.0001.img"))},
        {QStringLiteral("@odd"), writeFile(QStringLiteral("odd.txt"), "00 ff ff ff ff ff ff 00\n01 2\n")},
        {QStringLiteral("@words"), writeFile(QStringLiteral("words.txt"), "not a table at all\n")},
        {QStringLiteral("@long"), writeFile(QStringLiteral("long.txt"), edidDecodeDump(QByteArray(528, '\x11')))},
        {QStringLiteral("@long-binary"), writeFile(QStringLiteral("long.bin"), QByteArray(513, '\x01'))},
        {QStringLiteral("@badsum"), writeFile(QStringLiteral("badsum.bin"), badSum)},
        {QStringLiteral("@hex"), writeFile(QStringLiteral("main.hex"), ":020000040800F2\r\n"
                                                                      ":10500000004000200151000811510008215100084F\r\n"
                                                                      ":04000005080051018D\r\n"
                                                                      ":00000001FF\r\n")},
    };
    QStringList line;
    // value(arg, arg) gives the argument itself back when the table does not have it, so ordinary
    // words pass unchanged.
    for (const QString &arg : args)
        line << files.value(arg, arg);

    // Unplugged: a run that reached for the device would end in 3, not 2.
    SIM(QStringLiteral("unplug"));

    // A usage error is one line on standard error and nothing on standard output, so a script that
    // reads the output of a command is not handed a message in place of data.
    const Run human = uvccap(line);
    EXPECT_EXIT(human, 2);
    QVERIFY2(human.out.isEmpty(), qPrintable(human.describe()));
    // The prefix names the command once it is known: "uvccap: unknown option -x", but "uvccap
    // audio mute: bad mute ...".
    const QString prefix = command.isEmpty() ? QStringLiteral("uvccap: ") : QStringLiteral("uvccap %1: ").arg(command);
    QCOMPARE(human.errLines().size(), 1);
    QVERIFY2(human.errLines()[0].startsWith(prefix) && human.errLines()[0].contains(error), qPrintable(human.describe()));

    // The same line again for a machine: the message moves into "error", and standard error, which
    // held it before, stays empty.
    const Run json = uvccap(QStringList{QStringLiteral("--json")} + line);
    EXPECT_EXIT(json, 2);
    JSON_OF(document, json);
    COMPARE_JSON(document, QStringLiteral("command"), command);
    QVERIFY2(document.value(QStringLiteral("error")).toString().contains(error), qPrintable(json.describe()));
    QVERIFY2(json.err.isEmpty(), qPrintable(json.describe()));
}

void TestE2eCli::noDevice_data()
{
    QTest::addColumn<QStringList>("unit"); // uvccap-sim arguments
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");

    // The text names the model that was asked for, not the one plugged in. The rows with the wrong
    // model plugged in expect ": set Port...[Fail]" after it; the unplugged rows look for the part
    // they share.
    const QString lx40 = QStringLiteral("no device LX-40 (3F1A:4040)");
    const QStringList unplug{QStringLiteral("unplug")};
    QTest::newRow("unplugged: info") << unplug << QStringList{"info"} << lx40;
    QTest::newRow("unplugged: serial") << unplug << QStringList{"serial", "NEW-1"} << lx40;
    QTest::newRow("unplugged: edid get") << unplug << QStringList{"edid", "get", "--flash", "0"} << lx40;
    QTest::newRow("unplugged: edid set") << unplug << QStringList{"edid", "set", "--flash", "0", "@edid"} << lx40;
    QTest::newRow("unplugged: mcu-update") << unplug << QStringList{"mcu-update", "@mcu"} << lx40;
    QTest::newRow("unplugged: capture-burn") << unplug << QStringList{"capture-burn", "@capture"} << lx40;
    QTest::newRow("unplugged: hdcp-key") << unplug << QStringList{"hdcp-key", "@key"} << lx40;
    QTest::newRow("LX-40 asked for, LX-20A plugged in")
        << QStringList{"model", "LX-20A"} << QStringList{"info"} << lx40 + QStringLiteral(": set Port...[Fail]");
    // The unit stays as init() made it, an LX-40, and the model is asked for in lower case; the
    // message still writes it LX-20A.
    QTest::newRow("LX-20A asked for, LX-40 plugged in")
        << QStringList{} << QStringList{"--model", "lx-20a", "info"}
        << QStringLiteral("no device LX-20A (3F1A:2020): set Port...[Fail]");
}

void TestE2eCli::noDevice()
{
    QFETCH(QStringList, unit);
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    // Usable files stand behind the names, since an absent or bad one would end the run with 2
    // before the device is looked for, and the row would test something else.
    const QMap<QString, QString> files{
        {QStringLiteral("@edid"), samplePath(QStringLiteral("edid_256.bin"))},
        {QStringLiteral("@mcu"), mcuImage(0x13)},
        {QStringLiteral("@capture"), samplePath(QStringLiteral("capture_LX-40_V1.03.0001.img"))},
        {QStringLiteral("@key"), samplePath(QStringLiteral("hdcp_key.bin"))},
    };
    QStringList line;
    for (const QString &arg : args)
        line << files.value(arg, arg);
    // An empty list leaves the unit as it is; uvccap-sim is not run at all then.
    if (!unit.isEmpty()) {
        const Run set = simTool(unit);
        EXPECT_EXIT(set, 0);
    }

    const Run human = uvccap(line);
    EXPECT_EXIT(human, 3);
    QVERIFY2(human.out.isEmpty(), qPrintable(human.describe()));
    // The last line is the one that counts, as a command may have put progress on standard error
    // before it. Standard output stays empty in either case.
    QVERIFY2(!human.errLines().isEmpty() && human.errLines().last().contains(error), qPrintable(human.describe()));
    const Run json = uvccap(QStringList{QStringLiteral("--json")} + line);
    EXPECT_EXIT(json, 3);
    JSON_OF(document, json);
    QVERIFY2(document.value(QStringLiteral("error")).toString().contains(error), qPrintable(json.describe()));

    // Nothing of it stays: plugged back in, the unit answers.
    if (unit == QStringList{QStringLiteral("unplug")}) {
        // The rows with another model have nothing to plug back in. For the others, the info run
        // shows that the failed attempts, among them updates and a key burn, left a unit that can
        // still be opened and read in full.
        SIM(QStringLiteral("plug"));
        const Run info = uvccap({QStringLiteral("info")});
        EXPECT_EXIT(info, 0);
    }
}

void TestE2eCli::deviceRefusal_data()
{
    QTest::addColumn<QString>("operation"); // the SDK operation made to fail once
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");

    // Messages are given exactly as the command prints them, [fail] and [Fail] included: the JSON
    // run compares the whole text, so a change of case alone would fail a row.
    QTest::newRow("gpio get") << "AT_GPIO_Get_Param" << QStringList{"gpio", "get", "iso", "3"} << "Read GPIO Error";
    QTest::newRow("gpio set") << "AT_GPIO_Set_Param" << QStringList{"gpio", "set", "misc", "2", "1"}
                              << "Write GPIO Error";
    QTest::newRow("i2c read") << "AT_System_Get_ExternalMCU_cmd" << QStringList{"i2c", "read", "A0", "0", "1"}
                              << "I2C Error";
    QTest::newRow("i2c write") << "AT_System_Send_ExternalMCU_cmd" << QStringList{"i2c", "write", "A0", "0", "1"}
                               << "I2C Error";
    QTest::newRow("serial read") << "AT_USB_Get_SerialNum" << QStringList{"serial"} << "Read Serial Number...[fail]";
    QTest::newRow("serial write") << "AT_USB_Set_SerialNum" << QStringList{"serial", "NEW-1"}
                                  << "Set Serial Number...[fail]";
    QTest::newRow("edid mode") << "AT_EDID_Set_EDID_mode" << QStringList{"edid", "mode", "1"}
                               << "Set EDID Mode...[fail]";
    QTest::newRow("edid default") << "AT_EDID_Flash_Get_Default_table" << QStringList{"edid", "default"}
                                  << "Get Default Flash EDID index...[fail]";
    QTest::newRow("edid set") << "AT_EDID_Flash_Set_table" << QStringList{"edid", "set", "--flash", "1", "@edid"}
                              << "Write flash EDID table...[fail]";
    QTest::newRow("video input") << "AT_Input_Source_Switch" << QStringList{"video", "input", "dp"}
                                 << "Switch Input Source...[fail]";
    QTest::newRow("video hpd") << "AT_HdmiRX_Set_HPD" << QStringList{"video", "hpd", "off"} << "Set RX HPD...[fail]";
    QTest::newRow("hdcp tx") << "AT_SetHDMI_HDCP_OnOff" << QStringList{"hdcp", "tx", "off"} << "Set TX HDCP...[fail]";
    QTest::newRow("audio rx-gain") << "AT_Audio_Set_HdmiDPRX_VolumeGain" << QStringList{"audio", "rx-gain", "-3"}
                                   << "Set HDMI RX gain...[fail]";
    QTest::newRow("audio hp-gain") << "AT_Audio_Get_HPOUTgain" << QStringList{"audio", "hp-gain"}
                                   << "Get HPOut gain...[fail]";
    QTest::newRow("audio mute") << "AT_Audio_Set_DACHP_Mute" << QStringList{"audio", "mute", "on"}
                                << "Set DAC mute...[fail]";
    QTest::newRow("reboot") << "AT_Set_System_Reboot" << QStringList{"reboot"} << "Reboot...[fail]";
    QTest::newRow("restore") << "AT_RestoreToDefault" << QStringList{"restore"} << "Restore to default...[fail]";
    QTest::newRow("open port") << "openPort" << QStringList{"info"} << "no device LX-40 (3F1A:4040): Open Port...[Fail]";
}

void TestE2eCli::deviceRefusal()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    // Replaces the name inside the list itself. The row that sends a table needs it; lists without
    // the name are left as they are.
    args.replaceInStrings(QStringLiteral("@edid"), samplePath(QStringLiteral("edid_256.bin")));
    // A failing connect stage is "no device"; any later refusal is 1.
    const int code = operation == QLatin1String("openPort") ? 3 : 1;

    // The fault is used up by the first call of that operation, so it is armed again for the JSON
    // run below. Without that, the second run would succeed.
    SIM(QStringLiteral("fault"), QStringLiteral("fail"), operation);
    const Run human = uvccap(args);
    EXPECT_EXIT(human, code);
    QVERIFY2(human.out.isEmpty(), qPrintable(human.describe()));
    // The human line is checked at both ends, the program's prefix first and the text last, and
    // what stands between is left open. The JSON "error" must be the text and nothing else.
    QVERIFY2(!human.errLines().isEmpty() && human.errLines().last().startsWith(QStringLiteral("uvccap ")) &&
                 human.errLines().last().endsWith(error),
             qPrintable(human.describe()));

    SIM(QStringLiteral("fault"), QStringLiteral("fail"), operation);
    const Run json = uvccap(QStringList{QStringLiteral("--json")} + args);
    EXPECT_EXIT(json, code);
    JSON_OF(document, json);
    COMPARE_JSON(document, QStringLiteral("error"), error);

    // The fault was for one call: the same command goes through now.
    const Run again = uvccap(args);
    EXPECT_EXIT(again, 0);
}

void TestE2eCli::busyWhileAnotherProcessHoldsTheDevice()
{
    // From here to the kill the update holds the device, and the runs in between must come back
    // while it is still going.
    std::unique_ptr<QProcess> holder = startLongUpdate();
    QVERIFY(holder);
    // Built from the process id of this very update, so a message that named another process, or
    // none, would fail.
    const QString holderText = QStringLiteral("uvccap (pid %1)").arg(holder->processId());

    const Run human = uvccap({QStringLiteral("info")});
    EXPECT_EXIT(human, 5);
    QVERIFY2(human.out.isEmpty(), qPrintable(human.describe()));
    QVERIFY2(human.err.contains("busy") && human.err.contains(holderText.toUtf8()), qPrintable(human.describe()));
    // A write this time: it must be turned away like the read before it, with the holder named in
    // the document.
    const Run json = uvccap({QStringLiteral("--json"), QStringLiteral("serial"), QStringLiteral("NEW-1")});
    EXPECT_EXIT(json, 5);
    JSON_OF(document, json);
    QVERIFY2(document.value(QStringLiteral("error")).toString().contains(holderText), qPrintable(json.describe()));
    // Bad input is still found first, without waiting for the device.
    const Run usage = uvccap({QStringLiteral("audio"), QStringLiteral("rx-gain"), QStringLiteral("99")});
    EXPECT_EXIT(usage, 2);
    // Had the update ended meanwhile, the runs above would not have been tried against a held
    // device, and their results would prove nothing.
    QVERIFY(holder->state() == QProcess::Running);

    // Killed half way: its lock is taken over and the next update recovers
    // the MCU from wherever the kill left it.
    holder->kill();
    // Waits until the process is gone; otherwise the recovery could still meet the lock of a
    // living holder and end with 5.
    QVERIFY(holder->waitForFinished(30000));
    holder.reset();
    const Run recovery = uvccap({QStringLiteral("--json"), QStringLiteral("mcu-update"), mcuImage(0x13)});
    EXPECT_EXIT(recovery, 0);
    JSON_OF(update, recovery);
    COMPARE_JSON(update, QStringLiteral("version_after"), QStringLiteral("v1.3"));
}

// ---- Reading and setting --------------------------------------------------------------

void TestE2eCli::infoReportsEverySection_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QString>("serial");
    QTest::newRow("LX-40") << "LX-40" << "V1.02.0007" << "LX40-00012345";
    QTest::newRow("LX-20A") << "LX-20A" << "V2.01.0003" << "LX20A-0006789";
}

void TestE2eCli::infoReportsEverySection()
{
    QFETCH(QString, model);
    QFETCH(QString, capture);
    QFETCH(QString, serial);
    // Turns the simulated unit into the model of the row. --model below must name the same one, or
    // connecting would fail as in noDevice().
    SIM(QStringLiteral("model"), model);
    const QStringList args{QStringLiteral("--model"), model, QStringLiteral("info")};

    const Run json = uvccap(QStringList{QStringLiteral("--json")} + args);
    EXPECT_EXIT(json, 0);
    JSON_OF(info, json);
    COMPARE_JSON(info, QStringLiteral("command"), QStringLiteral("info"));
    COMPARE_JSON(info, QStringLiteral("model"), model);
    // A failed read puts an "errors" object into its section, as infoFailedReadKeepsTheRest()
    // shows, so on a healthy unit no section may have one.
    for (const char *section : {"identity", "rx_timing", "video", "audio", "edid"}) {
        QVERIFY2(info.value(QLatin1String(section)).isObject(), section);
        QVERIFY2(!info.value(QLatin1String(section)).toObject().contains(QStringLiteral("errors")), section);
    }
    COMPARE_JSON(info, QStringLiteral("identity.capture_version"), capture);
    COMPARE_JSON(info, QStringLiteral("identity.main_version"), QStringLiteral("v1.0"));
    COMPARE_JSON(info, QStringLiteral("identity.uvc_name"), model + QStringLiteral(" HDMI Capture"));
    COMPARE_JSON(info, QStringLiteral("identity.manufacturer"), QStringLiteral("Korimo"));
    COMPARE_JSON(info, QStringLiteral("identity.product"), model);
    COMPARE_JSON(info, QStringLiteral("identity.serial_number"), serial);
    COMPARE_JSON(info, QStringLiteral("rx_timing.h_active"), 1920);
    COMPARE_JSON(info, QStringLiteral("rx_timing.v_active"), 1080);
    // A clock of 148500 kHz times 1024 is 152064000, the 148.5 MHz of 1920x1080 at 60 Hz that the
    // output timing below names.
    COMPARE_JSON(info, QStringLiteral("rx_timing.pixel_clock_x1024"), 152064000);
    COMPARE_JSON(info, QStringLiteral("video.input_source"), QStringLiteral("HDMI"));
    COMPARE_JSON(info, QStringLiteral("video.uvc_output_timing"), QStringLiteral("1920x1080@60"));
    COMPARE_JSON(info, QStringLiteral("audio.rx_gain"), 0);
    COMPARE_JSON(info, QStringLiteral("audio.hp_gain"), -6);
    COMPARE_JSON(info, QStringLiteral("audio.mute"), false);
    COMPARE_JSON(info, QStringLiteral("edid.mode"), 0);
    COMPARE_JSON(info, QStringLiteral("edid.default_slot"), 0);
    // A simulated unit's values look like a real one's: the run says which it was.
    COMPARE_JSON(info, QStringLiteral("simulated"), true);
    COMPARE_JSON(info, QStringLiteral("sdk.path"), binPath(QStringLiteral("libcapture_sdk.so")));

    const Run human = uvccap(args);
    EXPECT_EXIT(human, 0);
    QVERIFY2(human.err.isEmpty(), qPrintable(human.describe()));
    // Looked up with hasLine(), so the alignment of the values does not matter. The section
    // headings must stand on lines of their own. Lines that are not listed here are not checked,
    // so info may print more.
    const QStringList expected{
        QStringLiteral("SDK library:"),
        QStringLiteral("Device: simulated device (no real unit)"),
        QStringLiteral("Identity:"),
        QStringLiteral("Capture firmware: ") + capture,
        QStringLiteral("Main firmware: v1.0"),
        QStringLiteral("Product: ") + model,
        QStringLiteral("Serial number: ") + serial,
        QStringLiteral("RX timing:"),
        QStringLiteral("H active: 1920"),
        QStringLiteral("Video:"),
        QStringLiteral("Input source: HDMI"),
        QStringLiteral("Audio:"),
        QStringLiteral("Headphone gain: -6"),
        QStringLiteral("EDID:"),
        QStringLiteral("Mode: 0 (From Flash)"),
        QStringLiteral("Default flash slot: 0"),
    };
    for (const QString &line : expected)
        QVERIFY2(hasLine(human.out, line), qPrintable(line + QLatin1Char('\n') + human.describe()));
}

void TestE2eCli::sdkLibraryNamed_data()
{
    // What the SDK library beside a copy of uvccap is: a link to it, or no file.
    QTest::addColumn<QString>("library"); // a file of build/bin, "" none, or "/..." a link to nowhere
    QTest::addColumn<int>("exitCode");    // of info
    QTest::addColumn<QJsonValue>("simulated"); // info's "simulated"; undefined: not said
    QTest::addColumn<QString>("device");       // --version's words for it, or the loader's reason
    QTest::newRow("the simulated device") << QStringLiteral("libcapture_sdk.so") << 0 << QJsonValue(true)
                                          << QStringLiteral("(simulated device)");
    // Connects, then has no read: every section fails, and it is no simulation.
    QTest::newRow("a device's own SDK") << QStringLiteral("libstandin_sdk.so") << 1 << QJsonValue(false)
                                        << QStringLiteral("(real device)");
    // Exit code 6 stands for a library that cannot be loaded. This row and the next differ in the
    // reason given: here nothing lies beside the program, there a link does but leads nowhere.
    QTest::newRow("no library") << QString() << 6 << QJsonValue(QJsonValue::Undefined)
                                << QStringLiteral("there is no such file");
    QTest::newRow("a link to no file") << QStringLiteral("/nonexistent/libcapture_sdk.so") << 6
                                       << QJsonValue(QJsonValue::Undefined)
                                       << QStringLiteral("it is a link to /nonexistent/libcapture_sdk.so, which does not exist");
}

// A run names the SDK library it loads, from where, and whether it is the
// simulated device; one it cannot load ends with exit 6, its path and why,
// before anything is sent.
void TestE2eCli::sdkLibraryNamed()
{
    QFETCH(QString, library);
    QFETCH(int, exitCode);
    QFETCH(QJsonValue, simulated);
    QFETCH(QString, device);
    // uvccap takes the library that lies beside it, so a copy in a folder of its own can be given
    // another one while the built programs keep theirs. QFile::copy() takes the permissions along,
    // so the copy can be run.
    QTemporaryDir programs;
    const QString program = programs.filePath(QStringLiteral("uvccap"));
    QVERIFY(QFile::copy(binPath(QStringLiteral("uvccap")), program));
    const QString linkPath = programs.filePath(QStringLiteral("libcapture_sdk.so"));
    // A name that starts with a slash is used as it stands, as the target of a broken link; other
    // names are files beside the built programs. The link can be made whether or not its target
    // exists.
    const QString target = library.startsWith(QLatin1Char('/')) ? library : binPath(library);
    if (!library.isEmpty())
        QVERIFY(QFile::link(target, linkPath));
    // The file that the link finally leads to, with links in its own path resolved as well, since
    // that is the path uvccap prints. It stays empty in the rows where nothing can be loaded.
    const QString file = library.startsWith(QLatin1Char('/')) || library.isEmpty() ? QString() : QFileInfo(target).canonicalFilePath();

    const Run version = runProgram(program, {QStringLiteral("--version")}, environment());
    EXPECT_EXIT(version, 0);
    const QString shown = file.isEmpty() ? linkPath : linkPath + QStringLiteral(" -> ") + file;
    // --version succeeds even when the library cannot be loaded: the line then starts with the
    // path that was tried, and the check after this one finds the reason in it.
    QVERIFY2(version.outLines().value(1).startsWith(QStringLiteral("SDK library: ") + (file.isEmpty() ? linkPath : shown)),
             qPrintable(version.describe()));
    QVERIFY2(version.outLines().value(1).contains(device), qPrintable(version.describe()));

    // uvccap-sim beside them changes the simulated device only when that is what they load.
    const QString simProgram = programs.filePath(QStringLiteral("uvccap-sim"));
    QVERIFY(QFile::copy(binPath(QStringLiteral("uvccap-sim")), simProgram));
    // If new-unit is let through, SIM-CHECK-1 appears in the unit's state. With another library,
    // or none, beside it the tool must end with 4 instead.
    const Run show = runProgram(simProgram, {QStringLiteral("new-unit"), QStringLiteral("SIM-CHECK-1")}, environment());
    const bool onSimulator = simulated == QJsonValue(true);
    EXPECT_EXIT(show, onSimulator ? 0 : 4);
    if (!onSimulator)
        QVERIFY2(show.err.startsWith("uvccap-sim: the ") && show.err.contains("nothing was changed"), qPrintable(show.describe()));
    // Asked of the built uvccap-sim, whose library is the simulated device, because the copy may
    // just have refused to work. Both use the same state through environment(), so it sees what
    // the copy did or did not change.
    QCOMPARE(simTool({QStringLiteral("show")}).out.contains("SIM-CHECK-1"), onSimulator);

    const Run json = runProgram(program, {QStringLiteral("--json"), QStringLiteral("info")}, environment());
    EXPECT_EXIT(json, exitCode);
    JSON_OF(info, json);
    // value() of an absent key is undefined, so the rows that expect undefined check that
    // "simulated" is not in the document at all.
    QCOMPARE(info.value(QStringLiteral("simulated")), simulated);
    if (exitCode == 6) {
        const QString error = info.value(QStringLiteral("error")).toString();
        QVERIFY2(error.startsWith(QStringLiteral("cannot load the SDK library %1: %2; nothing was sent").arg(linkPath, device)),
                 qPrintable(error));
        // The run ended before it had a device to read, so not even an empty section may appear.
        QVERIFY(!info.contains(QStringLiteral("identity")));
        const Run human = runProgram(program, {QStringLiteral("info")}, environment());
        EXPECT_EXIT(human, 6);
        QVERIFY2(human.out.isEmpty() && human.errLines().size() == 1 &&
                     human.errLines()[0].startsWith(QStringLiteral("uvccap info: cannot load the SDK library ") + linkPath),
                 qPrintable(human.describe()));
        // The checks below are about a library that was loaded: which path, which file and which
        // kind of device.
        return;
    }
    // The path is the link beside the program and the file is what the link leads to, so a run
    // tells both apart even though they are one library.
    COMPARE_JSON(info, QStringLiteral("sdk.path"), linkPath);
    COMPARE_JSON(info, QStringLiteral("sdk.file"), file);
    COMPARE_JSON(info, QStringLiteral("sdk.simulated"), simulated.toBool());
    // With the library whose reads fail the exit code is 1, and the line that names the device
    // must still be on standard output.
    const Run human = runProgram(program, {QStringLiteral("info")}, environment());
    EXPECT_EXIT(human, exitCode);
    QVERIFY2(hasLine(human.out, QStringLiteral("Device: ") + (simulated.toBool() ? QStringLiteral("simulated device (no real unit)")
                                                                                  : QStringLiteral("real device"))),
             qPrintable(human.describe()));
}

void TestE2eCli::infoFailedReadKeepsTheRest_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("failed"); // section.key
    QTest::addColumn<QString>("why");
    // This read gives a whole record and not a single value, so its failure is filed under the key
    // "record" and its reason is found at rx_timing.errors.record.
    QTest::newRow("timing record") << "AT_HdmiRX_GetRawTimingInfo" << "rx_timing.record"
                                   << "HdmiRX_GetRawTimingInfo  [fail]";
    QTest::newRow("serial number") << "AT_USB_Get_SerialNum" << "identity.serial_number"
                                   << "Read Serial Number...[fail]";
    QTest::newRow("EDID mode") << "AT_EDID_Get_EDID_mode" << "edid.mode" << "Read EDID Mode...[fail]";
}

void TestE2eCli::infoFailedReadKeepsTheRest()
{
    QFETCH(QString, operation);
    QFETCH(QString, failed);
    QFETCH(QString, why);
    // Splits at the first dot: "identity.serial_number" becomes the section "identity" and the key
    // "serial_number", from which the path identity.errors.serial_number is built below.
    const QString section = failed.section(QLatin1Char('.'), 0, 0);
    const QString key = failed.section(QLatin1Char('.'), 1);

    SIM(QStringLiteral("fault"), QStringLiteral("fail"), operation);
    const Run json = uvccap({QStringLiteral("--json"), QStringLiteral("info")});
    // One failed read is enough for exit code 1, yet the document must still come with the other
    // values, as the checks further down show.
    EXPECT_EXIT(json, 1);
    JSON_OF(info, json);
    COMPARE_JSON(info, QStringLiteral("error"), QStringLiteral("1 read(s) failed: ") + failed);
    // A null and not a gap: for an absent key at() gives undefined, and this check would fail.
    QVERIFY2(at(info, failed).isNull(), qPrintable(json.describe()));
    COMPARE_JSON(info, section + QStringLiteral(".errors.") + key, why);
    // Every other read is there.
    COMPARE_JSON(info, QStringLiteral("identity.product"), QStringLiteral("LX-40"));
    COMPARE_JSON(info, QStringLiteral("audio.hp_gain"), -6);
    COMPARE_JSON(info, QStringLiteral("edid.default_slot"), 0);

    // The JSON run used the fault up, so the human run needs one of its own.
    SIM(QStringLiteral("fault"), QStringLiteral("fail"), operation);
    const Run human = uvccap({QStringLiteral("info")});
    EXPECT_EXIT(human, 1);
    // In the human form the reason stands on standard output among the values, while the summary
    // with the count goes to standard error.
    QVERIFY2(human.out.contains(QStringLiteral("(failed: %1)").arg(why).toUtf8()), qPrintable(human.describe()));
    QVERIFY2(hasLine(human.out, QStringLiteral("Product: LX-40")), qPrintable(human.describe()));
    QVERIFY2(hasLine(human.err, QStringLiteral("uvccap info: 1 read(s) failed: ") + failed), qPrintable(human.describe()));
}

void TestE2eCli::settingSeenByTheNextProcess_data()
{
    QTest::addColumn<QStringList>("set");
    QTest::addColumn<QString>("setLine");
    QTest::addColumn<QStringList>("get");
    QTest::addColumn<QString>("path"); // in the get's JSON document
    // A QVariant, so that one column can carry text, numbers, booleans and a list. fromVariant()
    // turns it into the JSON type that the document must have, and a number printed as a string
    // would not pass.
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("getLine");

    QTest::newRow("serial number") << QStringList{"serial", "QA-0001"} << "Set Serial Number...[OK]"
                                   << QStringList{"serial"} << "serial_number" << QVariant("QA-0001") << "QA-0001";
    // Sixteen characters are accepted and must all come back; usageErrorsSendNothing() has the row
    // in which seventeen are refused.
    QTest::newRow("serial number of 16") << QStringList{"serial", "ABCDEFGHIJKLMNOP"} << "Set Serial Number...[OK]"
                                         << QStringList{"info"} << "identity.serial_number"
                                         << QVariant("ABCDEFGHIJKLMNOP") << "Serial number: ABCDEFGHIJKLMNOP";
    QTest::newRow("EDID mode by number") << QStringList{"edid", "mode", "2"} << "Set EDID Mode...[Done]"
                                         << QStringList{"edid", "mode"} << "mode" << QVariant(2)
                                         << "EDID mode: 2 (Follow USB)";
    // The name is accepted in lower case and shown with its own capitals. The JSON document gives
    // it as mode_name, beside the number in "mode" that the row above looks at.
    QTest::newRow("EDID mode by name") << QStringList{"edid", "mode", "follow tx"} << "Set EDID Mode...[Done]"
                                       << QStringList{"edid", "mode"} << "mode_name" << QVariant("Follow TX")
                                       << "EDID mode: 1 (Follow TX)";
    QTest::newRow("default slot") << QStringList{"edid", "default", "6"} << "Set Flash EDID table...[Done]"
                                  << QStringList{"edid", "default"} << "default_slot" << QVariant(6)
                                  << "Default flash EDID slot: 6";
    // The two ends of the range are taken here and in the next row; one step beyond each, -73 and
    // 31, is refused in usageErrorsSendNothing().
    QTest::newRow("RX gain, lowest") << QStringList{"audio", "rx-gain", "-72"} << "RX gain: -72"
                                     << QStringList{"audio", "rx-gain"} << "rx_gain" << QVariant(-72) << "RX gain: -72";
    QTest::newRow("RX gain, highest") << QStringList{"audio", "rx-gain", "30"} << "RX gain: 30"
                                      << QStringList{"info"} << "audio.rx_gain" << QVariant(30) << "RX gain: 30";
    QTest::newRow("headphone gain") << QStringList{"audio", "hp-gain", "-50"} << "Headphone gain: -50"
                                    << QStringList{"audio", "hp-gain"} << "hp_gain" << QVariant(-50)
                                    << "Headphone gain: -50";
    QTest::newRow("mute") << QStringList{"audio", "mute", "on"} << "Headphone mute: on"
                          << QStringList{"audio", "mute"} << "mute" << QVariant(true) << "Headphone mute: on";
    QTest::newRow("input source") << QStringList{"video", "input", "dp"} << "Input source: DP"
                                  << QStringList{"video", "input"} << "input_source" << QVariant("DP")
                                  << "Input source: DP";
    // The effect is looked for in info and not in the setting itself: with hot-plug off the source
    // sends nothing, so the signal is gone.
    QTest::newRow("RX hot-plug off") << QStringList{"video", "hpd", "off"} << "RX hot-plug: off"
                                     << QStringList{"info"} << "rx_timing.signal" << QVariant(false)
                                     << "Signal: no signal";
    QTest::newRow("TX HDCP off") << QStringList{"hdcp", "tx", "off"} << "TX HDCP: off" << QStringList{"info"}
                                 << "video.tx_hdcp" << QVariant("No HDCP") << "TX HDCP: No HDCP";
    // A GPIO read prints the bare number for people, so the expected line is just "1". The JSON
    // document has the same number under "value".
    QTest::newRow("GPIO") << QStringList{"gpio", "set", "misc", "13", "1"} << "Write GPIO13 [done]"
                          << QStringList{"gpio", "get", "misc", "13"} << "value" << QVariant(1) << "1";
    QTest::newRow("GPIO, 0x value") << QStringList{"gpio", "set", "iso", "0", "0x01"} << "Write GPIO0 [done]"
                                    << QStringList{"gpio", "get", "iso", "0"} << "value" << QVariant(1) << "1";
    // The EEPROM at 7-bit 0x50: typed as its 8-bit write or read address.
    QTest::newRow("I2C, two bytes") << QStringList{"i2c", "write", "A0", "20", "A1B2"} << "I2C Write Done"
                                    << QStringList{"i2c", "read", "A1", "20", "2"} << "value" << QVariant("A1B2")
                                    << "A1B2";
    // A single hex digit stands for a whole byte: 0x7 is printed back as 07, and "bytes" lists it
    // as the number 7.
    QTest::newRow("I2C, 0x fields") << QStringList{"i2c", "write", "0xa0", "0x30", "0x7"} << "I2C Write Done"
                                    << QStringList{"i2c", "read", "0xA0", "0x30", "1"} << "bytes"
                                    << QVariant(QVariantList{7}) << "07";
}

void TestE2eCli::settingSeenByTheNextProcess()
{
    QFETCH(QStringList, set);
    QFETCH(QString, setLine);
    QFETCH(QStringList, get);
    QFETCH(QString, path);
    QFETCH(QVariant, value);
    QFETCH(QString, getLine);
    const QJsonValue expected = QJsonValue::fromVariant(value);

    // One process sets and two others read. Nothing but the unit's own folder links them, so a
    // value that is found again was really stored.
    const Run setHuman = uvccap(set);
    EXPECT_EXIT(setHuman, 0);
    QCOMPARE(setHuman.outLines(), QStringList{setLine});

    const Run getJson = uvccap(QStringList{QStringLiteral("--json")} + get);
    EXPECT_EXIT(getJson, 0);
    JSON_OF(document, getJson);
    QVERIFY2(at(document, path) == expected,
             qPrintable(QStringLiteral("%1 is %2, not %3").arg(path, shownJson(at(document, path)), shownJson(expected))));
    const Run getHuman = uvccap(get);
    EXPECT_EXIT(getHuman, 0);
    QVERIFY2(hasLine(getHuman.out, getLine), qPrintable(getHuman.describe()));

    // The same setting again, for a machine.
    const Run setJson = uvccap(QStringList{QStringLiteral("--json")} + set);
    EXPECT_EXIT(setJson, 0);
    JSON_OF(setDocument, setJson);
    // "serial" is a command of one word, so the word after it is the value; the other rows have
    // commands of two words, such as "audio mute".
    const QString verb = set[0] == QLatin1String("serial") ? set[0] : set[0] + QLatin1Char(' ') + set[1];
    COMPARE_JSON(setDocument, QStringLiteral("command"), verb);
}

void TestE2eCli::restoreAndReboot()
{
    // Four settings with different lives: the hot-plug line comes back with a reboot, the EDID
    // mode outlasts that but not a restore, the gain is gone after the restore, and the serial
    // number outlasts both.
    for (const QStringList &set : {QStringList{"serial", "KEEP-ME"}, QStringList{"edid", "mode", "3"},
                                   QStringList{"audio", "rx-gain", "7"}, QStringList{"video", "hpd", "off"}}) {
        const Run run = uvccap(set);
        EXPECT_EXIT(run, 0);
    }
    // A reboot brings the hot-plug line back, and keeps the settings.
    const Run reboot = uvccap({QStringLiteral("reboot")});
    EXPECT_EXIT(reboot, 0);
    QCOMPARE(reboot.outLines(), QStringList{QStringLiteral("Reboot...[OK]")});
    const Run jsonReboot = uvccap({QStringLiteral("--json"), QStringLiteral("reboot")});
    EXPECT_EXIT(jsonReboot, 0);
    JSON_OF(rebootDocument, jsonReboot);
    COMPARE_JSON(rebootDocument, QStringLiteral("command"), QStringLiteral("reboot"));
    const Run afterReboot = uvccap({QStringLiteral("--json"), QStringLiteral("info")});
    EXPECT_EXIT(afterReboot, 0);
    JSON_OF(rebooted, afterReboot);
    // With hot-plug still off there would be no signal to measure, so a width of 1920 shows that
    // the reboot brought the line back.
    COMPARE_JSON(rebooted, QStringLiteral("rx_timing.h_active"), 1920);
    COMPARE_JSON(rebooted, QStringLiteral("edid.mode"), 3);

    // A restore brings the factory settings back, and keeps the serial number.
    const Run restore = uvccap({QStringLiteral("--json"), QStringLiteral("restore")});
    EXPECT_EXIT(restore, 0);
    JSON_OF(restored, restore);
    COMPARE_JSON(restored, QStringLiteral("command"), QStringLiteral("restore"));
    // Run a second time for its text; restoring a unit that already has its factory settings must
    // succeed as well.
    const Run humanRestore = uvccap({QStringLiteral("restore")});
    EXPECT_EXIT(humanRestore, 0);
    QCOMPARE(humanRestore.outLines(), QStringList{QStringLiteral("Restore to default...[OK]")});
    const Run afterRestore = uvccap({QStringLiteral("--json"), QStringLiteral("info")});
    EXPECT_EXIT(afterRestore, 0);
    JSON_OF(info, afterRestore);
    // Mode 0 and a gain of 0 are what a new unit reports in infoReportsEverySection(). The loop at
    // the top had set them to 3 and 7.
    COMPARE_JSON(info, QStringLiteral("edid.mode"), 0);
    COMPARE_JSON(info, QStringLiteral("audio.rx_gain"), 0);
    COMPARE_JSON(info, QStringLiteral("identity.serial_number"), QStringLiteral("KEEP-ME"));
}

// ---- EDID -------------------------------------------------------------------------------

void TestE2eCli::edidGetAndSetRoundTrip()
{
    // 384 bytes are three blocks of 128, the middle one of the sizes that get accepts: 256, 384
    // and 512.
    const QStringList slot3{QStringLiteral("edid"), QStringLiteral("get"), QStringLiteral("--flash"),
                            QStringLiteral("3"), QStringLiteral("--size"), QStringLiteral("384")};
    const QString exported = file(QStringLiteral("files/slot3.bin"));
    const Run toFile = uvccap(slot3 + QStringList{QStringLiteral("-o"), exported});
    EXPECT_EXIT(toFile, 0);
    // With -o the table goes into the file, and this line is what standard output has in its
    // place.
    QCOMPARE(toFile.outLines(), QStringList{QStringLiteral("384 bytes written to ") + exported});
    const QByteArray table = contents(exported);
    QCOMPARE(table.size(), 384);
    // The eight fixed bytes with which an EDID table begins.
    QVERIFY(table.startsWith(QByteArray::fromHex("00ffffffffffff00")));

    // Standard output is a pipe here: the bytes themselves, as with -o -.
    const Run toPipe = uvccap(slot3);
    EXPECT_EXIT(toPipe, 0);
    QCOMPARE(toPipe.out, table);
    const Run toDash = uvccap(slot3 + QStringList{QStringLiteral("-o"), QStringLiteral("-")});
    EXPECT_EXIT(toDash, 0);
    QCOMPARE(toDash.out, table);
    const Run json = uvccap(QStringList{QStringLiteral("--json")} + slot3);
    EXPECT_EXIT(json, 0);
    JSON_OF(document, json);
    COMPARE_JSON(document, QStringLiteral("source"), QStringLiteral("flash 3"));
    COMPARE_JSON(document, QStringLiteral("size"), 384);
    // The document carries the table as hex text; turned back into bytes it must equal the
    // exported file.
    QCOMPARE(QByteArray::fromHex(document.value(QStringLiteral("hex")).toString().toLatin1()), table);
    // With --json, stdout is the document's: -o - cannot have it.
    const Run jsonDash = uvccap(QStringList{QStringLiteral("--json")} + slot3 +
                                QStringList{QStringLiteral("-o"), QStringLiteral("-")});
    EXPECT_EXIT(jsonDash, 2);

    // Into slot 6 (which held 256 bytes of its own) and back.
    const Run set = uvccap({QStringLiteral("edid"), QStringLiteral("set"), QStringLiteral("--flash"), QStringLiteral("6"),
                            exported});
    EXPECT_EXIT(set, 0);
    QVERIFY2(hasLine(set.out, QStringLiteral("Write flash EDID table...[Done]")), qPrintable(set.describe()));
    const Run back = uvccap({QStringLiteral("edid"), QStringLiteral("get"), QStringLiteral("--flash"),
                             QStringLiteral("6"), QStringLiteral("--size"), QStringLiteral("512")});
    EXPECT_EXIT(back, 0);
    // The slot now holds 384 bytes and 512 were asked for, so the read ends in 512 - 384 = 128
    // bytes of 0xFF.
    QCOMPARE(back.out, table + QByteArray(128, '\xFF'));
}

void TestE2eCli::edidSources_data()
{
    QTest::addColumn<QStringList>("setup"); // a uvccap command run first
    QTest::addColumn<QStringList>("source");
    QTest::addColumn<QString>("sourceName");
    QTest::addColumn<QStringList>("sameAs");
    QTest::newRow("DDC, mode 0: the default slot")
        << QStringList{"edid", "default", "4"} << QStringList{"--ddc", "--size", "512"} << "ddc"
        << QStringList{"--flash", "4", "--size", "512"};
    QTest::newRow("DDC, mode 1: the TX EDID") << QStringList{"edid", "mode", "1"} << QStringList{"--ddc"} << "ddc"
                                              << QStringList{"--tx"};
    // The mode is still 0, so the DDC read gives the default slot, here slot 0, and the TX table
    // must be a different one.
    QTest::newRow("TX") << QStringList{"edid", "default", "0"} << QStringList{"--tx", "--size", "384"} << "tx"
                        << QStringList{"--ddc", "--size", "384"};
}

void TestE2eCli::edidSources()
{
    QFETCH(QStringList, setup);
    QFETCH(QStringList, source);
    QFETCH(QString, sourceName);
    QFETCH(QStringList, sameAs);
    const QStringList get{QStringLiteral("edid"), QStringLiteral("get")};
    // Decides, in a process of its own, what the DDC read will give. The reads after it find that
    // choice in the unit.
    const Run set = uvccap(setup);
    EXPECT_EXIT(set, 0);

    const Run read = uvccap(get + source);
    EXPECT_EXIT(read, 0);
    const Run other = uvccap(get + sameAs);
    EXPECT_EXIT(other, 0);
    // Keeps two empty outputs from passing as equal tables.
    QVERIFY(read.out.startsWith(QByteArray::fromHex("00ffffffffffff00")));
    // The DDC rows name a second source that must give the same bytes. The TX row names one that
    // must give other bytes, although its column is called sameAs too.
    const bool expectSame = sourceName == QLatin1String("ddc");
    QVERIFY2((read.out == other.out) == expectSame, qPrintable(read.describe() + other.describe()));
    const Run json = uvccap(QStringList{QStringLiteral("--json")} + get + source);
    EXPECT_EXIT(json, 0);
    JSON_OF(document, json);
    COMPARE_JSON(document, QStringLiteral("source"), sourceName);
    QCOMPARE(QByteArray::fromHex(document.value(QStringLiteral("hex")).toString().toLatin1()), read.out);
}

void TestE2eCli::edidSetFromHexText_data()
{
    QTest::addColumn<QString>("sample");
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("slot");
    QTest::addColumn<bool>("onStdin");
    // No option tells set which form it is given, so it has to recognise a dump or a binary table
    // by its contents, from a file or from standard input.
    QTest::newRow("edid-decode dump, 512 bytes") << "edid_512.bin" << "edid-decode" << 0 << false;
    QTest::newRow("edid-decode dump, CRLF lines") << "edid_256.bin" << "edid-decode crlf" << 3 << false;
    QTest::newRow("xrandr --verbose dump, 384 bytes") << "edid_384.bin" << "xrandr" << 5 << false;
    QTest::newRow("xrandr --verbose dump on standard input") << "edid_256.bin" << "xrandr" << 4 << true;
    QTest::newRow("binary on standard input") << "edid_384.bin" << "binary" << 1 << true;
}

void TestE2eCli::edidSetFromHexText()
{
    QFETCH(QString, sample);
    QFETCH(QString, form);
    QFETCH(int, slot);
    QFETCH(bool, onStdin);
    // this-> is needed because the value fetched from the row, also called sample, hides the
    // method.
    const QByteArray table = this->sample(sample);
    QVERIFY(!table.isEmpty());
    const QByteArray text = form == QLatin1String("edid-decode")        ? edidDecodeDump(table)
                            : form == QLatin1String("edid-decode crlf") ? edidDecodeDump(table, "\r\n")
                            : form == QLatin1String("xrandr")           ? xrandrDump(table)
                                                                        : table;
    // For standard input the file name is "-" and the text is handed to uvccap() below; otherwise
    // the text lies in the file and the process gets no input. Giving both would hide which of the
    // two was read.
    const QString input = onStdin ? QStringLiteral("-") : writeFile(QStringLiteral("dump.txt"), text);

    const Run set = uvccap({QStringLiteral("edid"), QStringLiteral("set"), QStringLiteral("--flash"),
                            QString::number(slot), input},
                           onStdin ? text : QByteArray());
    EXPECT_EXIT(set, 0);
    const QString readBack = file(QStringLiteral("files/back.bin"));
    // Asks for exactly the size of the table, so the file read back has no padding and can be
    // compared as it is.
    const Run get = uvccap({QStringLiteral("edid"), QStringLiteral("get"), QStringLiteral("--flash"),
                            QString::number(slot), QStringLiteral("--size"), QString::number(table.size()),
                            QStringLiteral("-o"), readBack});
    EXPECT_EXIT(get, 0);
    QCOMPARE(contents(readBack), table);
}

void TestE2eCli::edidRefusedUnlessForced_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("problem");
    const QByteArray good = sample(QStringLiteral("edid_256.bin"));
    QVERIFY(good.size() == 256);

    QByteArray badSum = good;
    // One more in a byte of the second block makes the sum of that block wrong by 1 and leaves the
    // header, the count and the size in order.
    badSum[200] = char(badSum[200] + 1);
    QTest::newRow("bad checksum in block 1") << badSum << "block 1 has a bad checksum";
    QByteArray badHeader = good;
    badHeader[0] = 0x01;
    // The checksum byte goes down by the 1 that the header byte went up, so the block still sums
    // to 0 modulo 256 and the header is the one thing wrong.
    badHeader[127] = char(badHeader[127] - 1);
    QTest::newRow("bad header") << badHeader << "the header is not 00 FF FF FF FF FF FF 00";
    // 200 bytes are one block of 128 and 72 bytes of the next.
    QTest::newRow("not whole blocks") << good.left(200) << "200 bytes is not a whole number of 128-byte blocks";
    QByteArray badCount = good;
    badCount[126] = 3;
    // The count went from 1 to 3, so the checksum byte gives up 2 and the sum stays right. The 256
    // bytes hold the base block and one extension, which the count now contradicts.
    badCount[127] = char(badCount[127] - 2);
    QTest::newRow("extension count") << badCount << "the extension count is 3 but 1 extension block(s) follow";
}

void TestE2eCli::edidRefusedUnlessForced()
{
    QFETCH(QByteArray, table);
    QFETCH(QString, problem);
    const QString path = writeFile(QStringLiteral("table.bin"), table);
    auto setInto = [&path](const char *slot) {
        return QStringList{QStringLiteral("edid"), QStringLiteral("set"), QStringLiteral("--flash"),
                           QLatin1String(slot), path};
    };
    const QStringList set = setInto("2");
    // Reads slot 2 at full width, so a change anywhere in its 512 bytes shows. If the read fails,
    // a marker text comes back that neither has 512 bytes nor equals a table, and the comparison
    // that uses it fails.
    auto slot2 = [this](const QString &name) {
        const QString out = file(QStringLiteral("files/") + name);
        const Run get = uvccap({QStringLiteral("edid"), QStringLiteral("get"), QStringLiteral("--flash"),
                                QStringLiteral("2"), QStringLiteral("--size"), QStringLiteral("512"),
                                QStringLiteral("-o"), out});
        return get.exited(0) ? contents(out) : QByteArray("<read failed>");
    };
    const QByteArray before = slot2(QStringLiteral("before.bin"));
    QCOMPARE(before.size(), 512);

    const Run refused = uvccap(set);
    EXPECT_EXIT(refused, 2);
    QVERIFY2(refused.err.contains(problem.toUtf8()) && refused.err.contains("nothing was sent"),
             qPrintable(refused.describe()));
    // Compared with what the slot held before the attempt, so "nothing was sent" is checked in the
    // unit itself and not just in the message.
    QCOMPARE(slot2(QStringLiteral("after-refusal.bin")), before);

    const Run forced = uvccap(set + QStringList{QStringLiteral("--force")});
    EXPECT_EXIT(forced, 0);
    // A forced write reports success on standard output as usual; the reason that the refusal gave
    // turns into a warning on standard error.
    QCOMPARE(forced.outLines(), QStringList{QStringLiteral("Write flash EDID table...[Done]")});
    QVERIFY2(forced.err.contains("warning: writing all the same: " + problem.toUtf8()), qPrintable(forced.describe()));
    // What a 512-byte read must give for the table as it was forced in: the 200-byte row is
    // followed by 312 bytes of 0xFF, the 256-byte rows by 256.
    const QByteArray written = table + QByteArray(512 - table.size(), '\xFF');
    QCOMPARE(slot2(QStringLiteral("after-force.bin")), written);

    // For a machine: the refusal and the forced write, the reason in both.
    const QStringList setSlot5 = setInto("5");
    const Run jsonRefused = uvccap(QStringList{QStringLiteral("--json")} + setSlot5);
    EXPECT_EXIT(jsonRefused, 2);
    JSON_OF(refusal, jsonRefused);
    QVERIFY2(refusal.value(QStringLiteral("error")).toString().contains(problem), qPrintable(jsonRefused.describe()));
    // --force stands before the command here and at the end of the line above; both places are
    // accepted.
    const Run jsonForced = uvccap(QStringList{QStringLiteral("--json"), QStringLiteral("--force")} + setSlot5);
    EXPECT_EXIT(jsonForced, 0);
    JSON_OF(force, jsonForced);
    // A forced write has succeeded and so has no "error", which jsonOf() would reject. The reason
    // is kept under "forced" instead.
    QVERIFY2(force.value(QStringLiteral("forced")).toString().startsWith(problem), qPrintable(jsonForced.describe()));
    COMPARE_JSON(force, QStringLiteral("slot"), 5);
    COMPARE_JSON(force, QStringLiteral("size"), table.size());
}

void TestE2eCli::edidFailedReadKeepsEarlierFile_data()
{
    QTest::addColumn<QStringList>("unit"); // uvccap-sim arguments
    QTest::addColumn<QStringList>("source");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error");
    // The fault sits on the SDK call that reads this source, so the run connects and then fails at
    // the read, with exit code 1. The unplugged row fails earlier, at connecting, with 3.
    QTest::newRow("flash read refused") << QStringList{"fault", "fail", "AT_EDID_Flash_Get_table"}
                                        << QStringList{"--flash", "0"} << 1 << "Read Flash EDID...[fail]";
    QTest::newRow("TX read refused") << QStringList{"fault", "fail", "AT_EDID_Get_TX_table"} << QStringList{"--tx"}
                                     << 1 << "Read Tx EDID...[fail]";
    QTest::newRow("DDC read refused") << QStringList{"fault", "fail", "AT_EDID_DDC_Get_RX_table"}
                                      << QStringList{"--ddc", "--size", "384"} << 1 << "Read DDC EDID...[fail]";
    QTest::newRow("unplugged") << QStringList{"unplug"} << QStringList{"--flash", "0"} << 3 << "no device LX-40";
}

void TestE2eCli::edidFailedReadKeepsEarlierFile()
{
    QFETCH(QStringList, unit);
    QFETCH(QStringList, source);
    QFETCH(int, code);
    QFETCH(QString, error);
    // An earlier export, longer than any table, so a partial rewrite shows.
    QByteArray earlier;
    for (int i = 0; i < 700; ++i)
        earlier.append(char(i * 13 + 5));
    const QString path = writeFile(QStringLiteral("earlier.bin"), earlier);
    const QString fresh = file(QStringLiteral("files/fresh.bin"));
    // Taken before the reads, and with hidden files, as a temporary file left beside the target
    // could be one. fresh.bin is not in the list, so creating it would show as well.
    const QStringList entries = QDir(file(QStringLiteral("files"))).entryList(QDir::Files | QDir::Hidden);

    // Four runs: for people and as JSON, each onto the file that is already there and onto a name
    // that does not exist yet.
    for (const bool json : {false, true}) {
        for (const QString &target : {path, fresh}) {
            // Done before each run because a fault is spent by one call. For the unplugged row
            // this means that unplugging a unit twice must succeed too.
            const Run arm = simTool(unit);
            EXPECT_EXIT(arm, 0);
            QStringList args = QStringList{QStringLiteral("edid"), QStringLiteral("get")} + source +
                               QStringList{QStringLiteral("-o"), target};
            if (json)
                args.prepend(QStringLiteral("--json"));
            const Run get = uvccap(args);
            EXPECT_EXIT(get, code);
            if (json) {
                JSON_OF(document, get);
                QVERIFY2(document.value(QStringLiteral("error")).toString().contains(error), qPrintable(get.describe()));
            } else {
                QVERIFY2(get.err.contains(error.toUtf8()), qPrintable(get.describe()));
            }
            QCOMPARE(contents(path), earlier);
            // Nothing new beside it: no table file and no temporary one.
            QCOMPARE(QDir(file(QStringLiteral("files"))).entryList(QDir::Files | QDir::Hidden), entries);
        }
    }
}

// ---- Firmware -----------------------------------------------------------------------------

void TestE2eCli::mcuUpdateSeenByLaterRuns()
{
    // A new unit runs v1.0, so the second line shows both the version read before the update and
    // the one that the MCU reports after it.
    const Run human = uvccap({QStringLiteral("mcu-update"), mcuImage(0x13)});
    EXPECT_EXIT(human, 0);
    QCOMPARE(human.outLines(), (QStringList{kMcuDone, QStringLiteral("Main firmware: v1.0 -> v1.3")}));
    // Progress on stderr, which is no terminal here: a line per step, but
    // the outcome only once, on stdout.
    const QStringList steps{QStringLiteral("Start..."),       QStringLiteral("MCU into boot"),
                            QStringLiteral("Update Count4..."), QStringLiteral("Update 0%..."),
                            QStringLiteral("Update 25%..."),  QStringLiteral("Update 50%..."),
                            QStringLiteral("Update 75%..."),  kMcuDone};
    // Progress advances by 25% for each of the image's four blocks. The list is compared without
    // its last entry, kMcuDone, which the check above finds on standard output.
    QCOMPARE(human.errLines(), steps.mid(0, steps.size() - 1));

    const Run info = uvccap({QStringLiteral("--json"), QStringLiteral("info")});
    EXPECT_EXIT(info, 0);
    JSON_OF(identity, info);
    COMPARE_JSON(identity, QStringLiteral("identity.main_version"), QStringLiteral("v1.3"));

    // The image on standard input this time.
    const Run json = uvccap({QStringLiteral("--json"), QStringLiteral("--quiet"), QStringLiteral("mcu-update"),
                             QStringLiteral("-")},
                            contents(mcuImage(0x25)));
    EXPECT_EXIT(json, 0);
    // --quiet silences standard error but not the record: "messages" must still hold the same
    // steps, with the outcome at the end.
    QVERIFY2(json.err.isEmpty(), qPrintable(json.describe()));
    JSON_OF(update, json);
    COMPARE_JSON(update, QStringLiteral("command"), QStringLiteral("mcu-update"));
    COMPARE_JSON(update, QStringLiteral("outcome"), kMcuDone);
    QCOMPARE(strings(update.value(QStringLiteral("messages"))), steps);
    QVERIFY(update.value(QStringLiteral("elapsed_ms")).isDouble());
    // v1.3 is what the first update left in the unit, read here by a different process.
    COMPARE_JSON(update, QStringLiteral("version_before"), QStringLiteral("v1.3"));
    COMPARE_JSON(update, QStringLiteral("version_after"), QStringLiteral("v2.5"));
    COMPARE_JSON(update, QStringLiteral("in_boot_loader"), false);

    const Run later = uvccap({QStringLiteral("info")});
    EXPECT_EXIT(later, 0);
    QVERIFY2(hasLine(later.out, QStringLiteral("Main firmware: v2.5")), qPrintable(later.describe()));
}

void TestE2eCli::mcuUpdateCutThenRecovered_data()
{
    QTest::addColumn<QStringList>("fault");  // uvccap-sim, before the update
    QTest::addColumn<QStringList>("repair"); // uvccap-sim, after it
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("outcome"); // the update's last text; empty: any failure
    QTest::addColumn<QJsonValue>("inLoader"); // what the failed run reports; null: nobody can say
    QTest::addColumn<bool>("leftInLoader"); // what the next process finds
    QTest::addColumn<QString>("error");

    // The cuts at 40 and 60 calls both fall among the packets of the first block, calls 37 to 87
    // by the count in mcuUpdateNeverDoneWithoutTheDeviceBack(). The MCU has been reset by then and
    // the device is gone, so nobody can ask it: in_boot_loader is null, the text says "may be",
    // and the exit code is 4.
    QTest::newRow("unplugged half way, JSON")
        << QStringList{"fault", "unplug-after", "40"} << QStringList{"plug"} << true << 4 << QString() << QJsonValue()
        << true << "the device no longer answers: the MCU may be left in its boot loader";
    QTest::newRow("unplugged half way")
        << QStringList{"fault", "unplug-after", "60"} << QStringList{"plug"} << false << 4 << QString() << QJsonValue()
        << true << "the device no longer answers: the MCU may be left in its boot loader";
    // Here the device still answers, so the run knows where the MCU is and reports true instead of
    // null. Unlike a "fail" fault this one stays on until it is switched off, which is what the
    // repair does.
    QTest::newRow("boot loader never ready")
        << QStringList{"fault", "loader-never-ready", "on"} << QStringList{"fault", "loader-never-ready", "off"}
        << false << 4 << "Error MCU status...[fail]" << QJsonValue(true) << true
        << "Error MCU status...[fail]; the MCU is left in its boot loader; run the update again to recover";
    QTest::newRow("boot loader never ready, JSON")
        << QStringList{"fault", "loader-never-ready", "on"} << QStringList{"fault", "clear"} << true << 4
        << "Error MCU status...[fail]" << QJsonValue(true) << true << "the MCU is left in its boot loader";
    // The version read and the family read of the run's first step; the
    // family read then finds nothing at either address.
    QTest::newRow("unplugged before anything was sent")
        << QStringList{"fault", "unplug-after", "2"} << QStringList{"plug"} << true << 3
        << "Error MCU not found...[fail]" << QJsonValue() << false << "the device no longer answers; nothing was sent";
    // The family is looked up before the reset, so the MCU has not left its application: exit code
    // 1, in_boot_loader false, and the next info run succeeds once the family is set back.
    QTest::newRow("MCU of an unknown family")
        << QStringList{"family", "55"} << QStringList{"family", "32"} << true << 1 << "Error MCU not found...[fail]"
        << QJsonValue(false) << false << "Error MCU not found...[fail]; the MCU still runs its application";
    // No repair is needed, as the fault was for one call and the refused reset has spent it.
    QTest::newRow("reset refused")
        << QStringList{"fault", "fail", "AT_System_Send_ExternalMCU_cmd"} << QStringList{} << true << 1
        << "Error Reset MCU ..." << QJsonValue(false) << false << "Error Reset MCU ...; the MCU still runs its application";
}

void TestE2eCli::mcuUpdateCutThenRecovered()
{
    QFETCH(QStringList, fault);
    QFETCH(QStringList, repair);
    QFETCH(bool, json);
    QFETCH(int, code);
    QFETCH(QString, outcome);
    QFETCH(QJsonValue, inLoader);
    QFETCH(bool, leftInLoader);
    QFETCH(QString, error);
    const QString image = mcuImage(0x13);

    const Run arm = simTool(fault);
    EXPECT_EXIT(arm, 0);
    const Run failed = uvccap(json ? QStringList{QStringLiteral("--json"), QStringLiteral("mcu-update"), image}
                                   : QStringList{QStringLiteral("mcu-update"), image});
    EXPECT_EXIT(failed, code);
    if (json) {
        JSON_OF(update, failed);
        QVERIFY2(update.value(QStringLiteral("error")).toString().contains(error), qPrintable(failed.describe()));
        const QString last = update.value(QStringLiteral("outcome")).toString();
        // Where a row leaves the outcome open, there must still be some text, and not the one for
        // success; otherwise it is compared exactly.
        QVERIFY2(outcome.isEmpty() ? !last.isEmpty() && last != kMcuDone : last == outcome, qPrintable(failed.describe()));
        const QStringList messages = strings(update.value(QStringLiteral("messages")));
        // The messages begin with the first step and end with the same text as "outcome", and
        // success may not stand anywhere among them.
        QVERIFY2(!messages.isEmpty() && messages.first() == QLatin1String("Start...") && messages.last() == last &&
                     !messages.contains(kMcuDone),
                 qPrintable(failed.describe()));
        COMPARE_JSON(update, QStringLiteral("in_boot_loader"), inLoader);
        // Read before the update began, so it is known even in the rows in which the device goes
        // away. Afterwards the version can be read again only where the code is 1 and the
        // application still runs; after 3 or 4 it is null.
        COMPARE_JSON(update, QStringLiteral("version_before"), QStringLiteral("v1.0"));
        COMPARE_JSON(update, QStringLiteral("version_after"),
                     code == 1 ? QJsonValue(QStringLiteral("v1.0")) : QJsonValue(QJsonValue::Null));
    } else {
        QVERIFY2(failed.out.isEmpty(), qPrintable(failed.describe()));
        QVERIFY2(!failed.errLines().isEmpty() && failed.errLines().last().startsWith(QStringLiteral("uvccap mcu-update: ")) &&
                     failed.errLines().last().contains(error) && !failed.errLines().contains(kMcuDone),
                 qPrintable(failed.describe()));
        // The outcome once, in the error line; not also as a progress line.
        if (!outcome.isEmpty())
            QVERIFY2(failed.errLines().last().contains(outcome) && !failed.errLines().contains(outcome),
                     qPrintable(failed.describe()));
    }
    if (!repair.isEmpty()) {
        const Run mend = simTool(repair);
        EXPECT_EXIT(mend, 0);
    }

    // What the next process finds.
    const Run info = uvccap({QStringLiteral("--json"), QStringLiteral("info")});
    // The document is checked before the exit code because both branches below use it, and each of
    // them expects a code of its own.
    JSON_OF(found, info);
    if (leftInLoader) {
        EXPECT_EXIT(info, 1);
        QVERIFY2(at(found, QStringLiteral("identity.main_version")).isNull(), qPrintable(info.describe()));
        // The rest of the unit still answers, so info connects and fails at this read, with the
        // reason in place of a version.
        COMPARE_JSON(found, QStringLiteral("identity.errors.main_version"), QStringLiteral("the MCU is in its boot loader"));
    } else {
        EXPECT_EXIT(info, 0);
        COMPARE_JSON(found, QStringLiteral("identity.main_version"), QStringLiteral("v1.0"));
    }

    // Run again, it recovers and reports the new version.
    const Run again = uvccap({QStringLiteral("mcu-update"), image});
    EXPECT_EXIT(again, 0);
    // An MCU in its boot loader cannot tell its version, so the recovering update prints "unknown"
    // before the arrow. In the other rows the application was still running, and its v1.0 is
    // printed.
    QCOMPARE(again.outLines(),
             (QStringList{kMcuDone, QStringLiteral("Main firmware: %1 -> v1.3").arg(leftInLoader ? "unknown" : "v1.0")}));
    // A last look from a separate process: the recovered unit must also pass an info run with exit
    // code 0, so no read is left failing.
    const Run after = uvccap({QStringLiteral("--json"), QStringLiteral("info")});
    EXPECT_EXIT(after, 0);
    JSON_OF(recovered, after);
    COMPARE_JSON(recovered, QStringLiteral("identity.main_version"), QStringLiteral("v1.3"));
}

void TestE2eCli::mcuUpdateNeverDoneWithoutTheDeviceBack()
{
    // Unplugged right after the end packet was taken: the boot loader has
    // the whole image, but nobody sees the application answer.
    const QString image = mcuImage(0x13);
    // 2 reads before the run, the family read, reset, boot mode, a ready
    // read, 10 start passes and 4 blocks of 17 packets and the end packet,
    // each a write, its echo and a ready read.
    const int calls = 2 + 1 + 1 + 1 + 1 + 3 * (10 + 4 * 17 + 1);
    // The sum is 6 + 3 * (10 + 68 + 1) = 243. It must match the calls that the update really
    // makes: a smaller number would cut the transfer, which is another test, and a larger one
    // could let the application answer. A change to the protocol steps or to the size of the image
    // made by mcuImage() needs the count changed with it.
    const Run arm = simTool({QStringLiteral("fault"), QStringLiteral("unplug-after"), QString::number(calls)});
    EXPECT_EXIT(arm, 0);
    const Run update = uvccap({QStringLiteral("--json"), QStringLiteral("mcu-update"), image});
    EXPECT_EXIT(update, 4);
    JSON_OF(document, update);
    // The whole image was taken and the run still ends as a failure: success needs the device to
    // answer again after the last packet.
    COMPARE_JSON(document, QStringLiteral("outcome"), QStringLiteral("Error MCU status...[fail]"));
    COMPARE_JSON(document, QStringLiteral("version_after"), QJsonValue(QJsonValue::Null));
    // Null and not false, since without the device the run cannot tell whether the boot loader has
    // handed over to the application.
    COMPARE_JSON(document, QStringLiteral("in_boot_loader"), QJsonValue(QJsonValue::Null));
    QVERIFY2(!strings(document.value(QStringLiteral("messages"))).contains(kMcuDone), qPrintable(update.describe()));
    QVERIFY2(document.value(QStringLiteral("error")).toString().contains(QStringLiteral("the device no longer answers")),
             qPrintable(update.describe()));
}

void TestE2eCli::edidEverySlotRoundTrips()
{
    // Each slot as the unit holds it, whatever its number of blocks: what
    // get gives, set takes back unchanged.
    for (int slot = 0; slot < 7; ++slot) {
        const QString number = QString::number(slot);
        const QString exported = file(QStringLiteral("files/slot%1.bin").arg(slot));
        // No --size is given, so get has to work out the length of the table itself.
        const Run got = uvccap({QStringLiteral("--json"), QStringLiteral("edid"), QStringLiteral("get"),
                                QStringLiteral("--flash"), number, QStringLiteral("-o"), exported});
        EXPECT_EXIT(got, 0);
        JSON_OF(document, got);
        const QByteArray table = contents(exported);
        // Byte 126 holds the number of extension blocks: with 1 there the table has (1 + 1) * 128
        // = 256 bytes. uchar keeps a count above 127 from turning negative.
        QVERIFY2(table.size() >= 128 && table.size() == (1 + uchar(table[126])) * 128, qPrintable(got.describe()));
        COMPARE_JSON(document, QStringLiteral("size"), table.size());
        const Run set = uvccap({QStringLiteral("edid"), QStringLiteral("set"), QStringLiteral("--flash"), number, exported});
        EXPECT_EXIT(set, 0);
        const Run again = uvccap({QStringLiteral("edid"), QStringLiteral("get"), QStringLiteral("--flash"), number});
        EXPECT_EXIT(again, 0);
        // Writing a slot's own table back must leave it as it was, and the second half of the loop
        // starts from that state.
        QCOMPARE(again.out, table);

        // A read of more than the table pads it; set passes the padding over.
        const QString padded = file(QStringLiteral("files/slot%1-512.bin").arg(slot));
        const Run wide = uvccap({QStringLiteral("edid"), QStringLiteral("get"), QStringLiteral("--flash"), number,
                                 QStringLiteral("--size"), QStringLiteral("512"), QStringLiteral("-o"), padded});
        EXPECT_EXIT(wide, 0);
        const Run setPadded =
            uvccap({QStringLiteral("edid"), QStringLiteral("set"), QStringLiteral("--flash"), number, padded});
        // Where a table has fewer than four blocks, the 512-byte file is longer than its extension
        // count says. The surplus is 0xFF padding, which must be accepted without --force and must
        // not make the stored table longer, as the read after this one shows.
        EXPECT_EXIT(setPadded, 0);
        const Run same = uvccap({QStringLiteral("edid"), QStringLiteral("get"), QStringLiteral("--flash"), number});
        EXPECT_EXIT(same, 0);
        QCOMPARE(same.out, table);
    }
}

void TestE2eCli::edidTableLongerThanARead()
{
    // A table whose extension count names more blocks than a read gives:
    // written deliberately with --force, read back cut, and saying so.
    QByteArray table = sample(QStringLiteral("edid_512.bin"));
    QCOMPARE(table.size(), 512);
    // Five extensions make 6 blocks, or 768 bytes, while the file has 512.
    table[126] = char(5);
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i)
        sum += uchar(table[i]);
    // The 128 bytes of a block must sum to 0 modulo 256. If the first 127 leave 200, the last one
    // becomes 56. The outer % 256 covers a sum that is already at 0, where 256 - 0 would not fit
    // in a byte.
    table[127] = char((256 - sum % 256) % 256);
    const QString path = writeFile(QStringLiteral("six-blocks.bin"), table);
    // The checksum is right again, so the extension count is the one thing that --force has to
    // override.
    const Run forced = uvccap({QStringLiteral("edid"), QStringLiteral("set"), QStringLiteral("--flash"),
                               QStringLiteral("2"), QStringLiteral("--force"), path});
    EXPECT_EXIT(forced, 0);
    const Run got = uvccap({QStringLiteral("edid"), QStringLiteral("get"), QStringLiteral("--flash"), QStringLiteral("2")});
    EXPECT_EXIT(got, 0);
    QCOMPARE(got.out, table);
    // The bytes go to standard output untouched, and the remark that they are not the whole table
    // goes to standard error, where it cannot get into a saved table. The run itself is a success.
    QVERIFY2(got.errLines().size() == 1 && got.errLines()[0].startsWith(QStringLiteral("uvccap edid get: warning: ")) &&
                 got.errLines()[0].contains(QStringLiteral("says 6 blocks")),
             qPrintable(got.describe()));
    const Run json = uvccap({QStringLiteral("--json"), QStringLiteral("edid"), QStringLiteral("get"),
                             QStringLiteral("--flash"), QStringLiteral("2")});
    EXPECT_EXIT(json, 0);
    JSON_OF(document, json);
    COMPARE_JSON(document, QStringLiteral("size"), 512);
    // In JSON the same remark is the field "cut". The size beside it is 512, the bytes given, and
    // not the 768 that the table claims.
    QVERIFY2(document.value(QStringLiteral("cut")).toString().contains(QStringLiteral("only its first 512 bytes")),
             qPrintable(json.describe()));
}

void TestE2eCli::captureBurn_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("image");
    QTest::addColumn<QStringList>("fault"); // uvccap-sim, before each burn
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");

    const QString lx40Image = QStringLiteral("capture_LX-40_V1.03.0001.img");
    const QString lx20aImage = QStringLiteral("capture_LX-20A_V2.02.0001.img");
    const QString refused = QStringLiteral("You may load the error file!");
    QTest::newRow("LX-40 image, LX-40") << "LX-40" << lx40Image << QStringList{} << 0 << "Burn CAP...[OK]"
                                        << "V1.02.0007" << "V1.03.0001";
    QTest::newRow("LX-20A image, LX-20A") << "LX-20A" << lx20aImage << QStringList{} << 0 << "Burn CAP...[OK]"
                                          << "V2.01.0003" << "V2.02.0001";
    // The image is turned away by looking at the file, so the unit keeps its firmware and both
    // versions of the row are the old one, as in the row after it.
    QTest::newRow("LX-20A image, LX-40") << "LX-40" << lx20aImage << QStringList{} << 2 << refused << "V1.02.0007"
                                         << "V1.02.0007";
    QTest::newRow("LX-40 image, LX-20A") << "LX-20A" << lx40Image << QStringList{} << 2 << refused << "V2.01.0003"
                                         << "V2.01.0003";
    // A burn that breaks off leaves the old firmware in the unit, so "after" equals "before" here
    // although the device was reached.
    QTest::newRow("burn fails at 40 %") << "LX-40" << lx40Image << QStringList{"fault", "burn-fail-at", "40"} << 1
                                        << "Burn CAP...[Fail]" << "V1.02.0007" << "V1.02.0007";
}

void TestE2eCli::captureBurn()
{
    QFETCH(QString, model);
    QFETCH(QString, image);
    QFETCH(QStringList, fault);
    QFETCH(int, code);
    QFETCH(QString, outcome);
    QFETCH(QString, before);
    QFETCH(QString, after);
    SIM(QStringLiteral("model"), model);
    const QStringList burn{QStringLiteral("--model"), model, QStringLiteral("capture-burn"), samplePath(image)};
    // Asks the unit in a new process. If info fails, the description of that run comes back in
    // place of a version, so the comparison that uses it fails and shows what happened.
    auto captureVersion = [&]() {
        const Run info = uvccap({QStringLiteral("--model"), model, QStringLiteral("--json"), QStringLiteral("info")});
        QString why;
        return info.exited(0) ? at(jsonOf(info, &why), QStringLiteral("identity.capture_version")).toString()
                              : info.describe();
    };

    if (!fault.isEmpty()) {
        const Run arm = simTool(fault);
        EXPECT_EXIT(arm, 0);
    }
    const Run json = uvccap(QStringList{QStringLiteral("--json")} + burn);
    EXPECT_EXIT(json, code);
    JSON_OF(document, json);
    COMPARE_JSON(document, QStringLiteral("command"), QStringLiteral("capture-burn"));
    const QStringList messages = strings(document.value(QStringLiteral("messages")));
    // Holds for a success, a failed burn and a refusal alike: the outcome closes the list.
    QVERIFY2(!messages.isEmpty() && messages.last() == outcome, qPrintable(json.describe()));
    if (code == 2) {
        // Refused before the device was asked anything.
        QCOMPARE(messages, QStringList{outcome});
        QVERIFY2(document.value(QStringLiteral("error")).toString().startsWith(outcome), qPrintable(json.describe()));
        // Reading the version would have needed the device, so a refusal has none to report.
        QVERIFY(!document.contains(QStringLiteral("version_before")));
    } else {
        COMPARE_JSON(document, QStringLiteral("outcome"), outcome);
        COMPARE_JSON(document, QStringLiteral("version_before"), before);
        COMPARE_JSON(document, QStringLiteral("version_after"), after);
        QVERIFY(document.value(QStringLiteral("elapsed_ms")).isDouble());
        if (code != 0)
            COMPARE_JSON(document, QStringLiteral("error"), outcome);
        // A burn that went in reports its end, however soon it came.
        const QString end = QStringLiteral("100%");
        // On success the list ends with "100%" and then the outcome. A burn that broke off must
        // not have claimed 100% at any point.
        QVERIFY2(code == 0 ? messages.size() >= 2 && messages[messages.size() - 2] == end : !messages.contains(end),
                 qPrintable(json.describe()));
    }
    // The version in the document is the word of the run that burned; this asks the unit again
    // from a separate process, and covers the refused rows, whose document has no version.
    QCOMPARE(captureVersion(), after);

    // For people; after a burn that went in, the same image once more.
    if (!fault.isEmpty()) {
        // The JSON burn has spent the fault, so it is armed again to make this one fail as well.
        const Run arm = simTool(fault);
        EXPECT_EXIT(arm, 0);
    }
    const Run human = uvccap(burn);
    EXPECT_EXIT(human, code);
    if (code == 0) {
        // The JSON burn has already put the new firmware in, so it is the version before as well
        // as after: V1.03.0001 -> V1.03.0001. arg() replaces both places marked %1 with the one
        // value.
        QCOMPARE(human.outLines(), (QStringList{outcome, QStringLiteral("Capture firmware: %1 -> %1").arg(after)}));
    } else {
        QVERIFY2(human.out.isEmpty(), qPrintable(human.describe()));
        QVERIFY2(!human.errLines().isEmpty() &&
                     human.errLines().last().startsWith(QStringLiteral("uvccap capture-burn: ") + outcome),
                 qPrintable(human.describe()));
    }
    QCOMPARE(captureVersion(), after);
}

void TestE2eCli::hdcpKeyNeverShown_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("refused");
    QByteArray printable;
    // The text is 35 bytes long, so nine repeats give 315, which truncate() cuts to the 308 of a
    // key. As its bytes are printable they would pass into a message unchanged, so a raw leak
    // could not be hidden by a conversion to text.
    while (printable.size() < 308)
        printable += "HDCP-SECRET-0123456789abcdefABCDEF;";
    printable.truncate(308);
    QTest::newRow("sample key") << sample(QStringLiteral("hdcp_key.bin")) << false;
    QTest::newRow("key of printable bytes") << printable << false;
    QTest::newRow("key of printable bytes, burn refused") << printable << true;
}

void TestE2eCli::hdcpKeyNeverShown()
{
    QFETCH(QByteArray, key);
    QFETCH(bool, refused);
    QCOMPARE(key.size(), 308);
    const QString path = writeFile(QStringLiteral("key.bin"), key);
    // Worked out once for both passes: none of these forms may be in the output for people or in
    // the JSON document.
    const QList<QByteArray> leaks = leakForms(key);

    for (const bool json : {false, true}) {
        // Armed in each pass, since the burn of the first one uses the fault up.
        if (refused)
            SIM(QStringLiteral("fault"), QStringLiteral("fail"), QStringLiteral("burnHDCP"));
        QStringList args{QStringLiteral("hdcp-key"), path};
        if (json)
            args.prepend(QStringLiteral("--json"));
        const Run run = uvccap(args);
        EXPECT_EXIT(run, refused ? 1 : 0);
        if (json) {
            JSON_OF(document, run);
            COMPARE_JSON(document, QStringLiteral("command"), QStringLiteral("hdcp-key"));
            if (refused)
                COMPARE_JSON(document, QStringLiteral("error"), QStringLiteral("Burn HDCP...[Fail]"));
        } else if (refused) {
            // The whole output is compared and not searched, so a line with anything more about
            // the key would fail here already.
            QCOMPARE(run.errLines(), QStringList{QStringLiteral("uvccap hdcp-key: Burn HDCP...[Fail]")});
        } else {
            QCOMPARE(run.outLines(), QStringList{QStringLiteral("Burn HDCP...[OK]")});
        }
        // Both streams are searched after a success and after a failure, as an error message could
        // quote its input just as a result could.
        for (const QByteArray &leak : leaks) {
            // The form that was found is shown as hex, because it may consist of bytes that do not
            // print.
            QVERIFY2(!run.out.contains(leak) && !run.err.contains(leak),
                     qPrintable(QStringLiteral("the key shows as '%1'\n%2")
                                    .arg(QString::fromLatin1(leak.toHex()), run.describe())));
        }
    }
    // The unit keeps its key with the rest of its state: the key went in
    // whole, or not at all.
    QCOMPARE(contents(file(QStringLiteral("sim.state"))).contains(key), !refused);
}

// Gives a main() with a QCoreApplication, so the tests run without a display. The moc file is
// included after it because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestE2eCli)
#include "test_e2e_cli.moc"
