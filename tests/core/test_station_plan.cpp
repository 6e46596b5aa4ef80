// The station's plan on its own: the JSON read and checked whole (every
// problem of a plan listed, not just the first), the files it names checked
// on disk, the serial counter and the serial number texts, and the key each
// problem is about. Real files in temporary folders; no device.
#include "station_fixtures.h"
#include "core/station/folder_store.h"
#include "core/station/plan.h"

#include "file_fixtures.h"
#include "process_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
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
#include <set>

using station::PlanReading;
using station::SerialPlan;
using station::StationPlan;

namespace {

using Files = QMap<QString, QByteArray>;

// A value of a `Files` table that makes a folder rather than a file.
const QByteArray kFolder = QByteArrayLiteral("<folder>");

// Every file and folder under `root`, relative, sorted: what a check left behind.
QStringList tree(const QString &root)
{
    // QDirIterator promises no order, so the names are sorted before two listings are compared.
    // Names alone are kept: a file rewritten in place does not show here, which is why the tests
    // that care about the bytes read the file as well.
    QStringList names;
    // Hidden and system entries are asked for, so that a dot file or a temporary file left by a
    // check shows up as a difference. NoDotAndDotDot keeps the entries "." and ".." of every
    // folder out of the list.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(root).relativeFilePath(it.next());
    names.sort();
    return names;
}

// A QJsonObject keeps its keys sorted, whatever order they were written in. A test that needs the
// keys of the plan in another order has to give the text itself, as "a problem in every key, in
// order" does.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The plan names files by relative paths, and writeLine() puts files under those same names. If a
// path in the shared plan changes, the table in writeLine() and the first row of goodPlans_data()
// must follow.
QJsonObject fullPlan()
{
    return fullStationPlan();
}

// The least a plan can say: no optional step.
QJsonObject minimalPlan()
{
    // These three keys are the ones that "an empty object" reports as missing. A test that starts
    // from here can expect no problem but its own.
    return QJsonObject{{"model", "LX-40"},
                       {"expect", QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}}},
                       {"log", "record.jsonl"}};
}

// The parameters are QJsonValue rather than QString and int, so that a row can give a member the
// wrong type, such as the width "8" or 2.5. An Undefined argument leaves the member out; a null is
// not Undefined and would be inserted as a null.
QJsonObject serialOf(const QJsonValue &prefix, const QJsonValue &width, const QJsonValue &counter)
{
    QJsonObject serial;
    if (!prefix.isUndefined())
        serial.insert("prefix", prefix);
    if (!width.isUndefined())
        serial.insert("width", width);
    if (!counter.isUndefined())
        serial.insert("counter", counter);
    return serial;
}

// Each expected text found in a problem of its own, and no problem beyond
// them. Empty when so; else what is wrong, with every problem.
QString unmatchedProblems(const QVector<station::PlanProblem> &found, const QStringList &expected)
{
    // The texts are copied out first, because the loop below declares a flag that hides the
    // parameter `found`.
    QStringList problems;
    for (const station::PlanProblem &problem : found)
        problems << problem.text;
    // The indexes of the problems already claimed. Without them, one problem holding two of the
    // expected texts would count for both, and a problem that was not listed would go unnoticed.
    std::set<int> used;
    QStringList missing;
    // Each expected text takes the first unclaimed problem that contains it, with no second try.
    // With the problems "ab" and "a", the expected list "a", "ab" fails, because "a" takes "ab";
    // the list "ab", "a" succeeds. Where one text is part of another, list the longer one first.
    for (const QString &text : expected) {
        bool found = false;
        for (int i = 0; i < problems.size() && !found; ++i) {
            if (!used.count(i) && problems[i].contains(text)) {
                used.insert(i);
                found = true;
            }
        }
        if (!found)
            missing << text;
    }
    // Both halves are needed. With one expected text and two problems, nothing is missing, but 2
    // is not 1, so the extra problem is reported. As no problem is claimed twice, equal counts
    // mean that every problem was expected.
    if (missing.isEmpty() && problems.size() == expected.size())
        return QString();
    return QStringLiteral("not found: [%1]\nproblems (%2, expected %3):\n  %4")
        .arg(missing.join(QStringLiteral("] [")))
        .arg(problems.size())
        .arg(expected.size())
        .arg(problems.join(QStringLiteral("\n  ")));
}

// A macro and not a function, because QVERIFY2 leaves the function it stands in when it fails:
// here that must be the test itself. The do/while makes it a single statement, so it can stand
// after an if without braces.
#define COMPARE_PROBLEMS(problems, expected)                                                                           \
    do {                                                                                                               \
        const QString why_ = unmatchedProblems(problems, expected);                                                    \
        QVERIFY2(why_.isEmpty(), qPrintable(why_));                                                                    \
    } while (false)

// Each problem as "key/member" ("serial/width", "model/"; "/" for the plan as
// a whole), in the order they are listed.
QStringList keysOf(const QVector<station::PlanProblem> &problems)
{
    // The order is kept, unlike in unmatchedProblems(), so a comparison of these lists also fixes
    // the order in which a plan's problems are listed.
    QStringList keys;
    for (const station::PlanProblem &problem : problems)
        keys << problem.key + QLatin1Char('/') + problem.member;
    return keys;
}

// What is wrong when a problem's text does not speak of its key and member.
QString keysUnspoken(const QVector<station::PlanProblem> &problems)
{
    // Meant to be run after the keys themselves were compared: it asks whether somebody who sees
    // the text alone can still find the place in the plan.
    QStringList unspoken;
    for (const station::PlanProblem &problem : problems) {
        // QString::contains() finds an empty text in any text. A problem of the plan as a whole
        // therefore passes, and one without a member is judged by its key alone.
        if (!problem.text.contains(problem.key) || !problem.text.contains(problem.member))
            unspoken << QStringLiteral("%1/%2: %3").arg(problem.key, problem.member, problem.text);
    }
    return unspoken.join(QLatin1Char('\n'));
}

} // namespace

// Qt Test runs the private slots as tests, in the order they are declared. A slot ending in _data
// fills the table for the slot of the same name, which then runs once for each row. init() and
// cleanup() go around every row, so no row sees the files of another.
class TestStationPlan : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void simulatedDeviceRefusal_data();
    void simulatedDeviceRefusal();
    void badPlansListEveryProblem_data();
    void badPlansListEveryProblem();
    void goodPlans_data();
    void goodPlans();
    void pathsAreTakenFromThePlansFolder();

    void readsTheWholeLineAndLeavesNothingBehind();
    void anExistingRecordIsLeftAsItIs();
    void filesThePlanNames_data();
    void filesThePlanNames();
    void foldersThatRefuseNewFiles_data();
    void foldersThatRefuseNewFiles();
    void planFileThatCannotBeRead_data();
    void planFileThatCannotBeRead();
    void relativePlanPathFromTheWorkingFolder();

    void waitingKeysInNameOrder();
    void serialCounter_data();
    void serialCounter();
    void serialNumberText_data();
    void serialNumberText();
    void serialNumbersNeverCollide();
    void wrongLimitsArePlanErrors_data();
    void wrongLimitsArePlanErrors();
    void limitsOfEachKind();
    void everyMeasurableNameIsListed();
    void startAndScan_data();
    void startAndScan();
    void scansCheckedAgainstThePattern_data();
    void scansCheckedAgainstThePattern();

    void problemsNameTheirKey_data();
    void problemsNameTheirKey();
    void fileProblemsNameTheirKey_data();
    void fileProblemsNameTheirKey();

private:
    // Valid only between init() and cleanup(), since it goes through m_line. A _data() slot runs
    // before the init() of its first row, when there is no line folder yet, and so must not call
    // this.
    QString linePath(const QString &name) const { return QDir(m_line->path()).filePath(name); }
    // The texts of a _data() table, where "<line>" stands for the line's folder.
    QStringList onTheLine(QStringList texts) const
    {
        // This is how a table names a folder that does not exist while the table is being built:
        // the test fills it in once the row has its folder. The list is taken by value because
        // replaceInStrings() changes the list it is called on.
        return texts.replaceInStrings(QStringLiteral("<line>"), m_line->path());
    }
    // Unlike linePath(), this may be called from a _data() slot: the samples are made once in
    // initTestCase(), before any table is filled, and stay until the suite ends.
    QByteArray sample(const QString &name) const { return contents(m_samples.filePath(name)); }
    // The line's folder with the files of fullPlan() and `plan` as plan.json.
    QString writeLine(const QJsonObject &plan, const Files &extra = Files()) const;

    // Shared by all rows and to be read only: a test that wants a damaged sample changes a copy of
    // the bytes, as filesThePlanNames_data() does for the EDID table.
    QTemporaryDir m_samples;
    // A pointer, so that every row can have a folder of its own: a QTemporaryDir cannot be
    // assigned a new one. Destroying it removes the folder and what is in it.
    std::unique_ptr<QTemporaryDir> m_line;
};

void TestStationPlan::initTestCase()
{
    // Only the sample maker: this suite runs no other program.
    QString why;
    // When this fails, Qt Test runs none of the tests, so no test has to ask whether the samples
    // are there.
    QVERIFY2(makeSamples(m_samples, &why, QStringList()), qPrintable(why));
}

void TestStationPlan::init()
{
    // A new folder for every row, even for rows that write nothing. The rows of serialCounter()
    // depend on it: the one without a file must not find the file of the row before.
    m_line = std::make_unique<QTemporaryDir>();
    QVERIFY(m_line->isValid());
}

void TestStationPlan::cleanup()
{
    // Done here and not at the end of each test, because a failed QVERIFY or QCOMPARE leaves the
    // test early, while cleanup() still runs.
    m_line.reset();
}

QString TestStationPlan::writeLine(const QJsonObject &plan, const Files &extra) const
{
    // One good file for each path of the example plan, so that a row has to bring only what it
    // changes. The MCU image is cut to 4096 bytes, which is within both application areas the
    // tests name, 110592 and 32768 bytes. The record is left out, as a new line has none yet.
    Files files{
        {"mcu.bin", sample(QStringLiteral("mcu_32_v1.3.bin")).left(4096)},
        {"capture_LX-40_V1.03.0001.img", sample(QStringLiteral("capture_LX-40_V1.03.0001.img"))},
        {"edid_256.bin", sample(QStringLiteral("edid_256.bin"))},
        {"keys/key-01.bin", sample(QStringLiteral("hdcp_key.bin"))},
        {"serial-counter.txt", "41\n"},
    };
    // insert() replaces the value under a name that is already there. A row can so swap one of the
    // example's files, such as serial-counter.txt holding "100\n", or add a file. It cannot take
    // one away: to have a file missing, the row points the plan at another name.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        files.insert(it.key(), it.value());
    // Names such as keys/key-01.bin have folders in them that nothing here makes first: putFile()
    // has to make them.
    for (auto it = files.begin(); it != files.end(); ++it) {
        // Folders are told from files by the value alone, so a file with exactly the bytes of
        // kFolder cannot be made through this table.
        const bool made = it.value() == kFolder ? QDir().mkpath(linePath(it.key())) : putFile(linePath(it.key()), it.value());
        // QVERIFY returns without a value and so cannot be used in a function that returns a path.
        // qFatal() ends the run instead, rather than let a test judge a line that is only half
        // there.
        if (!made)
            qFatal("cannot make %s", qPrintable(linePath(it.key())));
    }
    // Written after the table, so a plan.json in `extra` would be overwritten by `plan`.
    const QString path = linePath(QStringLiteral("plan.json"));
    if (!putFile(path, json(plan)))
        qFatal("cannot write the plan");
    return path;
}

// ---- The JSON ---------------------------------------------------------------------

void TestStationPlan::badPlansListEveryProblem_data()
{
    // Raw bytes and not a QJsonObject, because some rows are not JSON at all or are JSON of
    // another shape.
    QTest::addColumn<QByteArray>("plan");
    // Parts of the messages are enough. Most rows give just the part that names the key and leave
    // the rest of the wording free.
    QTest::addColumn<QStringList>("problems"); // a text of each problem, one problem each

    const QJsonObject good = fullPlan();
    // The brace lists of the rows become a QStringList through this parameter; the operator << of
    // a test row takes no brace list.
    auto row = [](const char *name, const QByteArray &plan, const QStringList &problems) {
        QTest::newRow(name) << plan << problems;
    };
    // The changes are made to the good example, so a problem that turns up can come only from what
    // the row changed.
    auto changed = [&good](const QJsonObject &changes) { return json(with(good, changes)); };
    // Given to serialOf() for a member that is to be absent, not merely null.
    const QJsonValue none = QJsonValue::Undefined;

    // Text that cannot be parsed gives this one problem. None of the missing keys is reported with
    // it, as nothing is known about them.
    row("not JSON", "{\"model\": \"LX-40\",", {"the plan is not JSON"});
    row("empty file", "", {"the plan is not JSON"});
    row("an array", "[]", {"the plan must be a JSON object"});
    // The keys a plan cannot do without, all listed at once. No optional step may appear here.
    row("an empty object", "{}", {"\"model\" is missing", "\"expect\" must be an object", "\"log\" is missing"});

    // The message lists the models that are known, so a model added to the table changes this
    // text.
    row("unknown model", changed({{"model", "LX-99"}}), {"unknown model \"LX-99\" (models: LX-40, LX-20A)"});
    row("model not a text", changed({{"model", 40}}), {"\"model\" must be a non-empty text"});
    // A key nobody knows is a problem and is not passed over. The image is optional, so in a plan
    // holding just the misspelt key the image step would otherwise be dropped without a word.
    row("misspelt key", changed({{"mcu_imgae", "mcu.bin"}}), {"unknown key \"mcu_imgae\""});
    row("empty image path", changed({{"mcu_image", ""}}), {"\"mcu_image\" must be a non-empty text"});
    row("image path not a text", changed({{"capture_image", QJsonArray{"a.img"}}}),
        {"\"capture_image\" must be a non-empty text"});

    row("no expect", changed({{"expect", QJsonValue::Null}}), {"\"expect\" must be an object"});
    row("expect as one text", changed({{"expect", "v1.3"}}), {"\"expect\" must be an object"});
    // The missing member is named by itself; the good "main" beside it gives no second problem.
    row("expect without capture", changed({{"expect", QJsonObject{{"main", "v1.3"}}}}), {"\"expect.capture\""});
    // Two numbers after a "v" are what is taken: "v1.3" here and "v10.12" in goodPlans_data(). The
    // rows that follow each break one part of that form.
    row("main version as the MCU byte", changed({{"expect", QJsonObject{{"main", "0x13"}, {"capture", "V1.03.0001"}}}}),
        {"\"expect.main\" must be a version as the window shows it"});
    row("main version without its v", changed({{"expect", QJsonObject{{"main", "1.3"}, {"capture", "V1.03.0001"}}}}),
        {"\"expect.main\""});
    row("main version of three numbers",
        changed({{"expect", QJsonObject{{"main", "v1.3.0"}, {"capture", "V1.03.0001"}}}}), {"\"expect.main\""});
    // As a JSON number a version would lose digits: 1.10 and 1.1 are the same number, but "v1.10"
    // and "v1.1" are different texts.
    row("main version a number", changed({{"expect", QJsonObject{{"main", 1.3}, {"capture", "V1.03.0001"}}}}),
        {"\"expect.main\""});
    row("unknown key in expect",
        changed({{"expect", QJsonObject{{"main", "v1.3"}, {"capture", "V1.03.0001"}, {"mcu", "v1.3"}}}}),
        {"unknown key \"expect.mcu\""});

    // The slots are the keys of an object and therefore texts, which is why spellings have to be
    // checked and not just a range.
    row("EDID slot 7", changed({{"edid", QJsonObject{{"7", "edid_256.bin"}}}}), {"\"edid\" slot \"7\" must be 0 to 6"});
    row("EDID slot -1", changed({{"edid", QJsonObject{{"-1", "edid_256.bin"}}}}), {"\"edid\" slot \"-1\""});
    // If "02" were taken, "2" and "02" would be two keys of one object for the same slot, each
    // with a file of its own.
    row("EDID slot 02", changed({{"edid", QJsonObject{{"02", "edid_256.bin"}}}}), {"\"edid\" slot \"02\""});
    row("EDID slot by name", changed({{"edid", QJsonObject{{"two", "edid_256.bin"}}}}), {"\"edid\" slot \"two\""});
    row("EDID file not a text", changed({{"edid", QJsonObject{{"2", 256}}}}), {"\"edid.2\" must be a file name"});
    row("EDID as one file", changed({{"edid", "edid_256.bin"}}), {"\"edid\" must be an object of slot: file"});
    // Slot "9" is wrong twice, by its number and by its empty file name, but gives one problem:
    // the file of a slot that does not exist is not looked at. The good slot "1" between them
    // gives none.
    row("two bad EDID slots and a good one",
        changed({{"edid", QJsonObject{{"1", "edid_256.bin"}, {"8", "edid_256.bin"}, {"9", ""}}}}),
        {"\"edid\" slot \"8\"", "\"edid\" slot \"9\""});

    row("EDID mode 4", changed({{"edid_mode", 4}}), {"\"edid_mode\" must be a whole number from 0 to 3"});
    row("EDID mode -1", changed({{"edid_mode", -1}}), {"\"edid_mode\""});
    row("EDID mode 1.5", changed({{"edid_mode", 1.5}}), {"\"edid_mode\""});
    row("EDID mode as text", changed({{"edid_mode", "1"}}), {"\"edid_mode\""});
    // 1e300 has no fraction, so a check for whole numbers alone would let it through. The range
    // has to be tested on the double, because converting such a value to an int is undefined in
    // C++.
    row("EDID mode 1e300", changed({{"edid_mode", 1e300}}), {"\"edid_mode\""});
    // A JSON true is a boolean and not the number 1, so it is not taken as mode 1.
    row("EDID mode true", changed({{"edid_mode", true}}), {"\"edid_mode\""});
    row("default slot 7", changed({{"default_slot", 7}}), {"\"default_slot\" must be a whole number from 0 to 6"});
    row("default slot -1", changed({{"default_slot", -1}}), {"\"default_slot\""});

    // One message serves for a "serial" of the wrong shape and for one whose prefix or counter is
    // absent or empty. A missing width has its own, as the next rows show.
    row("serial as one text", changed({{"serial", "ST40-"}}), {"\"serial\" must have a \"prefix\""});
    row("serial without a counter", changed({{"serial", serialOf("ST40-", 8, none)}}), {"\"serial\" must have"});
    row("serial without a prefix", changed({{"serial", serialOf(none, 8, "c.txt")}}), {"\"serial\" must have"});
    row("serial with an empty prefix", changed({{"serial", serialOf("", 8, "c.txt")}}), {"\"serial\" must have"});
    // With the prefix and the counter there, a missing width is reported as a wrong width, under
    // the same name as 0, 2.5 or "8".
    row("serial without a width", changed({{"serial", serialOf("ST40-", none, "c.txt")}}), {"\"serial.width\""});
    row("serial width 0", changed({{"serial", serialOf("ST40-", 0, "c.txt")}}), {"\"serial.width\""});
    row("serial width 2.5", changed({{"serial", serialOf("ST40-", 2.5, "c.txt")}}), {"\"serial.width\""});
    row("serial width as text", changed({{"serial", serialOf("ST40-", "8", "c.txt")}}), {"\"serial.width\""});
    row("serial width 1e300", changed({{"serial", serialOf("ST40-", 1e300, "c.txt")}}), {"\"serial.width\""});
    // The device keeps 16 characters: "ST40-" and 12 digits make 17.
    row("serial of 17 characters", changed({{"serial", serialOf("ST40-", 12, "c.txt")}}),
        {"\"serial.width\" must be a whole number from 1 to 11"});
    // The device holds printable ASCII only: the first character that is not
    // is named, before any length is counted.
    row("serial prefix not ASCII", changed({{"serial", serialOf(QStringLiteral("\u00c9-"), 8, "c.txt")}}),
        {"\"serial.prefix\": character 1 '\u00c9' (U+00C9) is not printable ASCII"});
    // Characters are counted from 1, so the tab after "ST" is character 3. A character that cannot
    // be shown is given by its code alone, while the rows with a visible one quote it too.
    row("serial prefix with a tab", changed({{"serial", serialOf("ST\t40-", 8, "c.txt")}}),
        {"\"serial.prefix\": character 3 (U+0009) is not printable ASCII"});
    // The escape stands at the end of the literal on purpose: \x takes every hex digit that
    // follows it, so a digit after 1b would become part of the same character.
    row("serial prefix with a control byte", changed({{"serial", serialOf("ST40\x1b", 8, "c.txt")}}),
        {"\"serial.prefix\": character 5 (U+001B) is not printable ASCII"});
    // Sixteen characters already fill the serial number and leave no room for a digit, yet no
    // problem about the width is listed beside the one about the character.
    row("serial prefix of sixteen euro signs",
        changed({{"serial", serialOf(QString(16, QChar(0x20AC)), 8, "c.txt")}}),
        {"\"serial.prefix\": character 1 '\u20ac' (U+20AC) is not printable ASCII"});
    row("unknown key in serial",
        changed({{"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "c.txt"}, {"start", 1}}}}),
        {"unknown key \"serial.start\""});

    row("empty key folder name", changed({{"hdcp_keys", ""}}), {"\"hdcp_keys\" must be a non-empty text"});
    row("reboot as text", changed({{"reboot", "yes"}}), {"\"reboot\" must be true or false"});
    // The number 1 is not read as true, just as the text "yes" is not.
    row("reboot as 1", changed({{"reboot", 1}}), {"\"reboot\" must be true or false"});
    row("no record", changed({{"log", QJsonValue::Null}}), {"\"log\" is missing"});
    row("record path empty", changed({{"log", ""}}), {"\"log\" must be a non-empty text"});

    // The example has a key folder, which cannot stay without the serial number. The problem is
    // about the two keys together; neither is wrong by itself.
    row("a key step without a serial number", changed({{"serial", QJsonValue::Null}}),
        {"\"hdcp_keys\" needs \"serial\": a key is bound to the unit's serial number"});
    // The key folder is taken out too. Left in, it would add a problem of its own, and the row is
    // about the store alone.
    row("a store without a serial number", changed({{"serial", QJsonValue::Null}, {"hdcp_keys", QJsonValue::Null}, {"store", "sqlite:line.db"}}),
        {"\"store\" needs \"serial\""});
    row("measure at a time that is not one", changed({{"measure", "after_check"}}),
        {"\"measure\" must be \"before_serial\" or \"after_reboot\""});
    // Eleven changes and twelve problems, since "expect" is wrong in both of its members. One
    // wrong key must not stop the reading of those after it: an operator who is shown one problem
    // at a time has to start the check twelve times.
    row("a problem in every key", changed({
                                       {"model", "LX-99"},
                                       {"mcu_image", ""},
                                       {"expect", QJsonObject{{"main", "1.3"}, {"capture", ""}}},
                                       {"edid", QJsonObject{{"7", "edid_256.bin"}}},
                                       {"edid_mode", 9},
                                       {"default_slot", 9},
                                       {"serial", serialOf("ST40-", 0, "c.txt")},
                                       {"hdcp_keys", 5},
                                       {"reboot", "no"},
                                       {"log", QJsonValue::Null},
                                       {"stage", "A"},
                                   }),
        {"unknown model", "\"mcu_image\"", "\"expect.main\"", "\"expect.capture\"", "\"edid\" slot \"7\"",
         "\"edid_mode\"", "\"default_slot\"", "\"serial.width\"", "\"hdcp_keys\"", "\"reboot\"", "\"log\" is missing",
         "unknown key \"stage\""});
}

void TestStationPlan::badPlansListEveryProblem()
{
    QFETCH(QByteArray, plan);
    QFETCH(QStringList, problems);
    // No folder /line is needed: parseStationPlan() looks at the JSON only and uses the folder to
    // complete paths. Problems with the files themselves come from readStationPlan().
    const PlanReading reading = station::parseStationPlan(plan, QStringLiteral("/line"));
    COMPARE_PROBLEMS(reading.problems, problems);
}

void TestStationPlan::goodPlans_data()
{
    QTest::addColumn<QJsonObject>("plan");
    QTest::addColumn<QString>("shown"); // the parsed plan, as described by shownPlan()

    // Relative paths are completed with the plan's folder, and the key folder keeps the slash it
    // was written with.
    QTest::newRow("the line's example")
        << fullPlan()
        << "model LX-40; mcu /line/mcu.bin; capture /line/capture_LX-40_V1.03.0001.img; expect v1.3 V1.03.0001; "
           "edid 2=/line/edid_256.bin; mode 0; default 2; serial ST40- 8 /line/serial-counter.txt; "
           "keys /line/keys/; reboot yes; log /line/station-record.jsonl";
    // Here "-" stands for a step the plan does not have. A step that is left out must stay unset
    // in the parsed plan and not get a default that would then be carried out.
    QTest::newRow("nothing optional")
        << minimalPlan()
        << "model LX-40; mcu -; capture -; expect v1.0 V1.02.0007; edid -; mode -; default -; serial -; keys -; "
           "reboot no; log /line/record.jsonl";
    // 0 is a value to set, not the absence of one.
    QTest::newRow("mode 0 and default slot 0")
        << with(minimalPlan(), {{"edid_mode", 0}, {"default_slot", 0}})
        << "model LX-40; mcu -; capture -; expect v1.0 V1.02.0007; edid -; mode 0; default 0; serial -; keys -; "
           "reboot no; log /line/record.jsonl";
    // The ends of both ranges are accepted: slots 0 and 6, mode 3. The rows just outside them,
    // slot 7 and mode 4, are in badPlansListEveryProblem_data().
    QTest::newRow("the first and last slots, the last mode")
        << with(minimalPlan(), {{"edid", QJsonObject{{"0", "a.bin"}, {"6", "b.bin"}}}, {"edid_mode", 3}, {"default_slot", 6}})
        << "model LX-40; mcu -; capture -; expect v1.0 V1.02.0007; edid 0=/line/a.bin 6=/line/b.bin; mode 3; "
           "default 6; serial -; keys -; reboot no; log /line/record.jsonl";
    QTest::newRow("an LX-20A line")
        << with(minimalPlan(), {{"model", "LX-20A"}, {"expect", QJsonObject{{"main", "v10.12"}, {"capture", "V2.02.0001"}}}})
        << "model LX-20A; mcu -; capture -; expect v10.12 V2.02.0001; edid -; mode -; default -; serial -; keys -; "
           "reboot no; log /line/record.jsonl";
    // "ST40-" is 5 characters, and 5 + 11 = 16 is the most the device keeps. A width of 12 is
    // refused in badPlansListEveryProblem_data().
    QTest::newRow("a serial number of 16 characters, no reboot")
        << with(minimalPlan(), {{"serial", serialOf("ST40-", 11, "c.txt")}, {"reboot", false}})
        << "model LX-40; mcu -; capture -; expect v1.0 V1.02.0007; edid -; mode -; default -; "
           "serial ST40- 11 /line/c.txt; keys -; reboot no; log /line/record.jsonl";
    // An empty object is not an error: it reads the same as a plan without the key.
    QTest::newRow("an empty EDID table of slots")
        << with(minimalPlan(), {{"edid", QJsonObject{}}})
        << "model LX-40; mcu -; capture -; expect v1.0 V1.02.0007; edid -; mode -; default -; serial -; keys -; "
           "reboot no; log /line/record.jsonl";
}

namespace {

QString shownPlan(const StationPlan &plan)
{
    // Keeps a step that is absent visible in the text, so that a path lost in parsing cannot be
    // mistaken for two blanks.
    auto orNone = [](const QString &text) { return text.isEmpty() ? QStringLiteral("-") : text; };
    QStringList edid;
    // Slots are shown in the order the plan's container gives them; the row with slots 0 and 6
    // expects 0 first.
    for (const auto &slot : plan.edid)
        edid << QStringLiteral("%1=%2").arg(slot.first).arg(slot.second);
    // The first arg() call fills %1 to %9 in one pass, as nine texts are the most one call takes;
    // the second call fills %10 to %12. The mode and the default slot are tested for presence and
    // not for their value, so a 0 is shown as "0" and not as "-".
    return QStringLiteral("model %1; mcu %2; capture %3; expect %4 %5; edid %6; mode %7; default %8; serial %9; "
                          "keys %10; reboot %11; log %12")
        .arg(plan.model ? QString::fromLatin1(plan.model->name) : QStringLiteral("(none)"), orNone(plan.mcuImage),
             orNone(plan.captureImage), plan.expectMain, plan.expectCapture, orNone(edid.join(QLatin1Char(' '))),
             plan.edidMode ? QString::number(*plan.edidMode) : QStringLiteral("-"),
             plan.defaultSlot ? QString::number(*plan.defaultSlot) : QStringLiteral("-"),
             plan.serial ? QStringLiteral("%1 %2 %3").arg(plan.serial->prefix).arg(plan.serial->width).arg(plan.serial->counter)
                         : QStringLiteral("-"))
        .arg(orNone(plan.hdcpKeys), plan.reboot ? QStringLiteral("yes") : QStringLiteral("no"), orNone(plan.log));
}

} // namespace

void TestStationPlan::goodPlans()
{
    QFETCH(QJsonObject, plan);
    QFETCH(QString, shown);
    // The object goes through its JSON text, so the test covers the same entry that a plan read
    // from a file takes.
    const PlanReading reading = station::parseStationPlan(json(plan), QStringLiteral("/line"));
    // Asked before the plan is looked at: with problems listed, a difference in the parsed plan
    // would tell nothing more.
    QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join(QLatin1Char('\n'))));
    QCOMPARE(shownPlan(reading.plan), shown);
    QCOMPARE(reading.plan.planDirectory, QStringLiteral("/line"));
}

void TestStationPlan::pathsAreTakenFromThePlansFolder()
{
    // The three ways to write a path in one plan: below the plan's folder, outside it through
    // "..", and absolute. An absolute path must stay as it is; the others start at the plan's
    // folder and not at the working folder.
    const QJsonObject plan = with(fullPlan(), {
                                                  {"mcu_image", "fw/mcu.bin"},
                                                  {"capture_image", "../shared/capture.img"},
                                                  {"edid", QJsonObject{{"2", "/srv/edid/edid_256.bin"}}},
                                                  {"serial", serialOf("ST40-", 8, "../counter.txt")},
                                                  {"hdcp_keys", "keys"},
                                                  {"log", "logs/record.jsonl"},
                                              });
    const PlanReading reading = station::parseStationPlan(json(plan), QStringLiteral("/stations/line-2"));
    QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join(QLatin1Char('\n'))));
    const StationPlan &p = reading.plan;
    // cleanPath() makes the comparison about the place and not the spelling:
    // /stations/line-2/../shared/capture.img and /stations/shared/capture.img are the same file.
    // The parser is free to keep the "..".
    QCOMPARE(QDir::cleanPath(p.mcuImage), QStringLiteral("/stations/line-2/fw/mcu.bin"));
    QCOMPARE(QDir::cleanPath(p.captureImage), QStringLiteral("/stations/shared/capture.img"));
    // The slot was the text "2" in the JSON and is the number 2 in the plan.
    QCOMPARE(QDir::cleanPath(p.edid.at(2)), QStringLiteral("/srv/edid/edid_256.bin"));
    QCOMPARE(QDir::cleanPath(p.serial->counter), QStringLiteral("/stations/counter.txt"));
    QCOMPARE(QDir::cleanPath(p.hdcpKeys), QStringLiteral("/stations/line-2/keys"));
    QCOMPARE(QDir::cleanPath(p.log), QStringLiteral("/stations/line-2/logs/record.jsonl"));
}

// ---- The files it names -----------------------------------------------------------

void TestStationPlan::readsTheWholeLineAndLeavesNothingBehind()
{
    const QString path = writeLine(fullPlan());
    // Taken after the line is written and before it is read, so the comparison at the end shows
    // what the reading did and nothing else.
    const QStringList before = tree(m_line->path());
    const PlanReading reading = station::readStationPlan(path);
    QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join(QLatin1Char('\n'))));
    QCOMPARE(reading.plan.planDirectory, m_line->path());
    QCOMPARE(reading.plan.mcuImage, linePath(QStringLiteral("mcu.bin")));
    // The model is a pointer into what the program knows about models, and is tested first because
    // a plan with an unknown model has none to point to. The names are compared as texts, not as
    // addresses.
    QVERIFY(reading.plan.model && QLatin1String(reading.plan.model->name) == QLatin1String("LX-40"));
    // No record made, no key claimed, no counter written: a check is only a look.
    QCOMPARE(tree(m_line->path()), before);
    // The tree compares names only and would miss a counter that was moved on to 42, so the bytes
    // are compared as well.
    QCOMPARE(contents(linePath(QStringLiteral("serial-counter.txt"))), QByteArray("41\n"));
}

void TestStationPlan::anExistingRecordIsLeftAsItIs()
{
    // The last line is broken off, as when a station stops in the middle of writing. The check
    // must neither refuse such a record nor trim or complete it: every byte has to be there
    // afterwards.
    const QByteArray record = "{\"unit\":1,\"result\":\"PASS\"}\n{\"unit\":2,\"res";
    const QString path = writeLine(fullPlan(), {{"station-record.jsonl", record}});
    const PlanReading reading = station::readStationPlan(path);
    QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join(QLatin1Char('\n'))));
    QCOMPARE(contents(linePath(QStringLiteral("station-record.jsonl"))), record);
}

void TestStationPlan::filesThePlanNames_data()
{
    QTest::addColumn<QJsonObject>("changes"); // to the line's example
    // Files named here are added to those of writeLine(), or replace one of the same name.
    QTest::addColumn<Files>("files");         // beside the example's own
    QTest::addColumn<QStringList>("problems");

    // An EDID is made of blocks of 128 bytes, and the bytes of each must add up to 0 modulo 256.
    // Byte 200 lies in block 1, which runs from 128 to 255. Flipping its lowest bit moves that sum
    // by one and leaves block 0 good, so the problem must name block 1.
    QByteArray badSum = sample(QStringLiteral("edid_256.bin"));
    badSum[200] = char(badSum[200] ^ 0x01);

    // Missing, not a file and empty are three different messages, because the operator has
    // something different to do for each.
    QTest::newRow("MCU image missing") << QJsonObject{{"mcu_image", "mcu_v1.4.bin"}} << Files()
                                       << QStringList{"the MCU image <line>/mcu_v1.4.bin does not exist"};
    QTest::newRow("MCU image a folder") << QJsonObject{{"mcu_image", "firmware"}} << Files{{"firmware", kFolder}}
                                        << QStringList{"the MCU image <line>/firmware is not a file"};
    QTest::newRow("MCU image empty") << QJsonObject{{"mcu_image", "empty.bin"}} << Files{{"empty.bin", ""}}
                                     << QStringList{"the MCU image <line>/empty.bin is empty"};
    // The models do not name their MCU family: an image is refused only when
    // no family's application area holds it.
    QTest::newRow("MCU image one byte over the largest application area")
        << QJsonObject{{"mcu_image", "big.bin"}} << Files{{"big.bin", QByteArray(110592 + 1, '\x5A')}}
        << QStringList{"the MCU image <line>/big.bin is 110593 bytes, more than any MCU takes (family 0x32 takes "
                       "110592, family 0x76 takes 32768)"};
    // 2 << 20 is 2097152. An image this far over the limit gets the same message as one that is a
    // single byte over.
    QTest::newRow("MCU image of 2 MiB") << QJsonObject{{"mcu_image", "huge.bin"}}
                                        << Files{{"huge.bin", QByteArray(2 << 20, '\x5A')}}
                                        << QStringList{"<line>/huge.bin is 2097152 bytes, more than any MCU takes"};
    // The limit itself still fits: 110592 bytes are taken, and the row with one byte more is
    // refused.
    QTest::newRow("MCU image filling the largest application area")
        << QJsonObject{{"mcu_image", "full.bin"}} << Files{{"full.bin", QByteArray(110592, '\x5A')}} << QStringList();
    // The whole sample, not the 4096 bytes that writeLine() takes from it. It is enough that one
    // family takes an image.
    QTest::newRow("MCU image only family 0x32 takes")
        << QJsonObject{{"mcu_image", "mcu64.bin"}} << Files{{"mcu64.bin", sample(QStringLiteral("mcu_32_v1.3.bin"))}}
        << QStringList();
    QTest::newRow("capture image missing")
        << QJsonObject{{"capture_image", "capture.img"}} << Files()
        << QStringList{"the capture image <line>/capture.img does not exist"};
    QTest::newRow("capture image of the other model")
        << QJsonObject{{"capture_image", "lx20a.img"}}
        << Files{{"lx20a.img", sample(QStringLiteral("capture_LX-20A_V2.02.0001.img"))}}
        << QStringList{"is not an image for LX-40 (\"You may load the error file!\")"};
    // The example's capture image is left as it is and the model is changed around it. "expect"
    // has to change too, so that the image is the one thing that does not fit.
    QTest::newRow("an LX-40 image on an LX-20A line")
        << QJsonObject{{"model", "LX-20A"}, {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "V2.02.0001"}}}}
        << Files() << QStringList{"is not an image for LX-20A"};
    // Slot 2 has a good table and must not be mentioned. The problem gives both the slot and the
    // file.
    QTest::newRow("an EDID table that fails its checks")
        << QJsonObject{{"edid", QJsonObject{{"2", "edid_256.bin"}, {"5", "bad.bin"}}}} << Files{{"bad.bin", badSum}}
        << QStringList{"EDID for slot 5 (<line>/bad.bin): block 1 has a bad checksum"};
    // The change replaces the whole "edid" object, so slot 3 is the only slot left in the plan.
    QTest::newRow("an EDID file missing") << QJsonObject{{"edid", QJsonObject{{"3", "edid_384.bin"}}}} << Files()
                                          << QStringList{"EDID for slot 3: cannot open <line>/edid_384.bin"};
    QTest::newRow("counter missing")
        << QJsonObject{{"serial", serialOf("ST40-", 8, "counter.txt")}} << Files()
        << QStringList{"the serial counter <line>/counter.txt cannot be read"};
    QTest::newRow("counter a folder") << QJsonObject{{"serial", serialOf("ST40-", 8, "counters")}}
                                      << Files{{"counters", kFolder}} << QStringList{"the serial counter"};
    // The plan is the unchanged example; the wrong text comes from the file that takes the place
    // of the example's counter.
    QTest::newRow("counter not a number") << QJsonObject() << Files{{"serial-counter.txt", "forty-one\n"}}
                                          << QStringList{"must hold the next number, in decimal"};
    // Two digits reach from 0 to 99, so 100 is the first number that does not fit. The JSON is in
    // order by itself: this shows up only when the counter file and the width are looked at
    // together.
    QTest::newRow("counter past its width") << QJsonObject{{"serial", serialOf("ST40-", 2, "serial-counter.txt")}}
                                            << Files{{"serial-counter.txt", "100\n"}}
                                            << QStringList{"(100) no longer fits in 2 digits"};
    // The file holds the next number to give, so 99 can still be given.
    QTest::newRow("counter at the last number its width holds")
        << QJsonObject{{"serial", serialOf("ST40-", 2, "serial-counter.txt")}} << Files{{"serial-counter.txt", "99\n"}}
        << QStringList();
    // The check must report the folder and not make it, or the line would start with no keys at
    // all.
    QTest::newRow("key folder missing") << QJsonObject{{"hdcp_keys", "keys-b"}} << Files()
                                        << QStringList{"the key folder <line>/keys-b does not exist"};
    QTest::newRow("key folder a file") << QJsonObject{{"hdcp_keys", "keys.zip"}} << Files{{"keys.zip", "PK"}}
                                       << QStringList{"the key folder <line>/keys.zip"};
    // Keys already used, burnt or failed are not keys to give.
    QTest::newRow("key folder of used keys only")
        << QJsonObject{{"hdcp_keys", "spent"}}
        << Files{{"spent/used/key-01.bin", "k"}, {"spent/failed/key-02.bin", "k"}, {"spent/claimed/key-03.bin", "k"}}
        << QStringList{"the key folder <line>/spent is empty"};
    // Each key that cannot be burned is named, wherever it is in the order.
    QTest::newRow("an empty key file waiting")
        << QJsonObject() << Files{{"keys/key-00.bin", ""}}
        << QStringList{"the key file <line>/keys/key-00.bin is empty"};
    // 65537 is one byte over the limit and 1 << 20 is 1048576. The example's key-01.bin is good
    // and comes first in the order, so the check cannot stop at the first key it finds in order.
    QTest::newRow("key files over 64 KiB waiting")
        << QJsonObject() << Files{{"keys/key-02.bin", QByteArray(65537, 'k')}, {"keys/key-09.bin", QByteArray(1 << 20, 'k')}}
        << QStringList{"the key file <line>/keys/key-02.bin is 65537 bytes; an HDCP key file is at most 65536 bytes",
                       "the key file <line>/keys/key-09.bin is 1048576 bytes"};
    // The limit is part of what is allowed, which together with 65537 above fixes it to the byte.
    QTest::newRow("a key file of exactly 64 KiB") << QJsonObject() << Files{{"keys/key-02.bin", QByteArray(65536, 'k')}}
                                                  << QStringList();
    // The folder of the record is not made on the way: the problem is reported, and the comparison
    // of the trees shows that no logs folder has appeared.
    QTest::newRow("record in a folder not there")
        << QJsonObject{{"log", "logs/record.jsonl"}} << Files()
        << QStringList{"the record <line>/logs/record.jsonl cannot be written"};
    QTest::newRow("record a folder") << QJsonObject{{"log", "logs"}} << Files{{"logs", kFolder}}
                                     << QStringList{"the record <line>/logs cannot be written"};
    // Six files and six problems. As with the JSON, a bad file must not keep the ones after it
    // from being checked.
    QTest::newRow("a problem with every file")
        << QJsonObject{{"mcu_image", "none.bin"},
                       {"capture_image", "lx20a.img"},
                       {"edid", QJsonObject{{"2", "bad.bin"}}},
                       {"serial", serialOf("ST40-", 8, "none.txt")},
                       {"hdcp_keys", "none"},
                       {"log", "none/record.jsonl"}}
        << Files{{"lx20a.img", sample(QStringLiteral("capture_LX-20A_V2.02.0001.img"))}, {"bad.bin", badSum}}
        << QStringList{"the MCU image", "is not an image for LX-40", "EDID for slot 2", "the serial counter",
                       "the key folder", "the record"};
    // The JSON and the files both: the JSON's problems do not hide the files'.
    QTest::newRow("problems in the JSON and on disk")
        << QJsonObject{{"reboot", "yes"}, {"mcu_image", "none.bin"}} << Files()
        << QStringList{"\"reboot\" must be true or false", "the MCU image"};
}

void TestStationPlan::filesThePlanNames()
{
    QFETCH(QJsonObject, changes);
    QFETCH(Files, files);
    QFETCH(QStringList, problems);
    // The changes go into the plan and the files onto the disk, so either side alone can make a
    // row.
    const QString path = writeLine(with(fullPlan(), changes), files);
    const QStringList before = tree(m_line->path());
    const PlanReading reading = station::readStationPlan(path);
    COMPARE_PROBLEMS(reading.problems, onTheLine(problems));
    // Asked for good and bad lines alike: a check that fails half way must leave as little behind
    // as one that succeeds.
    QCOMPARE(tree(m_line->path()), before);
}

void TestStationPlan::foldersThatRefuseNewFiles_data()
{
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<Files>("files");
    QTest::addColumn<QStringList>("problems");

    // The counter is replaced whole (a new file, then a rename), so its
    // folder must take a new file; a station that found out only at the
    // serial step would have burnt the unit's key first.
    QTest::newRow("the counter's folder")
        << QJsonObject{{"serial", serialOf("ST40-", 8, "sealed/counter.txt")}} << Files{{"sealed/counter.txt", "41\n"}}
        << QStringList{"the serial counter <line>/sealed/counter.txt cannot be written"};
    // With no record yet, the first line written has to make the file, and that is what the folder
    // refuses.
    QTest::newRow("the record's folder, no record yet")
        << QJsonObject{{"log", "sealed/record.jsonl"}} << Files{{"sealed", kFolder}}
        << QStringList{"the record <line>/sealed/record.jsonl cannot be written"};
    // Appending to a record that is there makes no new file.
    QTest::newRow("the record's folder, the record there")
        << QJsonObject{{"log", "sealed/record.jsonl"}} << Files{{"sealed/record.jsonl", "{}\n"}} << QStringList();
}

void TestStationPlan::foldersThatRefuseNewFiles()
{
    QFETCH(QJsonObject, changes);
    QFETCH(Files, files);
    QFETCH(QStringList, problems);
    const QString path = writeLine(with(fullPlan(), changes), files);
    // All rows put their file or folder under this one name; a row with another name would seal a
    // folder that plays no part in it.
    const QString folder = linePath(QStringLiteral("sealed"));
    // Read before the folder is sealed and compared after the seal has ended, so the seal cannot
    // influence either listing.
    const QStringList before = tree(folder);
    // Declared outside the block because it is judged after the seal has ended.
    PlanReading reading;
    {
        // The guard lives for this block alone: the seal is meant for the reading, and not for the
        // comparison or the removal of the folder that come later.
        SealedFolder sealed(folder);
        // Where a folder cannot be made to refuse new files, the row would prove nothing, so it is
        // skipped and not counted as passed.
        if (!sealed.seal())
            QSKIP("cannot make a folder refuse new files here");
        reading = station::readStationPlan(path);
    }
    COMPARE_PROBLEMS(reading.problems, onTheLine(problems));
    QCOMPARE(tree(folder), before);
}

void TestStationPlan::planFileThatCannotBeRead_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("problem");
    QTest::newRow("missing") << "missing" << "cannot open the plan";
    QTest::newRow("a folder") << "folder" << "cannot open the plan";
    // An open that succeeds does not mean the bytes can be had. This has a message of its own, so
    // that a failed read is not taken for an empty plan and reported as "not JSON".
    QTest::newRow("a read that fails after a good open") << "unreadable" << "cannot read the plan";
}

void TestStationPlan::planFileThatCannotBeRead()
{
    QFETCH(QString, which);
    QFETCH(QString, problem);
    // For the row "missing" nothing more is done: init() made an empty folder, so there is no file
    // at this path.
    QString path = linePath(QStringLiteral("plan.json"));
    if (which == QLatin1String("folder")) {
        // Makes a folder with the name plan.json, so the path exists but is no file.
        QVERIFY(QDir().mkpath(path));
    } else if (which == QLatin1String("unreadable")) {
        // The path is replaced by that of a file outside the line's folder; where there is none of
        // that kind, the name is empty and the row is skipped.
        path = unreadableFile();
        if (path.isEmpty())
            QSKIP("no file here fails to read after a good open");
    }
    const PlanReading reading = station::readStationPlan(path);
    // The path has to be in the message, right after the words, and no second problem may follow:
    // without a text there is nothing to say about keys.
    COMPARE_PROBLEMS(reading.problems, QStringList{problem + QLatin1Char(' ') + path});
    // About no key: the plan as a whole.
    QCOMPARE(keysOf(reading.problems), QStringList{QStringLiteral("/")});
}

void TestStationPlan::relativePlanPathFromTheWorkingFolder()
{
    // The files sit beside the plan in line/, and a decoy of the counter in
    // the working folder: the plan's own folder decides.
    const QString lineFolder = linePath(QStringLiteral("line"));
    QVERIFY(QDir().mkpath(lineFolder));
    QVERIFY(putFile(QDir(lineFolder).filePath(QStringLiteral("counter.txt")), "7\n"));
    QVERIFY(putFile(QDir(lineFolder).filePath(QStringLiteral("plan.json")),
                      json(with(minimalPlan(), {{"serial", serialOf("ST40-", 8, "counter.txt")}}))));
    // If the counter were looked for in the working folder, this text would be refused as a number
    // and turn up as a problem. The good counter in line/ holds 7.
    QVERIFY(putFile(linePath(QStringLiteral("counter.txt")), "not a number\n"));

    // The working folder belongs to the whole process. It is put back before the result is judged,
    // because a check that fails leaves the function, and the tests after it would then run in a
    // folder that cleanup() has removed.
    const QString working = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_line->path()));
    const PlanReading reading = station::readStationPlan(QStringLiteral("line/plan.json"));
    QVERIFY(QDir::setCurrent(working));
    QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join(QLatin1Char('\n'))));
    // The plan was named by a relative path, but its folder is expected as an absolute one. The
    // paths made from it therefore still hold after the working folder has changed again, as it
    // has here.
    QCOMPARE(reading.plan.planDirectory, lineFolder);
    QCOMPARE(reading.plan.serial->counter, QDir(lineFolder).filePath(QStringLiteral("counter.txt")));
    QCOMPARE(reading.plan.log, QDir(lineFolder).filePath(QStringLiteral("record.jsonl")));
}

// ---- Keys, counter, serial numbers --------------------------------------------------

void TestStationPlan::waitingKeysInNameOrder()
{
    // The files are made out of order, so the order of the result cannot come from the order of
    // writing. All numbers have two digits, which makes the order of the names that of the numbers
    // as well.
    const QString keys = linePath(QStringLiteral("keys"));
    for (const char *name : {"key-10.bin", "key-02.bin", "key-01.bin", "used/key-00.bin", "failed/key-03.bin",
                             "claimed/key-04.bin"})
        QVERIFY(putFile(QDir(keys).filePath(QLatin1String(name)), "key"));
    // The result holds names without the folder. Files in used, failed and claimed are not among
    // them, so the reading does not go down into subfolders.
    QCOMPARE(station::waitingKeys(keys), (QStringList{"key-01.bin", "key-02.bin", "key-10.bin"}));
    // A folder that is not there gives an empty list and no error. That it is missing is for the
    // check of the plan to say.
    QCOMPARE(station::waitingKeys(linePath(QStringLiteral("no-keys"))), QStringList());
}

void TestStationPlan::serialCounter_data()
{
    QTest::addColumn<QByteArray>("text"); // the counter file's bytes; "<none>" for no file
    // -1 can stand for "refused" because a counter is not allowed to be negative, so no row needs
    // it as a number.
    QTest::addColumn<qint64>("number");   // -1: refused
    QTest::addColumn<QString>("error");

    QTest::newRow("a number and a newline") << QByteArray("41\n") << qint64(41) << QString();
    QTest::newRow("no newline") << QByteArray("41") << qint64(41) << QString();
    // Blanks and line ends around the number do not count, so a file saved by an editor on Windows
    // still reads as 41.
    QTest::newRow("blanks and CR LF around it") << QByteArray("  41 \r\n") << qint64(41) << QString();
    QTest::newRow("zero") << QByteArray("0\n") << qint64(0) << QString();
    // Read as decimal whatever it starts with: the zeros do not make it octal.
    QTest::newRow("leading zeros") << QByteArray("000041\n") << qint64(41) << QString();
    // Twelve digits are the most that is taken. The refused 1000000000000 further down is the very
    // next number.
    QTest::newRow("twelve digits") << QByteArray("999999999999\n") << qint64(999999999999LL) << QString();

    const QString notANumber = QStringLiteral("must hold the next number, in decimal");
    QTest::newRow("no file") << QByteArray("<none>") << qint64(-1) << QStringLiteral("cannot be read");
    QTest::newRow("empty") << QByteArray() << qint64(-1) << notANumber;
    // A file with nothing but blanks is no number. Read as 0, it would start the serial numbers
    // again from the beginning.
    QTest::newRow("only a newline") << QByteArray("\n") << qint64(-1) << notANumber;
    QTest::newRow("a word") << QByteArray("forty-one\n") << qint64(-1) << notANumber;
    QTest::newRow("negative") << QByteArray("-5\n") << qint64(-1) << notANumber;
    // The usual conversions of text to a number take a leading plus or minus, so digits have to be
    // asked for explicitly.
    QTest::newRow("a plus sign") << QByteArray("+5\n") << qint64(-1) << notANumber;
    QTest::newRow("a fraction") << QByteArray("41.5\n") << qint64(-1) << notANumber;
    QTest::newRow("an exponent") << QByteArray("4e1\n") << qint64(-1) << notANumber;
    QTest::newRow("hex") << QByteArray("0x29\n") << qint64(-1) << notANumber;
    // The first of two numbers must not be taken and the rest dropped: which one is the next
    // cannot be known.
    QTest::newRow("two numbers") << QByteArray("41 42\n") << qint64(-1) << notANumber;
    QTest::newRow("two lines") << QByteArray("41\n42\n") << qint64(-1) << notANumber;
    QTest::newRow("thirteen digits") << QByteArray("1000000000000\n") << qint64(-1) << notANumber;
    // Too long for a qint64. It must be refused like any other text and not wrap round or stop at
    // the largest value.
    QTest::newRow("a number past 64 bits") << QByteArray("99999999999999999999999\n") << qint64(-1) << notANumber;
}

void TestStationPlan::serialCounter()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, number);
    QFETCH(QString, error);
    const QString path = linePath(QStringLiteral("counter.txt"));
    if (text != "<none>")
        QVERIFY(putFile(path, text));
    // A text that no message contains: if a refusal left it in place, the search for the path in
    // it would fail.
    QString why = QStringLiteral("<untouched>");
    const std::optional<qint64> read = station::readSerialCounter(path, &why);
    if (number >= 0) {
        QVERIFY2(read.has_value(), qPrintable(why));
        QCOMPARE(*read, number);
    } else {
        // The number goes into the failure message, to show what was made of a text that should
        // have been refused.
        QVERIFY2(!read.has_value(), qPrintable(QString::number(read.value_or(-1))));
        // The path too: the operator has to find the file.
        QVERIFY2(why.contains(path) && why.contains(error), qPrintable(why));
    }
}

void TestStationPlan::serialNumberText_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("width");
    QTest::addColumn<qint64>("number");
    QTest::addColumn<QString>("text");

    // The number is filled with zeros on the left up to the width: 41 in 8 digits is 00000041,
    // after the prefix.
    QTest::newRow("the line's example") << "ST40-" << 8 << qint64(41) << "ST40-00000041";
    QTest::newRow("zero") << "ST40-" << 8 << qint64(0) << "ST40-00000000";
    QTest::newRow("every digit used") << "ST40-" << 8 << qint64(99999999) << "ST40-99999999";
    QTest::newRow("one digit") << "A" << 1 << qint64(7) << "A7";
    QTest::newRow("sixteen characters") << "ST40-" << 11 << qint64(123) << "ST40-00000000123";
}

void TestStationPlan::serialNumberText()
{
    QFETCH(QString, prefix);
    QFETCH(int, width);
    QFETCH(qint64, number);
    QFETCH(QString, text);
    // The last member is left empty: the text is made from the prefix, the width and the number,
    // with no file involved.
    QCOMPARE(station::serialNumberText(SerialPlan{prefix, width, QString()}, number), text);
}

void TestStationPlan::serialNumbersNeverCollide()
{
    // Two numbers, one text would be one serial number given twice; a number
    // wider than the digits must not be cut to fit.
    const SerialPlan serial{QStringLiteral("ST40-"), 2, QString()};
    std::set<QString> seen;
    // insert() gives false in its second part when the text is already there, which names the
    // number that brought the repeat.
    for (qint64 number : {0, 1, 9, 10, 99, 100, 101, 199, 1000})
        QVERIFY2(seen.insert(station::serialNumberText(serial, number)).second, qPrintable(QString::number(number)));
}

void TestStationPlan::wrongLimitsArePlanErrors_data()
{
    // A QJsonValue and not an object, so that "checks" itself can have the wrong type.
    QTest::addColumn<QJsonValue>("checks");
    QTest::addColumn<QStringList>("problems");
    auto row = [](const char *name, const QJsonValue &checks, const QStringList &problems) {
        QTest::newRow(name) << checks << problems;
    };
    // One message for every number that is not well given: a wrong type, a list of the wrong
    // length, or a range with its ends swapped.
    const QString numberOrRange = QStringLiteral("must be a number or a list of two numbers");
    row("not an object", QJsonArray{1}, {"\"checks\" must be an object"});
    row("a group not an object", QJsonObject{{"rx", 1920}}, {"\"checks.rx\" must be an object"});
    row("an unknown group", QJsonObject{{"video", QJsonObject{{"width", 1920}}}}, {"video.width cannot be measured"});
    row("an unknown name", QJsonObject{{"rx", QJsonObject{{"v_freq", 60}}}}, {"rx.v_freq cannot be measured"});
    // h_active is a measurement, but of "rx". A name counts only together with its group.
    row("a name of another group", QJsonObject{{"uvc", QJsonObject{{"h_active", 1920}}}},
        {"uvc.h_active cannot be measured"});
    row("a text for a number", QJsonObject{{"uvc", QJsonObject{{"width", "1920"}}}}, {"uvc.width " + numberOrRange});
    row("a boolean", QJsonObject{{"audio", QJsonObject{{"sample_rate_hz", true}}}},
        {"audio.sample_rate_hz " + numberOrRange});
    // A single number is written without a list; a list of one is not taken to mean the same.
    row("a list of one", QJsonObject{{"rx", QJsonObject{{"v_freq_hz", QJsonArray{60}}}}}, {"rx.v_freq_hz " + numberOrRange});
    row("a list of three", QJsonObject{{"rx", QJsonObject{{"v_freq_hz", QJsonArray{59, 60, 61}}}}},
        {"rx.v_freq_hz " + numberOrRange});
    row("a list with a text", QJsonObject{{"rx", QJsonObject{{"v_freq_hz", QJsonArray{59.5, "60.5"}}}}},
        {"rx.v_freq_hz " + numberOrRange});
    // With the low end at 60.5 and the high end at 59.5 no measurement could ever pass, so the
    // plan is refused rather than every unit.
    row("a range upside down", QJsonObject{{"uvc", QJsonObject{{"fps", QJsonArray{60.5, 59.5}}}}},
        {"uvc.fps " + numberOrRange});
    row("a number for a text", QJsonObject{{"rx", QJsonObject{{"scan", 0}}}}, {"rx.scan must be one of the texts"});
    // The message lists the texts that are allowed, so the plan can be put right from the message
    // alone.
    row("a text not in the table", QJsonObject{{"rx", QJsonObject{{"scan", "interlaced"}}}},
        {"rx.scan must be one of the texts progressive, interlace"});
    // Texts are compared with their case: "YUYV" is taken in limitsOfEachKind(), "yuyv" is not.
    row("a text in another case", QJsonObject{{"uvc", QJsonObject{{"format", "yuyv"}}}},
        {"uvc.format must be one of the texts"});
    // Wrong limits in two groups and several in one: all four are listed. The order given here
    // does not matter, as unmatchedProblems() does not look at it.
    row("every wrong limit of a plan",
        QJsonObject{{"rx", QJsonObject{{"h_active", "x"}, {"scan", "p"}, {"nothing", 1}}},
                    {"audio", QJsonObject{{"sample_rate_hz", QJsonArray{48000}}}}},
        {"rx.h_active " + numberOrRange, "rx.scan must be", "rx.nothing cannot be measured",
         "audio.sample_rate_hz " + numberOrRange});
}

void TestStationPlan::wrongLimitsArePlanErrors()
{
    QFETCH(QJsonValue, checks);
    QFETCH(QStringList, problems);
    // Built on the minimal plan, which has no problem of its own, so all that is listed comes from
    // "checks".
    const PlanReading reading = station::parseStationPlan(json(with(minimalPlan(), {{"checks", checks}})), "/line");
    COMPARE_PROBLEMS(reading.problems, problems);
}

void TestStationPlan::limitsOfEachKind()
{
    // One limit of every kind: a single number, a range and a text. The same name can exist in two
    // groups: "format" is a limit of "uvc" and of "audio", with different texts.
    const QJsonObject checks{
        {"rx", QJsonObject{{"h_active", 1920}, {"v_freq_hz", QJsonArray{59.5, 60.5}}, {"hdmi_mode", "HDMI 1.4/2.0"}}},
        {"uvc", QJsonObject{{"format", "YUYV"}}},
        {"audio", QJsonObject{{"sample_rate_hz", 44100}, {"format", "PCM"}}}};
    const PlanReading reading = station::parseStationPlan(json(with(minimalPlan(), {{"checks", checks}})), "/line");
    QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join('\n')));
    QStringList shown;
    for (const station::Limit &l : reading.plan.checks) {
        // An exact limit has its number in `low`, a range uses `low` and `high`, and a text limit
        // has `text`. Which members mean something depends on the kind, so a new kind needs a case
        // here or it goes missing from `shown`.
        switch (l.kind) {
        case station::Limit::Kind::Exact: shown << QStringLiteral("%1 = %2").arg(l.name).arg(l.low); break;
        case station::Limit::Kind::Range: shown << QStringLiteral("%1 in %2..%3").arg(l.name).arg(l.low).arg(l.high); break;
        case station::Limit::Kind::Text: shown << QStringLiteral("%1 is %2").arg(l.name, l.text); break;
        }
    }
    // Sorted so that the test does not depend on the order in which the plan keeps its limits.
    shown.sort();
    QCOMPARE(shown, (QStringList{"audio.format is PCM", "audio.sample_rate_hz = 44100", "rx.h_active = 1920",
                                 "rx.hdmi_mode is HDMI 1.4/2.0", "rx.v_freq_hz in 59.5..60.5", "uvc.format is YUYV"}));
    // Without "checks" the step has nothing to measure.
    QVERIFY(station::parseStationPlan(json(minimalPlan()), "/line").plan.checks.empty());
}

// Each listed name is one a plan may limit, and the names the line asks for
// are among them.
void TestStationPlan::everyMeasurableNameIsListed()
{
    const QStringList listed = station::measurableNames();
    QStringList names;
    // A line of the listing starts with the name, "group.key", up to the first blank; what follows
    // describes the value.
    for (const QString &line : listed)
        names << line.section(QLatin1Char(' '), 0, 0);
    // These names are written out, so one that is dropped or renamed fails here. The loop below
    // could not notice that, as it goes by the listing itself.
    for (const char *wanted : {"rx.h_active", "rx.v_active", "rx.h_total", "rx.v_total", "rx.v_freq_hz", "rx.scan",
                               "rx.hdmi_mode", "rx.colour_space", "uvc.width", "uvc.height", "uvc.fps", "uvc.format",
                               "audio.sample_rate_hz", "audio.format"})
        QVERIFY2(names.contains(QLatin1String(wanted)), wanted);
    // From a line such as "rx.scan text: progressive, interlace" this makes the plan {"rx":
    // {"scan": "progressive"}}: the name is split at its first dot, and the value is what stands
    // between " text: " and the first comma. A change to the layout of the listing has to be
    // followed here.
    for (int i = 0; i < listed.size(); ++i) {
        const QString group = names[i].section('.', 0, 0);
        const QString key = names[i].section('.', 1);
        // A text measurement takes the first text it lists; a number one takes 1.
        const QJsonValue limit = listed[i].contains(QStringLiteral(" text: "))
                                     ? QJsonValue(listed[i].section(QStringLiteral(" text: "), 1).section(QStringLiteral(", "), 0, 0))
                                     : QJsonValue(1);
        // The name goes back into a plan, so the listing and the parser are held together: a name
        // that is offered but refused makes the test fail with that line.
        const QJsonObject checks{{group, QJsonObject{{key, limit}}}};
        const PlanReading reading = station::parseStationPlan(json(with(minimalPlan(), {{"checks", checks}})), "/line");
        QVERIFY2(reading.problems.isEmpty(), qPrintable(listed[i] + ": " + reading.problemTexts().join('\n')));
    }
}

// ---- How a unit starts, and the board's scan ---------------------------------------

void TestStationPlan::startAndScan_data()
{
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<QStringList>("problems"); // empty: the plan is good
    // This column and the next are looked at for good plans only; a refused row just fills them.
    QTest::addColumn<bool>("autoStart");
    // An empty label means that the plan is expected to have no scan at all.
    QTest::addColumn<QString>("label");

    const QJsonObject boardId{{"label", "Board ID"}, {"pattern", "^[A-Z0-9-]{6,20}$"}};
    // The default is the careful one: without "start", nothing begins by itself.
    QTest::newRow("neither: a key starts each unit, no scan") << QJsonObject() << QStringList() << false << QString();
    QTest::newRow("start auto") << QJsonObject{{"start", "auto"}} << QStringList() << true << QString();
    QTest::newRow("start key") << QJsonObject{{"start", "key"}} << QStringList() << false << QString();
    QTest::newRow("a scan, its label trimmed")
        << QJsonObject{{"scan", QJsonObject{{"label", " Board ID "}, {"pattern", "[0-9]+"}}}} << QStringList() << false
        << QStringLiteral("Board ID");
    QTest::newRow("auto with a scan") << QJsonObject{{"start", "auto"}, {"scan", boardId}} << QStringList() << true
                                      << QStringLiteral("Board ID");

    QTest::newRow("start by a word of its own") << QJsonObject{{"start", "automatic"}}
                                                << QStringList{"\"start\" must be \"key\" or \"auto\""} << false << QString();
    QTest::newRow("start as true") << QJsonObject{{"start", true}} << QStringList{"\"start\" must be"} << false << QString();
    QTest::newRow("scan as one text") << QJsonObject{{"scan", "Board ID"}} << QStringList{"\"scan\" must have a \"label\""}
                                      << false << QString();
    QTest::newRow("scan without a pattern") << QJsonObject{{"scan", QJsonObject{{"label", "Board ID"}}}}
                                            << QStringList{"\"scan\" must have"} << false << QString();
    // The label is trimmed before it is judged, so two blanks are the same as no label.
    QTest::newRow("scan with a blank label") << QJsonObject{{"scan", QJsonObject{{"label", "  "}, {"pattern", "x"}}}}
                                             << QStringList{"\"scan\" must have"} << false << QString();
    QTest::newRow("scan pattern a number") << QJsonObject{{"scan", QJsonObject{{"label", "Board ID"}, {"pattern", 6}}}}
                                           << QStringList{"\"scan\" must have"} << false << QString();
    // The pattern is tried when the plan is read, not at the first scan. "^[A-Z" is 5 characters
    // long and its bracket is still open at the end, hence offset 5. The words after the colon
    // come from the regular expression library and can change with it.
    QTest::newRow("scan pattern that is no regular expression")
        << QJsonObject{{"scan", QJsonObject{{"label", "Board ID"}, {"pattern", "^[A-Z"}}}}
        << QStringList{"\"scan.pattern\" is not a regular expression: missing terminating ] for character class at offset 5"}
        << false << QString();
    // The good label and pattern do not excuse the extra member; the unknown key is reported with
    // its path, "scan.prompt".
    QTest::newRow("unknown key in scan")
        << QJsonObject{{"scan", QJsonObject{{"label", "Board ID"}, {"pattern", "x"}, {"prompt", "Scan"}}}}
        << QStringList{"unknown key \"scan.prompt\""} << false << QString();
}

void TestStationPlan::startAndScan()
{
    QFETCH(QJsonObject, changes);
    QFETCH(QStringList, problems);
    QFETCH(bool, autoStart);
    QFETCH(QString, label);
    const PlanReading reading = station::parseStationPlan(json(with(minimalPlan(), changes)), "/line");
    COMPARE_PROBLEMS(reading.problems, problems);
    // A plan with problems is not to be used, so nothing is asked of its start or its scan.
    if (!problems.isEmpty())
        return;
    // Compared as a bool: the table says only whether the start is automatic, and the key start is
    // whatever is not.
    QCOMPARE(reading.plan.start == station::StartMode::Auto, autoStart);
    QCOMPARE(reading.plan.scan.has_value(), !label.isEmpty());
    if (reading.plan.scan)
        QCOMPARE(reading.plan.scan->label, label);
}

void TestStationPlan::scansCheckedAgainstThePattern_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("scanned");
    QTest::addColumn<QString>("problem"); // empty: taken

    // Between 6 and 20 capitals, digits or hyphens. "AB-1234" has 7 and fits; "AB-12" has 5 and is
    // refused in the row for that.
    const QString boardId = QStringLiteral("^[A-Z0-9-]{6,20}$");
    QTest::newRow("a board's label") << boardId << "AB-1234" << QString();
    // A scanner may send a carriage return or a tab around the label.
    QTest::newRow("blanks around it are not part of it") << boardId << " AB-1234\r\n" << QString();
    // The whole message once, with the pattern in it; the rows after it give only the beginning.
    QTest::newRow("too short for the pattern")
        << boardId << "AB-12" << "\"AB-12\" is not a Board ID: it does not match ^[A-Z0-9-]{6,20}$";
    QTest::newRow("lower case") << boardId << "ab-1234" << "\"ab-1234\" is not a Board ID";
    // An empty scan has its own message. Telling the operator that nothing matches the pattern
    // would not say that the scanner gave nothing.
    QTest::newRow("nothing scanned") << boardId << "" << "nothing was scanned: scan the Board ID";
    QTest::newRow("only blanks") << boardId << "  \t" << "nothing was scanned";
    // Without ^ and $ the whole scan must still match, not a part of it.
    QTest::newRow("unanchored pattern, a label that only contains a match")
        << "[0-9]{4}" << "xx1234yy" << "\"xx1234yy\" is not a Board ID";
    QTest::newRow("unanchored pattern, a whole match") << "[0-9]{4}" << "1234" << QString();
    // The pattern ".*" would take this text, so the refusal has to come from a separate check. The
    // literal is in two pieces because \x1b would otherwise take the digits 1234 into the escape.
    // In the message a "?" stands for the character that cannot be shown.
    QTest::newRow("a control character inside")
        << ".*" << "AB\x1b" "1234" << "the Board ID \"AB?1234\" holds a control character (U+001b)";
    // The pattern sets no limit here, so the length is checked on its own. The message spells out
    // 129 and 128, which also ties kScanMaxLength to 128: changing the constant makes this row
    // fail.
    QTest::newRow("longer than any label") << ".*" << QString(station::kScanMaxLength + 1, QLatin1Char('A'))
                                           << "the Board ID is 129 characters long; a scan is at most 128";
    QTest::newRow("as long as a label may be") << ".*" << QString(station::kScanMaxLength, QLatin1Char('A')) << QString();
}

void TestStationPlan::scansCheckedAgainstThePattern()
{
    QFETCH(QString, pattern);
    QFETCH(QString, scanned);
    QFETCH(QString, problem);
    // The label is fixed because the expected messages quote it. scanProblem() gives an empty text
    // for a scan that is taken.
    const QString why = station::scanProblem(station::ScanPlan{QStringLiteral("Board ID"), pattern, {}}, scanned);
    if (problem.isEmpty())
        QVERIFY2(why.isEmpty(), qPrintable(why));
    else
        QVERIFY2(why.startsWith(problem), qPrintable(why));
}

// ---- Each problem's key -------------------------------------------------------------

void TestStationPlan::problemsNameTheirKey_data()
{
    QTest::addColumn<QByteArray>("plan");
    // The full list is compared, including its order, so a row must name every problem its plan
    // has.
    QTest::addColumn<QStringList>("keys"); // as keysOf() shows them, in the order listed

    const QJsonObject good = fullPlan();
    // The line's example on a database store, which keeps the counter and the keys.
    const QJsonObject onAStore = with(good, {{"store", "sqlite:line.db"},
                                             {"hdcp_keys", QJsonValue::Null},
                                             {"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}}}});
    auto row = [](const char *name, const QByteArray &plan, const QStringList &keys) {
        QTest::newRow(name) << plan << keys;
    };
    // Takes the plan to start from, as the rows here use two: the example with files and the one
    // on a store.
    auto changed = [](const QJsonObject &plan, const QJsonObject &changes) { return json(with(plan, changes)); };
    const QJsonValue none = QJsonValue::Undefined;

    row("not JSON", "{\"model\": \"LX-40\",", {"/"});
    row("an array", "[]", {"/"});
    // The order is that in which the plan is read, which differs from the alphabetical order of a
    // QJsonObject.
    row("an empty object", "{}", {"model/", "expect/", "log/"});
    // Unknown keys first, then every key in the order the plan is read.
    row("a problem in every key, in order",
        "{\"zzz\": 1, \"scan\": 1, \"start\": 1, \"checks\": 1, \"log\": \"\", \"reboot\": \"no\", \"hdcp_keys\": \"k\", "
        "\"serial\": 1, \"store\": \"\", \"default_slot\": 9, \"edid_mode\": 9, \"edid\": 1, \"expect\": 1, "
        "\"capture_image\": 1, \"mcu_image\": \"\", \"model\": 1}",
        {"zzz/", "model/", "mcu_image/", "capture_image/", "expect/", "edid/", "edid_mode/", "default_slot/", "store/",
         "serial/", "hdcp_keys/", "reboot/", "log/", "checks/", "start/", "scan/"});
    row("an unknown key", changed(good, {{"stage", "A"}}), {"stage/"});
    // A dot in a key's name is part of the name: this is no member of "checks".
    row("an unknown key with a dot", changed(good, {{"checks.rx", QJsonObject{}}}), {"checks.rx/"});
    row("an unknown model", changed(good, {{"model", "LX-99"}}), {"model/"});
    row("a path of the wrong type", changed(good, {{"capture_image", 5}}), {"capture_image/"});
    // Within "expect" it is the same as for the plan as a whole: the unknown member first, then
    // those that are known, in a fixed order.
    row("the members of expect",
        changed(good, {{"expect", QJsonObject{{"main", "1.3"}, {"capture", ""}, {"mcu", "v1.3"}}}}),
        {"expect/mcu", "expect/main", "expect/capture"});
    // The two are wrong in different ways, slot 2 by its file and slot 7 by its number, but the
    // member is the slot in both cases.
    row("EDID slots", changed(good, {{"edid", QJsonObject{{"2", 5}, {"7", "edid_256.bin"}}}}), {"edid/2", "edid/7"});
    row("a whole number out of its range", changed(good, {{"default_slot", 9}}), {"default_slot/"});
    // A counter that is absent leaves the shape of "serial" incomplete, so the problem belongs to
    // the key as a whole and names no member.
    row("serial without its counter", changed(good, {{"serial", serialOf("ST40-", 8, none)}}), {"serial/"});
    row("serial prefix", changed(good, {{"serial", serialOf("ST\t", 8, "c.txt")}}), {"serial/prefix"});
    row("serial width", changed(good, {{"serial", serialOf("ST40-", 0, "c.txt")}}), {"serial/width"});
    // The member "first" belongs to a store. Without one the next number comes from the counter
    // file, and two sources for it could disagree.
    row("serial first without a store",
        changed(good, {{"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "c.txt"}, {"first", 5}}}}),
        {"serial/first"});
    // The reverse of the row before: the store keeps the next number and the keys, so a counter
    // file and a key folder are refused, each under its own key.
    row("a counter and a key folder on a store",
        changed(onAStore, {{"serial", serialOf("ST40-", 8, "c.txt")}, {"hdcp_keys", "keys/"}}),
        {"serial/counter", "hdcp_keys/"});
    // 0 is refused as a first number here, although a counter file may hold 0.
    row("serial first out of its range on a store",
        changed(onAStore, {{"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 2}, {"first", 0}}}}), {"serial/first"});
    // 100 needs three digits and the width is 2. The same mistake in a counter file can be seen
    // only on disk; here the JSON alone shows it.
    row("serial first wider than its digits on a store",
        changed(onAStore, {{"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 2}, {"first", 100}}}}),
        {"serial/first"});
    row("a store that is none", changed(onAStore, {{"store", "mysql:line"}}), {"store/"});
    row("checks not an object", changed(good, {{"checks", 1}}), {"checks/"});
    // The member holds the group and the name, "rx.scan", while a group that is wrong as a whole
    // has just "uvc". The names come sorted, as a QJsonObject gives them, and not as written:
    // "scan" before "v_freq".
    row("the groups and limits of checks",
        changed(good, {{"checks", QJsonObject{{"rx", QJsonObject{{"v_freq", 60}, {"scan", 0}}}, {"uvc", 1}}}}),
        {"checks/rx.scan", "checks/rx.v_freq", "checks/uvc"});
    row("start", changed(good, {{"start", "now"}}), {"start/"});
    row("the members of scan",
        changed(good, {{"scan", QJsonObject{{"label", "Board ID"}, {"pattern", "("}, {"prompt", "Scan"}}}}),
        {"scan/prompt", "scan/pattern"});
}

void TestStationPlan::problemsNameTheirKey()
{
    QFETCH(QByteArray, plan);
    QFETCH(QStringList, keys);
    const PlanReading reading = station::parseStationPlan(plan, QStringLiteral("/line"));
    // Compared before the texts are looked at, since keysUnspoken() relies on the keys being the
    // right ones.
    QCOMPARE(keysOf(reading.problems), keys);
    const QString unspoken = keysUnspoken(reading.problems);
    QVERIFY2(unspoken.isEmpty(), qPrintable(unspoken));
}

void TestStationPlan::fileProblemsNameTheirKey_data()
{
    QTest::addColumn<QJsonObject>("changes"); // to the line's example
    QTest::addColumn<Files>("files");         // beside the example's own
    QTest::addColumn<QStringList>("keys");
    auto row = [](const char *name, const QJsonObject &changes, const Files &files, const QStringList &keys) {
        QTest::newRow(name) << changes << files << keys;
    };
    // Made once under a short name, so the row that needs it stays readable; writeLine() puts it
    // beside the example's own capture image.
    const Files otherModel{{"lx20a.img", sample(QStringLiteral("capture_LX-20A_V2.02.0001.img"))}};

    row("an image not there", {{"mcu_image", "none.bin"}}, {}, {"mcu_image/"});
    row("an image of the other model", {{"capture_image", "lx20a.img"}}, otherModel, {"capture_image/"});
    // The good slot 2 is there to show that the member is the slot of the file that is missing,
    // and not simply the first one.
    row("an EDID file not there", {{"edid", QJsonObject{{"2", "edid_256.bin"}, {"3", "none.bin"}}}}, {}, {"edid/3"});
    // The number is wrong for the width, but the problem is put under the counter: that is the
    // file the operator has to look at.
    row("a counter past its width", {{"serial", serialOf("ST40-", 2, "serial-counter.txt")}},
        {{"serial-counter.txt", "100\n"}}, {"serial/counter"});
    row("a key folder not there", {{"hdcp_keys", "none"}}, {}, {"hdcp_keys/"});
    // A key file has no key of its own in the plan, so its problem goes under the folder; the text
    // names the file.
    row("a key file too large", {}, {{"keys/key-02.bin", QByteArray(65537, 'k')}}, {"hdcp_keys/"});
    row("a record in a folder not there", {{"log", "none/record.jsonl"}}, {}, {"log/"});
    // The plan is correct as JSON, and what is missing is the database. Reading the plan must
    // report it and not create it.
    row("a store nobody made",
        {{"store", "sqlite:line.db"},
         {"hdcp_keys", QJsonValue::Null},
         {"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}}}},
        {}, {"store/"});
    // The files' problems follow the JSON's, each under its own key.
    row("the JSON's and the files'", {{"reboot", "yes"}, {"mcu_image", "none.bin"}, {"log", "none/record.jsonl"}}, {},
        {"reboot/", "mcu_image/", "log/"});
}

void TestStationPlan::fileProblemsNameTheirKey()
{
    QFETCH(QJsonObject, changes);
    QFETCH(Files, files);
    QFETCH(QStringList, keys);
    const PlanReading reading = station::readStationPlan(writeLine(with(fullPlan(), changes), files));
    // Compared inside QVERIFY2 rather than with QCOMPARE, so that a failure prints the full text
    // of all problems and not two lists of keys.
    QVERIFY2(keysOf(reading.problems) == keys, qPrintable(reading.problemTexts().join(QLatin1Char('\n'))));
}

void TestStationPlan::simulatedDeviceRefusal_data()
{
    QTest::addColumn<QJsonObject>("changes"); // to the minimal plan
    // Given by hand, so both answers can be tested without loading any library.
    QTest::addColumn<bool>("simulated");      // the SDK library is the simulated device
    QTest::addColumn<bool>("refused");
    const QJsonObject counter{{"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "c.txt"}}}};
    const QJsonObject keys{{"hdcp_keys", "keys/"}};
    const QJsonObject store{{"store", "sqlite:line.db"}, {"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}}}};
    QTest::newRow("a serial counter, simulated") << counter << true << true;
    // A key folder goes with a serial step (a key is bound to the number).
    QTest::newRow("a key folder, simulated") << with(keys, counter) << true << true;
    QTest::newRow("a store, simulated") << store << true << true;
    // The key has to be in the plan and true. The next row shows that writing it as false counts
    // the same as leaving it out.
    QTest::newRow("a store, said for trials") << with(store, {{"simulated_device", true}}) << true << false;
    QTest::newRow("a store, said false") << with(store, {{"simulated_device", false}}) << true << true;
    // On a real device the same plan runs without saying anything; the question comes up for the
    // simulated one alone.
    QTest::newRow("a store, a real device") << store << false << false;
    // A plan that takes neither numbers nor keys has nothing of the line to use up, so it may run
    // on the simulated device as it is.
    QTest::newRow("nothing from the line, simulated") << QJsonObject{{"reboot", true}} << true << false;
}

// Whether a plan may run on the device the SDK library is: one that takes
// serial numbers or keys from the line may not run on the simulated device
// unless it says so, and it names the key to say it with.
void TestStationPlan::simulatedDeviceRefusal()
{
    QFETCH(QJsonObject, changes);
    QFETCH(bool, simulated);
    QFETCH(bool, refused);
    const station::PlanReading reading =
        station::parseStationPlan(QJsonDocument(with(minimalPlan(), changes)).toJson(), QStringLiteral("/line"));
    // The plan itself has to be good in every row. Whether it may run on this device is asked
    // separately, and a refusal is not among the problems of the plan.
    QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join('\n')));
    const std::optional<station::PlanProblem> refusal = station::simulatedDeviceRefusal(reading.plan, simulated);
    QCOMPARE(refusal.has_value(), refused);
    if (refusal) {
        // The refusal has the form of a plan problem and can be shown like one. Its text holds the
        // exact words to add to the plan, so they must stay valid JSON for that key.
        QCOMPARE(refusal->key, QStringLiteral("simulated_device"));
        QVERIFY2(refusal->text.contains(QStringLiteral("\"simulated_device\": true")), qPrintable(refusal->text));
    }
}

// The guiless form starts a QCoreApplication, so the suite runs on a machine without a display.
// The include after it is needed because a class with Q_OBJECT is defined in a .cpp file: its
// generated code has to be compiled together with it.
QTEST_GUILESS_MAIN(TestStationPlan)
#include "test_station_plan.moc"
