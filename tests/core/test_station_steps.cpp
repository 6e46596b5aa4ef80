// The station's step table and its unit record: which steps a plan runs and
// why the others do not, and record lines written by the station read and
// written again key for key.
#include "station_fixtures.h"

#include "core/station/plan.h"
#include "core/station/steps.h"
#include "core/station/unit_record.h"

#include "file_fixtures.h"
#include "process_run.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QJsonObject kMinimal{{"model", "LX-40"},
                           {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "V1.03.0001"}}},
                           {"log", "station-record.jsonl"}};

} // namespace

class TestStationSteps : public QObject {
    Q_OBJECT

    QTemporaryDir m_samples;
    QTemporaryDir m_line;

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(makeSamples(m_samples, &why), qPrintable(why));
        for (const char *name : {"mcu_32_v1.3.bin", "capture_LX-40_V1.03.0001.img", "edid_256.bin"})
            QVERIFY(QFile::copy(m_samples.filePath(name), m_line.filePath(name)));
        QVERIFY(QFile::rename(m_line.filePath("mcu_32_v1.3.bin"), m_line.filePath("mcu.bin")));
        QVERIFY(QDir(m_line.path()).mkpath("keys"));
        QVERIFY(QFile::copy(m_samples.filePath("hdcp_key.bin"), m_line.filePath("keys/key-01.bin")));
        QVERIFY(putFile(m_line.filePath("serial-counter.txt"), "41\n"));
    }

    // For each shape of plan, the steps that run; every other one says why
    // not, here and in --check's list.
    void stepsAPlanRuns_data()
    {
        QTest::addColumn<QJsonObject>("plan");
        QTest::addColumn<QStringList>("running");
        QTest::newRow("the least a plan says") << kMinimal << QStringList{"connect", "check"};
        QTest::newRow("firmware only")
            << with(kMinimal, {{"mcu_image", "mcu.bin"}, {"capture_image", "capture_LX-40_V1.03.0001.img"}})
            << QStringList{"connect", "mcu_update", "capture_burn", "check"};
        QTest::newRow("an EDID mode alone") << with(kMinimal, {{"edid_mode", 1}}) << QStringList{"connect", "edid", "check"};
        QTest::newRow("a default slot alone")
            << with(kMinimal, {{"default_slot", 3}}) << QStringList{"connect", "edid", "check"};
        QTest::newRow("a serial number, then a restart")
            << with(kMinimal, {{"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "serial-counter.txt"}}},
                               {"reboot", true}})
            << QStringList{"connect", "serial", "reboot", "check"};
        QTest::newRow("every step") << with(fullStationPlan(), {{"checks", QJsonObject{{"rx", QJsonObject{{"h_active", 1920}}}}}})
                                    << stepNames();
    }
    void stepsAPlanRuns()
    {
        QFETCH(QJsonObject, plan);
        QFETCH(QStringList, running);
        const station::PlanReading reading = station::parseStationPlan(QJsonDocument(plan).toJson(), m_line.path());
        QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join(QLatin1Char('\n'))));
        QStringList ran;
        const QStringList planned = station::planSteps(reading.plan);
        QCOMPARE(planned.size(), int(station::stepTable().size()));
        for (std::size_t i = 0; i < station::stepTable().size(); ++i) {
            const station::Step &step = station::stepTable()[i];
            const QString why = step.notRun(reading.plan);
            const QString line = planned[int(i)];
            QVERIFY2(line.startsWith(QLatin1String(step.name) + ' '), qPrintable(line));
            if (why.isEmpty()) {
                ran << step.name;
                QVERIFY2(!line.contains("skipped"), qPrintable(line));
            } else {
                QCOMPARE(why, QStringLiteral("not in the plan"));
                QVERIFY2(line.endsWith(" skipped: not in the plan"), qPrintable(line));
            }
        }
        QCOMPARE(ran, running);
    }

    // Measured before the serial number and key by default; a plan that
    // measures after the restart says in --check what a failing unit spent.
    void measurementsBeforeTheSerialUnlessAfterReboot_data()
    {
        QTest::addColumn<QJsonValue>("measure");
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<bool>("spentSaid");
        const QStringList before{"connect", "mcu_update", "capture_burn", "edid", "measure", "serial", "hdcp_key", "reboot", "check"};
        const QStringList after{"connect", "mcu_update", "capture_burn", "edid", "serial", "hdcp_key", "reboot", "check", "measure"};
        QTest::newRow("by default") << QJsonValue() << before << false;
        QTest::newRow("before_serial") << QJsonValue("before_serial") << before << false;
        QTest::newRow("after_reboot") << QJsonValue("after_reboot") << after << true;
    }
    void measurementsBeforeTheSerialUnlessAfterReboot()
    {
        QFETCH(QJsonValue, measure);
        QFETCH(QStringList, order);
        QFETCH(bool, spentSaid);
        QJsonObject plan = with(fullStationPlan(), {{"checks", QJsonObject{{"rx", QJsonObject{{"h_active", 1920}}}}}});
        if (!measure.isUndefined() && !measure.isNull())
            plan.insert("measure", measure);
        const station::PlanReading reading = station::parseStationPlan(QJsonDocument(plan).toJson(), m_line.path());
        QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join(QLatin1Char('\n'))));
        QStringList names;
        for (const station::Step *step : station::stepsFor(reading.plan))
            names << step->name;
        QCOMPARE(names, order);
        const QStringList planned = station::planSteps(reading.plan);
        QCOMPARE(planned.size(), order.size());
        const QString measureLine = planned.filter(QRegularExpression("^measure ")).value(0);
        QCOMPARE(measureLine.contains("has spent its serial number and HDCP key"), spentSaid);
    }

    // Every step has its name once and words for the operator; a failed
    // step's name that is no step (the record) has words too.
    void namesAndWords()
    {
        QStringList names = stepNames();
        QCOMPARE(names.first(), QStringLiteral("connect"));
        QCOMPARE(names.removeDuplicates(), 0);
        for (const QString &name : stepNames()) {
            QVERIFY(station::findStep(name));
            QVERIFY(station::stepWordsFor(name));
        }
        QVERIFY(!station::findStep(QStringLiteral("record")));
        QCOMPARE(QString(station::stepWordsFor(QStringLiteral("record"))), QStringLiteral("unit record"));
        QVERIFY(!station::stepWordsFor(QStringLiteral("no such step")));
    }

    // Lines the station wrote (a PASS with a scan, a key and measurements,
    // from before records said whether the device was simulated; a FAIL at
    // its measurements on the simulated device) read into the record and
    // written again give the same JSON, key for key.
    void recordLinesRoundTrip()
    {
        QFile file(QFINDTESTDATA("fixtures/station-record.jsonl"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        int lines = 0;
        while (!file.atEnd()) {
            const QByteArray bytes = file.readLine().trimmed();
            if (bytes.isEmpty())
                continue;
            ++lines;
            const QJsonObject written = QJsonDocument::fromJson(bytes).object();
            QString why;
            const std::optional<station::UnitRecord> record = station::UnitRecord::fromJson(written, &why);
            QVERIFY2(record, qPrintable(why));
            QCOMPARE(record->toJson(), written);
        }
        QCOMPARE(lines, 2);
    }

    void recordRefusesALineWithoutItsResult()
    {
        QString why;
        QVERIFY(!station::UnitRecord::fromJson(QJsonObject{{"time", "2027-01-01T00:00:00.000Z"}, {"steps", QJsonArray()}}, &why));
        QVERIFY2(why.contains("result"), qPrintable(why));
    }

private:
    static QStringList stepNames() { return station::stepNames(); }
};

QTEST_GUILESS_MAIN(TestStationSteps)
#include "test_station_steps.moc"
