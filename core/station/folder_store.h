// The store of a line on one PC: the serial counter file and the key folder
// of the plan. The counter is read, advanced and synced under a lock file
// beside it, and every serial number it gives is appended to a ledger
// ("COUNTER.given", one per line) first. A key is claimed by renaming it into
// claimed/; its binding to a serial number ("claimed/NAME.serial") is written
// beside it and moves with it to used/ or failed/. Every rename is followed
// by a sync of its folder, so a power cut brings back neither an old counter
// nor an unclaimed key.
#pragma once

#include "core/station/store.h"

#include <QDateTime>
#include <QStringList>

#include <optional>

namespace station {

class FolderStore : public Store {
public:
    explicit FolderStore(const StationPlan &plan);

    QString name() const override;
    Failure check() override;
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

    // The ledger of the serial numbers a counter has given.
    static QString ledgerOf(const QString &counter) { return counter + QStringLiteral(".given"); }
    // Each unit's board, as first scanned: one JSON line a unit.
    static QString boardsOf(const QString &counter) { return counter + QStringLiteral(".boards"); }
    // The prefix and digits a counter gives, as its first plan set them.
    static QString formatOf(const QString &counter) { return counter + QStringLiteral(".format"); }

    // The plan's record file, key folder and serial counter; each empty
    // where the plan has none.
    QString recordPath() const { return m_log; }
    QString keyFolder() const { return m_keys; }
    QString counterPath() const { return m_counter; }

private:
    QString m_planDirectory;
    QString m_keys; // the key folder; empty without the key step
    QString m_log;
    QString m_counter; // the serial counter; empty without the serial step
};

// The station a serial counter's lock file ("COUNTER.lock") names, as the
// file says it.
struct CounterLockHolder {
    qint64 pid = 0;          // 0: the file names no holder (torn, or being written)
    QString app;
    QString host;            // the holder's host name
    bool onThisHost = false;
    bool running = false;    // on this host, its process is alive; elsewhere nobody here can tell
    QDateTime since;         // the lock file's last change, UTC
    qint64 ageSeconds = 0;   // how long it has been held

    // "pid 4242 on pc2"
    QString text() const;
};

QString counterLockPath(const QString &counter);

// The holder of the counter's lock; nullopt with CounterNotLocked when there
// is no lock file, StoreFailed when it cannot be read.
std::optional<CounterLockHolder> counterLockHolder(const QString &counter, Failure *failure);

// Removes the counter's lock file, once it is sure that it is still the one
// `seen` names and that no process of this host holds it: CounterNotLocked
// when it is gone, CounterLockInUse when a process holds it or it changed
// hands, StoreFailed when it cannot be removed.
Failure breakCounterLock(const QString &counter, const CounterLockHolder &seen);

// A time held, for people: "45 s", "12 min", "3 h 12 min", "2 d 5 h".
QString heldForText(qint64 seconds);

// The counter file's number: the next serial number to give.
std::optional<qint64> readSerialCounter(const QString &path, QString *error);

// The key files waiting in the key folder, in name order: every entry but
// its folders, so that a symbolic link or a FIFO put there is named by
// hdcpKeyFileProblem rather than passed over.
QStringList waitingKeys(const QString &keyFolder);

// A key folder's keys by state: waiting in it, in claimed/, used/ and
// failed/ (their bindings not counted).
KeyCounts keyFolderCounts(const QString &keyFolder);

// Why the key file cannot be burned (a symbolic link or no regular file,
// empty, or larger than the device takes), or an empty text when it can.
QString hdcpKeyFileProblem(const QString &path);

// The key file's bytes, read without following a symbolic link and only from
// a regular file; nullopt with `problem` set otherwise.
std::optional<QByteArray> readHdcpKeyFile(const QString &path, QString *problem);

// Each key file waiting in the key folder that holds the same key as one
// before it, named with that one: the key would go to two units.
QStringList sameKeyFiles(const QString &keyFolder);

} // namespace station
