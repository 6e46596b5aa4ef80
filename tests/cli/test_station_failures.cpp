// Why a unit failed, as the kind its record carries ("failure"): what a front
// end words in the operator's language. One row a cause, each made on the
// simulated unit the way a line meets it: a unit pulled mid-update, no input
// signal, the wrong input, a device that refuses its serial number, a unit
// whose number cannot be read, a final check that reads other versions.
#include "line_stores.h"

#include <QTemporaryDir>
#include <QtTest>

using linestores::Line;

class TestStationFailures : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void unitFailureHasItsKind_data();
    void unitFailureHasItsKind();

private:
    QProcessEnvironment environment() const { return unitEnvironment(m_dir->path(), QStringLiteral("zero")); }
    Run simTool(const QStringList &args) const
    {
        return runProgram(binPath(QStringLiteral("uvccap-sim")), args, environment());
    }

    QTemporaryDir m_samples;
    PostgresCluster m_pg;
    QString m_pgUnavailable;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestStationFailures::initTestCase()
{
    QString why;
    QVERIFY2(linestores::prepareSuite(m_samples, &m_pg, &m_pgUnavailable, &why), qPrintable(why));
}

void TestStationFailures::unitFailureHasItsKind_data()
{
    QTest::addColumn<QJsonObject>("changes");   // to the line's plan
    QTest::addColumn<QStringList>("sim");       // one uvccap-sim command before the run, if any
    QTest::addColumn<QString>("step");          // the failed step
    QTest::addColumn<QString>("kind");          // the record's failure.kind
    QTest::addColumn<QStringList>("names");     // its names, where it has them
    const QJsonObject mcu{{"mcu_image", "mcu.bin"}, {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "V1.02.0007"}}}};
    const QJsonObject checks{{"checks", QJsonObject{{"rx", QJsonObject{{"h_active", 1920}, {"v_active", 1080}}}}}};
    QTest::newRow("pulled during the MCU update") << mcu << QStringList{"fault", "unplug-after", "40"} << "mcu_update"
                                                  << "disconnected" << QStringList();
    QTest::newRow("no input signal") << checks << QStringList{"signal", "none"} << "measure" << "no_signal"
                                     << QStringList{"rx.h_active", "rx.v_active"};
    QTest::newRow("the wrong input") << checks << QStringList{"signal", "720p60"} << "measure" << "out_of_limits"
                                     << QStringList{"rx.h_active", "rx.v_active"};
    QTest::newRow("the serial number refused") << QJsonObject() << QStringList{"fault", "fail", "AT_USB_Set_SerialNum"}
                                               << "serial" << "serial_refused" << QStringList();
    QTest::newRow("the serial number unread") << QJsonObject() << QStringList{"fault", "fail", "AT_USB_Get_SerialNum"}
                                              << "connect" << "serial_unread" << QStringList();
    QTest::newRow("other versions at the check")
        << QJsonObject{{"expect", QJsonObject{{"main", "v1.0"}, {"capture", "V1.09.0001"}}}} << QStringList() << "check"
        << "wrong_version" << QStringList();
}

void TestStationFailures::unitFailureHasItsKind()
{
    QFETCH(QJsonObject, changes);
    QFETCH(QStringList, sim);
    QFETCH(QString, step);
    QFETCH(QString, kind);
    QFETCH(QStringList, names);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(makeUnitFolder(*m_dir, {QStringLiteral("line")}));
    Line line;
    QString why;
    QVERIFY2(line.setUp(QStringLiteral("folder"), m_dir->filePath(QStringLiteral("line")), m_samples.path(), 2, &m_pg, &why),
             qPrintable(why));
    QVERIFY(QFile::copy(QDir(m_samples.path()).filePath(QStringLiteral("mcu_32_v1.3.bin")), line.path(QStringLiteral("mcu.bin"))));
    QJsonObject plan = QJsonDocument::fromJson(contents(line.planPath())).object();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        plan.insert(it.key(), it.value());
    QVERIFY(putFile(line.planPath(), QJsonDocument(plan).toJson()));
    if (!sim.isEmpty())
        SIM(sim);

    const Run run = line.uvccap({QStringLiteral("--json"), QStringLiteral("station"), line.planPath()}, environment());
    EXPECT_EXIT(run, 1);
    const QJsonObject unit =
        QJsonDocument::fromJson(run.out).object().value(QStringLiteral("units")).toArray().at(0).toObject();
    QCOMPARE(unit.value(QStringLiteral("failed_step")).toString(), step);
    const QJsonObject failure = unit.value(QStringLiteral("failure")).toObject();
    QCOMPARE(failure.value(QStringLiteral("kind")).toString(), kind);
    QCOMPARE(failure.value(QStringLiteral("names")).toVariant().toStringList(), names);
    // The device's last answer alone would read as a fault of the image.
    if (kind == QLatin1String("disconnected"))
        QVERIFY2(unit.value(QStringLiteral("error")).toString().endsWith(
                     QLatin1String("; the unit no longer answers: it was disconnected")),
                 qPrintable(unit.value(QStringLiteral("error")).toString()));
    // The record line says the same, and reads back into the same record.
    const QJsonObject recorded = QJsonDocument::fromJson(contents(line.recordPath()).split('\n').value(0)).object();
    QCOMPARE(recorded, unit);
    const std::optional<station::UnitRecord> back = station::UnitRecord::fromJson(recorded, &why);
    QVERIFY2(back, qPrintable(why));
    QCOMPARE(back->toJson(), recorded);
}

QTEST_GUILESS_MAIN(TestStationFailures)
#include "test_station_failures.moc"
