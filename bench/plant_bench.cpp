// Benchmark of a plant and its headquarters, each a private PostgreSQL
// cluster on this machine (tests/support/postgres_cluster.h): how long a
// unit recorded at the plant takes to be at headquarters while 64 stations'
// store calls run at the plant, what the publication costs the plant's p99 of
// a unit, and the headquarters report over four plants' rows beside the
// database's own time for the same statements. A program to run by hand (see
// README.md), not a test.
#include "core/station/sql_store.h"
#include "core/station/store.h"
#include "core/station/unit_record.h"

#include "bench/bench_process.h"
#include "bench/psql_replay.h"
#include "bench/generated_units.h"
#include "bench/store_calls.h"
#include "tests/support/postgres_cluster.h"
#include "tools/program_line.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>

#include <sys/resource.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const kUsage =
    "usage: uvccap-plant-bench [--stations N] [--calls N] [--rounds N] [--poll-ms N]\n"
    "                          [--units N,N,...] [--only-lag] [--only-report]\n"
    "A plant cluster (wal_level = logical) and a headquarters cluster, private, on this\n"
    "machine. The plant part: --stations threads (default 64), each a station with its own\n"
    "store and connection, make --calls units each (default 50) through the store's calls,\n"
    "--rounds times (default 12) on a published plant database and, alternating, on one\n"
    "without a publication; the time from each unit's record at the plant to its row at\n"
    "headquarters (polled every --poll-ms, default 2), p50 and p99, and the plant's p99 of\n"
    "a unit with and without the publication. The report part: four plants of each number\n"
    "of units of --units (default 1000000) generated at headquarters, then `uvccap station\n"
    "report HQ --json` beside the database's own time for the same statements.\n"
    "--only-lag and --only-report run one part alone.\n";

using Clock = std::chrono::steady_clock;

QString uvccap() { return QCoreApplication::applicationDirPath() + QStringLiteral("/uvccap"); }

QString storeText(const PostgresCluster &pg, const QString &database)
{
    return QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(database, pg.host(), pg.user());
}

// `uvccap ARGS` to its end; false with its output kept in `why`.
bool uvccapOk(const QStringList &args, QString *why)
{
    QByteArray out;
    int code = -1;
    if (runTool(uvccap(), args, QProcessEnvironment::systemEnvironment(), &code, &out))
        return true;
    *why = QStringLiteral("uvccap %1 failed (exit %2): %3").arg(args.join(QLatin1Char(' '))).arg(code).arg(QString::fromUtf8(out));
    return false;
}

// One connection to `database` for the calling thread, closed and removed
// when it goes out of scope.
class Connection {
public:
    Connection(const PostgresCluster &pg, const QString &database, const QString &name) : m_name(name)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
        db.setHostName(pg.host());
        db.setPort(pg.port());
        db.setUserName(pg.user());
        db.setDatabaseName(database);
        if (!db.open())
            m_error = db.lastError().text();
    }
    ~Connection()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }
    bool exec(const QString &sql, QString *why) const
    {
        QSqlQuery q(db());
        if (q.exec(sql))
            return true;
        *why = q.lastError().text() + QStringLiteral("\n  in: ") + sql.left(200);
        return false;
    }
    // The first column of the first row of `sql`; nullopt when it failed.
    std::optional<qint64> number(const QString &sql, QString *why) const
    {
        QSqlQuery q(db());
        if (!q.exec(sql) || !q.next()) {
            *why = q.lastError().text() + QStringLiteral("\n  in: ") + sql.left(200);
            return std::nullopt;
        }
        return q.value(0).toLongLong();
    }

private:
    QString m_name;
    QString m_error;
};

bool adminExec(const PostgresCluster &pg, const QString &sql, QString *why)
{
    Connection admin(pg, pg.database(), QStringLiteral("plant-bench-admin"));
    if (!admin.ok()) {
        *why = admin.error();
        return false;
    }
    return admin.exec(sql, why);
}

// ---- The plant part ------------------------------------------------------

// What one station thread did: each unit's calls in all (ms), and when each
// unit's recordUnit returned, by its serial.
struct StationUnits {
    std::vector<double> unitMs;
    std::vector<std::pair<QString, Clock::time_point>> recorded;
    QString error;
};

// The calls of the many-station store benchmark for `units` new units: each
// unit's time in all and when its record was committed.
void stationUnits(const QString &text, const station::SerialPlan &serial, int station, int units, StationUnits *out)
{
    out->error = stationCalls(text, serial, station, units, [out](const UnitCalls &u) {
        out->unitMs.push_back(u.unitMs);
        out->recorded.emplace_back(u.serial, u.recorded);
    });
}

// Headquarters' units of `plant` as they appear: every few ms the rows of an
// id above the highest one below which every id has been seen (ids are given
// by the plant's sequence, so they come without gaps unless a transaction
// failed; a gap only makes the query return more), each new serial noted
// with the time it was first seen.
struct Watcher {
    std::map<QString, Clock::time_point> seen;
    std::vector<double> pollMs; // time between the starts of two polls
    std::atomic<std::size_t> count{0}; // seen's size, for the thread that waits
    std::atomic<bool> failed{false};
    QString error;
};

void watch(const PostgresCluster &hq, const QString &database, const QString &plant, int pollMs,
           const std::atomic<bool> *stop, Watcher *out)
{
    Connection c(hq, database, QStringLiteral("plant-bench-watch"));
    if (!c.ok()) {
        out->error = c.error();
        out->failed = true;
        return;
    }
    QSqlQuery q(c.db());
    QString why;
    const std::optional<qint64> start =
        c.number(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM units WHERE plant = '%1'").arg(plant), &why);
    if (!start) {
        out->error = why;
        out->failed = true;
        return;
    }
    qint64 contiguous = *start;
    std::vector<qint64> above; // ids seen above `contiguous`
    q.prepare(QStringLiteral("SELECT id, serial FROM units WHERE plant = ? AND id > ?"));
    Clock::time_point last{};
    while (!stop->load()) {
        const Clock::time_point polled = Clock::now();
        if (last != Clock::time_point{})
            out->pollMs.push_back(std::chrono::duration<double, std::milli>(polled - last).count());
        last = polled;
        q.bindValue(0, plant);
        q.bindValue(1, contiguous);
        if (!q.exec()) {
            out->error = q.lastError().text();
            out->failed = true;
            return;
        }
        const Clock::time_point now = Clock::now();
        while (q.next()) {
            const qint64 id = q.value(0).toLongLong();
            if (std::find(above.begin(), above.end(), id) != above.end())
                continue;
            above.push_back(id);
            out->seen.emplace(q.value(1).toString(), now);
        }
        out->count = out->seen.size();
        q.finish();
        std::sort(above.begin(), above.end());
        std::size_t run = 0;
        while (run < above.size() && above[run] == contiguous + 1) {
            ++contiguous;
            ++run;
        }
        above.erase(above.begin(), above.begin() + std::ptrdiff_t(run));
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

// A plant database of the bench: made by `uvccap store init --plant`, with a
// key for each unit it will make.
bool makePlantDatabase(const PostgresCluster &pg, const QString &database, const QString &plant, int keys, quint32 salt,
                       QString *why)
{
    if (database != pg.database() && !adminExec(pg, QStringLiteral("CREATE DATABASE %1").arg(database), why))
        return false;
    const QString text = storeText(pg, database);
    if (!uvccapOk({QStringLiteral("--quiet"), QStringLiteral("store"), QStringLiteral("init"), text,
                   QStringLiteral("--plant"), plant},
                  why))
        return false;
    station::Failure error;
    std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(text, false, &error);
    if (!store) {
        *why = error.text;
        return false;
    }
    std::vector<station::KeyFileBytes> files;
    for (int i = 0; i < keys; ++i)
        files.push_back({QStringLiteral("key%1.bin").arg(i, 6, 10, QLatin1Char('0')), keyBytes(i, salt)});
    const station::KeyImport imported = store->importKeys(files);
    if (imported.outcome != station::KeyImport::Imported) {
        *why = QStringLiteral("keys import into %1: %2").arg(database, imported.failure.text);
        return false;
    }
    return true;
}

// Waits until the subscription's first copy is done and `keys` keys are at
// headquarters; false with the reason after two minutes.
bool initialCopyDone(const PostgresCluster &hq, const QString &database, const QString &plant, int keys, QString *why)
{
    Connection c(hq, database, QStringLiteral("plant-bench-sync"));
    if (!c.ok()) {
        *why = c.error();
        return false;
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 120000) {
        const std::optional<qint64> pending =
            c.number(QStringLiteral("SELECT COUNT(*) FROM pg_subscription_rel WHERE srsubstate <> 'r'"), why);
        const std::optional<qint64> arrived =
            c.number(QStringLiteral("SELECT COUNT(*) FROM hdcp_keys WHERE plant = '%1'").arg(plant), why);
        if (!pending || !arrived)
            return false;
        if (*pending == 0 && *arrived == keys)
            return true;
        QThread::msleep(50);
    }
    *why = QStringLiteral("the subscription's first copy did not finish in 120 s (pg_subscription_rel, hdcp_keys at "
                          "headquarters)");
    return false;
}

struct RoundFigures {
    std::vector<double> unitMs;
    std::vector<double> lagMs;
    int notArrived = 0;
    double seconds = 0;
    double pollMedianMs = 0;
    QString error;
};

// One round on the plant database `database`: the stations' calls while the
// watcher polls headquarters; when `arriving`, every unit must reach it.
RoundFigures stationRound(const PostgresCluster &plantPg, const QString &database, const PostgresCluster &hq,
                          const QString &hqDatabase, const QString &plant, bool arriving, int stations, int calls,
                          int pollMs)
{
    RoundFigures f;
    station::SerialPlan serial;
    serial.prefix = QStringLiteral("PB-");
    serial.width = 8;
    const QString text = storeText(plantPg, database);
    std::atomic<bool> stop{false};
    Watcher watcher;
    std::thread watching(watch, std::cref(hq), hqDatabase, plant, pollMs, &stop, &watcher);
    // The watcher has read where headquarters stands before a unit is made.
    QThread::msleep(100);
    std::vector<StationUnits> done(static_cast<std::size_t>(stations));
    f.seconds = allStations(stations, [&](int i) { stationUnits(text, serial, i, calls, &done[std::size_t(i)]); });
    std::vector<std::pair<QString, Clock::time_point>> recorded;
    for (const StationUnits &s : done) {
        if (!s.error.isEmpty() && f.error.isEmpty())
            f.error = QStringLiteral("a station stopped: ") + s.error;
        f.unitMs.insert(f.unitMs.end(), s.unitMs.begin(), s.unitMs.end());
        recorded.insert(recorded.end(), s.recorded.begin(), s.recorded.end());
    }
    if (arriving) {
        // Every unit at headquarters, or a minute after the last one: a
        // subscription that stopped is a failure, never a short lag.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 60000 && !watcher.failed && watcher.count < recorded.size())
            QThread::msleep(20);
    } else {
        QThread::msleep(200);
    }
    stop = true;
    watching.join();
    if (!watcher.error.isEmpty() && f.error.isEmpty())
        f.error = QStringLiteral("the watcher at headquarters: ") + watcher.error;
    if (arriving) {
        for (const auto &[serialText, committed] : recorded) {
            const auto found = watcher.seen.find(serialText);
            if (found == watcher.seen.end())
                ++f.notArrived;
            else
                f.lagMs.push_back(std::chrono::duration<double, std::milli>(found->second - committed).count());
        }
    } else if (!watcher.seen.empty() && f.error.isEmpty()) {
        f.error = QStringLiteral("%1 units of the unpublished database reached headquarters").arg(watcher.seen.size());
    }
    f.pollMedianMs = percentile(watcher.pollMs, 0.5);
    return f;
}

int plantPart(int stations, int calls, int rounds, int pollMs)
{
    const QString plant = QStringLiteral("north");
    PostgresCluster plantPg(QStringLiteral("plant"));
    plantPg.setSettings({QStringLiteral("wal_level = logical")});
    PostgresCluster hq(QStringLiteral("hq"));
    for (PostgresCluster *pg : {&plantPg, &hq}) {
        if (!pg->start()) {
            std::fprintf(stderr, "uvccap-plant-bench: PostgreSQL: %s\n",
                         qPrintable(pg->unavailable().isEmpty() ? pg->error() : pg->unavailable()));
            return 1;
        }
    }
    // Headquarters' server stands for one on another machine: here it takes
    // the CPU the plant leaves (its processes, forked from the postmaster,
    // inherit its niceness), so that what the plant pays is its own side of
    // the publication, the WAL sender's decoding.
    {
        QFile pidFile(hq.folder() + QStringLiteral("/data/postmaster.pid"));
        bool ok = false;
        const int pid = pidFile.open(QIODevice::ReadOnly) ? QString::fromLatin1(pidFile.readLine()).trimmed().toInt(&ok) : 0;
        if (!ok || ::setpriority(PRIO_PROCESS, id_t(pid), 19) != 0)
            std::fprintf(stderr, "uvccap-plant-bench: headquarters' server keeps its priority\n");
    }
    const int keys = stations * calls * rounds;
    const QString published = plantPg.database(), alone = QStringLiteral("plant_alone");
    QString why;
    if (!makePlantDatabase(plantPg, published, plant, keys, 1, &why) ||
        !makePlantDatabase(plantPg, alone, plant, keys, 2, &why) ||
        !uvccapOk({QStringLiteral("--quiet"), QStringLiteral("store"), QStringLiteral("publish"), storeText(plantPg, published)},
                  &why) ||
        !uvccapOk({QStringLiteral("--quiet"), QStringLiteral("store"), QStringLiteral("init"), storeText(hq, hq.database()),
                   QStringLiteral("--headquarters")},
                  &why) ||
        !uvccapOk({QStringLiteral("--quiet"), QStringLiteral("store"), QStringLiteral("subscribe"), storeText(hq, hq.database()),
                   QStringLiteral("--plant"), plant, QStringLiteral("--from"), storeText(plantPg, published)},
                  &why) ||
        !initialCopyDone(hq, hq.database(), plant, keys, &why)) {
        std::fprintf(stderr, "uvccap-plant-bench: the plant and headquarters cannot be set up: %s\n", qPrintable(why));
        return 1;
    }
    std::printf("== A plant and its headquarters: %d stations x %d units a round, %d rounds each way, alternating; "
                "ms ==\n",
                stations, calls, rounds);
    std::printf("| round | plant database | units/s | a unit's calls p50 / p99 | lag to headquarters p50 / p99 / max | "
                "not arrived | poll every |\n|---|---|---|---|---|---|---|\n");
    std::vector<double> withUnit, withoutUnit, lags, p99With, p99Without, pairRatios, pairP50Ratios;
    int notArrived = 0, failures = 0;
    for (int round = 0; round < rounds; ++round) {
        double p99Of[2] = {0, 0}, p50Of[2] = {0, 0}; // without, with the publication
        // Which goes first alternates, so that neither always follows the
        // other's checkpoints and vacuum.
        for (int k = 0; k < 2; ++k) {
            const bool publishing = (round % 2 == 0) == (k == 0);
            const RoundFigures f = stationRound(plantPg, publishing ? published : alone, hq, hq.database(), plant,
                                                publishing, stations, calls, pollMs);
            if (!f.error.isEmpty()) {
                std::printf("| %d | %s | failed: %s |\n", round + 1, publishing ? "published" : "no publication",
                            qPrintable(f.error));
                ++failures;
                continue;
            }
            (publishing ? withUnit : withoutUnit).insert((publishing ? withUnit : withoutUnit).end(), f.unitMs.begin(),
                                                         f.unitMs.end());
            (publishing ? p99With : p99Without).push_back(percentile(f.unitMs, 0.99));
            p99Of[publishing ? 1 : 0] = percentile(f.unitMs, 0.99);
            p50Of[publishing ? 1 : 0] = percentile(f.unitMs, 0.5);
            lags.insert(lags.end(), f.lagMs.begin(), f.lagMs.end());
            notArrived += f.notArrived;
            const QString lag = publishing ? QStringLiteral("%1 / %2 / %3")
                                                 .arg(percentile(f.lagMs, 0.5), 0, 'f', 1)
                                                 .arg(percentile(f.lagMs, 0.99), 0, 'f', 1)
                                                 .arg(percentile(f.lagMs, 1.0), 0, 'f', 1)
                                           : QStringLiteral("—");
            std::printf("| %d | %s | %.0f | %.2f / %.2f | %s | %s | %.1f ms |\n", round + 1,
                        publishing ? "published" : "no publication", double(f.unitMs.size()) / f.seconds,
                        percentile(f.unitMs, 0.5), percentile(f.unitMs, 0.99), qPrintable(lag),
                        publishing ? qPrintable(QString::number(f.notArrived)) : "—", f.pollMedianMs);
            std::fflush(stdout);
        }
        // The two halves of a round ran side by side in time: their ratio
        // sees less of the machine's other load than the pooled one.
        if (p99Of[0] > 0 && p99Of[1] > 0) {
            pairRatios.push_back(p99Of[1] / p99Of[0]);
            pairP50Ratios.push_back(p50Of[1] / p50Of[0]);
        }
    }
    if (withUnit.empty() || withoutUnit.empty()) {
        std::fprintf(stderr, "uvccap-plant-bench: no round finished on %s\n",
                     withUnit.empty() ? "the published database" : "the database without a publication");
        return 1;
    }
    const double lag99 = percentile(lags, 0.99), ratio = percentile(withUnit, 0.99) / percentile(withoutUnit, 0.99);
    std::printf("\nall rounds: lag p50 %.1f ms, p99 %.1f ms (goal: p99 under 5000 ms: %s); %d units not at headquarters\n",
                percentile(lags, 0.5), lag99, lag99 < 5000 && notArrived == 0 ? "met" : "NOT met", notArrived);
    std::printf("a unit's p99 at the plant over all rounds: %.2f ms published, %.2f ms without a publication: ratio %.3f "
                "(goal: at most 1.10: %s); the median of the rounds' p99s: %.2f ms and %.2f ms, ratio %.3f\n",
                percentile(withUnit, 0.99), percentile(withoutUnit, 0.99), ratio, ratio <= 1.10 ? "met" : "NOT met",
                percentile(p99With, 0.5), percentile(p99Without, 0.5),
                percentile(p99With, 0.5) / percentile(p99Without, 0.5));
    QStringList pairs;
    for (const double r : pairRatios)
        pairs << QString::number(r, 'f', 2);
    const double pairMedian = percentile(pairRatios, 0.5);
    std::printf("each round's p99 published over its p99 without: %s; median %.3f (at most 1.10: %s); the same of the "
                "p50s: median %.3f\n",
                qPrintable(pairs.join(QStringLiteral(", "))), pairMedian, pairMedian <= 1.10 ? "met" : "NOT met",
                percentile(pairP50Ratios, 0.5));
    std::fflush(stdout);
    // Headquarters first: its subscription's worker holds the plant's slot.
    hq.stop();
    plantPg.stop();
    return failures || notArrived ? 1 : 0;
}

// ---- The report part -----------------------------------------------------

QString peakText(const Measured &m)
{
    return m.peakMb > 0 ? QStringLiteral("%1 MB").arg(m.peakMb, 0, 'f', 0) : QStringLiteral("unknown (no /usr/bin/time)");
}

const char *const kPlants[] = {"plant-a", "plant-b", "plant-c", "plant-d"};

// Each plant's `units` runs at headquarters, as that plant's subscription
// would have brought them: eight stations, a run every 30 s on each up to
// now, one in twenty a retest, one in twenty-five failed, three measurements
// a run and a record of about 1.8 KB; then VACUUM ANALYZE.
bool fillHeadquarters(const Connection &c, qint64 units, QString *why)
{
    // Subscribing makes this month's and the next's partitions; older rows
    // go to the default one, as they would at a headquarters.
    if (!c.exec(QStringLiteral("SELECT ensure_unit_partitions(now())"), why))
        return false;
    for (const char *plant : kPlants) {
        if (!c.exec(generatedUnitsSql(units, QLatin1String(plant)), why))
            return false;
    }
    return c.exec(QStringLiteral(
                      "INSERT INTO unit_measurements (unit_id, started_at, position, name, value, value_text, low, "
                      "high, expected, outcome, plant) "
                      "SELECT u.id, u.started_at, p, (ARRAY['volt', 'temp', 'ver'])[p + 1], "
                      "CASE p WHEN 0 THEN 5 + ((u.id % 101) - 50) / 200.0 WHEN 1 THEN 40 + (u.id % 7) END, "
                      "CASE p WHEN 2 THEN '1.2' END, CASE p WHEN 0 THEN 4.5 END, CASE p WHEN 0 THEN 5.5 END, "
                      "CASE p WHEN 2 THEN '1.2' END, CASE WHEN p = 0 AND u.result = 'FAIL' THEN 'fail' ELSE 'pass' END, "
                      "u.plant FROM units u CROSS JOIN generate_series(0, 2) AS p"),
                  why) &&
           c.exec(QStringLiteral("VACUUM ANALYZE"), why);
}

double freeGb(const QString &folder)
{
    struct statvfs s {};
    if (::statvfs(QFile::encodeName(folder).constData(), &s) != 0)
        return 0;
    return double(s.f_bavail) * double(s.f_frsize) / 1e9;
}

int reportPart(const std::vector<qint64> &sizes)
{
    const int plants = int(std::size(kPlants));
    PostgresCluster hq(QStringLiteral("hq"));
    // A smaller WAL between checkpoints: the generated rows would otherwise
    // keep a gigabyte of it on a shared disk.
    hq.setSettings({QStringLiteral("max_wal_size = '256MB'")});
    if (!hq.start()) {
        std::fprintf(stderr, "uvccap-plant-bench: PostgreSQL: %s\n",
                     qPrintable(hq.unavailable().isEmpty() ? hq.error() : hq.unavailable()));
        return 1;
    }
    std::printf("\n== `uvccap station report HQ --json` over %d plants at headquarters ==\n", plants);
    std::printf("| units a plant | units in all | fill | on disk | report | peak memory | psql, same SQL | ratio | goal |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    for (const qint64 units : sizes) {
        // About 3 KB a unit with its measurements and indexes, and room for
        // the WAL: refused before the disk is filled for everyone.
        const double needGb = double(units) * plants * 3.2e-6 + 1.0, haveGb = freeGb(hq.folder());
        if (haveGb < needGb) {
            std::printf("| %lld | %lld | not run: about %.1f GB needed, %.1f GB free at %s |\n", units, units * plants,
                        needGb, haveGb, qPrintable(hq.folder()));
            ++failures;
            continue;
        }
        const QString database = QStringLiteral("hq_%1").arg(units);
        const QString text = storeText(hq, database);
        QString why;
        QElapsedTimer filling;
        filling.start();
        bool made = adminExec(hq, QStringLiteral("CREATE DATABASE %1").arg(database), &why) &&
                    uvccapOk({QStringLiteral("--quiet"), QStringLiteral("store"), QStringLiteral("init"), text,
                              QStringLiteral("--headquarters")},
                             &why);
        std::optional<qint64> bytes;
        if (made) {
            Connection c(hq, database, QStringLiteral("plant-bench-fill"));
            made = c.ok() ? fillHeadquarters(c, units, &why) : (why = c.error(), false);
            if (made)
                bytes = c.number(QStringLiteral("SELECT pg_database_size(current_database())"), &why);
            made = made && bytes && adminExec(hq, QStringLiteral("ALTER DATABASE %1 SET log_min_duration_statement = 0").arg(database), &why);
        }
        const double fillSeconds = double(filling.nsecsElapsed()) / 1e9;
        if (!made) {
            std::printf("| %lld | %lld | headquarters cannot be filled: %s |\n", units, units * plants, qPrintable(why));
            ++failures;
            adminExec(hq, QStringLiteral("DROP DATABASE IF EXISTS %1").arg(database), &why);
            continue;
        }
        const QStringList args{QStringLiteral("station"), QStringLiteral("report"), text, QStringLiteral("--json")};
        // GNU time's peak: after the plant part this process's pages would
        // outweigh the report's own in a forked child's.
        measure(uvccap(), args, PeakFrom::GnuTime); // warm: the tables in the server's cache, as at a headquarters' server
        const qint64 offset = QFileInfo(hq.logFile()).size();
        const Measured run = measure(uvccap(), args, PeakFrom::GnuTime);
        const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
        QStringList miscounted;
        if (doc.value(QStringLiteral("runs")).toDouble() != double(units * plants))
            miscounted << QStringLiteral("runs %1").arg(doc.value(QStringLiteral("runs")).toDouble());
        const QJsonArray perPlant = doc.value(QStringLiteral("plants")).toArray();
        if (perPlant.size() != plants)
            miscounted << QStringLiteral("%1 plants").arg(perPlant.size());
        for (const QJsonValue &p : perPlant) {
            if (p.toObject().value(QStringLiteral("runs")).toDouble() != double(units))
                miscounted << QStringLiteral("%1: runs %2")
                                  .arg(p.toObject().value(QStringLiteral("plant")).toString())
                                  .arg(p.toObject().value(QStringLiteral("runs")).toDouble());
        }
        if (!run.ok || !miscounted.isEmpty()) {
            std::printf("| %lld | %lld | the report failed or miscounted (%s): %s |\n", units, units * plants,
                        qPrintable(miscounted.join(QStringLiteral(", "))), run.out.left(400).constData());
            ++failures;
        } else {
            const std::optional<double> own = psqlSeconds(hq, database, loggedStatements(hq.logFile(), offset));
            if (!own || *own <= 0) {
                std::printf("| %lld | %lld | %.0f s | %.2f GB | %.2f s | %s | the replay in psql failed | |\n", units,
                            units * plants, fillSeconds, double(*bytes) / 1e9, run.seconds, qPrintable(peakText(run)));
                ++failures;
            } else {
                const double ratio = run.seconds / *own;
                std::printf("| %lld | %lld | %.0f s | %.2f GB | %.2f s | %s | %.2f s | %.2f | at most 1.3: %s |\n", units,
                            units * plants, fillSeconds, double(*bytes) / 1e9, run.seconds, qPrintable(peakText(run)), *own, ratio,
                            ratio <= 1.3 ? "met" : "NOT met");
            }
        }
        std::fflush(stdout);
        adminExec(hq, QStringLiteral("DROP DATABASE %1").arg(database), &why);
    }
    hq.stop();
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    using program_line::Value;
    const program_line::Line line = program_line::read(
        argc, argv, "uvccap-plant-bench", kUsage,
        {{"--stations", Value::Number}, {"--calls", Value::Number}, {"--rounds", Value::Number},
         {"--poll-ms", Value::Number}, {"--units", Value::Text}, {"--only-lag", Value::None},
         {"--only-report", Value::None}},
        0, 0);
    if (line.done())
        return line.exitCode;
    if (line.has("--only-lag") && line.has("--only-report")) {
        std::fprintf(stderr, "uvccap-plant-bench: --only-lag and --only-report exclude each other\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const int stations = std::stoi(line.value("--stations", "64"));
    if (stations < 1 || stations > 90) {
        // The plant's server takes 100 connections: the stations, the
        // subscription's sender and this program's own.
        std::fprintf(stderr, "uvccap-plant-bench: --stations takes 1 to 90\n");
        return 2;
    }
    const int calls = std::max(1, std::stoi(line.value("--calls", "50")));
    const int rounds = std::max(1, std::stoi(line.value("--rounds", "12")));
    const int pollMs = std::max(1, std::stoi(line.value("--poll-ms", "2")));
    std::vector<qint64> sizes;
    for (const QString &n : QString::fromStdString(line.value("--units", "1000000")).split(QLatin1Char(','))) {
        bool ok = false;
        const qint64 units = n.trimmed().toLongLong(&ok);
        if (!ok || units < 25) {
            std::fprintf(stderr, "uvccap-plant-bench: --units takes counts of at least 25, like 100000,1000000\n");
            return 2;
        }
        sizes.push_back(units);
    }
    int status = 0;
    if (!line.has("--only-report"))
        status |= plantPart(stations, calls, rounds, pollMs);
    if (!line.has("--only-lag"))
        status |= reportPart(sizes);
    return status;
}
