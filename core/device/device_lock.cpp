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

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

LockFolder noFolder(const QString &problem)
{
    return {QString(), problem};
}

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

// Every user may make files in it and none may remove another's.
bool sharedFolder(const struct stat &info)
{
    constexpr mode_t kShared = S_IWOTH | S_IXOTH | S_ISVTX;
    return S_ISDIR(info.st_mode) && (info.st_mode & kShared) == kShared;
}

// The folder "uvccap" in `base`. `tryNext` when `base` is no place every
// user may make it in, so the next base is looked at.
LockFolder sharedFolderIn(const QString &base, bool *tryNext)
{
    *tryNext = false;
    struct stat baseInfo {};
    if (::stat(QFile::encodeName(base).constData(), &baseInfo) != 0 || !S_ISDIR(baseInfo.st_mode)) {
        *tryNext = true;
        return {};
    }
    const QString folder = base + QLatin1Char('/') + kFolderName;
    const QByteArray name = QFile::encodeName(folder);
    // A folder another process has just made gets its mode a moment later.
    constexpr int kLooks = 40;
    for (int look = 0; look < kLooks; ++look) {
        struct stat info {};
        if (::lstat(name.constData(), &info) == 0) {
            if (sharedFolder(info))
                return {folder, QString()};
            if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && ::chmod(name.constData(), 01777) == 0)
                return {folder, QString()};
            if (!S_ISDIR(info.st_mode) || look == kLooks - 1)
                return noFolder(QStringLiteral("%1 is not a folder every user can make lock files in (it must be a "
                                               "folder of mode 1777; UVCCAP_LOCK_DIR names another)")
                                    .arg(folder));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (errno != ENOENT)
            return noFolder(QStringLiteral("cannot look at %1: %2").arg(folder, systemError(errno)));
        if (!sharedFolder(baseInfo)) {
            *tryNext = true;
            return {};
        }
        if (::mkdir(name.constData(), 01777) == 0) {
            // mkdir's mode went through the umask.
            if (::chmod(name.constData(), 01777) != 0)
                return noFolder(QStringLiteral("cannot make %1 writable for every user: %2").arg(folder, systemError(errno)));
            return {folder, QString()};
        }
        if (errno != EEXIST)
            return noFolder(QStringLiteral("cannot make %1: %2").arg(folder, systemError(errno)));
    }
    return noFolder(QStringLiteral("cannot make %1").arg(folder));
}

LockFolder systemLockFolder()
{
    // The system's lock folders, then the temp folder every Unix system has
    // (not $TMPDIR, which is each user's own).
    const QString bases[] = {QStringLiteral("/run/lock"), QStringLiteral("/var/lock"), QStringLiteral("/tmp")};
    for (const QString &base : bases) {
        bool tryNext = false;
        const LockFolder folder = sharedFolderIn(base, &tryNext);
        if (!tryNext)
            return folder;
    }
    return noFolder(QStringLiteral("none of /run/lock, /var/lock and /tmp is a folder every user can make files in "
                                   "(UVCCAP_LOCK_DIR names one)"));
}

// An open lock file, locked with flock(): the kernel drops the lock when its
// process ends, however it ends, so no file is ever stale.
class LockFile {
public:
    enum Outcome { Taken, Busy, Failed };

    explicit LockFile(const QString &path) : m_path(path) {}
    ~LockFile()
    {
        if (m_fd < 0)
            return;
        // Left empty, not removed: in a sticky folder only its owner could
        // remove it, and an unlocked file is as free as none.
        if (m_held && m_writable)
            ignoreResult(::ftruncate(m_fd, 0));
        ::close(m_fd);
    }
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    Outcome take(QString *holder, QString *problem)
    {
        if (!open(problem))
            return Failed;
        int locked = -1;
        do
            locked = ::flock(m_fd, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        if (locked == 0) {
            m_held = true;
            // The record only names the holder: the lock is the flock, so a
            // failed write leaves it held, just unnamed.
            const QByteArray record = holderRecord();
            if (m_writable && ::pwrite(m_fd, record.constData(), size_t(record.size()), 0) == record.size())
                ignoreResult(::ftruncate(m_fd, record.size()));
            return Taken;
        }
        if (errno != EWOULDBLOCK) {
            *problem = QStringLiteral("cannot lock %1: %2").arg(m_path, systemError(errno));
            return Failed;
        }
        *holder = holderText(readRecord(), m_path);
        return Busy;
    }

private:
    bool open(QString *problem)
    {
        const QByteArray name = QFile::encodeName(m_path);
        constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC;
        // Without O_CREAT first: Linux's protected_regular refuses O_CREAT on
        // another user's file in a sticky folder, even to root.
        for (int attempt = 0; attempt < 3 && m_fd < 0; ++attempt) {
            m_fd = ::open(name.constData(), O_RDWR | kFlags);
            m_writable = m_fd >= 0;
            if (m_fd < 0 && errno == ENOENT) {
                m_fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0666);
                m_writable = m_fd >= 0;
                if (m_fd < 0 && errno == EEXIST)
                    continue; // made by another process meanwhile
            }
            // Another user's file that is not writable for us: flock() takes a
            // file open for reading too.
            if (m_fd < 0 && errno == EACCES)
                m_fd = ::open(name.constData(), O_RDONLY | kFlags);
            if (m_fd < 0) {
                *problem = QStringLiteral("cannot make the lock file %1: %2").arg(m_path, systemError(errno));
                return false;
            }
        }
        if (m_fd < 0) {
            *problem = QStringLiteral("cannot make the lock file %1").arg(m_path);
            return false;
        }
        struct stat info {};
        if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
            ::close(m_fd);
            m_fd = -1;
            *problem = QStringLiteral("%1 is not a plain lock file").arg(m_path);
            return false;
        }
        // Whoever comes next, root or any user, writes their name into it.
        if (m_writable && info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0666)
            ignoreResult(::fchmod(m_fd, 0666));
        return true;
    }

    // The holder writes its record just after it took the lock: a moment's
    // wait for a record that is not there yet.
    QByteArray readRecord() const
    {
        char bytes[kRecordMaxBytes];
        for (int look = 0; look < 20; ++look) {
            const ssize_t got = ::pread(m_fd, bytes, sizeof bytes, 0);
            if (got > 0 && std::memchr(bytes, '\n', size_t(got)))
                return QByteArray(bytes, int(got));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return QByteArray();
    }

    QString m_path;
    int m_fd = -1;
    bool m_writable = false;
    bool m_held = false;
};

#else

LockFolder systemLockFolder()
{
    const QString programData = qEnvironmentVariable("ProgramData");
    const QString base = programData.isEmpty() ? QDir::tempPath() : QDir::fromNativeSeparators(programData);
    const QString folder = QDir(base).absoluteFilePath(kFolderName);
    if (!QDir().mkpath(folder))
        return noFolder(QStringLiteral("cannot make %1").arg(QDir::toNativeSeparators(folder)));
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

LockFolder deviceLockFolder()
{
    const QString chosen = qEnvironmentVariable("UVCCAP_LOCK_DIR");
    if (chosen.isEmpty())
        return systemLockFolder();
    const QString folder = QDir(chosen).absolutePath();
    if (!QDir().mkpath(folder))
        return noFolder(QStringLiteral("UVCCAP_LOCK_DIR names %1, which is not a folder and cannot be made one")
                            .arg(QDir::toNativeSeparators(folder)));
    return {folder, QString()};
}

QString deviceLockPath(quint32 vendorId, quint32 productId)
{
    const LockFolder folder = deviceLockFolder();
    return folder.path.isEmpty() ? QString() : QDir(folder.path).filePath(lockFileName(vendorId, productId));
}

DeviceLockResult acquireDeviceLock(quint32 vendorId, quint32 productId)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    const LockKey key{vendorId, productId};
    if (r.held.count(key))
        return {true, false, QString(), QString()};

    DeviceLockResult result;
    const LockFolder folder = deviceLockFolder();
    if (folder.path.isEmpty()) {
        result.problem = folder.problem;
    } else {
        auto lock = std::make_unique<LockFile>(QDir(folder.path).filePath(lockFileName(vendorId, productId)));
        switch (lock->take(&result.holder, &result.problem)) {
        case LockFile::Taken:
            r.held.emplace(key, std::move(lock));
            return {true, true, QString(), QString()};
        case LockFile::Busy:
            return result;
        case LockFile::Failed:
            break;
        }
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
