// One process per device: a firmware write interleaved with another
// process's channel call breaks the unit. The window (from its first
// successful connect) and the command-line tool (for its whole run) hold a
// lock file named after the device's vendor and product ID, in a folder that
// every user and every login session meets (deviceLockFolder()), as
// serial-port lock files do.
#pragma once

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcDeviceLock)

namespace device {

struct DeviceLockResult {
    bool acquired = false;
    // Acquired now, not held by this process before.
    bool newlyTaken = false;
    // When another process holds it: who ("uvc-capture (pid 4242)").
    QString holder;
    // When no lock could be made at all: why ("cannot make /run/lock/uvccap:
    // Read-only file system"). Empty when the device is busy.
    QString problem;
};

// The folder of the lock files, or why there is none. UVCCAP_LOCK_DIR names
// it when set (created if missing). Otherwise, off Windows, the folder
// "uvccap" in the first of /run/lock, /var/lock and /tmp that every user may
// make files in (world-writable with the sticky bit), made world-writable
// and sticky itself; the choice depends on the system's folders only, never
// on who asks, so root and every user meet in the same place. On Windows
// "uvccap" in %ProgramData%, else in the temp folder.
struct LockFolder {
    QString path;
    QString problem; // set when `path` is empty
};
LockFolder deviceLockFolder();

// The lock file of the device with these IDs; empty when there is no folder.
QString deviceLockPath(quint32 vendorId, quint32 productId);

// Takes the device's lock for this process. Taking a lock this process
// already holds succeeds at once. The lock is the operating system's lock on
// the open file, so it dies with its process: a file left by a process that
// has died, empty or not, is taken over. When no lock can be made (a
// read-only system, a folder in the way) the result says why and is not
// acquired, unless the front end allowed running without one.
DeviceLockResult acquireDeviceLock(quint32 vendorId, quint32 productId);

// Gives the lock up (a no-op for one this process does not hold).
void releaseDeviceLock(quint32 vendorId, quint32 productId);

// The user's explicit choice for a read-only system (--no-lock): where no
// lock can be made, acquireDeviceLock succeeds without one. A lock another
// process holds still refuses.
void allowRunningWithoutLock(bool allowed);

// Why a lock was not acquired, as one sentence: "device 2B89:0040 is busy:
// in use by uvccap (pid 4242)", or that no lock can be made and why.
QString deviceLockRefusal(quint32 vendorId, quint32 productId, const DeviceLockResult &result);

} // namespace device
