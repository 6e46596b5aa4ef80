// uvccap mcu-update, capture-burn and station killed (SIGKILL) in the middle,
// then run again: the state file loads, the unit ends at the image, no earlier
// record line is damaged, no serial number or key is given twice. A few fixed
// seeds, two per command, on one line; bench/kill_soak.cpp runs many with the
// same runner (tests/support/kill_runner.h).
#include "kill_runner.h"

#include <QtTest>

#include <memory>

class TestKillSoak : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void killThenRunAgain_data();
    void killThenRunAgain();

private:
    std::unique_ptr<killrun::Line> m_line;
};

void TestKillSoak::initTestCase()
{
    m_line = std::make_unique<killrun::Line>();
    QVERIFY2(m_line->isValid(), qPrintable(m_line->error()));
}

void TestKillSoak::cleanupTestCase() { m_line.reset(); }

void TestKillSoak::killThenRunAgain_data()
{
    QTest::addColumn<quint64>("seed");
    // Each kills its run well inside the time the simulated device's own
    // latencies take, so it lands while the run runs however fast the
    // machine: the MCU update at 2.4 s (its blocks) and at 0.66 s (the reset
    // and start packets), the burn at 1.7 s and 2.6 s of its 4 s, the station
    // at 0.7 s into the MCU update of a new unit with every step, and 0.4 ms
    // after a new unit's key step ends, in its serial step (the record then
    // gets a torn last line for the next run).
    const quint64 seeds[] = {3, 33, 19, 13, 11, 371};
    for (const quint64 seed : seeds)
        QTest::addRow("seed %llu, %s", static_cast<unsigned long long>(seed), killrun::commandName(killrun::commandFor(seed)))
            << seed;
}

void TestKillSoak::killThenRunAgain()
{
    QFETCH(quint64, seed);
    const killrun::RunResult r = m_line->run(seed);
    const QByteArray what = r.describe().toUtf8();
    qInfo("%s", what.constData());
    QVERIFY2(r.ready, what.constData());
    QVERIFY2(r.killed, what.constData());
    QVERIFY2(!r.stateBad, what.constData());
    QVERIFY2(!r.notAtImage, what.constData());
    QVERIFY2(!r.recordDamaged, what.constData());
    QVERIFY2(!r.givenTwice, what.constData());
    QVERIFY2(!r.runFailed, what.constData());
    QVERIFY2(r.problems.isEmpty(), what.constData());
}

QTEST_GUILESS_MAIN(TestKillSoak)
#include "test_kill_soak.moc"
