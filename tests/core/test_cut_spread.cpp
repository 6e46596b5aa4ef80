// A cut in the middle of a firmware update, then recovery, for a spread of
// packets (every 50th, and those where one kind of packet gives way to the
// next) and of burn percents: no false success, the outcome's own last text,
// and a second run that brings the unit back. bench/cut_bench.cpp makes every
// cut; both run tests/support/cut_runner.h.
#include "cut_runner.h"

#include <QtTest>

#include <memory>
#include <set>

Q_DECLARE_METATYPE(cutrun::Fault)

class TestCutSpread : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void mcuCutThenRecovery_data();
    void mcuCutThenRecovery();
    void burnFailureThenRecovery_data();
    void burnFailureThenRecovery();

private:
    std::unique_ptr<cutrun::ScratchStateFile> m_state;
};

void TestCutSpread::initTestCase()
{
    m_state = std::make_unique<cutrun::ScratchStateFile>();
    QVERIFY(m_state->isValid());
}

void TestCutSpread::cleanupTestCase()
{
    sim::clearFaults();
    m_state.reset();
}

void TestCutSpread::mcuCutThenRecovery_data()
{
    QTest::addColumn<int>("caseIndex");
    QTest::addColumn<cutrun::Fault>("fault");
    QTest::addColumn<int>("packet");
    for (int i = 0; i < int(std::size(cutrun::kMcuCases)); ++i) {
        const cutrun::McuCase &c = cutrun::kMcuCases[i];
        const int last = cutrun::packetCount(c) - 1;
        // The last two start passes, the first address and data packets, the
        // last data packet and the end packet, besides every 50th.
        std::set<int> packets{cutrun::kStartPasses - 2, cutrun::kStartPasses - 1, cutrun::kStartPasses, cutrun::kStartPasses + 1, last - 1,
                              last};
        for (int packet = 0; packet <= last; packet += 50)
            packets.insert(packet);
        for (const cutrun::Fault fault : cutrun::kFaults) {
            for (const int packet : packets) {
                QTest::addRow("%s, %s %d", qPrintable(cutrun::caseName(c)), cutrun::faultName(fault), packet)
                    << i << fault << packet;
            }
        }
    }
}

void TestCutSpread::mcuCutThenRecovery()
{
    QFETCH(int, caseIndex);
    QFETCH(cutrun::Fault, fault);
    QFETCH(int, packet);
    const cutrun::McuCutResult r = cutrun::runMcuCut(cutrun::kMcuCases[caseIndex], fault, packet);
    const QByteArray what = r.describe().toUtf8();
    QVERIFY2(r.ready, what.constData());
    QVERIFY2(r.landed, what.constData());
    QVERIFY2(!r.falseSuccess, what.constData());
    QVERIFY2(!r.wrongText, what.constData());
    QVERIFY2(!r.notRecovered, what.constData());
    QVERIFY2((r.first.outcome == firmware::McuUpdateOutcome::Success) == cutrun::mayStillSucceed(fault, packet),
             what.constData());
}

void TestCutSpread::burnFailureThenRecovery_data()
{
    QTest::addColumn<int>("percent");
    for (const int percent : {1, 2, 50, 99, 100})
        QTest::addRow("burn fails at %d %%", percent) << percent;
}

void TestCutSpread::burnFailureThenRecovery()
{
    QFETCH(int, percent);
    QTemporaryDir dir;
    const cutrun::BurnCutResult r = cutrun::runBurnCut(cutrun::writeCaptureImage(dir), percent);
    const QByteArray what = r.describe().toUtf8();
    QVERIFY2(r.ready, what.constData());
    QVERIFY2(r.landed, what.constData());
    QVERIFY2(!r.falseOk, what.constData());
    QVERIFY2(!r.wrongText, what.constData());
    QVERIFY2(!r.notRecovered, what.constData());
}

QTEST_GUILESS_MAIN(TestCutSpread)
#include "test_cut_spread.moc"
