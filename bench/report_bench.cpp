// Benchmark of `uvccap station report` on a PostgreSQL store of 10 000,
// 100 000 and 1 000 000 units (records of the usual size, three measurements
// each, eight stations): the command's time and peak memory, and the
// database's own time for the same statements, replayed with psql in the same
// run. A program to run by hand (see README.md), not a test. PostgreSQL is a
// private cluster the program starts itself (tests/support/postgres_cluster.h).
#include "bench/bench_process.h"
#include "bench/generated_units.h"
#include "bench/psql_replay.h"
#include "tests/support/postgres_cluster.h"

#include <QCoreApplication>
#include <QDir>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const kUsage =
    "usage: uvccap-report-bench [--units N,N,...] [--pages DIR] [--sqlite]\n"
    "`uvccap station report STORE --json`, and with --since one day, on a private PostgreSQL\n"
    "store of each number of units (default 10000,100000,1000000): its time and peak\n"
    "memory beside the database's own time for the same statements (psql, same run).\n"
    "With --pages, also `station report STORE --html DIR/report-N.html`: its time, peak\n"
    "memory and the page's size. With --sqlite, the same on a SQLite store instead.\n";

// Works only once main has constructed the QCoreApplication, since Qt takes the path from it. The
// uvccap under test is therefore the one lying beside this program, not one found through PATH.
QString binDir()
{
    return QCoreApplication::applicationDirPath();
}

// Runs one statement and returns a bool, so that callers can chain calls with && and stop at the
// first that fails. `why` is written on failure only; the SQL in it is cut to 200 characters
// because the filling statements are long.
bool exec(QSqlDatabase &db, const QString &sql, QString *why)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    *why = q.lastError().text() + QStringLiteral("\n  in: ") + sql.left(200);
    return false;
}

// A store of `units` unit runs: eight stations, a run every 30 s on each, the
// last one now; one run in twenty a retest of the unit before it on its
// station; each run with three measurements and a record of about 1.8 KB.
bool fill(PostgresCluster &pg, const QString &database, qint64 units, QString *why)
{
    // Qt keeps connections in a registry by name, so the name carries the database it belongs to.
    const QString connection = QStringLiteral("report-bench-") + database;
    // Declared outside the inner block so that the result outlives the connection. The block
    // itself makes `db` go out of scope before removeDatabase below; Qt warns and may leave
    // queries broken if a connection is removed while a QSqlDatabase still refers to it.
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(pg.host());
        db.setPort(pg.port());
        db.setUserName(pg.user());
        db.setDatabaseName(database);
        if (!db.open()) {
            *why = db.lastError().text();
        } else {
            const QString n = QString::number(units);
            // The order matters: the measurements are selected from `units`, so the units go in
            // first, and setval leaves the sequence at `units`, so the next id drawn is one
            // higher. PostgreSQL arrays start at 1, hence p + 1 for p from 0 to 2. The volt value
            // runs from 4.75 (id 101: 101 % 101 = 0) to 5.25 (id 100), inside its limits; the
            // outcome follows the unit's result, not the value. VACUUM cannot run inside a
            // transaction block, so the statements are not wrapped in one.
            ok = exec(db, generatedUnitsSql(units),
                      why) &&
                 exec(db, QStringLiteral("SELECT setval('units_id_seq', %1)").arg(n), why) &&
                 exec(db, QStringLiteral(
                              "INSERT INTO unit_measurements (unit_id, started_at, position, name, value, value_text, low, "
                              "high, expected, outcome) "
                              "SELECT u.id, u.started_at, p, (ARRAY['volt', 'temp', 'ver'])[p + 1], "
                              "CASE p WHEN 0 THEN 5 + ((u.id % 101) - 50) / 200.0 WHEN 1 THEN 40 + (u.id % 7) END, "
                              "CASE p WHEN 2 THEN '1.2' END, CASE p WHEN 0 THEN 4.5 END, CASE p WHEN 0 THEN 5.5 END, "
                              "CASE p WHEN 2 THEN '1.2' END, CASE WHEN p = 0 AND u.result = 'FAIL' THEN 'fail' ELSE 'pass' END "
                              "FROM units u CROSS JOIN generate_series(0, 2) AS p"),
                      why) &&
                 exec(db, QStringLiteral("VACUUM ANALYZE"), why);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

// The same store on SQLite, in the file `path` that `uvccap store init`
// made: the same runs, measurements and records, its times ISO 8601 texts
// in UTC as the store writes them.
bool fillSqlite(const QString &path, qint64 units, QString *why)
{
    // One fixed name serves each size in turn, because the connection is removed again before the
    // function returns.
    const QString connection = QStringLiteral("report-bench-sqlite");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        if (!db.open()) {
            *why = db.lastError().text();
        } else {
            const QString n = QString::number(units);
            // The division is between integers, so eight neighbouring ids share one start time and
            // each further eight lie 30 s earlier. With 10000 units and an offset of 0, ids 9993
            // to 10000 start now, id 9992 starts 30 s ago, and id 1 starts 9999 / 8 * 30 = 37470 s
            // ago, about 10.4 hours.
            const QString at = QStringLiteral("strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || ((%1 - i) / 8 * 30 - %2) || ' seconds')");
            // One transaction spares SQLite a sync to disk for each insert; a failure ends the
            // chain before COMMIT, and closing the connection rolls the rows back. A retest takes
            // the serial of id i - 8, which is on the same station: id 20 gets F-12, and both are
            // on pc-4. Since 8 is no multiple of 20, the unit retested is never itself a retest.
            // In this text arg() replaces a percent sign followed directly by a digit, so the
            // space in `i % 8` must stay. ANALYZE comes last, to give the query planner figures
            // for the full tables.
            ok = exec(db, QStringLiteral("BEGIN"), why) &&
                 exec(db, QStringLiteral(
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                              "INSERT INTO units (id, started_at, ended_at, station, host, model, simulated, serial_before, "
                              "serial, board, retest, result, failed_step, failure_kind, error, duration_ms, record) "
                              "SELECT i, %2, %3, 'pc-' || (i % 8), 'pc-' || (i % 8), 'LX-40', 0, "
                              "'F-' || CASE WHEN i % 20 = 0 THEN i - 8 ELSE i END, "
                              "'ST-' || substr('00000000' || CASE WHEN i % 20 = 0 THEN i - 8 ELSE i END, -8), NULL, "
                              "i % 20 = 0, CASE WHEN i % 25 = 0 THEN 'FAIL' ELSE 'PASS' END, "
                              "CASE WHEN i % 25 = 0 THEN 'measure' END, CASE WHEN i % 25 = 0 THEN 'out_of_limits' END, "
                              "CASE WHEN i % 25 = 0 THEN 'volt out of limits' END, 25000 + (i % 997), "
                              "'{\"unit\":' || i || ',\"filler\":\"' || replace(hex(zeroblob(875)), '00', 'xx') || '\"}' "
                              "FROM n")
                                  .arg(n, at.arg(n, QStringLiteral("0")), at.arg(n, QStringLiteral("25"))),
                      why) &&
                 exec(db, QStringLiteral(
                              "INSERT INTO unit_measurements (unit_id, started_at, position, name, value, value_text, low, "
                              "high, expected, outcome) "
                              "SELECT u.id, u.started_at, p.p, CASE p.p WHEN 0 THEN 'volt' WHEN 1 THEN 'temp' ELSE 'ver' END, "
                              "CASE p.p WHEN 0 THEN 5 + ((u.id % 101) - 50) / 200.0 WHEN 1 THEN 40 + (u.id % 7) END, "
                              "CASE p.p WHEN 2 THEN '1.2' END, CASE p.p WHEN 0 THEN 4.5 END, CASE p.p WHEN 0 THEN 5.5 END, "
                              "CASE p.p WHEN 2 THEN '1.2' END, "
                              "CASE WHEN p.p = 0 AND u.result = 'FAIL' THEN 'fail' ELSE 'pass' END "
                              "FROM units u CROSS JOIN (SELECT 0 AS p UNION ALL SELECT 1 UNION ALL SELECT 2) p"),
                      why) &&
                 exec(db, QStringLiteral("COMMIT"), why) && exec(db, QStringLiteral("ANALYZE"), why);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

// Connects to the cluster's own database, not to the one being measured: PostgreSQL refuses to
// drop the database a session is connected to, and a new one has to be created from an existing
// one.
bool adminExec(PostgresCluster &pg, const QString &sql, QString *why)
{
    const QString connection = QStringLiteral("report-bench-admin");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(pg.host());
        db.setPort(pg.port());
        db.setUserName(pg.user());
        db.setDatabaseName(pg.database());
        // The comma expression stores the connection error and then yields false, so both ways of
        // failing leave their text in `why`.
        ok = db.open() ? exec(db, sql, why) : (*why = db.lastError().text(), false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

// The report on a SQLite store of each size: its time and peak memory, with
// --since one day and with --html (SQLite has no server whose own time
// could be told apart).
int sqliteTable(const std::vector<qint64> &sizes)
{
    const QString uvccap = QDir(binDir()).filePath(QStringLiteral("uvccap"));
    std::printf("| units | report | peak memory | --since 1 day | its peak | --html | its peak |\n"
                "|---|---|---|---|---|---|---|\n");
    // A failure does not end the run: it is counted, the next size is still tried, and the count
    // decides the exit code.
    int failures = 0;
    for (const qint64 units : sizes) {
        // Made anew for each size and deleted with its contents at the end of the iteration, also
        // on `continue`, so the stores do not add up on disk.
        QTemporaryDir dir;
        const QString store = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("line.db"));
        QString why;
        int code = 0;
        // `store init` has to come first: fillSqlite only inserts, into tables it expects to find.
        if (!runTool(uvccap, {QStringLiteral("store"), QStringLiteral("init"), store},
                     QProcessEnvironment::systemEnvironment(), &code) ||
            !fillSqlite(dir.filePath(QStringLiteral("line.db")), units, &why)) {
            std::fprintf(stderr, "%lld units: the SQLite store cannot be made: %s\n", units, qPrintable(why));
            ++failures;
            continue;
        }
        // Taken after the fill. A day holds about 86400 / 30 * 8 = 23040 runs, so the 10000-unit
        // store, some 10.4 hours long, falls wholly inside it, while the 100000-unit one spans
        // about 4.3 days and is really cut.
        const QString since = QDateTime::currentDateTimeUtc().addDays(-1).toString(Qt::ISODateWithMs);
        const QStringList whole{QStringLiteral("station"), QStringLiteral("report"), store, QStringLiteral("--json")};
        const QStringList oneDay = whole + QStringList{QStringLiteral("--since"), since};
        const QStringList page{QStringLiteral("station"), QStringLiteral("report"), store, QStringLiteral("--html"),
                               dir.filePath(QStringLiteral("report.html"))};
        // Indexed in the order of the loop's list: the whole report, the one-day report, the page.
        // The row printed below relies on that order.
        Measured figures[3];
        int i = 0;
        for (const QStringList &args : {whole, oneDay, page}) {
            measure(uvccap, args); // warm: the file in the page cache
            figures[i] = measure(uvccap, args);
            // Only the whole report is checked against the number of units: the one-day report may
            // rightly count fewer runs, and the page run is asked for HTML, not JSON.
            if (!figures[i].ok ||
                (i == 0 && QJsonDocument::fromJson(figures[i].out).object().value(QStringLiteral("runs")).toDouble() !=
                               double(units))) {
                std::fprintf(stderr, "%lld units: the report failed or miscounted:\n%s\n", units,
                             figures[i].out.constData());
                ++failures;
            }
            ++i;
        }
        std::printf("| %lld | %.2f s | %.0f MB | %.2f s | %.0f MB | %.2f s | %.0f MB |\n", units, figures[0].seconds,
                    figures[0].peakMb, figures[1].seconds, figures[1].peakMb, figures[2].seconds, figures[2].peakMb);
        // Stdout is block-buffered when it goes to a file or a pipe; flushing shows each row as
        // soon as its size is done.
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}

} // namespace

// Reads the options, then either hands over to sqliteTable or starts the cluster and takes each
// size through the same steps: create, fill, measure, replay, drop. Returns 0 when all went well,
// 1 when something failed and 2 for wrong arguments.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<qint64> sizes{10000, 100000, 1000000};
    const QStringList args = app.arguments();
    QString pages;
    bool sqlite = false;
    for (int i = 1; i < args.size(); ++i) {
        // An option that needs a value but stands last does not match here and ends in the usage
        // text with exit code 2.
        if (args[i] == QLatin1String("--pages") && i + 1 < args.size()) {
            pages = QDir(args[++i]).absolutePath();
            if (!QDir().mkpath(pages)) {
                std::fprintf(stderr, "cannot make %s\n", qPrintable(pages));
                return 1;
            }
        } else if (args[i] == QLatin1String("--sqlite")) {
            sqlite = true;
        } else if (args[i] == QLatin1String("--units") && i + 1 < args.size()) {
            // The given list replaces the default sizes. Text that is no number converts to 0 and
            // is raised to 1, as negative numbers are: `500,x,-3` gives 500, 1 and 1.
            sizes.clear();
            for (const QString &n : args[++i].split(QLatin1Char(',')))
                sizes.push_back(std::max<qint64>(1, n.toLongLong()));
        } else {
            std::fputs(kUsage, args[i] == QLatin1String("--help") ? stdout : stderr);
            return args[i] == QLatin1String("--help") ? 0 : 2;
        }
    }
    // Decided before the cluster is made, so a SQLite run needs no PostgreSQL.
    if (sqlite)
        return sqliteTable(sizes);
    PostgresCluster pg(QStringLiteral("bench"));
    if (!pg.start()) {
        std::fprintf(stderr, "PostgreSQL: %s\n", qPrintable(pg.unavailable().isEmpty() ? pg.error() : pg.unavailable()));
        return 1;
    }
    const QString uvccap = QDir(binDir()).filePath(QStringLiteral("uvccap"));
    std::printf("| units | report | peak memory | psql, same SQL | ratio | --since 1 day | its peak | psql |\n"
                "|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    QStringList pageRows;
    for (const qint64 units : sizes) {
        // Made of letters, an underscore and the digits of a positive number, so it can stand
        // unquoted in the CREATE, ALTER and DROP statements below.
        const QString database = QStringLiteral("report_%1").arg(units);
        const QString store = QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(database, pg.host(), pg.user());
        QString why;
        int code = 0;
        // Logging is switched on last. A setting made with ALTER DATABASE holds for sessions
        // opened afterwards, so the filling statements stay out of the log, while the report's
        // connections log each statement with its duration; 0 means no lower limit.
        if (!adminExec(pg, QStringLiteral("CREATE DATABASE %1").arg(database), &why) ||
            !runTool(uvccap, {QStringLiteral("store"), QStringLiteral("init"), store},
                     QProcessEnvironment::systemEnvironment(), &code) ||
            !fill(pg, database, units, &why) ||
            !adminExec(pg, QStringLiteral("ALTER DATABASE %1 SET log_min_duration_statement = 0").arg(database), &why)) {
            std::fprintf(stderr, "%lld units: the store cannot be made: %s\n", units, qPrintable(why));
            ++failures;
            continue;
        }
        const QString since =
            QDateTime::currentDateTimeUtc().addDays(-1).toString(Qt::ISODateWithMs);
        // The first index is 0 for the whole report and 1 for --since; the second is seconds, peak
        // MB and psql seconds. Zeroed because a failed run skips its assignments and the row is
        // printed all the same.
        double figures[2][3] = {};
        for (int withSince = 0; withSince < 2; ++withSince) {
            QStringList reportArgs{QStringLiteral("station"), QStringLiteral("report"), store, QStringLiteral("--json")};
            if (withSince)
                reportArgs << QStringLiteral("--since") << since;
            measure(uvccap, reportArgs); // warm: the table in the server's cache, as on a line's server
            // The end of the log after the warming run and before the measured one, so that only
            // the measured run's statements are replayed.
            const qint64 offset = QFileInfo(pg.logFile()).size();
            const Measured run = measure(uvccap, reportArgs);
            const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
            if (!run.ok || (!withSince && doc.value(QStringLiteral("runs")).toDouble() != double(units))) {
                std::fprintf(stderr, "%lld units: the report failed or miscounted:\n%s\n", units, run.out.constData());
                ++failures;
                continue;
            }
            // The log is read in full before the replay starts, as the arguments are evaluated
            // first. The replay's own statements go to the same database and may be logged too,
            // but the next pass takes a fresh offset behind them. A replay that fails gives 0
            // here.
            const std::optional<double> db = psqlSeconds(pg, database, loggedStatements(pg.logFile(), offset));
            figures[withSince][0] = run.seconds;
            figures[withSince][1] = run.peakMb;
            figures[withSince][2] = db.value_or(0);
        }
        // The ratio is the report's time over psql's: 1.20 s against 0.80 s gives 1.50. Without a
        // replay time it is printed as 0.00 instead of dividing by zero.
        std::printf("| %lld | %.2f s | %.0f MB | %.2f s | %.2f | %.2f s | %.0f MB | %.2f s |\n", units, figures[0][0],
                    figures[0][1], figures[0][2], figures[0][2] > 0 ? figures[0][0] / figures[0][2] : 0.0,
                    figures[1][0], figures[1][1], figures[1][2]);
        std::fflush(stdout);
        if (!pages.isEmpty()) {
            const QString page = QDir(pages).filePath(QStringLiteral("report-%1.html").arg(units));
            const QStringList pageArgs{QStringLiteral("station"), QStringLiteral("report"), store, QStringLiteral("--html"), page};
            measure(uvccap, pageArgs);
            const Measured run = measure(uvccap, pageArgs);
            if (!run.ok) {
                std::fprintf(stderr, "%lld units: the page was not written:\n%s\n", units, run.out.constData());
                ++failures;
            } else {
                // Kept until all sizes are done, because a row of another shape printed now would
                // break up the main table.
                pageRows << QStringLiteral("| %1 | %2 s | %3 MB | %4 bytes |")
                                .arg(units)
                                .arg(run.seconds, 0, 'f', 2)
                                .arg(run.peakMb, 0, 'f', 0)
                                .arg(QFileInfo(page).size());
            }
        }
        // Frees the disk space before the next size. By now the filling connection is removed and
        // the report and psql processes have ended, which matters because PostgreSQL will not drop
        // a database with open sessions. An error here is not counted as a failure, since the
        // figures are already printed.
        QString dropped;
        adminExec(pg, QStringLiteral("DROP DATABASE %1").arg(database), &dropped);
    }
    pg.stop();
    if (!pageRows.isEmpty())
        std::printf("\n| units | --html | peak memory | page |\n|---|---|---|---|\n%s\n",
                    qPrintable(pageRows.join(QLatin1Char('\n'))));
    return failures ? 1 : 0;
}
