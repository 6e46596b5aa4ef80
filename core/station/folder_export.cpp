// A unit's history and the export over a folder store's record file, read
// line by line; and what both kinds of store share: a run's JSON and the
// choice of reader.
#include "core/station/unit_history.h"

#include "core/station/folder_store.h"
#include "core/station/report.h"
#include "core/station/sql_store.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <set>

namespace station {

namespace {

// An empty text goes out as JSON null rather than "", so whoever reads the JSON has a single way
// to see that a value is absent.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// The optional is tested, not the number in it: a limit of 0 stays 0, and only a limit that was
// never set turns into null.
QJsonValue numberOrNull(const std::optional<double> &number)
{
    return number ? QJsonValue(*number) : QJsonValue();
}

// Each record of the file in turn, oldest first as the stations appended
// them; false with the failure when the file cannot be read. A missing file
// is a store with no run yet.
bool readRecords(FolderStore &store, const std::function<bool(const UnitRecord &)> &each, Failure *failure)
{
    // A folder store without a record path fails here, while a path with no file behind it yet is
    // a success with nothing to hand over. `failure` is written only where false is returned.
    const QString path = store.recordPath();
    if (path.isEmpty()) {
        *failure = Failure::of(FailureKind::RecordFailed,
                               QStringLiteral("the plan has no record file (\"log\"): a folder store keeps its units' "
                                              "runs there, so there is none to read"));
        return false;
    }
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *failure = Failure::of(FailureKind::RecordFailed,
                               QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString()));
        return false;
    }
    // Blank lines are counted though they are skipped, so the number in the message is the line an
    // editor shows.
    for (qint64 lineNumber = 1; !file.atEnd(); ++lineNumber) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // `why` carries the first thing wrong through three checks, and each runs only while it is
        // empty. The line [1] parses, is no object, gets "not a JSON object" and never reaches
        // UnitRecord::fromJson.
        QString why = error.error == QJsonParseError::NoError ? QString() : error.errorString();
        std::optional<UnitRecord> record;
        if (why.isEmpty() && !document.isObject())
            why = QStringLiteral("not a JSON object");
        if (why.isEmpty())
            record = UnitRecord::fromJson(document.object(), &why);
        // One bad line ends the whole reading. The records above it have already gone to `each`,
        // so a caller that gathers them must drop them when this returns false.
        if (!record) {
            *failure = Failure::of(FailureKind::RecordFailed,
                                   QStringLiteral("the record %1 has a bad line %2: %3").arg(path).arg(lineNumber).arg(why));
            return false;
        }
        // False from `each` is a wish to stop, not a failure: the answer is still true, and
        // `failure` is left as it was.
        if (!each(*record))
            return true;
    }
    // A read error can look like the end of the file, so it is asked for after the loop. Without
    // this a record read in part would pass as the whole of it.
    if (file.error() != QFileDevice::NoError) {
        *failure = Failure::of(FailureKind::RecordFailed,
                               QStringLiteral("the record %1 cannot be read: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

// Turns a record into the run both readers hand out. A record without a scan gets an empty board,
// and the plant is not set here since nothing in the record gives one.
UnitRun runOf(const UnitRecord &record, bool retest)
{
    UnitRun run;
    run.record = record;
    run.board = record.scan ? record.scan->second : QString();
    run.retest = retest;
    // A folder store keeps no key's state beside the record: what the burn
    // left it as.
    if (record.hdcpKey)
        run.keyState = record.hdcpKey->used ? QStringLiteral("used") : QStringLiteral("failed");
    return run;
}

// Gives none, one or two serial numbers, the earlier one first. Coming with A1 and leaving with A1
// gives A1 once. Empty ones are left out, or all units without a serial number would be linked to
// each other through the empty text.
QStringList serialsOf(const UnitRecord &record)
{
    QStringList serials;
    for (const QString &s : {record.serialBefore, record.serial})
        if (!s.isEmpty() && !serials.contains(s))
            serials << s;
    return serials;
}

// A time that is not ISO text becomes an invalid QDateTime, and the range decides what to make of
// it.
bool inRange(const ReportRange &range, const QString &time)
{
    return range.holds(QDateTime::fromString(time, Qt::ISODateWithMs));
}

std::optional<std::vector<UnitRun>> folderHistory(FolderStore &store, const QString &needle, Failure *failure)
{
    // The unit's serial numbers first, then each run that has one of them: a
    // unit that came with a serial number and left with another links both.
    QSet<QString> serials;
    bool grew = true;
    while (grew) {
        grew = false;
        const bool ok = readRecords(store, [&](const UnitRecord &r) {
            const QStringList own = serialsOf(r);
            // The needle may be a board's scan or either serial number of a run; the user need not
            // say which.
            const bool named = (r.scan && r.scan->second == needle) || own.contains(needle);
            bool linked = named;
            for (const QString &s : own)
                linked = linked || serials.contains(s);
            if (linked)
                for (const QString &s : own)
                    if (!serials.contains(s)) {
                        serials.insert(s);
                        grew = true;
                    }
            return true;
        }, failure);
        if (!ok)
            return std::nullopt;
    }
    std::vector<UnitRun> runs;
    std::set<QString> seen;
    const bool ok = readRecords(store, [&](const UnitRecord &r) {
        const QStringList own = serialsOf(r);
        // Judged before the run's own numbers go into `seen`; the other way round each run with a
        // serial number would be a retest of itself.
        bool retest = false;
        for (const QString &s : own)
            retest = retest || seen.count(s);
        // The board is compared again because a run that never got a serial number can be found by
        // its scan alone.
        bool mine = r.scan && r.scan->second == needle;
        for (const QString &s : own)
            mine = mine || serials.contains(s);
        if (mine)
            runs.push_back(runOf(r, retest));
        for (const QString &s : own)
            seen.insert(s);
        return true;
    }, failure);
    if (!ok)
        return std::nullopt;
    return runs;
}

} // namespace

// Both kinds of store give their runs through this, so each run has the same set of keys and an
// absent value is null, not a missing key. For a passed run the failed step, failure and error are
// null whatever the record holds.
QJsonObject unitRunJson(const UnitRun &run)
{
    const UnitRecord &r = run.record;
    QJsonArray steps;
    for (const StepRecord &step : r.steps)
        steps.append(QJsonObject{{QStringLiteral("step"), step.step},
                                 {QStringLiteral("outcome"), QString(stepOutcomeName(step.outcome))},
                                 {QStringLiteral("duration_ms"), step.durationMs},
                                 {QStringLiteral("text"), textOrNull(step.text)}});
    QJsonArray measurements;
    if (r.measurements) {
        // An undefined value put into a QJsonObject takes its key away, so it is turned into null
        // first and the key stays.
        for (const Measurement &m : *r.measurements)
            measurements.append(QJsonObject{{QStringLiteral("name"), m.name},
                                            {QStringLiteral("value"), m.value.isUndefined() ? QJsonValue() : m.value},
                                            {QStringLiteral("low"), numberOrNull(m.low)},
                                            {QStringLiteral("high"), numberOrNull(m.high)},
                                            {QStringLiteral("expected"), m.expected.isUndefined() ? QJsonValue() : m.expected},
                                            {QStringLiteral("outcome"), m.passed ? QStringLiteral("pass") : QStringLiteral("fail")}});
    }
    // Stays null for a run that had no HDCP key.
    QJsonValue key;
    if (r.hdcpKey)
        key = QJsonObject{{QStringLiteral("file"), r.hdcpKey->file},
                          {QStringLiteral("sha256"), r.hdcpKey->sha256},
                          {QStringLiteral("state"), textOrNull(run.keyState)}};
    return QJsonObject{
        {QStringLiteral("time"), r.time},
        {QStringLiteral("plant"), textOrNull(run.plant)},
        {QStringLiteral("station"), r.stationName()},
        {QStringLiteral("host"), r.host},
        {QStringLiteral("serial_before"), textOrNull(r.serialBefore)},
        {QStringLiteral("serial"), textOrNull(r.serial)},
        {QStringLiteral("board"), textOrNull(run.board)},
        {QStringLiteral("result"), r.passed ? QStringLiteral("PASS") : QStringLiteral("FAIL")},
        {QStringLiteral("failed_step"), r.passed ? QJsonValue() : textOrNull(r.failedStep)},
        {QStringLiteral("failure"),
         r.passed || !r.failure.failed() ? QJsonValue() : QJsonValue(QString(unitFailureKindName(r.failure.kind)))},
        {QStringLiteral("error"), r.passed ? QJsonValue() : textOrNull(r.error)},
        {QStringLiteral("duration_ms"), r.durationMs},
        {QStringLiteral("retest"), run.retest},
        {QStringLiteral("steps"), steps},
        {QStringLiteral("measurements"), measurements},
        {QStringLiteral("hdcp_key"), key},
    };
}

// The store's real type picks the reader: a SqlStore answers itself, a FolderStore has its record
// file read. Any other kind is a failure, not an empty history.
std::optional<std::vector<UnitRun>> unitHistory(Store &store, const QString &serialOrBoard, Failure *failure)
{
    if (auto *sql = dynamic_cast<SqlStore *>(&store))
        return sql->unitHistory(serialOrBoard, failure);
    if (auto *folder = dynamic_cast<FolderStore *>(&store))
        return folderHistory(*folder, serialOrBoard, failure);
    *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("this store keeps no history of its units"));
    return std::nullopt;
}

std::optional<QStringList> exportMeasurementNames(Store &store, const ReportRange &range, Failure *failure)
{
    if (auto *sql = dynamic_cast<SqlStore *>(&store))
        return sql->exportMeasurementNames(range, failure);
    auto *folder = dynamic_cast<FolderStore *>(&store);
    if (!folder) {
        *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("this store keeps no runs to export"));
        return std::nullopt;
    }
    // The set keeps each name once and sorted, so the list does not depend on the order in which
    // the runs were measured.
    std::set<QString> names;
    if (!readRecords(*folder, [&](const UnitRecord &r) {
            if (r.measurements && inRange(range, r.time))
                for (const Measurement &m : *r.measurements)
                    names.insert(m.name);
            return true;
        }, failure))
        return std::nullopt;
    QStringList list;
    for (const QString &name : names)
        list << name;
    return list;
}

// Runs go to `sink` one at a time as the file is read, so a failure further down can come after
// some were already delivered. A sink that returns false ends the export early, and that still
// counts as success.
bool exportRuns(Store &store, const ReportRange &range, const RunSink &sink, Failure *failure)
{
    if (auto *sql = dynamic_cast<SqlStore *>(&store))
        return sql->exportRuns(range, sink, failure);
    auto *folder = dynamic_cast<FolderStore *>(&store);
    if (!folder) {
        *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("this store keeps no runs to export"));
        return false;
    }
    // Whether a run is a retest needs the serial numbers of the runs before
    // it, those before the range too: the only thing kept as the file is read.
    std::set<QString> seen;
    return readRecords(*folder, [&](const UnitRecord &r) {
        const QStringList own = serialsOf(r);
        bool retest = false;
        for (const QString &s : own)
            retest = retest || seen.count(s);
        // This must come before the range is tested. A unit first run yesterday and again today is
        // a retest in an export of today only because yesterday's line left its number here.
        for (const QString &s : own)
            seen.insert(s);
        if (!inRange(range, r.time))
            return true;
        return sink(runOf(r, retest));
    }, failure);
}

} // namespace station
