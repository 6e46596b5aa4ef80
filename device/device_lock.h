// One process per device: a firmware write interleaved with another
// process's channel call breaks the unit. The window (from its first
// successful connect) and the command-line tool (for its whole run) hold a
// lock file named after the device's vendor and product ID in the user's
// runtime directory.
#pragma once

#include <QString>

namespace device {

struct DeviceLockResult {
    bool acquired = false;
    // Acquired now, not held by this process before.
    bool newlyTaken = false;
    // When not acquired: who holds it ("uvc-capture (pid 4242)"), or why the
    // lock could not be taken.
    QString holder;
};

// The lock file of the device with these IDs.
QString deviceLockPath(quint32 vendorId, quint32 productId);

// Takes the device's lock for this process. Taking a lock this process
// already holds succeeds at once. A lock left by a process that has died is
// taken over. When the runtime directory cannot hold a lock file at all, the
// lock cannot protect anything and is reported as acquired (with a
// diagnostic), so a read-only runtime directory does not lock the user out.
DeviceLockResult acquireDeviceLock(quint32 vendorId, quint32 productId);

// Gives the lock up (a no-op for one this process does not hold).
void releaseDeviceLock(quint32 vendorId, quint32 productId);

} // namespace device
