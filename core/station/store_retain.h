// Retention of a database store's old months: each month's runs written to
// an archive folder through the line's export (a JSON line per run) with a
// manifest, read back and checked, and only then taken out of the store
// (PostgreSQL: the month's partitions detached and dropped; SQLite: its rows
// deleted, then the file vacuumed). Keys, serial numbers and boards stay.
#pragma once

#include "core/station/failure.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace station {

class SqlStore;

// The archive's manifest in the archive folder.
constexpr const char *kRetainManifestName = "manifest.json";

// What retention is asked to do.
struct RetainRequest {
    // The months before the current one that stay; fewer than one counts as
    // one: the current and the previous month always stay, since a station
    // that was away may still send their runs.
    int keepMonths = 1;
    QString archiveFolder;
    bool dryRun = false;
    // The current month's first day (UTC); today's when not set.
    std::optional<QDate> currentMonth;
};

// Why a month stays in the store.
enum class MonthKept {
    No,             // taken out (or would be, on a dry run)
    Recent,         // the current or the previous month (or one to come)
    WithinKeep,     // among the months --keep-months keeps
    NotArchived,    // its file or the manifest could not be written
    ArchiveDiffers, // read back, its file is not what the manifest says
    SlotBehind,     // a replication slot has not yet received what the store holds
    // Its runs in a default partition would be deleted, and a publication
    // that publishes deletes would delete them at headquarters too.
    DeletesPublished,
    RowsChanged,    // runs of the month came in after it was archived
    StoreFailed,    // the store refused or failed to take it out
};

// The name a month's reason has in --json.
QLatin1String monthKeptName(MonthKept why);

// One month of the store's runs, and what retention did with it.
struct RetainMonth {
    QDate start;   // its first day
    QString month; // "2026-09"
    qint64 units = 0, steps = 0, measurements = 0;
    QStringList partitions;  // its partitions of the three unit tables (PostgreSQL)
    qint64 unitsInDefault = 0; // of `units`, those in a default partition
    QString file;            // the archive file's name in the folder ("units-2026-09.jsonl")
    QString sha256;          // of the file written; empty when none was
    qint64 bytes = 0;
    bool archived = false;   // written and checked against the manifest
    bool removed = false;    // taken out of the store
    MonthKept kept = MonthKept::No;
    QString why;             // the reason it stays, in words; empty when it goes
};

// A logical replication slot of the store's database, as retention sees it.
struct SlotCheck {
    QString name;
    QString confirmedFlush; // LSN; empty when the slot has confirmed none
    bool active = false;
    bool caughtUp = false;  // confirmed at least what the store held when retention began
};

struct RetainRun {
    bool done = false;           // false: `failure` says why nothing was decided
    Failure failure;
    QString startLsn;            // PostgreSQL: the WAL position read when it began
    std::vector<RetainMonth> months; // every month the store holds, oldest first
    std::vector<SlotCheck> slotChecks;
    QString manifest;            // its path; empty on a dry run
    bool vacuumed = false;       // SQLite, after a month was deleted
    Failure vacuumFailure;       // SQLite: the months went, the file was not vacuumed

    // Whether every month older than those kept was taken out (or would be).
    bool whole() const;
};

// Retention on a store whose schema was checked. A month stays whenever it
// is not safely archived, and a store that cannot be read fails the whole
// run (`done` false) with nothing changed.
RetainRun retainMonths(SqlStore &store, const RetainRequest &request);

} // namespace station
