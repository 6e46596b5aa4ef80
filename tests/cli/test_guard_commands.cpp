// What a person types and reads, end to end: text the device cannot hold (a
// serial number, a station plan's prefix) refused before anything reaches
// the device, a command group typed alone, the window's --help and --version
// without a display, --help of every helper program, and the progress bar's
// time left. Each run is a process of its own, on a simulated unit of the
// test's own (its state file in a temporary folder), set up and faulted
// through uvccap-sim.
#include "file_fixtures.h"
#include "process_run.h"
#include "unit_environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

namespace {

// The document of a --json run; a failed QVERIFY when stdout is not one object.
#define JSON_OF(name, run)                                                                                             \
    QJsonParseError name##Error{};                                                                                     \
    const QJsonObject name = QJsonDocument::fromJson((run).out, &name##Error).object();                               \
    QVERIFY2(name##Error.error == QJsonParseError::NoError && !name.isEmpty(), qPrintable((run).describe()))

// Every entry under `path`, hidden ones too: what a run left behind.
QStringList entriesOf(const QString &path)
{
    // The entries come sorted by name, QDir's default, so callers can compare the result with a
    // literal list.
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

// Runs the built programs as child processes and judges them by exit status, stdout, stderr and
// the files they leave. initTestCase() builds one environment, m_env, which uvccap() and sim()
// both pass on, so a fault armed through uvccap-sim waits for the next uvccap run. A refusal is
// shown to come before the device by arming such a fault and finding it unspent afterwards. init()
// brings the simulated unit back to a known state before each test and each data row. Tests that
// need other variables change a copy of m_env.
class TestGuardCommands : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void serialNumberTheDeviceCannotHold_data();
    void serialNumberTheDeviceCannotHold();
    void stationPrefixTheDeviceCannotHold_data();
    void stationPrefixTheDeviceCannotHold();

    void groupAlone_data();
    void groupAlone();
    void windowAnswersWithoutDisplay_data();
    void windowAnswersWithoutDisplay();
    void windowWithoutDisplay_data();
    void windowWithoutDisplay();
    void chineseViewSaysWhenNoFontCoversIt();
    void helperProgramOptions_data();
    void helperProgramOptions();

    void progressBarWaitsForAnEstimate();

private:
    // Goes through the same m_env as sim(), which is what makes both programs work on one
    // simulated unit.
    Run uvccap(const QStringList &args) const { return runProgram(binPath(QStringLiteral("uvccap")), args, m_env); }
    Run sim(const QStringList &args) const { return runProgram(binPath(QStringLiteral("uvccap-sim")), args, m_env); }
    // `uvccap-sim show`'s line starting with `key`, e.g. "faults: ...".
    QString shown(const QString &key) const;

    // Holds the unit's files for the whole run and is deleted with the test object.
    QTemporaryDir m_root;
    // Filled in initTestCase() and left alone after that; a change made here by one test would
    // leak into the following ones.
    QProcessEnvironment m_env;
    // The serial number just after the first reset, kept to show later that a refused write
    // changed nothing.
    QString m_factorySerial;
};

// Runs uvccap-sim afresh on every call, so the answer is the unit's state at that moment. With the
// key "faults", the line "faults: fail initialize x2" gives "fail initialize x2".
QString TestGuardCommands::shown(const QString &key) const
{
    const Run show = sim({QStringLiteral("show")});
    for (const QString &line : lines(show.out)) {
        // The colon is part of the match, so a longer key that merely begins with the same word is
        // not taken.
        if (line.startsWith(key + QLatin1Char(':')))
            return line.mid(key.size() + 1).trimmed();
    }
    // A missing line gives a text no real value equals, so a comparison fails with the key named
    // in its message. initTestCase() relies on the leading '<'.
    return QStringLiteral("<no %1 in uvccap-sim show>").arg(key);
}

// The order matters: the environment must be complete before the first sim() call, and the reset
// must come before the factory serial number is read. A failure here makes Qt Test skip all the
// tests.
void TestGuardCommands::initTestCase()
{
    QVERIFY(m_root.isValid());
    // Arguments reach the programs as UTF-8, as from a terminal of today.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    m_env = unitEnvironment(m_root.path(), QStringLiteral("zero"));
    // LC_ALL overrides LANG and the other LC_ variables, so the child programs read their
    // arguments as UTF-8 whatever locale the tester has.
    m_env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    QVERIFY(QDir().mkpath(m_env.value(QStringLiteral("XDG_RUNTIME_DIR"))));
    // The XDG rules want the runtime folder open to its owner alone, mode 0700, while mkpath
    // leaves the mode to the umask.
    QFile::setPermissions(m_env.value(QStringLiteral("XDG_RUNTIME_DIR")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EXIT(sim({QStringLiteral("reset")}), 0);
    m_factorySerial = shown(QStringLiteral("serial number"));
    // Catches the marker shown() returns for a missing line, which would otherwise be kept as the
    // factory serial number.
    QVERIFY2(!m_factorySerial.startsWith(QLatin1Char('<')), qPrintable(m_factorySerial));
}

// Qt Test calls this before every test function and again before every data row. The faults are
// cleared here as well because a failed check returns from its test at once and skips the clearing
// at its end.
void TestGuardCommands::init()
{
    const Run reset = sim({QStringLiteral("reset")});
    EXPECT_EXIT(reset, 0);
    EXPECT_EXIT(sim({QStringLiteral("fault"), QStringLiteral("clear")}), 0);
}

// ---- Text the device cannot hold ----------------------------------------------------

void TestGuardCommands::serialNumberTheDeviceCannotHold_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("error");

    // Positions count from 1, and the message gives the offending character itself next to its
    // code point.
    QTest::newRow("an accented letter") << QStringLiteral("\u00e9" "1")
                                        << QStringLiteral("bad serial number: '\u00e9" "1': character 1 '\u00e9' (U+00E9) "
                                                          "is not printable ASCII");
    // Sixteen characters, 48 bytes in UTF-8.
    QTest::newRow("sixteen euro signs") << QString(16, QChar(0x20AC))
                                        << QStringLiteral("bad serial number: '%1': character 1 '\u20ac' (U+20AC) is not "
                                                          "printable ASCII")
                                               .arg(QString(16, QChar(0x20AC)));
    // The tab is the third character, after S and N. A control character is shown by its code
    // point alone, and appears as an escape inside the quoted serial number.
    QTest::newRow("a tab") << QStringLiteral("SN\t01")
                           << QStringLiteral("bad serial number: 'SN\\u0009" "01': character 3 (U+0009) is not "
                                             "printable ASCII");
    QTest::newRow("a control byte") << QStringLiteral("SN01\x1b")
                                    << QStringLiteral("bad serial number: 'SN01\\u001b': character 5 (U+001B) is not "
                                                      "printable ASCII");
    // Five valid characters come first, so the check has to look past the start of the text.
    QTest::newRow("a letter after ASCII") << QStringLiteral("ST40-\u00df")
                                          << QStringLiteral("bad serial number: 'ST40-\u00df': character 6 '\u00df' "
                                                            "(U+00DF) is not printable ASCII");
    // A to Q is 17 letters, all printable ASCII, so only the length can be refused, and by just
    // one character.
    QTest::newRow("17 ASCII characters") << QStringLiteral("ABCDEFGHIJKLMNOPQ")
                                         << QStringLiteral("bad serial number: 'ABCDEFGHIJKLMNOPQ': 17 characters, at "
                                                           "most 16 fit");
}

// Tries each bad serial number twice, as plain text and with --json, and expects the same error
// text from both. Two faults are armed to match the two runs; afterwards the count must still be
// two and the unit must still have its factory serial number.
void TestGuardCommands::serialNumberTheDeviceCannotHold()
{
    QFETCH(QString, serial);
    QFETCH(QString, error);
    // A run that reached the device would use up the armed fault of its
    // first call.
    EXPECT_EXIT(sim({QStringLiteral("fault"), QStringLiteral("fail"), QStringLiteral("initialize"), QStringLiteral("2")}),
                0);

    const Run plain = uvccap({QStringLiteral("serial"), serial});
    EXPECT_EXIT(plain, 2);
    // The whole of stderr is compared, so an extra warning or a second line fails the test too.
    QCOMPARE(QString::fromUtf8(plain.err), QStringLiteral("uvccap serial: ") + error + QLatin1Char('\n'));
    QVERIFY2(plain.out.isEmpty(), qPrintable(plain.describe()));

    const Run json = uvccap({QStringLiteral("--json"), QStringLiteral("serial"), serial});
    EXPECT_EXIT(json, 2);
    JSON_OF(document, json);
    QCOMPARE(document.value(QStringLiteral("error")).toString(), error);
    QCOMPARE(document.value(QStringLiteral("exit_code")).toInt(), 2);
    // The default is true, so a document without "ok" fails here instead of passing as false.
    QCOMPARE(document.value(QStringLiteral("ok")).toBool(true), false);

    // Still x2: had either run called initialize, the count would have dropped.
    QCOMPARE(shown(QStringLiteral("faults")), QStringLiteral("fail initialize x2"));
    // The armed faults must go first, or the read below would run into one of them itself.
    EXPECT_EXIT(sim({QStringLiteral("fault"), QStringLiteral("clear")}), 0);
    const Run read = uvccap({QStringLiteral("serial")});
    EXPECT_EXIT(read, 0);
    QCOMPARE(lines(read.out), QStringList{m_factorySerial});
}

void TestGuardCommands::stationPrefixTheDeviceCannotHold_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("problem");

    QTest::newRow("an accented capital") << QStringLiteral("\u00c9-")
                                         << QStringLiteral("\"serial.prefix\": character 1 '\u00c9' (U+00C9) is not "
                                                           "printable ASCII");
    QTest::newRow("a tab") << QStringLiteral("ST\t40-")
                           << QStringLiteral("\"serial.prefix\": character 3 (U+0009) is not printable ASCII");
    // U+007F, the delete character, is the code just after '~', the last printable one, so this
    // row tests the upper edge of the range.
    QTest::newRow("a control byte") << QStringLiteral("ST40\x7f")
                                    << QStringLiteral("\"serial.prefix\": character 5 (U+007F) is not printable ASCII");
    // The prefix takes 5 bytes in UTF-8, two letters and three bytes for the sign. With the plan's
    // width of 8 that makes 13, under the 16 that fit, so the refusal must come from the character
    // and not from the length.
    QTest::newRow("a euro sign in a prefix that would fit in bytes")
        << QStringLiteral("ST\u20ac")
        << QStringLiteral("\"serial.prefix\": character 3 '\u20ac' (U+20AC) is not printable ASCII");
}

// Runs a station plan whose only fault is its prefix, then checks that neither the unit nor the
// folder of the line has changed.
void TestGuardCommands::stationPrefixTheDeviceCannotHold()
{
    QFETCH(QString, prefix);
    QFETCH(QString, problem);
    QTemporaryDir line;
    QVERIFY(line.isValid());
    // The test expects exactly one problem, so every other field must be acceptable. A field that
    // stops being valid would add a problem of its own and fail all the rows.
    const QJsonObject plan{
        {"model", "LX-40"},
        {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "V1.03.0001"}}},
        {"serial", QJsonObject{{"prefix", prefix}, {"width", 8}, {"counter", "serial-counter.txt"}}},
        {"log", "station-record.jsonl"},
        {"simulated_device", true},
    };
    QFile planFile(line.filePath(QStringLiteral("plan.json")));
    QVERIFY(planFile.open(QIODevice::WriteOnly));
    planFile.write(QJsonDocument(plan).toJson());
    // Closing writes out what QFile still buffers, so the child process finds the complete file.
    planFile.close();
    QFile counter(line.filePath(QStringLiteral("serial-counter.txt")));
    QVERIFY(counter.open(QIODevice::WriteOnly));
    counter.write("100\n");
    counter.close();
    // One fault is enough here, as uvccap runs once.
    EXPECT_EXIT(sim({QStringLiteral("fault"), QStringLiteral("fail"), QStringLiteral("initialize")}), 0);

    const Run run = uvccap({QStringLiteral("--json"), QStringLiteral("station"), planFile.fileName()});
    EXPECT_EXIT(run, 2);
    JSON_OF(document, run);
    // Compared as a whole array, so a second problem fails as surely as a missing one.
    QCOMPARE(document.value(QStringLiteral("problems")).toArray(), QJsonArray{problem});

    // Nothing reached the device, and the line's files are as they were.
    QCOMPARE(shown(QStringLiteral("faults")), QStringLiteral("fail initialize x1"));
    // The exact list also rules out a new station-record.jsonl or any lock or temporary file,
    // hidden ones included.
    QCOMPARE(entriesOf(line.path()), (QStringList{QStringLiteral("plan.json"), QStringLiteral("serial-counter.txt")}));
    // The same QFile is opened again to read from disk. A run that had taken a serial number would
    // have moved the counter on from 100.
    QVERIFY(counter.open(QIODevice::ReadOnly));
    QCOMPARE(counter.readAll(), QByteArray("100\n"));
}

// ---- Commands a person types -------------------------------------------------------

void TestGuardCommands::groupAlone_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("named");        // the subcommands as the message names them
    QTest::addColumn<QStringList>("commands"); // as the group's help lists them

    // The two expectations describe the same subcommands and must change together: "named" is the
    // wording of the error, "commands" the entries of the help in their order.
    QTest::newRow("edid") << "edid" << "get, set, mode or default"
                          << QStringList{"edid get", "edid set", "edid mode", "edid default"};
    QTest::newRow("i2c") << "i2c" << "read or write" << QStringList{"i2c read", "i2c write"};
    QTest::newRow("gpio") << "gpio" << "get or set" << QStringList{"gpio get", "gpio set"};
    QTest::newRow("video") << "video" << "input or hpd" << QStringList{"video input", "video hpd"};
    // A group with a single subcommand still needs it typed, and its list has neither comma nor
    // "or".
    QTest::newRow("hdcp") << "hdcp" << "tx" << QStringList{"hdcp tx"};
    QTest::newRow("audio") << "audio" << "rx-gain, hp-gain or mute"
                           << QStringList{"audio rx-gain", "audio hp-gain", "audio mute"};
}

// Checks one group in four ways: alone, alone with --json, asked for help, and with a subcommand
// that does not exist.
void TestGuardCommands::groupAlone()
{
    QFETCH(QString, group);
    QFETCH(QString, named);
    QFETCH(QStringList, commands);
    const QString error = QStringLiteral("'%1' needs a subcommand: %2 (see uvccap %1 --help)").arg(group, named);

    const Run alone = uvccap({group});
    EXPECT_EXIT(alone, 2);
    QCOMPARE(QString::fromUtf8(alone.err), QStringLiteral("uvccap: ") + error + QLatin1Char('\n'));
    QVERIFY2(alone.out.isEmpty(), qPrintable(alone.describe()));

    const Run json = uvccap({QStringLiteral("--json"), group});
    EXPECT_EXIT(json, 2);
    JSON_OF(document, json);
    QCOMPARE(document.value(QStringLiteral("error")).toString(), error);

    // Help must work with the option after the group and with it before.
    for (const QStringList &args : {QStringList{group, QStringLiteral("--help")}, QStringList{QStringLiteral("-h"), group}}) {
        const Run help = uvccap(args);
        EXPECT_EXIT(help, 0);
        QVERIFY2(help.err.isEmpty(), qPrintable(help.describe()));
        QVERIFY2(help.out.startsWith(QStringLiteral("Usage: uvccap [options] %1 SUBCOMMAND").arg(group).toUtf8()),
                 qPrintable(help.describe()));
        // Its own commands, each on a line of the list, and no other.
        QStringList listed;
        // Picks out lines of two spaces, a word, a space and a second word. A line starting "
        // edid get" gives "edid get"; the usage line has no indent and is passed over.
        for (const QString &line : lines(help.out)) {
            const QRegularExpressionMatch command =
                QRegularExpression(QStringLiteral("^  ([a-z0-9]+ [a-z0-9-]+)( |$)")).match(line);
            if (command.hasMatch() && !line.startsWith(QLatin1String("  --")))
                listed << command.captured(1);
        }
        // The order counts as well as the names.
        QCOMPARE(listed, commands);
    }

    // A subcommand of no name still names the group's.
    const Run unknown = uvccap({group, QStringLiteral("frob")});
    EXPECT_EXIT(unknown, 2);
    // The semicolon after the list pins its end, so a subcommand missing from the test's wording
    // would show up.
    QVERIFY2(QString::fromUtf8(unknown.err).contains(QStringLiteral("unknown command '%1 frob' (%1 takes %2;").arg(group, named)),
             qPrintable(unknown.describe()));
}

// Pairs each way of asking with two environments: no platform chosen, and a platform plugin that
// does not exist. Qt aborts when it cannot load the plugin, so the second passes only if the
// answer comes before the GUI starts.
void TestGuardCommands::windowAnswersWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("platform"); // empty: QT_QPA_PLATFORM unset
    QTest::addColumn<QString>("expected"); // a line of its output; "@version" stands for "uvc-capture <version>"

    const QString allPages = QStringLiteral("  --all-pages        Show all seven pages in the tab bar (engineering view).");
    for (const QString &platform : {QString(), QStringLiteral("no-such-plugin")}) {
        const QByteArray where = platform.isEmpty() ? "no platform" : "a missing platform plugin";
        QTest::newRow(("--help, " + where).constData()) << QStringList{"--help"} << platform << allPages;
        QTest::newRow(("-h, " + where).constData()) << QStringList{"-h"} << platform << allPages;
        // The version is not known when the table is built; the test slot puts the real line in
        // place of the marker.
        QTest::newRow(("--version, " + where).constData()) << QStringList{"--version"} << platform << "@version";
        QTest::newRow(("-v, " + where).constData()) << QStringList{"-v"} << platform << "@version";
        QTest::newRow(("--all-pages --help, " + where).constData())
            << QStringList{"--all-pages", "--help"} << platform << allPages;
    }
}

// Runs the window program with an option that only wants an answer, and looks for one exact line
// in its output with stderr empty.
void TestGuardCommands::windowAnswersWithoutDisplay()
{
    QFETCH(QStringList, args);
    QFETCH(QString, platform);
    QFETCH(QString, expected);
    if (expected == QLatin1String("@version")) {
        // Taking the version from uvccap keeps the number out of the test and checks that both
        // programs report the same one.
        const Run version = uvccap({QStringLiteral("--version")});
        EXPECT_EXIT(version, 0);
        // uvccap's first line is its version; the window says nothing of the SDK library it has not loaded.
        expected = version.outLines().value(0).replace(QStringLiteral("uvccap "), QStringLiteral("uvc-capture "));
    }
    QProcessEnvironment env = m_env;
    // Taken out of the copy, so a desktop session the tests are started from cannot lend the
    // window a display.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
        env.remove(QString::fromLatin1(name));
    // An empty value would still count as set, so the variable is inserted only when the row names
    // a platform.
    if (!platform.isEmpty())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);

    const Run run = runProgram(binPath(QStringLiteral("uvc-capture")), args, env);
    EXPECT_EXIT(run, 0);
    QVERIFY2(lines(run.out).contains(expected), qPrintable(run.describe()));
    QVERIFY2(run.err.isEmpty(), qPrintable(run.describe()));
}

void TestGuardCommands::windowWithoutDisplay_data()
{
    QTest::addColumn<QString>("display");  // DISPLAY; empty: not set
    QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM; empty: not set
    QTest::addColumn<QString>("why");
    QTest::newRow("no display set") << QString() << QString() << QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set");
    QTest::newRow("a display nobody serves") << QStringLiteral(":9876") << QString()
                                             << QStringLiteral("the display cannot be opened");
    // With xcb asked for by name only DISPLAY can help, so the reason does not mention
    // WAYLAND_DISPLAY as the first row's does.
    QTest::newRow("the X platform asked for, no display") << QString() << QStringLiteral("xcb")
                                                          << QStringLiteral("DISPLAY is not set");
}

// The window with nothing to show itself on says so in one line and exits 2,
// where Qt would abort with a core dump.
void TestGuardCommands::windowWithoutDisplay()
{
    QFETCH(QString, display);
    QFETCH(QString, platform);
    QFETCH(QString, why);
    QProcessEnvironment env = m_env;
    // Cleared first, so that just the variables named by the row are set and the reason in the
    // message depends on nothing else.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    if (!display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display);
    if (!platform.isEmpty())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    const Run run = runProgram(binPath(QStringLiteral("uvc-capture")), {}, env);
    EXPECT_EXIT(run, 2);
    // The single line is checked before the next statement takes element 0, which must exist by
    // then.
    QVERIFY2(run.out.isEmpty() && run.errLines().size() == 1, qPrintable(run.describe()));
    QCOMPARE(run.errLines()[0], QStringLiteral("uvc-capture: no display to open the window on (%1); QT_QPA_PLATFORM=offscreen "
                                               "runs it without one").arg(why));
}

// The Chinese station view on a system without a CJK font (the package only
// suggests one) says so in its log.
void TestGuardCommands::chineseViewSaysWhenNoFontCoversIt()
{
    QTemporaryDir dir;
    // This configuration names one font folder and a cache inside the test's own directory. Fonts
    // installed on the tester's machine stay out of sight, and the warning is due even where a CJK
    // font is present.
    QVERIFY(putFile(dir.filePath(QStringLiteral("fonts.conf")),
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>" +
                        dir.filePath(QStringLiteral("no-fonts")).toUtf8() + "</dir><cachedir>" +
                        dir.filePath(QStringLiteral("cache")).toUtf8() + "</cachedir></fontconfig>\n"));
    // The folder exists but stays empty, so fontconfig finds no font at all.
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("no-fonts"))));
    QVERIFY(putFile(dir.filePath(QStringLiteral("plan.json")),
                    R"({"model": "LX-40", "expect": {"main": "v1.0", "capture": "V1.02.0007"}, "log": "record.jsonl"})"));
    QProcessEnvironment env = m_env;
    // Makes fontconfig load this file in place of the system's configuration.
    env.insert(QStringLiteral("FONTCONFIG_FILE"), dir.filePath(QStringLiteral("fonts.conf")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Driven through QProcess directly because the window stays open instead of ending by itself;
    // the test reads stderr while it runs and then stops it.
    QProcess view;
    view.setProcessEnvironment(env);
    view.start(binPath(QStringLiteral("uvc-capture")),
               {QStringLiteral("--station"), dir.filePath(QStringLiteral("plan.json")), QStringLiteral("--lang"),
                QStringLiteral("zh_CN")});
    QVERIFY(view.waitForStarted());
    const QByteArray expected = "uvccap.station: no installed font covers the station view's Chinese texts, which show "
                                "as boxes: install fonts-noto-cjk or fonts-wqy-microhei";
    QByteArray err;
    // Waits for at most 600 rounds of 100 ms, about a minute, and leaves early once the message is
    // there or the program has ended. The text is gathered in err, so a message split over two
    // reads is still found.
    for (int i = 0; i < 600 && !err.contains(expected) && view.state() == QProcess::Running; ++i) {
        // This waits on stdout, QProcess's default read channel. Text on stderr is buffered
        // meanwhile and is fetched by the next line.
        view.waitForReadyRead(100);
        err += view.readAllStandardError();
    }
    view.kill();
    view.waitForFinished();
    // Fetches what arrived between the last read and the end of the process, before the verdict.
    err += view.readAllStandardError();
    QVERIFY2(err.contains(expected), err.constData());
}

// Builds the same rows for each helper program, then adds single rows for options that follow an
// argument or that lack a proper value.
void TestGuardCommands::helperProgramOptions_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("text"); // the start of stdout (exit 0) or of stderr (exit 2)

    QStringList programs{"uvccap-make-samples", "uvccap-sim",       "uvccap-screenshot",
                         "uvccap-bench",        "uvccap-cli-bench", "uvccap-cut-bench",
                         "uvccap-kill-soak",    "uvccap-station-bench"};
#if defined(Q_OS_LINUX)
    // Expected on Linux only, so other platforms get no rows for it.
    programs << "uvccap-startup-bench";
#endif
    for (const QString &program : programs) {
        const QByteArray name = program.toUtf8();
        // The space at the end closes the program's name, so a longer name with the same beginning
        // does not match.
        const QString usage = QStringLiteral("usage: %1 ").arg(program);
        const QString unknown = QStringLiteral("%1: unknown option --frob (%1 --help shows the usage)\n").arg(program);
        // uvccap-sim answered --help alone already; its rows are below.
        if (program != QLatin1String("uvccap-sim")) {
            QTest::newRow((name + " --help").constData()) << program << QStringList{"--help"} << 0 << usage;
            QTest::newRow((name + " -h").constData()) << program << QStringList{"-h"} << 0 << usage;
        }
        QTest::newRow((name + " --frob").constData()) << program << QStringList{"--frob"} << 2 << unknown;
    }
    // The folder argument comes first, yet only the help may be acted on: the test slot fails if
    // "out" has been created.
    QTest::newRow("uvccap-make-samples DIR --help") << "uvccap-make-samples" << QStringList{"out", "--help"} << 0
                                                    << "usage: uvccap-make-samples ";
    QTest::newRow("uvccap-make-samples -x") << "uvccap-make-samples" << QStringList{"-x"} << 2
                                            << "uvccap-make-samples: unknown option -x";
    QTest::newRow("uvccap-sim new-unit --help") << "uvccap-sim" << QStringList{"new-unit", "--help"} << 0
                                                << "usage: uvccap-sim ";
    QTest::newRow("uvccap-sim new-unit -x") << "uvccap-sim" << QStringList{"new-unit", "-x"} << 2
                                            << "uvccap-sim: unknown option -x";
    // A value that is no number and, in the row below, a value left out have messages of their
    // own.
    QTest::newRow("uvccap-kill-soak --runs many") << "uvccap-kill-soak" << QStringList{"--runs", "many"} << 2
                                                  << "uvccap-kill-soak: option --runs needs a whole number";
    QTest::newRow("uvccap-cli-bench --runs") << "uvccap-cli-bench" << QStringList{"--runs"} << 2
                                             << "uvccap-cli-bench: option --runs needs a value";
}

// Checks that a program asked for help, or given a bad option, answers on the right stream and
// does nothing else: no file in its working folder, no state file and no need of a display.
void TestGuardCommands::helperProgramOptions()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, text);
    // An empty folder to run in and a state file that does not exist yet: a
    // run that only answers leaves both so. No display either, and no
    // runtime folder.
    QTemporaryDir here;
    QVERIFY(here.isValid());
    // All rows share this path and nothing here removes the file, so a row that creates it makes
    // the rows after it fail as well.
    const QString state = QDir(m_root.path()).filePath(QStringLiteral("untouched.state"));
    QProcessEnvironment env = m_env;
    env.insert(QStringLiteral("UVCCAP_SIM_STATE"), state);
    // A helper that started a GUI before reading its options would fail on this plugin.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-plugin"));
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
        env.remove(QString::fromLatin1(name));

    RunOptions inHere;
    inHere.workingDirectory = here.path();
    const Run run = runProgram(binPath(program), args, env, QByteArray(), inHere);
    EXPECT_EXIT(run, exitCode);
    // Help belongs on stdout and a usage error on stderr; the other stream must stay empty.
    const QByteArray &answer = exitCode == 0 ? run.out : run.err;
    QVERIFY2(answer.startsWith(text.toUtf8()), qPrintable(run.describe()));
    QVERIFY2((exitCode == 0 ? run.err : run.out).isEmpty(), qPrintable(run.describe()));
    QCOMPARE(entriesOf(here.path()), QStringList());
    QVERIFY2(!QFileInfo::exists(state), qPrintable(run.describe()));
}

// ---- What a person reads -------------------------------------------------------------

void TestGuardCommands::progressBarWaitsForAnEstimate()
{
    // The bar is drawn only on a terminal: `script` gives the update one.
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("script (util-linux) is not installed: no terminal to draw the bar on");
    QTemporaryDir samples;
    QVERIFY(samples.isValid());
    EXPECT_EXIT(runProgram(binPath(QStringLiteral("uvccap-make-samples")), {samples.path()}, m_env), 0);
    // Sets the unit's family to go with the mcu_76 sample file that the update sends below.
    EXPECT_EXIT(sim({QStringLiteral("family"), QStringLiteral("0x76")}), 0);
    QProcessEnvironment env = m_env;
    // An estimate needs time to pass between two redraws, so this run sets a realistic latency in
    // its copy of the environment.
    env.insert(QStringLiteral("UVCCAP_SIM_LATENCY"), QStringLiteral("realistic"));
    // script hands the command to a shell, and the quotes keep a path with spaces in one piece.
    const QString command = QStringLiteral("'%1' mcu-update '%2'")
                                .arg(binPath(QStringLiteral("uvccap")), samples.filePath(QStringLiteral("mcu_76_v1.3.bin")));
    // -q leaves out script's own start and end messages, -e makes it return the exit status of the
    // command, and -c names that command. Without -e the check below would not see a failed
    // update. The typescript goes to /dev/null, as stdout carries the same text.
    const Run run = runProgram(script, {QStringLiteral("-qec"), command, QStringLiteral("/dev/null")}, env);
    EXPECT_EXIT(run, 0);

    // Each redraw of the bar: its percent and the time left it shows, if any.
    static const QRegularExpression frame(QStringLiteral("\\[[#.]{30}\\] +([0-9]+)%(  ([0-9]+):([0-9]{2}) left)?"));
    int frames = 0;
    int estimates = 0;
    // The bar is redrawn in place after a carriage return, so splitting there gives one piece per
    // redraw. For a bar followed by " 12%  0:08 left", group 1 is "12" and group 2 the whole time
    // part.
    for (const QString &text : QString::fromUtf8(run.out).split(QLatin1Char('\r'))) {
        const QRegularExpressionMatch bar = frame.match(text);
        if (!bar.hasMatch())
            continue;
        ++frames;
        // A redraw without a time is accepted at any percent; only one that shows a time has to be
        // late enough.
        if (bar.captured(2).isEmpty())
            continue;
        ++estimates;
        // 1 % is the first point of the rate; three more make an estimate.
        QVERIFY2(bar.captured(1).toInt() >= 4, qPrintable(text));
    }
    // Without these two counts, output with no bar or no estimate would pass, because the loop
    // would have checked nothing.
    QVERIFY2(frames > 0, qPrintable(run.describe()));
    QVERIFY2(estimates > 0, qPrintable(run.describe()));
    QVERIFY2(run.out.contains("MCU Update Done...[Success]"), qPrintable(run.describe()));
}

// Starts only a QCoreApplication, so the test itself needs no display; the window runs in child
// processes.
QTEST_GUILESS_MAIN(TestGuardCommands)
#include "test_guard_commands.moc"
