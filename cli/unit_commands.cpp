// A unit's history and the line's export: commands over the runs a store
// keeps, read as the core's UnitRun.
#include "cli/unit_commands.h"

#include "cli/store_commands.h"

#include "core/station/report.h"
#include "core/station/shown_text.h"
#include "core/station/unit_history.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace cli {

namespace {

// Gives "-" for an empty text, so the fixed layout of a run's line keeps a mark where a serial,
// board or step has none.
QString textOrDash(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("-") : station::shownText(text);
}

QString numberText(double value)
{
    // Twelve significant digits hide binary rounding, so 0.1 prints as 0.1. From 1e12 up the 'g'
    // format turns to an exponent: 1e+12.
    return QString::number(value, 'g', 12);
}

// Strings come back as they are stored. runLines() passes the result through shownText() for
// people, while the CSV takes it raw and leaves the quoting to csvField().
QString valueText(const QJsonValue &value)
{
    if (value.isDouble())
        return numberText(value.toDouble());
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Null, undefined, arrays and objects end here as an empty text, which is how a measurement
    // that could not be read becomes an empty CSV cell.
    return QString();
}

// A run for people: a line of what it was, then its steps and measurements.
QStringList runLines(const station::UnitRun &run)
{
    // The texts go into one arg() call, which fills the places in a single pass. With chained
    // calls a host name holding "%4" would have a later value put into it.
    const station::UnitRecord &r = run.record;
    QString head = QStringLiteral("%1  %2 (%3)  %4").arg(r.time, station::shownText(r.stationName()), station::shownText(r.host),
                                                          r.passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    if (!r.passed) {
        head += QStringLiteral(" at %1").arg(textOrDash(r.failedStep));
        // A failed run may carry no failure kind; it then ends after the step name, without
        // parentheses.
        if (r.failure.failed())
            head += QStringLiteral(" (%1)").arg(QString(station::unitFailureKindName(r.failure.kind)));
    }
    head += QStringLiteral("  serial %1 -> %2  board %3  %4 ms")
                .arg(textOrDash(r.serialBefore), textOrDash(r.serial), textOrDash(run.board), numberText(r.durationMs));
    if (run.retest)
        head += QStringLiteral("  retest");
    QStringList lines{head};
    // The key's file and hash come from the record, but its state comes from the run around it and
    // may be empty.
    if (r.hdcpKey)
        lines << QStringLiteral("  key %1, %2").arg(station::keyShownName(r.hdcpKey->file, r.hdcpKey->sha256),
                                                   run.keyState.isEmpty() ? QStringLiteral("state unknown") : run.keyState);
    for (const station::StepRecord &step : r.steps) {
        QString line = QStringLiteral("  step %1: %2, %3 ms")
                           .arg(station::shownText(step.step), QString(station::stepOutcomeName(step.outcome)),
                                numberText(step.durationMs));
        if (!step.text.isEmpty())
            line += QStringLiteral(": ") + station::shownText(step.text);
        lines << line;
    }
    if (r.measurements) {
        for (const station::Measurement &m : *r.measurements) {
            // Limits win over an expected value, and one missing bound shows as a dash: low 4.5
            // without a high gives " in [4.5, -]". With neither limits nor an expected value
            // nothing is added.
            QString limits;
            if (m.low || m.high)
                limits = QStringLiteral(" in [%1, %2]").arg(m.low ? numberText(*m.low) : QStringLiteral("-"),
                                                          m.high ? numberText(*m.high) : QStringLiteral("-"));
            else if (!m.expected.isUndefined() && !m.expected.isNull())
                limits = QStringLiteral(" expected %1").arg(station::shownText(valueText(m.expected)));
            const QString value = m.value.isNull() || m.value.isUndefined() ? QStringLiteral("unread")
                                                                             : station::shownText(valueText(m.value));
            // Pass or fail is the recorded verdict; it is not worked out again from the limits
            // printed beside it.
            lines << QStringLiteral("  measured %1 = %2%3: %4")
                         .arg(station::shownText(m.name), value, limits, m.passed ? QStringLiteral("pass") : QStringLiteral("fail"));
        }
    }
    return lines;
}

// stdout written through a buffer of its own, so that an export of any size
// holds one buffer, and a write that fails (a full disk, a closed pipe) is
// known at once with its reason.
class StdoutWriter {
public:
    // True may only mean that the bytes are buffered. Whether they reached stdout is known after
    // flush(), so a caller has to end with one and check it.
    bool put(const QByteArray &bytes)
    {
        m_buffer += bytes;
        // The size is tested after the append, so the buffer can pass 65536 bytes by part of one
        // row before it is written out.
        return m_buffer.size() < (64 << 10) || flush();
    }
    bool flush()
    {
        const char *data = m_buffer.constData();
        qint64 left = m_buffer.size();
        // One write may take only part: with 65536 bytes left and 4096 taken, the next round
        // starts 4096 further on with 61440 left. An error kept from an earlier call skips the
        // loop, so nothing follows a gap in the output.
        while (left > 0 && m_error.isEmpty()) {
            const ssize_t n = ::write(STDOUT_FILENO, data, size_t(left));
            // A signal came before any byte was written; the same range is tried again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A write that returns 0 sets no errno, so EIO stands in for the reason.
                m_error = QString::fromLocal8Bit(std::strerror(n < 0 ? errno : EIO));
                break;
            }
            data += n;
            left -= n;
        }
        // Cleared after a failure too, so unwritten bytes do not pile up. The error stays, and
        // every later flush() returns false. It must come after the loop, since `data` points into
        // this buffer.
        m_buffer.clear();
        return m_error.isEmpty();
    }
    const QString &error() const { return m_error; }

private:
    QByteArray m_buffer;
    QString m_error;
};

// A CSV field as RFC 4180 quotes it: in double quotes, its own doubled, when
// it holds a comma, a quote or a line break.
QString csvField(const QString &text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r')))
        return text;
    // Inner quotes are doubled before the outer ones are added, or those would be doubled as well:
    // 5" panel becomes "5"" panel".
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// The order and number of these names must match the fixed fields in csvRunLine(); a column added
// here needs its field at the same place there.
const QStringList &csvRunColumns()
{
    static const QStringList columns{
        QStringLiteral("time"),       QStringLiteral("station"),     QStringLiteral("host"),
        QStringLiteral("serial_before"), QStringLiteral("serial"),   QStringLiteral("board"),
        QStringLiteral("result"),     QStringLiteral("failed_step"), QStringLiteral("failure"),
        QStringLiteral("retest"),     QStringLiteral("duration_ms"), QStringLiteral("key_file"),
        QStringLiteral("key_sha256"), QStringLiteral("key_state")};
    return columns;
}

QByteArray csvLine(const QStringList &fields)
{
    // Each field is quoted before the join, so a comma inside a value is not taken for a
    // separator. The line ends in CRLF, as RFC 4180 has it.
    QStringList quoted;
    for (const QString &field : fields)
        quoted << csvField(field);
    return quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
}

// A run's CSV row: its columns, then the value of each of `names` it
// measured (empty where it did not, or could not read it).
QByteArray csvRunLine(const station::UnitRun &run, const QStringList &names)
{
    const station::UnitRecord &r = run.record;
    // Fields that do not apply stay in the list as empty texts: the step and failure of a passed
    // run, and the three key fields of a run without a key. Dropping one would shift the columns
    // after it.
    QStringList fields{r.time,
                       r.stationName(),
                       r.host,
                       r.serialBefore,
                       r.serial,
                       run.board,
                       r.passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"),
                       r.passed ? QString() : r.failedStep,
                       r.passed || !r.failure.failed() ? QString() : QString(station::unitFailureKindName(r.failure.kind)),
                       run.retest ? QStringLiteral("true") : QStringLiteral("false"),
                       numberText(r.durationMs),
                       r.hdcpKey ? r.hdcpKey->file : QString(),
                       r.hdcpKey ? r.hdcpKey->sha256 : QString(),
                       r.hdcpKey ? run.keyState : QString()};
    // Adds exactly one field per name, measured or not, so a row is as wide as the header: 14
    // fixed columns and 3 names make 17. If a run measured a name twice, the later value is the
    // one kept.
    for (const QString &name : names) {
        QString value;
        if (r.measurements)
            for (const station::Measurement &m : *r.measurements)
                if (m.name == name)
                    value = valueText(m.value);
        fields << value;
    }
    return csvLine(fields);
}

} // namespace

Result runUnitHistory(Context &c)
{
    // Trimming serves only the test for a blank argument; the search gets the text as it was
    // typed.
    const QString wanted = c.args[1];
    if (wanted.trimmed().isEmpty())
        return {ExitUsage, QStringLiteral("give the unit's serial number or its board's scan")};
    std::unique_ptr<station::Store> store;
    if (Result opened = openReportStore(c, store); opened.code != ExitDone)
        return opened;
    station::Failure error;
    // No value means the store could not be read, with the reason in `error`. An empty list is a
    // successful read that found no run, and is handled further down.
    const std::optional<std::vector<station::UnitRun>> runs = station::unitHistory(*store, wanted, &error);
    if (!runs)
        return {exitCodeFor(error.kind), error.text};
    c.out.set(QStringLiteral("unit"), wanted);
    QJsonArray list;
    for (const station::UnitRun &run : *runs)
        list.append(station::unitRunJson(run));
    // Set before the test for an empty list, so a unit without runs still gets its "runs" field,
    // as an empty array.
    c.out.set(QStringLiteral("runs"), list);
    if (runs->empty())
        return {exitCodeFor(station::FailureKind::UnitNotFound),
                QStringLiteral("no unit with the serial number or board %1 in the store %2: it has no run there")
                    .arg(station::shownText(wanted), store->name())};
    c.out.line(QStringLiteral("%1: %2 run%3").arg(station::shownText(wanted)).arg(runs->size())
                   .arg(runs->size() == 1 ? QString() : QStringLiteral("s")));
    for (const station::UnitRun &run : *runs)
        for (const QString &line : runLines(run))
            c.out.line(line);
    return {};
}

// Arguments are checked first, then the store, and the measurement names are read before the first
// put(). A refusal in any of these steps therefore leaves no part of an export on stdout.
Result runStationExport(Context &c)
{
    if (c.options.json)
        return {ExitUsage, QStringLiteral("station export writes its runs on stdout: --format jsonl gives JSON, and "
                                          "--json does not go with it")};
    // Tests whether the option was given, not its value, so a format is not assumed for the
    // caller.
    if (!(c.options.given & OptFormat))
        return {ExitUsage, QStringLiteral("station export needs --format jsonl or --format csv")};
    const QString format = c.options.format;
    if (format != QLatin1String("jsonl") && format != QLatin1String("csv"))
        return {ExitUsage, QStringLiteral("bad --format '%1': jsonl or csv").arg(format)};
    station::ReportRange range;
    if (Result bad = rangeArgument(c, &range); bad.code != ExitDone)
        return bad;
    std::unique_ptr<station::Store> store;
    if (Result opened = openReportStore(c, store); opened.code != ExitDone)
        return opened;
    // Has to follow the opening, because the answer depends on the store that was opened.
    if (Result refused = plantRangeRefused(*store, range); refused.code != ExitDone)
        return refused;

    station::Failure error;
    StdoutWriter out;
    QStringList names;
    // A CSV header comes before its rows, so the names measured in the range are collected in a
    // pass of their own. JSON lines skip this, as each run is written as an object of its own.
    if (format == QLatin1String("csv")) {
        const std::optional<QStringList> measured = station::exportMeasurementNames(*store, range, &error);
        if (!measured)
            return {exitCodeFor(error.kind), error.text};
        names = *measured;
        // The result can be left unread here: an error stays in the writer and comes out at the
        // final flush().
        out.put(csvLine(csvRunColumns() + names));
    }
    qint64 written = 0;
    // Hands put()'s result back for each run, false when a full buffer could not be written.
    const bool read = station::exportRuns(*store, range, [&](const station::UnitRun &run) {
        ++written;
        return out.put(format == QLatin1String("csv")
                           ? csvRunLine(run, names)
                           : QJsonDocument(station::unitRunJson(run)).toJson(QJsonDocument::Compact) + '\n');
    }, &error);
    // Flushed before `read` is looked at, so the runs already fetched go out even if the store
    // failed midway. A write error is reported first when both went wrong.
    const bool flushed = out.flush();
    if (!flushed)
        return {ExitFailed, QStringLiteral("the export cannot be written to stdout: %1 (after %2 runs); it is not whole")
                                .arg(out.error()).arg(written)};
    if (!read)
        return {exitCodeFor(error.kind), error.text + QStringLiteral(" (after %1 runs written): the export is not whole")
                                                          .arg(written)};
    return {};
}

} // namespace cli
