// `uvccap station pin PLAN` as a supervisor sets it up: the PIN asked twice,
// only its salted hash written into the plan (whole, keeping its other keys
// and its mode), and every refusal leaving the plan as it was.
#include "core/station/plan.h"
#include "core/station/supervisor.h"

#include "file_fixtures.h"
#include "process_run.h"
#include "unit_environment.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Runs `uvccap station pin` on a plan with the PINs typed through standard input, then examines
// the file it leaves. The successful case reads the plan back with the station's own parser and
// matches the PIN against the stored hash; the refusals expect exit code 2 and a message. All
// tests share one folder, and writePlan() puts a plan there at the start of each test that needs a
// regular file.
class TestStationPin : public QObject {
    Q_OBJECT

private slots:
    void pinKeptAsItsHash();
    void refusalsChangeNothing_data();
    void refusalsChangeNothing();
    void fifoRefusedAtOnce();

private:
    // The options go before the subcommand. What is typed holds one line for each time the PIN is
    // asked, so "1234\n" answers only the first question.
    Run pin(const QString &plan, const QByteArray &typed, const QStringList &options = {}) const
    {
        return runProgram(binPath(QStringLiteral("uvccap")), options + QStringList{"station", "pin", plan},
                          unitEnvironment(m_dir.path(), QStringLiteral("zero")), typed);
    }
    QString writePlan(const QByteArray &text) const
    {
        const QString path = m_dir.filePath(QStringLiteral("plan.json"));
        putFile(path, text);
        return path;
    }

    QTemporaryDir m_dir;
};

// The version v1.3 is looked for again after the PIN is set, to show that the other keys survive
// the rewrite.
const QByteArray kPlan = R"({"model": "LX-40", "expect": {"main": "v1.3", "capture": "V1.03.0001"}, "log": "r.jsonl"})";

void TestStationPin::pinKeptAsItsHash()
{
    const QString path = writePlan(kPlan);
    // An explicit mode, so that the comparison below does not depend on the umask the test runs
    // under.
    QCOMPARE(::chmod(path.toUtf8().constData(), 0640), 0);
    const Run run = pin(path, "24681357\n24681357\n", {QStringLiteral("--json")});
    EXPECT_EXIT(run, 0);
    QCOMPARE(QJsonDocument::fromJson(run.out).object().value("supervisor").toBool(), true);
    const QByteArray written = contents(path);
    QVERIFY2(!written.contains("24681357") && !run.out.contains("24681357") && !run.err.contains("24681357"),
             written.constData());
    // Its mode as it was.
    struct stat st {};
    QCOMPARE(::stat(path.toUtf8().constData(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode also holds.
    QCOMPARE(int(st.st_mode & 07777), 0640);
    const station::PlanReading reading = station::parseStationPlan(written, m_dir.path());
    QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join('\n')));
    QCOMPARE(reading.plan.expectMain, QStringLiteral("v1.3"));
    QVERIFY(reading.plan.supervisor);
    QVERIFY(station::supervisorPinMatches(*reading.plan.supervisor, QStringLiteral("24681357")));
    // Set again, the new PIN replaces the old one.
    EXPECT_EXIT(pin(path, "1357\n1357\n"), 0);
    const station::PlanReading again = station::parseStationPlan(contents(path), m_dir.path());
    // The optional is tested before it is dereferenced. Checking that the old PIN no longer
    // matches shows that it was replaced, not kept beside the new one.
    QVERIFY(again.plan.supervisor && station::supervisorPinMatches(*again.plan.supervisor, QStringLiteral("1357")));
    QVERIFY(!station::supervisorPinMatches(*again.plan.supervisor, QStringLiteral("24681357")));
}

void TestStationPin::refusalsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("plan");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QString>("error");
    QTest::newRow("two different PINs") << kPlan << QByteArray("1234\n4321\n") << "the two PINs differ; nothing was changed";
    QTest::newRow("too short") << kPlan << QByteArray("12\n12\n") << "a supervisor's PIN is 4 to 12 digits; nothing was changed";
    QTest::newRow("not digits") << kPlan << QByteArray("12ab\n12ab\n") << "a supervisor's PIN is 4 to 12 digits; nothing was changed";
    // Only one line is typed, so the second question meets the end of the input.
    QTest::newRow("asked once, then the input ends") << kPlan << QByteArray("1234\n") << "no PIN given; nothing was changed";
    QTest::newRow("a plan that is not JSON") << QByteArray("{\"model\":") << QByteArray("1234\n1234\n")
                                             << "is not a JSON object; nothing was changed";
}

// A plan that is a FIFO is refused at once, not waited on.
void TestStationPin::fifoRefusedAtOnce()
{
    const QString path = m_dir.filePath(QStringLiteral("fifo.json"));
    // Opening a FIFO to read normally blocks until a writer opens it, and here none ever does, so
    // a program that opened it that way would hang.
    QCOMPARE(::mkfifo(path.toUtf8().constData(), 0600), 0);
    const Run run = pin(path, "1234\n1234\n");
    EXPECT_EXIT(run, 2);
    QVERIFY2(run.err.contains("is not a regular file; nothing was changed"), qPrintable(run.describe()));
}

void TestStationPin::refusalsChangeNothing()
{
    QFETCH(QByteArray, plan);
    QFETCH(QByteArray, typed);
    QFETCH(QString, error);
    const QString path = writePlan(plan);
    const Run run = pin(path, typed);
    EXPECT_EXIT(run, 2);
    QVERIFY2(run.err.contains(error.toUtf8()), qPrintable(run.describe()));
    // Compared byte for byte, so even a rewrite with the same meaning but another layout would
    // fail.
    QCOMPARE(contents(path), plan);
}

QTEST_GUILESS_MAIN(TestStationPin)
#include "test_station_pin.moc"
