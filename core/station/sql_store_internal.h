// What the SQL store's three files share: a statement run with its values
// bound, a result row read by column name, and the store's own texts of
// states and times.
#pragma once

#include "core/station/store.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>

namespace station {
namespace sqlstore {

// SQLite: a running station holds a shared lock on the file beside the
// store (PATH-stations) for as long as it runs; store migrate takes it alone.
// A process holds it through one descriptor however many of its stores hold
// it, since closing any descriptor of a file drops all of the process's
// locks on it: each hold is released by releaseStationLock. False with the
// reason; for store migrate, `*holder` is the pid of a station holding it
// (then false with no reason; -1 when the pid is unknown).
bool holdStationLockShared(const QString &database, QString *why);
bool holdStationLockAlone(const QString &database, qint64 *holder, QString *why);
void releaseStationLock(const QString &database);

// The advisory lock a station holds shared on its store's schema while it
// runs, and store migrate takes alone (PostgreSQL): its first key.
constexpr int kStationLockClass = 0x75766373;

inline KeyState stateOf(const QString &text)
{
    if (text == QLatin1String("claimed"))
        return KeyState::Claimed;
    if (text == QLatin1String("used"))
        return KeyState::Used;
    if (text == QLatin1String("failed"))
        return KeyState::Failed;
    return KeyState::Free;
}

inline QString nowText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// One statement; false with the database's error left in the query.
inline bool run(QSqlQuery &query, const QString &sql, const QVariantList &values)
{
    if (!query.prepare(sql))
        return false;
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
    return query.exec();
}

// The current row of a result by column name. The record is taken once per
// result, since the driver builds a new one on each call.
class Row {
public:
    explicit Row(const QSqlQuery &query) : m_query(query), m_record(query.record()) {}
    QVariant operator[](const char *column) const { return m_query.value(m_record.indexOf(QLatin1String(column))); }

private:
    const QSqlQuery &m_query;
    QSqlRecord m_record;
};

} // namespace sqlstore
} // namespace station
