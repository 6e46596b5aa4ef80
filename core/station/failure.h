// A failure of the station's core as a kind callers decide by (an exit code,
// a retry, the operator's words), with the text that says it in English.
// No caller looks into the text.
#pragma once

#include <QString>

namespace station {

enum class FailureKind {
    None,
    // The store, as the user must mend it: nothing was done.
    StoreTextInvalid,  // the store text is neither sqlite:PATH nor a postgresql:// URI, or holds a password
    StoreMissing,      // nothing there yet: `uvccap store init` makes it
    StoreNoSchema,     // a database, but no store's schema in it yet
    StoreWrongVersion, // a store of another schema version, or without its roles
    StoreExposed,      // the store's file (or its journal) is readable by other users
    StoreWrongRole,    // a headquarters store where a plant's is needed (a station), or the other way round
    // The store, on the way.
    StoreNoDriver,     // Qt Sql's driver for the database is not installed
    StoreUnreachable,  // the file or server cannot be opened now, or the connection went
    StoreRefused,      // the store turned this user or statement away: a login, a right, a read-only file
    StoreBusy,         // another station held what the call needed for longer than the store waits
    StoreFailed,       // a statement failed on a store that was reached
    StoreCommitUnknown, // the connection went with a COMMIT sent, and what it wrote could not be read back
    // What the store holds.
    SerialsExhausted,  // the counter has run past the plan's digits
    SerialFormatDiffers, // the plan's digits or first number are not the ones the line's store keeps
    NoKeyLeft,         // the key pool is empty
    KeyUnusable,       // a key file the device cannot take, or one gone or not bound to the unit
    RecordFailed,      // the record file cannot be read or written
    // A key taken out of the books by hand (keys scrap, keys void): nothing changed.
    KeyNotFound,       // no key of that serial number or SHA-256 in the store
    KeyWrongState,     // the key is not in a state it can be taken out of (a free one scrapped, a used one voided)
    UnitNotFound,      // no run of a unit with that serial number or board in the store
    // A folder store's serial counter lock, as breaking it finds it.
    CounterNotLocked,  // there is no lock file: nothing to break
    CounterLockInUse,  // a live process holds it: broken, two stations would give the same numbers
    // The run.
    ScanRefused,       // the board's scan does not match the plan's pattern
    NotPrepared,       // the engine was run before it was prepared: a caller's fault
};

struct Failure {
    FailureKind kind = FailureKind::None;
    QString text;

    bool failed() const { return kind != FailureKind::None; }
    static Failure none() { return {}; }
    static Failure of(FailureKind kind, const QString &text) { return {kind, text}; }
    // The same failure told with more around it.
    Failure retold(const QString &newText) const { return {kind, newText}; }
};

} // namespace station
