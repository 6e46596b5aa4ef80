// The station's one definition of a median and of a percentile (nearest
// rank), as the line summary, the station view and `station report` show
// them: empty input, one value, odd and even counts, the p90 edges.
#include "core/station/statistics.h"

#include <QtTest>

#include <optional>
#include <vector>

using Values = std::vector<double>;
Q_DECLARE_METATYPE(Values)
Q_DECLARE_METATYPE(std::optional<double>)
using Serials = std::vector<std::pair<QString, QString>>;
using Firsts = std::vector<std::size_t>;
// The alias is needed: the macro takes one argument, and the comma inside std::pair<QString,
// QString> would split it in two.
Q_DECLARE_METATYPE(Serials)
Q_DECLARE_METATYPE(Firsts)

namespace QTest {
// QCOMPARE calls this to print both optionals when they differ and frees the result with delete[],
// so the text must be a heap copy: qstrdup("none"), not the literal itself.
template <>
char *toString(const std::optional<double> &value)
{
    return value ? QTest::toString(*value) : qstrdup("none");
}
} // namespace QTest

namespace {
// An empty optional of the column's exact type. A row checks each streamed value's type against
// its column, so a bare std::nullopt or 4200 would not fit.
const std::optional<double> kNone;
}

// Qt Test runs a _data slot first, then the slot of the same name once for each row, so the two
// names must stay paired.
class TestStationStatistics : public QObject {
    Q_OBJECT
private slots:
    void median_data();
    void median();
    void percentile_data();
    void percentile();
    void unitsOfRuns_data();
    void unitsOfRuns();
};

void TestStationStatistics::median_data()
{
    QTest::addColumn<Values>("values");
    QTest::addColumn<std::optional<double>>("expected");

    QTest::newRow("empty: none") << Values{} << kNone;
    QTest::newRow("one") << Values{4200} << std::optional<double>(4200);
    QTest::newRow("odd, unsorted") << Values{3, 1, 2} << std::optional<double>(2);
    QTest::newRow("even: the mean of the two middle values") << Values{4, 1, 3, 2} << std::optional<double>(2.5);
    QTest::newRow("two") << Values{4800, 4801} << std::optional<double>(4800.5);
    // Repeats count one by one: sorted 1, 5, 5, 5 gives (5 + 5) / 2 = 5, while dropping duplicates
    // first would give (1 + 5) / 2 = 3.
    QTest::newRow("repeated values") << Values{5, 5, 1, 5} << std::optional<double>(5);
}

void TestStationStatistics::median()
{
    QFETCH(Values, values);
    QFETCH(std::optional<double>, expected);
    const Values before = values;
    QCOMPARE(station::median(values), expected);
    QCOMPARE(values, before); // the caller's list stays as it was
}

// The rows expect the value at rank ceil(p * n), counted from 1 in ascending order and held within
// 1 to n.
void TestStationStatistics::percentile_data()
{
    QTest::addColumn<Values>("values");
    QTest::addColumn<double>("p");
    QTest::addColumn<std::optional<double>>("expected");

    // Descending, so that once sorted each value equals its rank and a lookup without sorting
    // shows: the ninth of ten as listed is 2, not 9.
    const Values ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    const Values eleven{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    QTest::newRow("empty: none") << Values{} << 0.5 << kNone;
    QTest::newRow("empty p90: none") << Values{} << 0.9 << kNone;
    QTest::newRow("one, p50") << Values{4200} << 0.5 << std::optional<double>(4200);
    QTest::newRow("one, p90") << Values{4200} << 0.9 << std::optional<double>(4200);
    QTest::newRow("odd, p50: the middle value") << Values{3, 1, 2} << 0.5 << std::optional<double>(2);
    QTest::newRow("even, p50: the lower middle value, not the median")
        << Values{4, 1, 3, 2} << 0.5 << std::optional<double>(2);
    QTest::newRow("ten, p90: rank 9") << ten << 0.9 << std::optional<double>(9);
    QTest::newRow("eleven, p90: rank ceil(9.9) = 10") << eleven << 0.9 << std::optional<double>(10);
    QTest::newRow("nine, p90: rank ceil(8.1) = 9, the largest")
        << Values{1, 2, 3, 4, 5, 6, 7, 8, 9} << 0.9 << std::optional<double>(9);
    QTest::newRow("two, p90: the larger") << Values{4800, 4900} << 0.9 << std::optional<double>(4900);
    QTest::newRow("p0: the smallest") << ten << 0.0 << std::optional<double>(1);
    QTest::newRow("p100: the largest") << ten << 1.0 << std::optional<double>(10);
    // Here p * n is -5, and 15 in the next row; both lie outside ranks 1 to 10 and are held at the
    // nearest end.
    QTest::newRow("below 0: the smallest") << ten << -0.5 << std::optional<double>(1);
    QTest::newRow("above 1: the largest") << ten << 1.5 << std::optional<double>(10);
}

void TestStationStatistics::percentile()
{
    QFETCH(Values, values);
    QFETCH(double, p);
    QFETCH(std::optional<double>, expected);
    QCOMPARE(station::percentile(values, p), expected);
}

// Runs that share a serial, before or after, are one unit, also by way of other runs. The answer
// for each run is the index of its unit's first run.
void TestStationStatistics::unitsOfRuns_data()
{
    QTest::addColumn<Serials>("serials"); // each run's serial before and after
    QTest::addColumn<Firsts>("first");    // each run's unit's first run
    QTest::newRow("no runs") << Serials{} << Firsts{};
    QTest::newRow("failed before its serial, then passed")
        << Serials{{"LX40-1", "LX40-1"}, {"LX40-1", "ST40-7"}} << Firsts{0, 0};
    QTest::newRow("a chain of three runs") << Serials{{"F1", "F1"}, {"F1", "ST-1"}, {"ST-1", "ST-1"}} << Firsts{0, 0, 0};
    QTest::newRow("two units between each other's runs")
        << Serials{{"F1", "ST-1"}, {"F2", "ST-2"}, {"ST-1", "ST-1"}, {"ST-2", "ST-2"}} << Firsts{0, 1, 0, 1};
    QTest::newRow("unread serials are units of their own") << Serials{{"", ""}, {"", ""}} << Firsts{0, 1};
    // Runs 0 and 1 have nothing in common until run 2 goes from A to B, so run 1's answer must
    // still become 0; a single pass that fixes each answer as it goes would leave it at 1.
    QTest::newRow("linked only later") << Serials{{"A", "A"}, {"B", "B"}, {"A", "B"}} << Firsts{0, 0, 0};
}

void TestStationStatistics::unitsOfRuns()
{
    QFETCH(Serials, serials);
    QFETCH(Firsts, first);
    QCOMPARE(station::firstRunOfEachUnit(serials), first);
}

QTEST_GUILESS_MAIN(TestStationStatistics)
#include "test_station_statistics.moc"
