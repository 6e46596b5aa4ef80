// Benchmark of the line's stores: what a store adds to one unit (the serial
// number's allocation, a key's claim and binding, its settling, the record)
// on folders, SQLite and PostgreSQL through the Store interface; the cycle of
// one `uvccap station` unit on PostgreSQL against the device operations it
// runs; and a line of station processes on one store, with SIGKILLs and a
// server restart, counting what was given twice or lost. A program to run by
// hand (see README.md), not a test. PostgreSQL is a private cluster the
// program starts itself (tests/support/postgres_cluster.h).
#include "core/station/folder_store.h"
#include "core/station/sql_store.h"
#include "core/station/store.h"
#include "simulator/images.h"

#include "bench/bench_process.h"
#include "bench/store_calls.h"
#include "tests/support/line_runner.h"
#include "tests/support/postgres_cluster.h"
#include "tools/program_line.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <signal.h>

namespace {

// The defaults named here are repeated by hand in main's line.value() calls (200, 5, 25, 1,
// "1,8,64", 50), so a changed default has to be changed in both places.
const char *const kUsage =
    "usage: uvccap-store-bench [--runs N] [--cycle-runs N] [--units N] [--seed N] [--skip-line]\n"
    "                          [--stations LIST] [--calls N] [--only-stations]\n"
    "What each store (folders, SQLite, PostgreSQL) adds to one unit, N calls of each\n"
    "(default 200); the cycle of one `uvccap station` unit on PostgreSQL and on files\n"
    "against its device operations (--cycle-runs, default 5); a line of eight stations\n"
    "on PostgreSQL (SIGKILLs, a server restart) and of three on one folder store, --units\n"
    "each (default 25), kills chosen by --seed (default 1). PostgreSQL is a private\n"
    "cluster started here; without its server those parts are skipped with the reason.\n"
    "Last, the store's calls alone (no device) for each count of concurrent stations of\n"
    "--stations (default 1,8,64) on PostgreSQL, --calls units each (default 50): each\n"
    "call's p50 and p99, the line's units per second, what was given twice.\n"
    "--only-stations runs that part alone.\n";

// QByteArray copies the bytes, so the result stays valid after the image, often a temporary at the
// call, is gone.
QByteArray bytesOf(const sim::images::Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

// Fills a folder with numbered key files: i = 7 gives key00007.bin. It stops at the first file
// that cannot be written and leaves the earlier ones in place; a count of 0 just makes the folder.
// The salt goes into keyBytes with the index, and the parts of the benchmark pass different ones.
bool writeKeys(const QString &folder, int count, quint32 salt)
{
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        if (!writeFile(QDir(folder).filePath(QStringLiteral("key%1.bin").arg(i, 5, 10, QLatin1Char('0'))),
                       keyBytes(i, salt)))
            return false;
    }
    return true;
}

// Both tools are looked for next to this executable, not on PATH. applicationDirPath() needs the
// QCoreApplication, so neither function may be called before main has built it.
QString uvccap() { return QCoreApplication::applicationDirPath() + QStringLiteral("/uvccap"); }
QString uvccapSim() { return QCoreApplication::applicationDirPath() + QStringLiteral("/uvccap-sim"); }

// (a) The store's calls of one unit, `runs` times; a row per call and one in all.
bool timeStore(const QString &label, station::Store &store, const station::SerialPlan &serial, int runs)
{
    // The check runs before any timer starts, so an unusable store costs one line of text instead
    // of a row of figures.
    if (const station::Failure unusable = store.check(); unusable.failed()) {
        std::printf("%-11s cannot be used: %s\n", qPrintable(label), qPrintable(unusable.text));
        return false;
    }
    // The five lists grow together at the end of a unit that passed all its steps. A failure
    // returns before that point, so no list holds a half-finished unit and no row is printed from
    // partial data.
    std::vector<double> allocate, claim, settle, record, total;
    const QString host = QSysInfo::machineHostName();
    for (int run = 0; run < runs; ++run) {
        station::Failure error;
        QElapsedTimer t;
        t.start();
        const std::optional<QString> given = store.allocateSerial(serial, &error);
        // Nanoseconds to milliseconds: 2,500,000 ns becomes 2.5. The time is read before the
        // result is tested, so the failure branch is not part of it.
        const double a = double(t.nsecsElapsed()) / 1e6;
        if (!given) {
            std::printf("%s: allocation failed: %s\n", qPrintable(label), qPrintable(error.text));
            return false;
        }
        t.restart();
        const std::optional<station::BoundKey> key = store.claimKey(*given, host, &error);
        // The path stays empty when the claim itself fails, so the one test below catches both a
        // missing key and a key file that could not be provided.
        QString path;
        if (key)
            path = store.keyFile(*key, &error);
        if (!key || path.isEmpty()) {
            std::printf("%s: claim failed: %s\n", qPrintable(label), qPrintable(error.text));
            return false;
        }
        // Giving the file back is part of the claim's time: the column covers claimKey, keyFile
        // and releaseKeyFile together. The path must not be used after this call; settling and
        // recording work from the BoundKey.
        store.releaseKeyFile(path);
        const double c = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        if (!store.settleKey(*key, true, &error)) {
            std::printf("%s: settle failed: %s\n", qPrintable(label), qPrintable(error.text));
            return false;
        }
        const double s = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        QString unreadable;
        // The timer is already running here, so the record's time includes building the unit's
        // JSON and parsing it into a UnitRecord as well as recordUnit itself. The unit number is
        // run + 1, so it counts from 1.
        const std::optional<station::UnitRecord> unit =
            station::UnitRecord::fromJson(unitRecord(run + 1, *given, QSysInfo::machineHostName(), *key), &unreadable);
        if (!unit || !store.recordUnit(*unit, &error)) {
            std::printf("%s: record failed: %s\n", qPrintable(label), qPrintable(error.text));
            return false;
        }
        const double r = double(t.nsecsElapsed()) / 1e6;
        allocate.push_back(a);
        claim.push_back(c);
        settle.push_back(s);
        record.push_back(r);
        // The total is summed per unit before percentiles are taken. The last column is therefore
        // not the sum of the others: the slowest allocation and the slowest record may belong to
        // different units.
        total.push_back(a + c + s + r);
    }
    // Formats one table cell as median / p90 with two decimals, such as "1.20 / 3.45".
    auto cell = [](const std::vector<double> &v) {
        return QStringLiteral("%1 / %2").arg(percentile(v, 0.5), 0, 'f', 2).arg(percentile(v, 0.9), 0, 'f', 2);
    };
    std::printf("| %s | %s | %s | %s | %s | %s |\n", qPrintable(label), qPrintable(cell(allocate)),
                qPrintable(cell(claim)), qPrintable(cell(settle)), qPrintable(cell(record)), qPrintable(cell(total)));
    // Without the flush a row could sit in the buffer while the next store runs, whenever stdout
    // is a pipe or a file.
    std::fflush(stdout);
    return true;
}

// Callers that need just success or failure leave out at null; timeCycle passes a buffer for the
// station's JSON report.
bool runUvccap(const QStringList &arguments, const QProcessEnvironment &environment, QByteArray *out = nullptr)
{
    return runTool(uvccap(), arguments, environment, nullptr, out);
}

// (b) One new unit through `uvccap station`, every step, `runs` times: the
// median cycle against the device operations (the MCU update's mandated
// pauses and the capture burn's own time). `store` empty: the folders.
void timeCycle(const QString &label, const QString &store, int runs)
{
    // The plan, images, simulator state, locks and, for folders, the counter and keys live in this
    // directory, which is deleted when the function returns. Two calls therefore share no files.
    QTemporaryDir dir;
    const QDir d(dir.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The same environment goes to uvccap-sim and to uvccap, so the reset, the serial command and
    // the station run all act on one simulated device whose state is in this file.
    environment.insert(QStringLiteral("UVCCAP_SIM_STATE"), d.filePath(QStringLiteral("sim.state")));
    environment.insert(QStringLiteral("UVCCAP_SIM_LATENCY"), QStringLiteral("zero"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    environment.insert(QStringLiteral("UVCCAP_LOCK_DIR"), dir.path());
    constexpr int kBlocks = 64;
    // Comes to 1000 + 500 + 3200 + 50 = 4750 ms. It is worked out from kBlocks and not from the
    // image, so the 64 * 1024 bytes of mcu.bin below and kBlocks have to be changed together.
    const double floorMs = 1000 + 10 * 50 + kBlocks * 50 + 50;
    writeFile(d.filePath(QStringLiteral("mcu.bin")), bytesOf(sim::images::makeMcuImage(0x32, 0x13, 64 * 1024)));
    // The version string written into this image is the one the plan expects after the burn, so
    // V1.03.0001 has to stay the same in both places.
    writeFile(d.filePath(QStringLiteral("capture.img")),
              bytesOf(sim::images::makeCaptureImage("LX-40", "V1.03.0001", 256 * 1024)));
    writeFile(d.filePath(QStringLiteral("edid.bin")), bytesOf(sim::images::makeEdid(1, 2)));
    // File names are given without a folder because the files lie next to plan.json. Where serial
    // numbers and keys come from is left out here and added by the branch below.
    QJsonObject plan{
        {QStringLiteral("model"), QStringLiteral("LX-40")},
        {QStringLiteral("mcu_image"), QStringLiteral("mcu.bin")},
        {QStringLiteral("capture_image"), QStringLiteral("capture.img")},
        {QStringLiteral("expect"), QJsonObject{{QStringLiteral("main"), QStringLiteral("v1.3")},
                                               {QStringLiteral("capture"), QStringLiteral("V1.03.0001")}}},
        {QStringLiteral("edid"), QJsonObject{{QStringLiteral("2"), QStringLiteral("edid.bin")}}},
        {QStringLiteral("edid_mode"), 0},
        {QStringLiteral("default_slot"), 2},
        {QStringLiteral("reboot"), true},
        {QStringLiteral("log"), QStringLiteral("record.jsonl")},
        {QStringLiteral("simulated_device"), true},
    };
    // With folders, the serial number comes from a counter file starting at 1 and the keys from a
    // folder. One key per run is enough, because the first failed run ends the function.
    if (store.isEmpty()) {
        writeFile(d.filePath(QStringLiteral("counter.txt")), "1\n");
        writeKeys(d.filePath(QStringLiteral("keys")), runs, 11);
        plan.insert(QStringLiteral("serial"), QJsonObject{{QStringLiteral("prefix"), QStringLiteral("ST40-")},
                                                          {QStringLiteral("width"), 8},
                                                          {QStringLiteral("counter"), QStringLiteral("counter.txt")}});
        plan.insert(QStringLiteral("hdcp_keys"), QStringLiteral("keys"));
    } else {
        writeKeys(d.filePath(QStringLiteral("import")), runs, 12);
        // The schema has to exist before keys can be imported into it, and the || keeps the import
        // from being tried when init fails. All of this happens before the measured runs.
        if (!runUvccap({QStringLiteral("--quiet"), QStringLiteral("store"), QStringLiteral("init"), store}, environment) ||
            !runUvccap({QStringLiteral("--quiet"), QStringLiteral("keys"), QStringLiteral("import"), store,
                        d.filePath(QStringLiteral("import"))},
                       environment)) {
            std::printf("%s: store init or keys import failed\n", qPrintable(label));
            return;
        }
        // A database store gets the first number to give out instead of a counter file, since the
        // count is then kept in the store that the stations share.
        plan.insert(QStringLiteral("serial"), QJsonObject{{QStringLiteral("prefix"), QStringLiteral("ST40-")},
                                                          {QStringLiteral("width"), 8},
                                                          {QStringLiteral("first"), 1}});
        plan.insert(QStringLiteral("store"), store);
    }
    writeFile(d.filePath(QStringLiteral("plan.json")), QJsonDocument(plan).toJson());
    std::vector<double> ratios, cycles, burns;
    for (int run = 0; run < runs; ++run) {
        // Puts the simulated device back to its starting state with a placeholder serial number,
        // so that each run meets a new unit and not the one just finished. These two commands are
        // outside the measurement: the cycle time is taken from the station's own report.
        if (!runTool(uvccapSim(), {QStringLiteral("reset")}, environment) ||
            !runUvccap({QStringLiteral("--quiet"), QStringLiteral("serial"), QStringLiteral("NEW-UNIT")}, environment)) {
            std::printf("%s: cannot prepare the unit\n", qPrintable(label));
            return;
        }
        QByteArray json;
        if (!runUvccap({QStringLiteral("--quiet"), QStringLiteral("--json"), QStringLiteral("station"),
                        d.filePath(QStringLiteral("plan.json"))},
                       environment, &json)) {
            std::printf("%s: the station run failed:\n%s\n", qPrintable(label), json.constData());
            return;
        }
        // Both times come from the JSON that the station printed, so starting the process is not
        // measured from here.
        const UnitTimes unit = firstUnitTimes(json);
        cycles.push_back(unit.cycleMs);
        burns.push_back(unit.burnMs);
        // Each cycle is divided by the floor plus its own burn time, and the median is taken of
        // these ratios, not of cycles and burns apart. A cycle of 5000 ms with a burn of 200 ms
        // gives 5000 / 4950 = 1.0101, within the goal of 1.02.
        ratios.push_back(unit.cycleMs / (floorMs + unit.burnMs));
    }
    // The goal is printed as text for the reader to compare; unlike the p99 goal of the concurrent
    // stations, it is not tested by the program.
    std::printf("| %s | %.0f ms | %.0f ms + %.0f ms | %.4f | at most 1.02 |\n", qPrintable(label),
                percentile(cycles, 0.5), floorMs, percentile(burns, 0.5), percentile(ratios, 0.5));
    std::fflush(stdout);
}

// What a line left in its store, read back for judging.
struct KeyRow {
    // The state is free, claimed, used or failed. For a free key in a folder store the other two
    // fields are empty, as nothing is bound yet and the file is merely counted.
    QString state, serial, sha256;
};
// The common form that both readers fill, so judgeLine applies the same rules to a database and to
// folders.
struct StoreContents {
    std::vector<QJsonObject> records;
    std::vector<KeyRow> keys;
    QString error;
};

StoreContents readPostgres(const PostgresCluster &pg, const QString &database)
{
    StoreContents c;
    {
        // The inner block makes the connection object and its query go out of scope before
        // removeDatabase() below. Qt requires this: removing a connection that is still referenced
        // gives a warning and breaks the queries that use it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-judge"));
        db.setHostName(pg.host());
        db.setPort(pg.port());
        db.setDatabaseName(database);
        db.setUserName(pg.user());
        if (!db.open()) {
            // When the connection cannot be opened both lists stay empty, and this text holds the
            // reason.
            c.error = db.lastError().text();
        } else {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT record FROM units ORDER BY id"));
            while (q.next())
                c.records.push_back(QJsonDocument::fromJson(q.value(0).toString().toUtf8()).object());
            // Reusing the query drops the first result set, so the records have to be read to the
            // end before this line.
            q.exec(QStringLiteral("SELECT state, serial, sha256 FROM hdcp_keys"));
            while (q.next())
                c.keys.push_back({q.value(0).toString(), q.value(1).toString(), q.value(2).toString()});
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-judge"));
    return c;
}

StoreContents readFolders(const QString &record, const QString &keys)
{
    StoreContents c;
    QFile f(record);
    // A record file that cannot be opened leaves the list of records empty.
    if (f.open(QIODevice::ReadOnly)) {
        // The log holds one JSON object per line. Splitting leaves an empty piece after the final
        // newline, which would otherwise be added as an empty record.
        for (const QByteArray &line : f.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                c.records.push_back(QJsonDocument::fromJson(line).object());
        }
    }
    // A key's state is the place where its file lies: free keys directly in the folder, the others
    // in a subfolder named after the state. The listing does not descend, so the claimed, used and
    // failed keys are not counted as free.
    QDir k(keys);
    const int free = int(k.entryList({QStringLiteral("*.bin")}, QDir::Files).size());
    for (int i = 0; i < free; ++i)
        c.keys.push_back({QStringLiteral("free"), QString(), QString()});
    for (const char *state : {"claimed", "used", "failed"}) {
        QDir s(k.filePath(QLatin1String(state)));
        // The filter has to match the whole name, so the binding files, such as
        // key00007.bin.serial, are not taken for keys.
        for (const QString &name : s.entryList({QStringLiteral("*.bin")}, QDir::Files)) {
            // The binding next to the key holds the serial number as JSON. If it cannot be read
            // the serial is empty, and judgeLine then finds no PASS record for a used key and
            // counts it as not accounted for.
            QFile binding(s.filePath(name + QStringLiteral(".serial")));
            binding.open(QIODevice::ReadOnly);
            const QString serial = QJsonDocument::fromJson(binding.readAll()).object().value(QStringLiteral("serial")).toString();
            QFile bytes(s.filePath(name));
            bytes.open(QIODevice::ReadOnly);
            c.keys.push_back({QLatin1String(state), serial,
                              QString::fromLatin1(QCryptographicHash::hash(bytes.readAll(), QCryptographicHash::Sha256).toHex())});
        }
    }
    return c;
}

// The counts that must be 0, from what the stations printed and what the
// store holds.
void judgeLine(const QString &label, const lineruns::LineResult &r, const StoreContents &c, int restarts,
               qint64 elapsedMs)
{
    // From "Unit 12: PASS, serial LN8-00000007" this captures LN8-00000007. A line that does not
    // match is counted as a failed one.
    static const QRegularExpression passLine(QStringLiteral("^Unit \\d+: PASS, serial (\\S+)"));
    // A station killed after a unit's line retests that unit when it starts
    // again: the same serial number twice in a row on one station is one unit.
    QMap<QString, int> units; // serial -> units that printed it
    int kills = 0, lines = 0, failLines = 0;
    for (const lineruns::StationRun &s : r.stations) {
        kills += s.kills;
        // Kept per station, so the same serial number from two stations is never taken for a
        // retest.
        QString previous;
        for (const QString &l : s.unitLines) {
            ++lines;
            const QRegularExpressionMatch m = passLine.match(l);
            if (!m.hasMatch()) {
                ++failLines;
                // A failed line breaks the row: if the same serial number passes again after it,
                // that counts as a second unit.
                previous.clear();
                continue;
            }
            // Lines A, A, B on one station give A once and B once: three lines, two units. Lines
            // A, B, A give A twice, which is reported as a serial number given twice.
            if (m.captured(1) != previous)
                ++units[m.captured(1)];
            previous = m.captured(1);
        }
    }
    int serialsTwice = 0;
    // Iterating a QMap gives its values, here the number of units per serial number. A number
    // given three times still adds 1.
    for (int n : units)
        serialsTwice += n > 1 ? 1 : 0;
    QSet<QString> recordedPass;
    // The first of two tests for a key used twice: one key's hash in the PASS records of different
    // serial numbers. Because the serials are a set, two records of the same unit, as a retest may
    // leave, do not count.
    QMap<QString, QSet<QString>> serialsOfKey; // sha256 -> serials whose record burned it
    for (const QJsonObject &rec : c.records) {
        if (rec.value(QStringLiteral("result")).toString() != QLatin1String("PASS"))
            continue;
        const QString serial = rec.value(QStringLiteral("serial")).toString();
        recordedPass.insert(serial);
        const QJsonObject key = rec.value(QStringLiteral("hdcp_key")).toObject();
        if (key.value(QStringLiteral("outcome")).toString() == QLatin1String("used"))
            serialsOfKey[key.value(QStringLiteral("sha256")).toString()].insert(serial);
    }
    int keysTwice = 0;
    for (const QSet<QString> &serials : serialsOfKey)
        keysTwice += serials.size() > 1 ? 1 : 0;
    // The second test goes the other way, from the key rows: one serial number holding more than
    // one used key. Its findings are added to the same keysTwice count.
    QMap<QString, int> usedBySerial;
    int claimedLeft = 0, usedUnbound = 0, freeLeft = 0, used = 0, failed = 0;
    for (const KeyRow &k : c.keys) {
        if (k.state == QLatin1String("free"))
            ++freeLeft;
        else if (k.state == QLatin1String("claimed"))
            ++claimedLeft;
        else if (k.state == QLatin1String("failed"))
            ++failed;
        else {
            // This branch takes any state that is not free, claimed or failed. A used key whose
            // serial number has no PASS record is spent without a unit to show for it, and is
            // added to the keys left in claimed for the last count column.
            ++used;
            ++usedBySerial[k.serial];
            if (!recordedPass.contains(k.serial))
                ++usedUnbound;
        }
    }
    for (int n : usedBySerial)
        keysTwice += n > 1 ? 1 : 0;
    // A unit is lost when a station printed PASS for its serial number but the store has no PASS
    // record of it.
    int lost = 0;
    for (auto it = units.cbegin(); it != units.cend(); ++it)
        lost += recordedPass.contains(it.key()) ? 0 : 1;
    // The order of the arguments has to follow the table header that main prints before the first
    // line is run.
    std::printf("| %s | %d | %d | %d | %d | %d | %d | %d | %d | %d | %.0f s |\n", qPrintable(label), lines, failLines,
                int(units.size()), kills, restarts, serialsTwice, keysTwice, lost, claimedLeft + usedUnbound,
                double(elapsedMs) / 1000.0);
    // The runner's error is cut to 600 characters to keep the report readable.
    std::printf("    keys used %d, failed %d, free %d; record rows %d%s%s\n", used, failed, freeLeft,
                int(c.records.size()), r.error.isEmpty() ? "" : "; LINE ERROR: ", qPrintable(r.error.left(600)));
    std::fflush(stdout);
}

// The uvccap processes this program started (the line's stations).
std::vector<qint64> stationProcesses()
{
    std::vector<qint64> pids;
    const QString me = QString::number(QCoreApplication::applicationPid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        // Entries of /proc that are not plain numbers are not processes.
        bool number = false;
        entry.toLongLong(&number);
        if (!number)
            continue;
        // A process may end between the listing and this open, so a failure here means skipping
        // it, not an error.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromLatin1(stat.readAll());
        // The process name stands in parentheses and may itself contain spaces or a parenthesis,
        // so splitting starts after the last one. From "4242 (uvccap) S 4200 ..." the fields are
        // "S", "4200" and so on, which puts the parent's pid at index 1.
        const int close = text.lastIndexOf(QLatin1Char(')'));
        const QStringList fields = text.mid(close + 2).split(QLatin1Char(' '));
        // Requires a direct child of this program, so another uvccap running on the machine is not
        // touched. The closing parenthesis in the search text keeps uvccap-sim out.
        if (fields.size() > 1 && fields[1] == me && text.contains(QStringLiteral("(uvccap)")))
            pids.push_back(entry.toLongLong());
    }
    return pids;
}

// A light plan for the line: capture burn, serial number, key, reboot and check.
QJsonObject linePlan(const QDir &d)
{
    // Writes the image and returns the part of the plan that both lines share. The caller still
    // has to add the serial numbers and the source of keys, and write plan.json into the same
    // directory.
    writeFile(d.filePath(QStringLiteral("capture.img")),
              bytesOf(sim::images::makeCaptureImage("LX-40", "V1.03.0001", 16 * 1024)));
    return QJsonObject{
        {QStringLiteral("model"), QStringLiteral("LX-40")},
        {QStringLiteral("capture_image"), QStringLiteral("capture.img")},
        {QStringLiteral("expect"), QJsonObject{{QStringLiteral("main"), QStringLiteral("v1.0")},
                                               {QStringLiteral("capture"), QStringLiteral("V1.03.0001")}}},
        {QStringLiteral("reboot"), true},
        {QStringLiteral("log"), QStringLiteral("record.jsonl")},
        {QStringLiteral("simulated_device"), true},
    };
}

} // namespace

// (d) The store's calls alone, as `stations` stations at once would make
// them for `units` new units each: every station a thread with a store
// (and a connection) of its own. Every call's time, and what the store gave
// twice, judged from what each station was given.
struct StationCalls {
    // One entry per finished unit in each list, so the same index means the same unit in the five
    // lists of times and in serials and keys.
    std::vector<double> allocate, claim, settle, record, unit;
    QStringList serials, keys;
    QString error;
};

void stationThread(const QString &storeText, const station::SerialPlan &serial, int station, int units, StationCalls *out)
{
    // Each thread writes to its own StationCalls, so no lock is needed. The units reported before
    // a station stopped stay in the lists and are counted together with the error text.
    out->error = stationCalls(storeText, serial, station, units, [out](const UnitCalls &u) {
        out->allocate.push_back(u.allocateMs);
        out->claim.push_back(u.claimMs);
        out->settle.push_back(u.settleMs);
        out->record.push_back(u.recordMs);
        out->unit.push_back(u.allocateMs + u.claimMs + u.settleMs + u.recordMs);
        out->serials << u.serial;
        out->keys << u.keySha256;
    });
}

void timeConcurrentStations(PostgresCluster &pg, const std::vector<int> &counts, int units)
{
    std::printf("\n== The store's calls alone, concurrent stations on PostgreSQL, %d units each, ms p50 / p99 ==\n", units);
    std::printf("| stations | allocate serial | claim + bind key | settle key | record | all of a unit | units/s | "
                "serials given twice | serials skipped | keys given twice | goal: p99 of a unit |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    // No counter file is set: the numbers come from the database, which is what the stations
    // compete for.
    station::SerialPlan serial;
    serial.prefix = QStringLiteral("CS-");
    serial.width = 8;
    for (const int stations : counts) {
        // Each count of stations has a database named after it, such as stations8, so the keys and
        // records of one row do not weigh on the next.
        const QString database = QStringLiteral("stations%1").arg(stations);
        {
            // As in readPostgres, the block ends the connection object's life before
            // removeDatabase().
            QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-admin-cs"));
            admin.setHostName(pg.host());
            admin.setPort(pg.port());
            admin.setDatabaseName(pg.database());
            admin.setUserName(pg.user());
            // CREATE DATABASE takes no bound values, so the name is put into the text; it is built
            // from an int. If creation fails, opening the store below reports it.
            if (admin.open())
                QSqlQuery(admin).exec(QStringLiteral("CREATE DATABASE %1").arg(database));
            admin.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bench-admin-cs"));
        const QString text = QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(database, pg.host(), pg.user());
        station::Failure error;
        {
            // The schema and keys are prepared through a store that is closed at the end of this
            // block, before the stations open theirs, and none of this is timed.
            std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(text, true, &error);
            bool created = false;
            if (!store || !store->initSchema(&created, &error)) {
                std::printf("| %d | store init failed: %s |\n", stations, qPrintable(error.text));
                continue;
            }
            std::vector<station::KeyFileBytes> keys;
            // One key per planned unit: 64 stations with 50 units need 3200. The salt depends on
            // the count of stations, 108 for 8, so each row's keys are made with a salt of its
            // own.
            for (int i = 0; i < stations * units; ++i)
                keys.push_back({QStringLiteral("key%1.bin").arg(i, 6, 10, QLatin1Char('0')), keyBytes(i, quint32(100 + stations))});
            const station::KeyImport imported = store->importKeys(keys);
            if (imported.outcome != station::KeyImport::Imported) {
                std::printf("| %d | keys import failed: %s |\n", stations, qPrintable(imported.failure.text));
                continue;
            }
        }
        // Sized before the threads start, because they hold pointers to its elements and growing
        // the vector would move them.
        std::vector<StationCalls> calls(static_cast<std::size_t>(stations));
        const double seconds =
            allStations(stations, [&](int i) { stationThread(text, serial, i, units, &calls[std::size_t(i)]); });
        StationCalls all;
        QSet<QString> serials, keys;
        int serialsTwice = 0, keysTwice = 0, done = 0;
        QString failed;
        // Merges the stations after all have finished. Just the first error is kept, and the pairs
        // hold pointers so that the lists are appended without being copied first.
        for (const StationCalls &c : calls) {
            if (!c.error.isEmpty() && failed.isEmpty())
                failed = c.error;
            for (auto [from, to] : {std::pair{&c.allocate, &all.allocate}, std::pair{&c.claim, &all.claim},
                                    std::pair{&c.settle, &all.settle}, std::pair{&c.record, &all.record},
                                    std::pair{&c.unit, &all.unit}})
                to->insert(to->end(), from->begin(), from->end());
            // The comma expression inserts a new serial number and yields 0. This counts repeats,
            // so A, B, A gives 1 and one more A gives 2, whereas judgeLine counts such a number
            // once.
            for (const QString &s : c.serials)
                serialsTwice += serials.contains(s) ? 1 : (serials.insert(s), 0);
            for (const QString &k : c.keys)
                keysTwice += keys.contains(k) ? 1 : (keys.insert(k), 0);
            // Counts finished units, so a station that stopped early lowers the units per second
            // instead of being credited with its full share.
            done += int(c.unit.size());
        }
        auto cell = [](const std::vector<double> &v) {
            return QStringLiteral("%1 / %2").arg(percentile(v, 0.5), 0, 'f', 2).arg(percentile(v, 0.99), 0, 'f', 2);
        };
        // Numbers between the lowest and the highest given that no station was given.
        qint64 lowest = 0, highest = -1;
        for (const QString &s : serials) {
            // Drops the prefix and reads the rest as decimal: CS-00000012 gives 12.
            const qint64 number = s.mid(serial.prefix.size()).toLongLong();
            // Highest starts below lowest to mark that nothing was seen yet, so the first number
            // sets both. The set has no order, which is why both ends are compared for each
            // number.
            lowest = highest < lowest ? number : std::min(lowest, number);
            highest = std::max(highest, number);
        }
        // With 3 and 5 given, 5 - 3 + 1 - 2 = 1 number was skipped. The set holds distinct
        // numbers, so one given twice does not hide a gap.
        const qint64 skipped = serials.isEmpty() ? 0 : highest - lowest + 1 - serials.size();
        const double p99 = percentile(all.unit, 0.99);
        std::printf("| %d | %s | %s | %s | %s | %s | %.0f | %d | %lld | %d | %s |\n", stations, qPrintable(cell(all.allocate)),
                    qPrintable(cell(all.claim)), qPrintable(cell(all.settle)), qPrintable(cell(all.record)),
                    qPrintable(cell(all.unit)), done / seconds, serialsTwice, static_cast<long long>(skipped), keysTwice,
                    p99 <= 50.0 ? "at most 50 ms: met" : "at most 50 ms: NOT met");
        if (!failed.isEmpty())
            std::printf("  (a station stopped: %s)\n", qPrintable(failed));
        std::fflush(stdout);
    }
}

int main(int argc, char **argv)
{
    using program_line::Value;
    const program_line::Line line = program_line::read(
        argc, argv, "uvccap-store-bench", kUsage,
        {{"--runs", Value::Number}, {"--cycle-runs", Value::Number}, {"--units", Value::Number},
         {"--seed", Value::Number}, {"--skip-line", Value::None}, {"--stations", Value::Text},
         {"--calls", Value::Number}, {"--only-stations", Value::None}},
        0, 0);
    // Help or a faulty command line ends the program here, before a server is started.
    if (line.done())
        return line.exitCode;
    // Has to exist before the tools' paths are asked for and before Qt loads its SQL drivers as
    // plugins.
    QCoreApplication app(argc, argv);
    // A count of 0 is raised to 1, here and for the other counts, so the percentiles have at least
    // one unit to work on.
    const int runs = std::max(1, std::stoi(line.value("--runs", "200")));
    const int cycleRuns = std::max(1, std::stoi(line.value("--cycle-runs", "5")));
    const int unitsPerStation = std::max(1, std::stoi(line.value("--units", "25")));
    const quint32 seed = quint32(std::stoul(line.value("--seed", "1")));

    PostgresCluster pg;
    const bool havePostgres = pg.start();
    // Two cases are kept apart: a server that was tried and failed ends the program with 1, while
    // one that is not available leaves error() empty and the PostgreSQL parts are skipped with the
    // reason.
    if (!havePostgres && !pg.error().isEmpty()) {
        std::fprintf(stderr, "uvccap-store-bench: the private PostgreSQL server failed: %s\n", qPrintable(pg.error()));
        return 1;
    }
    const QString postgresSkipped = QStringLiteral("PostgreSQL skipped: %1").arg(pg.unavailable());
    std::vector<int> stationCounts;
    for (const QString &count : QString::fromStdString(line.value("--stations", "1,8,64")).split(QLatin1Char(','))) {
        bool ok = false;
        // Spaces around a count are accepted, so "1, 8" works; an empty entry, as in "1,,8", is
        // refused like any other text that is not a number.
        const int n = count.trimmed().toInt(&ok);
        if (!ok || n < 1 || n > 90) {
            std::fprintf(stderr, "uvccap-store-bench: --stations takes counts of 1 to 90, like 1,8,64\n");
            return 2;
        }
        stationCounts.push_back(n);
    }
    const int callsPerStation = std::max(1, std::stoi(line.value("--calls", "50")));
    // Shared by the three ways through main: --only-stations, --skip-line and the full run, where
    // it comes last.
    const auto concurrentPart = [&] {
        if (havePostgres)
            timeConcurrentStations(pg, stationCounts, callsPerStation);
        else
            std::printf("\n%s\n", qPrintable(postgresSkipped));
    };
    if (line.has("--only-stations")) {
        concurrentPart();
        return 0;
    }

    // (a) The store's share of one unit.
    std::printf("== What the store adds to one unit, ms, median / p90 of %d units ==\n", runs);
    std::printf("| store | allocate serial | claim + bind key | settle key | record | all |\n|---|---|---|---|---|---|\n");
    station::SerialPlan serial;
    serial.prefix = QStringLiteral("ST40-");
    serial.width = 8;
    {
        // Made in the current directory and not in the system's temporary folder, which may be
        // held in memory: the times should include a real disk. The label prints the path so the
        // reader can see which one.
        QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/store-bench-XXXXXX"));
        const QDir d(dir.path());
        station::StationPlan plan;
        plan.planDirectory = dir.path();
        serial.counter = d.filePath(QStringLiteral("counter.txt"));
        writeFile(serial.counter, "1\n");
        plan.serial = serial;
        plan.hdcpKeys = d.filePath(QStringLiteral("keys"));
        plan.log = d.filePath(QStringLiteral("record.jsonl"));
        writeKeys(plan.hdcpKeys, runs, 1);
        station::FolderStore folders(plan);
        timeStore(QStringLiteral("folders (disk: %1)").arg(dir.path()), folders, serial, runs);
    }
    // The counter file went with the directory above. The SQL stores timed below share this plan
    // through the lambda's reference and keep the number in the database.
    serial.counter.clear();
    // Opens the store, creates its schema and imports one key per run before timeStore starts its
    // timers, so the preparation is not in the figures.
    auto timeSql = [&](const QString &label, const QString &text) {
        station::Failure error;
        std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(text, true, &error);
        bool created = false;
        if (!store || !store->initSchema(&created, &error)) {
            std::printf("%s: %s\n", qPrintable(label), qPrintable(error.text));
            return;
        }
        std::vector<station::KeyFileBytes> keys;
        for (int i = 0; i < runs; ++i)
            keys.push_back({QStringLiteral("key%1.bin").arg(i, 5, 10, QLatin1Char('0')), keyBytes(i, 2)});
        const station::KeyImport imported = store->importKeys(keys);
        if (imported.outcome != station::KeyImport::Imported) {
            std::printf("%s: keys import failed: %s\n", qPrintable(label), qPrintable(imported.failure.text));
            return;
        }
        timeStore(label, *store, serial, runs);
    };
    {
        // The store is closed inside timeSql, before this directory and the database file in it
        // are deleted.
        QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/store-bench-XXXXXX"));
        timeSql(QStringLiteral("SQLite (file on disk)"), QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("line.db")));
    }
    if (havePostgres) {
        timeSql(QStringLiteral("PostgreSQL (Unix socket)"), pg.uri());
        // Each part gets a database of its own.
        QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-admin"));
        admin.setHostName(pg.host());
        admin.setPort(pg.port());
        admin.setDatabaseName(pg.database());
        admin.setUserName(pg.user());
        if (admin.open()) {
            QSqlQuery c(admin);
            // The names have to match those passed to pgUri below, for the cycle and for the line
            // of eight.
            c.exec(QStringLiteral("CREATE DATABASE cycle"));
            c.exec(QStringLiteral("CREATE DATABASE line8"));
            admin.close();
        }
    } else {
        std::printf("%s\n", qPrintable(postgresSkipped));
    }
    // The URI has no host before the database name; it is given as a parameter, which libpq also
    // accepts as the folder of a Unix socket.
    auto pgUri = [&](const QString &db) {
        return QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(db, pg.host(), pg.user());
    };

    // (b) The cycle of one unit on PostgreSQL against its device operations.
    std::printf("\n== uvccap station, one new unit, every step, zero latencies, median of %d runs ==\n", cycleRuns);
    std::printf("| store | cycle | device operations (MCU floor + capture burn) | ratio | goal |\n|---|---|---|---|---|\n");
    // The empty store text selects the branch with the counter file and key folder.
    timeCycle(QStringLiteral("folders"), QString(), cycleRuns);
    if (havePostgres)
        timeCycle(QStringLiteral("PostgreSQL"), pgUri(QStringLiteral("cycle")), cycleRuns);
    else
        std::printf("%s\n", qPrintable(postgresSkipped));

    // Leaves out part (c) alone; the concurrent stations are still measured.
    if (line.has("--skip-line")) {
        concurrentPart();
        return 0;
    }

    // (c) A line on one store.
    std::printf("\n== A line: stations on one store, %d units each, seed %u ==\n", unitsPerStation, seed);
    std::printf("| line | unit lines | of them FAIL | units | SIGKILLs | server restarts | serials given twice | "
                "keys given twice | units lost from the store | claimed keys not accounted for | time |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    if (havePostgres) {
        QTemporaryDir dir;
        const QDir d(dir.path());
        QJsonObject plan = linePlan(d);
        const QString store = pgUri(QStringLiteral("line8"));
        plan.insert(QStringLiteral("serial"), QJsonObject{{QStringLiteral("prefix"), QStringLiteral("LN8-")},
                                                          {QStringLiteral("width"), 8},
                                                          {QStringLiteral("first"), 1}});
        plan.insert(QStringLiteral("store"), store);
        writeFile(d.filePath(QStringLiteral("plan.json")), QJsonDocument(plan).toJson());
        // More keys than units, 8 * 25 + 40 = 240 by default, so the line does not run short when
        // kills and failed units take extra ones.
        writeKeys(d.filePath(QStringLiteral("import")), 8 * unitsPerStation + 40, 3);
        const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        runUvccap({QStringLiteral("--quiet"), QStringLiteral("store"), QStringLiteral("init"), store}, env);
        runUvccap({QStringLiteral("--quiet"), QStringLiteral("keys"), QStringLiteral("import"), store,
                   d.filePath(QStringLiteral("import"))},
                  env);
        lineruns::LineOptions o;
        o.plan = d.filePath(QStringLiteral("plan.json"));
        o.stations = 8;
        o.unitsPerStation = unitsPerStation;
        o.seed = seed;
        o.killProbability = 0.04;
        // Half of the line's units: with 25 per station the hook is due after 100 of 200, so the
        // restart falls while the stations are busy.
        o.hookEveryUnits = std::max(1, 8 * unitsPerStation / 2);
        int restarts = 0;
        o.hook = [&]() {
            // The hook can be called again later in the run. The count rises after a restart that
            // worked, so one success is enough, and a failed attempt is tried again at the next
            // call.
            if (restarts > 0)
                return;
            // The server goes down and comes back between the stations'
            // transactions: they are stopped for it and each reconnects at
            // its next call (a call while the server is away fails the unit
            // and ends the station, by design, which the runner counts as a
            // failed line).
            const std::vector<qint64> pids = stationProcesses();
            for (qint64 pid : pids)
                ::kill(pid_t(pid), SIGSTOP);
            if (pg.restart())
                ++restarts;
            // Sent whether or not the restart worked, and to the same pids that were stopped: a
            // station left stopped would never finish and runLine would wait for it.
            for (qint64 pid : pids)
                ::kill(pid_t(pid), SIGCONT);
        };
        QElapsedTimer t;
        t.start();
        const lineruns::LineResult r = lineruns::runLine(o, d);
        // Taken before the store is read back, so the judging is not part of the line's time.
        const qint64 elapsed = t.elapsed();
        const StoreContents c = readPostgres(pg, QStringLiteral("line8"));
        judgeLine(QStringLiteral("8 stations, PostgreSQL"), r, c, restarts, elapsed);
    } else {
        std::printf("%s\n", qPrintable(postgresSkipped));
    }
    {
        QTemporaryDir dir;
        const QDir d(dir.path());
        QJsonObject plan = linePlan(d);
        plan.insert(QStringLiteral("serial"), QJsonObject{{QStringLiteral("prefix"), QStringLiteral("LN3-")},
                                                          {QStringLiteral("width"), 8},
                                                          {QStringLiteral("counter"), QStringLiteral("counter.txt")}});
        plan.insert(QStringLiteral("hdcp_keys"), QStringLiteral("keys"));
        writeFile(d.filePath(QStringLiteral("plan.json")), QJsonDocument(plan).toJson());
        writeFile(d.filePath(QStringLiteral("counter.txt")), "1\n");
        // Again with spare keys: 3 * 25 + 20 = 95 by default.
        writeKeys(d.filePath(QStringLiteral("keys")), 3 * unitsPerStation + 20, 4);
        lineruns::LineOptions o;
        o.plan = d.filePath(QStringLiteral("plan.json"));
        o.stations = 3;
        o.unitsPerStation = unitsPerStation;
        o.seed = seed;
        o.killProbability = 0.04;
        QElapsedTimer t;
        t.start();
        const lineruns::LineResult r = lineruns::runLine(o, d);
        const qint64 elapsed = t.elapsed();
        // There is no server behind the folders and no hook is set, so the restarts are given as
        // 0.
        judgeLine(QStringLiteral("3 stations, one folder store"), r,
                  readFolders(d.filePath(QStringLiteral("record.jsonl")), d.filePath(QStringLiteral("keys"))), 0,
                  elapsed);
    }
    concurrentPart();
    return 0;
}
