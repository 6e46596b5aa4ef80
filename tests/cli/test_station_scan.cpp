// The board's scan in `uvccap station`: a plan with "scan" takes one unit per
// run with --scan, checks it against the plan's pattern before anything is
// sent, and records it with the unit, in the record line and under --json.
#include "process_run.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Runs `uvccap station` as a real process on a temporary folder and judges it by its exit code,
// its output and the files it leaves. init() makes the folder, the environment and a plan that
// asks for a scan; a case that needs another plan writes it over the first with writePlan(). The
// simulated device is read through `uvccap-sim` under the same environment, which lets a case
// compare the unit's serial line before and after a run.
class TestStationScan : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // Qt Test calls init() before each case and each data row. The assignment deletes the
        // folder of the one before, so no row finds an old record.jsonl.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(makeUnitFolder(*m_dir, QStringLiteral("zero"), &m_env));
        QVERIFY(writePlan(true));
    }

    void scanRecordedWithTheUnit();
    void refusedBeforeAnythingIsSent_data();
    void refusedBeforeAnythingIsSent();
    void checkShowsTheScanAndTheStart();

private:
    // Writes plan.json and counter.txt anew; a second call in the same case replaces both, since
    // opening with WriteOnly truncates. With `scan` false the plan has neither "scan" nor "start".
    bool writePlan(bool scan)
    {
        QJsonObject plan{{"model", "LX-40"},
                         {"expect", QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}}},
                         {"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "counter.txt"}}},
                         {"log", "record.jsonl"},
                         {"simulated_device", true}};
        if (scan) {
            plan.insert("scan", QJsonObject{{"label", "Board ID"}, {"pattern", "^[A-Z0-9-]{6,20}$"}});
            plan.insert("start", "auto");
        }
        QFile counter(m_dir->filePath("counter.txt"));
        QFile file(m_dir->filePath("plan.json"));
        const QByteArray bytes = QJsonDocument(plan).toJson();
        return counter.open(QIODevice::WriteOnly) && counter.write("7\n") == 2 && file.open(QIODevice::WriteOnly) &&
               file.write(bytes) == bytes.size();
    }
    Run station(const QStringList &extra) const
    {
        return runProgram(binPath(QStringLiteral("uvccap")), QStringList{"station", m_dir->filePath("plan.json")} + extra,
                          m_env);
    }
    Run simTool(const QStringList &args) const { return runProgram(binPath(QStringLiteral("uvccap-sim")), args, m_env); }
    QList<QJsonObject> records() const { return recordLines(m_dir->filePath("record.jsonl")); }
    QString simSerial() const
    {
        // Without a serial line the whole description of the run comes back, so a failed
        // comparison prints what the tool said.
        const Run shown = simTool({"show"});
        for (const QString &line : shown.outLines())
            if (line.trimmed().startsWith(QLatin1String("serial")))
                return line;
        return shown.describe();
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QProcessEnvironment m_env;
};

void TestStationScan::scanRecordedWithTheUnit()
{
    // A scanner's own carriage return is not part of the label.
    const Run r = station({"--scan", "AB-120034\r", "--json"});
    EXPECT_EXIT(r, 0);
    const QJsonObject expected{{"label", "Board ID"}, {"value", "AB-120034"}};
    const QJsonArray units = QJsonDocument::fromJson(r.out).object().value("units").toArray();
    QCOMPARE(units.size(), 1);
    QCOMPARE(units[0].toObject().value("scan").toObject(), expected);
    const QList<QJsonObject> recorded = records();
    QCOMPARE(recorded.size(), 1);
    QCOMPARE(recorded[0].value("scan").toObject(), expected);
    // The counter file holds 7 and the plan's width is 8, which gives the prefix ST40- and then
    // 00000007.
    QCOMPARE(recorded[0].value("serial").toString(), QStringLiteral("ST40-00000007"));
}

void TestStationScan::refusedBeforeAnythingIsSent_data()
{
    QTest::addColumn<bool>("scanPlan");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");

    QTest::newRow("no scan given") << true << QStringList()
                                   << "the plan asks for each board's Board ID: give it with --scan TEXT; nothing was sent";
    // "ab-12" breaks the pattern twice: it has small letters, and 5 characters where at least 6
    // are asked.
    QTest::newRow("a scan the pattern refuses")
        << true << QStringList{"--scan", "ab-12"} << "\"ab-12\" is not a Board ID: it does not match ^[A-Z0-9-]{6,20}$; nothing was sent";
    // Two blanks would fail the pattern too, but they get a message of their own.
    QTest::newRow("only blanks scanned") << true << QStringList{"--scan", "  "} << "nothing was scanned: scan the Board ID; nothing was sent";
    // One scan cannot stand for every unit of a loop.
    for (const char *units : {"2", "1"})
        QTest::newRow(qPrintable(QStringLiteral("a loop of %1 unit(s)").arg(QLatin1String(units))))
            << true << QStringList{"--scan", "AB-120034", "--loop", "--units", units}
            << "a plan with \"scan\" takes one unit per run (each board is scanned before it): run "
               "without --loop; nothing was sent";
    QTest::newRow("a scan for a plan without one") << false << QStringList{"--scan", "AB-120034"}
                                                   << "--scan needs a plan with \"scan\"; nothing was sent";
}

void TestStationScan::refusedBeforeAnythingIsSent()
{
    QFETCH(bool, scanPlan);
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    // init() has written a plan with "scan"; the row's flag decides here, before the serial line
    // is read and the run starts.
    QVERIFY(writePlan(scanPlan));
    const QString before = simSerial();
    const Run r = station(args + QStringList{"--json"});
    EXPECT_EXIT(r, 2);
    // Compared whole, so a row must spell out the full message, its ending included.
    QCOMPARE(r.jsonError(), error);
    QCOMPARE(simSerial(), before);
    QVERIFY(!QFile::exists(m_dir->filePath("record.jsonl")));
    QCOMPARE(QFile(m_dir->filePath("counter.txt")).size(), qint64(2));
}

void TestStationScan::checkShowsTheScanAndTheStart()
{
    const Run json = station({"--check", "--json"});
    EXPECT_EXIT(json, 0);
    const QJsonObject shown = QJsonDocument::fromJson(json.out).object();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(shown.value("scan").toObject(), (QJsonObject{{"label", "Board ID"}, {"pattern", "^[A-Z0-9-]{6,20}$"}}));
    QCOMPARE(shown.value("start").toString(), QStringLiteral("auto"));
    const Run text = station({"--check"});
    EXPECT_EXIT(text, 0);
    // contains() on a list asks for an entire line equal to this text, not for a part of one.
    QVERIFY2(text.outLines().contains(
                 QStringLiteral("Before each unit the operator scans its Board ID (the whole scan matches ^[A-Z0-9-]{6,20}$).")),
             qPrintable(text.describe()));
}

QTEST_GUILESS_MAIN(TestStationScan)
#include "test_station_scan.moc"
