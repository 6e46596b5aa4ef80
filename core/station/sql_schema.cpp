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
QString serialFormatsStatement(const SqlDialect &)
{
    return QStringLiteral("CREATE TABLE serial_formats (prefix TEXT PRIMARY KEY, width INTEGER NOT NULL, "
                          "first_number BIGINT NOT NULL)");
}

// The board each unit was scanned as when it first got its serial number: a
// unit is one board, as it is one key.
QString unitBoardsStatement(const SqlDialect &dialect)
{
    return QStringLiteral("CREATE TABLE unit_boards (serial TEXT PRIMARY KEY, board TEXT NOT NULL, host TEXT NOT NULL, "
                          "bound_at %1 NOT NULL)")
        .arg(dialect.timeType);
}

// The tables the schema gained after its first stores were made: store init
// adds each one an older store lacks.
struct AddedTable {
    const char *name;
    QString (*statement)(const SqlDialect &);
};
const AddedTable kAddedTables[] = {
    {"serial_formats", serialFormatsStatement},
    {"unit_boards", unitBoardsStatement},
};

// The unit runs' tables. On PostgreSQL each is partitioned by the unit's
// start, a partition a month (ensure_unit_partitions makes them) and a
// default one for a time no month's partition holds; their keys carry the
// start, as a partitioned table's keys must.
QStringList unitTableStatements(const SqlDialect &dialect)
{
    const bool partitioned = dialect.hasRoles;
    const QString time = dialect.timeType, real = dialect.realType;
    const QString partitionBy = partitioned ? QStringLiteral(" PARTITION BY RANGE (started_at)") : QString();
    QStringList statements;
    if (partitioned)
        statements << QStringLiteral("CREATE SEQUENCE units_id_seq");
    statements
        << QStringLiteral("CREATE TABLE units (%1, started_at %2 NOT NULL, ended_at %2, station TEXT NOT NULL, "
                          "host TEXT NOT NULL, model TEXT, simulated BOOLEAN, serial_before TEXT, serial TEXT, board TEXT, "
                          "retest BOOLEAN NOT NULL, result TEXT NOT NULL CHECK (result IN ('PASS', 'FAIL')), "
                          "failed_step TEXT, failure_kind TEXT, error TEXT, duration_ms %3, record TEXT NOT NULL%4)%5")
               .arg(partitioned ? QStringLiteral("id BIGINT NOT NULL DEFAULT nextval('units_id_seq')")
                                : QStringLiteral("id INTEGER PRIMARY KEY"),
                    time, real, partitioned ? QStringLiteral(", PRIMARY KEY (id, started_at)") : QString(), partitionBy)
        << QStringLiteral("CREATE TABLE unit_steps (unit_id BIGINT NOT NULL, started_at %1 NOT NULL, "
                          "position INTEGER NOT NULL, step TEXT NOT NULL, outcome TEXT NOT NULL, duration_ms %2, text TEXT, "
                          "%3)%4")
               .arg(time, real,
                    partitioned ? QStringLiteral("PRIMARY KEY (unit_id, started_at, position), FOREIGN KEY (unit_id, "
                                                 "started_at) REFERENCES units (id, started_at)")
                                : QStringLiteral("PRIMARY KEY (unit_id, position), FOREIGN KEY (unit_id) REFERENCES units (id)"),
                    partitionBy)
        << QStringLiteral("CREATE TABLE unit_measurements (unit_id BIGINT NOT NULL, started_at %1 NOT NULL, "
                          "position INTEGER NOT NULL, name TEXT NOT NULL, value %2, value_text TEXT, low %2, high %2, "
                          "expected TEXT, outcome TEXT NOT NULL CHECK (outcome IN ('pass', 'fail')), %3)%4")
               .arg(time, real,
                    partitioned ? QStringLiteral("PRIMARY KEY (unit_id, started_at, position), FOREIGN KEY (unit_id, "
                                                 "started_at) REFERENCES units (id, started_at)")
                                : QStringLiteral("PRIMARY KEY (unit_id, position), FOREIGN KEY (unit_id) REFERENCES units (id)"),
                    partitionBy);
    if (partitioned) {
        statements << QStringLiteral("ALTER SEQUENCE units_id_seq OWNED BY units.id");
        for (const char *table : {"units", "unit_steps", "unit_measurements"})
            statements << QStringLiteral("CREATE TABLE %1_default PARTITION OF %1 DEFAULT").arg(QLatin1String(table));
    }
    statements << QStringLiteral("CREATE INDEX units_started_at ON units (started_at)")
               << QStringLiteral("CREATE INDEX units_serial ON units (serial)")
               << QStringLiteral("CREATE INDEX units_serial_before ON units (serial_before)")
               << QStringLiteral("CREATE INDEX units_board ON units (board)")
               << QStringLiteral("CREATE INDEX units_station_started_at ON units (station, started_at)")
               << QStringLiteral("CREATE INDEX unit_measurements_name_started_at ON unit_measurements (name, started_at)")
               << QStringLiteral("CREATE INDEX unit_measurements_unit ON unit_measurements (unit_id)");
    return statements;
}

// The views a plant's tools read: no key's bytes in any. Their columns stay
// as they are from version to version; a new one only ever comes last.
QStringList viewStatements()
{
    return {
        QStringLiteral("CREATE VIEW line_units AS SELECT id, started_at, ended_at, station, host, model, simulated, "
                       "serial_before, serial, board, retest, result, failed_step, failure_kind, error, duration_ms "
                       "FROM units"),
        QStringLiteral("CREATE VIEW line_measurements AS SELECT m.unit_id, m.started_at, m.position, m.name, m.value, "
                       "m.value_text, m.low, m.high, m.expected, m.outcome, u.station, u.serial, u.board "
                       "FROM unit_measurements m JOIN units u ON u.id = m.unit_id AND u.started_at = m.started_at"),
        QStringLiteral("CREATE VIEW line_keys AS SELECT id, name, sha256, state, host, serial, claimed_at, settled_at, "
                       "imported_at, retired, retired_why, retired_by, retired_at FROM hdcp_keys"),
    };
}

// The schema of version kSqlSchemaVersion, in the dialect's types.
QStringList schemaStatements(const SqlDialect &dialect)
{
    const QString time = dialect.timeType;
    QStringList statements{
        QStringLiteral("CREATE TABLE schema_version (version INTEGER PRIMARY KEY)"),
        QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)").arg(kSqlSchemaVersion),
        QStringLiteral("CREATE TABLE serial_counters (prefix TEXT PRIMARY KEY, next_number BIGINT NOT NULL)"),
        serialFormatsStatement(dialect),
        unitBoardsStatement(dialect),
        QStringLiteral("CREATE TABLE serials (serial TEXT PRIMARY KEY, prefix TEXT NOT NULL, number BIGINT NOT NULL, "
                       "host TEXT NOT NULL, given_at %1 NOT NULL)")
            .arg(time),
        QStringLiteral("CREATE INDEX serials_given_at ON serials (given_at)"),
        // A scrapped or voided key is failed, so never claimed again; it
        // keeps why, who and when.
        QStringLiteral("CREATE TABLE hdcp_keys (id %1, name TEXT NOT NULL, sha256 TEXT NOT NULL UNIQUE, "
                       "bytes %2 NOT NULL, state TEXT NOT NULL DEFAULT 'free' "
                       "CHECK (state IN ('free', 'claimed', 'used', 'failed')), host TEXT, serial TEXT, "
                       "claimed_at %3, settled_at %3, imported_at %3 NOT NULL, "
                       "retired TEXT CHECK (retired IN ('scrapped', 'voided')), retired_why TEXT, retired_by TEXT, "
                       "retired_at %3)")
            .arg(dialect.idColumn, dialect.blobType, time),
        QStringLiteral("CREATE INDEX hdcp_keys_state ON hdcp_keys (state, id)"),
        QStringLiteral("CREATE INDEX hdcp_keys_serial ON hdcp_keys (serial)"),
    };
    statements += unitTableStatements(dialect);
    statements += viewStatements();
    return statements;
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
    const QString station = QLatin1String(kStationRole), reader = QLatin1String(kReaderRole);
    const QString keyColumns = QStringLiteral("id, name, sha256, state, host, serial, claimed_at, settled_at, imported_at, "
                                              "retired, retired_why, retired_by, retired_at");
    return {
        ensureRole(kStationRole),
        ensureRole(kReaderRole),
        QStringLiteral("REVOKE ALL ON schema_version, serial_counters, serial_formats, serials, unit_boards, hdcp_keys, "
                       "units, unit_steps, unit_measurements, line_units, line_measurements, line_keys FROM PUBLIC"),
        // Runs as the store's owner: its search path is the store's schema
        // alone, so no object another role makes can stand in for the table.
        QStringLiteral("DO $$BEGIN EXECUTE format('CREATE OR REPLACE FUNCTION claimed_key_bytes(key_sha256 TEXT, unit_serial TEXT) "
                       "RETURNS SETOF BYTEA LANGUAGE sql STABLE SECURITY DEFINER SET search_path = %I, pg_temp AS "
                       "$f$SELECT bytes FROM hdcp_keys WHERE sha256 = key_sha256 AND serial = unit_serial "
                       "AND state = ''claimed''$f$', current_schema()); END$$"),
        QStringLiteral("REVOKE ALL ON FUNCTION claimed_key_bytes(TEXT, TEXT) FROM PUBLIC"),
        QStringLiteral("GRANT EXECUTE ON FUNCTION claimed_key_bytes(TEXT, TEXT) TO %1").arg(station),
        // The month of `unit_time` and the next get their partitions of the
        // unit tables, made by the owner for a station, which holds no DDL
        // right. Made at once by another station is done; a month whose
        // units are in the default partition already keeps them there. Its
        // search path is pinned as above (FROM CURRENT, set for the rest of
        // this transaction), months counted in UTC.
        QStringLiteral("SELECT set_config('search_path', quote_ident(current_schema()) || ', pg_temp', true)"),
        QStringLiteral(
            "CREATE OR REPLACE FUNCTION ensure_unit_partitions(unit_time TIMESTAMPTZ) RETURNS void LANGUAGE plpgsql "
            "SECURITY DEFINER SET search_path FROM CURRENT SET TimeZone = 'UTC' AS $f$"
            "DECLARE month_start TIMESTAMPTZ; parent TEXT; part TEXT; "
            "BEGIN "
            "FOR i IN 0..1 LOOP "
            "month_start := date_trunc('month', unit_time) + make_interval(months => i); "
            "FOREACH parent IN ARRAY ARRAY['units', 'unit_steps', 'unit_measurements'] LOOP "
            "part := parent || '_' || to_char(month_start, 'YYYY_MM'); "
            "IF to_regclass(quote_ident(part)) IS NULL THEN "
            "BEGIN "
            "EXECUTE format('CREATE TABLE %I PARTITION OF %I FOR VALUES FROM (%L) TO (%L)', part, parent, month_start, "
            "month_start + interval '1 month'); "
            "EXCEPTION WHEN duplicate_table OR check_violation THEN NULL; "
            "END; "
            "END IF; "
            "END LOOP; "
            "END LOOP; "
            "END$f$"),
        QStringLiteral("REVOKE ALL ON FUNCTION ensure_unit_partitions(TIMESTAMPTZ) FROM PUBLIC"),
        QStringLiteral("GRANT EXECUTE ON FUNCTION ensure_unit_partitions(TIMESTAMPTZ) TO %1").arg(station),
        QStringLiteral("GRANT SELECT ON schema_version TO %1, %2").arg(station, reader),
        QStringLiteral("GRANT SELECT, INSERT, UPDATE ON serial_counters, serials TO %1").arg(station),
        QStringLiteral("GRANT SELECT, INSERT ON serial_formats, unit_boards TO %1").arg(station),
        QStringLiteral("GRANT SELECT, INSERT ON units, unit_steps, unit_measurements TO %1").arg(station),
        QStringLiteral("GRANT USAGE ON SEQUENCE units_id_seq TO %1").arg(station),
        // Every column but the bytes.
        QStringLiteral("REVOKE SELECT ON hdcp_keys FROM %1, %2").arg(station, reader),
        QStringLiteral("GRANT SELECT (%1) ON hdcp_keys TO %2, %3").arg(keyColumns, station, reader),
        QStringLiteral("GRANT UPDATE (state, host, serial, claimed_at, settled_at) ON hdcp_keys TO %1").arg(station),
        QStringLiteral("GRANT SELECT ON serial_counters, serial_formats, serials, unit_boards, units, unit_steps, "
                       "unit_measurements, line_units, line_measurements, line_keys TO %1")
            .arg(reader),
    };
}

// What a store made now starts with on PostgreSQL: this month's and the
// next month's partitions.
const char *const kEnsurePartitionsNow = "SELECT ensure_unit_partitions(now())";

} // namespace

// ---- The schema -------------------------------------------------------------

Failure SqlStore::reached()
{
    Failure failure;
    return m_db.open(&failure) ? Failure::none() : failure;
}

Failure SqlStore::versionCheck()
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
    if (version < kSqlSchemaVersion)
        return Failure::of(FailureKind::StoreWrongVersion,
                           QStringLiteral("the store %1 is a version %2 store: run uvccap store migrate %1")
                               .arg(name())
                               .arg(version));
    if (version != kSqlSchemaVersion)
        return Failure::of(FailureKind::StoreWrongVersion,
                           QStringLiteral("the store %1 has schema version %2; this uvccap reads version %3")
                               .arg(name())
                               .arg(version)
                               .arg(kSqlSchemaVersion));
    return Failure::none();
}

Failure SqlStore::schemaCheck()
{
    if (const Failure version = versionCheck(); version.failed())
        return version;
    QSqlDatabase db = m_db.database();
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
                statements << roleStatements() << QLatin1String(kEnsurePartitionsNow);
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
    // Another version's store is left as it is: store migrate brings an
    // older one up.
    if (const Failure version = versionCheck(); version.failed()) {
        *failure = version;
        return false;
    }
    // Made already: it changes nothing, but for what an older store lacks.
    // Its prefixes' digits are kept from now on, as the counters stand.
    QStringList statements, added;
    for (const AddedTable &table : kAddedTables) {
        if (!m_db.database().tables().contains(QLatin1String(table.name))) {
            statements << table.statement(m_db.dialect());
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
