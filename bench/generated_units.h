// The rows of a store the benchmarks fill by generating them in the
// database. Header-only, shared by the benchmark programs.
#pragma once

#include <QString>

// The INSERT of `units` unit runs: eight stations, a run every 30 s on each,
// the last one now; one run in twenty a retest of the unit before it on its
// station, one in twenty-five failed, a record of about 1.8 KB. With `plant`,
// every row that plant's.
inline QString generatedUnitsSql(qint64 units, const QString &plant = QString())
{
    const bool ofPlant = !plant.isEmpty();
    return QStringLiteral(
               "INSERT INTO units (id, started_at, ended_at, station, host, model, simulated, serial_before, "
               "serial, board, retest, result, failed_step, failure_kind, error, duration_ms, record%2) "
               "SELECT i, now() - ((%1 - i) / 8) * interval '30 seconds', "
               "now() - ((%1 - i) / 8) * interval '30 seconds' + interval '25 seconds', "
               "'pc-' || (i % 8), 'pc-' || (i % 8), 'LX-40', false, "
               "'F-' || CASE WHEN i % 20 = 0 THEN i - 8 ELSE i END, "
               "'ST-' || lpad(CASE WHEN i % 20 = 0 THEN i - 8 ELSE i END::text, 8, '0'), NULL, i % 20 = 0, "
               "CASE WHEN i % 25 = 0 THEN 'FAIL' ELSE 'PASS' END, "
               "CASE WHEN i % 25 = 0 THEN 'measure' END, CASE WHEN i % 25 = 0 THEN 'out_of_limits' END, "
               "CASE WHEN i % 25 = 0 THEN 'volt out of limits' END, 25000 + (i % 997), "
               "'{\"unit\":' || i || ',\"filler\":\"' || repeat('x', 1750) || '\"}'%3 "
               "FROM generate_series(1, %1) AS i")
        .arg(QString::number(units), ofPlant ? QStringLiteral(", plant") : QString(),
             ofPlant ? QStringLiteral(", '%1'").arg(plant) : QString());
}
