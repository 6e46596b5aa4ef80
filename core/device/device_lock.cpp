#include "core/device/device_lock.h"

#include "core/device/models.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QDateTime>
#include <QLockFile>
#endif

Q_LOGGING_CATEGORY(lcDeviceLock, "uvccap.lock", QtWarningMsg)

namespace device {

namespace {

const QString kFolderName = QStringLiteral("uvccap");
// A holder's record is a line or two; more is not a record of ours.
constexpr int kRecordMaxBytes = 256;

std::atomic<bool> g_withoutLockAllowed{false};

QString lockFileName(quint32 vendorId, quint32 productId)
{
    return QStringLiteral("uvccap-%1-%2.lock").arg(idText(vendorId), idText(productId));
}

QString holderText(const QByteArray &record, const QString &path)
{
    const QList<QByteArray> fields = record.split('\n');
    bool isNumber = false;
    const qint64 pid = fields.value(0).toLongLong(&isNumber);
    if (!isNumber || pid <= 0)
        return QStringLiteral("another process (lock file %1)").arg(path);
    // Any user may write into the file: only printable text reaches a terminal.
    QString application = QString::fromUtf8(fields.value(1)).trimmed();
    for (QChar &c : application) {
        if (!c.isPrint())
            c = QLatin1Char('?');
    }
    return QStringLiteral("%1 (pid %2)").arg(application.isEmpty() ? QStringLiteral("a process") : application).arg(pid);
}

enum class LockOutcome { Taken, Busy, Failed };

#if defined(Q_OS_UNIX)

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// For calls whose failure changes nothing that matters (see where used).
template <typename T> void ignoreResult(T) {}

// "<pid>\n<application>\n": who holds the lock, for the message of whoever
// is refused.
QByteArray holderRecord()
{
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
           QCoreApplication::applicationName().toUtf8() + '\n';
}

// An open file descriptor, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "alice (uid 1000)", "root".
QString userText(uid_t uid)
{
    if (uid == 0)
        return QStringLiteral("root");
    struct passwd entry {};
    struct passwd *found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return QStringLiteral("%1 (uid %2)").arg(QString::fromLocal8Bit(found->pw_name)).arg(uid);
    return QStringLiteral("uid %1").arg(uid);
}

QString modeText(mode_t mode)
{
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0'));
}

// Whose lock folder this process trusts: root's alone (where root's runs and
// every user's meet), this user's own, or either (UVCCAP_LOCK_DIR).
enum class Owner { Root, Us, RootOrUs };

bool ownedAsAsked(uid_t uid, Owner owner)
{
    const uid_t us = ::geteuid();
    switch (owner) {
    case Owner::Root:
        return uid == 0;
    case Owner::Us:
        return uid == us;
    case Owner::RootOrUs:
        return uid == 0 || uid == us;
    }
    return false;
}

QString ownerWanted(Owner owner)
{
    const uid_t us = ::geteuid();
    if (owner == Owner::Root || us == 0)
        return QStringLiteral("root");
    if (owner == Owner::Us)
        return userText(us);
    return QStringLiteral("root or ") + userText(us);
}

// Why an open folder is no folder of lock files this process trusts, as the
// end of a sentence about it ("which belongs to ..."), or empty when it is
// sound: a folder of the right owner that nobody else may write in.
QString untrustedFolder(const struct stat &info, Owner owner)
{
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("which is not a folder");
    if (!ownedAsAsked(info.st_uid, owner))
        return QStringLiteral("which belongs to %1, not %2").arg(userText(info.st_uid), ownerWanted(owner));
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("which other users may change (mode %1; it must be writable by %2 alone)")
            .arg(modeText(info.st_mode), ownerWanted(owner));
    return QString();
}

// The folder a lock folder lies in may let others make files (the sticky
// /run/lock and /tmp), but none may move or remove the lock folder: it is
// root's or ours, and it is sticky or nobody else may write in it.
QString untrustedBase(const QString &base, const struct stat &info)
{
    const bool ownerOk = info.st_uid == 0 || info.st_uid == ::geteuid();
    const bool others = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("which lies in %1, which is not a folder").arg(base);
    if (!ownerOk || (others && !(info.st_mode & S_ISVTX)))
        return QStringLiteral("which lies in %1, a folder other users may change (owner %2, mode %3)")
            .arg(base, userText(info.st_uid), modeText(info.st_mode));
    return QString();
}

// A place for lock folders: the folder `name` in `base`.
struct Place {
    QString base;          // a folder that exists; links in its path are followed
    QString name;          // the lock folder in it, opened without following a link
    Owner owner;           // whose it must be
    bool shared = false;   // root's, where root's runs and every user's meet
    bool chosen = false;   // named by UVCCAP_LOCK_DIR
    mode_t makeMode = 0;   // made with this mode where missing; 0: never made here

    QString path() const { return base == QLatin1String("/") ? base + name : base + QLatin1Char('/') + name; }
};

std::vector<Place> places()
{
    const uid_t us = ::geteuid();
    const mode_t ownMode = us == 0 ? 0755 : 0700;
    const QString chosen = qEnvironmentVariable("UVCCAP_LOCK_DIR");
    if (!chosen.isEmpty()) {
        const QString folder = QDir::cleanPath(QDir(chosen).absolutePath());
        const QFileInfo info(folder);
        return {{info.path(), info.fileName(), Owner::RootOrUs, false, true, ownMode}};
    }
    std::vector<Place> list;
    // The system's lock folders, then its runtime folders: all root's.
    for (const char *base : {"/run/lock", "/run", "/var/lock", "/var/run"})
        list.push_back(
            {QLatin1String(base), kFolderName, Owner::Root, true, false, us == 0 ? mode_t(0755) : mode_t(0)});
    if (us == 0)
        return list;
    // This user's own: its runtime folder, whichever session asks first, then
    // the session's, then the temp folder every Unix system has.
    const QString uid = QString::number(us);
    list.push_back({QStringLiteral("/run/user/") + uid, kFolderName, Owner::Us, false, false, 0700});
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        list.push_back({QDir::cleanPath(runtime), kFolderName, Owner::Us, false, false, 0700});
    list.push_back({QStringLiteral("/tmp"), kFolderName + QLatin1Char('-') + uid, Owner::Us, false, false, 0700});
    return list;
}

// A place's folder, opened and checked.
struct OpenFolder {
    enum State { Open, Missing, PassedOver } state = Missing;
    Descriptor fd;
    struct stat info {};
    QString path;
    QString why; // PassedOver: the place and why, as one clause
};

OpenFolder passedOver(const Place &place, const QString &why)
{
    OpenFolder folder;
    folder.state = OpenFolder::PassedOver;
    folder.path = place.path();
    folder.why = (place.chosen ? QStringLiteral("UVCCAP_LOCK_DIR names %1, %2") : QStringLiteral("%1, %2"))
                     .arg(folder.path, why);
    return folder;
}

// The places looked at so far, by their base's identity and the name in it.
struct SeenPlace {
    dev_t device;
    ino_t inode;
    QString name;
};

OpenFolder openPlace(const Place &place, std::vector<SeenPlace> *seen)
{
    const QString path = place.path();
    if (place.name.isEmpty() || place.name == QLatin1String("..") || place.name == QLatin1String("."))
        return passedOver(place, QStringLiteral("which is not a folder of its own"));
    if (place.chosen && !QDir().mkpath(place.base))
        return passedOver(place, QStringLiteral("which is not a folder and cannot be made one"));
    Descriptor base(::open(QFile::encodeName(place.base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) {
        const int error = errno;
        if (error == ENOENT && !place.chosen)
            return {};
        return passedOver(place, QStringLiteral("which lies in %1, which cannot be opened: %2")
                                     .arg(place.base, systemError(error)));
    }
    struct stat baseInfo {};
    if (::fstat(base.get(), &baseInfo) != 0) {
        const int error = errno;
        return passedOver(place, QStringLiteral("which lies in %1, which cannot be looked at: %2")
                                     .arg(place.base, systemError(error)));
    }
    const QString baseProblem = untrustedBase(place.base, baseInfo);
    if (!baseProblem.isEmpty())
        return passedOver(place, baseProblem);
    // /var/lock is /run/lock on most systems: one folder is looked at once.
    for (const SeenPlace &other : *seen) {
        if (other.device == baseInfo.st_dev && other.inode == baseInfo.st_ino && other.name == place.name)
            return {};
    }
    seen->push_back({baseInfo.st_dev, baseInfo.st_ino, place.name});

    const QByteArray name = QFile::encodeName(place.name);
    bool made = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        OpenFolder folder;
        folder.path = path;
        folder.fd.reset(::openat(base.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.fd.valid()) {
            if (::fstat(folder.fd.get(), &folder.info) != 0) {
                const int error = errno;
                return passedOver(place, QStringLiteral("which cannot be looked at: %1").arg(systemError(error)));
            }
            // mkdirat's mode went through the umask; the folder is ours.
            if (made && folder.info.st_uid == ::geteuid() && (folder.info.st_mode & 07777) != place.makeMode &&
                ::fchmod(folder.fd.get(), place.makeMode) == 0)
                folder.info.st_mode = (folder.info.st_mode & ~mode_t(07777)) | place.makeMode;
            const QString problem = untrustedFolder(folder.info, place.owner);
            if (!problem.isEmpty())
                return passedOver(place, problem);
            folder.state = OpenFolder::Open;
            return folder;
        }
        const int error = errno;
        if (error == ENOENT) {
            if (place.makeMode == 0)
                return {};
            if (::mkdirat(base.get(), name.constData(), place.makeMode) == 0) {
                made = true;
                continue;
            }
            const int notMade = errno;
            if (notMade == EEXIST)
                continue; // made by another process meanwhile
            return passedOver(place, QStringLiteral("which cannot be made: %1").arg(systemError(notMade)));
        }
        struct stat what {};
        if (::fstatat(base.get(), name.constData(), &what, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(what.st_mode))
                return passedOver(place, QStringLiteral("which is a symbolic link"));
            if (!S_ISDIR(what.st_mode))
                return passedOver(place, place.chosen ? QStringLiteral("which is not a folder and cannot be made one")
                                                      : QStringLiteral("which is not a folder"));
        }
        return passedOver(place, QStringLiteral("which cannot be opened: %1").arg(systemError(error)));
    }
    return passedOver(place, QStringLiteral("which keeps changing"));
}

// Where this process takes the lock of `fileName`: the first sound folder of
// root's that holds the file (or any where this process is root), else, for a
// user, the first sound folder of its own.
struct Location {
    OpenFolder folder;       // Open when there is a place
    QStringList passedOver;  // the folders that failed the checks, and why
    QString problem;         // when there is none
};

Location locate(const QString &fileName)
{
    const std::vector<Place> list = places();
    Location location;
    std::vector<SeenPlace> seen;
    const QByteArray name = QFile::encodeName(fileName);
    bool sharedFound = false;
    QString notInShared;
    for (const Place &place : list) {
        if (place.shared && sharedFound)
            continue;
        OpenFolder folder = openPlace(place, &seen);
        if (folder.state == OpenFolder::Missing)
            continue;
        if (folder.state == OpenFolder::PassedOver) {
            location.passedOver << folder.why;
            continue;
        }
        const bool ours = folder.info.st_uid == ::geteuid();
        struct stat file {};
        if (place.shared)
            sharedFound = true;
        // Root's folder, which only root can make this device's file in: a
        // file of another user's there (left from when others could make
        // files in it) is none, since its owner could remove it.
        if (!ours && (::fstatat(folder.fd.get(), name.constData(), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
                      (file.st_uid != 0 && file.st_uid != folder.info.st_uid))) {
            const QString owner = userText(folder.info.st_uid);
            notInShared = QStringLiteral("%1 holds no %2 of %3's, and only %3 can make one")
                              .arg(folder.path, fileName, owner);
            if (place.chosen) {
                location.problem =
                    QStringLiteral("UVCCAP_LOCK_DIR names %1, which holds no %2 of %3's, and only %3 can make one")
                        .arg(folder.path, fileName, owner);
                return location;
            }
            continue;
        }
        if (!notInShared.isEmpty())
            qCInfo(lcDeviceLock).noquote() << notInShared + QStringLiteral(": the lock is in %1, which keeps out only "
                                                                           "this user's runs")
                                                                .arg(folder.path);
        location.folder = std::move(folder);
        return location;
    }
    if (location.passedOver.size() == 1 && list.front().chosen)
        location.problem = location.passedOver.front();
    else if (location.passedOver.isEmpty())
        location.problem = notInShared.isEmpty()
                               ? QStringLiteral("there is no folder for the device lock")
                               : notInShared + QStringLiteral(", and this user has no folder of its own");
    else
        location.problem = QStringLiteral("no folder for the device lock can be trusted: ") +
                           location.passedOver.join(QStringLiteral("; "));
    return location;
}

// An open lock file, locked with flock(): the kernel drops the lock when its
// process ends, however it ends, so no file is ever stale.
class LockFile {
public:
    // Moved: the file was replaced or the folder moved between open and lock.
    enum Outcome { Taken, Busy, Failed, Moved };

    explicit LockFile(const QString &path) : m_path(path) {}
    ~LockFile()
    {
        if (!m_fd.valid())
            return;
        // Left empty, not removed: an unlocked file is as free as none, and a
        // user's run cannot make it again in root's folder.
        if (m_held && m_writable)
            ignoreResult(::ftruncate(m_fd.get(), 0));
    }
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    Outcome take(const OpenFolder &folder, const QString &fileName, QString *holder, QString *problem)
    {
        const QByteArray name = QFile::encodeName(fileName);
        const Outcome opened = open(folder, name, holder, problem);
        if (opened != Taken)
            return opened;
        if (!lock(holder, problem))
            return m_fd.valid() ? Busy : Failed;
        // Ours only if its name and its folder's still lead to it.
        if (!stillNamed(folder, name)) {
            m_fd.reset();
            return Moved;
        }
        m_held = true;
        // The record only names the holder: the lock is the flock, so a
        // failed write leaves it held, just unnamed.
        const QByteArray record = holderRecord();
        if (m_writable && ::pwrite(m_fd.get(), record.constData(), size_t(record.size()), 0) == record.size())
            ignoreResult(::ftruncate(m_fd.get(), record.size()));
        return Taken;
    }

private:
    // flock(); false with the holder (busy, file kept open) or the problem
    // (file closed) when it is not ours.
    bool lock(QString *holder, QString *problem)
    {
        int locked = -1;
        do
            locked = ::flock(m_fd.get(), LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        if (locked == 0)
            return true;
        const int error = errno;
        if (error != EWOULDBLOCK) {
            *problem = QStringLiteral("cannot lock %1: %2").arg(m_path, systemError(error));
            m_fd.reset();
            return false;
        }
        *holder = holderText(readRecord(), m_path);
        return false;
    }

    bool stillNamed(const OpenFolder &folder, const QByteArray &name) const
    {
        struct stat open {};
        struct stat named {};
        struct stat folderNow {};
        return ::fstat(m_fd.get(), &open) == 0 &&
               ::fstatat(folder.fd.get(), name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               sameFile(open, named) && ::lstat(QFile::encodeName(folder.path).constData(), &folderNow) == 0 &&
               sameFile(folderNow, folder.info);
    }

    // Opens the file (Taken: open, not locked yet).
    Outcome open(const OpenFolder &folder, const QByteArray &name, QString *holder, QString *problem)
    {
        // Never through a link, never waiting for a writer (a FIFO), never a terminal.
        constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        const int dir = folder.fd.get();
        // Only the folder's owner makes files in it: root in root's folder, a
        // user in its own.
        const bool mayMake = folder.info.st_uid == ::geteuid();
        for (int attempt = 0; attempt < 4; ++attempt) {
            bool made = false;
            m_fd.reset(::openat(dir, name.constData(), O_RDWR | kFlags));
            m_writable = m_fd.valid();
            int error = errno;
            if (!m_fd.valid() && error == EACCES) {
                // Not writable for us: flock() takes a file open for reading too.
                m_fd.reset(::openat(dir, name.constData(), O_RDONLY | kFlags));
                error = errno;
            } else if (!m_fd.valid() && error == ENOENT) {
                if (!mayMake)
                    return Moved; // it was there a moment ago, and only its folder's owner removes it
                m_fd.reset(::openat(dir, name.constData(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600));
                m_writable = made = m_fd.valid();
                error = errno;
                if (!m_fd.valid() && error == EEXIST)
                    continue; // made by another process meanwhile
            }
            if (!m_fd.valid()) {
                *problem = error == ELOOP
                               ? QStringLiteral("%1 is not a plain lock file (it is a symbolic link)").arg(m_path)
                               : QStringLiteral("cannot make the lock file %1: %2").arg(m_path, systemError(error));
                return Failed;
            }
            struct stat info {};
            if (::fstat(m_fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
                m_fd.reset();
                *problem = QStringLiteral("%1 is not a plain lock file").arg(m_path);
                return Failed;
            }
            if (info.st_uid == 0 || info.st_uid == folder.info.st_uid) {
                // Root's files, in root's folder, take every user's run's
                // name; a user's own are the user's alone. The mode went
                // through the umask.
                if (made)
                    ignoreResult(::fchmod(m_fd.get(), ::geteuid() == 0 ? 0666 : 0600));
                return Taken;
            }
            // Another user's file, left from when others could make files
            // here: its owner could remove it under us. The folder's owner
            // replaces it when nobody holds it.
            if (!mayMake) {
                m_fd.reset();
                *problem = QStringLiteral("%1 is not a plain lock file (it belongs to %2, the folder to %3)")
                               .arg(m_path, userText(info.st_uid), userText(folder.info.st_uid));
                return Failed;
            }
            if (!lock(holder, problem))
                return m_fd.valid() ? Busy : Failed;
            struct stat named {};
            if (::fstatat(dir, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, info) &&
                ::unlinkat(dir, name.constData(), 0) != 0) {
                const QString why = systemError(errno);
                *problem = QStringLiteral("cannot remove %1, which belongs to %2: %3")
                               .arg(m_path, userText(info.st_uid), why);
                m_fd.reset();
                return Failed;
            }
            m_fd.reset();
        }
        *problem = QStringLiteral("cannot make the lock file %1").arg(m_path);
        return Failed;
    }

    // The holder writes its record just after it took the lock: a moment's
    // wait for a record that is not there yet.
    QByteArray readRecord() const
    {
        char bytes[kRecordMaxBytes];
        for (int look = 0; look < 20; ++look) {
            const ssize_t got = ::pread(m_fd.get(), bytes, sizeof bytes, 0);
            if (got > 0 && std::memchr(bytes, '\n', size_t(got)))
                return QByteArray(bytes, int(got));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return QByteArray();
    }

    QString m_path;
    Descriptor m_fd;
    bool m_writable = false;
    bool m_held = false;
};

QString lockPathOf(const QString &fileName)
{
    const Location location = locate(fileName);
    return location.folder.state == OpenFolder::Open ? location.folder.path + QLatin1Char('/') + fileName : QString();
}

// Takes the lock of `fileName`, or says why not.
LockOutcome takeLock(const QString &fileName, std::unique_ptr<LockFile> *held, QString *holder, QString *problem)
{
    // A file replaced between its open and its lock is opened again; a few
    // times, since only its folder's owner can replace it.
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        Location location = locate(fileName);
        if (location.folder.state != OpenFolder::Open) {
            *problem = location.problem;
            return LockOutcome::Failed;
        }
        const QString path = location.folder.path + QLatin1Char('/') + fileName;
        auto lock = std::make_unique<LockFile>(path);
        const LockFile::Outcome outcome = lock->take(location.folder, fileName, holder, problem);
        if (outcome == LockFile::Moved)
            continue;
        // Said only where another place served: where none does, the refusal says it.
        for (const QString &why : location.passedOver)
            qCWarning(lcDeviceLock).noquote()
                << QStringLiteral("device lock: passed over %1; the lock is in %2").arg(why, location.folder.path);
        switch (outcome) {
        case LockFile::Taken:
            *held = std::move(lock);
            return LockOutcome::Taken;
        case LockFile::Busy:
            return LockOutcome::Busy;
        case LockFile::Failed:
        case LockFile::Moved:
            break;
        }
        return LockOutcome::Failed;
    }
    *problem = QStringLiteral("the lock file %1 was replaced each time it was taken").arg(fileName);
    return LockOutcome::Failed;
}

#else

struct LockFolder {
    QString path;
    QString problem; // set when `path` is empty
};

LockFolder lockFolder()
{
    const QString chosen = qEnvironmentVariable("UVCCAP_LOCK_DIR");
    if (!chosen.isEmpty()) {
        const QString folder = QDir(chosen).absolutePath();
        if (!QDir().mkpath(folder))
            return {QString(), QStringLiteral("UVCCAP_LOCK_DIR names %1, which is not a folder and cannot be made one")
                                   .arg(QDir::toNativeSeparators(folder))};
        return {folder, QString()};
    }
    const QString programData = qEnvironmentVariable("ProgramData");
    const QString base = programData.isEmpty() ? QDir::tempPath() : QDir::fromNativeSeparators(programData);
    const QString folder = QDir(base).absoluteFilePath(kFolderName);
    if (!QDir().mkpath(folder))
        return {QString(), QStringLiteral("cannot make %1").arg(QDir::toNativeSeparators(folder))};
    return {folder, QString()};
}

// Qt's lock file: the holder keeps it open, so a live holder's file cannot
// be removed, and one whose process has died is taken over.
class LockFile {
public:
    enum Outcome { Taken, Busy, Failed };

    explicit LockFile(const QString &path) : m_path(path), m_lock(path)
    {
        // Only a dead owner makes a lock stale, never its age: an update runs
        // for minutes.
        m_lock.setStaleLockTime(0);
    }

    Outcome take(QString *holder, QString *problem)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_lock.tryLock(0))
                return Taken;
            if (m_lock.error() != QLockFile::LockFailedError) {
                *problem = QStringLiteral("cannot make the lock file %1").arg(QDir::toNativeSeparators(m_path));
                return Failed;
            }
            qint64 pid = 0;
            QString host;
            QString application;
            if (m_lock.getLockInfo(&pid, &host, &application)) {
                *holder = holderText(QByteArray::number(pid) + '\n' + application.toUtf8() + '\n', m_path);
                return Busy;
            }
            // No record in it: its maker died before writing one, or is writing
            // it now; only a file older than that takes is taken over.
            const qint64 age = QFileInfo(m_path).lastModified().msecsTo(QDateTime::currentDateTime());
            if (attempt > 0 || age < 2000 || !m_lock.removeStaleLockFile())
                break;
        }
        *holder = holderText(QByteArray(), m_path);
        return Busy;
    }

private:
    QString m_path;
    QLockFile m_lock;
};

QString lockPathOf(const QString &fileName)
{
    const LockFolder folder = lockFolder();
    return folder.path.isEmpty() ? QString() : QDir(folder.path).filePath(fileName);
}

LockOutcome takeLock(const QString &fileName, std::unique_ptr<LockFile> *held, QString *holder, QString *problem)
{
    const LockFolder folder = lockFolder();
    if (folder.path.isEmpty()) {
        *problem = folder.problem;
        return LockOutcome::Failed;
    }
    auto lock = std::make_unique<LockFile>(QDir(folder.path).filePath(fileName));
    switch (lock->take(holder, problem)) {
    case LockFile::Taken:
        *held = std::move(lock);
        return LockOutcome::Taken;
    case LockFile::Busy:
        return LockOutcome::Busy;
    case LockFile::Failed:
        break;
    }
    return LockOutcome::Failed;
}

#endif

using LockKey = std::pair<quint32, quint32>;

struct Registry {
    std::mutex mutex;
    std::map<LockKey, std::unique_ptr<LockFile>> held;
};

Registry &registry()
{
    static Registry r;
    return r;
}

} // namespace

QString deviceLockPath(quint32 vendorId, quint32 productId)
{
    return lockPathOf(lockFileName(vendorId, productId));
}

DeviceLockResult acquireDeviceLock(quint32 vendorId, quint32 productId)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    const LockKey key{vendorId, productId};
    if (r.held.count(key))
        return {true, false, QString(), QString()};

    DeviceLockResult result;
    std::unique_ptr<LockFile> lock;
    switch (takeLock(lockFileName(vendorId, productId), &lock, &result.holder, &result.problem)) {
    case LockOutcome::Taken:
        r.held.emplace(key, std::move(lock));
        return {true, true, QString(), QString()};
    case LockOutcome::Busy:
        return result;
    case LockOutcome::Failed:
        break;
    }
    if (g_withoutLockAllowed.load())
        return {true, false, QString(), QString()};
    return result;
}

void releaseDeviceLock(quint32 vendorId, quint32 productId)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.held.erase(LockKey{vendorId, productId});
}

void allowRunningWithoutLock(bool allowed)
{
    g_withoutLockAllowed.store(allowed);
}

QString deviceLockRefusal(quint32 vendorId, quint32 productId, const DeviceLockResult &result)
{
    const QString device = idText(vendorId) + QLatin1Char(':') + idText(productId);
    if (!result.problem.isEmpty())
        return QStringLiteral("cannot lock device %1 against other processes: %2 (--no-lock goes on without the lock)")
            .arg(device, result.problem);
    return QStringLiteral("device %1 is busy: in use by %2").arg(device, result.holder);
}

} // namespace device
