/*
 * Holds one lock file per pair of vendor and product ID, so that two processes do not drive the
 * same device at once. acquireDeviceLock looks in a process-wide map first, then tries the file,
 * and keeps the QLockFile in the map for as long as the lock is held. releaseDeviceLock drops the
 * map entry. Both work under the registry's mutex, so threads of one process take turns.
 */
#include "device/device_lock.h"

#include "device/models.h"

#include <QDir>
#include <QLockFile>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <map>
#include <memory>
#include <mutex>

Q_LOGGING_CATEGORY(lcDeviceLock, "uvccap.lock", QtWarningMsg)

namespace device {

namespace {

QString runtimeDirectory()
{
    // Read directly: QStandardPaths warns about a runtime directory whose
    // permissions it does not like, and the tests give each process its own.
    const QString fromEnvironment = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}

using LockKey = std::pair<quint32, quint32>;

struct Registry {
    std::mutex mutex;
    // A lock lasts as long as its entry: destroying the QLockFile unlocks it.
    std::map<LockKey, std::unique_ptr<QLockFile>> held;
};

Registry &registry()
{
    static Registry r;
    return r;
}

} // namespace

QString deviceLockPath(quint32 vendorId, quint32 productId)
{
    return QDir(runtimeDirectory())
        .absoluteFilePath(QStringLiteral("uvccap-%1-%2.lock").arg(idText(vendorId), idText(productId)));
}

DeviceLockResult acquireDeviceLock(quint32 vendorId, quint32 productId)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    const LockKey key{vendorId, productId};
    // No count is kept: one release ends the lock however often it was acquired.
    if (r.held.count(key))
        return {true, false, QString()};

    const QString path = deviceLockPath(vendorId, productId);
    QDir().mkpath(QFileInfo(path).absolutePath());
    auto lock = std::make_unique<QLockFile>(path);
    // Only a dead owner makes a lock stale, never its age: an update runs for
    // minutes.
    lock->setStaleLockTime(0);
    // A timeout of 0 tries once and returns, so a busy device does not block the caller while the
    // mutex is held.
    if (lock->tryLock(0)) {
        r.held.emplace(key, std::move(lock));
        return {true, true, QString()};
    }
    // LockFailedError means that another holder has the file. After any other error nothing enters
    // the map, so the next call tries the file again.
    if (lock->error() != QLockFile::LockFailedError) {
        qCWarning(lcDeviceLock) << "cannot create the device lock" << path << "; going on without it";
        return {true, false, QString()};
    }
    qint64 pid = 0;
    QString host;
    QString application;
    DeviceLockResult busy;
    if (lock->getLockInfo(&pid, &host, &application))
        busy.holder = QStringLiteral("%1 (pid %2)").arg(application.isEmpty() ? QStringLiteral("a process") : application)
                          .arg(pid);
    else
        busy.holder = QStringLiteral("another process (lock file %1)").arg(path);
    return busy;
}

void releaseDeviceLock(quint32 vendorId, quint32 productId)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.held.erase(LockKey{vendorId, productId});
}

} // namespace device
