// A line's store of schema version 1, as uvccap made and filled it before
// version 2: its statements, kept here as they were, and the rows its
// station calls wrote (serial numbers, keys in each state, a board, unit runs
// with their steps). For the suites that bring such a store up.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <vector>

namespace version1 {

// Version 1's schema; on PostgreSQL with its roles too.
inline QStringList schemaStatements(bool postgres)
{
    // In SQLite an INTEGER PRIMARY KEY column fills itself from the row id, while PostgreSQL needs
    // BIGSERIAL, which also creates a sequence. For units that sequence is units_id_seq, the name
    // that the grants below and the end of make() rely on.
    const QString id = postgres ? QStringLiteral("BIGSERIAL PRIMARY KEY") : QStringLiteral("INTEGER PRIMARY KEY");
    const QString blob = postgres ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
    const QString real = postgres ? QStringLiteral("DOUBLE PRECISION") : QStringLiteral("REAL");
    // Order matters here: units comes before unit_steps, which references it, and an index comes
    // after its table. The two-argument arg() calls fill %1 and %2 by position, so %2 is the blob
    // type in hdcp_keys but the floating-point type in units. The CHECK on state limits a key to
    // four states, and UNIQUE on sha256 refuses the same key bytes twice.
    QStringList statements{
        QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
        QStringLiteral("INSERT INTO schema_version (version) VALUES (1)"),
        QStringLiteral("CREATE TABLE serial_counters (prefix TEXT PRIMARY KEY, next_number BIGINT NOT NULL)"),
        QStringLiteral("CREATE TABLE serial_formats (prefix TEXT PRIMARY KEY, width INTEGER NOT NULL, "
                       "first_number BIGINT NOT NULL)"),
        QStringLiteral("CREATE TABLE unit_boards (serial TEXT PRIMARY KEY, board TEXT NOT NULL, host TEXT NOT NULL, "
                       "bound_at TEXT NOT NULL)"),
        QStringLiteral("CREATE TABLE serials (serial TEXT PRIMARY KEY, prefix TEXT NOT NULL, number BIGINT NOT NULL, "
                       "host TEXT NOT NULL, given_at TEXT NOT NULL)"),
        QStringLiteral("CREATE INDEX serials_given_at ON serials (given_at)"),
        QStringLiteral("CREATE TABLE hdcp_keys (id %1, name TEXT NOT NULL, sha256 TEXT NOT NULL UNIQUE, "
                       "bytes %2 NOT NULL, state TEXT NOT NULL DEFAULT 'free' "
                       "CHECK (state IN ('free', 'claimed', 'used', 'failed')), host TEXT, serial TEXT, "
                       "claimed_at TEXT, settled_at TEXT, imported_at TEXT NOT NULL)")
            .arg(id, blob),
        QStringLiteral("CREATE INDEX hdcp_keys_state ON hdcp_keys (state, id)"),
        QStringLiteral("CREATE INDEX hdcp_keys_serial ON hdcp_keys (serial)"),
        QStringLiteral("CREATE TABLE units (id %1, time TEXT NOT NULL, host TEXT NOT NULL, model TEXT, serial TEXT, "
                       "result TEXT NOT NULL, failed_step TEXT, error TEXT, duration_ms %2, record TEXT NOT NULL)")
            .arg(id, real),
        QStringLiteral("CREATE INDEX units_time ON units (time)"),
        QStringLiteral("CREATE TABLE unit_steps (unit_id BIGINT NOT NULL REFERENCES units (id), position INTEGER NOT NULL, "
                       "step TEXT NOT NULL, outcome TEXT NOT NULL, duration_ms %1, text TEXT, "
                       "PRIMARY KEY (unit_id, position))")
            .arg(real),
    };
    // SQLite has no roles or grants, so its schema ends with the tables and indexes.
    if (!postgres)
        return statements;
    // Roles belong to the whole PostgreSQL server, not to one database, so they may remain from
    // another store. CREATE ROLE has no IF NOT EXISTS, hence the lookup in pg_roles first. A
    // single arg() replaces both places where %1 stands.
    for (const char *role : {"uvccap_station", "uvccap_reader"})
        statements << QStringLiteral("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') THEN "
                                     "CREATE ROLE %1 NOLOGIN; END IF; END$$")
                          .arg(QLatin1String(role));
    // These come after the tables and roles they name. Neither role may select the bytes column of
    // hdcp_keys: the column grant leaves it out, and the table-wide SELECT is revoked before it. A
    // station gets bytes through claimed_key_bytes, which runs with its owner's rights and returns
    // a row only when hash and serial match a key in state claimed. PostgreSQL lets PUBLIC execute
    // a new function, so that is revoked before the station's grant. The function is built with
    // format() because its search_path must name the schema current at creation.
    statements
        << QStringLiteral("REVOKE ALL ON schema_version, serial_counters, serial_formats, serials, unit_boards, hdcp_keys, "
                          "units, unit_steps FROM PUBLIC")
        << QStringLiteral("DO $$BEGIN EXECUTE format('CREATE OR REPLACE FUNCTION claimed_key_bytes(key_sha256 TEXT, "
                          "unit_serial TEXT) RETURNS SETOF BYTEA LANGUAGE sql STABLE SECURITY DEFINER SET search_path = "
                          "%I, pg_temp AS $f$SELECT bytes FROM hdcp_keys WHERE sha256 = key_sha256 AND serial = "
                          "unit_serial AND state = ''claimed''$f$', current_schema()); END$$")
        << QStringLiteral("REVOKE ALL ON FUNCTION claimed_key_bytes(TEXT, TEXT) FROM PUBLIC")
        << QStringLiteral("GRANT EXECUTE ON FUNCTION claimed_key_bytes(TEXT, TEXT) TO uvccap_station")
        << QStringLiteral("GRANT SELECT ON schema_version TO uvccap_station, uvccap_reader")
        << QStringLiteral("GRANT SELECT, INSERT, UPDATE ON serial_counters, serials TO uvccap_station")
        << QStringLiteral("GRANT SELECT, INSERT ON serial_formats, unit_boards TO uvccap_station")
        << QStringLiteral("GRANT SELECT, INSERT ON units, unit_steps TO uvccap_station")
        << QStringLiteral("GRANT USAGE ON SEQUENCE units_id_seq TO uvccap_station")
        << QStringLiteral("REVOKE SELECT ON hdcp_keys FROM uvccap_station, uvccap_reader")
        << QStringLiteral("GRANT SELECT (id, name, sha256, state, host, serial, claimed_at, settled_at, imported_at) ON "
                          "hdcp_keys TO uvccap_station, uvccap_reader")
        << QStringLiteral("GRANT UPDATE (state, host, serial, claimed_at, settled_at) ON hdcp_keys TO uvccap_station")
        << QStringLiteral("GRANT SELECT ON serial_counters, serial_formats, serials, unit_boards, units, unit_steps TO "
                          "uvccap_reader");
    return statements;
}

// The unit runs of the fixture, oldest first, as their record lines: a unit
// that failed its measurements and passed its retest (by the serial it left
// with), one whose key was refused on the last millisecond of January, one
// that failed before its serial step, and a line from before records kept
// the serial at connect, the measurements and the station.
inline std::vector<QJsonObject> records()
{
    // Shared by the records whose two steps both went through; the record that stops at connect
    // takes just the first element.
    const QJsonArray steps{QJsonObject{{"step", "connect"}, {"outcome", "done"}, {"duration_ms", 10.0}},
                           QJsonObject{{"step", "measure"}, {"outcome", "done"}, {"duration_ms", 20.0}}};
    // A copy, so replacing its second step leaves the shared array as it was.
    QJsonArray failedSteps = steps;
    // The text names the measurement that is out of limits in the first record, and is the one
    // step text that reaches unit_steps.
    failedSteps[1] = QJsonObject{{"step", "measure"}, {"outcome", "failed"}, {"duration_ms", 20.0}, {"text", "rx.scan"}};
    // make() numbers these 1 to 5 in the order written, so moving one changes its unit id. Which
    // keys are present differs on purpose between records: a reader must cope with no station, no
    // measurements, a null serial, and no failed_step or error on a PASS. The third and fourth
    // records lie 501 ms apart on either side of the month's end, so a filter by month has to
    // separate them.
    return {
        {{"time", "2027-01-02T08:00:00.000Z"}, {"host", "pc-1"}, {"station", "fixture-a"}, {"tool_version", "1.0"},
         {"model", "LX-40"}, {"unit", 1}, {"simulated", false}, {"scan", QJsonObject{{"label", "Board ID"}, {"value", "AB-1"}}},
         {"serial_before", "FAC-1"}, {"serial", "LN0001"}, {"steps", failedSteps},
         {"measurements", QJsonArray{QJsonObject{{"name", "rx.v_freq_hz"}, {"value", 60.0}, {"low", 59.5}, {"high", 60.5},
                                                 {"outcome", "pass"}},
                                     QJsonObject{{"name", "rx.scan"}, {"value", "interlace"}, {"expected", "progressive"},
                                                 {"outcome", "fail"}}}},
         {"result", "FAIL"}, {"failed_step", "measure"}, {"error", "out of limits: rx.scan"},
         {"failure", QJsonObject{{"kind", "out_of_limits"}, {"names", QJsonArray{"rx.scan"}}}}, {"duration_ms", 1200.0}},
        {{"time", "2027-01-02T09:00:00.000Z"}, {"host", "pc-2"}, {"station", "fixture-b"}, {"tool_version", "1.0"},
         {"model", "LX-40"}, {"unit", 1}, {"serial_before", "LN0001"}, {"serial", "LN0001"}, {"steps", steps},
         {"measurements", QJsonArray{QJsonObject{{"name", "rx.v_freq_hz"}, {"value", 60.1}, {"low", 59.5}, {"high", 60.5},
                                                 {"outcome", "pass"}},
                                     QJsonObject{{"name", "rx.scan"}, {"value", "progressive"}, {"expected", "progressive"},
                                                 {"outcome", "pass"}}}},
         {"result", "PASS"}, {"duration_ms", 1000.0}},
        {{"time", "2027-01-31T23:59:59.999Z"}, {"host", "pc-1"}, {"tool_version", "1.0"}, {"model", "LX-40"}, {"unit", 2},
         {"serial_before", "FAC-3"}, {"serial", "LN0002"}, {"steps", steps}, {"result", "FAIL"}, {"failed_step", "hdcp_key"},
         {"error", "the key's burn failed"}, {"failure", QJsonObject{{"kind", "key_refused"}}}, {"duration_ms", 1500.0}},
        {{"time", "2027-02-01T00:00:00.500Z"}, {"host", "pc-2"}, {"tool_version", "1.0"}, {"model", "LX-40"}, {"unit", 2},
         {"serial_before", "FAC-4"}, {"serial", QJsonValue::Null}, {"steps", QJsonArray{steps[0]}}, {"result", "FAIL"},
         {"failed_step", "connect"}, {"error", "no unit answered"}, {"failure", QJsonObject{{"kind", "no_unit"}}},
         {"duration_ms", 400.0}},
        {{"time", "2027-02-01T10:00:00.000Z"}, {"host", "pc-1"}, {"model", "LX-40"}, {"unit", 3}, {"serial", "LN0003"},
         {"steps", steps}, {"result", "PASS"}, {"duration_ms", 900.0}},
    };
}

// The same n gives the same bytes on each call, so a suite can work out what a stored key should
// hold. Key 1 is the 14 characters of the prefix, the digit 1 and 280 times 'b', 295 bytes in
// total.
inline QByteArray keyBytes(int n)
{
    return QByteArray("version-1 key ") + QByteArray::number(n) + QByteArray(280, char('a' + n));
}

// Gives 64 lowercase hex digits, the form in which make() fills the sha256 column.
inline QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Makes and fills the store on `db` (open, empty) as version 1's calls did;
// empty, or the database's reason.
inline QString make(QSqlDatabase db, bool postgres)
{
    // Runs one statement and returns an empty string on success, otherwise the statement followed
    // by the driver's error, so a failing suite shows which SQL was refused. Callers stop at the
    // first text that is not empty.
    const auto run = [&db](const QString &sql, const QVariantList &values = {}) -> QString {
        QSqlQuery q(db);
        if (values.isEmpty()) // DDL is not prepared
            return q.exec(sql) ? QString() : sql + QStringLiteral(": ") + q.lastError().text();
        if (!q.prepare(sql))
            return sql + QStringLiteral(": ") + q.lastError().text();
        // Placeholders are bound by position from 0, so a caller's values must stand in the order
        // of its column list.
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values[i]);
        return q.exec() ? QString() : sql + QStringLiteral(": ") + q.lastError().text();
    };
    // Keeps PostgreSQL's notices out of the test output for this session. The result is ignored,
    // since the store does not depend on it.
    if (postgres)
        run(QStringLiteral("SET client_min_messages TO WARNING"));
    // The tables are created without IF NOT EXISTS, so a second call on the same store returns an
    // error here. No transaction is opened in this function: what ran before a failure is not
    // rolled back by it.
    for (const QString &sql : schemaStatements(postgres))
        if (const QString why = run(sql); !why.isEmpty())
            return why;
    // These inserts name no columns, so their values follow the order in CREATE TABLE. The rows
    // agree with each other and with records(): numbers 1 to 3 are given, so next_number is 4, and
    // width 4 writes number 1 as LN0001. Board AB-1 is the value scanned in the first record.
    QStringList rows{
        QStringLiteral("INSERT INTO serial_formats VALUES ('LN', 4, 1)"),
        QStringLiteral("INSERT INTO serial_counters VALUES ('LN', 4)"),
        QStringLiteral("INSERT INTO serials VALUES ('LN0001', 'LN', 1, 'pc-1', '2027-01-02T08:00:00.400Z')"),
        QStringLiteral("INSERT INTO serials VALUES ('LN0002', 'LN', 2, 'pc-1', '2027-01-31T23:59:59.999Z')"),
        QStringLiteral("INSERT INTO serials VALUES ('LN0003', 'LN', 3, 'pc-1', '2027-02-01T10:00:00.300Z')"),
        QStringLiteral("INSERT INTO unit_boards VALUES ('LN0001', 'AB-1', 'pc-1', '2027-01-02T08:00:00.500Z')"),
    };
    for (const QString &sql : rows)
        if (const QString why = run(sql); !why.isEmpty())
            return why;
    // Used, failed, still claimed (a station stopped in the burn), free.
    const QVariant none(QVariant::String);
    // Each row holds name, state, host, serial, claimed_at and settled_at, the order the insert
    // below expects. The failed key is claimed in January and settled in February.
    const QList<QVariantList> keys{
        {"key-1.bin", "used", "pc-1", "LN0001", "2027-01-02T08:00:00.600Z", "2027-01-02T08:00:00.900Z"},
        {"key-2.bin", "failed", "pc-1", "LN0002", "2027-01-31T23:59:59.999Z", "2027-02-01T00:00:00.100Z"},
        {"key-3.bin", "claimed", "pc-1", "LN0003", "2027-02-01T10:00:00.400Z", none},
        {"key-4.bin", "free", none, none, none, none},
    };
    // Keys count from 1 while the list counts from 0, so key-1.bin holds keyBytes(1). No id is
    // given, and the database numbers the rows itself.
    for (int n = 0; n < keys.size(); ++n) {
        const QByteArray bytes = keyBytes(n + 1);
        QVariantList values{keys[n][0], sha256Hex(bytes), bytes};
        // mid(1) drops the name, already in place, and appends the other five values one by one.
        // With imported_at that makes 3 + 5 + 1 = 9 values for the nine placeholders.
        values << keys[n].mid(1) << QStringLiteral("2027-01-01T07:00:00.000Z");
        if (const QString why = run(QStringLiteral("INSERT INTO hdcp_keys (name, sha256, bytes, state, host, serial, "
                                                   "claimed_at, settled_at, imported_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                                    values);
            !why.isEmpty())
            return why;
    }
    // Unit ids are set here rather than by the database, because the step rows below need them.
    int id = 0;
    for (const QJsonObject &record : records()) {
        ++id;
        const bool passed = record.value("result").toString() == QLatin1String("PASS");
        // toString() gives an empty string for a JSON null, as in the fourth record, and the
        // insert turns that into an SQL NULL. Likewise failed_step and error are NULL for a unit
        // that passed.
        const QString serial = record.value("serial").toString();
        // The unit's row must exist before its steps, which reference it. The whole record is also
        // kept as compact JSON, with its keys in QJsonObject's sorted order and not as written in
        // records().
        if (const QString why = run(QStringLiteral("INSERT INTO units (id, time, host, model, serial, result, failed_step, "
                                                   "error, duration_ms, record) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                                    {id, record.value("time").toString(), record.value("host").toString(),
                                     record.value("model").toString(), serial.isEmpty() ? none : QVariant(serial),
                                     record.value("result").toString(),
                                     passed ? none : QVariant(record.value("failed_step").toString()),
                                     passed ? none : QVariant(record.value("error").toString()),
                                     record.value("duration_ms").toDouble(),
                                     QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact))});
            !why.isEmpty())
            return why;
        const QJsonArray steps = record.value("steps").toArray();
        // Positions start at 0 for each unit and form the primary key together with unit_id.
        for (int i = 0; i < steps.size(); ++i) {
            const QJsonObject step = steps[i].toObject();
            // A step without text gives an empty string here and is stored as NULL.
            const QString text = step.value("text").toString();
            if (const QString why = run(QStringLiteral("INSERT INTO unit_steps (unit_id, position, step, outcome, "
                                                       "duration_ms, text) VALUES (?, ?, ?, ?, ?, ?)"),
                                        {id, i, step.value("step").toString(), step.value("outcome").toString(),
                                         step.value("duration_ms").toDouble(), text.isEmpty() ? none : QVariant(text)});
                !why.isEmpty())
                return why;
        }
    }
    // Inserting explicit ids does not advance a PostgreSQL sequence, so the next unit stored
    // without an id would get 1 and collide. After the five records id is 5, and setval makes the
    // next one 6. hdcp_keys needs no such step, as its ids came from its own sequence. SQLite goes
    // on from the highest id by itself.
    if (postgres)
        return run(QStringLiteral("SELECT setval('units_id_seq', %1)").arg(id));
    return QString();
}

} // namespace version1
