/*
 * Keeps a line's serial numbers, HDCP keys, board bindings and unit records as plain files. A
 * number is given under the counter's lock file, through the format file, the ledger and then the
 * counter. A key's state is the folder its file lies in: claimKey renames it into claimed and
 * writes a binding beside it, and settleKey moves both to used or failed. Ledger and boards are
 * appended a line at a time, and their readers take a last line without its newline as never
 * written. A lock left behind is first read by counterLockHolder, then removed by breakCounterLock
 * if it is still the same one.
 */
#include "core/station/folder_store.h"

#include "core/station/durable_files.h"
#include "core/station/shown_text.h"

#include "core/firmware/identity_reads.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <map>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace station {

namespace {

// In milliseconds: a station waits up to ten seconds for the counter before allocateSerial gives
// up.
constexpr int kLockWaitMs = 10000;
// Added to the key file's whole name: the binding of k7.bin is k7.bin.serial in the same folder.
// Code that lists claimed, used or failed must tell the two apart by it.
const QLatin1String kBindingSuffix(".serial");

// A free key lies in the key folder itself, so its subfolder name is empty.
const char *folderOf(KeyState state)
{
    switch (state) {
    case KeyState::Claimed:
        return "claimed";
    case KeyState::Used:
        return "used";
    case KeyState::Failed:
        return "failed";
    case KeyState::Free:
        break;
    }
    return "";
}

// The holder's lock file as QLockFile writes it: pid, application, host
// name, and since Qt 5.10 the machine's and the boot's unique ids, a line
// each.
struct LockFileLines {
    qint64 pid = 0;
    QString app, host;
    QByteArray machineId, bootId;
};

// Only the pid is required. QList::value gives an empty entry for a line that is not there, so a
// short file leaves host or ids empty instead of reading past the end.
std::optional<LockFileLines> lockFileLines(const QByteArray &bytes)
{
    const QList<QByteArray> lines = bytes.split('\n');
    LockFileLines l;
    bool ok = false;
    l.pid = lines.value(0).toLongLong(&ok);
    // An empty or torn file fails here. Zero and negative numbers must go too, as kill() takes
    // them for process groups and holderRuns would ask about the wrong processes.
    if (!ok || l.pid <= 0)
        return std::nullopt;
    l.app = QString::fromUtf8(lines.value(1));
    l.host = QString::fromUtf8(lines.value(2));
    l.machineId = lines.value(3);
    l.bootId = lines.value(4);
    return l;
}

// Whether the process a lock file of this host names still runs: the same
// test QLockFile makes before it takes a lock over, so that what is reported
// running is what a station will wait for.
bool holderRuns(const LockFileLines &l)
{
    // Pids start afresh with each boot, so a lock from another boot has no holder here even if its
    // pid is in use again.
    if (!l.bootId.isEmpty() && l.bootId != QSysInfo::bootUniqueId())
        return false;
    // Signal 0 only asks whether the process exists. A process of another user answers EPERM and
    // so counts as running; ESRCH alone means gone.
    if (::kill(pid_t(l.pid), 0) != 0 && errno == ESRCH)
        return false;
    // A pid given since to another program is no holder.
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(l.pid)).symLinkTarget();
    // The link cannot be read for every process. Without it the pid is believed, which errs
    // towards leaving the lock alone.
    if (!exe.isEmpty() && !l.app.isEmpty()) {
        QString name = QFileInfo(exe).fileName();
        // Linux adds these ten characters to the link when the program file was replaced or
        // removed while running. Without the cut a station still running after an update would be
        // taken for another program.
        if (name.endsWith(QLatin1String(" (deleted)")))
            name.chop(10);
        if (name != QFileInfo(l.app).fileName())
            return false;
    }
    return true;
}

// The time and age are filled in even when the bytes name no station; pid is then left at its
// default, and callers test for pid > 0 before they use the rest.
CounterLockHolder holderOf(const QByteArray &bytes, const QDateTime &changed)
{
    CounterLockHolder h;
    h.since = changed.toUTC();
    // A file stamped by a clock ahead of this one would give a negative age; it is shown as 0.
    h.ageSeconds = std::max<qint64>(0, h.since.secsTo(QDateTime::currentDateTimeUtc()));
    const std::optional<LockFileLines> l = lockFileLines(bytes);
    if (!l)
        return h;
    h.pid = l->pid;
    h.app = l->app;
    h.host = l->host;
    const QByteArray ourMachine = QSysInfo::machineUniqueId();
    // Machine ids decide when both sides have one, as two machines can share a host name.
    // Otherwise the names are compared, and a lock without a host name counts as this host's.
    h.onThisHost = !l->machineId.isEmpty() && !ourMachine.isEmpty()
                       ? l->machineId == ourMachine
                       : l->host.isEmpty() || l->host == QSysInfo::machineHostName();
    // A pid means something only on its own host, so a lock from elsewhere is reported as not
    // running, which here says no more than "not known to run".
    h.running = h.onThisHost && holderRuns(*l);
    return h;
}

// The counter file, held by this station while it lives.
class CounterLock {
public:
    explicit CounterLock(const QString &counter) : m_lock(counterLockPath(counter))
    {
        // Stale only when its process is gone, never by age: a station that
        // holds it is busy for milliseconds, however slow its disk. A lock
        // of another host is never stale here: nobody here can tell whether
        // its station still runs, and only `uvccap store unlock` breaks it.
        m_lock.setStaleLockTime(0);
    }
    // On failure the lock file is read once more to choose the words and the kind: StoreBusy when
    // a station is named, StoreFailed when the file names none or the lock failed for another
    // reason.
    bool acquire(Failure *failure, const QString &counter)
    {
        if (m_lock.tryLock(kLockWaitMs))
            return true;
        Failure unread; // gone meanwhile, or unreadable: the plain words below
        // Only LockFailedError means that somebody else has the lock. For other errors, such as a
        // folder without write permission, there is no holder to look up.
        const std::optional<CounterLockHolder> holder =
            m_lock.error() == QLockFile::LockFailedError ? counterLockHolder(counter, &unread) : std::nullopt;
        if (holder && holder->pid > 0) {
            const QString what =
                holder->running ? QStringLiteral("it still runs: let it finish, or stop it")
                : holder->onThisHost
                    ? QStringLiteral("its process is gone, but its lock cannot be taken over: `uvccap store unlock %1` "
                                     "breaks it")
                          .arg(counter)
                    : QStringLiteral("if no station runs on %1 any more, `uvccap store unlock %2` breaks its lock")
                          .arg(holder->host, counter);
            *failure = Failure::of(FailureKind::StoreBusy,
                                   QStringLiteral("the serial counter %1 is held by another station (pid %2 on %3) for "
                                                  "%4; %5")
                                       .arg(counter, QString::number(holder->pid), holder->host,
                                            heldForText(holder->ageSeconds), what));
        } else if (holder) {
            // Written by a station that died before it had written its
            // name, or torn: no process here will ever take it over.
            *failure = Failure::of(FailureKind::StoreFailed,
                                   QStringLiteral("the serial counter %1 cannot be locked (%2.lock names no station, "
                                                  "for %3); if no station runs with this counter, `uvccap store "
                                                  "unlock %1` breaks the lock")
                                       .arg(counter, counter, heldForText(holder->ageSeconds)));
        } else {
            *failure = Failure::of(FailureKind::StoreFailed,
                                   QStringLiteral("the serial counter %1 cannot be locked (%2.lock)").arg(counter, counter));
        }
        return false;
    }

private:
    // Unlocks when it is destroyed, so each return from allocateSerial gives the counter back
    // without a call of its own.
    QLockFile m_lock;
};

struct CounterFormat {
    QString prefix;
    int width = 0;
};

// The counter's format file: nullopt when there is none yet.
std::optional<CounterFormat> readCounterFormat(const QString &counter)
{
    QFile file(FolderStore::formatOf(counter));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A file that is not JSON reads as an empty prefix and width 0, so a plan with any other
    // format is turned away by formatDiffers instead of setting a new one.
    const QJsonObject o = QJsonDocument::fromJson(file.read(4096)).object();
    return CounterFormat{o.value(QStringLiteral("prefix")).toString(), o.value(QStringLiteral("width")).toInt()};
}

// Why `serial` is not the format the counter gives, or an empty text.
QString formatDiffers(const SerialPlan &serial, const std::optional<CounterFormat> &kept)
{
    // Without a kept format any plan agrees. With AB and 6 digits kept, a plan of AB and 5 digits
    // differs: both parts must match.
    if (!kept || (kept->prefix == serial.prefix && kept->width == serial.width))
        return QString();
    return QStringLiteral("the serial counter %1 gives %2 numbers of %3 digits (%4), and this plan says %5 of %6: the "
                          "line's numbers would move")
        .arg(serial.counter, kept->prefix)
        .arg(kept->width)
        .arg(FolderStore::formatOf(serial.counter), serial.prefix)
        .arg(serial.width);
}

} // namespace

// The counter is empty when the plan has no serial part. Only the board methods use this member;
// the serial methods take the counter from the SerialPlan they are given.
FolderStore::FolderStore(const StationPlan &plan)
    : m_planDirectory(plan.planDirectory), m_keys(plan.hdcpKeys), m_log(plan.log),
      m_counter(plan.serial ? plan.serial->counter : QString())
{
}

QString FolderStore::name() const
{
    return QStringLiteral("folders in %1").arg(m_planDirectory);
}

// Looks at the key folder alone, and passes when the plan names none. Counter and record file are
// left to the calls that use them.
Failure FolderStore::check()
{
    if (!m_keys.isEmpty() && !QFileInfo(m_keys).isDir())
        return Failure::of(FailureKind::StoreMissing, QStringLiteral("the key folder %1 does not exist").arg(m_keys));
    return Failure::none();
}

// Reads without the lock and gives no number out, so `left` is how things stood at that moment and
// allocateSerial makes its own checks. `left` is written only once format and counter have been
// read, and is 0 when SerialsExhausted is returned.
Failure FolderStore::checkSerial(const SerialPlan &serial, qint64 *left)
{
    if (const QString why = formatDiffers(serial, readCounterFormat(serial.counter)); !why.isEmpty())
        return Failure::of(FailureKind::SerialFormatDiffers, why);
    QString unread;
    const std::optional<qint64> next = readSerialCounter(serial.counter, &unread);
    if (!next)
        return Failure::of(FailureKind::StoreFailed, unread);
    *left = std::max<qint64>(0, serialNumbersBelow(serial.width) - *next);
    if (*left == 0)
        return Failure::of(FailureKind::SerialsExhausted, QStringLiteral("the serial counter %1 (%2) no longer fits in %3 digits")
                                                              .arg(serial.counter)
                                                              .arg(*next)
                                                              .arg(serial.width));
    return Failure::none();
}

std::optional<QString> FolderStore::allocateSerial(const SerialPlan &serial, Failure *failure)
{
    // Held from before the counter is read until the return. Otherwise two stations could read the
    // same number and both give it.
    CounterLock lock(serial.counter);
    if (!lock.acquire(failure, serial.counter))
        return std::nullopt;
    QString unread;
    // This is the next number to give, not the last one given. With a width of 4, 9999 still goes
    // out, while 10000 has five digits and ends in SerialsExhausted.
    const std::optional<qint64> number = readSerialCounter(serial.counter, &unread);
    if (!number) {
        *failure = Failure::of(FailureKind::StoreFailed, unread);
        return std::nullopt;
    }
    // A number wider than the plan's digits is a line that has run out, not
    // a longer serial number.
    if (QString::number(*number).size() > serial.width) {
        *failure = Failure::of(FailureKind::SerialsExhausted, QStringLiteral("the serial counter has run past %1 digits").arg(serial.width));
        return std::nullopt;
    }
    // The first plan to use the counter sets its prefix and digits.
    const std::optional<CounterFormat> kept = readCounterFormat(serial.counter);
    // Compared again under the lock, before anything is written, as another plan may have set the
    // format since checkSerial.
    if (const QString differs = formatDiffers(serial, kept); !differs.isEmpty()) {
        *failure = Failure::of(FailureKind::SerialFormatDiffers, differs + QStringLiteral("; no number was given"));
        return std::nullopt;
    }
    // The format is written only when there is none, and before the first number goes out. If that
    // fails no number is given, so none is in use whose format was not kept.
    QString why;
    if (!kept && !writeDurably(formatOf(serial.counter),
                               QJsonDocument(QJsonObject{{QStringLiteral("prefix"), serial.prefix},
                                                         {QStringLiteral("width"), serial.width}})
                                       .toJson(QJsonDocument::Compact) +
                                   '\n',
                               &why)) {
        *failure = Failure::of(FailureKind::StoreFailed,
                               QStringLiteral("the serial counter's format %1 cannot be written: %2").arg(formatOf(serial.counter), why));
        return std::nullopt;
    }
    const QString given = serialNumberText(serial, *number);
    // The ledger first: a station that dies between the two has wasted the
    // number, and a retest of its unit still finds it given.
    if (!appendDurably(ledgerOf(serial.counter), given.toLatin1() + '\n', &why)) {
        *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("the ledger %1 cannot be written: %2").arg(ledgerOf(serial.counter), why));
        return std::nullopt;
    }
    // The counter is moved last, to the number after the one given: giving 41 leaves 42 in the
    // file.
    if (!writeDurably(serial.counter, QByteArray::number(*number + 1) + '\n', &why)) {
        *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("the serial counter %1 cannot be written: %2").arg(serial.counter, why));
        return std::nullopt;
    }
    return given;
}

// Answers two things: whether the ledger has the number, and which key is bound to it. A missing
// ledger means that no number was given yet, not a failure.
std::optional<SerialStatus> FolderStore::serialStatus(const SerialPlan &serial, const QString &serialNumber,
                                                      Failure *failure)
{
    SerialStatus status;
    QFile ledger(ledgerOf(serial.counter));
    if (ledger.exists()) {
        if (!ledger.open(QIODevice::ReadOnly)) {
            *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("the ledger %1 cannot be read: %2").arg(ledger.fileName(), ledger.errorString()));
            return std::nullopt;
        }
        const QByteArray wanted = serialNumber.toLatin1();
        while (!ledger.atEnd() && !status.given) {
            const QByteArray text = ledger.readLine();
            // A line without its end was torn in a crash: not a number given.
            status.given = text.endsWith('\n') && text.chopped(1) == wanted;
        }
        // The loop also ends when reading fails, and "not found" would then be a wrong answer.
        if (ledger.error() != QFileDevice::NoError) {
            *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("the ledger %1 cannot be read: %2").arg(ledger.fileName(), ledger.errorString()));
            return std::nullopt;
        }
    }
    if (m_keys.isEmpty())
        return status;
    // A failed key leaves the unit without one: a used or claimed key wins.
    for (KeyState state : {KeyState::Used, KeyState::Claimed, KeyState::Failed}) {
        QDir dir(QDir(m_keys).filePath(QLatin1String(folderOf(state))));
        for (const QString &file : dir.entryList({QStringLiteral("*") + kBindingSuffix}, QDir::Files, QDir::Name)) {
            QFile binding(dir.filePath(file));
            if (!binding.open(QIODevice::ReadOnly))
                continue;
            const QJsonObject bound = QJsonDocument::fromJson(binding.readAll()).object();
            if (bound.value(QStringLiteral("serial")).toString() != serialNumber)
                continue;
            // Takes the suffix off again: k7.bin.serial belongs to k7.bin.
            const QString name = file.chopped(kBindingSuffix.size());
            // The key file is where its state is; the binding follows it.
            for (KeyState where : {KeyState::Used, KeyState::Failed, KeyState::Claimed}) {
                // The key is looked for in all three folders, not just beside its binding. If a
                // station died while settling, k7.bin may lie in used and k7.bin.serial still in
                // claimed; this finds the key in used and reports it as used.
                const QString path = QDir(m_keys).filePath(QLatin1String(folderOf(where)) + QLatin1Char('/') + name);
                if (QFileInfo(path).isFile()) {
                    status.key = BoundKey{serialNumber, name, sha256Of(path), where,
                                          bound.value(QStringLiteral("host")).toString(),
                                          bound.value(QStringLiteral("claimed_at")).toString()};
                    break;
                }
            }
            // A failed key is only remembered while the search goes on. It is the answer if no
            // used or claimed key turns up for the number, and a later failed one replaces it.
            if (status.key && status.key->state != KeyState::Failed)
                return status;
        }
    }
    return status;
}

// Takes the first waiting key by name, with no lock: the rename into claimed settles which station
// has it. From then on the key stays in claimed on every failure, so it is never offered to a
// second unit. An unusable key ends the call instead of being passed over for the next.
std::optional<BoundKey> FolderStore::claimKey(const QString &serialNumber, const QString &host, Failure *failure)
{
    QDir dir(m_keys);
    if (!dir.mkpath(QStringLiteral("claimed"))) {
        *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("cannot make %1/claimed").arg(m_keys));
        return std::nullopt;
    }
    for (const QString &name : waitingKeys(m_keys)) {
        // A key the device cannot take stays where it is, for the operator:
        // claimed, it would only end up among the failed ones. One that is
        // gone was claimed by another station since the folder was listed.
        if (const QString why = hdcpKeyFileProblem(dir.filePath(name)); !why.isEmpty()) {
            // exists() follows links, so a dangling link looks gone; the second test keeps it a
            // problem to report rather than a key another station took.
            if (const QFileInfo entry(dir.filePath(name)); !entry.exists() && !entry.isSymLink())
                continue;
            *failure = Failure::of(FailureKind::KeyUnusable, why + QStringLiteral(" (left in the key folder)"));
            return std::nullopt;
        }
        const QString claimed = dir.filePath(QStringLiteral("claimed/") + name);
        // Atomic on one file system: of two stations, one wins.
        if (!QFile::rename(dir.filePath(name), claimed))
            continue;
        // Replaced between the check and the rename: not burned.
        if (const QFileInfo taken(claimed); taken.isSymLink() || !taken.isFile()) {
            *failure = Failure::of(FailureKind::KeyUnusable, hdcpKeyFileProblem(claimed) + QStringLiteral(" (left in %1, bound to no unit)")
                                                       .arg(shownText(dir.filePath(QStringLiteral("claimed")))));
            return std::nullopt;
        }
        // The hash is taken after the rename, from the file in its claimed place, so it describes
        // the key that was claimed and not one that had the name before.
        BoundKey key{serialNumber, name, sha256Of(claimed), KeyState::Claimed, host,
                     QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)};
        const QByteArray binding = QJsonDocument(QJsonObject{{QStringLiteral("serial"), key.serial},
                                                             {QStringLiteral("host"), key.host},
                                                             {QStringLiteral("claimed_at"), key.claimedAt}})
                                       .toJson(QJsonDocument::Compact) +
                                   '\n';
        QString why;
        // The rename changed two folders, so both are synced, and before the binding is written.
        // If a sync fails, `why` is still empty and the message goes without a reason. The key
        // then stays in claimed, where unconfirmedKeys lists it.
        if (!syncFolder(dir.filePath(QStringLiteral("claimed"))) || !syncFolder(m_keys) ||
            !writeDurably(claimed + kBindingSuffix, binding, &why)) {
            *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("the key %1 was claimed, but its binding to %2 cannot be written%3 (left in %4)")
                         .arg(keyShownName(name, key.sha256), serialNumber, why.isEmpty() ? QString() : QStringLiteral(": ") + why,
                              dir.filePath(QStringLiteral("claimed"))));
            return std::nullopt;
        }
        return key;
    }
    *failure = Failure::of(FailureKind::NoKeyLeft, QStringLiteral("no HDCP key left in %1").arg(m_keys));
    return std::nullopt;
}

// Gives the path of the claimed file itself, not of a copy, so the caller must not change or
// delete it. Only whether the file is there is checked, not what it holds.
QString FolderStore::keyFile(const BoundKey &key, Failure *failure)
{
    const QString path = QDir(m_keys).filePath(QStringLiteral("claimed/") + key.name);
    if (!QFileInfo(path).isFile()) {
        *failure = Failure::of(FailureKind::KeyUnusable, QStringLiteral("the claimed key %1 is gone").arg(keyShownName(path, key.sha256)));
        return QString();
    }
    return path;
}

// Nothing to do, as keyFile makes no copy. Deleting the path here would delete the key.
void FolderStore::releaseKeyFile(const QString &) {}

// Moves a claimed key to used or failed; the burn's outcome comes in as `used`. The key must still
// be in claimed, or the first move fails and nothing has changed.
bool FolderStore::settleKey(const BoundKey &key, bool used, Failure *failure)
{
    QDir dir(m_keys);
    const QString to = QLatin1String(used ? "used" : "failed");
    if (!dir.mkpath(to)) {
        *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("cannot make %1/%2").arg(m_keys, to));
        return false;
    }
    const QString from = dir.filePath(QStringLiteral("claimed/") + key.name);
    const QString target = dir.filePath(to + QLatin1Char('/') + key.name);
    // The key file first: where it lies is its state.
    if (!moveDurably(from, target)) {
        *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("the key %1 cannot be moved to %2/%3").arg(keyShownName(from, key.sha256), m_keys, to));
        return false;
    }
    // A key without a binding settles all the same. If this move fails the answer is false
    // although the key already lies in its new folder; serialStatus copes with a binding left
    // behind.
    if (QFileInfo::exists(from + kBindingSuffix) && !moveDurably(from + kBindingSuffix, target + kBindingSuffix)) {
        *failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("the binding %1 cannot be moved to %2/%3").arg(from + kBindingSuffix, m_keys, to));
        return false;
    }
    return true;
}

// Whatever still lies in claimed was taken for a unit and never settled. A folder that is not
// there gives an empty list.
std::optional<std::vector<BoundKey>> FolderStore::unconfirmedKeys(Failure *)
{
    std::vector<BoundKey> keys;
    if (m_keys.isEmpty())
        return keys;
    const QDir claimed(QDir(m_keys).filePath(QStringLiteral("claimed")));
    for (const QString &name : claimed.entryList(QDir::Files, QDir::Name)) {
        if (name.endsWith(kBindingSuffix))
            continue;
        // Starts with an empty serial number, host and time, so a key whose binding is missing or
        // unreadable is still listed and not lost from sight.
        BoundKey key{QString(), name, sha256Of(claimed.filePath(name)), KeyState::Claimed, QString(), QString()};
        QFile binding(claimed.filePath(name + kBindingSuffix));
        if (binding.open(QIODevice::ReadOnly)) {
            const QJsonObject bound = QJsonDocument::fromJson(binding.readAll()).object();
            key.serial = bound.value(QStringLiteral("serial")).toString();
            key.host = bound.value(QStringLiteral("host")).toString();
            key.claimedAt = bound.value(QStringLiteral("claimed_at")).toString();
        }
        keys.push_back(key);
    }
    return keys;
}

// The compact form puts no line break inside a record. readRecords depends on that, as it parses
// the file a line at a time.
bool FolderStore::recordUnit(const UnitRecord &record, Failure *failure)
{
    QString why;
    if (!appendDurably(m_log, QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact) + '\n', &why)) {
        *failure = Failure::of(FailureKind::RecordFailed, QStringLiteral("the record %1 cannot be written: %2").arg(m_log, why));
        return false;
    }
    return true;
}

QString CounterLockHolder::text() const
{
    return pid > 0 ? QStringLiteral("pid %1 on %2").arg(pid).arg(host) : QStringLiteral("no station named in the file");
}

// The one place that makes the lock's name. The station that locks, the look at the holder and the
// breaking must all mean the same file.
QString counterLockPath(const QString &counter)
{
    return counter + QStringLiteral(".lock");
}

// Only looks and takes no lock, so the answer may be out of date at once. That is why
// breakCounterLock wants it back as `seen` and compares.
std::optional<CounterLockHolder> counterLockHolder(const QString &counter, Failure *failure)
{
    QFile file(counterLockPath(counter));
    if (!file.open(QIODevice::ReadOnly)) {
        // Tells "cannot be read" from "not there". A dangling link does not exist by exists(), yet
        // it does stand in the way of the lock.
        const QFileInfo entry(file.fileName());
        *failure = entry.exists() || entry.isSymLink()
                       ? Failure::of(FailureKind::StoreFailed,
                                     QStringLiteral("the lock %1 cannot be read: %2").arg(file.fileName(), file.errorString()))
                       : Failure::of(FailureKind::CounterNotLocked,
                                     QStringLiteral("the serial counter %1 is not locked: there is no %2")
                                         .arg(counter, file.fileName()));
        return std::nullopt;
    }
    // QLockFile's five lines are short; more is no lock file of a station.
    const QByteArray bytes = file.read(4096);
    return holderOf(bytes, QFileInfo(file).lastModified());
}

// Removes the lock only if it is still the one the caller looked at. The order matters: open the
// file, take its flock, check that the name still leads to it and that the holder is unchanged,
// and unlink with the flock still held. Each refusal leaves the file where it is.
Failure breakCounterLock(const QString &counter, const CounterLockHolder &seen)
{
    const QString path = counterLockPath(counter);
    const QByteArray name = QFile::encodeName(path);
    // For writing where it can: a file system that passes flock on as a
    // record lock wants it so.
    int fd = ::open(name.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A symbolic link ends up in the general message below, since O_NOFOLLOW refuses it with
        // ELOOP; ENOENT alone means that the lock has gone meanwhile.
        if (errno == ENOENT)
            return Failure::of(FailureKind::CounterNotLocked,
                               QStringLiteral("the serial counter %1 is not locked any more (%2 is gone)").arg(counter, path));
        return Failure::of(FailureKind::StoreFailed, QStringLiteral("the lock %1 cannot be opened: %2")
                                                         .arg(path, QString::fromLocal8Bit(::strerror(errno))));
    }
    // Once opened, the QFile owns the descriptor and closes it on every return, which also gives
    // up the flock taken below.
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Failure::of(FailureKind::StoreFailed, QStringLiteral("the lock %1 cannot be read").arg(path));
    }
    // A QLockFile holds the flock of its file while it lives: taken here, no
    // process of this host (nor, on a file system that passes flock on, of
    // another) holds the lock, and none can take this file over until it is
    // gone.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return Failure::of(FailureKind::CounterLockInUse,
                           QStringLiteral("the serial counter %1 is in use: a running process holds %2; nothing was "
                                          "removed")
                               .arg(counter, path));
    struct ::stat opened {}, named {};
    const QByteArray bytes = file.read(4096);
    const CounterLockHolder now = holderOf(bytes, QFileInfo(path).lastModified());
    // The device and inode show whether the path still names the opened file. If a station had
    // removed the lock and made a new one, the flock would be on the old file and the unlink would
    // hit the new one. The time is compared too, as one process can lock again under the same pid
    // and host.
    if (::fstat(fd, &opened) != 0 || ::lstat(name.constData(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || now.pid != seen.pid || now.host != seen.host || now.since != seen.since)
        return Failure::of(FailureKind::CounterLockInUse,
                           QStringLiteral("the lock of the serial counter %1 changed hands while it was read (now %2); "
                                          "nothing was removed")
                               .arg(counter, now.text()));
    // The flock being free is not enough: if the named process still runs on this host, the lock
    // stays.
    if (now.running)
        return Failure::of(FailureKind::CounterLockInUse,
                           QStringLiteral("the serial counter %1 is held by a station that still runs (%2); nothing "
                                          "was removed")
                               .arg(counter, now.text()));
    if (::unlink(name.constData()) != 0)
        return Failure::of(FailureKind::StoreFailed, QStringLiteral("the lock %1 cannot be removed: %2")
                                                         .arg(path, QString::fromLocal8Bit(::strerror(errno))));
    // The lock is already gone, so the outcome of the sync does not change the answer; it serves
    // to make the removal last through a crash.
    syncFolder(QFileInfo(path).absolutePath());
    return Failure::none();
}

// Shows at most two units and cuts off the rest: 59 gives "59 s", 119 gives "1 min", 3725 gives "1
// h 2 min" and 90000 gives "1 d 1 h".
QString heldForText(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    const qint64 minutes = seconds / 60;
    if (minutes < 60)
        return QStringLiteral("%1 min").arg(minutes);
    const qint64 hours = minutes / 60;
    if (hours < 24)
        return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes % 60);
    return QStringLiteral("%1 d %2 h").arg(hours / 24).arg(hours % 24);
}

// There are three answers: nullopt is a failure, an empty text means that no board is bound, and
// anything else is the board. A plan without a counter has no boards file and so gives the empty
// text.
std::optional<QString> FolderStore::boardOf(const QString &serialNumber, Failure *failure)
{
    QFile boards(boardsOf(m_counter));
    if (m_counter.isEmpty() || !boards.exists())
        return QString();
    if (!boards.open(QIODevice::ReadOnly)) {
        *failure = Failure::of(FailureKind::StoreFailed,
                               QStringLiteral("the boards %1 cannot be read: %2").arg(boards.fileName(), boards.errorString()));
        return std::nullopt;
    }
    // The first line of a serial number is its binding; a torn last line is none.
    while (!boards.atEnd()) {
        const QByteArray line = boards.readLine();
        // Only the last line can lack its newline, so nothing after it is missed.
        if (!line.endsWith('\n'))
            break;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("serial")).toString() == serialNumber)
            return o.value(QStringLiteral("board")).toString();
    }
    return QString();
}

bool FolderStore::bindBoard(const QString &serialNumber, const QString &board, Failure *failure)
{
    const std::optional<QString> bound = boardOf(serialNumber, failure);
    if (!bound)
        return false;
    // The first binding stands. True comes back even if the bound board is not `board`, so a
    // caller who needs to know whether they match must ask boardOf.
    if (!bound->isEmpty())
        return true;
    QString why;
    // The newline at the end is part of the binding: boardOf ignores a line without it.
    const QByteArray line = QJsonDocument(QJsonObject{{QStringLiteral("serial"), serialNumber},
                                                      {QStringLiteral("board"), board},
                                                      {QStringLiteral("bound_at"),
                                                       QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}})
                                .toJson(QJsonDocument::Compact) +
                            '\n';
    if (!appendDurably(boardsOf(m_counter), line, &why)) {
        *failure = Failure::of(FailureKind::StoreFailed,
                               QStringLiteral("the boards %1 cannot be written: %2").arg(boardsOf(m_counter), why));
        return false;
    }
    return true;
}

// Reads the next number to give. Zeros in front are allowed, so 000042 is 42; an empty file is an
// error and not 0, as numbering from 0 again would repeat numbers already given.
std::optional<qint64> readSerialCounter(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the serial counter %1 cannot be read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    const QByteArray text = file.read(64).trimmed();
    // Twelve digits at most always fit a qint64, so toLongLong below cannot overflow. A sign, a
    // space inside or a letter fails the match.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,12}$"));
    if (!digits.match(QString::fromLatin1(text)).hasMatch()) {
        *error = QStringLiteral("the serial counter %1 must hold the next number, in decimal").arg(path);
        return std::nullopt;
    }
    const qint64 number = text.toLongLong();
    // A second bound on the value itself, as twelve digits may still lie above the limit.
    if (number > kSerialCounterLimit) {
        *error = QStringLiteral("the serial counter %1 is out of range").arg(path);
        return std::nullopt;
    }
    return number;
}

// Sorted by name, which is the order claimKey takes keys in. Entries that are no usable key file
// are kept in the list on purpose, so that hdcpKeyFileProblem can name them instead of their going
// unseen.
QStringList waitingKeys(const QString &keyFolder)
{
    const QDir dir(keyFolder);
    QStringList names;
    // QDir::System brings FIFOs, sockets, devices and dangling links.
    for (const QString &name : dir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        const QFileInfo entry(dir.filePath(name));
        // Drops real folders, such as claimed, used and failed. A symbolic link passes the test
        // even when it leads to a folder.
        if (!entry.isDir() || entry.isSymLink())
            names << name;
    }
    return names;
}

KeyCounts keyFolderCounts(const QString &keyFolder)
{
    const auto count = [&keyFolder](const QString &sub) {
        qint64 n = 0;
        // In the subfolders a name with the suffix is a binding and is not counted: k7.bin with
        // k7.bin.serial is one key. In the key folder itself it counts, as claimKey would treat it
        // like any other waiting file there.
        for (const QString &name : waitingKeys(QDir(keyFolder).filePath(sub)))
            n += name.endsWith(kBindingSuffix) && !sub.isEmpty() ? 0 : 1;
        return n;
    };
    // The empty name stands for the key folder itself, so the first figure is the free keys.
    return KeyCounts{count(QString()), count(QStringLiteral("claimed")), count(QStringLiteral("used")),
                     count(QStringLiteral("failed"))};
}

// An empty text means that the file can be taken. Nothing is opened here, so a file without read
// permission passes, and readHdcpKeyFile is where that shows.
QString hdcpKeyFileProblem(const QString &path)
{
    const QFileInfo file(path);
    const QString shown = shownText(path);
    // Asked first because isFile() and size() follow a link and would describe the file it leads
    // to.
    if (file.isSymLink())
        return QStringLiteral("the key file %1 is a symbolic link; a key file must be the file itself").arg(shown);
    if (!file.isFile())
        return QStringLiteral("the key file %1 is not a regular file").arg(shown);
    const qint64 size = file.size();
    if (size == 0)
        return QStringLiteral("the key file %1 is empty").arg(shown);
    if (size > firmware::kHdcpKeyMaxBytes)
        return QStringLiteral("the key file %1 is %2 bytes; an HDCP key file is at most %3 bytes")
            .arg(shown)
            .arg(size)
            .arg(firmware::kHdcpKeyMaxBytes);
    return QString();
}

// Compares contents, not names. Of three equal files a, b and c, b and c are each reported against
// a, so one copy is always left unnamed as the duplicate.
QStringList sameKeyFiles(const QString &keyFolder)
{
    QStringList problems;
    std::map<QByteArray, QString> seen; // SHA-256 (hex) -> the first file's path
    const QDir dir(keyFolder);
    for (const QString &name : waitingKeys(keyFolder)) {
        const QString path = dir.filePath(name);
        QString unreadable; // said by the checks of the file itself
        const std::optional<QByteArray> bytes = readHdcpKeyFile(path, &unreadable);
        if (!bytes)
            continue;
        const QByteArray sha256 = QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toHex();
        // emplace leaves an entry that is already there alone, so the first path by name stays the
        // one the others are compared with.
        const auto [it, first] = seen.emplace(sha256, path);
        if (!first)
            problems << QStringLiteral("the key file %1 is the same key as %2")
                            .arg(keyShownName(path, QString::fromLatin1(sha256)), keyShownName(it->second, QString::fromLatin1(sha256)));
    }
    return problems;
}

// The check by path comes first because it gives the plainer words. Those on the open descriptor
// are the ones that hold for the bytes returned.
std::optional<QByteArray> readHdcpKeyFile(const QString &path, QString *problem)
{
    if (QString why = hdcpKeyFileProblem(path); !why.isEmpty()) {
        *problem = why;
        return std::nullopt;
    }
    // Checked again on the file opened: it may have been replaced since. A
    // FIFO opened without O_NONBLOCK would wait for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *problem = errno == ELOOP ? QStringLiteral("the key file %1 is a symbolic link; a key file must be the file "
                                                   "itself").arg(shownText(path))
                                  : QStringLiteral("the key file %1 cannot be read: %2")
                                        .arg(shownText(path), QString::fromLocal8Bit(::strerror(errno)));
        return std::nullopt;
    }
    // Asks about the descriptor, not the path, so the file tested is the very one read below,
    // whatever the name leads to by now.
    struct ::stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *problem = QStringLiteral("the key file %1 is not a regular file").arg(shownText(path));
        return std::nullopt;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *problem = QStringLiteral("the key file %1 cannot be read: %2").arg(shownText(path), file.errorString());
        return std::nullopt;
    }
    // Reads one byte more than allowed. A file that grew past the limit since its size was checked
    // then shows up as too long, where a read of just the limit would return a cut key as if it
    // were whole.
    const QByteArray bytes = file.read(firmware::kHdcpKeyMaxBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.isEmpty() || bytes.size() > firmware::kHdcpKeyMaxBytes) {
        *problem = QStringLiteral("the key file %1 cannot be read whole").arg(shownText(path));
        return std::nullopt;
    }
    return bytes;
}

} // namespace station
