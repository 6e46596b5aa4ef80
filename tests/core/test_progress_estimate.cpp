// The time left that uvccap's progress bar shows, from the percents the work
// has reported: none until they can tell it, and a rate that leaves out the
// wait before the work moves.
#include "core/firmware/progress_estimate.h"

#include <QtTest>

#include <utility>
#include <vector>

using Points = std::vector<std::pair<qint64, int>>; // ms, percent
Q_DECLARE_METATYPE(Points)

class TestProgressEstimate : public QObject {
    Q_OBJECT
private slots:
    void timeLeft_data();
    void timeLeft();
};

void TestProgressEstimate::timeLeft_data()
{
    QTest::addColumn<Points>("points");
    QTest::addColumn<QString>("left");

    // An MCU update of 4.8 s: a second of reset at 0 %, then packets.
    QTest::newRow("1 % of the update, 1.5 s in") << Points{{0, 0}, {1000, 0}, {1500, 1}} << QString();
    QTest::newRow("2 % a second after the first percent") << Points{{0, 0}, {1500, 1}, {2500, 2}} << QString();
    QTest::newRow("30 % of the update: the reset is no part of the rate")
        << Points{{0, 0}, {1000, 0}, {1500, 1}, {2500, 30}} << QStringLiteral("0:02 left");

    QTest::newRow("many percents within a second") << Points{{0, 1}, {500, 40}} << QString();
    QTest::newRow("two percents over seconds") << Points{{0, 1}, {3000, 3}} << QString();
    QTest::newRow("three percents over a second") << Points{{0, 1}, {1000, 4}} << QStringLiteral("0:32 left");
    QTest::newRow("minutes") << Points{{0, 1}, {60000, 11}} << QStringLiteral("8:54 left");
    QTest::newRow("a step of no known percent between")
        << Points{{0, 1}, {500, -1}, {1000, 4}} << QStringLiteral("0:32 left");
    QTest::newRow("redrawn at one percent") << Points{{0, 1}, {400, 1}, {800, 1}, {5000, 1}} << QString();
    QTest::newRow("done") << Points{{0, 1}, {5000, 100}} << QString();
    QTest::newRow("a new run of the bar counts afresh")
        << Points{{0, 10}, {2000, 50}, {2100, 5}, {2600, 9}} << QString();
    QTest::newRow("a new run of the bar, long enough")
        << Points{{0, 10}, {2000, 50}, {2100, 5}, {4100, 25}} << QStringLiteral("0:07 left");
}

void TestProgressEstimate::timeLeft()
{
    QFETCH(Points, points);
    QFETCH(QString, left);
    firmware::ProgressEstimate estimate;
    for (const auto &point : points)
        estimate.add(point.first, point.second);
    QCOMPARE(estimate.text(), left);
    QCOMPARE(estimate.secondsLeft() >= 0, !left.isEmpty());
}

QTEST_GUILESS_MAIN(TestProgressEstimate)
#include "test_progress_estimate.moc"
