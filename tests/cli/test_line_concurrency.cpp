// A line of stations on one store, short and with fixed seeds: eight PCs on
// one PostgreSQL with SIGKILLs and a server restart mid-run, three on one
// folder store with SIGKILLs. Nothing may be given twice or lost: judged from
// every unit as it left its fixture, the store and what the stations printed.
// bench/ runs the same with 25 units a station.
#include "line_runner.h"
#include "line_stores.h"

#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using linestores::Line;

class TestLineConcurrency : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { m_pg.stop(); }

    void line_data();
    void line();

private:
    QTemporaryDir m_samples;
    PostgresCluster m_pg;
    QString m_pgUnavailable;
};

void TestLineConcurrency::initTestCase()
{
    QString why;
    QVERIFY2(linestores::prepareSuite(m_samples, &m_pg, &m_pgUnavailable, &why), qPrintable(why));
}

void TestLineConcurrency::line_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<int>("stations");
    QTest::addColumn<int>("units");
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<bool>("serverRestart");
    QTest::newRow("eight PCs on PostgreSQL, a server restart") << "postgresql" << 8 << 4 << quint32(18) << true;
    QTest::newRow("three PCs on one folder") << "folder" << 3 << 4 << quint32(18) << false;
}

void TestLineConcurrency::line()
{
    QFETCH(QString, store);
    QFETCH(int, stations);
    QFETCH(int, units);
    QFETCH(quint32, seed);
    QFETCH(bool, serverRestart);
    if (store == QLatin1String("postgresql") && !m_pgUnavailable.isEmpty())
        QSKIP(qPrintable(m_pgUnavailable));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("line")));
    Line line;
    QString why;
    QVERIFY2(line.setUp(store, dir.filePath(QStringLiteral("line")), m_samples.path(), stations * units + 8, &m_pg, &why),
             qPrintable(why));

    lineruns::LineOptions o;
    o.plan = line.planPath();
    o.stations = stations;
    o.unitsPerStation = units;
    o.seed = seed;
    o.killProbability = 0.2;
    o.maxKillsPerStation = 2;
    o.showEachUnit = true;
    // A station that meets the server down stops with the reason; its
    // operator starts it again.
    o.maxRestartsPerStation = serverRestart ? 3 : 0;
    int restarts = 0;
    QString restartWhy;
    if (serverRestart) {
        o.hookEveryUnits = stations * units / 2;
        o.hook = [&] {
            if (restarts++ == 0 && !m_pg.restart())
                restartWhy = m_pg.error();
        };
    }
    const lineruns::LineResult r = lineruns::runLine(o, QDir(dir.path()));
    QVERIFY2(restartWhy.isEmpty(), qPrintable(restartWhy));
    QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
    if (serverRestart)
        QVERIFY(restarts >= 1);

    // Every unit as it left its fixture: its serial number and its keys.
    QStringList unitSerials, burned;
    int kills = 0;
    for (const lineruns::StationRun &s : r.stations) {
        kills += s.kills;
        // A station killed after a unit's line retests that unit: one more
        // line, the same unit; so does one stopped by the store going away.
        QCOMPARE(s.unitsShown.size(), s.unitLines.size() - s.kills - s.storeRetests);
        // What the station said, for a failure's message.
        const QString said = QStringLiteral("\n--- station %1 stdout:\n%2\n--- stderr:\n%3")
                                 .arg(s.folder, s.out.right(3000), s.err.right(3000));
        for (const QString &shown : s.unitsShown) {
            const QString serial = linestores::shownValue(shown, QStringLiteral("serial number"));
            QVERIFY2(serial.startsWith(QLatin1String("ST40-")), qPrintable(shown + said));
            unitSerials << serial;
            // A key claimed and never confirmed is burned again on its own
            // unit: one key to the unit all the same.
            QStringList keys = linestores::burnedKeys(shown);
            keys.removeDuplicates();
            QVERIFY2(keys.size() == 1, qPrintable(shown + said));
            burned << keys;
        }
    }
    QVERIFY2(kills > 0, "the seed killed no station");
    QCOMPARE(QSet<QString>(unitSerials.begin(), unitSerials.end()).size(), unitSerials.size());
    QCOMPARE(QSet<QString>(burned.begin(), burned.end()).size(), burned.size());
    QCOMPARE(burned.size(), unitSerials.size());

    // The store: each unit's number given by it, its key used and bound to
    // it; a key claimed and never confirmed is listed and bound to a number
    // it gave; nothing else left the pool.
    station::StationPlan plan;
    std::unique_ptr<station::Store> opened = line.open(&plan, &why);
    QVERIFY2(opened, qPrintable(why));
    QSet<QString> usedKeys;
    for (int i = 0; i < unitSerials.size(); ++i) {
        station::Failure failure;
        const std::optional<station::SerialStatus> status = opened->serialStatus(*plan.serial, unitSerials[i], &failure);
        QVERIFY2(status, qPrintable(failure.text));
        QVERIFY2(status->given && status->key && status->key->state == station::KeyState::Used,
                 qPrintable(unitSerials[i]));
        QVERIFY2(burned.contains(status->key->sha256), qPrintable(unitSerials[i]));
        usedKeys << status->key->sha256;
    }
    station::Failure failure;
    const std::optional<std::vector<station::BoundKey>> unconfirmed = opened->unconfirmedKeys(&failure);
    QVERIFY2(unconfirmed, qPrintable(failure.text));
    for (const station::BoundKey &key : *unconfirmed) {
        const std::optional<station::SerialStatus> status = opened->serialStatus(*plan.serial, key.serial, &failure);
        QVERIFY2(status && status->given, qPrintable(key.name + QLatin1Char(' ') + key.serial));
        QVERIFY2(!burned.contains(key.sha256) || unitSerials.contains(key.serial), qPrintable(key.name));
    }
    opened.reset();
    const linestores::KeyCounts counts = line.keyCounts(&why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(counts.used, qint64(usedKeys.size()));
    QCOMPARE(counts.claimed, qint64(unconfirmed->size()));
    QCOMPARE(counts.failed, qint64(0));
    QCOMPARE(counts.free + counts.claimed + counts.used, qint64(line.keyCount()));

    // No unit lost from the store: each unit line a station printed is a
    // row; a unit passes more than once only when retested.
    const std::optional<QList<QPair<QString, QString>>> rows = line.unitRows(&why);
    QVERIFY2(rows, qPrintable(why));
    // A unit whose run found the server down for its record too: its
    // station said so and stopped, which is no loss.
    int storeDown = 0;
    for (const lineruns::StationRun &s : r.stations)
        for (const QString &l : s.err.split(QLatin1Char('\n')))
            if (l.startsWith(QLatin1String("uvccap station: ")) && l.contains(QLatin1String("the store ")) &&
                !l.contains(QLatin1String("never confirmed")))
                ++storeDown;
    static const QRegularExpression passLine(QStringLiteral("^Unit \\d+: PASS, serial (\\S+)$"));
    QStringList printedPasses, storedPasses;
    int printed = 0;
    for (const lineruns::StationRun &s : r.stations) {
        printed += s.unitLines.size();
        for (const QString &l : s.unitLines) {
            const QRegularExpressionMatch m = passLine.match(l);
            if (m.hasMatch())
                printedPasses << m.captured(1);
        }
    }
    for (const auto &row : *rows)
        if (row.first == QLatin1String("PASS"))
            storedPasses << row.second;
    printedPasses.sort();
    storedPasses.sort();
    for (const QString &serial : storedPasses)
        QVERIFY2(printedPasses.removeOne(serial), qPrintable(serial));
    QVERIFY2(printedPasses.size() <= storeDown,
             qPrintable(QStringLiteral("PASS printed, no row: ") + printedPasses.join(QLatin1Char(' '))));
    QVERIFY2(rows->size() <= printed && rows->size() >= printed - storeDown,
             qPrintable(QStringLiteral("%1 rows for %2 unit lines; %3 run(s) stopped by the store")
                            .arg(rows->size()).arg(printed).arg(storeDown)));
    storedPasses.removeDuplicates();
    unitSerials.sort();
    QCOMPARE(storedPasses, unitSerials);
}

QTEST_GUILESS_MAIN(TestLineConcurrency)
#include "test_line_concurrency.moc"
