// The station's measurements end to end: `uvccap station` with a plan's
// "checks" on the simulated device through the real binding, the input set
// with `uvccap-sim signal`, the record and the store on disk read back.
#include "station_fixtures.h"
#include "unit_environment.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Drives `uvccap` and `uvccap-sim` as child processes and compares what they print and record with
// the values a given input signal should yield. For each test, init() makes a new folder,
// environment and plan; sim() then sets the input, station() runs the plan, and records() reads
// back the log. run() starts each of these programs and returns its exit code and output as a Run.
// The limits in checksFor1080p60() and the outcomes built by expectedMeasurements() describe the
// same nine measurements, so a change to one needs the other.
struct Run {
    // The defaults describe a program that never started: run() returns this struct untouched in
    // that case, so a test that looks at either crashed or exitCode sees a failure.
    int exitCode = -1;
    bool crashed = true;
    QByteArray out, err;
    QString describe() const
    {
        // Both outputs go into one arg() call, which fills %3 and %4 in a single pass. In chained
        // calls, a "%4" printed by the program would itself be taken for a placeholder. Each
        // stream is cut to its first 4000 bytes.
        return QStringLiteral("exit %1%2\n--- stdout:\n%3\n--- stderr:\n%4")
            .arg(exitCode)
            .arg(crashed ? QStringLiteral(" (crashed or timed out)") : QString())
            .arg(QString::fromUtf8(out.left(4000)), QString::fromUtf8(err.left(4000)));
    }
};

// The limits the tests set: those of a 1080p60 input with 48 kHz audio.
QJsonObject checksFor1080p60()
{
    // A two-element array is an inclusive range, low then high; a single value has to match
    // exactly. Rates get a range of half a hertz on either side, sizes and texts do not.
    return QJsonObject{
        {"rx", QJsonObject{{"h_active", 1920}, {"v_active", 1080}, {"v_freq_hz", QJsonArray{59.5, 60.5}},
                           {"scan", "progressive"}}},
        {"uvc", QJsonObject{{"width", 1920}, {"height", 1080}, {"fps", QJsonArray{59.5, 60.5}}, {"format", "YUYV"}}},
        {"audio", QJsonObject{{"sample_rate_hz", 48000}}}};
}

// The entry for a limit given as a single value. A null value stays in the object as JSON null and
// differs from the expected one, so an input without signal comes out as "fail", not as a missing
// entry.
QJsonObject exact(const char *name, const QJsonValue &value, const QJsonValue &expected)
{
    return QJsonObject{{"name", name}, {"value", value}, {"expected", expected},
                       {"outcome", value == expected ? "pass" : "fail"}};
}

QJsonObject range(const char *name, const QJsonValue &value, double low, double high)
{
    const bool pass = value.isDouble() && value.toDouble() >= low && value.toDouble() <= high;
    return QJsonObject{{"name", name}, {"value", value}, {"low", low}, {"high", high}, {"outcome", pass ? "pass" : "fail"}};
}

// What a unit's record holds for checksFor1080p60() with the input showing
// these values, in the record's order (by name).
QJsonArray expectedMeasurements(const QJsonValue &width, const QJsonValue &height, const QJsonValue &hz,
                                const QJsonValue &uvcFormat, const QJsonValue &audioHz)
{
    // A null width stands for no signal, and only then is the scan null too; otherwise it is
    // progressive. Width, height and hz each serve both the rx and the uvc entry, since these
    // signals are expected to leave the device in the size and rate they came in.
    const bool signal = !width.isNull();
    return QJsonArray{exact("audio.sample_rate_hz", audioHz, 48000),
                      exact("rx.h_active", width, 1920),
                      exact("rx.scan", signal ? QJsonValue("progressive") : QJsonValue(), "progressive"),
                      exact("rx.v_active", height, 1080),
                      range("rx.v_freq_hz", hz, 59.5, 60.5),
                      exact("uvc.format", uvcFormat, "YUYV"),
                      range("uvc.fps", hz, 59.5, 60.5),
                      exact("uvc.height", height, 1080),
                      exact("uvc.width", width, 1920)};
}

} // namespace

// Qt Test pairs a function with its rows by name, so a slot and its _data slot have to be renamed
// together.
class TestStationMeasure : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row, so no record,
    // store or signal setting carries over from one row to the next.
    void init()
    {
        // Replacing the pointer deletes the previous folder with everything in it. It has to come
        // first, as the two calls below write into the new folder.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(makeUnitFolder(*m_dir, QStringLiteral("zero"), &m_env));
        QVERIFY(writePlan(QJsonObject{{"checks", checksFor1080p60()}}));
    }

    void signalMeasuredAgainstTheLimits_data();
    void signalMeasuredAgainstTheLimits();
    void planWithoutChecksSkipsTheStep();
    void checkListsWhatCanBeMeasured();
    void wrongLimitIsABadPlan();
    void measurableListedForWrongChecksOnly_data();
    void measurableListedForWrongChecksOnly();
    void reportCountsFailuresPerMeasurement();
    void simulatedSignal_data();
    void simulatedSignal();
    void simulatedSignalRefusesOtherInputs();

private:
    // Writes plan.json anew from a base plan without "checks". Keys in extra are added or replace
    // the base's key as a whole; nested objects are not merged. Calling it again in a test
    // therefore drops the checks init() put there, unless they are passed again.
    bool writePlan(const QJsonObject &extra)
    {
        // The log is a relative name. records() looks for it next to the plan, which is also the
        // working directory run() sets.
        QJsonObject plan{{"model", "LX-40"},
                         {"expect", QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}}},
                         {"log", "record.jsonl"},
                         {"simulated_device", true}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            plan.insert(it.key(), it.value());
        QFile file(m_dir->filePath("plan.json"));
        const QByteArray bytes = QJsonDocument(plan).toJson();
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }
    // Runs one program to its end in the test's folder. It does not judge the result: callers
    // check crashed and exitCode themselves, and some of them expect a refusal.
    Run run(const QString &program, const QStringList &args) const
    {
        Run r;
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.setWorkingDirectory(m_dir->path());
        p.start(binPath(program), args);
        if (!p.waitForStarted(30000))
            return r;
        // Ends the child's standard input, so a program that reads it gets end of file and does
        // not wait for a terminal.
        p.closeWriteChannel();
        const bool finished = p.waitForFinished(120000);
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        // A program still running after two minutes counts as crashed, with whatever it had
        // printed by then kept for describe(). The exit code means something only after a normal
        // exit, which is why the tests check both.
        r.crashed = !finished || p.exitStatus() != QProcess::NormalExit;
        r.exitCode = p.exitCode();
        return r;
    }
    Run sim(const QStringList &args) const { return run(QStringLiteral("uvccap-sim"), args); }
    // Extra options follow the plan's path on the command line. Each call without --check runs the
    // unit again and adds a line to the record.
    Run station(const QStringList &extra = {}) const
    {
        return run(QStringLiteral("uvccap"), QStringList{"station", m_dir->filePath("plan.json")} + extra);
    }
    QList<QJsonObject> records() const { return recordLines(m_dir->filePath("record.jsonl")); }

    // Held by pointer because a QTemporaryDir keeps the folder it was constructed with; a new
    // folder takes a new object.
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcessEnvironment m_env;
};

void TestStationMeasure::signalMeasuredAgainstTheLimits_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QJsonArray>("measurements");
    // The names stand in the record's order, by name, because the test joins them with ", " and
    // compares the result with the record's whole error text.
    QTest::addColumn<QStringList>("outOfLimits");
    // A default-constructed QJsonValue is JSON null, which is what the record holds for a value
    // that could not be measured.
    const QJsonValue null;
    QTest::newRow("1080p60: within every limit")
        << "1080p60" << expectedMeasurements(1920, 1080, 60.0, "YUYV", 48000) << QStringList();
    // Both widths and both heights miss, and so does 44100 against 48000. The rate of 60.0, the
    // scan and YUYV still pass, which leaves five of the nine out.
    QTest::newRow("720p60: the size and the audio rate out")
        << "720p60" << expectedMeasurements(1280, 720, 60.0, "YUYV", 44100)
        << QStringList{"audio.sample_rate_hz", "rx.h_active", "rx.v_active", "uvc.height", "uvc.width"};
    // Here 30.0 lies below 59.5, so the two rates miss as well, and NV12 is not YUYV: eight of
    // nine are out.
    QTest::newRow("2160p30: everything but the scan out")
        << "2160p30" << expectedMeasurements(3840, 2160, 30.0, "NV12", 96000)
        << QStringList{"audio.sample_rate_hz", "rx.h_active", "rx.v_active", "rx.v_freq_hz",
                       "uvc.format", "uvc.fps", "uvc.height", "uvc.width"};
    QTest::newRow("no signal: nothing measured, all out")
        << "none" << expectedMeasurements(null, null, null, null, null)
        << QStringList{"audio.sample_rate_hz", "rx.h_active", "rx.scan", "rx.v_active", "rx.v_freq_hz",
                       "uvc.format", "uvc.fps", "uvc.height", "uvc.width"};
}

void TestStationMeasure::signalMeasuredAgainstTheLimits()
{
    QFETCH(QString, signal);
    QFETCH(QJsonArray, measurements);
    QFETCH(QStringList, outOfLimits);
    // The signal is set by a process of its own and has to be in place before the station starts,
    // as the station measures whatever the simulated unit presents at that moment.
    const Run set = sim({"signal", signal});
    QVERIFY2(!set.crashed && set.exitCode == 0, qPrintable(set.describe()));

    const Run r = station({"--json"});
    const bool pass = outOfLimits.isEmpty();
    // A unit out of its limits gives exit code 1. Code 2 is for a plan that is refused, as the
    // tests of wrong plans below expect.
    QVERIFY2(!r.crashed && r.exitCode == (pass ? 0 : 1), qPrintable(r.describe()));
    const QJsonObject shown = QJsonDocument::fromJson(r.out).object();
    // If the output is not JSON or has no units, these calls yield an empty object, so the test
    // fails at the comparison below with no need for a check here.
    const QJsonObject unit = shown.value("units").toArray().at(0).toObject();
    QCOMPARE(unit.value("measurements").toArray(), measurements);

    const QList<QJsonObject> recorded = records();
    // QCOMPARE leaves the function when it fails, so the uses of recorded[0] below are reached
    // only when there is a record.
    QCOMPARE(recorded.size(), 1);
    QCOMPARE(recorded[0], unit); // --json shows the record line as written
    QCOMPARE(recorded[0].value("result").toString(), pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    // Measured before a serial number or key is spent: the step after the
    // EDID tables, and the last one run on a unit it fails.
    const QStringList order = stepNames(recorded[0]);
    // With "edid" at index 2, "measure" has to be at 3 and "serial" must not be among the first
    // three steps. A missing "measure" has index -1, which can never equal the left-hand step's
    // index plus one, so it fails too.
    QVERIFY2(order.indexOf("measure") == order.indexOf("edid") + 1 && !order.mid(0, order.indexOf("measure")).contains("serial"),
             qPrintable(order.join(' ')));
    const QJsonObject last = stepOf(recorded[0], QStringLiteral("measure"));
    QCOMPARE(last.value("step").toString(), QStringLiteral("measure"));
    if (!pass)
        QCOMPARE(order.last(), QStringLiteral("measure"));
    // A passing record must not carry failed_step at all; an empty one would not do. A failing one
    // names the step and lists exactly the measurements that are out, with no others.
    if (pass) {
        QCOMPARE(last.value("outcome").toString(), QStringLiteral("done"));
        QVERIFY(!recorded[0].contains("failed_step"));
    } else {
        QCOMPARE(last.value("outcome").toString(), QStringLiteral("failed"));
        QCOMPARE(recorded[0].value("failed_step").toString(), QStringLiteral("measure"));
        QCOMPARE(recorded[0].value("error").toString(),
                 QStringLiteral("out of limits: ") + outOfLimits.join(QStringLiteral(", ")));
    }

    // The text form names the failed step and each measurement out.
    const Run text = station();
    // This is a second full run on the same unit and signal, so it has to end with the same exit
    // code and add a second record, counted at the end.
    QVERIFY2(!text.crashed && text.exitCode == (pass ? 0 : 1), qPrintable(text.describe()));
    for (const QString &name : outOfLimits)
        QVERIFY2(text.out.contains(name.toUtf8()) || text.err.contains(name.toUtf8()), qPrintable(text.describe()));
    QCOMPARE(records().size(), 2);
}

void TestStationMeasure::planWithoutChecksSkipsTheStep()
{
    // Replaces the plan from init() with the base plan, which has no "checks".
    QVERIFY(writePlan({}));
    // Without a signal each of the nine limits would fail, so exit code 0 shows that none was
    // applied.
    QVERIFY(sim({"signal", "none"}).exitCode == 0);
    const Run r = station();
    QVERIFY2(!r.crashed && r.exitCode == 0, qPrintable(r.describe()));
    const QList<QJsonObject> recorded = records();
    QCOMPARE(recorded.size(), 1);
    QVERIFY(!recorded[0].contains("measurements"));
    const QJsonObject measure = stepOf(recorded[0], QStringLiteral("measure"));
    // The duration differs from run to run, so it is copied from the record itself; the other keys
    // are compared with fixed values, and an additional key would fail the comparison.
    QCOMPARE(measure, (QJsonObject{{"step", "measure"}, {"outcome", "skipped"}, {"text", "not in the plan"},
                                   {"duration_ms", measure.value("duration_ms")}}));
}

void TestStationMeasure::checkListsWhatCanBeMeasured()
{
    const Run r = station({"--check", "--json"});
    QVERIFY2(!r.crashed && r.exitCode == 0, qPrintable(r.describe()));
    const QJsonObject shown = QJsonDocument::fromJson(r.out).object();
    const QStringList measurable = shown.value("measurable").toVariant().toStringList();
    // The entries are compared whole, so the padding between name and description is part of what
    // is expected.
    QVERIFY2(measurable.contains("rx.v_freq_hz           number, Hz"), qPrintable(measurable.join('\n')));
    QVERIFY2(measurable.contains("rx.scan                text: progressive, interlace"), qPrintable(measurable.join('\n')));
    const QStringList steps = shown.value("steps").toVariant().toStringList();
    // The space after the word keeps out any step whose name merely begins with "measure". The one
    // line left has to name the limits it will apply.
    const QStringList measure = steps.filter(QRegularExpression("^measure "));
    QVERIFY2(measure.size() == 1 && measure[0].contains("rx.v_freq_hz") && measure[0].contains("audio.sample_rate_hz"),
             qPrintable(steps.join('\n')));
    const Run text = station({"--check"});
    QVERIFY2(lines(text.out).contains(QStringLiteral("  uvc.fps                number, frames per second")),
             qPrintable(text.describe()));
    // A check only reads the plan, so it must not leave a record behind.
    QVERIFY(!QFile::exists(m_dir->filePath("record.jsonl")));
}

void TestStationMeasure::wrongLimitIsABadPlan()
{
    QJsonObject checks = checksFor1080p60();
    // This replaces the whole rx group, which leaves exactly two mistakes: a name that is not
    // measurable (v_freq, not v_freq_hz) and a text that differs only in its capital letter. The
    // uvc and audio groups stay good, hence "2 problem(s)" below.
    checks.insert("rx", QJsonObject{{"v_freq", 60}, {"scan", "Progressive"}});
    QVERIFY(writePlan(QJsonObject{{"checks", checks}}));
    // The same plan is refused with and without --check, with the same messages. The one
    // difference is the list of measurable names, which the last comparison in the loop ties to
    // the option.
    for (const QStringList &args : {QStringList{}, QStringList{"--check"}}) {
        const Run r = station(args);
        QVERIFY2(!r.crashed && r.exitCode == 2, qPrintable(r.describe()));
        QVERIFY2(r.err.contains("rx.v_freq cannot be measured (uvccap station --check lists what can)"),
                 qPrintable(r.describe()));
        QVERIFY2(r.err.contains("rx.scan must be one of the texts progressive, interlace"), qPrintable(r.describe()));
        QVERIFY2(r.err.contains("has 2 problem(s); nothing was sent"), qPrintable(r.describe()));
        // --check lists what can be measured even for a plan it refuses.
        QVERIFY2(r.out.isEmpty(), qPrintable(r.describe()));
        QCOMPARE(lines(r.err).contains(QStringLiteral("  rx.v_freq_hz           number, Hz")), !args.isEmpty());
    }
    QVERIFY(!QFile::exists(m_dir->filePath("record.jsonl")));
}

// --check lists what can be measured for a plan refused for its "checks", and
// only then: a refusal for any other key is not helped by the list.
void TestStationMeasure::measurableListedForWrongChecksOnly_data()
{
    // Each key here replaces the plan's key of that name or is added beside it, and each row makes
    // one mistake, so the list can be traced to that mistake alone.
    QTest::addColumn<QJsonObject>("changes"); // to a plan with checksFor1080p60()
    QTest::addColumn<bool>("listed");

    QTest::newRow("checks not an object") << QJsonObject{{"checks", 1920}} << true;
    QTest::newRow("a group not an object") << QJsonObject{{"checks", QJsonObject{{"rx", 1920}}}} << true;
    QTest::newRow("a name that cannot be measured")
        << QJsonObject{{"checks", QJsonObject{{"uvc", QJsonObject{{"h_active", 1920}}}}}} << true;
    QTest::newRow("good checks, a wrong start") << QJsonObject{{"start", "now"}} << false;
    // The dot belongs to the key itself: this is an unknown key at the top of the plan, not the rx
    // group inside "checks". It tells a decision made on the problem's place from one made on text
    // that starts with "checks".
    QTest::newRow("good checks, an unknown key named like a group of them")
        << QJsonObject{{"checks.rx", QJsonObject{{"h_active", 1920}}}} << false;
    QTest::newRow("good checks, an image that is not there") << QJsonObject{{"mcu_image", "none.bin"}} << false;
}

void TestStationMeasure::measurableListedForWrongChecksOnly()
{
    QFETCH(QJsonObject, changes);
    QFETCH(bool, listed);
    QJsonObject plan{{"checks", checksFor1080p60()}};
    for (auto it = changes.begin(); it != changes.end(); ++it)
        plan.insert(it.key(), it.value());
    QVERIFY(writePlan(plan));

    // A refused plan still gives its JSON on standard output, while the text form below writes the
    // list to standard error.
    const Run json = station({"--check", "--json"});
    QVERIFY2(!json.crashed && json.exitCode == 2, qPrintable(json.describe()));
    const QJsonObject shown = QJsonDocument::fromJson(json.out).object();
    // More than one problem would mean that the row tests something besides its own mistake.
    QCOMPARE(shown.value("problems").toArray().size(), 1);
    QCOMPARE(shown.contains("measurable"), listed);

    const Run text = station({"--check"});
    QVERIFY2(!text.crashed && text.exitCode == 2, qPrintable(text.describe()));
    QCOMPARE(lines(text.err).contains(QStringLiteral("  rx.v_freq_hz           number, Hz")), listed);
}

// Three units on a database store: one passes, one at 720p60 and one without
// signal; the report counts each measurement out of its limits.
void TestStationMeasure::reportCountsFailuresPerMeasurement()
{
    const QString store = QStringLiteral("sqlite:") + m_dir->filePath("line.db");
    QVERIFY(QDir().mkpath(m_dir->filePath("keys")));
    // Writes one key file for each of the three units, each filled with a different byte so that
    // no two keys are alike. Each file is closed at the end of its turn, before the import reads
    // it.
    for (int i = 0; i < 3; ++i) {
        QFile key(m_dir->filePath(QStringLiteral("keys/key%1.bin").arg(i)));
        QVERIFY(key.open(QIODevice::WriteOnly));
        key.write(QByteArray(288, char(0x41 + i)));
    }
    // The store has to exist before keys can be imported into it, and both come before the first
    // station run that names it in the plan.
    Run r = run("uvccap", {"store", "init", store});
    QVERIFY2(r.exitCode == 0, qPrintable(r.describe()));
    r = run("uvccap", {"keys", "import", store, m_dir->filePath("keys")});
    QVERIFY2(r.exitCode == 0, qPrintable(r.describe()));
    QVERIFY(writePlan(QJsonObject{{"checks", checksFor1080p60()},
                                  {"store", store},
                                  {"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"first", 1}}}}));
    for (const char *signal : {"1080p60", "720p60", "none"}) {
        // The new unit has to come before the signal: it presents 1080p60 again, as
        // simulatedSignalRefusesOtherInputs() shows, and would undo a signal set earlier.
        QVERIFY(sim({"new-unit"}).exitCode == 0);
        QVERIFY(sim({"signal", signal}).exitCode == 0);
        r = station();
        QVERIFY2(!r.crashed && r.exitCode == (QByteArray(signal) == "1080p60" ? 0 : 1), qPrintable(r.describe()));
    }
    r = run("uvccap", {"station", "report", store, "--json"});
    QVERIFY2(!r.crashed && r.exitCode == 0, qPrintable(r.describe()));
    const QJsonObject report = QJsonDocument::fromJson(r.out).object();
    QCOMPARE(report.value("failed_by_step").toObject(), (QJsonObject{{"measure", 2}}));
    // The 720p60 unit misses five limits and the one without signal all nine. The five they share
    // count 2, the other four count 1, and the passing unit adds nothing.
    QCOMPARE(report.value("failed_by_measurement").toObject(),
             (QJsonObject{{"audio.sample_rate_hz", 2}, {"rx.h_active", 2}, {"rx.v_active", 2}, {"uvc.height", 2},
                          {"uvc.width", 2}, {"rx.scan", 1}, {"rx.v_freq_hz", 1}, {"uvc.format", 1}, {"uvc.fps", 1}}));
    r = run("uvccap", {"station", "report", store});
    QVERIFY2(r.out.contains("out of limits audio.sample_rate_hz: 2, rx.h_active: 2"), qPrintable(r.describe()));
}

void TestStationMeasure::simulatedSignal_data()
{
    QTest::addColumn<QString>("signal");
    // Only the keys a row names are compared, so the row without signal can ask for "signal"
    // alone.
    QTest::addColumn<QJsonObject>("rx");     // a part of info's rx_timing
    QTest::addColumn<QString>("uvcTiming");
    QTest::addColumn<QString>("uvcFormat");
    QTest::addColumn<QString>("rate");
    // v_freq is in hundredths of a hertz: 6000 is the same rate that the station measures as 60.0.
    // In the same way "48K" here is 48000 there.
    QTest::newRow("1080p60") << "1080p60"
                             << QJsonObject{{"signal", true}, {"h_active", 1920}, {"v_active", 1080}, {"h_total", 2200},
                                            {"v_total", 1125}, {"v_freq", 6000}}
                             << "1920x1080@60" << "YUYV" << "48K";
    QTest::newRow("720p60") << "720p60"
                            << QJsonObject{{"signal", true}, {"h_active", 1280}, {"v_active", 720}, {"h_total", 1650},
                                           {"v_total", 750}, {"v_freq", 6000}}
                            << "1280x720@60" << "YUYV" << "44.1K";
    QTest::newRow("2160p30") << "2160p30"
                             << QJsonObject{{"signal", true}, {"h_active", 3840}, {"v_active", 2160}, {"h_total", 4400},
                                            {"v_total", 2250}, {"v_freq", 3000}}
                             << "3840x2160@30" << "NV12" << "96K";
    // These texts are how `uvccap info` shows an absent input; the station's record holds null for
    // the same measurements.
    QTest::newRow("none") << "none" << QJsonObject{{"signal", false}} << "0x0@0" << "N/A" << "No Audio";
}

void TestStationMeasure::simulatedSignal()
{
    QFETCH(QString, signal);
    QFETCH(QJsonObject, rx);
    QFETCH(QString, uvcTiming);
    QFETCH(QString, uvcFormat);
    QFETCH(QString, rate);
    QVERIFY(sim({"signal", "720p60"}).exitCode == 0); // not the default, so that each row changes something
    Run r = sim({"signal", signal});
    // Setting a signal prints nothing on success, so the setting is read back twice: from the
    // simulator's own state and through `uvccap info`.
    QVERIFY2(!r.crashed && r.exitCode == 0 && r.out.isEmpty(), qPrintable(r.describe()));
    r = sim({"show"});
    QVERIFY2(lines(r.out).contains(QStringLiteral("signal: ") + signal), qPrintable(r.describe()));
    r = run("uvccap", {"info", "--json"});
    const QJsonObject info = QJsonDocument::fromJson(r.out).object();
    const QJsonObject timing = info.value("rx_timing").toObject();
    for (auto it = rx.begin(); it != rx.end(); ++it)
        QVERIFY2(timing.value(it.key()) == it.value(), qPrintable(it.key() + ": " + r.out));
    QCOMPARE(info.value("video").toObject().value("uvc_output_timing").toString(), uvcTiming);
    QCOMPARE(info.value("video").toObject().value("uvc_format").toString(), uvcFormat);
    QCOMPARE(info.value("audio").toObject().value("sampling_rate").toString(), rate);
    if (signal == QLatin1String("none")) {
        r = run("uvccap", {"info"});
        QVERIFY2(r.out.contains("no signal"), qPrintable(r.describe()));
    }
}

// A wrong input changes nothing; a new unit presents the factory's 1080p60.
void TestStationMeasure::simulatedSignalRefusesOtherInputs()
{
    // Starts from a signal other than the default, so that a refused command which reset the input
    // to 1080p60 would show up in the loop.
    QVERIFY(sim({"signal", "none"}).exitCode == 0);
    // In turn: no input named, one that is not offered, one too many, and a known one in capital
    // letters. Each gives the usage line and exit code 2.
    for (const QStringList &args : {QStringList{"signal"}, QStringList{"signal", "1080i60"},
                                    QStringList{"signal", "none", "720p60"}, QStringList{"signal", "NONE"}}) {
        const Run r = sim(args);
        QVERIFY2(!r.crashed && r.exitCode == 2 && r.err.contains("usage: signal none|1080p60|720p60|2160p30"),
                 qPrintable(args.join(' ') + ": " + r.describe()));
        QVERIFY(lines(sim({"show"}).out).contains(QStringLiteral("signal: none")));
    }
    QVERIFY(sim({"new-unit"}).exitCode == 0);
    QVERIFY(lines(sim({"show"}).out).contains(QStringLiteral("signal: 1080p60")));
}

// Builds a main() with a core application only, so the test needs no display. The .moc file is
// included below because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestStationMeasure)
#include "test_station_measure.moc"
