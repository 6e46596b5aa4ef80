// A failure of the station's core as a kind callers decide by (an exit code,
// a retry, the operator's words), with the text that says it in English.
// No caller looks into the text.
#pragma once

#include <QString>

namespace station {

enum class FailureKind {
    None,
    // The store
    StoreMissing,      // nothing there yet: `uvccap store init` makes it
    StoreNoSchema,     // a database, but no store's schema in it yet
    StoreWrongVersion, // a store of another schema version
    StoreUnreachable,  // the file or server cannot be opened now
    StoreExposed,      // the store's file (or its journal) is readable by other users
    StoreFailed,       // a statement failed on a store that was reached
};

struct Failure {
    FailureKind kind = FailureKind::None;
    QString text;

    bool failed() const { return kind != FailureKind::None; }
    static Failure none() { return {}; }
    static Failure of(FailureKind kind, const QString &text) { return {kind, text}; }
};

} // namespace station
