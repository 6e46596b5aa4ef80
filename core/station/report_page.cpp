/*
 * Turns a filled ReportPage into one self-contained HTML document and does the arithmetic behind
 * its figures. paretoEntriesOf(), histogramOf(), runChartOf() and measurementOf() reduce raw
 * counts and values to the entries, bins and points that a page holds. renderReportPage() then
 * builds the HTML body, a set of named datasets and a list of Vega-Lite chart definitions that
 * refer to those datasets by name. It embeds both as JSON beside the chart libraries, and the
 * script at the end joins them in the browser. Dataset names and element ids therefore have to
 * agree between the body, the datasets and the chart list.
 */
#include "core/station/report_page.h"

#include "core/station/durable_files.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTranslator>

#include <algorithm>
#include <cmath>
#include <numeric>

// The chart library and the compiled catalogue live in the core's own
// resources, so the page never depends on files beside the program.
static void initReportPageResources()
{
    // Q_INIT_RESOURCE declares an external function, so it has to be expanded outside any
    // namespace; that is why this small function stands before namespace station. Whoever opens a
    // ":/report_page/" path calls it first, because resources linked in from a static library may
    // otherwise not be registered.
    Q_INIT_RESOURCE(report_page);
}

namespace station {

namespace {

// Has to equal the context written out in the kTexts entries. With another string the catalogue
// finds nothing, and reportPageText() silently falls back to English.
constexpr const char *kContext = "station::ReportPage";

// Every text of the page, for lupdate and for reportPageTexts().
const char *const kTexts[] = {
    QT_TRANSLATE_NOOP("station::ReportPage", "Shift report"),
    QT_TRANSLATE_NOOP("station::ReportPage", "%1 to %2 (UTC)"),
    QT_TRANSLATE_NOOP("station::ReportPage", "from the first unit"),
    QT_TRANSLATE_NOOP("station::ReportPage", "now"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Figures as of %1 (UTC)."),
    QT_TRANSLATE_NOOP("station::ReportPage", "This page reloads itself every %1 s."),
    QT_TRANSLATE_NOOP("station::ReportPage", "No units in this range."),
    QT_TRANSLATE_NOOP("station::ReportPage", "Units"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Passed"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Failed"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Retests"),
    QT_TRANSLATE_NOOP("station::ReportPage", "First-pass yield"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Yield"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Units per hour"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Key pool"),
    QT_TRANSLATE_NOOP("station::ReportPage", "free"),
    QT_TRANSLATE_NOOP("station::ReportPage", "claimed"),
    QT_TRANSLATE_NOOP("station::ReportPage", "used"),
    QT_TRANSLATE_NOOP("station::ReportPage", "failed"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Yield per hour"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Hour"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Failures by step"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Failures by measurement"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Step"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Measurement"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Failed runs"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Cumulative share"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Cycle time per station"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Cycle time (s)"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Runs"),
    QT_TRANSLATE_NOOP("station::ReportPage", "p50"),
    QT_TRANSLATE_NOOP("station::ReportPage", "p90"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Measurements"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Value"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Time"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Mean"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Standard deviation"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Cpk"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Low limit"),
    QT_TRANSLATE_NOOP("station::ReportPage", "High limit"),
    QT_TRANSLATE_NOOP("station::ReportPage", "No limits"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Stations"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Station"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Cycle p50"),
    QT_TRANSLATE_NOOP("station::ReportPage", "Cycle p90"),
    QT_TRANSLATE_NOOP("station::ReportPage", "%1 s"),
    QT_TRANSLATE_NOOP("station::ReportPage", "A chart could not be drawn: %1"),
};

// The translator is never installed in the application, so a page's language depends on the
// `language` argument alone and not on what the program's windows show.
const QTranslator &chineseCatalogue()
{
    // Built at the first Chinese text and kept for the life of the process. The initialisation of
    // a local static is thread-safe in C++, so two pages rendered at once still load the catalogue
    // once.
    static const QTranslator *translator = [] {
        initReportPageResources();
        auto *t = new QTranslator;
        // Compiled into the core (see CMakeLists.txt): it is always there.
        t->load(QStringLiteral(":/report_page/uvc-capture_zh_CN.qm"));
        return t;
    }();
    return *translator;
}

// Shorthand for the code in this namespace. The English source text is the lookup key, so changing
// a wording here means changing it in kTexts and in the catalogue too.
QString text(const char *english, Language language)
{
    return reportPageText(english, language);
}

// Returns a script's bytes ready to be put inside a <script> element. A resource that is absent
// ends the program through qFatal(), since no chart could be drawn without it.
QByteArray resource(const QString &name)
{
    initReportPageResources();
    QFile file(QStringLiteral(":/report_page/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("the report page's resource %s is missing from the build", qPrintable(name));
    QByteArray bytes = file.readAll();
    // A source map is for a developer's tools: the page names no other file.
    const int map = bytes.lastIndexOf("//# sourceMappingURL=");
    // Everything from the last such marker to the end is dropped, which suits a marker that closes
    // the file. A script without one is returned whole.
    if (map >= 0)
        bytes.truncate(map);
    return bytes;
}

// JSON inside a <script> block: no "<", ">" or "&" (a name holding
// "</script>" or "<!--" cannot end or bend the block) and no line or
// paragraph separator, each written as its \u escape, which JSON reads back
// as the same character. Outside strings JSON has none of these bytes.
QByteArray scriptSafeJson(const QJsonValue &value)
{
    // QJsonDocument takes only an array or an object at its root, hence the two branches. Any
    // other kind of value would come out as an empty object.
    const QByteArray json = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                            : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    QByteArray out;
    // Room for some escapes: each replaced byte grows to six, so a sixteenth more covers a few of
    // them without another allocation. It is only a hint, and the array still grows when names
    // hold many.
    out.reserve(json.size() + json.size() / 16);
    for (int i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // The separator takes three bytes in UTF-8 (E2 80 A8 or E2 80 A9). The loop's own
            // increment passes the first, and this passes the other two. Other characters that
            // begin with E2 fall through to the plain copy.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// JSON has no NaN or infinity. A missing or non-finite figure becomes null, so that an hour
// without a yield is not shown as a yield of 0.
QJsonValue orNull(const std::optional<double> &value)
{
    return value && std::isfinite(*value) ? QJsonValue(*value) : QJsonValue();
}

// Digits only and to the minute, so the result is the same in both languages. The caller checks
// validity first; the page uses words such as "now" in place of an invalid time.
QString utcText(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Takes a share of one, not a percentage: 0.985 gives "98.5%". A share that is absent or not
// finite gives "-", which keeps "no units yet" apart from a true "0.0%".
QString percentText(const std::optional<double> &share)
{
    return share && std::isfinite(*share) ? QString::number(*share * 100, 'f', 1) + QLatin1Char('%') : QStringLiteral("-");
}

QString numberText(const std::optional<double> &value, int decimals)
{
    return value && std::isfinite(*value) ? QString::number(*value, 'f', decimals) : QStringLiteral("-");
}

// Takes milliseconds and shows seconds with one decimal: 12340 gives "12.3 s". The unit goes
// through the catalogue because its wording may differ by language.
QString secondsText(const std::optional<double> &ms, Language language)
{
    return ms && std::isfinite(*ms) ? text("%1 s", language).arg(QString::number(*ms / 1000, 'f', 1)) : QStringLiteral("-");
}

// A value's decimals: enough that the figures of a measurement differ.
QString valueText(const std::optional<double> &value)
{
    // Six significant digits, not six decimals: 3.3001234 gives "3.30012", and very small or large
    // values switch to exponent form.
    return value && std::isfinite(*value) ? QString::number(*value, 'g', 6) : QStringLiteral("-");
}

// Every name, title or unit that comes from the store has to pass through this before it joins the
// HTML. It also turns quotes into entities, so the result can stand inside a quoted attribute.
QString escaped(const QString &plain)
{
    return plain.toHtmlEscaped();
}

// Writes each bin by its two edges, since the chart draws a bar from "lower" to "upper". `scale`
// converts the unit of the edges and leaves the counts alone: with 1.0 / 1000, a bin at 12000 ms
// of width 500 becomes 12 to 12.5 s.
QJsonArray binsJson(const std::vector<HistogramBin> &bins, double scale = 1)
{
    QJsonArray out;
    for (const HistogramBin &bin : bins)
        out.append(QJsonObject{{QStringLiteral("lower"), bin.lower * scale},
                               {QStringLiteral("upper"), (bin.lower + bin.width) * scale},
                               {QStringLiteral("count"), double(bin.count)}});
    return out;
}

// Keeps the order of `entries`. The Pareto chart switches off its own sorting and relies on this
// order being the most frequent first.
QJsonArray paretoJson(const std::vector<ParetoEntry> &entries)
{
    QJsonArray out;
    for (const ParetoEntry &entry : entries)
        out.append(QJsonObject{{QStringLiteral("name"), entry.name},
                               {QStringLiteral("count"), double(entry.count)},
                               {QStringLiteral("cumulative"), entry.cumulativeShare}});
    return out;
}

// ---- The chart definitions (Vega-Lite) -------------------------------------

// A bar given its two x ends is drawn from its y down to zero only when
// told so.
QJsonObject fromZero()
{
    return QJsonObject{{QStringLiteral("datum"), 0}};
}

// `format` is a number or time pattern of the chart library, such as "d" for whole numbers or
// ".0%" for a share of one. When it is empty the key is left out and the library picks its own
// format.
QJsonObject axis(const QString &title, const QString &format = QString())
{
    QJsonObject a{{QStringLiteral("title"), title}};
    if (!format.isEmpty())
        a.insert(QStringLiteral("format"), format);
    return a;
}

// An empty axis object means the library's default axis. It is left out rather than written,
// because an explicit null would hide the axis altogether.
QJsonObject field(const QString &name, const QString &type, const QJsonObject &axisOrNull = {})
{
    QJsonObject f{{QStringLiteral("field"), name}, {QStringLiteral("type"), type}};
    if (!axisOrNull.isEmpty())
        f.insert(QStringLiteral("axis"), axisOrNull);
    return f;
}

// Takes the channel by value and returns the changed copy, so a call can be nested inside an
// object's initialiser list.
QJsonObject withScale(QJsonObject channel, const QJsonObject &scale)
{
    channel.insert(QStringLiteral("scale"), scale);
    return channel;
}

// Rules' rows ({"value", "label", "kind"}) numbered by the pixel row of
// their label, so two labels close together do not overlap.
QJsonArray numberedRows(QJsonArray rows)
{
    // Rows go 2, 15, 28 and so on, in pixels from the top of the plot. The label layer uses them
    // without a scale, so the step has to stay larger than the height of a label's text.
    for (int i = 0; i < rows.size(); ++i) {
        QJsonObject row = rows[i].toObject();
        row.insert(QStringLiteral("row"), 2 + 13 * i);
        // rows[i].toObject() gives a copy, so the changed row has to be stored back into the
        // array.
        rows[i] = row;
    }
    return rows;
}

// Names the dataset without holding its rows. The page's script copies the rows in under the same
// name before it compiles the definition. All layers of a chart made from this base read that one
// dataset unless they name their own.
QJsonObject chartBase(const QString &dataset, int width, int height)
{
    return QJsonObject{{QStringLiteral("$schema"), QStringLiteral("https://vega.github.io/schema/vega-lite/v6.json")},
                       {QStringLiteral("width"), width},
                       {QStringLiteral("height"), height},
                       {QStringLiteral("data"), QJsonObject{{QStringLiteral("name"), dataset}}}};
}

// Times on the axes as digits only ("06:00", "01-02 06:00"): the library's
// own month and day names are English.
QString timeFormat(const ReportPage &page)
{
    // Expects page.hours in time order, as only the first and the last are looked at. With no
    // hours both times are invalid and the short format is chosen.
    const QDateTime first = page.hours.empty() ? QDateTime() : page.hours.front().hour;
    const QDateTime last = page.hours.empty() ? QDateTime() : page.hours.back().hour;
    // Compares the starts of the first and last hour. From 06:00 to 05:00 the next day is 23
    // hours, so the clock time alone is still unambiguous; one hour more and 06:00 would appear
    // twice, so the day is added.
    return first.isValid() && last.isValid() && first.secsTo(last) >= 24 * 3600 ? QStringLiteral("%m-%d %H:%M")
                                                                                : QStringLiteral("%H:%M");
}

// The rows carry milliseconds since the epoch. The utc scale makes the axis show UTC like the rest
// of the page; a plain time scale would show the time zone of the browser that opens it.
QJsonObject utcTime(const QString &name, const QString &title, const QString &format)
{
    QJsonObject f = field(name, QStringLiteral("temporal"), axis(title, format));
    f.insert(QStringLiteral("scale"), QJsonObject{{QStringLiteral("type"), QStringLiteral("utc")}});
    return f;
}

// Layers bars for the units of each hour with a line for the first-pass yield. A bar spans "hour"
// to "end" and the yield's point sits at "middle", so the point stands over the centre of its bar.
// All three columns come from the hours dataset that renderReportPage() makes.
QJsonObject hoursChart(const ReportPage &page, Language language)
{
    QJsonObject definition = chartBase(QStringLiteral("hours"), 1180, 220);
    QJsonObject bars{{QStringLiteral("name"), QStringLiteral("units")},
                     {QStringLiteral("mark"), QJsonObject{{QStringLiteral("type"), QStringLiteral("bar")},
                                                          {QStringLiteral("color"), QStringLiteral("#9ecae9")},
                                                          {QStringLiteral("stroke"), QStringLiteral("white")}}},
                     {QStringLiteral("encoding"),
                      QJsonObject{{QStringLiteral("x"), utcTime(QStringLiteral("hour"), text("Hour", language), timeFormat(page))},
                                  {QStringLiteral("x2"), QJsonObject{{QStringLiteral("field"), QStringLiteral("end")}}},
                                  {QStringLiteral("y"), field(QStringLiteral("units"), QStringLiteral("quantitative"),
                                                              axis(text("Units", language), QStringLiteral("d")))},
                                  {QStringLiteral("y2"), fromZero()}}}};
    // The yield's axis is pinned to 0 to 1. Left to fit the data, a change from 98% to 97% would
    // fill the whole height and look like a collapse.
    QJsonObject line{{QStringLiteral("name"), QStringLiteral("fpy")},
                     {QStringLiteral("mark"), QJsonObject{{QStringLiteral("type"), QStringLiteral("line")},
                                                          {QStringLiteral("color"), QStringLiteral("#d62728")},
                                                          {QStringLiteral("strokeWidth"), 2.5},
                                                          {QStringLiteral("point"), QJsonObject{{QStringLiteral("color"), QStringLiteral("#d62728")},
                                                                                                {QStringLiteral("size"), 40}}}}},
                     {QStringLiteral("encoding"),
                      QJsonObject{{QStringLiteral("x"), utcTime(QStringLiteral("middle"), text("Hour", language), timeFormat(page))},
                                  {QStringLiteral("y"), withScale(field(QStringLiteral("fpy"), QStringLiteral("quantitative"),
                                                                        axis(text("First-pass yield", language), QStringLiteral(".0%"))),
                                                                  QJsonObject{{QStringLiteral("domain"), QJsonArray{0, 1}}})}}}};
    definition.insert(QStringLiteral("layer"), QJsonArray{bars, line});
    // Each layer gets its own y scale and axis. On a shared one, a yield of at most 1 beside bars
    // of, say, 120 units would lie flat along the bottom.
    definition.insert(QStringLiteral("resolve"), QJsonObject{{QStringLiteral("scale"), QJsonObject{{QStringLiteral("y"), QStringLiteral("independent")}}}});
    return definition;
}

// Draws failure counts as bars and their running share as a line over the same names. The width
// grows by 80 pixels an entry within limits: one entry gives 200, four give 320, and seven or more
// give 520.
QJsonObject paretoChart(const QString &dataset, std::size_t entries, const QString &nameTitle, Language language)
{
    // A bar's width stays that of a bar when few entries fail.
    QJsonObject definition = chartBase(dataset, int(std::clamp<std::size_t>(entries * 80, 200, 520)), 220);
    QJsonObject x = field(QStringLiteral("name"), QStringLiteral("nominal"), axis(nameTitle));
    x.insert(QStringLiteral("sort"), QJsonValue()); // most frequent first, as given
    // value() returns a copy of the axis, so it is changed here and put back under the same key
    // below. Slanted and shortened labels let long step names stand side by side.
    QJsonObject axisX = x.value(QStringLiteral("axis")).toObject();
    axisX.insert(QStringLiteral("labelAngle"), -30);
    axisX.insert(QStringLiteral("labelLimit"), 160);
    x.insert(QStringLiteral("axis"), axisX);
    QJsonObject bars{{QStringLiteral("name"), QStringLiteral("failures")},
                     {QStringLiteral("mark"), QJsonObject{{QStringLiteral("type"), QStringLiteral("bar")},
                                                          {QStringLiteral("color"), QStringLiteral("#e45756")},
                                                          {QStringLiteral("width"), QJsonObject{{QStringLiteral("band"), 0.7}}}}},
                     {QStringLiteral("encoding"),
                      QJsonObject{{QStringLiteral("y"), field(QStringLiteral("count"), QStringLiteral("quantitative"),
                                                              axis(text("Failed runs", language), QStringLiteral("d")))}}}};
    QJsonObject line{{QStringLiteral("name"), QStringLiteral("cumulative")},
                     {QStringLiteral("mark"), QJsonObject{{QStringLiteral("type"), QStringLiteral("line")},
                                                          {QStringLiteral("color"), QStringLiteral("#333333")},
                                                          {QStringLiteral("point"), QJsonObject{{QStringLiteral("color"), QStringLiteral("#333333")}}}}},
                     {QStringLiteral("encoding"),
                      QJsonObject{{QStringLiteral("y"), withScale(field(QStringLiteral("cumulative"), QStringLiteral("quantitative"),
                                                                        axis(text("Cumulative share", language), QStringLiteral(".0%"))),
                                                                  QJsonObject{{QStringLiteral("domain"), QJsonArray{0, 1}}})}}}};
    // The x channel is set on the chart as a whole, so both layers inherit it and the line's
    // points fall on the centres of their bars.
    definition.insert(QStringLiteral("encoding"), QJsonObject{{QStringLiteral("x"), x}});
    definition.insert(QStringLiteral("layer"), QJsonArray{bars, line});
    // Counts and shares need separate y scales, for the same reason as in hoursChart().
    definition.insert(QStringLiteral("resolve"), QJsonObject{{QStringLiteral("scale"), QJsonObject{{QStringLiteral("y"), QStringLiteral("independent")}}}});
    return definition;
}

// A histogram (bins from "lower" to "upper") with vertical rules at the
// values of `rulesDataset` (each {"value", "label", "kind"}).
QJsonObject histogramChart(const QString &dataset, const QString &rulesDataset, const QString &xTitle,
                           const QString &yTitle, const QJsonArray &domain, int width)
{
    // Not made with chartBase(): the bars and the rules read different datasets, so each layer
    // names its own and the chart as a whole has none.
    QJsonObject definition{{QStringLiteral("$schema"), QStringLiteral("https://vega.github.io/schema/vega-lite/v6.json")},
                     {QStringLiteral("width"), width},
                     {QStringLiteral("height"), 180}};
    QJsonObject xAxis = axis(xTitle);
    xAxis.insert(QStringLiteral("tickCount"), 8);
    xAxis.insert(QStringLiteral("labelOverlap"), true);
    QJsonObject x = field(QStringLiteral("lower"), QStringLiteral("quantitative"), xAxis);
    // Neither stretched to include zero nor rounded to neat ends. Cycle times between 40 and 45 s
    // would otherwise be pressed into one side, and the domain handed in would not be kept
    // exactly.
    QJsonObject scale{{QStringLiteral("zero"), false}, {QStringLiteral("nice"), false}};
    // An empty array means no fixed domain, and the library then fits the axis to the data.
    if (!domain.isEmpty())
        scale.insert(QStringLiteral("domain"), domain);
    x.insert(QStringLiteral("scale"), scale);
    QJsonObject bars{{QStringLiteral("name"), QStringLiteral("bins")},
                     {QStringLiteral("data"), QJsonObject{{QStringLiteral("name"), dataset}}},
                     {QStringLiteral("mark"), QJsonObject{{QStringLiteral("type"), QStringLiteral("bar")},
                                                          {QStringLiteral("color"), QStringLiteral("#4c78a8")},
                                                          {QStringLiteral("stroke"), QStringLiteral("white")},
                                                          {QStringLiteral("strokeWidth"), 0.5}}},
                     {QStringLiteral("encoding"),
                      QJsonObject{{QStringLiteral("x"), x},
                                  {QStringLiteral("x2"), QJsonObject{{QStringLiteral("field"), QStringLiteral("upper")}}},
                                  {QStringLiteral("y"), field(QStringLiteral("count"), QStringLiteral("quantitative"),
                                                              axis(yTitle, QStringLiteral("d")))},
                                  {QStringLiteral("y2"), fromZero()}}}};
    // Both lists are fixed and matched by position, so a kind keeps its colour even when a chart
    // shows only some of them: red for a limit, near black for a percentile, green for the mean. A
    // new kind of rule needs an entry in both. The null legend hides the colour key, as the labels
    // already name the rules.
    const QJsonObject ruleColor{{QStringLiteral("field"), QStringLiteral("kind")},
                                {QStringLiteral("type"), QStringLiteral("nominal")},
                                {QStringLiteral("legend"), QJsonValue()},
                                {QStringLiteral("scale"), QJsonObject{{QStringLiteral("domain"), QJsonArray{QStringLiteral("limit"), QStringLiteral("percentile"), QStringLiteral("mean")}},
                                                                      {QStringLiteral("range"), QJsonArray{QStringLiteral("#d62728"), QStringLiteral("#222222"), QStringLiteral("#2ca02c")}}}}};
    // A rule given only an x position is drawn over the full height of the plot. Its values share
    // the x scale with the bars, so they have to be in the bars' unit, which for cycle times is
    // seconds.
    QJsonObject rules{{QStringLiteral("name"), QStringLiteral("rules")},
                      {QStringLiteral("data"), QJsonObject{{QStringLiteral("name"), rulesDataset}}},
                      {QStringLiteral("mark"), QJsonObject{{QStringLiteral("type"), QStringLiteral("rule")},
                                                           {QStringLiteral("strokeWidth"), 2},
                                                           {QStringLiteral("strokeDash"), QJsonArray{6, 3}}}},
                      {QStringLiteral("encoding"), QJsonObject{{QStringLiteral("x"), QJsonObject{{QStringLiteral("field"), QStringLiteral("value")},
                                                                                                  {QStringLiteral("type"), QStringLiteral("quantitative")}}},
                                                               {QStringLiteral("color"), ruleColor}}}};
    // Reads the same rows as the rules, but also needs their "row" number. The rules dataset
    // therefore has to go through numberedRows() first.
    QJsonObject labels{{QStringLiteral("name"), QStringLiteral("ruleLabels")},
                       {QStringLiteral("data"), QJsonObject{{QStringLiteral("name"), rulesDataset}}},
                       {QStringLiteral("mark"), QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                            {QStringLiteral("align"), QStringLiteral("left")},
                                                            {QStringLiteral("dx"), 3},
                                                            {QStringLiteral("baseline"), QStringLiteral("top")}}},
                       {QStringLiteral("encoding"), QJsonObject{{QStringLiteral("x"), QJsonObject{{QStringLiteral("field"), QStringLiteral("value")},
                                                                                                   {QStringLiteral("type"), QStringLiteral("quantitative")}}},
                                                                {QStringLiteral("text"), QJsonObject{{QStringLiteral("field"), QStringLiteral("label")}}},
                                                                // Each label a line lower than the one before, in pixels.
                                                                {QStringLiteral("y"), QJsonObject{{QStringLiteral("field"), QStringLiteral("row")},
                                                                                                  {QStringLiteral("type"), QStringLiteral("quantitative")},
                                                                                                  {QStringLiteral("scale"), QJsonValue()}}},
                                                                {QStringLiteral("color"), ruleColor}}}};
    // Later layers are painted over earlier ones, so rules and labels stay visible on top of tall
    // bars.
    definition.insert(QStringLiteral("layer"), QJsonArray{bars, rules, labels});
    return definition;
}

// Values over time with horizontal rules at the limits.
QJsonObject runChart(const QString &dataset, const QString &limitsDataset, const QString &yTitle, Language language,
                     const QString &format)
{
    QJsonObject definition{{QStringLiteral("$schema"), QStringLiteral("https://vega.github.io/schema/vega-lite/v6.json")},
                     {QStringLiteral("width"), 560},
                     {QStringLiteral("height"), 180}};
    QJsonObject y = field(QStringLiteral("value"), QStringLiteral("quantitative"), axis(yTitle));
    // Without this the axis would reach down to zero, and values between 3.29 and 3.31 would look
    // like a straight line.
    y.insert(QStringLiteral("scale"), QJsonObject{{QStringLiteral("zero"), false}});
    QJsonObject line{{QStringLiteral("name"), QStringLiteral("values")},
                     {QStringLiteral("data"), QJsonObject{{QStringLiteral("name"), dataset}}},
                     {QStringLiteral("mark"), QJsonObject{{QStringLiteral("type"), QStringLiteral("line")},
                                                          {QStringLiteral("color"), QStringLiteral("#4c78a8")},
                                                          {QStringLiteral("point"), QJsonObject{{QStringLiteral("size"), 12}}}}},
                     {QStringLiteral("encoding"), QJsonObject{{QStringLiteral("x"), utcTime(QStringLiteral("time"), text("Time", language), format)},
                                                              {QStringLiteral("y"), y}}}};
    // Rules given only a y position run across the whole width. An empty limits dataset draws
    // none, so a measurement without limits needs no other definition.
    QJsonObject rules{{QStringLiteral("name"), QStringLiteral("limits")},
                      {QStringLiteral("data"), QJsonObject{{QStringLiteral("name"), limitsDataset}}},
                      {QStringLiteral("mark"), QJsonObject{{QStringLiteral("type"), QStringLiteral("rule")},
                                                           {QStringLiteral("color"), QStringLiteral("#d62728")},
                                                           {QStringLiteral("strokeWidth"), 2},
                                                           {QStringLiteral("strokeDash"), QJsonArray{6, 3}}}},
                      {QStringLiteral("encoding"), QJsonObject{{QStringLiteral("y"), QJsonObject{{QStringLiteral("field"), QStringLiteral("value")},
                                                                                                  {QStringLiteral("type"), QStringLiteral("quantitative")}}}}}};
    definition.insert(QStringLiteral("layer"), QJsonArray{line, rules});
    return definition;
}

// One drawing on the page. renderReportPage() collects these while it writes the body and turns
// them into the JSON list that the page's script walks through.
struct Chart {
    // Also the id of the element in the body that the drawing goes into. The script looks it up by
    // this name, so the body must hold an element for every chart in the list.
    QString id;
    // The datasets that the definition names. The script copies just these into the definition, so
    // one left out here would give an empty layer even though its rows are in the page.
    QStringList datasets;
    QJsonObject definition;
};

// `key` goes into the attribute as it is, so it has to be a plain identifier; the label and the
// value are escaped. All three are filled in by one arg() call, which replaces the markers in a
// single pass, so a "%1" inside a value stays as text.
QString figureItem(const QString &key, const QString &label, const QString &value)
{
    return QStringLiteral("<div class=\"figure\" data-figure=\"%1\"><dt>%2</dt><dd class=\"value\">%3</dd></div>")
        .arg(key, escaped(label), escaped(value));
}

// Gives "Voltage (V)", or the bare name when there is no unit. The result is not escaped; the
// caller does that.
QString measurementName(const MeasurementChart &m)
{
    return m.unit.isEmpty() ? m.name : m.name + QStringLiteral(" (") + m.unit + QLatin1Char(')');
}

// Goes into the page unescaped, inside a <style> element. The font families are repeated in the
// chart configuration in renderReportPage(), because the charts take their font from there; change
// both together.
const char kStyle[] = R"(
body { font-family: "Liberation Sans", "Noto Sans CJK SC", "WenQuanYi Micro Hei", sans-serif; margin: 16px 24px; color: #222; background: #fff; }
h1 { font-size: 24px; margin: 0 0 4px 0; }
h2 { font-size: 18px; margin: 20px 0 6px 0; border-bottom: 1px solid #ddd; padding-bottom: 3px; }
h3 { font-size: 15px; margin: 10px 0 4px 0; }
.range, .asof { color: #555; margin: 2px 0; }
dl.figures { display: flex; flex-wrap: wrap; gap: 8px; margin: 10px 0; }
.figure { border: 1px solid #ccc; border-radius: 4px; padding: 6px 12px; min-width: 84px; }
.figure dt { font-size: 12px; color: #555; }
.figure dd { font-size: 22px; font-weight: bold; margin: 0; }
.figure.keys dd { font-size: 14px; font-weight: normal; padding-top: 5px; }
.figure.keys dd > span { margin-right: 10px; }
.figure.keys .value { font-size: 20px; font-weight: bold; }
.charts { display: flex; flex-wrap: wrap; gap: 12px 24px; align-items: flex-start; }
.measurement .stats { color: #333; margin: 2px 0 4px 0; font-size: 13px; }
.measurement .stats span { margin-right: 14px; }
table { border-collapse: collapse; margin-top: 6px; }
th, td { border: 1px solid #ccc; padding: 4px 10px; text-align: right; }
th:first-child, td:first-child { text-align: left; }
th { background: #f2f2f2; }
.empty { font-size: 18px; color: #555; margin: 24px 0; }
.chart-error { color: #b00; }
)";

// Draws each chart from its definition with the library's own calls;
// the page's only code. Marks are SVG, so a tool can read them.
const char kRunner[] = R"(
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("report-data").textContent);
  var charts = JSON.parse(document.getElementById("report-charts").textContent);
  var failed = document.getElementById("report-charts").dataset.failed;
  window.reportViews = {};
  window.reportDrawn = Promise.all(charts.map(function (chart) {
    var definition = chart.definition;
    definition.datasets = {};
    chart.datasets.forEach(function (name) { definition.datasets[name] = data.datasets[name]; });
    definition.config = data.config;
    try {
      var view = new vega.View(vega.parse(vegaLite.compile(definition).vega), {
        renderer: "svg", container: document.getElementById(chart.id), hover: false });
      window.reportViews[chart.id] = view;
      return view.runAsync();
    } catch (error) {
      var note = document.createElement("p");
      note.className = "chart-error";
      note.textContent = failed.replace("%1", String(error && error.message || error));
      document.getElementById(chart.id).appendChild(note);
      console.error(error);
      return null;
    }
  })).then(function () { document.documentElement.dataset.drawn = "true"; });
})();
)";

} // namespace

QString reportPageText(const char *english, Language language)
{
    if (language == Language::SimplifiedChinese) {
        const QString translated = chineseCatalogue().translate(kContext, english);
        // QTranslator returns an empty string for a text it does not know, so a new text shows in
        // English until the catalogue has it.
        if (!translated.isEmpty())
            return translated;
    }
    return QString::fromUtf8(english);
}

// Gives the English source texts, in the order of kTexts. The page looks texts up through a
// variable, which lupdate cannot follow, so a text missing from kTexts is missing here and is not
// extracted for translation either.
QStringList reportPageTexts()
{
    QStringList texts;
    for (const char *t : kTexts)
        texts << QString::fromUtf8(t);
    return texts;
}

// Turns counts by name into entries sorted by falling count, each with the share of all failures
// reached so far. Counts of A 1, B 3 and C 1 give B 0.6, A 0.8 and C 1.0.
std::vector<ParetoEntry> paretoEntriesOf(const std::map<QString, qint64> &counts)
{
    std::vector<ParetoEntry> entries;
    qint64 total = 0;
    for (const auto &entry : counts) {
        // Dropping counts of zero or less also makes `total` positive whenever an entry is left,
        // so the division below never divides by zero. When nothing is left the result is empty.
        if (entry.second <= 0)
            continue;
        entries.push_back({entry.first, entry.second, 0});
        total += entry.second;
    }
    // The map hands out names in order and a stable sort keeps that order among equal counts, so
    // the same figures give the same chart each time.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ParetoEntry &a, const ParetoEntry &b) { return a.count > b.count; });
    qint64 sum = 0;
    for (ParetoEntry &entry : entries) {
        sum += entry.count;
        // Divides the running whole number instead of adding up shares, so no rounding error
        // builds up and the last entry is exactly 1.
        entry.cumulativeShare = double(sum) / double(total);
    }
    return entries;
}

// Splits the range from the smallest to the largest value into equal bins. Ten values spread from
// 0 to 10 in 5 bins give a width of 2 and edges at 0, 2, 4, 6 and 8.
std::vector<HistogramBin> histogramOf(const std::vector<double> &values, int binCount)
{
    std::vector<double> finite;
    finite.reserve(values.size());
    for (double v : values)
        if (std::isfinite(v))
            finite.push_back(v);
    // NaN and infinities are gone by now: one infinity would make the width infinite, and a NaN
    // has no bin. With no value left, or no bin asked for, the result is empty.
    if (finite.empty() || binCount < 1)
        return {};
    const auto [lowest, highest] = std::minmax_element(finite.begin(), finite.end());
    const double low = *lowest;
    const double high = *highest;
    // With all values equal the width would be zero and the index below a division by zero. One
    // bin of width 1 is centred on the value instead: three times 5 gives a bin from 4.5 to 5.5
    // with a count of 3.
    if (!(high > low))
        return {HistogramBin{low - 0.5, 1, qint64(finite.size())}};
    const double width = (high - low) / binCount;
    std::vector<HistogramBin> bins(static_cast<std::size_t>(binCount));
    // Each edge is computed from `low` rather than from the edge before it, so rounding does not
    // add up across the bins.
    for (int i = 0; i < binCount; ++i)
        bins[std::size_t(i)] = HistogramBin{low + i * width, width, 0};
    for (double v : finite) {
        // The largest value belongs to the last bin, not one beyond it.
        const int i = std::min(binCount - 1, int((v - low) / width));
        // A bin holds its lower edge but not its upper one, except for the last. In 5 bins from 0
        // to 10, the value 4 goes to bin 2, and 10 would give index 5 and is put into bin 4.
        ++bins[std::size_t(std::max(0, i))].count;
    }
    return bins;
}

// Thins a run chart to at most `maxPoints` points by cutting the time into equal slices and
// averaging each. Works on its own copy, so points may come in any order and the caller's stay
// untouched. A short excursion can be levelled out by its neighbours in the slice.
std::vector<RunPoint> runChartOf(std::vector<RunPoint> points, std::size_t maxPoints)
{
    points.erase(std::remove_if(points.begin(), points.end(), [](const RunPoint &p) { return !std::isfinite(p.value); }),
                 points.end());
    std::sort(points.begin(), points.end(), [](const RunPoint &a, const RunPoint &b) { return a.timeMs < b.timeMs; });
    // Few enough points are returned as they are, only sorted and without non-finite values. A
    // maximum of 0 means no thinning. This return also covers an empty list, so front() and back()
    // below have something to read.
    if (points.size() <= maxPoints || maxPoints == 0)
        return points;
    const qint64 first = points.front().timeMs;
    // The extra millisecond keeps the last point's fraction below 1, and the span above zero when
    // all times are equal. Times 0, 10, 20 and 29 with two slices give a span of 30 and slices 0,
    // 0, 1 and 1.
    const double span = double(points.back().timeMs - first) + 1;
    std::vector<double> timeSum(maxPoints), valueSum(maxPoints);
    std::vector<qint64> count(maxPoints);
    for (const RunPoint &p : points) {
        const std::size_t slice = std::min(maxPoints - 1, std::size_t(double(p.timeMs - first) / span * double(maxPoints)));
        // Sums offsets from the first time rather than full epoch times. The sums stay small
        // enough for a double to hold them precisely, and `first` is added back after the
        // division.
        timeSum[slice] += double(p.timeMs - first);
        valueSum[slice] += p.value;
        ++count[slice];
    }
    std::vector<RunPoint> out;
    // A slice without points gives none, so a pause in production leaves fewer points and no
    // invented ones. The averages come out in time order, because each slice lies wholly after the
    // one before.
    for (std::size_t i = 0; i < maxPoints; ++i)
        if (count[i])
            out.push_back({first + qint64(std::llround(timeSum[i] / double(count[i]))), valueSum[i] / double(count[i])});
    return out;
}

// Computes everything the page shows of one measurement from its raw values. Mean, deviation and
// Cpk use every finite value; only the run chart is thinned. Figures that cannot be computed stay
// unset and are shown as "-".
MeasurementChart measurementOf(const QString &name, const QString &unit, std::optional<double> low,
                                 std::optional<double> high, const std::vector<RunPoint> &values, int binCount,
                                 std::size_t maxPoints)
{
    MeasurementChart m;
    m.name = name;
    m.unit = unit;
    m.low = low;
    m.high = high;
    std::vector<double> plain;
    plain.reserve(values.size());
    for (const RunPoint &p : values)
        if (std::isfinite(p.value))
            plain.push_back(p.value);
    if (!plain.empty()) {
        const double mean = std::accumulate(plain.begin(), plain.end(), 0.0) / double(plain.size());
        m.mean = mean;
        // The sample deviation divides by n - 1, so it needs at least two values. For 1, 2 and 3
        // the mean is 2, the squares add up to 2, and the deviation is 1.
        if (plain.size() > 1) {
            double squares = 0;
            for (double v : plain)
                squares += (v - mean) * (v - mean);
            const double sd = std::sqrt(squares / double(plain.size() - 1));
            m.sd = sd;
            // Equal values have no spread to divide by, and without a limit there is nothing to
            // measure against, so Cpk stays unset in both cases.
            if (sd > 0 && (low || high)) {
                // Starts at infinity so that the first limit present replaces it and the nearer
                // one wins. With mean 2, deviation 1, low 0.5 and high 5, the sides give 0.5 and
                // 1, and Cpk is 0.5. With one limit only, that side decides.
                double cpk = std::numeric_limits<double>::infinity();
                if (high)
                    cpk = std::min(cpk, (*high - mean) / (3 * sd));
                if (low)
                    cpk = std::min(cpk, (mean - *low) / (3 * sd));
                m.cpk = cpk;
            }
        }
    }
    m.bins = histogramOf(plain, binCount);
    // Gets the unfiltered values, since runChartOf() drops the non-finite ones itself.
    m.runChart = runChartOf(values, maxPoints);
    return m;
}

// Writes the body first while collecting datasets and charts, then assembles the document around
// them. Where a part has no data its chart is left out of the list, so the script is not asked to
// draw it. The result is UTF-8 and nothing is written to disk here; writeReportPage() does that.
QByteArray renderReportPage(const ReportPage &page, Language language, std::chrono::seconds reload)
{
    const auto t = [language](const char *english) { return text(english, language); };
    const ReportHeader &h = page.header;
    // Asks all three counts and not only the units, so a page with any result still shows its
    // sections.
    const bool empty = h.units == 0 && h.passed == 0 && h.failed == 0;

    // ---- The data and the charts
    QJsonObject datasets;
    // Each entry is added next to the HTML of its element, which keeps ids and elements in step.
    std::vector<Chart> charts;
    QString body;

    QJsonArray hours;
    for (const HourFigures &hour : page.hours) {
        // The bar covers the full hour and the yield's point goes to its half: for an hour
        // starting at 06:00, "end" is 07:00 and "middle" 06:30. Milliseconds since the epoch fit a
        // double exactly.
        const qint64 start = hour.hour.toMSecsSinceEpoch();
        hours.append(QJsonObject{{QStringLiteral("hour"), double(start)},
                                 {QStringLiteral("end"), double(start + 3600 * 1000)},
                                 {QStringLiteral("middle"), double(start + 1800 * 1000)},
                                 {QStringLiteral("units"), double(hour.units)},
                                 {QStringLiteral("passed"), double(hour.passed)},
                                 {QStringLiteral("fpy"), orNull(hour.firstPassYield)}});
    }
    datasets.insert(QStringLiteral("hours"), hours);
    datasets.insert(QStringLiteral("failedSteps"), paretoJson(page.failedSteps));
    datasets.insert(QStringLiteral("failedMeasurements"), paretoJson(page.failedMeasurements));

    // ---- The header
    body += QStringLiteral("<header><h1>%1</h1>").arg(escaped(page.title.isEmpty() ? t("Shift report")
                                                                                  : t("Shift report") + QStringLiteral(" \u2014 ") + page.title));
    // An open end of the range is an invalid time and is put into words. Both ends go into one
    // arg() call, so neither text is searched for markers again.
    body += QStringLiteral("<p class=\"range\" data-figure=\"range\">%1</p>")
                .arg(escaped(t("%1 to %2 (UTC)")
                                 .arg(h.from.isValid() ? utcText(h.from) : t("from the first unit"),
                                      h.until.isValid() ? utcText(h.until) : t("now"))));
    // Both branches leave the paragraph open for the sentence about reloading; it is closed
    // together with the start of the figures' list.
    if (page.writtenAt.isValid())
        body += QStringLiteral("<p class=\"asof\">%1").arg(escaped(t("Figures as of %1 (UTC).").arg(utcText(page.writtenAt))));
    else
        body += QStringLiteral("<p class=\"asof\">");
    // A reload time of zero or less means a page that stays as it is. The same test guards the
    // refresh tag in the head, so the sentence and the behaviour agree.
    if (reload.count() > 0)
        body += QLatin1Char(' ') + escaped(t("This page reloads itself every %1 s.").arg(reload.count()));
    body += QStringLiteral("</p><dl class=\"figures\">");
    body += figureItem(QStringLiteral("units"), t("Units"), QString::number(h.units));
    body += figureItem(QStringLiteral("passed"), t("Passed"), QString::number(h.passed));
    body += figureItem(QStringLiteral("failed"), t("Failed"), QString::number(h.failed));
    body += figureItem(QStringLiteral("retests"), t("Retests"), QString::number(h.retests));
    body += figureItem(QStringLiteral("first_pass_yield"), t("First-pass yield"), percentText(h.firstPassYield));
    body += figureItem(QStringLiteral("yield"), t("Yield"), percentText(h.yield));
    body += figureItem(QStringLiteral("units_per_hour"), t("Units per hour"), numberText(h.unitsPerHour, 1));
    // Only a report that carries key counts gets this box; without them it is left out rather than
    // shown with zeros.
    if (h.keys) {
        body += QStringLiteral("<div class=\"figure keys\"><dt>%1</dt><dd>").arg(escaped(t("Key pool")));
        // The word serves twice: as the end of the data-figure name ("keys_free"), which stays the
        // same in both languages, and as the text looked up for display. Renaming one therefore
        // changes the other.
        const std::pair<const char *, qint64> keys[] = {
            {"free", h.keys->free}, {"claimed", h.keys->claimed}, {"used", h.keys->used}, {"failed", h.keys->failed}};
        for (const auto &entry : keys)
            body += QStringLiteral("<span data-figure=\"keys_%1\"><span class=\"value\">%2</span> %3</span>")
                        .arg(QLatin1String(entry.first), QString::number(entry.second), escaped(t(entry.first)));
        body += QStringLiteral("</dd></div>");
    }
    body += QStringLiteral("</dl></header>");

    // Replaces the charts alone. The stations' table further down has its own test and can still
    // follow this sentence.
    if (empty) {
        body += QStringLiteral("<p class=\"empty\">%1</p>").arg(escaped(t("No units in this range.")));
    } else {
        body += QStringLiteral("<section><h2>%1</h2><div class=\"chart\" id=\"chart-hours\"></div></section>").arg(escaped(t("Yield per hour")));
        // Without hours the heading stands over an empty box, and no chart is listed for it.
        if (!page.hours.empty())
            charts.push_back({QStringLiteral("chart-hours"), {QStringLiteral("hours")}, hoursChart(page, language)});

        body += QStringLiteral("<section><div class=\"charts\">");
        // The element and the chart's entry are added under the same condition. The script looks
        // elements up by id, so one without the other would break the drawing or leave a gap.
        if (!page.failedSteps.empty()) {
            body += QStringLiteral("<div><h2>%1</h2><div class=\"chart\" id=\"chart-failed-steps\"></div></div>").arg(escaped(t("Failures by step")));
            charts.push_back({QStringLiteral("chart-failed-steps"), {QStringLiteral("failedSteps")},
                              paretoChart(QStringLiteral("failedSteps"), page.failedSteps.size(), t("Step"), language)});
        }
        if (!page.failedMeasurements.empty()) {
            body += QStringLiteral("<div><h2>%1</h2><div class=\"chart\" id=\"chart-failed-measurements\"></div></div>")
                        .arg(escaped(t("Failures by measurement")));
            charts.push_back({QStringLiteral("chart-failed-measurements"), {QStringLiteral("failedMeasurements")},
                              paretoChart(QStringLiteral("failedMeasurements"), page.failedMeasurements.size(), t("Measurement"), language)});
        }
        body += QStringLiteral("</div></section>");

        // Cycle times: one x axis for every station, so they compare side by side.
        if (!page.cycles.empty()) {
            // Collects the outer edges of the bins of all stations, already in seconds like the
            // rows from binsJson(). Starting at the two infinities lets the first bin set both
            // ends.
            double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
            for (const StationCycles &c : page.cycles)
                for (const HistogramBin &b : c.bins) {
                    lowest = std::min(lowest, b.lower / 1000);
                    highest = std::max(highest, (b.lower + b.width) / 1000);
                }
            // When no station has a bin, `lowest` is still infinite, and an empty domain leaves
            // the choice to the library.
            const QJsonArray domain = std::isfinite(lowest) ? QJsonArray{lowest, highest} : QJsonArray();
            // More than two charts are drawn narrower, so that several fit in a row before the
            // flexible layout wraps.
            const int width = page.cycles.size() > 2 ? 360 : 560;
            body += QStringLiteral("<section><h2>%1</h2><div class=\"charts\">").arg(escaped(t("Cycle time per station")));
            for (std::size_t i = 0; i < page.cycles.size(); ++i) {
                const StationCycles &c = page.cycles[i];
                // Numbered by position instead of named after the station, as a station's name may
                // hold characters that do not suit an id or may clash with another dataset.
                const QString id = QStringLiteral("chart-cycle-%1").arg(i);
                const QString bins = QStringLiteral("cycle-%1").arg(i), rules = QStringLiteral("cycle-%1-rules").arg(i);
                datasets.insert(bins, binsJson(c.bins, 1.0 / 1000));
                // The percentiles come from the report and are not read off the bins. Either may
                // be missing, and then its rule is simply not drawn.
                QJsonArray marks;
                if (c.p50Ms)
                    marks.append(QJsonObject{{QStringLiteral("value"), *c.p50Ms / 1000}, {QStringLiteral("label"), t("p50")},
                                             {QStringLiteral("kind"), QStringLiteral("percentile")}});
                if (c.p90Ms)
                    marks.append(QJsonObject{{QStringLiteral("value"), *c.p90Ms / 1000}, {QStringLiteral("label"), t("p90")},
                                             {QStringLiteral("kind"), QStringLiteral("percentile")}});
                datasets.insert(rules, numberedRows(marks));
                body += QStringLiteral("<div><h3>%1</h3><div class=\"chart\" id=\"%2\"></div></div>").arg(escaped(c.station), id);
                charts.push_back({id, {bins, rules}, histogramChart(bins, rules, t("Cycle time (s)"), t("Runs"), domain, width)});
            }
            body += QStringLiteral("</div></section>");
        }

        if (!page.measurements.empty()) {
            body += QStringLiteral("<section><h2>%1</h2>").arg(escaped(t("Measurements")));
            for (std::size_t i = 0; i < page.measurements.size(); ++i) {
                // A copy, because limits may be cleared below and the page itself is const.
                // Clearing them here settles it for the rules, the axis and the figures at once.
                MeasurementChart m = page.measurements[i];
                // A limit that is no number is none.
                for (std::optional<double> *limit : {&m.low, &m.high})
                    if (*limit && !std::isfinite(**limit))
                        limit->reset();
                const QString bins = QStringLiteral("measurement-%1").arg(i), limits = QStringLiteral("measurement-%1-limits").arg(i),
                              points = QStringLiteral("measurement-%1-points").arg(i);
                datasets.insert(bins, binsJson(m.bins));
                QJsonArray limitRows, histogramRules;
                if (m.low) {
                    limitRows.append(QJsonObject{{QStringLiteral("value"), *m.low}, {QStringLiteral("label"), t("Low limit")},
                                                 {QStringLiteral("kind"), QStringLiteral("limit")}, {QStringLiteral("limit"), QStringLiteral("low")}});
                }
                if (m.high) {
                    limitRows.append(QJsonObject{{QStringLiteral("value"), *m.high}, {QStringLiteral("label"), t("High limit")},
                                                 {QStringLiteral("kind"), QStringLiteral("limit")}, {QStringLiteral("limit"), QStringLiteral("high")}});
                }
                // Copied before the mean is added: the histogram shows limits and mean, while the
                // run chart's dataset holds the limits alone.
                histogramRules = limitRows;
                if (m.mean)
                    histogramRules.append(QJsonObject{{QStringLiteral("value"), *m.mean}, {QStringLiteral("label"), t("Mean")},
                                                      {QStringLiteral("kind"), QStringLiteral("mean")}});
                datasets.insert(limits, limitRows);
                // Kept under a name of its own, as these rows carry the mean and the label
                // positions that the run chart has no use for.
                datasets.insert(limits + QStringLiteral("-histogram"), numberedRows(histogramRules));
                QJsonArray pointRows;
                for (const RunPoint &p : m.runChart)
                    pointRows.append(QJsonObject{{QStringLiteral("time"), double(p.timeMs)}, {QStringLiteral("value"), p.value}});
                datasets.insert(points, pointRows);

                // The histogram's x axis reaches both limits, so a spread close to one shows.
                double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
                // The bins' edges count, not only the values, so the outer bars are not cut off.
                for (const HistogramBin &b : m.bins) {
                    lowest = std::min(lowest, b.lower);
                    highest = std::max(highest, b.lower + b.width);
                }
                for (const std::optional<double> &limit : {m.low, m.high})
                    if (limit) {
                        lowest = std::min(lowest, *limit);
                        highest = std::max(highest, *limit);
                    }
                QJsonArray domain;
                // A margin of 4% on either side keeps a rule at the very limit off the frame: a
                // range from 0 to 10 is drawn from -0.4 to 10.4. With neither bins nor two
                // different limits the range has no width, and the domain stays empty.
                if (std::isfinite(lowest) && highest > lowest) {
                    const double margin = (highest - lowest) * 0.04;
                    domain = QJsonArray{lowest - margin, highest + margin};
                }

                const QString name = measurementName(m);
                // The index goes in first and the name second, so a "%1" within a name cannot be
                // taken for the marker of the index.
                body += QStringLiteral("<div class=\"measurement\" data-measurement=\"%1\"><h3>%2</h3><p class=\"stats\">")
                            .arg(i)
                            .arg(escaped(name));
                body += QStringLiteral("<span data-figure=\"mean\">%1: %2</span>").arg(escaped(t("Mean")), escaped(valueText(m.mean)));
                body += QStringLiteral("<span data-figure=\"sd\">%1: %2</span>").arg(escaped(t("Standard deviation")), escaped(valueText(m.sd)));
                body += QStringLiteral("<span data-figure=\"cpk\">%1: %2</span>").arg(escaped(t("Cpk")), escaped(numberText(m.cpk, 2)));
                if (m.low)
                    body += QStringLiteral("<span data-figure=\"low\">%1: %2</span>").arg(escaped(t("Low limit")), escaped(valueText(m.low)));
                if (m.high)
                    body += QStringLiteral("<span data-figure=\"high\">%1: %2</span>").arg(escaped(t("High limit")), escaped(valueText(m.high)));
                if (!m.low && !m.high)
                    body += QStringLiteral("<span>%1</span>").arg(escaped(t("No limits")));
                const QString histogramId = QStringLiteral("chart-measurement-%1-histogram").arg(i);
                const QString runId = QStringLiteral("chart-measurement-%1-run").arg(i);
                // Both boxes are written whether or not there is something to draw; the two tests
                // below decide which of them gets a chart.
                body += QStringLiteral("</p><div class=\"charts\"><div class=\"chart\" id=\"%1\"></div><div class=\"chart\" id=\"%2\"></div></div></div>")
                            .arg(histogramId, runId);
                const QString valueTitle = m.unit.isEmpty() ? t("Value") : t("Value") + QStringLiteral(" (") + m.unit + QLatin1Char(')');
                if (!m.bins.empty())
                    charts.push_back({histogramId, {bins, limits + QStringLiteral("-histogram")},
                                      histogramChart(bins, limits + QStringLiteral("-histogram"), valueTitle, t("Runs"), domain, 560)});
                if (!m.runChart.empty()) {
                    // Relies on the points being in time order, as runChartOf() returns them. From
                    // a full day on, the axis shows the date too, by the same rule as timeFormat()
                    // but for this measurement's own times.
                    const qint64 span = m.runChart.back().timeMs - m.runChart.front().timeMs;
                    charts.push_back({runId, {points, limits},
                                      runChart(points, limits, valueTitle, language,
                                               span >= 24 * 3600 * 1000 ? QStringLiteral("%m-%d %H:%M") : QStringLiteral("%H:%M"))});
                }
            }
            body += QStringLiteral("</section>");
        }
    }

    // ---- The stations' table
    if (!page.stations.empty()) {
        body += QStringLiteral("<section><h2>%1</h2><table id=\"stations\"><thead><tr>").arg(escaped(t("Stations")));
        // The order of these headings has to match the cells of the row below. Each is a text from
        // kTexts, so a new column needs its heading there as well.
        for (const char *column : {"Station", "Units", "Yield", "First-pass yield", "Cycle p50", "Cycle p90", "Units per hour"})
            body += QStringLiteral("<th>%1</th>").arg(escaped(t(column)));
        body += QStringLiteral("</tr></thead><tbody>");
        for (const StationRow &s : page.stations) {
            // Only the station's name and the texts from the catalogue are escaped; the other
            // cells are made of digits, a point, a percent sign or "-". One arg() call fills all
            // seven, so a marker inside a station's name is left alone.
            body += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td></tr>")
                        .arg(escaped(s.station), QString::number(s.units), percentText(s.yield), percentText(s.firstPassYield),
                             escaped(secondsText(s.cycleP50Ms, language)), escaped(secondsText(s.cycleP90Ms, language)),
                             numberText(s.unitsPerHour, 1));
        }
        body += QStringLiteral("</tbody></table></section>");
    }

    const QString font = QStringLiteral("Liberation Sans, Noto Sans CJK SC, WenQuanYi Micro Hei, sans-serif");
    const QJsonObject config{{QStringLiteral("font"), font},
                             {QStringLiteral("view"), QJsonObject{{QStringLiteral("stroke"), QStringLiteral("#dddddd")}}},
                             {QStringLiteral("axis"), QJsonObject{{QStringLiteral("labelFontSize"), 11}, {QStringLiteral("titleFontSize"), 12}}}};
    // Datasets and configuration are stored once for the page. The script hands the configuration
    // to every chart and each chart its own datasets, which keeps the definitions small.
    const QJsonObject data{{QStringLiteral("datasets"), datasets}, {QStringLiteral("config"), config}};
    QJsonArray chartList;
    for (const Chart &chart : charts)
        chartList.append(QJsonObject{{QStringLiteral("id"), chart.id},
                                     {QStringLiteral("datasets"), QJsonArray::fromStringList(chart.datasets)},
                                     {QStringLiteral("definition"), chart.definition}});

    QByteArray html;
    // The two libraries make up most of the page, so room for them is taken at once instead of
    // growing the array while it is filled.
    html.reserve(900 * 1024);
    html += "<!DOCTYPE html>\n<html lang=\"";
    html += language == Language::SimplifiedChinese ? "zh-CN" : "en";
    html += "\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing outside this file may be fetched, whatever a definition says.
    html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'unsafe-inline' "
            "'unsafe-eval'; style-src 'unsafe-inline'; img-src data:\">\n";
    // The browser loads the page anew from where it was opened, so a page that is rewritten in
    // place shows its new figures without any script.
    if (reload.count() > 0)
        html += "<meta http-equiv=\"refresh\" content=\"" + QByteArray::number(qint64(reload.count())) + "\">\n";
    // No icon to fetch either.
    html += "<link rel=\"icon\" href=\"data:,\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    html += escaped(page.title.isEmpty() ? t("Shift report") : t("Shift report") + QStringLiteral(" \u2014 ") + page.title).toUtf8();
    html += "</title>\n<style>";
    html += kStyle;
    html += "</style>\n</head>\n<body>\n";
    html += body.toUtf8();
    html += "\n<script type=\"application/json\" id=\"report-data\">";
    // Script content is not HTML-decoded by the browser, so escaped() would be wrong here: its
    // entities would reach the JSON reader as text. scriptSafeJson() uses escapes that JSON itself
    // understands.
    html += scriptSafeJson(data);
    // The error text travels as an attribute because it is translated here but needed in the
    // browser. Its "%1" is left in place on purpose, for the script to fill with the error's
    // message.
    html += "</script>\n<script type=\"application/json\" id=\"report-charts\" data-failed=\"";
    html += escaped(t("A chart could not be drawn: %1")).toUtf8();
    html += "\">";
    html += scriptSafeJson(chartList);
    html += "</script>\n<script>";
    // Vega comes before Vega-Lite, which builds on it. Vega turns its expressions into functions
    // at run time, which is why the page's policy has to allow evaluation; without that no chart
    // would be drawn.
    html += resource(QStringLiteral("vega.min.js"));
    html += "</script>\n<script>";
    html += resource(QStringLiteral("vega-lite.min.js"));
    html += "</script>\n<script>";
    // Runs last, since it reads both JSON blocks and uses the globals of the two libraries as soon
    // as it is loaded. A definition that fails to compile leaves a note in its own element, and
    // the other charts are still tried.
    html += kRunner;
    html += "</script>\n</body>\n</html>\n";
    return html;
}

// Hands the finished bytes to writeDurably() and returns its result, with `why` passed on for the
// reason of a failure. Kept apart from rendering, so a page can also be made without touching a
// file.
bool writeReportPage(const QString &path, const QByteArray &page, QString *why)
{
    return writeDurably(path, page, why);
}

} // namespace station
