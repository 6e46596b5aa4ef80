// Shift report pages made the way a supervisor makes them: a small shift
// recorded in real stores (a folder store, an SQLite file, a private
// PostgreSQL server) through the store's own calls, each page written by
// `uvccap station report --html`, and what each must show (expected.json,
// the format check_report_pages.mjs reads) taken from `uvccap station report
// --json` of the same store and range, never from the page.
//
//   report_store_fixtures FOLDER
#include "core/station/folder_store.h"
#include "core/station/plan.h"
#include "core/station/sql_store.h"
#include "core/station/unit_record.h"

#include "postgres_cluster.h"
#include "process_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

namespace {

// Both ends are used twice: shift() places its runs from them and pagesOf() hands them to uvccap
// as the range, so moving one moves the runs and the report together. The Z makes them UTC, so the
// hours do not depend on the zone of the machine.
const QString kSince = QStringLiteral("2026-12-18T08:00:00.000Z");
const QString kUntil = QStringLiteral("2026-12-18T11:00:00.000Z");

// Marked noreturn because callers go on to use what they have just checked: record() dereferences
// its unit right after calling this for an empty one. Exit code 1 keeps a failed run apart from
// wrong arguments, for which main() returns 2.
[[noreturn]] void fail(const QString &text)
{
    std::fprintf(stderr, "report_store_fixtures: %s\n", qPrintable(text));
    std::exit(1);
}

// The outcome is worked out from the same limits that go into the record, so the two cannot
// disagree. A limit that is absent is not checked, and a value equal to a limit passes: with high
// 5.5, 5.5 passes and 5.52 fails.
QJsonObject measured(const QString &name, double value, const QJsonObject &limits)
{
    const bool passed = (!limits.contains("low") || value >= limits["low"].toDouble()) &&
                        (!limits.contains("high") || value <= limits["high"].toDouble());
    QJsonObject m = limits;
    m.insert("name", name);
    m.insert("value", value);
    m.insert("outcome", passed ? "pass" : "fail");
    return m;
}

// Three hours of two stations: "volt" drifting up to its high limit, "temp"
// with a high limit only, "fw" an exact text (no histogram). A unit that
// fails is run again on the other station and passes; one run before the
// range and one at its end are not counted.
QJsonArray shift()
{
    const QJsonObject volt{{"low", 4.5}, {"high", 5.5}};
    const QJsonObject temp{{"high", 60.0}};
    QJsonArray runs;
    const QDateTime start = QDateTime::fromString(kSince, Qt::ISODateWithMs);
    // Appends one run. An empty failedStep means that the run passed. It is not derived from v
    // here, so the caller must pass "measure" when v is outside the limits, or the record's result
    // would contradict its own measurement.
    const auto run = [&](const QDateTime &at, const QString &host, int unit, const QString &failedStep, double v,
                         double t, int durationMs, bool retest) {
        const QString factory = QStringLiteral("F-%1").arg(unit);
        QJsonArray measurements{measured("volt", v, volt), measured("temp", t, temp),
                                QJsonObject{{"name", "fw"}, {"value", "1.2"}, {"expected", "1.2"}, {"outcome", "pass"}}};
        QJsonObject record{{"time", at.toString(Qt::ISODateWithMs)},
                           {"host", host},
                           {"serial_before", retest ? QStringLiteral("ST-%1").arg(unit) : factory},
                           {"serial", QStringLiteral("ST-%1").arg(unit)},
                           {"result", failedStep.isEmpty() ? "PASS" : "FAIL"},
                           {"duration_ms", double(durationMs)},
                           {"steps", QJsonArray{QJsonObject{{"step", "connect"}, {"outcome", "done"}, {"duration_ms", 5.0}}}},
                           {"measurements", measurements}};
        // A failed run names its step and a kind of failure: "measure" is out_of_limits with
        // "volt" as the measurement at fault, and the other step used here, mcu_update, is
        // firmware_refused without names.
        if (!failedStep.isEmpty()) {
            record.insert("failed_step", failedStep);
            QJsonObject failure{{"kind", failedStep == "measure" ? "out_of_limits" : "firmware_refused"}};
            if (failedStep == "measure")
                failure.insert("names", QJsonArray{"volt"});
            record.insert("failure", failure);
        }
        runs.append(record);
    };
    run(start.addSecs(-600), "pc-1", 0, QString(), 5.0, 40, 3000, false);
    // Sixty units 170 s apart: the last starts 10200 s in, at 10:50, and its retest at 10:51, so
    // the whole loop stays inside the three hours.
    for (int i = 1; i <= 60; ++i) {
        const QDateTime at = start.addSecs(i * 170);
        const QString host = i % 2 ? QStringLiteral("pc-1") : QStringLiteral("pc-2");
        // The drift adds 0.63 over the shift and the sine at most 0.05 either way. Units 57 to 60
        // come out above 5.5 (unit 57 at about 5.520, unit 60 at about 5.515), while unit 52 stays
        // just under it at about 5.495.
        const double v = 4.9 + 0.0105 * i + 0.05 * std::sin(i);
        const double t = 40 + 5 * std::cos(i * 0.7);
        // Between 2000 and 3036 ms, and 900 ms more on pc-2, so the cycle times of the two
        // stations differ. Unit 1 takes 2000 + 37 * 13 = 2481 ms.
        const int duration = 2000 + 37 * ((i * 13) % 29) + (host == "pc-2" ? 900 : 0);
        // The limit is tested first, so a value above 5.5 is a failure of "measure" as its
        // measurement says. Units 11, 22, 33, 44 and 55 fail at mcu_update; with units 57 to 60
        // that makes nine failed runs and nine retests.
        const QString failedStep = v > 5.5 ? QStringLiteral("measure") : i % 11 == 0 ? QStringLiteral("mcu_update") : QString();
        run(at, host, i, failedStep, v, t, duration, false);
        // The retest comes 60 s later, before the next unit's 170 s are up, which keeps the runs
        // in time order. Its 5.2 is inside the limits whatever the first run measured.
        if (!failedStep.isEmpty())
            run(at.addSecs(60), i % 2 ? QStringLiteral("pc-2") : QStringLiteral("pc-1"), i, QString(), 5.2, t, duration + 400,
                true);
    }
    run(QDateTime::fromString(kUntil, Qt::ISODateWithMs), "pc-1", 99, QString(), 5.0, 40, 3000, false);
    return runs;
}

void record(station::Store &store, const QJsonArray &runs)
{
    station::Failure error;
    // Runs go in as shift() ordered them. The first one that cannot be read or recorded ends the
    // program, so no page is made from a partly filled store.
    for (const QJsonValue &run : runs) {
        QString why;
        const std::optional<station::UnitRecord> unit = station::UnitRecord::fromJson(run.toObject(), &why);
        if (!unit)
            fail(why);
        if (!store.recordUnit(*unit, &error))
            fail(error.text);
    }
}

Run uvccap(const QStringList &args)
{
    return runProgram(binPath(QStringLiteral("uvccap")), args, QProcessEnvironment::systemEnvironment());
}

double sumOf(const QJsonArray &items, const char *key)
{
    double sum = 0;
    for (const QJsonValue &item : items)
        sum += item.toObject()[QLatin1String(key)].toDouble();
    return sum;
}

// What the page of `store` must show, from its report in JSON.
QJsonObject expectedOf(const QJsonObject &report, const QString &file, const QString &language)
{
    const QJsonObject keys = report["keys"].toObject();
    const QJsonObject header{{"units", report["units"]},
                             {"passed", report["passed"]},
                             {"failed", report["failed"]},
                             {"retests", report["retests"]},
                             {"first_pass_yield", report["first_pass_yield"]},
                             {"yield", report["yield"]},
                             {"units_per_hour", report["units_per_hour"]},
                             {"keys_free", keys["free"]},
                             {"keys_claimed", keys["claimed"]},
                             {"keys_used", keys["used"]},
                             {"keys_failed", keys["failed"]}};
    QJsonArray charts;
    QJsonArray dataTexts{report["store"]};
    // Each unit of the shift has its first run in the range.
    charts.append(QJsonObject{{"id", "chart-hours"}, {"barField", "units"}, {"barSum", report["units"]}});
    const QJsonObject pareto = report["pareto"].toObject();
    if (!pareto["steps"].toArray().isEmpty())
        charts.append(QJsonObject{{"id", "chart-failed-steps"}, {"barField", "count"}, {"barSum", report["failed"]}});
    // Summed from the entries and not taken from "failed": a run that failed at mcu_update has no
    // measurement out of limits, so the two totals need not agree.
    if (!pareto["measurements"].toArray().isEmpty())
        charts.append(QJsonObject{{"id", "chart-failed-measurements"}, {"barField", "count"},
                                  {"barSum", sumOf(pareto["measurements"].toArray(), "count")}});
    for (const QJsonValue &step : pareto["steps"].toArray())
        dataTexts.append(step.toObject()["step"]);
    QJsonArray stations;
    const QJsonArray stationList = report["stations"].toArray();
    for (int i = 0; i < stationList.size(); ++i) {
        const QJsonObject s = stationList[i].toObject();
        const QJsonObject cycle = s["cycle_ms"].toObject();
        // The report gives cycle times in milliseconds and the rules are expected in seconds: a
        // median of 2481 becomes 2.481. The index in the id follows the order of the report's
        // stations.
        charts.append(QJsonObject{{"id", QStringLiteral("chart-cycle-%1").arg(i)}, {"barField", "count"}, {"barSum", s["runs"]},
                                  {"rules", QJsonArray{cycle["p50"].toDouble() / 1000, cycle["p90"].toDouble() / 1000}}});
        stations.append(QJsonObject{{"station", s["station"]}, {"units", s["units"]}, {"yield", s["yield"]},
                                    {"first_pass_yield", s["first_pass_yield"]}});
        dataTexts.append(s["station"]);
    }
    // One chart per name with numeric values, by name; the shift has one
    // set of limits per name.
    std::map<QString, QJsonObject> byName;
    // A text measurement such as "fw" has no numeric values to count and is passed over. The map
    // sorts by name and keeps one entry per name, the last one if a name came twice.
    for (const QJsonValue &value : report["measurements"].toArray()) {
        const QJsonObject m = value.toObject();
        if (m["n"].toDouble() > 0)
            byName[m["name"].toString()] = m;
    }
    QJsonArray measurements;
    int index = 0;
    // The index follows the sorted order, which gives "temp" 0 and "volt" 1. It is part of two
    // chart ids, so it must advance once per name.
    for (const auto &[name, m] : byName) {
        QJsonArray limits;
        // isNull() is true for a JSON null but not for an absent key, so this depends on the
        // report writing null for a limit that was not set, such as the low one of "temp".
        if (!m["low"].isNull())
            limits.append(QJsonObject{{"limit", "low"}, {"value", m["low"]}});
        if (!m["high"].isNull())
            limits.append(QJsonObject{{"limit", "high"}, {"value", m["high"]}});
        // The histogram has the values along x and the run chart along y, so the same limits are
        // looked for on different axes. The run chart has no bar sum to check.
        charts.append(QJsonObject{{"id", QStringLiteral("chart-measurement-%1-histogram").arg(index)}, {"barField", "count"},
                                  {"barSum", m["n"]}, {"limits", limits}, {"limitAxis", "x"}});
        charts.append(QJsonObject{{"id", QStringLiteral("chart-measurement-%1-run").arg(index)}, {"limits", limits},
                                  {"limitAxis", "y"}});
        measurements.append(QJsonObject{{"name", name}, {"mean", m["mean"]}, {"sd", m["sd"]}, {"cpk", m["cpk"]}});
        dataTexts.append(name);
        ++index;
    }
    const auto minute = [](const QJsonValue &t) {
        return QDateTime::fromString(t.toString(), Qt::ISODateWithMs).toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    };
    return QJsonObject{{"file", file},
                       {"range", QJsonArray{minute(report["since"]), minute(report["until"])}},
                       {"language", language},
                       {"reload", 0},
                       {"header", header},
                       {"charts", charts},
                       {"measurements", measurements},
                       {"stations", stations},
                       {"dataTexts", dataTexts}};
}

// The store's pages in `languages` and what each must show.
void pagesOf(const QString &store, const QString &name, const QString &folder, const QStringList &languages,
             QJsonArray &expected)
{
    const QStringList range{"--since", kSince, "--until", kUntil};
    // Read once per store: the same report, over the same range, is what the page in each language
    // is checked against.
    const Run json = uvccap(QStringList{"station", "report", store, "--json"} + range);
    if (!json.exited(0))
        fail(json.describe(0));
    const QJsonObject report = QJsonDocument::fromJson(json.out).object();
    for (const QString &language : languages) {
        const QString file = QStringLiteral("%1-%2.html").arg(name, language);
        const Run html = uvccap(QStringList{"station", "report", store, "--html", folder + '/' + file, "--lang", language} + range);
        if (!html.exited(0))
            fail(html.describe(0));
        expected.append(expectedOf(report, file, language));
    }
}

// The shift's keys, in a store made fresh: three, one used, one failed.
void keysAndRuns(station::Store &store)
{
    station::Failure error;
    // The first pass settles the key of ST-1 as used and the second that of ST-2 as failed; of the
    // three keys the store starts with, one is left unclaimed.
    for (const bool used : {true, false}) {
        const std::optional<station::BoundKey> key = store.claimKey(used ? "ST-1" : "ST-2", "pc-1", &error);
        if (!key || !store.settleKey(*key, used, &error))
            fail(error.text);
    }
    record(store, shift());
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // The size is compared and the file flushed because QFile buffers: a full disk may not show
    // until the buffer is written out.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: report_store_fixtures FOLDER\n");
        return 2;
    }
    const QString folder = QDir(args[0]).absolutePath();
    // The folder store's pool, and the files each database store imports
    // (the folder store's claims move its files).
    for (const char *keys : {"keys", "import-keys"}) {
        const QString keyFolder = folder + QLatin1Char('/') + QLatin1String(keys);
        if (!QDir().mkpath(keyFolder))
            fail(QStringLiteral("cannot make %1").arg(keyFolder));
        for (int i = 1; i <= 3; ++i)
            write(keyFolder + QStringLiteral("/k%1.bin").arg(i), QByteArray(64, char('a' + i)));
    }
    QJsonArray expected;

    // The folder store: a plan without "store".
    {
        const QJsonObject plan{{"model", "LX-40"},
                               {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "v1.3"}}},
                               {"serial", QJsonObject{{"prefix", "ST-"}, {"width", 2}, {"counter", "serial-counter.txt"}}},
                               {"hdcp_keys", "keys"},
                               {"log", "record.jsonl"}};
        write(folder + QStringLiteral("/serial-counter.txt"), "1\n");
        write(folder + QStringLiteral("/plan.json"), QJsonDocument(plan).toJson());
        const station::PlanReading reading = station::parseStationPlan(QJsonDocument(plan).toJson(), folder);
        if (!reading.problems.isEmpty())
            fail(reading.problemTexts().join('\n'));
        station::FolderStore store(reading.plan);
        keysAndRuns(store);
        pagesOf(folder + QStringLiteral("/plan.json"), QStringLiteral("folder"), folder, {"en"}, expected);
    }

    const auto sqlStore = [&](const QString &text, const QString &name) {
        const Run init = uvccap({"store", "init", text});
        const Run keys = uvccap({"keys", "import", text, folder + QStringLiteral("/import-keys")});
        // Checked after both have run, so the message holds what init and import each said; an
        // import that failed because init did shows its cause.
        if (!init.exited(0) || !keys.exited(0))
            fail(init.describe(0) + keys.describe(0));
        station::Failure error;
        std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(text, false, &error);
        if (!store)
            fail(error.text);
        keysAndRuns(*store);
        store.reset();
        pagesOf(text, name, folder, {"en", "zh_CN"}, expected);
    };
    sqlStore(QStringLiteral("sqlite:") + folder + QStringLiteral("/line.db"), QStringLiteral("sqlite"));

    // A private PostgreSQL server, in the folder, stopped at the end.
    PostgresCluster pg;
    // A started server gets its pages. Where PostgreSQL is unavailable a note is printed and the
    // program still succeeds, with expected.json lacking those pages. A server that is available
    // but does not start is an error.
    if (pg.start()) {
        sqlStore(QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(pg.database(), pg.host(), pg.user()),
                 QStringLiteral("postgresql"));
        pg.stop();
    } else if (!pg.unavailable().isEmpty()) {
        std::fprintf(stderr, "report_store_fixtures: no PostgreSQL pages: %s\n", qPrintable(pg.unavailable()));
    } else {
        fail(QStringLiteral("the PostgreSQL server did not start: %1").arg(pg.error()));
    }
    // Written last, after the pages: a run that fails on the way does not write it.
    write(folder + QStringLiteral("/expected.json"), QJsonDocument(expected).toJson());
    return 0;
}
