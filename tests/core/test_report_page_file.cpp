// The shift report page's C++ side: the sums a report fills it with
// (Pareto, histogram, run chart, a measurement's figures), the file as
// bytes (its blocks intact whatever the names hold, the reload), the
// catalogue, and the atomic write. What the page shows in a browser is
// tests/browser's.
#include "core/station/report_page.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <numeric>
#include <optional>

using namespace station;

// QtTest carries column values in QVariant, so an optional double has to be a known metatype
// before addColumn and QFETCH accept it. The std::vector columns need no such line, as Qt declares
// that container itself.
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

// Cuts at the first "</script>" after the opening tag, as a browser would. A name that got through
// unescaped would therefore shorten the block, and the JSON parse in the callers would fail on it.
// The id must exist in the page.
QByteArray blockOf(const QByteArray &html, const QByteArray &id)
{
    const QByteArray open = "<script type=\"application/json\" id=\"" + id + "\"";
    const int start = html.indexOf('>', html.indexOf(open)) + 1;
    return html.mid(start, html.indexOf("</script>", start) - start);
}

// The figures agree with each other: 3 units, 2 passed, 1 failed, a yield of 2/3. The station name
// goes into both the cycle chart and the station row, the measurement name into one chart, which
// is what the count of 3 in namesCannotBreakOutOfTheirBlocks rests on.
ReportPage smallPage(const QString &station, const QString &measurement)
{
    ReportPage page;
    page.title = QStringLiteral("Line 1");
    page.header.units = 3;
    page.header.passed = 2;
    page.header.failed = 1;
    page.header.firstPassYield = 2.0 / 3;
    page.header.yield = 2.0 / 3;
    page.hours.push_back({QDateTime(QDate(2026, 1, 1), QTime(8, 0), Qt::UTC), 3, 2, 2.0 / 3});
    page.failedSteps = paretoEntriesOf({{QStringLiteral("signal"), 1}});
    page.cycles.push_back({station, histogramOf({30000, 31000, 35000}, 4), 31000, 35000});
    // All three values lie within the limits 0.9 and 1.1. Their times are 1 to 3, so
    // figuresThatAreNoNumbers can append a point at 4 and stay in order.
    page.measurements.push_back(measurementOf(measurement, QStringLiteral("V"), 0.9, 1.1,
                                              {{1, 1.0}, {2, 1.02}, {3, 0.97}}));
    page.stations.push_back({station, 3, 2.0 / 3, 2.0 / 3, 31000, 35000, 40});
    return page;
}

} // namespace

// No slot keeps state in the class: each builds its own page or values, so any of them can be run
// alone. A slot ending in _data fills the rows for the slot of the same name.
class TestReportPageFile : public QObject {
    Q_OBJECT

private slots:
    void paretoMostFrequentFirstWithCumulativeShare()
    {
        // "c" is given before "b" so that input order cannot pass for name order, and the entry
        // with count 0 must vanish. The shares run over the total of 7: 3/7, then 6/7, then 7/7.
        const auto entries = paretoEntriesOf({{QStringLiteral("a"), 1}, {QStringLiteral("c"), 3}, {QStringLiteral("b"), 3},
                                       {QStringLiteral("none"), 0}});
        QCOMPARE(int(entries.size()), 3);
        QCOMPARE(entries[0].name, QStringLiteral("b")); // equal counts by name
        QCOMPARE(entries[1].name, QStringLiteral("c"));
        QCOMPARE(entries[2].name, QStringLiteral("a"));
        QCOMPARE(entries[0].cumulativeShare, 3.0 / 7);
        QCOMPARE(entries[1].cumulativeShare, 6.0 / 7);
        QCOMPARE(entries[2].cumulativeShare, 1.0);
        // With no entries the total is 0, and the result is an empty list rather than a share
        // divided by zero.
        QVERIFY(paretoEntriesOf({}).empty());
    }

    // The bins split the span from smallest to largest evenly: 0 to 10 in 5 bins gives width 2,
    // and 8, 9 and 10 share the last one. Dividing alone would put 10 at index 5, one past the
    // end.
    void histogram_data()
    {
        QTest::addColumn<std::vector<double>>("values");
        QTest::addColumn<int>("bins");
        QTest::addColumn<std::vector<qint64>>("counts");
        QTest::addColumn<double>("lower");
        QTest::addColumn<double>("width");
        // No bins are made, so the lower edge and width in this row are never compared.
        QTest::newRow("none") << std::vector<double>{} << 5 << std::vector<qint64>{} << 0.0 << 0.0;
        // A span of zero cannot be divided into 5 bins. One bin of width 1 is centred on the value
        // instead, here 6.5 to 7.5.
        QTest::newRow("one value") << std::vector<double>{7} << 5 << std::vector<qint64>{1} << 6.5 << 1.0;
        QTest::newRow("all equal") << std::vector<double>{2, 2, 2} << 5 << std::vector<qint64>{3} << 1.5 << 1.0;
        // The largest value is counted in the last bin, not lost beyond it.
        QTest::newRow("largest in the last bin")
            << std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10} << 5 << std::vector<qint64>{2, 2, 2, 2, 3} << 0.0 << 2.0;
        // Only 1 and 3 count, giving the bins 1 to 2 and 2 to 3. An infinity let into the span
        // would make the width infinite.
        QTest::newRow("NaN and infinity left out")
            << std::vector<double>{NAN, 1, INFINITY, 3} << 2 << std::vector<qint64>{1, 1} << 1.0 << 1.0;
    }

    void histogram()
    {
        QFETCH(std::vector<double>, values);
        QFETCH(int, bins);
        QFETCH(std::vector<qint64>, counts);
        QFETCH(double, lower);
        QFETCH(double, width);
        const auto made = histogramOf(values, bins);
        // A failed QCOMPARE returns from the slot, so the loop below never reads past the end of
        // counts.
        QCOMPARE(made.size(), counts.size());
        for (std::size_t i = 0; i < made.size(); ++i) {
            QCOMPARE(made[i].count, counts[i]);
            QCOMPARE(made[i].width, width);
            QCOMPARE(made[i].lower, lower + double(i) * width);
        }
    }

    void runChartKeepsFewPointsAndThinsMany()
    {
        // Given out of order on purpose. Three points are far below the cap of 300, so they must
        // come back with their values unchanged.
        const std::vector<RunPoint> few{{30, 3}, {10, 1}, {20, 2}};
        const auto kept = runChartOf(few, 300);
        QCOMPARE(int(kept.size()), 3);
        QCOMPARE(kept[0].timeMs, qint64(10)); // sorted by time
        QCOMPARE(kept[2].value, 3.0);

        // A million values drifting up: a few hundred points that still show it.
        std::vector<RunPoint> many;
        // The drift climbs from 10 to 11 while neighbours swing 0.5 down and up. Averaging cancels
        // the swing; picking single values would leave 9.5 or 10.5 at the start and fail the
        // checks below.
        for (int i = 0; i < 1000000; ++i)
            many.push_back({qint64(i) * 30, 10 + i * 1e-6 + ((i % 2) ? 0.5 : -0.5)});
        const auto thinned = runChartOf(many, 300);
        // 300 is a ceiling, not an exact count, so a few points fewer are accepted.
        QVERIFY(thinned.size() <= 300 && thinned.size() >= 290);
        QVERIFY(thinned.front().timeMs >= 0 && thinned.back().timeMs <= many.back().timeMs);
        for (std::size_t i = 1; i < thinned.size(); ++i)
            QVERIFY(thinned[i].timeMs > thinned[i - 1].timeMs);
        // With 300 points each stands for about 3333 values, and the mean drift over the first
        // group is half of that times 1e-6, about 0.0017. The last point lies as far below 11.
        QVERIFY(std::abs(thinned.front().value - 10.0017) < 0.01);
        QVERIFY(std::abs(thinned.back().value - 10.998) < 0.01);
    }

    void measurementFigures_data()
    {
        QTest::addColumn<std::vector<double>>("values");
        QTest::addColumn<std::optional<double>>("low");
        QTest::addColumn<std::optional<double>>("high");
        QTest::addColumn<std::optional<double>>("sd");
        QTest::addColumn<std::optional<double>>("cpk");
        const std::vector<double> four{1, 2, 3, 4}; // mean 2.5, sample sd 1.2910
        // The squared deviations 2.25, 0.25, 0.25 and 2.25 add up to 5, divided by n - 1 = 3.
        const double sd = std::sqrt(5.0 / 3);
        // The nearer limit decides: the mean 2.5 is 2.5 above the low limit and 7.5 below the high
        // one, so Cpk is 2.5 / (3 * sd), about 0.65.
        QTest::newRow("both limits") << four << std::optional<double>(0) << std::optional<double>(10) << std::optional<double>(sd)
                                     << std::optional<double>(2.5 / (3 * sd));
        // With one limit only its distance counts: 4 - 2.5 = 1.5, a Cpk of about 0.39.
        QTest::newRow("high only") << four << std::optional<double>() << std::optional<double>(4) << std::optional<double>(sd)
                                   << std::optional<double>(1.5 / (3 * sd));
        QTest::newRow("no limits") << four << std::optional<double>() << std::optional<double>() << std::optional<double>(sd)
                                   << std::optional<double>();
        // A spread of 0 is still a figure, but Cpk would divide by it, so there is none.
        QTest::newRow("no spread") << std::vector<double>{2, 2} << std::optional<double>(0) << std::optional<double>(4)
                                   << std::optional<double>(0) << std::optional<double>();
        // The sample deviation divides by n - 1, which is 0 here, so neither it nor Cpk exists.
        QTest::newRow("one value") << std::vector<double>{2} << std::optional<double>(0) << std::optional<double>(4)
                                   << std::optional<double>() << std::optional<double>();
    }

    void measurementFigures()
    {
        QFETCH(std::vector<double>, values);
        QFETCH(std::optional<double>, low);
        QFETCH(std::optional<double>, high);
        QFETCH(std::optional<double>, sd);
        QFETCH(std::optional<double>, cpk);
        std::vector<RunPoint> points;
        for (std::size_t i = 0; i < values.size(); ++i)
            points.push_back({qint64(i), values[i]});
        const MeasurementChart m = measurementOf(QStringLiteral("x"), QString(), low, high, points);
        // Checked before it is dereferenced on the next line. Every row has at least one value, so
        // a mean is always due.
        QVERIFY(m.mean);
        QVERIFY(std::abs(*m.mean - std::accumulate(values.begin(), values.end(), 0.0) / double(values.size())) < 1e-12);
        // Presence is compared first; a value is read only when both sides have one.
        QCOMPARE(bool(m.sd), bool(sd));
        if (sd)
            QVERIFY(std::abs(*m.sd - *sd) < 1e-12);
        QCOMPARE(bool(m.cpk), bool(cpk));
        if (cpk)
            QVERIFY(std::abs(*m.cpk - *cpk) < 1e-12);
        QCOMPARE(m.low, low);
        QCOMPARE(m.high, high);
        // The bins together must hold each value once, whatever their number or width.
        qint64 counted = 0;
        for (const HistogramBin &b : m.bins)
            counted += b.count;
        QCOMPARE(counted, qint64(values.size()));
    }

    // Names are data: whatever they hold, the page has exactly its own
    // blocks, its JSON reads back to the very names, and its HTML shows them
    // as text.
    void namesCannotBreakOutOfTheirBlocks_data()
    {
        QTest::addColumn<QString>("name");
        // Unescaped, this would end the JSON block early and start a script of its own.
        QTest::newRow("script end") << QStringLiteral("FT</script><script>alert(1)</script>");
        // HTML matches end tags regardless of case and allows a blank before the ">", so escaping
        // only the exact lower case form would not do.
        QTest::newRow("upper case, blank") << QStringLiteral("FT</SCRIPT >x");
        // Inside a script element this sequence makes an HTML parser treat the next "</script>" as
        // text, so the block would swallow what follows it.
        QTest::newRow("comment start") << QStringLiteral("<!--<script>");
        // The entity is part of the name: the HTML must escape its "&" once more, or the page
        // would show "a&b".
        QTest::newRow("entities and quotes") << QStringLiteral("a&amp;b\"c'd");
        // Both characters are legal in JSON strings, but older JavaScript took them for line ends
        // inside a string literal.
        QTest::newRow("line separators") << QStringLiteral("a\u2028b\u2029c");
        QTest::newRow("Chinese") << QStringLiteral("测试工位一");
    }

    void namesCannotBreakOutOfTheirBlocks()
    {
        QFETCH(QString, name);
        for (Language language : {Language::English, Language::SimplifiedChinese}) {
            const QByteArray html = renderReportPage(smallPage(name, name), language);
            QCOMPARE(html.count("<script"), 5);
            QCOMPARE(QString::fromUtf8(html).count(QRegularExpression(QStringLiteral("</script"),
                                                                      QRegularExpression::CaseInsensitiveOption)),
                     5);
            QVERIFY(!html.contains("<!--"));
            // Stricter than looking for "</script": no "<" at all may stand in a block, which
            // covers every tag and comment form at once.
            for (const QByteArray &block : {blockOf(html, "report-data"), blockOf(html, "report-charts")})
                QVERIFY(!block.contains("\xE2\x80\xA8") && !block.contains("\xE2\x80\xA9") && !block.contains('<'));
            QJsonParseError error;
            const QJsonObject data = QJsonDocument::fromJson(blockOf(html, "report-data"), &error).object();
            QCOMPARE(error.error, QJsonParseError::NoError);
            const QJsonObject datasets = data.value(QStringLiteral("datasets")).toObject();
            // The key is made from the chart's position, not from the station's name, so it is the
            // same in every row.
            QVERIFY(datasets.contains(QStringLiteral("cycle-0")));
            QVERIFY(QJsonDocument::fromJson(blockOf(html, "report-charts"), &error).isArray());
            QCOMPARE(error.error, QJsonParseError::NoError);
            // In the HTML, escaped: the station's heading and row, the measurement's heading.
            QCOMPARE(html.count(name.toHtmlEscaped().toUtf8()), 3);
        }
    }

    // A filler's NaN or infinity (a measurement that read nothing) is no
    // figure: the JSON still reads, and the header shows "-".
    void figuresThatAreNoNumbers()
    {
        ReportPage page = smallPage(QStringLiteral("FT-01"), QStringLiteral("v"));
        page.header.yield = NAN;
        page.header.unitsPerHour = INFINITY;
        page.measurements[0].runChart.push_back({4, NAN});
        page.measurements[0].high = INFINITY;
        page.hours[0].firstPassYield = NAN;
        const QByteArray html = renderReportPage(page, Language::English);
        // JSON has no way to write NaN or infinity as a number, so one that reached either block
        // would make the parse fail.
        for (const QByteArray &id : {QByteArray("report-data"), QByteArray("report-charts")}) {
            QJsonParseError error;
            QJsonDocument::fromJson(blockOf(html, id), &error);
            QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(id + ": " + error.errorString()));
        }
        QVERIFY(html.contains("data-figure=\"yield\"><dt>Yield</dt><dd class=\"value\">-</dd>"));
        QVERIFY(html.contains("data-figure=\"units_per_hour\"><dt>Units per hour</dt><dd class=\"value\">-</dd>"));
        // Only the HTML before the first script is searched, for the spellings that C and Qt give
        // such numbers when they are printed.
        const QByteArray body = html.left(html.indexOf("<script"));
        QVERIFY(!body.contains("nan") && !body.contains("inf"));
        // An infinite limit is none: no rule for it, no figure.
        QVERIFY(!body.contains("data-figure=\"high\""));
        QVERIFY(!blockOf(html, "report-data").contains("\"limit\":\"high\""));
    }

    void reloadOnlyWhenAsked()
    {
        const ReportPage page = smallPage(QStringLiteral("FT-01"), QStringLiteral("v"));
        QVERIFY(!renderReportPage(page, Language::English).contains("http-equiv=\"refresh\""));
        // The interval is optional. Once given, it must appear both in the refresh tag, which
        // counts in seconds, and in the sentence the reader sees.
        const QByteArray live = renderReportPage(page, Language::English, std::chrono::seconds(30));
        QVERIFY(live.contains("<meta http-equiv=\"refresh\" content=\"30\">"));
        QVERIFY(live.contains("This page reloads itself every 30 s."));
    }

    // Every text of the page has its Chinese, compiled into the core.
    void catalogueCoversEveryText()
    {
        // Collected over the whole loop, so that one failing run names every gap. A text counts as
        // untranslated when its Chinese equals the English.
        QStringList untranslated;
        for (const QString &english : reportPageTexts()) {
            const QByteArray source = english.toUtf8();
            if (reportPageText(source.constData(), Language::SimplifiedChinese) == english)
                untranslated << english;
            QCOMPARE(reportPageText(source.constData(), Language::English), english);
        }
        QVERIFY2(untranslated.isEmpty(), qPrintable(QStringLiteral("no Chinese for: ") + untranslated.join(QStringLiteral(" | "))));
    }

    void writeReplacesTheFileWhole()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("line.html"));
        QString why;
        QVERIFY(writeReportPage(path, "old page", &why));
        QVERIFY(writeReportPage(path, "new page", &why));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("new page"));
        // Hidden files are listed too, so a temporary file left beside the page would show up here
        // even with a leading dot.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("line.html")});
        // Others on the line read it from a shared folder.
        QVERIFY(file.permissions() & QFileDevice::ReadOther);
    }

    // The folder "gone" is never made. The write must fail with a reason, and must create neither
    // the folder nor a stray file in its parent.
    void writeIntoAMissingFolderSaysWhyAndLeavesNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("gone/line.html"));
        QString why;
        QVERIFY(!writeReportPage(path, "page", &why));
        QVERIFY(!why.isEmpty());
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
};

// Needs no display, as only a QCoreApplication is created. The moc file is included below because
// the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestReportPageFile)
#include "test_report_page_file.moc"
