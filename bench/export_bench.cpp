// Benchmark of `uvccap station export` on a PostgreSQL store of 1 000 000
// unit runs (records of the usual size, three measurements each, eight
// stations): the command's time and peak memory, jsonl and csv, its output
// thrown away. A program to run by hand (see README.md), not a test.
// PostgreSQL is a private cluster the program starts itself
// (tests/support/postgres_cluster.h).
#include "bench/bench_process.h"
#include "tests/support/postgres_cluster.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Builds a filled store for each requested size, runs the export on it once per format and prints
// one Markdown table row per size. main drives it all: it starts the cluster, creates a database,
// has the uvccap program lay out the tables, then lets withDatabase run the SQL of fillStatements.
// That order is needed, since the inserts rely on the tables being there. A failed step is
// reported on stderr and counted, the remaining sizes still run, and the count decides the exit
// status.
const char *const kUsage =
    "usage: uvccap-export-bench [--units N,N,...]\n"
    "`uvccap station export STORE --format jsonl|csv > /dev/null` on a private PostgreSQL store of\n"
    "each number of unit runs (default 1000000): its time, its peak memory and the lines it wrote.\n";

// On failure `why` gets the driver's message and the first 200 characters of the statement, enough
// to recognise it without printing a whole generated INSERT. On success `why` is left untouched.
bool exec(QSqlDatabase &db, const QString &sql, QString *why)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    *why = q.lastError().text() + QStringLiteral("\n  in: ") + sql.left(200);
    return false;
}

// Runs the statements in order on a connection of its own and stops at the first failure, with the
// reason in `why`. Each statement commits by itself, which CREATE DATABASE, DROP DATABASE and
// VACUUM need because PostgreSQL refuses them inside a transaction block.
bool withDatabase(PostgresCluster &pg, const QString &database, const QStringList &statements, QString *why)
{
    const QString connection = QStringLiteral("export-bench-") + database;
    bool ok = false;
    {
        // This handle lives in an inner block because removeDatabase needs every QSqlDatabase and
        // query on the connection to be gone first.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(pg.host());
        db.setPort(pg.port());
        db.setUserName(pg.user());
        db.setDatabaseName(database);
        ok = db.open();
        if (!ok)
            *why = db.lastError().text();
        // Once `ok` is false the && skips exec, so `why` keeps the first error, including that of
        // a failed open.
        for (const QString &sql : statements)
            ok = ok && exec(db, sql, why);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

// `units` runs: eight stations, a run every 30 s on each, the last one now;
// a record of about 1.8 KB with its steps and three measurements, which the
// export reads as a station wrote it.
QStringList fillStatements(qint64 units)
{
    const QString n = QString::number(units);
    // An SQL expression, not a finished record: the server evaluates it for each i. The integer
    // division gives eight consecutive runs the same time: with 1000000 units, i = 999993 to
    // 1000000 give 0 and start now, while i = 1 gives 124999 steps of 30 s, about 43 days back.
    // The volt value stays between 4.75 and 5.25, inside its limits of 4.5 and 5.5.
    const QString record =
        QStringLiteral("'{\"time\":\"' || to_char((now() - ((%1 - i) / 8) * interval '30 seconds') AT TIME ZONE 'UTC', "
                       "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') || '\",\"host\":\"pc-' || (i % 8) || '\",\"serial_before\":\"F-' || i || "
                       "'\",\"serial\":\"ST-' || lpad(i::text, 8, '0') || '\",\"result\":\"PASS\",\"duration_ms\":25000,"
                       "\"steps\":[{\"step\":\"connect\",\"outcome\":\"done\",\"duration_ms\":120},{\"step\":\"measure\","
                       "\"outcome\":\"done\",\"duration_ms\":900,\"text\":\"' || repeat('x', 1400) || '\"}],"
                       "\"measurements\":[{\"name\":\"volt\",\"value\":' || (5 + ((i % 101) - 50) / 200.0) || "
                       "',\"low\":4.5,\"high\":5.5,\"outcome\":\"pass\"},{\"name\":\"temp\",\"value\":' || (40 + i % 7) || "
                       "',\"outcome\":\"pass\"},{\"name\":\"ver\",\"value\":\"1.2\",\"expected\":\"1.2\",\"outcome\":\"pass\"}]}'")
            .arg(n);
    // The order matters. Inserting explicit ids does not advance the sequence, so setval moves it
    // to the last one; the measurements are then selected from the units already there, positions
    // 0 to 2 for each; VACUUM ANALYZE comes last to see all rows. now() is fixed within a
    // statement, so started_at matches the time inside the record.
    return {
        QStringLiteral("INSERT INTO units (id, started_at, ended_at, station, host, serial_before, serial, board, retest, "
                       "result, duration_ms, record) "
                       "SELECT i, now() - ((%1 - i) / 8) * interval '30 seconds', "
                       "now() - ((%1 - i) / 8) * interval '30 seconds' + interval '25 seconds', "
                       "'pc-' || (i % 8), 'pc-' || (i % 8), 'F-' || i, 'ST-' || lpad(i::text, 8, '0'), NULL, false, "
                       "'PASS', 25000, %2 FROM generate_series(1, %1) AS i")
            .arg(n, record),
        QStringLiteral("SELECT setval('units_id_seq', %1)").arg(n),
        QStringLiteral("INSERT INTO unit_measurements (unit_id, started_at, position, name, value, value_text, low, high, "
                       "expected, outcome) SELECT u.id, u.started_at, p, (ARRAY['volt', 'temp', 'ver'])[p + 1], "
                       "CASE p WHEN 0 THEN 5 WHEN 1 THEN 40 END, CASE p WHEN 2 THEN '1.2' END, CASE p WHEN 0 THEN 4.5 END, "
                       "CASE p WHEN 0 THEN 5.5 END, CASE p WHEN 2 THEN '1.2' END, 'pass' "
                       "FROM units u CROSS JOIN generate_series(0, 2) AS p"),
        QStringLiteral("VACUUM ANALYZE"),
    };
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<qint64> sizes{1000000};
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--units") && i + 1 < args.size()) {
            sizes.clear();
            // Text that is not a number converts to 0 and is raised to 1, so "5000,x" measures
            // 5000 runs and then 1.
            for (const QString &n : args[++i].split(QLatin1Char(',')))
                sizes.push_back(std::max<qint64>(1, n.toLongLong()));
        } else {
            // Also reached by --units as the last argument, with no value after it.
            std::fputs(kUsage, args[i] == QLatin1String("--help") ? stdout : stderr);
            return args[i] == QLatin1String("--help") ? 0 : 2;
        }
    }
    PostgresCluster pg(QStringLiteral("exportbench"));
    if (!pg.start()) {
        std::fprintf(stderr, "PostgreSQL: %s\n", qPrintable(pg.unavailable().isEmpty() ? pg.error() : pg.unavailable()));
        return 1;
    }
    const QString uvccap = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("uvccap"));
    std::printf("| runs | jsonl | its peak memory | csv | its peak memory |\n|---|---|---|---|---|\n");
    int failures = 0;
    for (const qint64 units : sizes) {
        const QString database = QStringLiteral("export_%1").arg(units);
        const QString store = QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(database, pg.host(), pg.user());
        QString why;
        int code = 0;
        // CREATE DATABASE goes through the cluster's own database, as the new one cannot be
        // connected to yet. When the init step fails `why` stays empty; the program's own stderr,
        // passed through by runTool, tells the reason.
        if (!withDatabase(pg, pg.database(), {QStringLiteral("CREATE DATABASE %1").arg(database)}, &why) ||
            !runTool(uvccap, {QStringLiteral("store"), QStringLiteral("init"), store},
                     QProcessEnvironment::systemEnvironment(), &code) ||
            !withDatabase(pg, database, fillStatements(units), &why)) {
            std::fprintf(stderr, "%lld runs: the store cannot be made: %s\n", units, qPrintable(why));
            ++failures;
            continue;
        }
        // Index 0 is jsonl and 1 is csv; the loop's order must match the columns of the table.
        Measured figures[2];
        int i = 0;
        for (const char *format : {"jsonl", "csv"}) {
            // Its output thrown away: the peak is the export's alone.
            figures[i] = measure(uvccap, {QStringLiteral("station"), QStringLiteral("export"), store,
                                          QStringLiteral("--format"), QLatin1String(format)},
                                 PeakFrom::Kernel, false);
            // A failed export still has its figures printed in the row; the stderr line and the
            // exit status mark it.
            if (!figures[i].ok) {
                std::fprintf(stderr, "%lld runs: the %s export failed\n", units, format);
                ++failures;
            }
            ++i;
        }
        std::printf("| %lld | %.2f s | %.0f MB | %.2f s | %.0f MB |\n", units, figures[0].seconds, figures[0].peakMb,
                    figures[1].seconds, figures[1].peakMb);
        std::fflush(stdout);
        // Dropped from another database, since PostgreSQL refuses to drop the one a session is
        // connected to. This frees the disk before the next size is filled; the result is ignored
        // because the figures are already printed.
        withDatabase(pg, pg.database(), {QStringLiteral("DROP DATABASE %1").arg(database)}, &why);
    }
    pg.stop();
    return failures ? 1 : 0;
}
