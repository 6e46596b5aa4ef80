#include "core/station/sql_store.h"

#include "core/station/sql_store_internal.h"

#include "core/station/plan.h"
#include "core/station/report.h"
#include "core/station/report_charts.h"
#include "core/station/unit_record.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <system_error>
#include <future>
#include <thread>
#include <tuple>

#include <QJsonDocument>
#include <QDateTime>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSqlRecord>

// What the reports read of the SQL store: the keys counted, the unit runs
// and the serial numbers given.

namespace station {

using namespace sqlstore;

namespace {

// Before every time, as PostgreSQL reads it and as SQLite's ISO 8601 texts
// sort: no --since (a NULL would match nothing).
const QString kBeforeAnyTime = QStringLiteral("-infinity");

} // namespace

std::optional<KeyCounts> SqlStore::keyCounts(Failure *failure)
{
    if (!m_db.open(failure))
        return std::nullopt;
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT state, COUNT(*) AS count FROM hdcp_keys GROUP BY state"), {})) {
        *failure = m_db.failed(QStringLiteral("count its keys"), q);
        return std::nullopt;
    }
    KeyCounts counts;
    const Row row(q);
    while (q.next()) {
        const qint64 n = row["count"].toLongLong();
        switch (stateOf(row["state"].toString())) {
        case KeyState::Free: counts.free = n; break;
        case KeyState::Claimed: counts.claimed = n; break;
        case KeyState::Used: counts.used = n; break;
        case KeyState::Failed: counts.failed = n; break;
        }
    }
    return counts;
}

std::optional<std::vector<UnitRow>> SqlStore::units(const QString &since, Failure *failure)
{
    if (!m_db.open(failure))
        return std::nullopt;
    QSqlQuery q(m_db.database());
    q.setForwardOnly(true);
    if (!run(q, QStringLiteral("SELECT %1 AS time, host, serial, result, failed_step, duration_ms, record FROM units "
                               "WHERE started_at >= ? "
                               "ORDER BY started_at, id")
                    .arg(m_db.dialect().timeAsText.arg(QLatin1String("started_at"))),
             {since.isEmpty() ? kBeforeAnyTime : since})) {
        *failure = m_db.failed(QStringLiteral("read its units"), q);
        return std::nullopt;
    }
    std::vector<UnitRow> rows;
    const Row row(q);
    while (q.next()) {
        UnitRow unit;
        unit.time = row["time"].toString();
        unit.host = row["host"].toString();
        unit.serial = row["serial"].toString();
        unit.passed = row["result"].toString() == QLatin1String("PASS");
        unit.failedStep = row["failed_step"].toString();
        unit.durationMs = row["duration_ms"].toDouble();
        QString unreadable; // an older row's record without its measurements: none counted
        const std::optional<UnitRecord> stored =
            UnitRecord::fromJson(QJsonDocument::fromJson(row["record"].toString().toUtf8()).object(), &unreadable);
        if (stored)
            unit.serialBefore = stored->serialBefore;
        if (stored && stored->measurements)
            for (const Measurement &m : *stored->measurements)
                if (!m.passed)
                    unit.failedMeasurements << m.name;
        rows.push_back(unit);
    }
    return rows;
}

std::optional<std::vector<SerialRange>> SqlStore::serialRanges(const QString &since, Failure *failure)
{
    if (!m_db.open(failure))
        return std::nullopt;
    QSqlQuery q(m_db.database());
    q.setForwardOnly(true);
    if (!run(q, QStringLiteral("SELECT prefix, number, serial FROM serials WHERE given_at >= ? ORDER BY prefix, number"),
             {since.isEmpty() ? kBeforeAnyTime : since})) {
        *failure = m_db.failed(QStringLiteral("read its serial numbers"), q);
        return std::nullopt;
    }
    std::vector<SerialRange> ranges;
    const Row row(q);
    while (q.next()) {
        const QString prefix = row["prefix"].toString();
        const qint64 number = row["number"].toLongLong();
        const QString text = row["serial"].toString();
        if (!ranges.empty() && ranges.back().prefix == prefix && ranges.back().last + 1 == number) {
            ranges.back().last = number;
            ranges.back().lastText = text;
        } else {
            ranges.push_back(SerialRange{prefix, number, number, text, text});
        }
    }
    return ranges;
}

} // namespace station

// ---- The line's report --------------------------------------------------------
//
// The database counts: one statement for each set of figures, grouped by
// station, and never a unit's record read into the program.

namespace station {

using namespace sqlstore;

namespace {

// The open ends of a range: before and after every time a store holds.
const QString kFirstTime = QStringLiteral("0001-01-01T00:00:00.000Z");
const QString kLastTime = QStringLiteral("9999-12-31T23:59:59.999Z");

// The statements' parts that differ between the dialects.
struct ReportDialect {
    bool postgres = false;
    QString time;    // a bound time, as the started_at column compares
    QString startMs; // started_at in ms since the epoch (on SQLite rounded: julianday is a fraction of days)
};

ReportDialect reportDialect(const SqlDialect &dialect)
{
    if (dialect.driver == QLatin1String("QPSQL"))
        return {true, QStringLiteral("CAST(? AS timestamptz)"), QStringLiteral("(EXTRACT(EPOCH FROM started_at) * 1000)")};
    return {false, QStringLiteral("?"), QStringLiteral("CAST(ROUND((julianday(started_at) - 2440587.5) * 86400000.0) AS INTEGER)")};
}

// The range's plant as a condition to append (nothing for every plant).
// A plant's name is a plain word (isPlantName); quoted all the same.
QString plantCondition(const ReportRange &range, const QString &alias = QString())
{
    if (range.plant.isEmpty())
        return QString();
    return QStringLiteral(" AND %1plant = '%2'").arg(alias, QString(range.plant).replace(QLatin1Char('\''), QStringLiteral("''")));
}

// Nearest rank, as statistics.h's percentile: the rank of p in n values.
qint64 rankOf(double p, qint64 n)
{
    return std::min<qint64>(n, std::max<qint64>(1, qint64(std::ceil(p * double(n)))));
}

StationFigures &stationOf(LineReport &report, const QString &name)
{
    const auto at = std::lower_bound(report.stations.begin(), report.stations.end(), name,
                                     [](const StationFigures &s, const QString &n) { return s.station < n; });
    if (at != report.stations.end() && at->station == name)
        return *at;
    StationFigures fresh;
    fresh.station = name;
    return *report.stations.insert(at, fresh);
}

} // namespace

namespace {

// Compiling these statements costs PostgreSQL more than running them, even
// on a million units. A unit's serial links are joined to the runs by hash:
// the planner cannot know how few links there are and would sort every run
// by its serial for a merge. Both for the report's transaction alone.
const QString kReportSettings =
    QStringLiteral("SELECT set_config('jit', 'off', true), set_config('enable_mergejoin', 'off', true)");

// The snapshot's name on SQLite: this connection holds the file's shared lock.
const char *const kSharedLockHeld = "shared-lock";

// Reads `read` makes in one snapshot of the store: each statement of a
// report sees the same runs, so that its figures agree with each other
// (and a page's charts with its header) when units are recorded meanwhile.
// PostgreSQL reads in a read-only REPEATABLE READ transaction, whose
// snapshot it exports so that other connections can read in it too: `read`
// gets its name, empty where there is none (SQLite; a server that exports
// none, whose transaction is then begun again without). SQLite holds its
// read lock from the first read to the end, writers waiting for it or
// writing to the log beside it. Nothing is written: the end only lets go.
template <typename Read>
auto inSnapshot(SqlConnection &db, Failure *failure, Read read) -> decltype(read(QString()))
{
    if (!db.open(failure))
        return std::nullopt;
    const bool postgres = db.dialect().driver == QLatin1String("QPSQL");
    QSqlQuery q(db.database());
    const auto begin = [&] {
        if (!q.exec(postgres ? QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY") : QStringLiteral("BEGIN"))) {
            *failure = db.failed(QStringLiteral("begin reading its report"), q);
            return false;
        }
        if (postgres && !q.exec(kReportSettings)) {
            *failure = db.failed(QStringLiteral("prepare its report"), q);
            q.exec(QStringLiteral("ROLLBACK"));
            return false;
        }
        return true;
    };
    if (!begin())
        return std::nullopt;
    QString snapshot;
    if (!postgres) {
        // SQLite without a write-ahead log: the first read takes the shared
        // lock, held to the end, and no writer commits while any reader holds
        // it, so a connection that begins reading after this one sees the
        // very same store. With a write-ahead log each reader has a moment of
        // its own: then all is read here. The name only says that lanes may
        // read beside.
        if (!q.exec(QStringLiteral("SELECT version FROM schema_version")) || !q.next()) {
            *failure = db.failed(QStringLiteral("begin reading its report"), q);
            q.exec(QStringLiteral("ROLLBACK"));
            return std::nullopt;
        }
        q.finish();
        if (q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next() &&
            q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
            snapshot = QString::fromLatin1(kSharedLockHeld);
        q.finish();
    } else {
        static const QRegularExpression name(QStringLiteral("^[0-9A-Fa-f-]+$"));
        if (q.exec(QStringLiteral("SELECT pg_export_snapshot()")) && q.next() && name.match(q.value(0).toString()).hasMatch()) {
            snapshot = q.value(0).toString();
        } else {
            q.exec(QStringLiteral("ROLLBACK"));
            if (!begin())
                return std::nullopt;
        }
        q.finish();
    }
    auto result = read(snapshot);
    if (!result) {
        q.exec(QStringLiteral("ROLLBACK"));
        return std::nullopt;
    }
    if (!q.exec(QStringLiteral("COMMIT"))) {
        *failure = db.failed(QStringLiteral("end reading its report"), q);
        return std::nullopt;
    }
    return result;
}

// One of the report's statements, and its rows once it has run: a few per
// station or name, kept whole.
struct Statement {
    Statement(QString text, QVariantList bound, QString failedTo)
        : sql(std::move(text)), values(std::move(bound)), what(std::move(failedTo))
    {
    }
    QString sql;
    QVariantList values;
    QString what; // what the store failed to do when it fails
    std::optional<std::vector<QSqlRecord>> rows;
};

// A statement read at headquarters: its runs from plant_units, where each
// station and serial number carries its plant, so that two plants' stations
// of one name, or their serial numbers given alike, stay apart.
void readPerPlant(Statement &s)
{
    static const QRegularExpression table(QStringLiteral("\\b(FROM|JOIN)\\s+units\\b"));
    static const QRegularExpression column(QStringLiteral("\\bunits\\."));
    s.sql.replace(table, QStringLiteral("\\1 plant_units")).replace(column, QStringLiteral("plant_units."));
}

bool fetch(QSqlQuery &q, Statement &s)
{
    if (!run(q, s.sql, s.values))
        return false;
    std::vector<QSqlRecord> rows;
    while (q.next())
        rows.push_back(q.record());
    q.finish();
    s.rows = std::move(rows);
    return true;
}

// A lane's statements, one after the other on a connection of its own, in
// the snapshot `snapshot`; `ready` says whether it took the snapshot. A
// statement it could not run keeps no rows: the main connection runs it
// after (and fails with its reason, if it fails there too), so a lane that
// cannot connect or take the snapshot only costs time.
void runLane(const SqlTarget &target, const QString &snapshot, const std::vector<Statement *> &lane,
             std::promise<bool> &ready)
{
    SqlConnection helper(target, false);
    Failure ignored;
    if (!helper.open(&ignored)) {
        ready.set_value(false);
        return;
    }
    {
        QSqlQuery q(helper.database());
        q.setForwardOnly(true);
        // The snapshot is taken before anything is read. On SQLite the first
        // read takes the shared lock beside the main connection's, at once or
        // not at all: a writer waiting for that connection to end blocks new
        // readers, and this lane waiting on it would hold up both.
        const bool postgres = target.dialect->driver == QLatin1String("QPSQL");
        const bool began =
            postgres ? q.exec(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) &&
                           q.exec(QStringLiteral("SET TRANSACTION SNAPSHOT '%1'").arg(snapshot)) && q.exec(kReportSettings)
                     : q.exec(QStringLiteral("PRAGMA busy_timeout = 0")) &&
                           // Half SQLite's own page cache: a lane reads its pages once, and
                           // the report's memory stays that of one connection's more.
                           q.exec(QStringLiteral("PRAGMA cache_size = -1000")) && q.exec(QStringLiteral("BEGIN")) &&
                           q.exec(QStringLiteral("SELECT version FROM schema_version")) && q.next();
        q.finish();
        ready.set_value(began);
        if (began)
            for (Statement *s : lane)
                if (!fetch(q, *s))
                    break;
        q.exec(QStringLiteral("ROLLBACK"));
    }
    helper.close();
}

// `own` on this thread while each lane runs on a connection of its own
// beside it, all in the snapshot `snapshot` (none: no lanes). `own` starts
// once every lane has begun or given up, and is told which began. The
// report's time is then about that of its longest lane.
void besideLanes(const SqlConnection &db, const QString &snapshot, const std::vector<std::vector<Statement *>> &lanes,
                 const std::function<void(const std::vector<bool> &began)> &own)
{
    std::vector<std::thread> threads;
    std::vector<std::promise<bool>> ready(lanes.size());
    std::vector<std::future<bool>> taken;
    for (size_t i = 0; i < lanes.size() && !snapshot.isEmpty(); ++i) {
        taken.push_back(ready[i].get_future());
        try {
            threads.emplace_back([&db, &snapshot, &lane = lanes[i], &promise = ready[i]] {
                runLane(db.target(), snapshot, lane, promise);
            });
        } catch (const std::system_error &) {
            taken.pop_back(); // no thread to be had: the main connection runs the rest
            break;
        }
    }
    std::vector<bool> began(lanes.size(), false);
    for (size_t i = 0; i < taken.size(); ++i)
        began[i] = taken[i].get();
    own(began);
    for (std::thread &t : threads)
        t.join();
}

// The report's statements, in the caller's snapshot (`snapshot`: its name
// for other connections, if it has one).
std::optional<LineReport> countedReport(SqlStore &store, SqlConnection &db, const ReportRange &range,
                                        const QString &snapshot, Failure *failure,
                                        const std::vector<std::vector<Statement *>> &moreLanes = {})
{
    const ReportDialect d = reportDialect(db.dialect());
    QSqlQuery q(db.database());
    q.setForwardOnly(true);
    const QString since = range.since ? range.since->toUTC().toString(Qt::ISODateWithMs) : kFirstTime;
    const QString until = range.until ? range.until->toUTC().toString(Qt::ISODateWithMs) : kLastTime;
    const QString inRange = QStringLiteral("started_at >= %1 AND started_at < %1").arg(d.time) + plantCondition(range);
    const QString storeKind = unitFailureKindName(UnitFailureKind::Store);
    const QString recordKind = unitFailureKindName(UnitFailureKind::Record);
    LineReport report;
    report.range = range;
    const auto failed = [&](const QString &what) {
        *failure = db.failed(what, q);
        return std::nullopt;
    };

    // Units by the unit rule. A unit's runs share a serial number: the one
    // it came with, else the one it left with. A run that left with a new
    // one (the line's, after a factory one) links the two; each run's unit is
    // the root of its serial, two links up (a factory number, the line's, a
    // line's number given again), looked up for the range's serials alone. The retest column marks every run after a
    // unit's first, also one whose first lies before the range. The range's
    // serials are read again for the links rather than from `runs`: a CTE
    // read twice is kept aside whole, and the planner, with no statistics
    // of it, takes its million serials for a few hundred. The station's
    // window partitions by the unit first, so that its order serves the
    // line's window too (sorted again within each unit alone).
    //
    // On PostgreSQL with connections beside this one the units are counted
    // in two halves at once, by a hash of their key: every run of a unit in
    // the same half, so that each figure is the sum of the halves'. Their
    // stations' hosts are read apart, where no sort carries them.
    const auto unitsOf = [&](const QString &half) {
        return Statement{
            QStringLiteral(
                "WITH runs AS (SELECT id, station, result, retest, started_at, "
                "    COALESCE(NULLIF(serial_before, ''), NULLIF(serial, '')) AS s FROM units WHERE %1), "
                "l1 AS (SELECT serial AS child, MIN(serial_before) AS parent FROM units "
                "  WHERE serial IN (SELECT COALESCE(NULLIF(serial_before, ''), NULLIF(serial, '')) FROM units WHERE %1) "
                "    AND serial_before IS NOT NULL AND serial_before <> '' AND serial <> serial_before GROUP BY serial), "
                "l2 AS (SELECT serial AS child, MIN(serial_before) AS parent FROM units "
                "  WHERE serial IN (SELECT parent FROM l1) AND serial_before IS NOT NULL AND serial_before <> '' "
                "    AND serial <> serial_before GROUP BY serial), "
                "keyed AS (SELECT r.*, CASE WHEN r.s IS NULL THEN 'run ' || CAST(r.id AS TEXT) "
                "    ELSE COALESCE(l2.parent, l1.parent, r.s) END AS unit_key "
                "  FROM runs r LEFT JOIN l1 ON l1.child = r.s LEFT JOIN l2 ON l2.child = l1.parent), "
                "ranked AS (SELECT k.*, "
                "    ROW_NUMBER() OVER (PARTITION BY unit_key ORDER BY started_at DESC, id DESC) AS line_last, "
                "    ROW_NUMBER() OVER (PARTITION BY unit_key, station ORDER BY started_at DESC, id DESC) AS station_last "
                "  FROM keyed k%2) "
                "SELECT station, COUNT(*) AS runs, "
                "  SUM(CASE WHEN result = 'PASS' THEN 1 ELSE 0 END) AS passed, "
                "  SUM(CASE WHEN retest THEN 0 ELSE 1 END) AS first_runs, "
                "  SUM(CASE WHEN retest THEN 0 WHEN result = 'PASS' THEN 1 ELSE 0 END) AS first_passed, "
                "  SUM(CASE WHEN station_last = 1 THEN 1 ELSE 0 END) AS units, "
                "  SUM(CASE WHEN station_last = 1 AND result = 'PASS' THEN 1 ELSE 0 END) AS units_passed, "
                "  SUM(CASE WHEN line_last = 1 THEN 1 ELSE 0 END) AS line_units, "
                "  SUM(CASE WHEN line_last = 1 AND result = 'PASS' THEN 1 ELSE 0 END) AS line_units_passed "
                "FROM ranked GROUP BY station")
                .arg(inRange, half),
            {since, until, since, until},
            QStringLiteral("count its units")};
    };
    Statement units = unitsOf(QString());
    // SQLite has no hash of a text: its key's last character splits the
    // units as well (a serial number's last digit, a run's number).
    const QString halfOf = d.postgres ? QStringLiteral("hashtext(k.unit_key)")
                                      : QStringLiteral("unicode(substr(k.unit_key, -1, 1))");
    Statement halves[2] = {unitsOf(QStringLiteral(" WHERE (%1 & 1) = 0").arg(halfOf)),
                           unitsOf(QStringLiteral(" WHERE (%1 & 1) = 1").arg(halfOf))};
    Statement hosts{QStringLiteral("SELECT station, MIN(host) AS host FROM units WHERE %1 GROUP BY station").arg(inRange),
                    {since, until},
                    QStringLiteral("read its stations' hosts")};

    // Each station's busy time: its runs joined where they overlap (two PCs
    // under one name). In order of start, a run adds what of it lies after
    // the latest end before it: one window, no islands to number and group.
    Statement busy{
        d.postgres
            ? QStringLiteral(
                  "WITH m AS (SELECT station, started_at, COALESCE(duration_ms, 0) AS d, "
                  "    MAX(started_at + COALESCE(duration_ms, 0) * interval '1 millisecond') OVER (PARTITION BY station "
                  "      ORDER BY started_at, COALESCE(duration_ms, 0) ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) "
                  "    AS before_end FROM units WHERE %1) "
                  "SELECT station, SUM(GREATEST(d - GREATEST(EXTRACT(EPOCH FROM (before_end - started_at)) * 1000, 0), 0)) "
                  "  AS busy_ms FROM m GROUP BY station")
                  .arg(inRange)
            : QStringLiteral(
                  "WITH r AS (SELECT station, %2 AS s, %2 + COALESCE(duration_ms, 0) AS e FROM units WHERE %1), "
                  "m AS (SELECT station, s, e, MAX(e) OVER (PARTITION BY station ORDER BY s, e "
                  "    ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS before_end FROM r) "
                  "SELECT station, SUM(MAX(e - MAX(s, COALESCE(before_end, s)), 0)) AS busy_ms FROM m GROUP BY station")
                  .arg(inRange, d.startMs),
        {since, until},
        QStringLiteral("sum its stations' busy time")};

    // Cycle times, nearest rank: PostgreSQL's percentile_disc; SQLite has
    // none (below).
    Statement cycles{QStringLiteral("SELECT station, GROUPING(station) AS whole, "
                                    "percentile_disc(0.5) WITHIN GROUP (ORDER BY duration_ms) AS p50, "
                                    "percentile_disc(0.9) WITHIN GROUP (ORDER BY duration_ms) AS p90 "
                                    "FROM units WHERE %1 GROUP BY ROLLUP (station)")
                         .arg(inRange),
                     {since, until},
                     QStringLiteral("take its cycle times")};

    // Failed runs by station, step and kind; a store failure with the
    // store's kind its record gives (read in the database, of those rows
    // alone: the others are read from the index of their start).
    const QString storeKindOf =
        QStringLiteral("(SELECT %1 FROM units r WHERE r.id = units.id AND r.started_at = units.started_at "
                       "AND r.plant = units.plant)")
            .arg(d.postgres ? QStringLiteral("CAST(r.record AS jsonb) -> 'failure' ->> 'store'")
                            : QStringLiteral("json_extract(r.record, '$.failure.store')"));
    Statement failures{QStringLiteral("SELECT station, step, kind, store_kind, COUNT(*) AS count FROM ("
                                      "SELECT station, COALESCE(NULLIF(failed_step, ''), '(none)') AS step, "
                                      "COALESCE(failure_kind, '') AS kind, "
                                      "CASE WHEN failure_kind = ? THEN COALESCE(%2, '') ELSE '' END AS store_kind "
                                      "FROM units WHERE %1 AND result = 'FAIL') failures "
                                      "GROUP BY station, step, kind, store_kind")
                           .arg(inRange, storeKindOf),
                       {storeKind, since, until},
                       QStringLiteral("count its failures")};

    // Measurements out of their limits, by station: of runs the line's own
    // means failed apart.
    const QString measuredInRange = QStringLiteral("u.started_at >= %1 AND u.started_at < %1 AND m.started_at >= %1 "
                                                   "AND m.started_at < %1").arg(d.time) +
                                    plantCondition(range, QStringLiteral("m."));
    Statement outOfLimits{QStringLiteral("SELECT u.station AS station, m.name AS name, COUNT(*) AS count, "
                                         "SUM(CASE WHEN u.failure_kind IN (?, ?) THEN 1 ELSE 0 END) AS line_means "
                                         "FROM unit_measurements m JOIN units u ON u.id = m.unit_id AND u.started_at = m.started_at "
                                         "AND u.plant = m.plant WHERE %1 AND m.outcome = 'fail' GROUP BY u.station, m.name")
                              .arg(measuredInRange),
                          {storeKind, recordKind, since, until, since, until},
                          QStringLiteral("count its measurements out of limits")};

    // Each measurement's statistics, by name and limits. The spread: the
    // sample standard deviation; PostgreSQL's own, on SQLite from the sum
    // and the sum of squares.
    const QString spread = d.postgres ? QStringLiteral("STDDEV_SAMP(value) AS sd, 0 AS sum, 0 AS sum2")
                                      : QStringLiteral("NULL AS sd, SUM(value) AS sum, SUM(value * value) AS sum2");
    Statement statistics{QStringLiteral("SELECT name, low, high, COALESCE(expected, '') AS expected, COUNT(*) AS runs, "
                                        "COUNT(value) AS n, AVG(value) AS mean, MIN(value) AS min, MAX(value) AS max, %2, "
                                        "SUM(CASE WHEN outcome = 'fail' THEN 1 ELSE 0 END) AS fails "
                                        "FROM unit_measurements WHERE %1 GROUP BY name, low, high, COALESCE(expected, '')")
                             .arg(inRange, spread),
                         {since, until},
                         QStringLiteral("take its measurements' statistics")};

    // The serial numbers given in the range.
    Statement serials{QStringLiteral("SELECT prefix, number, serial FROM serials WHERE given_at >= %1 AND given_at < %1 "
                                     "ORDER BY prefix, number")
                          .arg(d.time),
                      {since, until},
                      QStringLiteral("read its serial numbers")};

    if (store.isHeadquarters()) {
        for (Statement *s : {&units, &halves[0], &halves[1], &hosts, &busy, &cycles, &failures, &outOfLimits})
            readPerPlant(*s);
        for (const std::vector<Statement *> &lane : moreLanes)
            for (Statement *s : lane)
                readPerPlant(*s);
    }

    // One half of the units here, the other and the rest in lanes of about
    // the same time beside it; all of them here if the other half's lane
    // could not begin.
    std::vector<Statement *> counted{&units};
    std::vector<Statement *> all{&hosts, &busy, &failures, &serials, &outOfLimits, &statistics};
    if (d.postgres)
        all.push_back(&cycles);
    // SQLite's cycle times are read after, from durations counted (below).
    std::vector<std::vector<Statement *>> lanes{{&halves[1]}, {&busy, &hosts, &failures, &serials},
                                                d.postgres ? std::vector<Statement *>{&cycles, &outOfLimits, &statistics}
                                                           : std::vector<Statement *>{&outOfLimits, &statistics}};
    for (const std::vector<Statement *> &lane : moreLanes) {
        lanes.push_back(lane);
        all.insert(all.end(), lane.begin(), lane.end());
    }
    bool ownRan = false;
    besideLanes(db, snapshot, lanes,
                [&](const std::vector<bool> &began) {
                    if (began[0])
                        counted = {&halves[0], &halves[1]};
                    ownRan = fetch(q, *counted[0]);
                });
    if (!ownRan)
        return failed(units.what);
    all.insert(all.end(), counted.begin() + 1, counted.end());
    for (Statement *s : all)
        if (!s->rows && !fetch(q, *s))
            return failed(s->what);

    for (const Statement *part : counted) {
        RunFigures &line = report.line;
        for (const QSqlRecord &row : *part->rows) {
            RunFigures &f = stationOf(report, row.value(QStringLiteral("station")).toString()).figures;
            const qint64 runs = row.value(QStringLiteral("runs")).toLongLong();
            const qint64 passed = row.value(QStringLiteral("passed")).toLongLong();
            const qint64 firstRuns = row.value(QStringLiteral("first_runs")).toLongLong();
            const qint64 firstPassed = row.value(QStringLiteral("first_passed")).toLongLong();
            for (RunFigures *figures : {&f, &line}) {
                figures->runs += runs;
                figures->passed += passed;
                figures->failed += runs - passed;
                figures->firstRuns += firstRuns;
                figures->firstRunsPassed += firstPassed;
                figures->retests += runs - firstRuns;
            }
            f.units += row.value(QStringLiteral("units")).toLongLong();
            f.unitsLastPassed += row.value(QStringLiteral("units_passed")).toLongLong();
            line.units += row.value(QStringLiteral("line_units")).toLongLong();
            line.unitsLastPassed += row.value(QStringLiteral("line_units_passed")).toLongLong();
        }
    }
    for (const QSqlRecord &row : *hosts.rows)
        stationOf(report, row.value(QStringLiteral("station")).toString()).host = row.value(QStringLiteral("host")).toString();
    // By name as the program compares names (the database's collation may
    // sort them otherwise): stationOf finds them so.
    std::sort(report.stations.begin(), report.stations.end(),
              [](const StationFigures &a, const StationFigures &b) { return a.station < b.station; });

    for (const QSqlRecord &row : *busy.rows) {
        const double ms = row.value(QStringLiteral("busy_ms")).toDouble();
        stationOf(report, row.value(QStringLiteral("station")).toString()).figures.busyMs = ms;
        report.line.busyMs += ms;
    }

    if (d.postgres) {
        for (const QSqlRecord &row : *cycles.rows) {
            // ROLLUP gives the line's row even of no run: no cycle then.
            if (row.value(QStringLiteral("p50")).isNull())
                continue;
            RunFigures &f = row.value(QStringLiteral("whole")).toInt()
                                ? report.line
                                : stationOf(report, row.value(QStringLiteral("station")).toString()).figures;
            f.cycleP50 = row.value(QStringLiteral("p50")).toDouble();
            f.cycleP90 = row.value(QStringLiteral("p90")).toDouble();
        }
    } else {
        // SQLite's durations are counted by station and value, in order, and
        // the ranks taken as the counts add up (each station's runs and the
        // line's are known): a row per distinct duration, not per run, and
        // the line's counts are the stations' added.
        if (!run(q, QStringLiteral("SELECT station, COALESCE(duration_ms, 0) AS ms, COUNT(*) AS n FROM units WHERE %1 "
                                   "GROUP BY station, ms ORDER BY station, ms").arg(inRange),
                 {since, until}))
            return failed(QStringLiteral("take its cycle times"));
        std::map<double, qint64> line;
        QString group;
        qint64 position = 0;
        RunFigures *f = nullptr;
        const auto take = [](RunFigures &figures, qint64 before, qint64 n, double ms) {
            for (const double p : {0.5, 0.9}) {
                const qint64 rank = rankOf(p, figures.runs);
                if (before < rank && rank <= before + n)
                    (p == 0.5 ? figures.cycleP50 : figures.cycleP90) = ms;
            }
        };
        while (q.next()) {
            const QString station = q.value(0).toString();
            const double ms = q.value(1).toDouble();
            const qint64 n = q.value(2).toLongLong();
            if (!f || station != group) {
                group = station;
                position = 0;
                f = &stationOf(report, station).figures;
            }
            take(*f, position, n, ms);
            position += n;
            line[ms] += n;
        }
        q.finish();
        position = 0;
        for (const auto &[ms, n] : line) {
            take(report.line, position, n, ms);
            position += n;
        }
    }

    std::map<QString, qint64> productByStep, productByMeasurement;
    for (const QSqlRecord &row : *failures.rows) {
        const QString step = row.value(QStringLiteral("step")).toString();
        const QString kind = row.value(QStringLiteral("kind")).toString();
        const qint64 n = row.value(QStringLiteral("count")).toLongLong();
        report.failedByStep[step] += n;
        stationOf(report, row.value(QStringLiteral("station")).toString()).failedByStep[step] += n;
        if (!isLineMeansFailure(kind)) {
            productByStep[step] += n;
            continue;
        }
        report.lineMeans.runs += n;
        report.lineMeans.byKind[kind] += n;
        if (const QString storeKindName = row.value(QStringLiteral("store_kind")).toString(); !storeKindName.isEmpty())
            report.lineMeans.byStoreKind[storeKindName] += n;
    }

    for (const QSqlRecord &row : *outOfLimits.rows) {
        const QString name = row.value(QStringLiteral("name")).toString();
        const qint64 n = row.value(QStringLiteral("count")).toLongLong();
        report.failedByMeasurement[name] += n;
        stationOf(report, row.value(QStringLiteral("station")).toString()).failedByMeasurement[name] += n;
        if (const qint64 product = n - row.value(QStringLiteral("line_means")).toLongLong(); product > 0)
            productByMeasurement[name] += product;
    }
    report.stepPareto = paretoOf(productByStep);
    report.measurementPareto = paretoOf(productByMeasurement);

    {
        const auto number = [](const QVariant &v) { return v.isNull() ? std::nullopt : std::optional<double>(v.toDouble()); };
        for (const QSqlRecord &row : *statistics.rows) {
            MeasurementFigures m;
            m.name = row.value(QStringLiteral("name")).toString();
            m.low = number(row.value(QStringLiteral("low")));
            m.high = number(row.value(QStringLiteral("high")));
            m.expected = row.value(QStringLiteral("expected")).toString();
            m.runs = row.value(QStringLiteral("runs")).toLongLong();
            m.n = row.value(QStringLiteral("n")).toLongLong();
            m.fails = row.value(QStringLiteral("fails")).toLongLong();
            if (m.n) {
                m.mean = number(row.value(QStringLiteral("mean")));
                m.min = number(row.value(QStringLiteral("min")));
                m.max = number(row.value(QStringLiteral("max")));
            }
            if (m.n > 1) {
                if (d.postgres) {
                    m.sd = number(row.value(QStringLiteral("sd")));
                } else {
                    const double sum = row.value(QStringLiteral("sum")).toDouble();
                    const double sum2 = row.value(QStringLiteral("sum2")).toDouble();
                    m.sd = std::sqrt(std::max(0.0, (sum2 - sum * sum / double(m.n)) / double(m.n - 1)));
                }
            }
            report.measurements.push_back(m);
        }
    }
    // One order for every store (the dialects sort NULL limits apart).
    std::sort(report.measurements.begin(), report.measurements.end(),
              [](const MeasurementFigures &a, const MeasurementFigures &b) {
                  return std::tie(a.name, a.low, a.high, a.expected) < std::tie(b.name, b.low, b.high, b.expected);
              });

    // Each plant's runs, where the store holds plants' rows apart
    // (headquarters) or one plant's were asked for.
    if (!range.plant.isEmpty() || store.isHeadquarters()) {
        if (!run(q, QStringLiteral("SELECT plant, COUNT(*) AS runs, SUM(CASE WHEN result = 'PASS' THEN 1 ELSE 0 END) AS passed, "
                                   "SUM(CASE WHEN retest THEN 0 ELSE 1 END) AS first_runs, "
                                   "SUM(CASE WHEN retest THEN 0 WHEN result = 'PASS' THEN 1 ELSE 0 END) AS first_passed "
                                   "FROM units WHERE %1 GROUP BY plant")
                        .arg(inRange),
                 {since, until}))
            return failed(QStringLiteral("count each plant's units"));
        const Row row(q);
        while (q.next())
            report.plants.push_back({row["plant"].toString(), row["runs"].toLongLong(), row["passed"].toLongLong(),
                                     row["first_runs"].toLongLong(), row["first_passed"].toLongLong()});
        q.finish();
        std::sort(report.plants.begin(), report.plants.end(),
                  [](const PlantFigures &a, const PlantFigures &b) { return a.plant < b.plant; });
    }

    // The key pool, the serial numbers given in the range and those left.
    std::optional<KeyCounts> keys = store.keyCounts(failure);
    if (!keys || !store.countRetiredKeys(&*keys, failure))
        return std::nullopt;
    report.keys = *keys;
    for (const QSqlRecord &row : *serials.rows) {
        const QString prefix = row.value(QStringLiteral("prefix")).toString();
        const qint64 number = row.value(QStringLiteral("number")).toLongLong();
        const QString text = row.value(QStringLiteral("serial")).toString();
        std::vector<SerialRange> &ranges = report.serialRanges;
        if (!ranges.empty() && ranges.back().prefix == prefix && ranges.back().last + 1 == number) {
            ranges.back().last = number;
            ranges.back().lastText = text;
        } else {
            ranges.push_back(SerialRange{prefix, number, number, text, text});
        }
    }
    if (!run(q, QStringLiteral("SELECT c.prefix AS prefix, f.width AS width, c.next_number AS next_number "
                               "FROM serial_counters c JOIN serial_formats f ON f.prefix = c.prefix ORDER BY c.prefix"),
             {}))
        return failed(QStringLiteral("read its serial counters"));
    {
        const Row row(q);
        while (q.next()) {
            SerialsLeft left;
            left.prefix = row["prefix"].toString();
            left.width = row["width"].toInt();
            left.next = row["next_number"].toLongLong();
            left.left = std::max<qint64>(0, serialNumbersBelow(left.width) - left.next);
            report.serialsLeft.push_back(left);
        }
    }
    return report;
}

} // namespace

std::optional<LineReport> lineReport(SqlStore &store, const ReportRange &range, Failure *failure)
{
    SqlConnection &db = store.m_db;
    return inSnapshot(db, failure, [&](const QString &snapshot) { return countedReport(store, db, range, snapshot, failure); });
}

} // namespace station

// ---- The page's charts ----------------------------------------------------------
//
// Binned by the database: a row per hour, per bin and per slice of time,
// never a unit's row read into the program.

namespace station {

using namespace sqlstore;

namespace {

// The charts' statements, read by chartsOf.
struct ChartStatements {
    Statement hours, cycles, values, points;
};

ChartStatements chartStatements(const ReportDialect &d, const ReportRange &range)
{
    const QString since = range.since ? range.since->toUTC().toString(Qt::ISODateWithMs) : kFirstTime;
    const QString until = range.until ? range.until->toUTC().toString(Qt::ISODateWithMs) : kLastTime;
    const QString inRange = QStringLiteral("started_at >= %1 AND started_at < %1").arg(d.time) + plantCondition(range);

    // First runs per hour of UTC. SQLite keeps ISO 8601 texts in UTC, whose
    // first 13 characters are the hour.
    const QString hour = d.postgres
                             ? QStringLiteral("to_char(date_trunc('hour', started_at AT TIME ZONE 'UTC'), "
                                              "'YYYY-MM-DD\"T\"HH24:00:00\"Z\"')")
                             : QStringLiteral("substr(started_at, 1, 13) || ':00:00Z'");

    // A histogram's bin of `v` between the group's `lo` and `hi`: the
    // largest value in the last bin, all values in one when they are equal.
    const auto binOf = [&d](const QString &v, int count) {
        return d.postgres ? QStringLiteral("CASE WHEN hi > lo THEN LEAST(width_bucket(%1, lo, hi, %2), %2) - 1 ELSE 0 END")
                                .arg(v)
                                .arg(count)
                          : QStringLiteral("CASE WHEN hi > lo THEN MIN(CAST((%1 - lo) * %2 / (hi - lo) AS INTEGER), %3) "
                                           "ELSE 0 END")
                                .arg(v)
                                .arg(double(count), 0, 'f', 1)
                                .arg(count - 1);
    };
    // Each group's values (`grouped`: a SELECT of grp and v) in `bins` equal
    // bins between the group's own least and greatest value.
    const auto binned = [&](const QString &grouped, int bins) {
        return QStringLiteral("WITH r AS (%1), "
                              "b AS (SELECT grp, MIN(v) AS lo, MAX(v) AS hi FROM r GROUP BY grp) "
                              "SELECT grp, lo, hi, bin, COUNT(*) AS count FROM "
                              "(SELECT r.grp AS grp, lo, hi, %2 AS bin FROM r JOIN b ON b.grp = r.grp) binned "
                              "GROUP BY grp, lo, hi, bin")
            .arg(grouped, binOf(QStringLiteral("v"), bins));
    };

    return ChartStatements{
        Statement{QStringLiteral("SELECT hour, COUNT(*) AS units, SUM(CASE WHEN result = 'PASS' THEN 1 ELSE 0 END) AS passed "
                                 "FROM (SELECT %2 AS hour, result FROM units WHERE %1 AND NOT retest) first_runs "
                                 "GROUP BY hour ORDER BY hour")
                      .arg(inRange, hour),
                  {since, until},
                  QStringLiteral("count its units per hour")},
        Statement{binned(QStringLiteral("SELECT station AS grp, CAST(COALESCE(duration_ms, 0) AS DOUBLE PRECISION) AS v "
                                        "FROM units WHERE %1")
                             .arg(inRange),
                         kCycleBins),
                  {since, until},
                  QStringLiteral("bin its cycle times")},
        Statement{binned(QStringLiteral("SELECT name AS grp, value AS v FROM unit_measurements WHERE %1 AND value IS NOT NULL")
                             .arg(inRange),
                         kMeasurementBins),
                  {since, until},
                  QStringLiteral("bin its measurements' values")},
        // The run charts: each name's time cut into equal slices, a slice's
        // values by their mean at their mean time.
        Statement{QStringLiteral("WITH r AS (SELECT name AS grp, %2 AS t, value AS v FROM unit_measurements "
                                 "  WHERE %1 AND value IS NOT NULL), "
                                 "b AS (SELECT grp, MIN(t) AS lo, MAX(t) AS hi FROM r GROUP BY grp) "
                                 "SELECT grp, bin, AVG(t) AS t, AVG(v) AS v FROM "
                                 "(SELECT r.grp AS grp, t, v, %3 AS bin FROM r JOIN b ON b.grp = r.grp) sliced "
                                 "GROUP BY grp, bin ORDER BY grp, bin")
                      .arg(inRange, d.startMs, binOf(QStringLiteral("t"), kRunChartPoints)),
                  {since, until},
                  QStringLiteral("take its measurements' run charts")},
    };
}

// The charts from their statements' rows.
ReportCharts chartsOf(const ChartStatements &s)
{
    ReportCharts charts;
    for (const QSqlRecord &row : *s.hours.rows) {
        HourFigures h;
        h.hour = QDateTime::fromString(row.value(QStringLiteral("hour")).toString(), Qt::ISODate).toUTC();
        h.units = row.value(QStringLiteral("units")).toLongLong();
        h.passed = row.value(QStringLiteral("passed")).toLongLong();
        if (h.units)
            h.firstPassYield = double(h.passed) / double(h.units);
        charts.hours.push_back(h);
    }

    struct Binned {
        double lo = 0, hi = 0;
        std::map<int, qint64> counts;
    };
    const auto readBins = [](const Statement &statement) {
        std::map<QString, Binned> groups;
        for (const QSqlRecord &row : *statement.rows) {
            Binned &b = groups[row.value(QStringLiteral("grp")).toString()];
            b.lo = row.value(QStringLiteral("lo")).toDouble();
            b.hi = row.value(QStringLiteral("hi")).toDouble();
            b.counts[row.value(QStringLiteral("bin")).toInt()] += row.value(QStringLiteral("count")).toLongLong();
        }
        return groups;
    };
    for (const auto &[station, b] : readBins(s.cycles))
        charts.cycles.push_back({station, binsFrom(b.lo, b.hi, kCycleBins, b.counts), std::nullopt, std::nullopt});

    std::map<QString, std::vector<RunPoint>> points;
    for (const QSqlRecord &row : *s.points.rows)
        points[row.value(QStringLiteral("grp")).toString()].push_back(
            {qint64(std::llround(row.value(QStringLiteral("t")).toDouble())), row.value(QStringLiteral("v")).toDouble()});
    for (const auto &[name, b] : readBins(s.values))
        charts.measurements.push_back({name, binsFrom(b.lo, b.hi, kMeasurementBins, b.counts), points[name]});
    // By name as the program compares names (as the report's stations).
    std::sort(charts.cycles.begin(), charts.cycles.end(),
              [](const StationCycles &a, const StationCycles &b) { return a.station < b.station; });
    std::sort(charts.measurements.begin(), charts.measurements.end(),
              [](const MeasurementSeries &a, const MeasurementSeries &b) { return a.name < b.name; });
    return charts;
}

} // namespace

std::optional<ReportCharts> reportCharts(SqlStore &store, const ReportRange &range, Failure *failure)
{
    SqlConnection &db = store.m_db;
    if (!db.open(failure))
        return std::nullopt;
    QSqlQuery q(db.database());
    q.setForwardOnly(true);
    ChartStatements statements = chartStatements(reportDialect(db.dialect()), range);
    for (Statement *s : {&statements.hours, &statements.cycles, &statements.values, &statements.points}) {
        if (!fetch(q, *s)) {
            *failure = db.failed(s->what, q);
            return std::nullopt;
        }
    }
    return chartsOf(statements);
}

// The report and its charts of one moment: a unit recorded between their
// reads would make the page's bars and its header differ.
std::optional<LineReport> lineReport(SqlStore &store, const ReportRange &range, Failure *failure, ReportCharts *charts)
{
    if (!charts)
        return lineReport(store, range, failure);
    SqlConnection &db = store.m_db;
    // The charts' statements in two more lanes beside the report's, the
    // run charts (the longest) in one, the others in the other.
    ChartStatements statements = chartStatements(reportDialect(db.dialect()), range);
    std::optional<ReportCharts> binned;
    std::optional<LineReport> report = inSnapshot(db, failure, [&](const QString &snapshot) -> std::optional<LineReport> {
        std::optional<LineReport> counted =
            countedReport(store, db, range, snapshot, failure,
                          {{&statements.points}, {&statements.values, &statements.cycles, &statements.hours}});
        if (counted)
            binned = chartsOf(statements);
        return counted;
    });
    if (report)
        *charts = std::move(*binned);
    return report;
}

} // namespace station
