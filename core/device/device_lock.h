// One process per device: a firmware write interleaved with another
// process's channel call breaks the unit. The window (from its first
// successful connect) and the command-line tool (for its whole run) hold a
// lock file named after the device's vendor and product ID, in a folder that
// every login session meets and no other user can change (deviceLockPath()),
// as serial-port lock files do.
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
    // When no lock could be made at all: why ("no folder for the device lock
    // can be trusted: /run/lock/uvccap, which belongs to alice (uid 1000), not
    // root; ..."). Empty when the device is busy.
    QString problem;
};

// Where the lock lives. UVCCAP_LOCK_DIR names the one folder when set (made
// if missing). Otherwise, off Windows, a folder only root can change, which
// root's runs and every user's meet in: "uvccap" in the first of /run/lock,
// /run, /var/lock and /var/run where it is sound (the package makes
// /run/lock/uvccap, mode 0755, and the models' lock files at boot; root's
// runs make the folder and a device's file where they are missing). A user
// cannot make a file there: a user's run takes the device's file there where
// it exists, else its lock in a folder of its own that only this user can
// change ("uvccap" in /run/user/UID, then in $XDG_RUNTIME_DIR, then
// /tmp/uvccap-UID). A folder is sound when it is opened without following
// links, and its owner (root, or this user for the user's own) and mode
// (nobody else may write in it) check out on the open descriptor, as does
// the folder it lies in. A folder that fails is passed over, said in the
// category uvccap.lock, and the next is tried. On Windows "uvccap" in
// %ProgramData%, else in the temp folder.
//
// The lock file of the device with these IDs in the place this process
// takes it now; empty when there is none.
QString deviceLockPath(quint32 vendorId, quint32 productId);

// Takes the device's lock for this process. Taking a lock this process
// already holds succeeds at once. The lock is the operating system's lock on
// the open file, so it dies with its process: a file left by a process that
// has died, empty or not, is taken over. The file is opened relative to its
// folder's descriptor, never through a link, never blocking, and must be a
// plain file; once locked, its name must still lead to it (else the lock is
// taken again). When no lock can be made (a read-only system, no folder that
// can be trusted, something in place of the lock file) the result says why
// and is not acquired, unless the front end allowed running without one.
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
