// The line's database stores, SQLite and PostgreSQL, through Qt Sql: one
// counter per prefix, the key pool with its bindings and one row per unit run
// that every station of the line shares. Each store object keeps a named
// connection of its own, so each thread or process has its own.
#pragma once

#include "core/station/sql_connection.h"
#include "core/station/store.h"
#include "core/station/unit_history.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QVariant>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace station {

std::unique_ptr<Store> openSqlStore(const StationPlan &plan, Failure *failure);

// Whether `text` names a database store ("sqlite:..." or "postgresql://...").
bool isDatabaseStoreText(const QString &text);

// The store text made whole: a relative SQLite path taken relative to
// `directory`; a PostgreSQL URI as given. nullopt with the failure when it is
// neither or holds a password.
std::optional<QString> resolveStoreText(const QString &text, const QString &directory, Failure *failure);

// The store text (resolved) taken apart; nullopt with the failure.
std::optional<SqlTarget> parseStoreTarget(const QString &text, Failure *failure);

constexpr int kSqlSchemaVersion = 3;

// What a store is for: a plant's stations test there, or it is the
// headquarters that holds every plant's rows, published to it, and runs no
// station.
enum class StoreRole { Plant, Headquarters };

// The store's own name and role, kept in it (store_settings). A plant's name
// is in every row that leaves the plant, so that plants' rows meet at
// headquarters without clashing keys.
struct StoreIdentity {
    QString plant;
    StoreRole role = StoreRole::Plant;
};

// A plant's name: a letter or digit, then letters, digits, '.', '_' or '-',
// at most 63 in all (it names the plant's subscription at headquarters).
bool isPlantName(const QString &name);
// This host's name made a plant's name (its first label, the characters a
// name may not hold as '-'); "plant" when nothing of it is left.
QString defaultPlantName();
// The name of the subscription, and of its slot at the plant, that brings
// `plant`'s rows to headquarters.
QString subscriptionNameOf(const QString &plant);
// Why `name` is no plant's name, as a sentence.
QString plantNameProblem(const QString &name);

// The publication store publish makes at a plant, and the role that reads it.
constexpr const char *kPublication = "uvccap_plant";
constexpr const char *kReplicationRole = "uvccap_replica";

// The group roles store init grants to on PostgreSQL: a station PC's login
// role is a member of the first, a report's of the second.
constexpr const char *kStationRole = "uvccap_station";
constexpr const char *kReaderRole = "uvccap_reader";

// A key file to import: its name and bytes.
struct KeyFileBytes {
    QString name;
    QByteArray bytes;
};

struct KeyImport {
    enum Outcome { Imported, Refused, Failed } outcome = Failed;
    int count = 0;           // the keys imported
    QStringList duplicates;  // why each refused file was refused
    Failure failure;         // when Failed
};


// One unit run as the report reads it.
struct UnitRow {
    QString time; // UTC, ISO 8601 with milliseconds
    QString host;
    QString serialBefore; // the serial number the unit came with (from the record; empty in older rows)
    QString serial;       // the one it left with
    bool passed = false;
    QString failedStep;
    double durationMs = 0;
    QStringList failedMeasurements; // the names of the measurements out of their limits
};

// A run of consecutive serial numbers given.
struct SerialRange {
    QString prefix;
    qint64 first = 0, last = 0;
    QString firstText, lastText;
};

// What store migrate did.
struct SchemaMigration {
    enum Outcome { Migrated, Current, Held, Failed } outcome = Failed;
    int fromVersion = 0;
    // What the store holds afterwards: every row it held before.
    qint64 units = 0, steps = 0, measurements = 0, keys = 0, serials = 0, boards = 0;
    QStringList holders; // Held: each station that holds the store, named
    Failure failure;     // Held (StoreBusy: nothing was changed) and Failed (nothing was changed either)
};

// What store migrate PLAN --to STORE took from a folder store.
struct FolderMigration {
    bool done = false;
    qint64 next = 0; // the counter's next number
    qint64 serials = 0, boards = 0, units = 0, measurements = 0;
    KeyCounts keys;
    // Where the folder store's counter and key folder were moved, so that no
    // station gives a number or a key of them a second time.
    QString counterMovedTo, keysMovedTo;
    Failure failure; // nothing was changed, in the store or the folders
};

// What store publish made, and what the plant's server lacks for it.
struct PublishResult {
    bool made = false;     // the publication was made now (else brought up to date)
    QStringList tables;    // what it publishes, each with its columns where not all
    // Each setting of the server that keeps headquarters from subscribing,
    // with what mends it.
    struct Missing {
        QString setting, now, mend;
    };
    std::vector<Missing> missing;
    Failure failure;
};

struct LineReport;
struct ReportRange;
struct ReportCharts;
struct RetainRequest;
struct RetainRun;
struct StoreStatus;

// The database store with what the commands need beside the station's calls.
class SqlStore : public Store {
public:
    // `create`: an SQLite file that does not exist yet is made (store init).
    SqlStore(const SqlTarget &target, bool create);
    ~SqlStore() override;
    SqlStore(const SqlStore &) = delete;
    SqlStore &operator=(const SqlStore &) = delete;

    QString name() const override { return m_db.target().shown; }
    Failure check() override;
    Failure stationStarts(const QString &station) override;
    std::optional<int> lastUnit(const QString &station, Failure *failure) override;
    Failure checkSerial(const SerialPlan &serial, qint64 *left) override;
    std::optional<QString> allocateSerial(const SerialPlan &serial, Failure *failure) override;
    std::optional<SerialStatus> serialStatus(const SerialPlan &serial, const QString &serialNumber,
                                             Failure *failure) override;
    std::optional<BoundKey> claimKey(const QString &serialNumber, const QString &host, Failure *failure) override;
    QString keyFile(const BoundKey &key, Failure *failure) override;
    void releaseKeyFile(const QString &path) override;
    bool settleKey(const BoundKey &key, bool used, Failure *failure) override;
    std::optional<std::vector<BoundKey>> unconfirmedKeys(Failure *failure) override;
    bool recordUnit(const UnitRecord &record, Failure *failure) override;
    std::optional<QString> boardOf(const QString &serialNumber, Failure *failure) override;
    bool bindBoard(const QString &serialNumber, const QString &board, Failure *failure) override;

    // Whether the store can be reached at all (missing, unreachable,
    // exposed); schemaCheck() (which check() is) also wants the schema: none,
    // another version, a failed read.
    Failure reached();
    Failure schemaCheck();
    // The schema there and of this version (an older one: store migrate).
    Failure versionCheck();
    // Makes the schema; `created` false when it was there already (nothing
    // changed). False with the failure.
    // `rolesAdded`: a store made before the station's roles were, given them.
    // `tablesAdded`: the tables a store made before them was given
    // (serial_formats, unit_boards).
    // `identity`: the plant's name and the store's role when it is made
    // now; a store made already keeps its own.
    bool initSchema(bool *created, Failure *failure, bool *rolesAdded = nullptr, QStringList *tablesAdded = nullptr,
                    const StoreIdentity &identity = {defaultPlantName(), StoreRole::Plant});
    // An older schema brought up to kSqlSchemaVersion in one transaction,
    // every row kept; refused while a station holds the store.
    // `plant`: the name a store older than plant names gets.
    SchemaMigration migrateSchema(const QString &plant);
    // The store's name and role (a store of this version).
    std::optional<StoreIdentity> identity(Failure *failure);
    // Whether it is a headquarters store (read once; false when it cannot
    // be read: the report's other reads then say why).
    bool isHeadquarters();
    // A plant's publication for headquarters (sql_plant.cpp).
    PublishResult publish();
    // Headquarters: the subscription to a plant's publication at `from` (a
    // libpq URI with no password), and its end.
    Failure subscribe(const QString &plant, const QString &from);
    Failure unsubscribe(const QString &plant);
    // A folder store (`plan`, a plan without "store") taken into this one,
    // which must hold no unit, key or counter yet: its counter and the
    // serial numbers it gave, its keys with their states and bindings, its
    // boards and the runs of its record, in one transaction. Then its counter
    // and key folder are moved aside (NAME.migrated).
    FolderMigration importFolderStore(const StationPlan &plan);
    // On a server with roles: whether the station's key function is there.
    bool hasStationRoles();
    // All of `keys` in one transaction, or none of them.
    KeyImport importKeys(const std::vector<KeyFileBytes> &keys);
    // The keys of the store whose SHA-256 (lower-case hex) is among
    // `sha256s`, by it: the name and state each has there.
    std::optional<std::map<QString, BoundKey>> keysWithSha256(const std::vector<QString> &sha256s, Failure *failure);
    std::optional<KeyCounts> keyCounts(Failure *failure);
    // The key bound to `serial` (claimed or used) marked failed, scrapped,
    // with why, who and when; the key as it was. KeyNotFound when none is
    // bound to it, KeyWrongState when its key is failed already.
    std::optional<BoundKey> scrapKeyOf(const QString &serial, const QString &why, const QString &who, Failure *failure);
    // The free key of that SHA-256 marked failed, voided, with why, who and
    // when: never claimed. KeyNotFound, KeyWrongState for a key not free.
    std::optional<BoundKey> voidKey(const QString &sha256, const QString &why, const QString &who, Failure *failure);
    // `counts` with its scrapped and voided keys.
    bool countRetiredKeys(KeyCounts *counts, Failure *failure);
    // Each prefix the store gives numbers for, with how many are left.
    std::optional<std::vector<SerialsLeft>> serialsLeft(Failure *failure);
    std::optional<std::vector<UnitRow>> units(const QString &since, Failure *failure);
    std::optional<std::vector<SerialRange>> serialRanges(const QString &since, Failure *failure);

    // A unit's history and the line's export (sql_export.cpp): as
    // unit_history.h's functions of the same names say. The export reads
    // its runs through one forward-only query, each handed on as read.
    std::optional<std::vector<UnitRun>> unitHistory(const QString &serialOrBoard, Failure *failure);
    std::optional<QStringList> exportMeasurementNames(const ReportRange &range, Failure *failure);
    bool exportRuns(const ReportRange &range, const RunSink &sink, Failure *failure);

private:
    // The line's report (report.h) counts in the store's database.
    friend std::optional<LineReport> lineReport(SqlStore &store, const ReportRange &range, Failure *failure);
    friend std::optional<ReportCharts> reportCharts(SqlStore &store, const ReportRange &range, Failure *failure);
    friend std::optional<LineReport> lineReport(SqlStore &store, const ReportRange &range, Failure *failure,
                                                ReportCharts *charts);
    // Retention and status (sql_retain.cpp, store_status.cpp) read and
    // change the store on its connection.
    friend RetainRun retainMonths(SqlStore &store, const RetainRequest &request);
    friend std::optional<StoreStatus> storeStatus(SqlStore &store, Failure *failure);

    // Each station call once, on the connection as it is; the public ones
    // try once more on a new connection when it had gone (see again()).
    std::optional<QString> attemptAllocateSerial(const SerialPlan &serial, Failure *failure);
    // attemptAllocateSerial's parts. Whether the store's digits and first
    // number of the prefix are the plan's, those set by its first use.
    bool serialFormatAgrees(const SerialPlan &serial, Failure *failure);
    // The number, its counter and its serials row in one statement whose
    // commit frees the counter without waiting for the disk; then made
    // durable. On a store that holds the whole file for a transaction: in
    // one transaction.
    std::optional<QString> allocateSerialCommittedLater(const SerialPlan &serial, Failure *failure);
    std::optional<QString> allocateSerialInTransaction(const SerialPlan &serial, Failure *failure);
    // SerialsExhausted for the prefix's counter as it stands.
    Failure serialsExhausted(const SerialPlan &serial);
    std::optional<SerialStatus> attemptSerialStatus(const SerialPlan &serial, const QString &serialNumber, Failure *failure);
    std::optional<BoundKey> attemptClaimKey(const QString &serialNumber, const QString &host, Failure *failure);
    QString attemptKeyFile(const BoundKey &key, Failure *failure);
    bool attemptSettleKey(const BoundKey &key, bool used, Failure *failure);
    std::optional<std::vector<BoundKey>> attemptUnconfirmedKeys(Failure *failure);
    bool attemptRecordUnit(const UnitRecord &record, Failure *failure);
    // Whether a run of the unit with these serial numbers is in the store
    // from before `timeText`; nullopt with the failure.
    std::optional<bool> isRetest(const QString &timeText, const QString &serialBefore, const QString &serial,
                                 Failure *failure);
    // The runs of the unit after `timeText` marked as retests.
    bool markLaterRunsRetests(const QString &timeText, const QString &serialBefore, const QString &serial,
                              Failure *failure);
    // The unit's rows (units, its steps and measurements), in the open
    // transaction; `timeText` its start as the store keeps it. A unit
    // migrated from an older schema keeps its `id`, and its steps are
    // copied apart, as they were.
    bool insertUnit(const UnitRecord &record, const QString &timeText, const QString &host, bool retest,
                    const QString &recordText, Failure *failure, std::optional<qint64> id = std::nullopt);
    std::optional<QString> attemptBoardOf(const QString &serialNumber, Failure *failure);
    bool attemptBindBoard(const QString &serialNumber, const QString &board, Failure *failure);
    template <typename Attempt> auto again(Failure *failure, Attempt attempt) -> decltype(attempt());
    // All of `statements` or none; `what` names them in the failure.
    bool runInOneTransaction(const QStringList &statements, const QString &what, Failure *failure);
    // After a COMMIT whose answer was lost (StoreCommitUnknown): whether the
    // transaction's rows are there after all (`sql` finds one), read on a
    // new connection; *failure is cleared when they are.
    bool committedAfterAll(Failure *failure, const QString &sql, const QVariantList &values);

    // migrateSchema's parts, in its transaction.
    QStringList stationsHolding(Failure *failure);
    bool migrateUnits(SchemaMigration &migration);
    SchemaMigration migrated(SchemaMigration &migration, SqlTransaction &transaction);
    // At headquarters: the plant whose subscription `plant` would take
    // (empty when none); nullopt with the failure (not headquarters, no
    // plant's name). `command` names the command refused.
    std::optional<QString> subscribedPlant(const QString &plant, const QString &command, Failure *failure);
    // The refusal of a change to keys at headquarters.
    Failure keysAtPlantOnly(const QString &what);
    // Each month of `times` (ISO 8601) with its partitions (PostgreSQL).
    bool ensurePartitionsOf(const QStringList &times, Failure *failure);
    bool runAll(const QStringList &statements, const QString &what, Failure *failure);
    std::optional<qint64> count(const QString &table, Failure *failure);

    SqlConnection m_db;
    bool m_holdsStationLock = false; // SQLite: see holdStationLockShared
    // The plans' formats (prefix, digits, first number) found to be the
    // store's: a prefix's format never changes once set.
    std::set<std::tuple<QString, int, qint64>> m_agreedFormats;
    std::optional<bool> m_headquarters;
    // The key files handed out and not yet released, by the path given.
    std::map<QString, std::unique_ptr<QTemporaryFile>> m_keyFiles;
};

// Removes the key files that stations of this user which were killed during
// a burn left in the temporary folder.
void removeStaleKeyFiles();

std::unique_ptr<SqlStore> openSqlStoreAt(const QString &resolvedText, bool create, Failure *failure);

} // namespace station
