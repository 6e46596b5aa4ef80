// `uvccap station report --html FILE`: the shift report page of a store's
// range, written whole, and with --every rewritten on that period until a
// stop signal, so a browser on the line shows the shift live.
#include "cli/store_commands.h"

#include "cli/output.h"
#include "cli/signals.h"

#include "core/process/stop_signals.h"
#include "core/station/report_charts.h"
#include "core/station/store.h"

#include <QDateTime>
#include <QFileInfo>
#include <QThread>

#include <cstdio>

namespace cli {

namespace {

// Longer than a shift: a period beyond a day is a typing error.
constexpr qint64 kLongestPeriod = 86400;

// A zero `every` stands for a single page. pageOptions refuses a given period below 1, so zero can
// only mean that --every was absent.
struct PageOptions {
    QString path;
    station::Language language = station::Language::English;
    std::chrono::seconds every{0};
};

// Reads and checks the page's options without touching the store. The checks run in order and the
// first one broken gives the message, and `page` is to be used only when the result is ExitDone.
Result pageOptions(const Context &c, PageOptions &page)
{
    const Options &o = c.options;
    if (!(o.given & OptHtml))
        return {ExitUsage, QStringLiteral("--lang and --every go with --html FILE")};
    // Asked before the --html and --csv check, so a command with all three is told about --json
    // and --csv.
    if (o.json && (o.given & OptCsv))
        return {ExitUsage, QStringLiteral("--json and --csv do not go together")};
    if (o.given & OptCsv)
        return {ExitUsage, QStringLiteral("--html and --csv do not go together")};
    page.path = o.html;
    if (page.path.isEmpty())
        return {ExitUsage, QStringLiteral("--html needs a file to write")};
    if (o.given & OptLang) {
        if (o.lang == QLatin1String("en"))
            page.language = station::Language::English;
        else if (o.lang == QLatin1String("zh_CN"))
            page.language = station::Language::SimplifiedChinese;
        else
            return {ExitUsage, QStringLiteral("bad --lang '%1' (en or zh_CN)").arg(o.lang)};
    }
    if (o.given & OptEvery) {
        bool ok = false;
        // The whole text must be a number: "60" passes, while "1.5", "60s" and "" clear `ok`. Both
        // ends are allowed, so 1 and 86400 are taken and 0 and 86401 are refused.
        const qint64 seconds = o.every.toLongLong(&ok);
        if (!ok || seconds < 1 || seconds > kLongestPeriod)
            return {ExitUsage, QStringLiteral("bad --every '%1' (whole seconds, 1 to %2)").arg(o.every).arg(kLongestPeriod)};
        page.every = std::chrono::seconds(seconds);
    }
    return {};
}

// One page of the store's range, written whole over `options.path`; on a
// failure the file is as it was and `failure` says why.
struct Written {
    qint64 units = 0;
    qint64 bytes = 0;
};

// Reads the store, builds the page, renders it and writes it, in that order, so a store that
// cannot be read fails before the file is touched. Both modes of runStationReportPage go through
// here, and `failure` must not be null.
std::optional<Written> writePage(station::Store &store, const station::ReportRange &range, const PageOptions &options,
                                 station::Failure *failure)
{
    // The charts are filled by the same lineReport call that gives the figures, so the two are not
    // read from the store separately.
    station::ReportCharts charts;
    const std::optional<station::LineReport> report = station::lineReport(store, range, failure, &charts);
    if (!report)
        return std::nullopt;
    const station::ReportPage page =
        station::reportPageOf(*report, charts, store.name(), QDateTime::currentDateTimeUtc());
    const QByteArray html = station::renderReportPage(page, options.language, options.every);
    QString why;
    if (!station::writeReportPage(options.path, html, &why)) {
        *failure = station::Failure::of(station::FailureKind::RecordFailed,
                                        QStringLiteral("the page %1 cannot be written: %2").arg(options.path, why));
        return std::nullopt;
    }
    return Written{report->line.units, html.size()};
}

// For the live mode: a stop signal is said and ends the loop between two
// pages, never inside a write. The reaction before is restored at the end.
class StopBetweenPages {
public:
    // The reaction is saved in the initializer, before the body replaces it; saved any later, the
    // destructor would put back FinishFirst.
    StopBetweenPages() : m_before(process::reaction())
    {
        static const char *const asked[process::kStopSignals] = {
            "\nuvccap station report: Ctrl-C: the page in hand is finished first, then the report stops\n",
            "\nuvccap station report: SIGTERM: the page in hand is finished first, then the report stops\n"};
        // The second text is what InterruptWatch uses for a stop refused during a firmware write.
        // This loop marks no such write, so it stays empty.
        for (int index = 0; index < process::kStopSignals; ++index)
            process::setStopTexts(process::StopSignal(index), asked[index], std::string());
        // Stops counted earlier in the process are cleared, or the loop would end before its first
        // page.
        process::resetStops();
        process::catchStopSignals(process::Reaction::FinishFirst);
    }
    ~StopBetweenPages() { process::setReaction(m_before); }
    StopBetweenPages(const StopBetweenPages &) = delete;
    StopBetweenPages &operator=(const StopBetweenPages &) = delete;

    bool stopped() const { return process::stopsReceived() > 0; }
    // Has a meaning only once stopped() is true. Anything but SIGTERM gives the interrupt code.
    int exitCode() const { return process::lastStop() == process::StopSignal::Terminate ? kExitTerminate : kExitInterrupt; }

    // Waits `period`, or less when a stop comes.
    void wait(std::chrono::seconds period) const
    {
        const qint64 end = QDateTime::currentMSecsSinceEpoch() + qint64(period.count()) * 1000;
        // Sleeps in slices of 50 ms, so a stop is noticed about that soon even when the period is
        // a whole day.
        while (!stopped() && QDateTime::currentMSecsSinceEpoch() < end)
            QThread::msleep(50);
    }

private:
    process::Reaction m_before;
};

} // namespace

Result runStationReportPage(Context &c, const station::ReportRange &range)
{
    PageOptions options;
    // The options are checked before the store is opened, so a typing error is told without
    // opening anything.
    if (Result read = pageOptions(c, options); read.code != ExitDone)
        return read;
    std::unique_ptr<station::Store> store;
    if (Result opened = openReportStore(c, store); opened.code != ExitDone)
        return opened;
    c.out.set(QStringLiteral("store"), store->name());
    c.out.set(QStringLiteral("html"), options.path);

    if (options.every.count() == 0) {
        station::Failure failure;
        const std::optional<Written> written = writePage(*store, range, options, &failure);
        if (!written)
            return {exitCodeFor(failure.kind), failure.text};
        c.out.set(QStringLiteral("units"), double(written->units));
        c.out.set(QStringLiteral("bytes"), double(written->bytes));
        c.out.line(QStringLiteral("wrote %1: %2 units, %3 bytes").arg(options.path).arg(written->units).arg(written->bytes));
        return {};
    }

    // Live: a failed period keeps the last page and is said; the next one
    // tries again.
    const StopBetweenPages stops;
    // Failures are counted and not returned: even a first page that fails leaves the loop running.
    // Only a stop signal ends it.
    qint64 pages = 0, failedPeriods = 0;
    while (!stops.stopped()) {
        station::Failure failure;
        const std::optional<Written> written = writePage(*store, range, options, &failure);
        if (written) {
            ++pages;
            c.out.line(QStringLiteral("%1 wrote %2: %3 units")
                           .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate), options.path)
                           .arg(written->units));
        } else {
            ++failedPeriods;
            std::fprintf(stderr, "uvccap station report: %s; %s; trying again in %lld s\n", qPrintable(failure.text),
                         QFileInfo::exists(options.path) ? "the last page is kept" : "no page written yet",
                         static_cast<long long>(options.every.count()));
            std::fflush(stderr);
        }
        // The period starts after the write. With --every 60 and a page that takes 5 s, the pages
        // start about 65 s apart.
        stops.wait(options.every);
    }
    c.out.set(QStringLiteral("pages"), double(pages));
    c.out.set(QStringLiteral("failed_periods"), double(failedPeriods));
    // Live mode has no ExitDone ending: it returns the code of the signal that stopped it, also
    // when each page was written.
    return {stops.exitCode(), QStringLiteral("stopped by %1 after %2 pages; %3 is the last one written whole")
                                  .arg(stops.exitCode() == kExitTerminate ? QStringLiteral("SIGTERM")
                                                                          : QStringLiteral("SIGINT"))
                                  .arg(pages)
                                  .arg(options.path)};
}

} // namespace cli
