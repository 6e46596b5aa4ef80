// Where a production line keeps what it must never give twice: the serial
// counter, the HDCP key pool with each key's binding to a serial number, and
// one row per unit run. Three stores share this interface: folders (one PC),
// SQLite and PostgreSQL (a line of several PCs), the last two through QtSql.
// Every call that changes the store is durable when it returns true: a
// station that dies right after can neither give the same thing again nor
// lose what it gave. A call that fails says so in `*failure`, of a kind: the
// store unreachable, refusing, busy or failing, a counter exhausted, no key
// left, a key that cannot be used, a record that cannot be written.
#pragma once

#include "core/station/failure.h"
#include "core/station/plan.h"
#include "core/station/unit_record.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>
#include <optional>
#include <vector>

namespace station {

enum class KeyState { Free, Claimed, Used, Failed };

// "free", "claimed", "used", "failed".
QLatin1String keyStateName(KeyState state);

// A key and what it is bound to.
struct BoundKey {
    QString serial;    // the serial number it was claimed for; empty while free
    QString name;      // the key file's name (as imported, or in the key folder)
    QString sha256;    // lower-case hex of its bytes
    KeyState state = KeyState::Free;
    QString host;      // the station that claimed it
    QString claimedAt; // UTC, ISO 8601 with milliseconds
};

// The keys of a store by state; `scrapped` and `voided` are among the
// failed ones, taken out of the books by hand.
struct KeyCounts {
    qint64 free = 0, claimed = 0, used = 0, failed = 0;
    qint64 scrapped = 0, voided = 0;
};

// The serial numbers one prefix has left; `width` 0 and no `left` where the
// store does not know its digits (a counter older than its format).
struct SerialsLeft {
    QString prefix;
    int width = 0;
    qint64 next = 0;
    std::optional<qint64> left;
};

// A key as every message names it: names need not be unique, so its name and
// the first 12 digits of its SHA-256 (lower-case hex): "key1.bin (3f2a9c0d1e4b)".
QString keyShownName(const QString &name, const QString &sha256);

// What the store knows of a serial number that carries the plan's prefix.
struct SerialStatus {
    bool given = false;          // this store gave it
    std::optional<BoundKey> key; // the key bound to it (claimed, used or failed), if any
};

class Store {
public:
    virtual ~Store() = default;

    // The store for messages ("folders in /line", "sqlite:/line/line.db",
    // "postgresql://op@db/line"): never a password.
    virtual QString name() const = 0;

    // Whether the plan can run on this store now (reachable, schema present
    // and of this version, files writable): none when it can, else what
    // stops it. Touches nothing.
    virtual Failure check() = 0;

    // A station named `station` starts on the store (check() passed): a
    // database store makes what the station's units need and it cannot
    // (PostgreSQL: this month's and the next month's partitions) and holds
    // the store as a station's for as long as it is open, so that store
    // migrate, which a running station would see half done, can name it.
    virtual Failure stationStarts(const QString &station)
    {
        Q_UNUSED(station)
        return Failure::none();
    }

    // The `unit` of the last run `station` recorded here, for the next start
    // to count on from (0: none, or a store that keeps no runs of its own);
    // nullopt with the failure.
    virtual std::optional<int> lastUnit(const QString &station, Failure *failure)
    {
        Q_UNUSED(station)
        Q_UNUSED(failure)
        return 0;
    }

    // Whether `serial` can give numbers here: the prefix's digits and first
    // number as the line first used them (SerialFormatDiffers otherwise), and
    // a number left (SerialsExhausted); `*left` is how many are.
    virtual Failure checkSerial(const SerialPlan &serial, qint64 *left) = 0;

    // The next serial number of `serial`, allocated: the counter advanced and
    // durable before it returns. A counter that has run past `serial.width`
    // digits gives nullopt (SerialsExhausted) and advances nothing.
    virtual std::optional<QString> allocateSerial(const SerialPlan &serial, Failure *failure) = 0;

    // What the store knows of `serialNumber` (which carries the prefix), or
    // nullopt with the failure when the store cannot be read.
    virtual std::optional<SerialStatus> serialStatus(const SerialPlan &serial, const QString &serialNumber,
                                                     Failure *failure) = 0;

    // Claims a free key for `serialNumber` on `host`: the binding is durable
    // before it returns. nullopt when none is left (NoKeyLeft) or the
    // store fails.
    virtual std::optional<BoundKey> claimKey(const QString &serialNumber, const QString &host, Failure *failure) = 0;

    // A file that holds the key's bytes for burnHDCP (which takes a path),
    // readable by this user only where the store keeps the bytes itself
    // (there a path to an open file with no name left, where the system has
    // one); empty on failure. releaseKeyFile closes and
    // removes what keyFile made (a no-op for a key folder's own file).
    virtual QString keyFile(const BoundKey &key, Failure *failure) = 0;
    virtual void releaseKeyFile(const QString &path) = 0;

    // The burn's outcome: the key used or failed, durable.
    virtual bool settleKey(const BoundKey &key, bool used, Failure *failure) = 0;

    // Keys claimed and never confirmed: a station stopped during their burn.
    // They stay bound; nullopt with the failure when the store cannot be read.
    virtual std::optional<std::vector<BoundKey>> unconfirmedKeys(Failure *failure) = 0;

    // The board the unit of `serialNumber` was first scanned as, "" when it
    // has none yet; nullopt on failure.
    virtual std::optional<QString> boardOf(const QString &serialNumber, Failure *failure) = 0;
    // Binds the unit of `serialNumber` to `board`, durable; a first binding
    // stays as it is.
    virtual bool bindBoard(const QString &serialNumber, const QString &board, Failure *failure) = 0;

    // One unit run: its record.
    virtual bool recordUnit(const UnitRecord &record, Failure *failure) = 0;
};

// The plan's store: `plan.store` when set ("sqlite:ABSOLUTE-PATH" or a
// "postgresql://" URI), else the folders of the plan's counter and key folder.
// nullptr with the failure when it cannot be opened.
std::unique_ptr<Store> openStore(const StationPlan &plan, Failure *failure);

} // namespace station
