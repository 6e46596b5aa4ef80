#include "core/station/sql_store.h"

#include "core/station/sql_store_internal.h"

#include <QFileInfo>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

// The schema of the SQL store: its statements, the roles of a line on a
// server with roles, and what store init makes or adds.

namespace station {

using namespace sqlstore;

namespace {

// Each prefix's digits and first number, as the line first used them: a
// plan that says otherwise would move the line's numbers.
QString serialFormatsStatement()
{
    return QStringLiteral("CREATE TABLE serial_formats (prefix TEXT PRIMARY KEY, width INTEGER NOT NULL, "
                          "first_number BIGINT NOT NULL)");
}

// The board each unit was scanned as when it first got its serial number: a
// unit is one board, as it is one key.
QString unitBoardsStatement()
{
    return QStringLiteral("CREATE TABLE unit_boards (serial TEXT PRIMARY KEY, board TEXT NOT NULL, host TEXT NOT NULL, "
                          "bound_at TEXT NOT NULL)");
}

// The tables version kSqlSchemaVersion gained after its first stores were
// made: store init adds each one an older store lacks.
struct AddedTable {
    const char *name;
    QString (*statement)();
};
const AddedTable kAddedTables[] = {
    {"serial_formats", serialFormatsStatement},
    {"unit_boards", unitBoardsStatement},
};

// The schema of version kSqlSchemaVersion, in the dialect's types.
QStringList schemaStatements(const SqlDialect &dialect)
{
    return {
        QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
        QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)").arg(kSqlSchemaVersion),
        QStringLiteral("CREATE TABLE serial_counters (prefix TEXT PRIMARY KEY, next_number BIGINT NOT NULL)"),
        serialFormatsStatement(),
        unitBoardsStatement(),
        QStringLiteral("CREATE TABLE serials (serial TEXT PRIMARY KEY, prefix TEXT NOT NULL, number BIGINT NOT NULL, "
                       "host TEXT NOT NULL, given_at TEXT NOT NULL)"),
        QStringLiteral("CREATE INDEX serials_given_at ON serials (given_at)"),
        QStringLiteral("CREATE TABLE hdcp_keys (id %1, name TEXT NOT NULL, sha256 TEXT NOT NULL UNIQUE, "
                       "bytes %2 NOT NULL, state TEXT NOT NULL DEFAULT 'free' "
                       "CHECK (state IN ('free', 'claimed', 'used', 'failed')), host TEXT, serial TEXT, "
                       "claimed_at TEXT, settled_at TEXT, imported_at TEXT NOT NULL)")
            .arg(dialect.idColumn, dialect.blobType),
        QStringLiteral("CREATE INDEX hdcp_keys_state ON hdcp_keys (state, id)"),
        QStringLiteral("CREATE INDEX hdcp_keys_serial ON hdcp_keys (serial)"),
        QStringLiteral("CREATE TABLE units (id %1, time TEXT NOT NULL, host TEXT NOT NULL, model TEXT, serial TEXT, "
                       "result TEXT NOT NULL, failed_step TEXT, error TEXT, duration_ms %2, record TEXT NOT NULL)")
            .arg(dialect.idColumn, dialect.realType),
        QStringLiteral("CREATE INDEX units_time ON units (time)"),
        QStringLiteral("CREATE TABLE unit_steps (unit_id BIGINT NOT NULL REFERENCES units (id), position INTEGER NOT NULL, "
                       "step TEXT NOT NULL, outcome TEXT NOT NULL, duration_ms %1, text TEXT, "
                       "PRIMARY KEY (unit_id, position))")
            .arg(dialect.realType),
    };
}

// The roles of a line on a server with roles, and what each may do: the
// store's owner (who runs store init) imports keys; a station gives serial
// numbers, claims and settles keys and records units, and reads a key's
// bytes only through claimed_key_bytes; a reader reports. A role that is not
// there yet is made (which needs CREATEROLE; the README has a plant make them
// itself).
QStringList roleStatements()
{
    const auto ensureRole = [](const char *role) {
        return QStringLiteral("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') THEN "
                              "CREATE ROLE %1 NOLOGIN; END IF; END$$")
            .arg(QLatin1String(role));
    };
    const QString keyColumns = QStringLiteral("id, name, sha256, state, host, serial, claimed_at, settled_at, imported_at");
    return {
        ensureRole(kStationRole),
        ensureRole(kReaderRole),
        QStringLiteral("REVOKE ALL ON schema_version, serial_counters, serial_formats, serials, unit_boards, hdcp_keys, "
                       "units, unit_steps FROM PUBLIC"),
        // Runs as the store's owner: its search path is the store's schema
        // alone, so no object another role makes can stand in for the table.
        QStringLiteral("DO $$BEGIN EXECUTE format('CREATE OR REPLACE FUNCTION claimed_key_bytes(key_sha256 TEXT, unit_serial TEXT) "
                       "RETURNS SETOF BYTEA LANGUAGE sql STABLE SECURITY DEFINER SET search_path = %I, pg_temp AS "
                       "$f$SELECT bytes FROM hdcp_keys WHERE sha256 = key_sha256 AND serial = unit_serial "
                       "AND state = ''claimed''$f$', current_schema()); END$$"),
        QStringLiteral("REVOKE ALL ON FUNCTION claimed_key_bytes(TEXT, TEXT) FROM PUBLIC"),
        QStringLiteral("GRANT EXECUTE ON FUNCTION claimed_key_bytes(TEXT, TEXT) TO %1").arg(QLatin1String(kStationRole)),
        QStringLiteral("GRANT SELECT ON schema_version TO %1, %2").arg(QLatin1String(kStationRole), QLatin1String(kReaderRole)),
        QStringLiteral("GRANT SELECT, INSERT, UPDATE ON serial_counters, serials TO %1").arg(QLatin1String(kStationRole)),
        QStringLiteral("GRANT SELECT, INSERT ON serial_formats, unit_boards TO %1").arg(QLatin1String(kStationRole)),
        QStringLiteral("GRANT SELECT, INSERT ON units, unit_steps TO %1").arg(QLatin1String(kStationRole)),
        QStringLiteral("GRANT USAGE ON SEQUENCE units_id_seq TO %1").arg(QLatin1String(kStationRole)),
        // Every column but the bytes.
        QStringLiteral("REVOKE SELECT ON hdcp_keys FROM %1, %2").arg(QLatin1String(kStationRole), QLatin1String(kReaderRole)),
        QStringLiteral("GRANT SELECT (%1) ON hdcp_keys TO %2, %3")
            .arg(keyColumns, QLatin1String(kStationRole), QLatin1String(kReaderRole)),
        QStringLiteral("GRANT UPDATE (state, host, serial, claimed_at, settled_at) ON hdcp_keys TO %1")
            .arg(QLatin1String(kStationRole)),
        QStringLiteral("GRANT SELECT ON serial_counters, serial_formats, serials, unit_boards, units, unit_steps TO %1")
            .arg(QLatin1String(kReaderRole)),
    };
}

} // namespace

// ---- The schema -------------------------------------------------------------

Failure SqlStore::reached()
{
    Failure failure;
    return m_db.open(&failure) ? Failure::none() : failure;
}

Failure SqlStore::schemaCheck()
{
    if (const Failure unreached = reached(); unreached.failed())
        return unreached;
    QSqlDatabase db = m_db.database();
    if (!db.tables().contains(QStringLiteral("schema_version")))
        return Failure::of(FailureKind::StoreNoSchema,
                           QStringLiteral("the store %1 has no schema yet (uvccap store init %1 makes it)").arg(name()));
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT version FROM schema_version")) || !q.next())
        return Failure::of(FailureKind::StoreFailed,
                           m_db.failure(QStringLiteral("read its schema version"),
                                        q.lastError().isValid() ? queryError(q) : QStringLiteral("it is empty")));
    const int version = Row(q)["version"].toInt();
    if (version != kSqlSchemaVersion)
        return Failure::of(FailureKind::StoreWrongVersion,
                           QStringLiteral("the store %1 has schema version %2; this uvccap reads version %3")
                               .arg(name())
                               .arg(version)
                               .arg(kSqlSchemaVersion));
    q.finish();
    for (const AddedTable &table : kAddedTables)
        if (!db.tables().contains(QLatin1String(table.name)))
            return Failure::of(FailureKind::StoreWrongVersion,
                               QStringLiteral("the store %1 has no table %2 yet (uvccap store init %1 adds it)")
                                   .arg(name(), QLatin1String(table.name)));
    if (m_db.dialect().hasRoles && !hasStationRoles())
        return Failure::of(FailureKind::StoreWrongVersion,
                           QStringLiteral("the store %1 has no station roles yet (uvccap store init %1 adds them)").arg(name()));
    return Failure::none();
}

Failure SqlStore::check() { return schemaCheck(); }

bool SqlStore::hasStationRoles()
{
    QSqlQuery q(m_db.database());
    return q.exec(QStringLiteral("SELECT 1 FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                                 "WHERE p.proname = 'claimed_key_bytes' AND n.nspname = current_schema()")) &&
           q.next();
}

bool SqlStore::runInOneTransaction(const QStringList &statements, const QString &what, Failure *failure)
{
    SqlTransaction transaction(m_db, failure);
    if (!transaction)
        return false;
    for (const QString &sql : statements) {
        QSqlQuery q(m_db.database());
        if (!q.exec(sql)) {
            *failure = m_db.failed(what, q);
            return false;
        }
    }
    return transaction.commit(failure);
}

bool SqlStore::initSchema(bool *created, Failure *failure, bool *rolesAdded, QStringList *tablesAdded)
{
    *created = false;
    if (rolesAdded)
        *rolesAdded = false;
    if (tablesAdded)
        tablesAdded->clear();
    if (m_db.dialect().isFile) {
        const QFileInfo file(m_db.target().database);
        if (!file.absoluteDir().exists()) {
            *failure = Failure::of(FailureKind::StoreUnreachable, QStringLiteral("cannot make the store %1: the folder %2 does not exist")
                         .arg(name(), file.absolutePath()));
            return false;
        }
    }
    {
        SqlTransaction transaction(m_db, failure);
        if (!transaction)
            return false;
        QSqlDatabase db = m_db.database();
        if (!db.tables().contains(QStringLiteral("schema_version"))) {
            QStringList statements = schemaStatements(m_db.dialect());
            if (m_db.dialect().hasRoles)
                statements += roleStatements();
            for (const QString &sql : statements) {
                QSqlQuery q(db);
                if (!q.exec(sql)) {
                    *failure = m_db.failed(QStringLiteral("make its schema"), q);
                    return false;
                }
            }
            if (!transaction.commit(failure))
                return false;
            *created = true;
            return true;
        }
    }
    // Made already: it changes nothing, but for what an older store lacks.
    // Its prefixes' digits are kept from now on, as the counters stand.
    QStringList statements, added;
    for (const AddedTable &table : kAddedTables) {
        if (!m_db.database().tables().contains(QLatin1String(table.name))) {
            statements << table.statement();
            added << QLatin1String(table.name);
        }
    }
    if (!added.isEmpty()) {
        if (m_db.dialect().hasRoles)
            statements += roleStatements();
        if (!runInOneTransaction(statements, QStringLiteral("add its tables %1").arg(added.join(QStringLiteral(", "))), failure))
            return false;
        if (tablesAdded)
            *tablesAdded = added;
    }
    // A store on a server with roles made before the station's roles were:
    // they are added, so that its stations can read their claims' keys again.
    if (m_db.dialect().hasRoles && !hasStationRoles()) {
        if (!runInOneTransaction(roleStatements(), QStringLiteral("grant its roles"), failure))
            return false;
        if (rolesAdded)
            *rolesAdded = true;
    }
    // Checked once the transaction has ended.
    *failure = check();
    return !failure->failed();
}

} // namespace station
