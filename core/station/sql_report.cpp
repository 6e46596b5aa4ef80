#include "core/station/sql_store.h"

#include "core/station/sql_store_internal.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>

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
