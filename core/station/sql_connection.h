// What the line's database stores stand on: where a store text points, the
// dialect of the database behind it, one named connection of the store's
// own, and transactions on it that roll back unless they are committed.
#pragma once

#include "core/station/failure.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <utility>
#include <vector>

class QSqlError;
class QSqlQuery;

namespace station {

// What differs between the databases a store can be kept in: one object per
// database, chosen from the store text when it is taken apart.
struct SqlDialect {
    QString driver;        // Qt Sql's driver
    QString driverPackage; // Debian's package of that driver
    // The store is a file on this PC, which opening would make: one that is
    // not there yet is made only by store init, in a folder that exists.
    bool isFile = false;
    QStringList sessionSetup; // run on each new connection
    QString begin;            // the statement that starts a transaction
    // A server may have restarted since the connection's last call: a BEGIN
    // that fails is tried once more on a new connection.
    bool retriesBeginOnNewConnection = false;
    // The schema's column types.
    QString idColumn, blobType, realType;
    // A time: PostgreSQL's timestamptz; on SQLite the ISO 8601 UTC text with
    // milliseconds, which sorts as the times do. Bound as that text on both.
    QString timeType;
    // A SELECT's expression that gives the time column %1 back as that text.
    QString timeAsText;
    // Ends a SELECT of the rows the transaction goes on to change: `lockRows`
    // waits for a row another transaction holds, `lockRowsSkipLocked` passes
    // over it. Empty where the transaction holds the whole store already.
    QString lockRows, lockRowsSkipLocked;
    // PostgreSQL: one statement may write several tables (a WITH of INSERTs
    // and UPDATEs), and a transaction may commit without waiting for the
    // disk (synchronous_commit off), which frees its row locks at once. Its
    // rows are durable once a later synchronous commit on the server has
    // returned, the server's log being flushed in order.
    bool commitsAsynchronously = false;
    // The server has roles: store init grants a station and a reader their
    // part, and a station reads a key's bytes only through a function that
    // gives them for the claim it holds.
    bool hasRoles = false;
    // The kind of a database error, from the database's own code (SQLite's
    // result code, PostgreSQL's SQLSTATE), never from its wording.
    FailureKind (*kindOf)(const QSqlError &error) = nullptr;
};

const SqlDialect &sqliteDialect();
// Before the process's first SQLite connection: SQLite keeps no count of its
// memory, which it would take a lock of the whole process for at every
// allocation; a report's connections side by side would otherwise wait on
// each other there. Where SQLite's library is not there, or was set up
// already, nothing changes.
void prepareSqliteForParallelReads();
const SqlDialect &postgresDialect();

// Where a store text points, taken apart for Qt Sql. A password is never
// here: libpq reads PGPASSWORD or ~/.pgpass itself.
struct SqlTarget {
    const SqlDialect *dialect = nullptr;
    QString database;       // the SQLite file, or the PostgreSQL database
    QString host;           // a name, an address or a socket folder
    int port = -1;
    QString user;
    QString connectOptions; // Qt Sql's "key=value;key=value"
    QString shown;          // the store for messages
};

// The database's reason a statement failed, in one line for a message.
QString queryError(const QSqlQuery &query);

// A named connection of one store's own, so that each thread or process has
// its own; opened at its first use, and again after a server restart.
class SqlConnection {
public:
    // `create`: a store file that does not exist yet may be made.
    SqlConnection(const SqlTarget &target, bool create);
    ~SqlConnection();
    SqlConnection(const SqlConnection &) = delete;
    SqlConnection &operator=(const SqlConnection &) = delete;

    const SqlTarget &target() const { return m_target; }
    const SqlDialect &dialect() const { return *m_target.dialect; }

    // Open, with its session set up; false with the failure.
    bool open(Failure *failure);
    // A statement (its values bound) run on this connection now, when it is
    // open, and on each new one it opens after, before anything else: what a
    // session holds (a lock, its name) outlives a server restart. False
    // with the failure when it ran now and failed.
    bool holdInSession(const QString &sql, const QVariantList &values, Failure *failure);
    void close();
    // The connection as it is, open or not.
    QSqlDatabase database() const;

    // "the store S failed to WHAT: WHY".
    QString failure(const QString &what, const QString &why) const;
    // The same for the statement `query` ran last, of the kind its error
    // code says; `noRow` is the reason when it ran but gave no row.
    Failure failed(const QString &what, const QSqlQuery &query,
                   const QString &noRow = QStringLiteral("no row")) const;

private:
    SqlTarget m_target;
    bool m_create;
    QString m_name;
    std::vector<std::pair<QString, QVariantList>> m_held;
};

// One transaction on a connection: begun (the connection opened first) when
// it is made, rolled back when it ends uncommitted.
class SqlTransaction {
public:
    // Whether it began: see operator bool; *failure says why when not.
    SqlTransaction(SqlConnection &connection, Failure *failure);
    ~SqlTransaction();
    SqlTransaction(const SqlTransaction &) = delete;
    SqlTransaction &operator=(const SqlTransaction &) = delete;

    explicit operator bool() const { return m_active; }

    // False with the reason when the database refuses: then it is rolled
    // back when it ends, as if never committed.
    bool commit(Failure *failure);

private:
    SqlConnection &m_connection;
    bool m_active = false;
};

} // namespace station
