#include "core/station/sql_store.h"

#include "core/station/sql_store_internal.h"

#include "core/station/folder_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <map>
#include <set>

// The schema of the SQL store: its statements, the roles of a line on a
// server with roles, and what store init makes or adds.

namespace station {

using namespace sqlstore;

namespace {

// A text as an SQL literal. Only for what DDL cannot take as a bound
// value (a column's default); a plant's name has no quote in it anyway.
QString textLiteral(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString roleText(StoreRole role)
{
    return role == StoreRole::Headquarters ? QStringLiteral("headquarters") : QStringLiteral("plant");
}

// The store's own name and role.
QStringList storeSettingsStatements(const StoreIdentity &identity)
{
    return {QStringLiteral("CREATE TABLE store_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL)"),
            QStringLiteral("INSERT INTO store_settings (name, value) VALUES ('plant', %1), ('role', %2)")
                .arg(textLiteral(identity.plant), textLiteral(roleText(identity.role)))};
}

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

// A unit's steps' and measurements' keys. On PostgreSQL they carry the
// plant, as the unit's does: headquarters keys every plant's rows so.
QString unitChildKeys(bool partitioned)
{
    return partitioned ? QStringLiteral("PRIMARY KEY (unit_id, started_at, position, plant), FOREIGN KEY (unit_id, "
                                        "started_at, plant) REFERENCES units (id, started_at, plant)")
                       : QStringLiteral("PRIMARY KEY (unit_id, position), FOREIGN KEY (unit_id) REFERENCES units (id)");
}

// The plant's column of a row that leaves the plant: at a plant its own name
// by default, so that no statement of a station names it; at headquarters
// as each plant's row brings it.
QString plantColumnOf(const StoreIdentity &identity)
{
    if (identity.role == StoreRole::Headquarters)
        return QStringLiteral("plant TEXT NOT NULL");
    return QStringLiteral("plant TEXT NOT NULL DEFAULT %1").arg(textLiteral(identity.plant));
}

// The unit runs' tables. On PostgreSQL each is partitioned by the unit's
// start, a partition a month (ensure_unit_partitions makes them) and a
// default one for a time no month's partition holds; their keys carry the
// start, as a partitioned table's keys must.
QStringList unitTableStatements(const SqlDialect &dialect, const QString &plantColumn)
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
                          "failed_step TEXT, failure_kind TEXT, error TEXT, duration_ms %3, record TEXT NOT NULL, %4%5)%6")
               .arg(partitioned ? QStringLiteral("id BIGINT NOT NULL DEFAULT nextval('units_id_seq')")
                                : QStringLiteral("id INTEGER PRIMARY KEY"),
                    time, real, plantColumn, partitioned ? QStringLiteral(", PRIMARY KEY (id, started_at, plant)") : QString(),
                    partitionBy)
        << QStringLiteral("CREATE TABLE unit_steps (unit_id BIGINT NOT NULL, started_at %1 NOT NULL, "
                          "position INTEGER NOT NULL, step TEXT NOT NULL, outcome TEXT NOT NULL, duration_ms %2, text TEXT, "
                          "%3, %4)%5")
               .arg(time, real, plantColumn, unitChildKeys(partitioned), partitionBy)
        << QStringLiteral("CREATE TABLE unit_measurements (unit_id BIGINT NOT NULL, started_at %1 NOT NULL, "
                          "position INTEGER NOT NULL, name TEXT NOT NULL, value %2, value_text TEXT, low %2, high %2, "
                          "expected TEXT, outcome TEXT NOT NULL CHECK (outcome IN ('pass', 'fail')), %3, %4)%5")
               .arg(time, real, plantColumn, unitChildKeys(partitioned), partitionBy);
    if (partitioned) {
        statements << QStringLiteral("ALTER SEQUENCE units_id_seq OWNED BY units.id");
        for (const char *table : {"units", "unit_steps", "unit_measurements"})
            statements << QStringLiteral("CREATE TABLE %1_default PARTITION OF %1 DEFAULT").arg(QLatin1String(table));
    }
    // The report's and the charts' columns beside the start they range
    // over: read from the index alone, never from rows that carry a record
    // of some 2 KB each (PostgreSQL keeps a record of that size inline).
    const QString reportColumns = QStringLiteral("station, result, retest, duration_ms, id, host, serial_before, serial, "
                                                 "failed_step, failure_kind");
    statements << (partitioned ? QStringLiteral("CREATE INDEX units_started_at ON units (started_at) INCLUDE (%1)")
                               : QStringLiteral("CREATE INDEX units_started_at ON units (started_at, %1)"))
                      .arg(reportColumns)
               // A serial's link to the one its unit came with, read by the
               // report's unit rule from the index alone.
               << (partitioned ? QStringLiteral("CREATE INDEX units_serial ON units (serial) INCLUDE (serial_before)")
                               : QStringLiteral("CREATE INDEX units_serial ON units (serial, serial_before)"))
               << QStringLiteral("CREATE INDEX units_serial_before ON units (serial_before)")
               << QStringLiteral("CREATE INDEX units_board ON units (board)")
               // The statements grouped by station (busy time, cycle times,
               // failures) read the station's runs in order from here, and SQLite
               // those grouped by name from the next: they carry what those
               // read, so that no row is.
               << (partitioned ? QStringLiteral("CREATE INDEX units_station_started_at ON units (station, started_at) "
                                                "INCLUDE (duration_ms, result, failed_step, failure_kind)")
                               : QStringLiteral("CREATE INDEX units_station_started_at ON units (station, started_at, "
                                                "duration_ms, result, failed_step, failure_kind)"))
               << (partitioned ? QStringLiteral("CREATE INDEX unit_measurements_name_started_at ON unit_measurements "
                                                "(name, started_at)")
                               : QStringLiteral("CREATE INDEX unit_measurements_name_started_at ON unit_measurements "
                                                "(name, started_at, low, high, expected, value, outcome)"))
               << QStringLiteral("CREATE INDEX unit_measurements_unit ON unit_measurements (unit_id)");
    return statements;
}

// The views a plant's tools read: no key's bytes in any. Their columns stay
// as they are from version to version; a new one only ever comes last.
QStringList viewStatements()
{
    return {
        QStringLiteral("CREATE VIEW line_units AS SELECT id, started_at, ended_at, station, host, model, simulated, "
                       "serial_before, serial, board, retest, result, failed_step, failure_kind, error, duration_ms, plant "
                       "FROM units"),
        QStringLiteral("CREATE VIEW line_measurements AS SELECT m.unit_id, m.started_at, m.position, m.name, m.value, "
                       "m.value_text, m.low, m.high, m.expected, m.outcome, u.station, u.serial, u.board, m.plant "
                       "FROM unit_measurements m JOIN units u ON u.id = m.unit_id AND u.started_at = m.started_at "
                       "AND u.plant = m.plant"),
        QStringLiteral("CREATE VIEW line_keys AS SELECT id, name, sha256, state, host, serial, claimed_at, settled_at, "
                       "imported_at, retired, retired_why, retired_by, retired_at, plant FROM hdcp_keys"),
    };
}

// The key pool. A scrapped or voided key is failed, so never claimed again;
// it keeps why, who and when. On PostgreSQL its key carries the plant, as
// headquarters keys it; headquarters holds no key's bytes.
QStringList keyTableStatements(const SqlDialect &dialect, const StoreIdentity &identity)
{
    const bool headquarters = identity.role == StoreRole::Headquarters;
    const QString id = !dialect.hasRoles ? dialect.idColumn
                                         : headquarters ? QStringLiteral("BIGINT NOT NULL") : QStringLiteral("BIGSERIAL");
    QStringList statements{
        QStringLiteral("CREATE TABLE hdcp_keys (id %1, name TEXT NOT NULL, sha256 TEXT NOT NULL%2, %3"
                       "state TEXT NOT NULL DEFAULT 'free' "
                       "CHECK (state IN ('free', 'claimed', 'used', 'failed')), host TEXT, serial TEXT, "
                       "claimed_at %4, settled_at %4, imported_at %4 NOT NULL, "
                       "retired TEXT CHECK (retired IN ('scrapped', 'voided')), retired_why TEXT, retired_by TEXT, "
                       "retired_at %4, %5%6)")
            .arg(id, headquarters ? QString() : QStringLiteral(" UNIQUE"),
                 headquarters ? QString() : QStringLiteral("bytes %1 NOT NULL, ").arg(dialect.blobType),
                 dialect.timeType, plantColumnOf(identity),
                 dialect.hasRoles ? QStringLiteral(", PRIMARY KEY (id, plant)") : QString()),
        QStringLiteral("CREATE INDEX hdcp_keys_state ON hdcp_keys (state, id)"),
        QStringLiteral("CREATE INDEX hdcp_keys_serial ON hdcp_keys (serial)"),
    };
    if (headquarters)
        statements << QStringLiteral("CREATE INDEX hdcp_keys_sha256 ON hdcp_keys (sha256)");
    return statements;
}

// Headquarters' reports read every plant's runs through this view: each
// station and serial number with its plant before it, so that no two
// plants' stations or serial numbers are taken for one (each plant gives
// its own numbers, and may name its stations alike).
QString headquartersViewStatement()
{
    return QStringLiteral("CREATE VIEW plant_units AS SELECT id, started_at, ended_at, plant, plant || '/' || station AS station, "
                          "host, model, simulated, CASE WHEN serial_before <> '' THEN plant || ':' || serial_before END "
                          "AS serial_before, CASE WHEN serial <> '' THEN plant || ':' || serial END AS serial, board, retest, "
                          "result, failed_step, failure_kind, error, duration_ms, record FROM units");
}

// The schema of version kSqlSchemaVersion, in the dialect's types.
QStringList schemaStatements(const SqlDialect &dialect, const StoreIdentity &identity)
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
    };
    statements += storeSettingsStatements(identity);
    statements += keyTableStatements(dialect, identity);
    statements += unitTableStatements(dialect, plantColumnOf(identity));
    statements += viewStatements();
    if (identity.role == StoreRole::Headquarters)
        statements << headquartersViewStatement();
    return statements;
}

// The roles of a line on a server with roles, and what each may do: the
// store's owner (who runs store init) imports keys; a station gives serial
// numbers, claims and settles keys and records units, and reads a key's
// bytes only through claimed_key_bytes; a reader reports. A role that is not
// there yet is made (which needs CREATEROLE; the README has a plant make them
// itself).
QStringList roleStatements(StoreRole role)
{
    const auto ensureRole = [](const char *role) {
        return QStringLiteral("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') THEN "
                              "CREATE ROLE %1 NOLOGIN; END IF; END$$")
            .arg(QLatin1String(role));
    };
    const QString station = QLatin1String(kStationRole), reader = QLatin1String(kReaderRole);
    const QString keyColumns = QStringLiteral("id, name, sha256, state, host, serial, claimed_at, settled_at, imported_at, "
                                              "retired, retired_why, retired_by, retired_at, plant");
    const QString revoked = QStringLiteral("REVOKE ALL ON schema_version, store_settings, serial_counters, serial_formats, "
                                           "serials, unit_boards, hdcp_keys, units, unit_steps, unit_measurements, "
                                           "line_units, line_measurements, line_keys FROM PUBLIC");
    const QString read = QStringLiteral("GRANT SELECT ON schema_version, store_settings, serial_counters, serial_formats, "
                                        "serials, unit_boards, units, unit_steps, unit_measurements, line_units, "
                                        "line_measurements, line_keys TO %1")
                             .arg(reader);
    const QStringList partitionFunction{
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
        QStringLiteral("REVOKE ALL ON FUNCTION ensure_unit_partitions(TIMESTAMPTZ) FROM PUBLIC")
    };
    // Headquarters runs no station and holds no key's bytes: its tables are
    // written by the plants' subscriptions alone, and read by reports.
    if (role == StoreRole::Headquarters)
        return QStringList{ensureRole(kReaderRole), revoked, QStringLiteral("REVOKE ALL ON plant_units FROM PUBLIC")} +
               partitionFunction +
               QStringList{QStringLiteral("GRANT SELECT (%1) ON hdcp_keys TO %2").arg(keyColumns, reader), read,
                           QStringLiteral("GRANT SELECT ON plant_units TO %1").arg(reader)};
    return QStringList{
        ensureRole(kStationRole),
        ensureRole(kReaderRole),
        revoked,
        // Runs as the store's owner: its search path is the store's schema
        // alone, so no object another role makes can stand in for the table.
        QStringLiteral("DO $$BEGIN EXECUTE format('CREATE OR REPLACE FUNCTION claimed_key_bytes(key_sha256 TEXT, unit_serial TEXT) "
                       "RETURNS SETOF BYTEA LANGUAGE sql STABLE SECURITY DEFINER SET search_path = %I, pg_temp AS "
                       "$f$SELECT bytes FROM hdcp_keys WHERE sha256 = key_sha256 AND serial = unit_serial "
                       "AND state = ''claimed''$f$', current_schema()); END$$"),
        QStringLiteral("REVOKE ALL ON FUNCTION claimed_key_bytes(TEXT, TEXT) FROM PUBLIC"),
        QStringLiteral("GRANT EXECUTE ON FUNCTION claimed_key_bytes(TEXT, TEXT) TO %1").arg(station)} +
        partitionFunction + QStringList{
        QStringLiteral("GRANT EXECUTE ON FUNCTION ensure_unit_partitions(TIMESTAMPTZ) TO %1").arg(station),
        QStringLiteral("GRANT SELECT ON schema_version, store_settings TO %1").arg(station),
        QStringLiteral("GRANT SELECT, INSERT, UPDATE ON serial_counters, serials TO %1").arg(station),
        QStringLiteral("GRANT SELECT, INSERT ON serial_formats, unit_boards TO %1").arg(station),
        QStringLiteral("GRANT SELECT, INSERT ON units, unit_steps, unit_measurements TO %1").arg(station),
        // A run that arrives late makes later runs of its unit retests.
        QStringLiteral("GRANT UPDATE (retest) ON units TO %1").arg(station),
        QStringLiteral("GRANT USAGE ON SEQUENCE units_id_seq TO %1").arg(station),
        // Every column but the bytes.
        QStringLiteral("REVOKE SELECT ON hdcp_keys FROM %1, %2").arg(station, reader),
        QStringLiteral("GRANT SELECT (%1) ON hdcp_keys TO %2, %3").arg(keyColumns, station, reader),
        QStringLiteral("GRANT UPDATE (state, host, serial, claimed_at, settled_at) ON hdcp_keys TO %1").arg(station),
        read,
    };
}

// An older store's key pool given the plant's column (and on PostgreSQL
// the key that carries it).
QStringList plantKeyStatements(const SqlDialect &dialect, const StoreIdentity &identity)
{
    QStringList statements{QStringLiteral("ALTER TABLE hdcp_keys ADD COLUMN %1").arg(plantColumnOf(identity))};
    if (dialect.hasRoles)
        statements << QStringLiteral("ALTER TABLE hdcp_keys DROP CONSTRAINT hdcp_keys_pkey")
                   << QStringLiteral("ALTER TABLE hdcp_keys ADD PRIMARY KEY (id, plant)");
    return statements;
}

// Version 2 to 3: the store's name and role, and the plant's column in
// every row that leaves the plant, in the keys on PostgreSQL. The rows stay
// where they are.
QStringList version2To3Statements(const SqlDialect &dialect, const StoreIdentity &identity)
{
    QStringList statements = storeSettingsStatements(identity) + plantKeyStatements(dialect, identity);
    const QString column = plantColumnOf(identity);
    if (dialect.hasRoles) {
        // The keys that carry the plant replace the old ones (each named as
        // PostgreSQL names them; a partition's go with its table's).
        statements << QStringLiteral(
            "DO $$DECLARE r record; BEGIN "
            "FOR r IN SELECT conrelid::regclass AS t, conname FROM pg_constraint "
            "WHERE conparentid = 0 AND ((contype = 'f' AND conrelid IN ('unit_steps'::regclass, "
            "'unit_measurements'::regclass)) OR (contype = 'p' AND conrelid IN ('units'::regclass, 'unit_steps'::regclass, "
            "'unit_measurements'::regclass))) ORDER BY contype = 'p' LOOP "
            "EXECUTE format('ALTER TABLE %s DROP CONSTRAINT %I', r.t, r.conname); END LOOP; END$$");
    }
    for (const char *table : {"units", "unit_steps", "unit_measurements"})
        statements << QStringLiteral("ALTER TABLE %1 ADD COLUMN %2").arg(QLatin1String(table), column);
    if (dialect.hasRoles) {
        statements << QStringLiteral("ALTER TABLE units ADD PRIMARY KEY (id, started_at, plant)");
        for (const char *table : {"unit_steps", "unit_measurements"})
            statements << QStringLiteral("ALTER TABLE %1 ADD %2").arg(QLatin1String(table), unitChildKeys(true).replace(
                                                                                              QStringLiteral(", FOREIGN KEY"), QStringLiteral(", ADD FOREIGN KEY")));
    }
    statements << QStringLiteral("DROP VIEW line_units") << QStringLiteral("DROP VIEW line_measurements")
               << QStringLiteral("DROP VIEW line_keys") << viewStatements();
    if (dialect.hasRoles)
        statements << roleStatements(StoreRole::Plant);
    return statements;
}

// What a store made now starts with on PostgreSQL: this month's and the
// next month's partitions.
const char *const kEnsurePartitionsNow = "SELECT ensure_unit_partitions(now())";

} // namespace

// ---- The store's name --------------------------------------------------------

bool isPlantName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$"));
    return pattern.match(name).hasMatch();
}

QString plantNameProblem(const QString &name)
{
    return QStringLiteral("'%1' is no plant name: a letter or digit, then letters, digits, '.', '_' or '-', at most 63 "
                          "in all")
        .arg(name);
}

QString defaultPlantName()
{
    QString name = QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0);
    for (QChar &c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_') && c != QLatin1Char('-'))
            c = QLatin1Char('-');
    while (!name.isEmpty() && !name.at(0).isLetterOrNumber())
        name.remove(0, 1);
    name.truncate(63);
    return isPlantName(name) ? name : QStringLiteral("plant");
}

QString subscriptionNameOf(const QString &plant)
{
    // An identifier of PostgreSQL's own: lower case, '_' for what is not a
    // letter or digit. Two plants whose names differ only so share it:
    // subscribe refuses the second.
    QString name = QStringLiteral("uvccap_") + plant.toLower();
    for (QChar &c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 128))
            c = QLatin1Char('_');
    return name.left(63);
}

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
    Failure failure;
    const std::optional<StoreIdentity> own = identity(&failure);
    if (!own)
        return failure;
    if (m_db.dialect().hasRoles && own->role == StoreRole::Plant && !hasStationRoles())
        return Failure::of(FailureKind::StoreWrongVersion,
                           QStringLiteral("the store %1 has no station roles yet (uvccap store init %1 adds them)").arg(name()));
    return Failure::none();
}

Failure SqlStore::check() { return schemaCheck(); }

std::optional<StoreIdentity> SqlStore::identity(Failure *failure)
{
    if (!m_db.open(failure))
        return std::nullopt;
    // A store older than plant names is a plant's, of no name yet.
    if (!m_db.database().tables().contains(QStringLiteral("store_settings")))
        return StoreIdentity{};
    QSqlQuery q(m_db.database());
    if (!q.exec(QStringLiteral("SELECT name, value FROM store_settings WHERE name IN ('plant', 'role')"))) {
        *failure = m_db.failed(QStringLiteral("read its plant's name"), q);
        return std::nullopt;
    }
    StoreIdentity identity;
    while (q.next()) {
        if (q.value(0).toString() == QLatin1String("plant"))
            identity.plant = q.value(1).toString();
        else if (q.value(1).toString() == roleText(StoreRole::Headquarters))
            identity.role = StoreRole::Headquarters;
    }
    return identity;
}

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

bool SqlStore::initSchema(bool *created, Failure *failure, bool *rolesAdded, QStringList *tablesAdded,
                          const StoreIdentity &identity)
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
            if (!isPlantName(identity.plant)) {
                *failure = Failure::of(FailureKind::StoreTextInvalid, plantNameProblem(identity.plant));
                return false;
            }
            QStringList statements = schemaStatements(m_db.dialect(), identity);
            if (m_db.dialect().hasRoles)
                statements << roleStatements(identity.role) << QLatin1String(kEnsurePartitionsNow);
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
    const std::optional<StoreIdentity> own = this->identity(failure);
    if (!own)
        return false;
    QStringList statements, added;
    for (const AddedTable &table : kAddedTables) {
        if (!m_db.database().tables().contains(QLatin1String(table.name))) {
            statements << table.statement(m_db.dialect());
            added << QLatin1String(table.name);
        }
    }
    if (!added.isEmpty()) {
        if (m_db.dialect().hasRoles)
            statements += roleStatements(own->role);
        if (!runInOneTransaction(statements, QStringLiteral("add its tables %1").arg(added.join(QStringLiteral(", "))), failure))
            return false;
        if (tablesAdded)
            *tablesAdded = added;
    }
    // A store on a server with roles made before the station's roles were:
    // they are added, so that its stations can read their claims' keys again.
    if (m_db.dialect().hasRoles && own->role == StoreRole::Plant && !hasStationRoles()) {
        if (!runInOneTransaction(roleStatements(own->role), QStringLiteral("grant its roles"), failure))
            return false;
        if (rolesAdded)
            *rolesAdded = true;
    }
    // Checked once the transaction has ended.
    *failure = check();
    return !failure->failed();
}

// ---- From an older version ----------------------------------------------------

namespace {

// Version 1's times were text; version 2's are timestamptz on PostgreSQL.
QStringList retypedTimes(const SqlDialect &dialect, const char *table, std::initializer_list<const char *> columns)
{
    if (!dialect.hasRoles)
        return {};
    QStringList parts;
    for (const char *column : columns)
        parts << QStringLiteral("ALTER COLUMN %1 TYPE TIMESTAMPTZ USING CAST(NULLIF(%1, '') AS TIMESTAMPTZ)")
                     .arg(QLatin1String(column));
    return {QStringLiteral("ALTER TABLE %1 %2").arg(QLatin1String(table), parts.join(QStringLiteral(", ")))};
}

// A unit of version 1 whose record cannot be read: what its columns say.
UnitRecord recordOfColumns(const Row &row)
{
    UnitRecord record;
    record.time = row["time"].toString();
    record.host = row["host"].toString();
    record.model = row["model"].toString();
    record.serial = row["serial"].toString();
    record.passed = row["result"].toString() == QLatin1String("PASS");
    record.failedStep = row["failed_step"].toString();
    record.error = row["error"].toString();
    record.durationMs = row["duration_ms"].toDouble();
    return record;
}

} // namespace

bool SqlStore::runAll(const QStringList &statements, const QString &what, Failure *failure)
{
    for (const QString &sql : statements) {
        QSqlQuery q(m_db.database());
        if (!q.exec(sql)) {
            *failure = m_db.failed(what, q);
            return false;
        }
    }
    return true;
}

std::optional<qint64> SqlStore::count(const QString &table, Failure *failure)
{
    QSqlQuery q(m_db.database());
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)) || !q.next()) {
        *failure = m_db.failed(QStringLiteral("count its %1").arg(table), q);
        return std::nullopt;
    }
    return q.value(0).toLongLong();
}

QStringList SqlStore::stationsHolding(Failure *failure)
{
    QStringList holders;
    if (m_db.dialect().isFile) {
        qint64 pid = 0;
        QString why;
        if (m_holdsStationLock) {
            holders << QStringLiteral("a station of this process");
        } else if (holdStationLockAlone(m_db.target().database, &pid, &why)) {
            // Held alone until this store object goes: no station starts
            // on the store while it is brought up.
            m_holdsStationLock = true;
        } else if (pid > 0) {
            holders << QStringLiteral("a station on this PC (pid %1)").arg(pid);
        } else if (pid < 0) {
            holders << QStringLiteral("a station");
        } else {
            *failure = Failure::of(FailureKind::StoreUnreachable, m_db.failure(QStringLiteral("see whether a station holds it"), why));
        }
        return holders;
    }
    QSqlQuery q(m_db.database());
    // Alone for the transaction, or a station of this version holds it
    // shared; a station of version 1 held none, but its session is of a
    // member of the station's role.
    if (!run(q, QStringLiteral("SELECT pg_try_advisory_xact_lock(?, hashtext(current_schema()))"), {kStationLockClass}) ||
        !q.next()) {
        *failure = m_db.failed(QStringLiteral("see whether a station holds it"), q);
        return holders;
    }
    if (!run(q, QStringLiteral("SELECT a.pid, COALESCE(a.application_name, '') AS application, COALESCE(a.usename, '') AS "
                               "login, COALESCE(a.client_hostname, host(a.client_addr), '') AS client "
                               "FROM pg_stat_activity a WHERE a.datname = current_database() AND a.pid <> pg_backend_pid() "
                               "AND (a.pid IN (SELECT l.pid FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                               "WHERE d.datname = current_database() AND l.locktype = 'advisory' AND l.objsubid = 2 "
                               "AND l.classid = CAST(CAST(? AS INTEGER) AS OID) "
                               "AND l.objid = CAST(hashtext(current_schema()) AS OID)) "
                               "OR EXISTS (SELECT 1 FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.roleid "
                               "WHERE r.rolname = ? AND m.member = a.usesysid)) ORDER BY a.pid"),
             {kStationLockClass, QLatin1String(kStationRole)})) {
        *failure = m_db.failed(QStringLiteral("see whether a station holds it"), q);
        return holders;
    }
    const Row row(q);
    while (q.next()) {
        const QString application = row["application"].toString();
        const QString client = row["client"].toString();
        holders << QStringLiteral("%1 (pid %2 on the server, login %3, %4)")
                       .arg(application.isEmpty() ? QStringLiteral("a session") : application)
                       .arg(row["pid"].toLongLong())
                       .arg(row["login"].toString(),
                            client.isEmpty() ? QStringLiteral("on the server's own socket") : QStringLiteral("from ") + client);
    }
    return holders;
}

bool SqlStore::migrateUnits(SchemaMigration &migration)
{
    Failure &failure = migration.failure;
    QSqlDatabase db = m_db.database();
    if (m_db.dialect().hasRoles) {
        // Each month with units gets its partitions before they are copied.
        QSqlQuery months(db);
        if (!months.exec(QStringLiteral("SELECT DISTINCT substr(time, 1, 7) FROM units_v1"))) {
            failure = m_db.failed(QStringLiteral("read its units' months"), months);
            return false;
        }
        QStringList firstDays;
        while (months.next())
            firstDays << months.value(0).toString() + QStringLiteral("-01T00:00:00Z");
        months.finish();
        for (const QString &day : firstDays) {
            QSqlQuery q(db);
            if (!run(q, QStringLiteral("SELECT ensure_unit_partitions(?)"), {day})) {
                failure = m_db.failed(QStringLiteral("make the partitions of %1").arg(day.left(7)), q);
                return false;
            }
        }
    }
    // In time order, a batch at a time: a unit is a retest when a run before
    // it came or left with one of its serial numbers.
    std::set<QString> seen;
    // Below every ISO 8601 time, as text.
    QString lastTime = QStringLiteral("-");
    qint64 lastId = -1;
    for (bool more = true; more;) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!run(q, QStringLiteral("SELECT id, time, host, model, serial, result, failed_step, error, duration_ms, record "
                                   "FROM units_v1 WHERE time > ? OR (time = ? AND id > ?) ORDER BY time, id LIMIT 500"),
                 {lastTime, lastTime, lastId})) {
            failure = m_db.failed(QStringLiteral("read its units"), q);
            return false;
        }
        struct Old {
            qint64 id;
            UnitRecord record;
            QString recordText;
        };
        std::vector<Old> batch;
        const Row row(q);
        while (q.next()) {
            Old old{row["id"].toLongLong(), {}, row["record"].toString()};
            QString unreadable;
            std::optional<UnitRecord> record =
                UnitRecord::fromJson(QJsonDocument::fromJson(old.recordText.toUtf8()).object(), &unreadable);
            old.record = record ? *record : recordOfColumns(row);
            // The columns as the store kept them, whatever the record says.
            old.record.time = row["time"].toString();
            old.record.host = row["host"].toString();
            batch.push_back(std::move(old));
        }
        q.finish();
        more = batch.size() == 500;
        for (const Old &old : batch) {
            bool retest = false;
            for (const QString &serial : {old.record.serialBefore, old.record.serial})
                retest = retest || (!serial.isEmpty() && seen.count(serial));
            for (const QString &serial : {old.record.serialBefore, old.record.serial})
                if (!serial.isEmpty())
                    seen.insert(serial);
            if (!insertUnit(old.record, old.record.time, old.record.host, retest, old.recordText, &failure, old.id))
                return false;
            lastTime = old.record.time;
            lastId = old.id;
        }
    }
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("INSERT INTO unit_steps (unit_id, started_at, position, step, outcome, duration_ms, text) "
                               "SELECT s.unit_id, u.started_at, s.position, s.step, s.outcome, s.duration_ms, s.text "
                               "FROM unit_steps_v1 s JOIN units u ON u.id = s.unit_id"))) {
        failure = m_db.failed(QStringLiteral("copy its units' steps"), q);
        return false;
    }
    if (m_db.dialect().hasRoles &&
        !q.exec(QStringLiteral("SELECT setval('units_id_seq', COALESCE((SELECT MAX(id) FROM units), 0) + 1, false)"))) {
        failure = m_db.failed(QStringLiteral("set its units' next number"), q);
        return false;
    }
    // Every row there, or nothing changes.
    const std::optional<qint64> oldUnits = count(QStringLiteral("units_v1"), &failure);
    const std::optional<qint64> oldSteps = oldUnits ? count(QStringLiteral("unit_steps_v1"), &failure) : std::nullopt;
    const std::optional<qint64> units = oldSteps ? count(QStringLiteral("units"), &failure) : std::nullopt;
    const std::optional<qint64> steps = units ? count(QStringLiteral("unit_steps"), &failure) : std::nullopt;
    const std::optional<qint64> measurements = steps ? count(QStringLiteral("unit_measurements"), &failure) : std::nullopt;
    if (!measurements)
        return false;
    if (*units != *oldUnits || *steps != *oldSteps) {
        failure = Failure::of(FailureKind::StoreFailed,
                              m_db.failure(QStringLiteral("copy its units"),
                                           QStringLiteral("%1 of %2 units and %3 of %4 steps copied; nothing was changed")
                                               .arg(*units)
                                               .arg(*oldUnits)
                                               .arg(*steps)
                                               .arg(*oldSteps)));
        return false;
    }
    migration.units = *units;
    migration.steps = *steps;
    migration.measurements = *measurements;
    return runAll({QStringLiteral("DROP TABLE unit_steps_v1"), QStringLiteral("DROP TABLE units_v1")},
                  QStringLiteral("drop its version 1 units"), &failure);
}

SchemaMigration SqlStore::migrateSchema(const QString &plant)
{
    SchemaMigration migration;
    Failure &failure = migration.failure;
    if (const Failure unreached = reached(); unreached.failed()) {
        failure = unreached;
        return migration;
    }
    const SqlDialect &dialect = m_db.dialect();
    SqlTransaction transaction(m_db, &failure);
    if (!transaction)
        return migration;
    QSqlDatabase db = m_db.database();
    if (!db.tables().contains(QStringLiteral("schema_version"))) {
        failure = Failure::of(FailureKind::StoreNoSchema,
                              QStringLiteral("the store %1 has no schema yet (uvccap store init %1 makes it)").arg(name()));
        return migration;
    }
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT MAX(version) FROM schema_version")) || !q.next()) {
            failure = m_db.failed(QStringLiteral("read its schema version"), q);
            return migration;
        }
        migration.fromVersion = q.value(0).toInt();
    }
    if (migration.fromVersion == kSqlSchemaVersion) {
        migration.outcome = SchemaMigration::Current;
        return migration;
    }
    if (migration.fromVersion != 1 && migration.fromVersion != 2) {
        failure = Failure::of(FailureKind::StoreWrongVersion,
                              QStringLiteral("the store %1 has schema version %2; this uvccap migrates versions 1 and 2 to %3")
                                  .arg(name())
                                  .arg(migration.fromVersion)
                                  .arg(kSqlSchemaVersion));
        return migration;
    }
    migration.holders = stationsHolding(&failure);
    if (failure.failed())
        return migration;
    if (!migration.holders.isEmpty()) {
        migration.outcome = SchemaMigration::Held;
        failure = Failure::of(FailureKind::StoreBusy,
                              QStringLiteral("the store %1 is held by %2: stop the line's stations, then run uvccap store "
                                             "migrate %1 again; nothing was changed")
                                  .arg(name(), migration.holders.join(QStringLiteral(", "))));
        return migration;
    }
    if (!isPlantName(plant)) {
        failure = Failure::of(FailureKind::StoreTextInvalid, plantNameProblem(plant));
        return migration;
    }
    const StoreIdentity identity{plant, StoreRole::Plant};
    if (migration.fromVersion == 2) {
        if (!runAll(version2To3Statements(dialect, identity), QStringLiteral("bring its tables to version %1").arg(kSqlSchemaVersion),
                    &failure) ||
            !runAll({QStringLiteral("UPDATE schema_version SET version = %1").arg(kSqlSchemaVersion)},
                    QStringLiteral("set its schema version"), &failure))
            return migration;
        return migrated(migration, transaction);
    }
    // The unit tables are made anew (partitioned on PostgreSQL) and filled
    // from the old ones; the others keep their rows where they are, their
    // times retyped, the keys given the columns of their retirement.
    QStringList statements{QStringLiteral("ALTER TABLE units RENAME TO units_v1"),
                           QStringLiteral("ALTER TABLE unit_steps RENAME TO unit_steps_v1")};
    if (dialect.hasRoles)
        // The old tables' indexes and sequence free the names the new ones take.
        statements << QStringLiteral(
            "DO $$DECLARE r record; BEGIN "
            "FOR r IN SELECT c.relname FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
            "WHERE i.indrelid IN ('units_v1'::regclass, 'unit_steps_v1'::regclass) LOOP "
            "EXECUTE format('ALTER INDEX %I RENAME TO %I', r.relname, r.relname || '_v1'); END LOOP; "
            "IF pg_get_serial_sequence('units_v1', 'id') IS NOT NULL THEN "
            "EXECUTE format('ALTER SEQUENCE %s RENAME TO units_v1_id_seq', pg_get_serial_sequence('units_v1', 'id')); "
            "END IF; END$$");
    // A table made now is of version 2 already; the others' times are retyped.
    bool boardsMadeNow = false;
    for (const AddedTable &table : kAddedTables) {
        if (!db.tables().contains(QLatin1String(table.name))) {
            statements << table.statement(dialect);
            boardsMadeNow = boardsMadeNow || QLatin1String(table.name) == QLatin1String("unit_boards");
        }
    }
    statements << retypedTimes(dialect, "serials", {"given_at"})
               << retypedTimes(dialect, "hdcp_keys", {"claimed_at", "settled_at", "imported_at"});
    if (!boardsMadeNow)
        statements << retypedTimes(dialect, "unit_boards", {"bound_at"});
    statements << QStringLiteral("ALTER TABLE hdcp_keys ADD COLUMN retired TEXT CHECK (retired IN ('scrapped', 'voided'))")
               << QStringLiteral("ALTER TABLE hdcp_keys ADD COLUMN retired_why TEXT")
               << QStringLiteral("ALTER TABLE hdcp_keys ADD COLUMN retired_by TEXT")
               << QStringLiteral("ALTER TABLE hdcp_keys ADD COLUMN retired_at %1").arg(dialect.timeType);
    statements << storeSettingsStatements(identity) << plantKeyStatements(dialect, identity)
               << unitTableStatements(dialect, plantColumnOf(identity)) << viewStatements();
    if (dialect.hasRoles)
        statements << roleStatements(StoreRole::Plant) << QLatin1String(kEnsurePartitionsNow);
    if (!runAll(statements, QStringLiteral("bring its tables to version %1").arg(kSqlSchemaVersion), &failure) ||
        !migrateUnits(migration))
        return migration;
    // The version last, with a key of its own now.
    if (!runAll({QStringLiteral("DROP TABLE schema_version"),
                 QStringLiteral("CREATE TABLE schema_version (version INTEGER PRIMARY KEY)"),
                 QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)").arg(kSqlSchemaVersion)},
                QStringLiteral("set its schema version"), &failure))
        return migration;
    if (dialect.hasRoles &&
        !runAll({QStringLiteral("GRANT SELECT ON schema_version TO %1, %2").arg(QLatin1String(kStationRole), QLatin1String(kReaderRole))},
                QStringLiteral("grant its roles"), &failure))
        return migration;
    return migrated(migration, transaction);
}

// The rows a migration kept, counted in its transaction, and its commit.
SchemaMigration SqlStore::migrated(SchemaMigration &migration, SqlTransaction &transaction)
{
    Failure &failure = migration.failure;
    if (migration.fromVersion != 1) {
        // The unit tables kept their rows where they were.
        const std::optional<qint64> units = count(QStringLiteral("units"), &failure);
        const std::optional<qint64> steps = units ? count(QStringLiteral("unit_steps"), &failure) : std::nullopt;
        const std::optional<qint64> measurements = steps ? count(QStringLiteral("unit_measurements"), &failure) : std::nullopt;
        if (!measurements)
            return migration;
        migration.units = *units;
        migration.steps = *steps;
        migration.measurements = *measurements;
    }
    const std::optional<qint64> keys = count(QStringLiteral("hdcp_keys"), &failure);
    const std::optional<qint64> serials = keys ? count(QStringLiteral("serials"), &failure) : std::nullopt;
    const std::optional<qint64> boards = serials ? count(QStringLiteral("unit_boards"), &failure) : std::nullopt;
    if (!boards || !transaction.commit(&failure)) {
        // A commit whose answer was lost: whether it was done, only a new
        // look at the version says.
        if (failure.kind == FailureKind::StoreCommitUnknown)
            failure = failure.retold(failure.text + QStringLiteral("; run uvccap store migrate %1 again: it says whether "
                                                                   "the store is at version %2")
                                                        .arg(name())
                                                        .arg(kSqlSchemaVersion));
        return migration;
    }
    migration.keys = *keys;
    migration.serials = *serials;
    migration.boards = *boards;
    migration.outcome = SchemaMigration::Migrated;
    return migration;
}

// ---- From a folder store ------------------------------------------------------

bool SqlStore::ensurePartitionsOf(const QStringList &times, Failure *failure)
{
    if (!m_db.dialect().hasRoles)
        return true;
    std::set<QString> months;
    for (const QString &time : times)
        months.insert(time.left(7));
    for (const QString &month : months) {
        QSqlQuery q(m_db.database());
        if (!run(q, QStringLiteral("SELECT ensure_unit_partitions(?)"), {month + QStringLiteral("-01T00:00:00Z")})) {
            *failure = m_db.failed(QStringLiteral("make the partitions of %1").arg(month), q);
            return false;
        }
    }
    return true;
}

namespace {

// A folder store's files, read whole before the store is touched.
struct FolderContents {
    qint64 next = 0;
    QStringList given;                // the ledger's serial numbers, in order
    QStringList boardLines;           // the boards file's whole lines
    struct Key {
        QString name;
        QByteArray bytes;
        KeyState state = KeyState::Free;
        QString serial, host, claimedAt;
    };
    std::vector<Key> keys;
    std::vector<UnitRecord> records;  // in time order
    QStringList recordTexts;
};

// The whole lines of a file; a torn last line (a crash mid-write) is none.
std::optional<QStringList> wholeLines(const QString &path, QString *why)
{
    QFile file(path);
    if (!file.exists())
        return QStringList();
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QStringList lines;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (!line.endsWith('\n'))
            break;
        if (!line.trimmed().isEmpty())
            lines << QString::fromUtf8(line.chopped(1));
    }
    if (file.error() != QFileDevice::NoError) {
        *why = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return lines;
}

std::optional<FolderContents> readFolderStore(const StationPlan &plan, QString *why)
{
    FolderContents contents;
    const QString counter = plan.serial->counter;
    const std::optional<qint64> next = readSerialCounter(counter, why);
    if (!next)
        return std::nullopt;
    contents.next = *next;
    const std::optional<QStringList> given = wholeLines(FolderStore::ledgerOf(counter), why);
    const std::optional<QStringList> boards = given ? wholeLines(FolderStore::boardsOf(counter), why) : std::nullopt;
    if (!boards)
        return std::nullopt;
    contents.given = *given;
    contents.boardLines = *boards;
    if (!plan.hdcpKeys.isEmpty()) {
        const QDir folder(plan.hdcpKeys);
        QStringList problems;
        const auto take = [&](const QString &path, const QString &name, KeyState state) {
            QString problem;
            const std::optional<QByteArray> bytes = readHdcpKeyFile(path, &problem);
            if (!bytes) {
                problems << problem;
                return;
            }
            FolderContents::Key key{name, *bytes, state, {}, {}, {}};
            QFile binding(path + QStringLiteral(".serial"));
            if (state != KeyState::Free && binding.open(QIODevice::ReadOnly)) {
                const QJsonObject bound = QJsonDocument::fromJson(binding.readAll()).object();
                key.serial = bound.value(QStringLiteral("serial")).toString();
                key.host = bound.value(QStringLiteral("host")).toString();
                key.claimedAt = bound.value(QStringLiteral("claimed_at")).toString();
            }
            contents.keys.push_back(key);
        };
        for (const QString &name : waitingKeys(plan.hdcpKeys))
            take(folder.filePath(name), name, KeyState::Free);
        for (KeyState state : {KeyState::Claimed, KeyState::Used, KeyState::Failed}) {
            const QDir sub(folder.filePath(keyStateName(state)));
            for (const QString &name : sub.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name))
                if (!name.endsWith(QLatin1String(".serial")))
                    take(sub.filePath(name), name, state);
        }
        if (!problems.isEmpty()) {
            *why = problems.join(QStringLiteral("; "));
            return std::nullopt;
        }
    }
    // The record, and what waits to be added to it.
    const std::optional<QStringList> logged = wholeLines(plan.log, why);
    const std::optional<QStringList> unsent = logged ? wholeLines(plan.log + QStringLiteral(".unsent"), why) : std::nullopt;
    if (!unsent)
        return std::nullopt;
    QStringList texts = *logged;
    for (const QString &line : *unsent) {
        const QJsonObject kept = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString text =
            QString::fromUtf8(QJsonDocument(kept.value(QStringLiteral("record")).toObject()).toJson(QJsonDocument::Compact));
        if (!texts.contains(text))
            texts << text;
    }
    std::vector<std::pair<UnitRecord, QString>> runs;
    for (int i = 0; i < texts.size(); ++i) {
        QString unreadable;
        const std::optional<UnitRecord> record =
            UnitRecord::fromJson(QJsonDocument::fromJson(texts[i].toUtf8()).object(), &unreadable);
        if (!record) {
            *why = QStringLiteral("line %1 of the record %2 cannot be read: %3").arg(i + 1).arg(plan.log, unreadable);
            return std::nullopt;
        }
        runs.emplace_back(*record, texts[i]);
    }
    std::stable_sort(runs.begin(), runs.end(), [](const auto &a, const auto &b) {
        return QDateTime::fromString(a.first.time, Qt::ISODateWithMs) < QDateTime::fromString(b.first.time, Qt::ISODateWithMs);
    });
    for (auto &run : runs) {
        contents.records.push_back(run.first);
        contents.recordTexts << run.second;
    }
    return contents;
}

// A moved-aside name that is not there yet.
QString asideName(const QString &path)
{
    QString aside = path + QStringLiteral(".migrated");
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = path + QStringLiteral(".migrated-%1").arg(n);
    return aside;
}

} // namespace

FolderMigration SqlStore::importFolderStore(const StationPlan &plan)
{
    FolderMigration migration;
    Failure &failure = migration.failure;
    if (!plan.store.isEmpty() || !plan.serial || plan.serial->counter.isEmpty()) {
        failure = Failure::of(FailureKind::StoreTextInvalid,
                              QStringLiteral("the plan is no folder store's: it needs a \"serial\" with its \"counter\" and no "
                                             "\"store\""));
        return migration;
    }
    if (const Failure unusable = schemaCheck(); unusable.failed()) {
        failure = unusable;
        return migration;
    }
    const QString counter = plan.serial->counter;
    if (!QFileInfo::exists(counter) && QFileInfo::exists(counter + QStringLiteral(".migrated"))) {
        failure = Failure::of(FailureKind::StoreRefused,
                              QStringLiteral("the folder store's counter %1 was taken into a database store already (it is "
                                             "%1.migrated now); nothing was changed")
                                  .arg(counter));
        return migration;
    }
    // No station gives a number meanwhile: the counter's own lock, held
    // until its files are moved aside.
    QLockFile lock(counterLockPath(counter));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        Failure unread;
        const std::optional<CounterLockHolder> holder = counterLockHolder(counter, &unread);
        failure = Failure::of(FailureKind::StoreBusy,
                              QStringLiteral("the serial counter %1 is held by %2: stop the line's stations, then run uvccap "
                                             "store migrate again; nothing was changed")
                                  .arg(counter, holder ? holder->text() : QStringLiteral("a station")));
        return migration;
    }
    QString why;
    const std::optional<FolderContents> folder = readFolderStore(plan, &why);
    if (!folder) {
        failure = Failure::of(FailureKind::StoreFailed, QStringLiteral("the folder store cannot be read: %1; nothing was changed").arg(why));
        return migration;
    }
    SqlTransaction transaction(m_db, &failure);
    if (!transaction)
        return migration;
    for (const char *table : {"units", "hdcp_keys", "serial_counters", "serials"}) {
        const std::optional<qint64> rows = count(QLatin1String(table), &failure);
        if (!rows)
            return migration;
        if (*rows > 0) {
            failure = Failure::of(FailureKind::StoreRefused,
                                  QStringLiteral("the store %1 holds %2 already: a folder store goes into a store of its own, "
                                                 "made by uvccap store init; nothing was changed")
                                      .arg(name(), QLatin1String(table)));
            return migration;
        }
    }
    QSqlQuery q(m_db.database());
    const SerialPlan &serial = *plan.serial;
    const QString host = QSysInfo::machineHostName();
    const QString now = nowText();
    // Each serial number given: when and where its first run says, else now.
    std::map<QString, std::pair<QString, QString>> firstRun; // serial -> (time, host)
    for (const UnitRecord &record : folder->records)
        if (!record.serial.isEmpty())
            firstRun.emplace(record.serial, std::make_pair(record.time, record.host));
    if (!run(q, QStringLiteral("INSERT INTO serial_formats (prefix, width, first_number) VALUES (?, ?, 1)"),
             {serial.prefix, serial.width}) ||
        !run(q, QStringLiteral("INSERT INTO serial_counters (prefix, next_number) VALUES (?, ?)"), {serial.prefix, folder->next})) {
        failure = m_db.failed(QStringLiteral("take the serial counter"), q);
        return migration;
    }
    std::set<QString> given;
    for (const QString &text : folder->given) {
        if (!given.insert(text).second)
            continue;
        bool isNumber = false;
        const qint64 number = text.mid(serial.prefix.size()).toLongLong(&isNumber);
        const auto first = firstRun.find(text);
        if (!run(q, QStringLiteral("INSERT INTO serials (serial, prefix, number, host, given_at) VALUES (?, ?, ?, ?, ?)"),
                 {text, serial.prefix, isNumber ? number : qint64(0), first != firstRun.end() ? first->second.second : host,
                  first != firstRun.end() ? first->second.first : now})) {
            failure = m_db.failed(QStringLiteral("take serial number %1").arg(text), q);
            return migration;
        }
    }
    migration.serials = qint64(given.size());
    for (const QString &line : folder->boardLines) {
        const QJsonObject bound = QJsonDocument::fromJson(line.toUtf8()).object();
        if (!run(q, QStringLiteral("INSERT INTO unit_boards (serial, board, host, bound_at) VALUES (?, ?, ?, ?) "
                                   "ON CONFLICT (serial) DO NOTHING"),
                 {bound.value(QStringLiteral("serial")).toString(), bound.value(QStringLiteral("board")).toString(), host,
                  bound.value(QStringLiteral("bound_at")).toString()})) {
            failure = m_db.failed(QStringLiteral("take the boards"), q);
            return migration;
        }
        migration.boards += q.numRowsAffected() > 0 ? 1 : 0;
    }
    std::set<QString> hashes;
    for (const FolderContents::Key &key : folder->keys) {
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(key.bytes, QCryptographicHash::Sha256).toHex());
        if (!hashes.insert(sha).second) {
            failure = Failure::of(FailureKind::KeyUnusable,
                                  QStringLiteral("the key folder %1 holds the key %2 (%3) twice; nothing was changed")
                                      .arg(plan.hdcpKeys, key.name, sha.left(12)));
            return migration;
        }
        const bool bound = key.state != KeyState::Free;
        const QVariant none(QVariant::String);
        if (!run(q, QStringLiteral("INSERT INTO hdcp_keys (name, sha256, bytes, state, host, serial, claimed_at, imported_at) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                 {key.name, sha, key.bytes, QString(keyStateName(key.state)), bound ? QVariant(key.host) : none,
                  bound ? QVariant(key.serial) : none, bound && !key.claimedAt.isEmpty() ? QVariant(key.claimedAt) : none,
                  now})) {
            failure = m_db.failed(QStringLiteral("take the key %1").arg(key.name), q);
            return migration;
        }
        switch (key.state) {
        case KeyState::Free: ++migration.keys.free; break;
        case KeyState::Claimed: ++migration.keys.claimed; break;
        case KeyState::Used: ++migration.keys.used; break;
        case KeyState::Failed: ++migration.keys.failed; break;
        }
    }
    QStringList times;
    for (const UnitRecord &record : folder->records)
        times << QDateTime::fromString(record.time, Qt::ISODateWithMs).toUTC().toString(Qt::ISODateWithMs);
    if (!ensurePartitionsOf(times, &failure))
        return migration;
    std::set<QString> seen;
    for (std::size_t i = 0; i < folder->records.size(); ++i) {
        const UnitRecord &record = folder->records[i];
        bool retest = false;
        for (const QString &s : {record.serialBefore, record.serial})
            retest = retest || (!s.isEmpty() && seen.count(s));
        for (const QString &s : {record.serialBefore, record.serial})
            if (!s.isEmpty())
                seen.insert(s);
        if (!insertUnit(record, times[int(i)], record.host.isEmpty() ? host : record.host, retest,
                        folder->recordTexts[int(i)], &failure))
            return migration;
        migration.units += 1;
        migration.measurements += record.measurements ? qint64(record.measurements->size()) : 0;
    }
    // The folders aside first: a commit that fails puts them back, so the
    // counter and the keys are in one place only, whatever happens.
    const QString counterAside = asideName(counter);
    const QString keyFolder = QDir::cleanPath(plan.hdcpKeys);
    const QString keysAside = plan.hdcpKeys.isEmpty() ? QString() : asideName(keyFolder);
    if (!QFile::rename(counter, counterAside)) {
        failure = Failure::of(FailureKind::StoreFailed,
                              QStringLiteral("cannot move the counter %1 aside; nothing was changed").arg(counter));
        return migration;
    }
    if (!keysAside.isEmpty() && !QDir().rename(keyFolder, keysAside)) {
        QFile::rename(counterAside, counter);
        failure = Failure::of(FailureKind::StoreFailed,
                              QStringLiteral("cannot move the key folder %1 aside; nothing was changed").arg(plan.hdcpKeys));
        return migration;
    }
    if (!transaction.commit(&failure)) {
        if (failure.kind != FailureKind::StoreCommitUnknown) {
            QFile::rename(counterAside, counter);
            if (!keysAside.isEmpty())
                QDir().rename(keysAside, keyFolder);
            failure = failure.retold(failure.text + QStringLiteral("; nothing was changed"));
        } else {
            failure = failure.retold(failure.text + QStringLiteral("; the counter and the key folder are at %1 and %2: "
                                                                   "look in the store whether it took them")
                                                        .arg(counterAside, keysAside));
        }
        return migration;
    }
    migration.next = folder->next;
    migration.counterMovedTo = counterAside;
    migration.keysMovedTo = keysAside;
    migration.done = true;
    return migration;
}

} // namespace station
