// A unit's history and the line's export on a database store. Both read a
// run as one row of units: its record gives the steps, measurements and key
// as the station kept them, the columns what the store knows beside (board,
// retest), and line_keys the key's state now.
#include "core/station/sql_store.h"

#include "core/station/report.h"
#include "core/station/sql_store_internal.h"

#include <QJsonDocument>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <set>

namespace station {

using sqlstore::Row;
using sqlstore::run;

namespace {

// The columns of a run, for a query over units AS u.
QString runColumns(const SqlDialect &dialect)
{
    const QString keySha = dialect.hasRoles ? QStringLiteral("(CAST(u.record AS json) -> 'hdcp_key' ->> 'sha256')")
                                            : QStringLiteral("json_extract(u.record, '$.hdcp_key.sha256')");
    return QStringLiteral("u.id, %1 AS started, u.board, u.retest, u.record, u.plant, "
                          "(SELECT COALESCE(k.retired, k.state) FROM line_keys k WHERE k.sha256 = %2 AND k.plant = u.plant) "
                          "AS key_state")
        .arg(dialect.timeAsText.arg(QStringLiteral("u.started_at")), keySha);
}

// A bound time as the started_at column compares.
QString boundTime(const SqlDialect &dialect)
{
    return dialect.hasRoles ? QStringLiteral("CAST(? AS timestamptz)") : QStringLiteral("?");
}

// The range as a condition on `column` (and its plant, on the plant column
// beside it), with its values appended.
QString rangeCondition(const SqlDialect &dialect, const ReportRange &range, const QString &column, QVariantList *values)
{
    QStringList parts{QStringLiteral("1 = 1")};
    if (!range.plant.isEmpty()) {
        parts << QString(column).replace(QStringLiteral("started_at"), QStringLiteral("plant")) + QStringLiteral(" = ?");
        *values << range.plant;
    }
    if (range.since) {
        parts << QStringLiteral("%1 >= %2").arg(column, boundTime(dialect));
        *values << range.since->toUTC().toString(Qt::ISODateWithMs);
    }
    if (range.until) {
        parts << QStringLiteral("%1 < %2").arg(column, boundTime(dialect));
        *values << range.until->toUTC().toString(Qt::ISODateWithMs);
    }
    return parts.join(QStringLiteral(" AND "));
}

// The run of the current row; nullopt with the failure when its record
// cannot be read.
std::optional<UnitRun> runOfRow(const QSqlQuery &q, Failure *failure)
{
    const Row row(q);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(row["record"].toString().toUtf8(), &error);
    QString why = error.error == QJsonParseError::NoError ? QString() : error.errorString();
    std::optional<UnitRecord> record;
    if (why.isEmpty())
        record = UnitRecord::fromJson(document.object(), &why);
    if (!record) {
        *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("the store's unit run %1 has a record that cannot be "
                                                                        "read: %2")
                                                             .arg(row["id"].toLongLong())
                                                             .arg(why));
        return std::nullopt;
    }
    UnitRun unit;
    unit.record = std::move(*record);
    unit.record.time = row["started"].toString();
    unit.board = row["board"].toString();
    unit.retest = row["retest"].toBool();
    unit.keyState = row["key_state"].toString();
    unit.plant = row["plant"].toString();
    return unit;
}

} // namespace

std::optional<std::vector<UnitRun>> SqlStore::unitHistory(const QString &serialOrBoard, Failure *failure)
{
    QSqlQuery q(m_db.database());
    std::set<qint64> ids;
    QSet<QString> serials;
    QStringList pending;
    const auto take = [&](const QVariant &serial) {
        const QString s = serial.toString();
        if (!s.isEmpty() && !serials.contains(s)) {
            serials.insert(s);
            pending << s;
        }
    };
    // The runs the text names (a serial number or a board's scan), and the
    // serial numbers its boards were bound to; then every run that shares a
    // serial number with one found, until none is new.
    if (!run(q, QStringLiteral("SELECT id, serial_before, serial FROM units WHERE serial = ? OR serial_before = ? OR board = ?"),
             {serialOrBoard, serialOrBoard, serialOrBoard})) {
        *failure = m_db.failed(QStringLiteral("find the unit"), q);
        return std::nullopt;
    }
    while (q.next()) {
        const Row row(q);
        ids.insert(row["id"].toLongLong());
        take(row["serial_before"]);
        take(row["serial"]);
    }
    if (!run(q, QStringLiteral("SELECT serial FROM unit_boards WHERE board = ?"), {serialOrBoard})) {
        *failure = m_db.failed(QStringLiteral("find the unit's board"), q);
        return std::nullopt;
    }
    while (q.next())
        take(q.value(0));
    while (!pending.isEmpty()) {
        const QString serial = pending.takeFirst();
        if (!run(q, QStringLiteral("SELECT id, serial_before, serial FROM units WHERE serial = ? OR serial_before = ?"),
                 {serial, serial})) {
            *failure = m_db.failed(QStringLiteral("find the unit's runs"), q);
            return std::nullopt;
        }
        while (q.next()) {
            const Row row(q);
            ids.insert(row["id"].toLongLong());
            take(row["serial_before"]);
            take(row["serial"]);
        }
    }
    std::vector<UnitRun> runs;
    if (ids.empty())
        return runs;
    QStringList marks;
    QVariantList values;
    for (qint64 id : ids) {
        marks << QStringLiteral("?");
        values << id;
    }
    if (!run(q, QStringLiteral("SELECT %1 FROM units u WHERE u.id IN (%2) ORDER BY u.started_at, u.id")
                    .arg(runColumns(m_db.dialect()), marks.join(QLatin1Char(','))),
             values)) {
        *failure = m_db.failed(QStringLiteral("read the unit's runs"), q);
        return std::nullopt;
    }
    while (q.next()) {
        std::optional<UnitRun> unit = runOfRow(q, failure);
        if (!unit)
            return std::nullopt;
        runs.push_back(std::move(*unit));
    }
    return runs;
}

std::optional<QStringList> SqlStore::exportMeasurementNames(const ReportRange &range, Failure *failure)
{
    QSqlQuery q(m_db.database());
    QVariantList values;
    const QString where = rangeCondition(m_db.dialect(), range, QStringLiteral("started_at"), &values);
    if (!run(q, QStringLiteral("SELECT DISTINCT name FROM unit_measurements WHERE %1 ORDER BY name").arg(where), values)) {
        *failure = m_db.failed(QStringLiteral("read the measurements' names"), q);
        return std::nullopt;
    }
    QStringList names;
    while (q.next())
        names << q.value(0).toString();
    return names;
}

bool SqlStore::exportRuns(const ReportRange &range, const RunSink &sink, Failure *failure)
{
    QSqlQuery q(m_db.database());
    // Forward-only: the driver hands the rows on as the server sends them
    // (PostgreSQL in single-row mode), so the program holds one at a time.
    q.setForwardOnly(true);
    QVariantList values;
    const QString where = rangeCondition(m_db.dialect(), range, QStringLiteral("u.started_at"), &values);
    if (!run(q, QStringLiteral("SELECT %1 FROM units u WHERE %2 ORDER BY u.started_at, u.id")
                    .arg(runColumns(m_db.dialect()), where),
             values)) {
        *failure = m_db.failed(QStringLiteral("read the line's runs"), q);
        return false;
    }
    while (q.next()) {
        std::optional<UnitRun> unit = runOfRow(q, failure);
        if (!unit)
            return false;
        if (!sink(*unit))
            return true;
    }
    if (q.lastError().isValid() && q.lastError().type() != QSqlError::NoError) {
        *failure = m_db.failed(QStringLiteral("read the line's runs"), q);
        return false;
    }
    return true;
}

} // namespace station
