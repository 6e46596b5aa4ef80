// What a line's store holds and how it is kept, for `uvccap store status`:
// its schema version and plant, its months (partitions on PostgreSQL, with
// their rows and sizes), and on PostgreSQL its publications, subscriptions
// and replication slots, with the WAL each slot holds on the plant's disk.
#pragma once

#include "core/station/failure.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace station {

class SqlStore;
class FolderStore;

// A slot holding more WAL than this is warned of: past it a plant's disk may
// fill while headquarters is away (the server's max_slot_wal_keep_size caps
// it for good).
constexpr qint64 kSlotWalWarningBytes = qint64(8) << 30;

// A partition of one of the unit tables (PostgreSQL).
struct PartitionStatus {
    QString name;   // "units_2026_09", "units_default"
    QString parent; // "units"
    QString month;  // "2026-09"; empty for a default partition
    qint64 rows = 0;
    qint64 bytes = 0; // pg_total_relation_size
};

// A month's runs (SQLite, a folder store's record).
struct MonthStatus {
    QString month; // "2026-09"
    qint64 units = 0, steps = 0, measurements = 0;
};

struct PublicationStatus {
    QString name;
    bool allTables = false;
    QStringList actions; // "insert", "update", "delete", "truncate"
    QStringList tables;  // "schema.table"
};

struct SubscriptionStatus {
    QString name;
    bool enabled = false;
    QStringList publications;
    // From pg_stat_subscription, where this role may read it.
    std::optional<bool> running; // a worker applies it now
    QString receivedLsn, latestEndLsn, lastMessageAt;
};

struct SlotStatus {
    QString name;
    QString type;     // "logical", "physical"
    QString plugin;
    QString database; // empty for a physical slot
    bool active = false;
    QString walStatus; // "reserved", "extended", "unreserved", "lost"
    std::optional<qint64> heldBytes;   // pg_current_wal_lsn() - restart_lsn
    std::optional<qint64> behindBytes; // pg_current_wal_lsn() - confirmed_flush_lsn (logical)
    bool overLimit() const { return heldBytes && *heldBytes > kSlotWalWarningBytes; }
};

struct StoreStatus {
    enum Kind { Folder, Sqlite, Postgresql } kind = Sqlite;
    std::optional<int> schemaVersion; // none for a folder store
    std::optional<QString> plant;     // where the store keeps one
    std::optional<QString> role;      // "plant" or "headquarters", beside it
    std::vector<PartitionStatus> partitions;
    std::vector<MonthStatus> months;
    std::optional<qint64> fileBytes;  // SQLite: the file (and its journal); folder: the record
    QString file;                     // the SQLite file or the folder store's record
    std::vector<PublicationStatus> publications;
    std::vector<SubscriptionStatus> subscriptions;
    std::vector<SlotStatus> replicationSlots;
    QString maxSlotWalKeepSize;       // the server's setting, as SHOW gives it
    // What this role may not read, each said (pg_stat_subscription ...): the
    // rest is there.
    QStringList unreadable;
};

// The status of a database store that was reached (of any schema version);
// nullopt with the failure when it cannot be read.
std::optional<StoreStatus> storeStatus(SqlStore &store, Failure *failure);
// A folder store's: its record's runs by month and the record's size.
std::optional<StoreStatus> storeStatus(FolderStore &store, const QString &record, Failure *failure);

} // namespace station
