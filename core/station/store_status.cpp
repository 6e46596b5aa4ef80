/*
 * Gathers what a store holds into one StoreStatus, through two overloads: one queries a database,
 * the other walks a folder store's record. The database path opens the connection and reads the
 * schema version and plant first, then branches: SQLite gets counts by month and file sizes,
 * PostgreSQL gets partitions and then replication. The readers share the one StoreStatus and each
 * fills its part. A failed read of version, months or partitions ends the call with nullopt, while
 * replication reads that fail leave the rest of the status standing.
 */
#include "core/station/store_status.h"

#include "core/station/folder_store.h"
#include "core/station/report.h"
#include "core/station/sql_store.h"
#include "core/station/sql_store_internal.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <map>

namespace station {

using sqlstore::Row;

namespace {

QStringList textArray(const QVariant &value)
{
    // The driver gives a PostgreSQL array as its text: {a,b}.
    QString text = value.toString();
    if (text.startsWith(QLatin1Char('{')) && text.endsWith(QLatin1Char('}')))
        text = text.mid(1, text.size() - 2);
    // Skipping empty parts makes {} an empty list; otherwise it would hold one empty name.
    QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    // PostgreSQL quotes an item that needs it, such as one with a space: {a,"b c"} gives a and b
    // c.
    for (QString &item : items)
        if (item.size() >= 2 && item.startsWith(QLatin1Char('"')) && item.endsWith(QLatin1Char('"')))
            item = item.mid(1, item.size() - 2);
    return items;
}

// pg_wal_lsn_diff returns a numeric, so the value goes through double, exact for whole numbers up
// to 2^53. NULL stays nullopt, since a slot without that position is not the same as one holding 0
// bytes.
std::optional<qint64> bytesOrNone(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    return qint64(value.toDouble());
}

// Runs before the other readers, so a store without a schema is reported as such and not as a
// failed query on a missing table.
bool readVersionAndPlant(SqlConnection &db, const QString &name, StoreStatus *status, Failure *failure)
{
    const QStringList tables = db.database().tables();
    if (!tables.contains(QStringLiteral("schema_version"))) {
        *failure = Failure::of(FailureKind::StoreNoSchema,
                               QStringLiteral("the store %1 has no schema yet (uvccap store init %1 makes it)").arg(name));
        return false;
    }
    QSqlQuery q(db.database());
    if (!q.exec(QStringLiteral("SELECT MAX(version) FROM schema_version")) || !q.next()) {
        *failure = db.failed(QStringLiteral("read its schema version"), q);
        return false;
    }
    // MAX over an empty table still returns one row, holding NULL, so such a store reads as
    // version 0.
    status->schemaVersion = q.value(0).toInt();
    // A store without store_settings is accepted: plant and role then stay unset, as does either
    // one that has no row.
    if (tables.contains(QStringLiteral("store_settings"))) {
        if (!q.exec(QStringLiteral("SELECT name, value FROM store_settings WHERE name IN ('plant', 'role')"))) {
            *failure = db.failed(QStringLiteral("read its plant"), q);
            return false;
        }
        // The query lets only two names through, so whatever is not plant is role; a third name
        // would land in role too.
        while (q.next())
            (q.value(0).toString() == QLatin1String("plant") ? status->plant : status->role) = q.value(1).toString();
    }
    return true;
}

// Runs, steps and measurements by month, from the start each row carries.
bool readMonths(SqlConnection &db, StoreStatus *status, Failure *failure)
{
    // Keyed by "YYYY-MM", whose text order is date order, so the months come out oldest first. The
    // three queries meet here: a month found in one table alone keeps 0 for the other two.
    std::map<QString, MonthStatus> months;
    QSqlQuery q(db.database());
    const std::pair<const char *, qint64 MonthStatus::*> tables[] = {
        {"units", &MonthStatus::units}, {"unit_steps", &MonthStatus::steps}, {"unit_measurements", &MonthStatus::measurements}};
    for (const auto &[table, counted] : tables) {
        if (!q.exec(QStringLiteral("SELECT substr(started_at, 1, 7), count(*) FROM %1 GROUP BY 1").arg(QLatin1String(table)))) {
            *failure = db.failed(QStringLiteral("count its rows by month"), q);
            return false;
        }
        while (q.next()) {
            MonthStatus &m = months[q.value(0).toString()];
            m.month = q.value(0).toString();
            m.*counted = q.value(1).toLongLong();
        }
    }
    for (auto &entry : months)
        status->months.push_back(entry.second);
    return true;
}

// Works in two passes: the catalog gives each partition's name, parent and size, then the parents
// give the row counts, matched by name. A partition without rows yields no group in the second
// pass and keeps its 0.
bool readPartitions(SqlConnection &db, StoreStatus *status, Failure *failure)
{
    QSqlQuery q(db.database());
    if (!q.exec(QStringLiteral("SELECT c.relname AS name, p.relname AS parent, "
                               "pg_get_expr(c.relpartbound, c.oid) = 'DEFAULT' AS is_default, "
                               "pg_total_relation_size(c.oid) AS bytes "
                               "FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                               "JOIN pg_class p ON p.oid = i.inhparent JOIN pg_namespace n ON n.oid = p.relnamespace "
                               "WHERE n.nspname = current_schema() AND p.relname IN ('units', 'unit_steps', "
                               "'unit_measurements') ORDER BY p.relname, c.relname"))) {
        *failure = db.failed(QStringLiteral("read its partitions"), q);
        return false;
    }
    while (q.next()) {
        const Row row(q);
        PartitionStatus p;
        p.name = row["name"].toString();
        p.parent = row["parent"].toString();
        p.bytes = row["bytes"].toLongLong();
        const QString suffix = p.name.mid(p.parent.size() + 1);
        // "units_2026_09" under "units" leaves "2026_09", which becomes "2026-09". The length
        // alone does not tell a month: "default" has seven characters too, so is_default has to be
        // asked as well.
        if (!row["is_default"].toBool() && suffix.size() == 7)
            p.month = QString(suffix).replace(QLatin1Char('_'), QLatin1Char('-'));
        status->partitions.push_back(p);
    }
    // Counted through the parents: a reader may read those and no partition.
    for (const char *parent : {"units", "unit_steps", "unit_measurements"}) {
        // tableoid is the partition a row physically sits in, which is how a count through the
        // parent splits by partition.
        if (!q.exec(QStringLiteral("SELECT c.relname, count(*) FROM %1 t JOIN pg_class c ON c.oid = t.tableoid GROUP BY 1")
                        .arg(QLatin1String(parent)))) {
            *failure = db.failed(QStringLiteral("count the rows of %1").arg(QLatin1String(parent)), q);
            return false;
        }
        while (q.next())
            for (PartitionStatus &p : status->partitions)
                if (p.name == q.value(0).toString())
                    p.rows = q.value(1).toLongLong();
    }
    return true;
}

// What the server keeps of replication. Parts of it are for superusers (and
// pg_read_all_stats) alone: each part this role may not read is said, the
// rest given.
void readReplication(SqlConnection &db, StoreStatus *status)
{
    QSqlQuery q(db.database());
    // Reads the error of the last query run on `q`, so it has to be called before `q` runs
    // another.
    const auto unreadable = [&](const QString &what) { status->unreadable << QStringLiteral("%1: %2").arg(what, queryError(q)); };
    if (q.exec(QStringLiteral("SELECT current_setting('max_slot_wal_keep_size')")) && q.next())
        status->maxSlotWalKeepSize = q.value(0).toString();
    if (q.exec(QStringLiteral("SELECT pubname, puballtables, pubinsert, pubupdate, pubdelete, pubtruncate FROM pg_publication "
                              "ORDER BY pubname"))) {
        while (q.next()) {
            const Row row(q);
            PublicationStatus p;
            p.name = row["pubname"].toString();
            p.allTables = row["puballtables"].toBool();
            for (const char *action : {"insert", "update", "delete", "truncate"})
                if (row[(QByteArray("pub") + action).constData()].toBool())
                    p.actions << QLatin1String(action);
            status->publications.push_back(p);
        }
        if (q.exec(QStringLiteral("SELECT pubname, schemaname, tablename FROM pg_publication_tables ORDER BY 1, 2, 3"))) {
            while (q.next())
                for (PublicationStatus &p : status->publications)
                    if (p.name == q.value(0).toString())
                        p.tables << q.value(1).toString() + QLatin1Char('.') + q.value(2).toString();
        } else {
            unreadable(QStringLiteral("the publications' tables"));
        }
    } else {
        unreadable(QStringLiteral("the publications"));
    }
    // Never subconninfo: it may hold a password.
    if (q.exec(QStringLiteral("SELECT s.subname, s.subenabled, s.subpublications FROM pg_subscription s "
                              "JOIN pg_database d ON d.oid = s.subdbid WHERE d.datname = current_database() "
                              "ORDER BY s.subname"))) {
        while (q.next()) {
            const Row row(q);
            SubscriptionStatus s;
            s.name = row["subname"].toString();
            s.enabled = row["subenabled"].toBool();
            s.publications = textArray(row["subpublications"]);
            status->subscriptions.push_back(s);
        }
        if (!status->subscriptions.empty()) {
            // A subscription can have several workers, each with its own row, so they are folded
            // into one: running if one of them has a process, with the furthest positions. If the
            // query fails, `running` stays unset, which is not the same as false.
            if (q.exec(QStringLiteral("SELECT subname, bool_or(pid IS NOT NULL) AS running, "
                                      "CAST(max(received_lsn) AS text) AS received, CAST(max(latest_end_lsn) AS text) AS latest, "
                                      "CAST(max(last_msg_receipt_time) AS text) AS last_message "
                                      "FROM pg_stat_subscription GROUP BY subname"))) {
                while (q.next()) {
                    const Row row(q);
                    for (SubscriptionStatus &s : status->subscriptions) {
                        if (s.name != row["subname"].toString())
                            continue;
                        s.running = row["running"].toBool();
                        s.receivedLsn = row["received"].toString();
                        s.latestEndLsn = row["latest"].toString();
                        s.lastMessageAt = row["last_message"].toString();
                    }
                }
            } else {
                unreadable(QStringLiteral("the subscriptions' workers"));
            }
        }
    } else {
        unreadable(QStringLiteral("the subscriptions"));
    }
    if (q.exec(QStringLiteral("SELECT slot_name, slot_type, plugin, database, active, wal_status, "
                              "pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn) AS held, "
                              "pg_wal_lsn_diff(pg_current_wal_lsn(), confirmed_flush_lsn) AS behind "
                              "FROM pg_replication_slots ORDER BY slot_name"))) {
        while (q.next()) {
            const Row row(q);
            SlotStatus s;
            s.name = row["slot_name"].toString();
            s.type = row["slot_type"].toString();
            s.plugin = row["plugin"].toString();
            s.database = row["database"].toString();
            s.active = row["active"].toBool();
            s.walStatus = row["wal_status"].toString();
            // restart_lsn marks what the server must still keep, confirmed_flush_lsn what the
            // receiver has confirmed; a physical slot has no confirmed position, so behindBytes
            // stays unset. With the server at 0/5000, restart at 0/1000 and flush at 0/4000, held
            // is 16384 and behind 4096.
            s.heldBytes = bytesOrNone(row["held"]);
            s.behindBytes = bytesOrNone(row["behind"]);
            status->replicationSlots.push_back(s);
        }
    } else {
        unreadable(QStringLiteral("the replication slots"));
    }
}

} // namespace

std::optional<StoreStatus> storeStatus(SqlStore &store, Failure *failure)
{
    SqlConnection &db = store.m_db;
    if (!db.open(failure))
        return std::nullopt;
    StoreStatus status;
    status.kind = db.dialect().hasRoles ? StoreStatus::Postgresql : StoreStatus::Sqlite;
    if (!readVersionAndPlant(db, store.name(), &status, failure))
        return std::nullopt;
    if (status.kind == StoreStatus::Sqlite) {
        if (!readMonths(db, &status, failure))
            return std::nullopt;
        status.file = db.target().database;
        // Recent writes can still sit in the -wal file, so its size counts too: a 4 MB line.db
        // with a 1 MB line.db-wal gives 5 MB.
        qint64 bytes = QFileInfo(status.file).size();
        for (const char *beside : {"-wal", "-journal"})
            if (const QFileInfo journal(status.file + QLatin1String(beside)); journal.exists())
                bytes += journal.size();
        status.fileBytes = bytes;
        return status;
    }
    if (!readPartitions(db, &status, failure))
        return std::nullopt;
    readReplication(db, &status);
    return status;
}

std::optional<StoreStatus> storeStatus(FolderStore &store, const QString &record, Failure *failure)
{
    StoreStatus status;
    status.kind = StoreStatus::Folder;
    status.file = record;
    // An empty `record` gives a status with the kind alone. A path with no file behind it is no
    // failure either: the size stays unset and the months empty, where an existing empty file
    // would have size 0.
    if (record.isEmpty())
        return status;
    const QFileInfo info(record);
    if (info.exists())
        status.fileBytes = info.size();
    std::map<QString, MonthStatus> months;
    // Counts run by run as exportRuns hands them over, under the first seven characters of the
    // run's time. If the export fails, the counts so far are dropped.
    if (info.exists() && !exportRuns(store, ReportRange(), [&](const UnitRun &run) {
            const QString month = run.record.time.left(7);
            MonthStatus &m = months[month];
            m.month = month;
            ++m.units;
            m.steps += qint64(run.record.steps.size());
            m.measurements += run.record.measurements ? qint64(run.record.measurements->size()) : 0;
            return true;
        }, failure))
        return std::nullopt;
    for (auto &entry : months)
        status.months.push_back(entry.second);
    return status;
}

} // namespace station
