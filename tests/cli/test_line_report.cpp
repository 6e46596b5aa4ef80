// What `uvccap station report` counts, end to end on an SQLite file and on a
// private PostgreSQL server: a unit is one unit however many runs it took,
// whichever step its first run reached, wherever --since cuts, in whatever
// zone the report is read. And the folder store's serial counter lock left
// by a station on another host: how the station reports it, and `uvccap store
// unlock`, the only way past it.
#include "core/station/folder_store.h"
#include "core/station/plan.h"
#include "core/station/sql_store.h"

#include "file_fixtures.h"
#include "postgres_cluster.h"
#include "process_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

Run uvccap(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    return runProgram(binPath(QStringLiteral("uvccap")), args, env);
}

QJsonObject document(const Run &run)
{
    return QJsonDocument::fromJson(run.out).object();
}

// One run as a station records it: the serial number the unit came with and
// the one it left with ("" for none), PASS or the step it failed at.
QJsonObject unitRun(const QString &time, const QString &host, const QString &before, const QString &serial,
                    const QString &failedStep = QString())
{
    QJsonObject record{{"time", time},
                       {"host", host},
                       {"serial", serial.isEmpty() ? QJsonValue() : QJsonValue(serial)},
                       {"result", failedStep.isEmpty() ? "PASS" : "FAIL"},
                       {"duration_ms", 1000.0},
                       {"steps", QJsonArray{QJsonObject{{"step", "connect"}, {"outcome", "done"}, {"duration_ms", 5.0}}}}};
    // Left out where the station could not read it, and in rows older
    // than the field.
    if (!before.isEmpty())
        record.insert(QStringLiteral("serial_before"), before);
    if (!failedStep.isEmpty())
        record.insert(QStringLiteral("failed_step"), failedStep);
    return record;
}


// A run of the report's fixture: where and when, the serials it came and
// left with, its cycle time, the step it failed at with the record's failure
// (none: PASS), and its measurements.
QJsonObject fixtureRun(const QString &time, const QString &host, const QString &before, const QString &serial,
                       double durationMs, const QString &failedStep = QString(), const QJsonObject &failure = {},
                       const QJsonArray &measurements = {})
{
    QJsonObject record = unitRun(time, host, before, serial, failedStep);
    record.insert(QStringLiteral("duration_ms"), durationMs);
    if (!failure.isEmpty())
        record.insert(QStringLiteral("failure"), failure);
    if (!measurements.isEmpty())
        record.insert(QStringLiteral("measurements"), measurements);
    return record;
}

// A measurement in the record's form: a range (`low`, `high`), an exact
// `expected` text, or neither.
QJsonObject measured(const QString &name, const QJsonValue &value, bool passed, const QJsonObject &limits = {})
{
    QJsonObject m = limits;
    m.insert(QStringLiteral("name"), name);
    m.insert(QStringLiteral("value"), value);
    m.insert(QStringLiteral("outcome"), passed ? "pass" : "fail");
    return m;
}

// Whether two JSON numbers are the same figure, computed two ways (a sum
// of squares, a running mean): equal to 1e-9 of their size.
bool sameFigure(const QJsonValue &a, const QJsonValue &b)
{
    if (!a.isDouble() || !b.isDouble())
        return a == b;
    return std::abs(a.toDouble() - b.toDouble()) <= 1e-9 * std::max(1.0, std::abs(b.toDouble()));
}

} // namespace

class TestLineReport : public QObject {
    Q_OBJECT

    PostgresCluster m_pg;
    QString m_pgUnavailable;
    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    // A statement run on the server's own database as its owner.
    bool adminExec(const QString &sql, QString *why)
    {
        const QString connection = QStringLiteral("line-report-admin");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
            db.setHostName(m_pg.host());
            db.setPort(m_pg.port());
            db.setUserName(m_pg.user());
            db.setDatabaseName(m_pg.database());
            if (!db.open())
                *why = db.lastError().text();
            else if (QSqlQuery q(db); !q.exec(sql))
                *why = q.lastError().text();
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return why->isEmpty();
    }

    // A store of `kind` made by uvccap store init: its text, or "" with the
    // test failed.
    QString newStore(const QString &kind)
    {
        QString text;
        if (kind == QLatin1String("sqlite")) {
            text = QStringLiteral("sqlite:") + path(QStringLiteral("line.db"));
        } else {
            const QString database = QStringLiteral("report_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
            const QString connection = QStringLiteral("line-report-admin");
            QString why;
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
                db.setHostName(m_pg.host());
                db.setPort(m_pg.port());
                db.setUserName(m_pg.user());
                db.setDatabaseName(m_pg.database());
                if (!db.open())
                    why = db.lastError().text();
                else if (QSqlQuery q(db); !q.exec(QStringLiteral("CREATE DATABASE %1").arg(database)))
                    why = q.lastError().text();
                db.close();
            }
            QSqlDatabase::removeDatabase(connection);
            if (!why.isEmpty()) {
                qWarning("cannot make the database: %s", qPrintable(why));
                return QString();
            }
            text = QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(database, m_pg.host(), m_pg.user());
        }
        const Run init = uvccap({"store", "init", text});
        if (!init.exited(0)) {
            qWarning("%s", qPrintable(init.describe(0)));
            return QString();
        }
        return text;
    }

    // The runs put in the store as stations record them, through the store.
    static bool record(const QString &storeText, const QJsonArray &runs, QString *why)
    {
        station::Failure error;
        std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(storeText, false, &error);
        if (!store) {
            *why = error.text;
            return false;
        }
        for (const QJsonValue &run : runs) {
            const std::optional<station::UnitRecord> unit = station::UnitRecord::fromJson(run.toObject(), why);
            if (!unit)
                return false;
            if (!store->recordUnit(*unit, &error)) {
                *why = error.text;
                return false;
            }
        }
        return true;
    }

    void skipWithoutServer(const QString &kind)
    {
        if (kind == QLatin1String("postgresql") && !m_pgUnavailable.isEmpty())
            QSKIP(qPrintable(m_pgUnavailable));
    }

    // A lock file of the counter as QLockFile writes it, for a station of
    // `host` (and `machineId`), changed `age` seconds ago.
    bool writeLock(const QString &counter, qint64 pid, const QString &host, const QByteArray &machineId, qint64 age)
    {
        const QString lock = station::counterLockPath(counter);
        const QByteArray lines = QByteArray::number(pid) + "\nuvccap\n" + host.toUtf8() + '\n' + machineId + '\n' +
                                 QSysInfo::bootUniqueId() + '\n';
        if (!putFile(lock, lines))
            return false;
        QFile file(lock);
        return file.open(QIODevice::ReadWrite) &&
               file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-age), QFileDevice::FileModificationTime);
    }

private slots:
    void initTestCase()
    {
        if (!m_pg.start()) {
            m_pgUnavailable = m_pg.unavailable();
            QVERIFY2(!m_pgUnavailable.isEmpty(), qPrintable(m_pg.error()));
        }
    }
    void cleanupTestCase() { m_pg.stop(); }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    // The line's figures and each station's, from the runs a store holds:
    // the figures each case names, the others as they come.
    void figuresByUnit_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QJsonArray>("runs");
        QTest::addColumn<QString>("since");
        QTest::addColumn<QString>("zone"); // the report's TZ
        QTest::addColumn<QJsonObject>("line");
        QTest::addColumn<QJsonObject>("stations"); // by host

        const QJsonValue none; // a share of no unit: null
        // F-: a factory serial number; ST40-: the line's.
        const QJsonArray retestAfterMcu{
            unitRun("2026-12-18T08:00:00.000Z", "pc-1", "F-1001", "F-1001", "mcu_update"),
            unitRun("2026-12-18T08:10:00.000Z", "pc-2", "F-1001", "ST40-00000001"),
        };
        const QJsonArray threeRuns{
            unitRun("2026-12-18T08:00:00.000Z", "pc-1", "F-1001", "F-1001", "mcu_update"),
            unitRun("2026-12-18T08:10:00.000Z", "pc-1", "F-1001", "ST40-00000001", "measure"),
            unitRun("2026-12-18T08:20:00.000Z", "pc-1", "ST40-00000001", "ST40-00000001"),
            unitRun("2026-12-18T08:30:00.000Z", "pc-1", "F-1002", "ST40-00000002"),
        };
        // Two runs that read no serial at all, and a unit whose first run
        // left without one: it is linked by the one it came with.
        const QJsonArray emptySerials{
            unitRun("2026-12-18T08:00:00.000Z", "pc-1", "", "", "connect"),
            unitRun("2026-12-18T08:05:00.000Z", "pc-1", "", "", "connect"),
            unitRun("2026-12-18T08:10:00.000Z", "pc-1", "F-1007", "", "mcu_update"),
            unitRun("2026-12-18T08:20:00.000Z", "pc-1", "F-1007", "ST40-00000007"),
        };
        // Rows written before serial_before was kept: by serial alone.
        const QJsonArray olderRows{
            unitRun("2026-12-18T08:00:00.000Z", "pc-1", "", "LN0001", "edid"),
            unitRun("2026-12-18T08:10:00.000Z", "pc-1", "", "LN0001"),
            unitRun("2026-12-18T08:20:00.000Z", "pc-1", "", "LN0002"),
        };
        // F-1003 fails before the window and passes its retest inside it;
        // F-1004's first run, inside it, fails.
        const QJsonArray acrossTheWindow{
            unitRun("2026-12-18T08:00:00.000Z", "pc-1", "F-1003", "F-1003", "mcu_update"),
            unitRun("2026-12-18T10:00:00.000Z", "pc-1", "F-1003", "ST40-00000003"),
            unitRun("2026-12-18T10:30:00.000Z", "pc-1", "F-1004", "F-1004", "measure"),
        };
        // Before and after midnight UTC, both on 2026-12-19 in Shanghai
        // (UTC+8) and both on 2026-12-18 in New York (UTC-5).
        const QJsonArray aroundMidnight{
            unitRun("2026-12-18T20:00:00.000Z", "pc-1", "F-1005", "ST40-00000005"),
            unitRun("2026-12-19T02:00:00.000Z", "pc-1", "F-1006", "ST40-00000006", "measure"),
        };
        // Sixteen units on three stations: a factory serial failed, the
        // line's given on the next station, then that one again; the first
        // run of the last eight lies before --since. Every run of a unit is
        // counted with it however many units there are, whatever its serials.
        QJsonArray sixteenUnits;
        for (int i = 1; i <= 16; ++i) {
            const QString minute = QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0'));
            const QString factory = QStringLiteral("F-%1").arg(2000 + i), line = QStringLiteral("ST40-%1").arg(100 + i);
            sixteenUnits << unitRun(QStringLiteral("2026-12-18T0%1:%2:00.000Z").arg(i > 8 ? 7 : 8).arg(minute), "pc-1",
                                    factory, factory, "mcu_update")
                         << unitRun(QStringLiteral("2026-12-18T09:%1:00.000Z").arg(minute), "pc-2", factory, line)
                         << unitRun(QStringLiteral("2026-12-18T10:%1:00.000Z").arg(minute), "pc-3", line, line);
        }
        const QJsonObject oneUnitAfterMidnight{{"since", "2026-12-19T00:00:00.000Z"}, {"units", 1}, {"runs", 1},
                                               {"failed", 1}, {"first_pass_yield", 0}};

        for (const QString &kind : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
            const QByteArray k = kind.toLatin1() + ": ";
            QTest::newRow(k + "failed at mcu_update, passed its retest on another station: one unit")
                << kind << retestAfterMcu << "" << "UTC"
                << QJsonObject{{"units", 1}, {"runs", 2}, {"retests", 1}, {"passed", 1}, {"failed", 1},
                               {"first_pass_yield", 0}, {"yield", 1}}
                << QJsonObject{{"pc-1", QJsonObject{{"units", 1}, {"retests", 0}, {"first_pass_yield", 0}, {"yield", 0}}},
                               {"pc-2", QJsonObject{{"units", 1}, {"retests", 1}, {"first_pass_yield", none}, {"yield", 1}}}};
            QTest::newRow(k + "factory serial, then the line's, then the line's again: one unit")
                << kind << threeRuns << "" << "UTC"
                << QJsonObject{{"units", 2}, {"runs", 4}, {"retests", 2}, {"first_pass_yield", 0.5}, {"yield", 1}}
                << QJsonObject{{"pc-1", QJsonObject{{"units", 2}, {"runs", 4}, {"retests", 2}}}};
            QTest::newRow(k + "runs with empty serials")
                << kind << emptySerials << "" << "UTC"
                << QJsonObject{{"units", 3}, {"runs", 4}, {"retests", 1}, {"first_pass_yield", 0}, {"yield", 0.3333}}
                << QJsonObject();
            QTest::newRow(k + "older rows without serial_before")
                << kind << olderRows << "" << "UTC"
                << QJsonObject{{"units", 2}, {"runs", 3}, {"retests", 1}, {"first_pass_yield", 0.5}, {"yield", 1}}
                << QJsonObject();
            QTest::newRow(k + "--since between a unit's first run and its retest")
                << kind << acrossTheWindow << "2026-12-18T09:00:00Z" << "UTC"
                << QJsonObject{{"units", 2}, {"runs", 2}, {"retests", 1}, {"passed", 1}, {"failed", 1},
                               {"first_pass_yield", 0}, {"yield", 0.5}}
                << QJsonObject{{"pc-1", QJsonObject{{"units", 2}, {"retests", 1}, {"first_pass_yield", 0}}}};
            QTest::newRow(k + "sixteen units linked by a serial change on three stations")
                << kind << sixteenUnits << "" << "UTC"
                << QJsonObject{{"units", 16}, {"runs", 48}, {"retests", 32}, {"passed", 32}, {"failed", 16},
                               {"first_pass_yield", 0}, {"yield", 1}}
                << QJsonObject{{"pc-1", QJsonObject{{"units", 16}, {"runs", 16}, {"retests", 0}, {"yield", 0}}},
                               {"pc-2", QJsonObject{{"units", 16}, {"retests", 16}, {"yield", 1}}},
                               {"pc-3", QJsonObject{{"units", 16}, {"retests", 16}, {"yield", 1}}}};
            QTest::newRow(k + "sixteen units, --since after the first runs of eight")
                << kind << sixteenUnits << "2026-12-18T08:00:00Z" << "UTC"
                << QJsonObject{{"units", 16}, {"runs", 40}, {"retests", 32}, {"first_pass_yield", 0}, {"yield", 1}}
                << QJsonObject{{"pc-1", QJsonObject{{"units", 8}, {"runs", 8}}},
                               {"pc-2", QJsonObject{{"units", 16}, {"retests", 16}}}};
            QTest::newRow(k + "--since a date, read in Shanghai: UTC")
                << kind << aroundMidnight << "2026-12-19" << "Asia/Shanghai" << oneUnitAfterMidnight << QJsonObject();
            QTest::newRow(k + "--since a time without a zone, read in New York: UTC")
                << kind << aroundMidnight << "2026-12-19T00:00:00" << "America/New_York" << oneUnitAfterMidnight
                << QJsonObject();
            QTest::newRow(k + "--since with an offset: as given")
                << kind << aroundMidnight << "2026-12-19T08:00:00+08:00" << "America/New_York"
                << oneUnitAfterMidnight << QJsonObject();
            // 02:30 does not exist in Berlin that night; in UTC it does.
            QTest::newRow(k + "--since a time in a daylight saving gap of the zone")
                << kind << QJsonArray{unitRun("2026-03-29T02:00:00.000Z", "pc-1", "F-1", "ST40-1"),
                                      unitRun("2026-03-29T03:00:00.000Z", "pc-1", "F-2", "ST40-2")}
                << "2026-03-29T02:30:00" << "Europe/Berlin"
                << QJsonObject{{"since", "2026-03-29T02:30:00.000Z"}, {"units", 1}, {"first_pass_yield", 1}}
                << QJsonObject();
        }
    }
    void figuresByUnit()
    {
        QFETCH(QString, kind);
        QFETCH(QJsonArray, runs);
        QFETCH(QString, since);
        QFETCH(QString, zone);
        QFETCH(QJsonObject, line);
        QFETCH(QJsonObject, stations);
        skipWithoutServer(kind);
        const QString store = newStore(kind);
        QVERIFY(!store.isEmpty());
        QString why;
        QVERIFY2(record(store, runs, &why), qPrintable(why));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TZ"), zone);
        QStringList args{"station", "report", store, "--json"};
        if (!since.isEmpty())
            args << "--since" << since;
        const Run report = uvccap(args, env);
        EXPECT_EXIT(report, 0);
        const QJsonObject doc = document(report);
        for (auto it = line.begin(); it != line.end(); ++it)
            QVERIFY2(doc.value(it.key()) == it.value(),
                     qPrintable(QStringLiteral("line's %1: %2\n%3")
                                    .arg(it.key(), QString::fromUtf8(QJsonDocument(QJsonObject{{"expected", it.value()}})
                                                                         .toJson(QJsonDocument::Compact)),
                                         report.describe())));
        QJsonObject byHost;
        for (const QJsonValue &entry : doc.value("stations").toArray())
            byHost.insert(entry.toObject().value("host").toString(), entry.toObject());
        for (auto host = stations.begin(); host != stations.end(); ++host) {
            const QJsonObject expected = host.value().toObject();
            const QJsonObject got = byHost.value(host.key()).toObject();
            for (auto it = expected.begin(); it != expected.end(); ++it)
                QVERIFY2(got.value(it.key()) == it.value(),
                         qPrintable(QStringLiteral("%1's %2\n%3").arg(host.key(), it.key(), report.describe())));
        }
    }

    // A station's busy time: its runs' spans joined where they overlap, on
    // each SQL store. A run wholly inside an earlier one adds nothing, and
    // the earlier one's end still holds for the run after it.
    void busyTime_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QJsonArray>("runs");
        QTest::addColumn<QJsonObject>("busy"); // ms by host, and "line"

        const auto at = [](int second, const QString &host, double ms, int n) {
            return fixtureRun(QStringLiteral("2026-12-18T08:00:%1.000Z").arg(second, 2, 10, QLatin1Char('0')), host,
                              QStringLiteral("F-%1").arg(n), QStringLiteral("ST-%1").arg(n), ms);
        };
        struct Case {
            const char *name;
            QJsonArray runs;
            QJsonObject busy;
        };
        const std::vector<Case> cases{
            {"apart: both whole", {at(0, "pc-1", 2000, 1), at(10, "pc-1", 3000, 2)}, {{"pc-1", 5000}, {"line", 5000}}},
            {"one ends as the next starts", {at(0, "pc-1", 2000, 1), at(2, "pc-1", 3000, 2)},
             {{"pc-1", 5000}, {"line", 5000}}},
            {"overlapping: joined", {at(0, "pc-1", 4000, 1), at(2, "pc-1", 4000, 2)}, {{"pc-1", 6000}, {"line", 6000}}},
            {"same start: the longer", {at(0, "pc-1", 2000, 1), at(0, "pc-1", 5000, 2)},
             {{"pc-1", 5000}, {"line", 5000}}},
            {"inside the first, then another inside it after the second's end",
             {at(0, "pc-1", 10000, 1), at(2, "pc-1", 3000, 2), at(6, "pc-1", 2000, 3), at(20, "pc-1", 1000, 4)},
             {{"pc-1", 11000}, {"line", 11000}}},
            {"two stations at once: each its own", {at(0, "pc-1", 4000, 1), at(2, "pc-2", 4000, 2)},
             {{"pc-1", 4000}, {"pc-2", 4000}, {"line", 8000}}},
        };
        for (const QString &kind : {QStringLiteral("sqlite"), QStringLiteral("postgresql")})
            for (const Case &c : cases)
                QTest::newRow((kind + QStringLiteral(": ") + QLatin1String(c.name)).toLatin1()) << kind << c.runs << c.busy;
    }
    void busyTime()
    {
        QFETCH(QString, kind);
        QFETCH(QJsonArray, runs);
        QFETCH(QJsonObject, busy);
        skipWithoutServer(kind);
        const QString store = newStore(kind);
        QVERIFY(!store.isEmpty());
        QString why;
        QVERIFY2(record(store, runs, &why), qPrintable(why));
        const Run report = uvccap({"station", "report", store, "--json"});
        EXPECT_EXIT(report, 0);
        const QJsonObject doc = document(report);
        QJsonObject got{{"line", doc.value("busy_ms")}};
        for (const QJsonValue &entry : doc.value("stations").toArray())
            got.insert(entry.toObject().value("host").toString(), entry.toObject().value("busy_ms"));
        QVERIFY2(got == busy, qPrintable(QString::fromUtf8(QJsonDocument(got).toJson(QJsonDocument::Compact)) +
                                         QLatin1Char('\n') + report.describe()));
    }

    // Cycle times by nearest rank, each station's and the line's, on each
    // SQL store: a rank that falls within runs of one duration, and the
    // line's ranks over its stations' runs taken together in order.
    void cycleTimes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QJsonArray>("runs");
        QTest::addColumn<QJsonObject>("cycles"); // [p50, p90] by host, and "line"

        const auto at = [](int second, const QString &host, double ms) {
            return fixtureRun(QStringLiteral("2026-12-18T08:%1:00.000Z").arg(second, 2, 10, QLatin1Char('0')), host,
                              QStringLiteral("F-%1").arg(second), QStringLiteral("ST-%1").arg(second), ms);
        };
        struct Case {
            const char *name;
            QJsonArray runs;
            QJsonObject cycles;
        };
        const std::vector<Case> cases{
            {"ranks within runs of one duration",
             {at(0, "pc-1", 1000), at(1, "pc-1", 2000), at(2, "pc-1", 2000), at(3, "pc-1", 2000), at(4, "pc-1", 2000),
              at(5, "pc-1", 3000)},
             {{"pc-1", QJsonArray{2000, 3000}}, {"line", QJsonArray{2000, 3000}}}},
            {"the line's ranks across its stations",
             {at(0, "pc-1", 1000), at(1, "pc-1", 5000), at(2, "pc-1", 6000), at(3, "pc-2", 2000), at(4, "pc-2", 3000)},
             {{"pc-1", QJsonArray{5000, 6000}}, {"pc-2", QJsonArray{2000, 3000}}, {"line", QJsonArray{3000, 6000}}}},
            {"one run", {at(0, "pc-1", 1500)}, {{"pc-1", QJsonArray{1500, 1500}}, {"line", QJsonArray{1500, 1500}}}},
        };
        for (const QString &kind : {QStringLiteral("sqlite"), QStringLiteral("postgresql")})
            for (const Case &c : cases)
                QTest::newRow((kind + QStringLiteral(": ") + QLatin1String(c.name)).toLatin1()) << kind << c.runs << c.cycles;
    }
    void cycleTimes()
    {
        QFETCH(QString, kind);
        QFETCH(QJsonArray, runs);
        QFETCH(QJsonObject, cycles);
        skipWithoutServer(kind);
        const QString store = newStore(kind);
        QVERIFY(!store.isEmpty());
        QString why;
        QVERIFY2(record(store, runs, &why), qPrintable(why));
        const Run report = uvccap({"station", "report", store, "--json"});
        EXPECT_EXIT(report, 0);
        const QJsonObject doc = document(report);
        const auto ranks = [](const QJsonObject &figures) {
            const QJsonObject c = figures.value("cycle_ms").toObject();
            return QJsonArray{c.value("p50"), c.value("p90")};
        };
        QJsonObject got{{"line", ranks(doc)}};
        for (const QJsonValue &entry : doc.value("stations").toArray())
            got.insert(entry.toObject().value("host").toString(), ranks(entry.toObject()));
        QVERIFY2(got == cycles, qPrintable(QString::fromUtf8(QJsonDocument(got).toJson(QJsonDocument::Compact)) +
                                           QLatin1Char('\n') + report.describe()));
    }

    // The report's figures against values worked out by hand, on each kind
    // of store: a table of runs with retests (one whose first run lies
    // before the range), a unit that failed before its serial step, the
    // line's own means failing two units, measurements with a range, an
    // exact value and no limits, two runs of one station name at once, and
    // the range's ends given in two zones, read in a third: a run at --since
    // counts, one at --until does not. On PostgreSQL also read by a reader
    // the server allows a single connection: the statements the report
    // runs beside its first on connections of their own then run on that
    // one, to the same figures.
    void figuresOfOneFixture_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("oneConnection");
        for (const char *kind : {"folder", "sqlite", "postgresql"})
            QTest::newRow(kind) << QString::fromLatin1(kind) << false;
        QTest::newRow("postgresql, a reader of one connection") << QStringLiteral("postgresql") << true;
        // With a write-ahead log SQLite's readers see moments of their own:
        // the report reads on one connection then.
        QTest::newRow("sqlite, with a write-ahead log") << QStringLiteral("sqlite") << true;
    }
    void figuresOfOneFixture()
    {
        QFETCH(QString, kind);
        QFETCH(bool, oneConnection);
        skipWithoutServer(kind);
        const QJsonObject volt{{"low", 4.5}, {"high", 5.5}};
        const QJsonObject ver{{"expected", "1.2"}};
        const auto three = [&](double v, double t, const QJsonValue &version = "1.2", bool versionPassed = true) {
            return QJsonArray{measured("volt", v, v >= 4.5 && v <= 5.5, volt), measured("ver", version, versionPassed, ver),
                              measured("temp", t, true)};
        };
        const QJsonObject outOfLimits{{"kind", "out_of_limits"}};
        const QJsonArray runs{
            // Before the range: its volt would move every statistic.
            fixtureRun("2026-12-18T07:50:00.000Z", "pc-1", "F-1", "F-1", 1000, "mcu_update",
                       {{"kind", "firmware_refused"}}, three(5.5, 99)),
            // At --since: counted, a retest of F-1.
            fixtureRun("2026-12-18T08:00:00.000Z", "pc-1", "F-1", "ST-1", 3000, {}, {}, three(5.0, 40)),
            // F-2 fails before its serial step: the serial numbers ran out.
            fixtureRun("2026-12-18T08:10:00.000Z", "pc-1", "F-2", "F-2", 2000, "serial",
                       {{"kind", "store"}, {"store", "serials_exhausted"}}, three(5.2, 41)),
            // A second PC under the name pc-1, during the run above.
            fixtureRun("2026-12-18T08:10:01.000Z", "pc-1", "F-4", "ST-3", 2500, {}, {},
                       QJsonArray{measured("volt", 4.9, true, volt), measured("temp", 40, true)}),
            fixtureRun("2026-12-18T08:20:00.000Z", "pc-2", "F-2", "F-2", 4000, "measure",
                       {{"kind", "out_of_limits"}, {"names", QJsonArray{"volt"}}}, three(4.4, 42)),
            fixtureRun("2026-12-18T08:30:00.000Z", "pc-2", "F-2", "ST-2", 5000, {}, {}, three(5.1, 40)),
            fixtureRun("2026-12-18T08:40:00.000Z", "pc-2", "F-3", "F-3", 1500, "hdcp_key",
                       {{"kind", "store"}, {"store", "no_key_left"}},
                       QJsonArray{measured("volt", 5.0, true, volt), measured("temp", 39, true)}),
            fixtureRun("2026-12-18T08:50:00.000Z", "pc-2", "F-6", "F-6", 1000, "measure",
                       {{"kind", "out_of_limits"}, {"names", QJsonArray{"volt", "ver"}}},
                       three(5.9, 43, QJsonValue(), false)),
            fixtureRun("2026-12-18T08:55:00.000Z", "pc-2", "F-7", "F-7", 1000, "edid", {{"kind", "firmware_refused"}}),
            // At --until: not counted.
            fixtureRun("2026-12-18T09:00:00.000Z", "pc-1", "F-5", "ST-4", 1000, {}, {}, three(1.0, 0)),
        };

        // The store: made, four serial numbers given, three keys (one used,
        // one failed), the runs recorded, all through the store's calls.
        station::SerialPlan serial;
        serial.prefix = QStringLiteral("ST-");
        serial.width = 2;
        QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("keys")));
        for (int i = 1; i <= 3; ++i)
            QVERIFY(putFile(path(QStringLiteral("keys/k%1.bin").arg(i)), QByteArray(64, char('a' + i))));
        QString storeArgument;
        std::unique_ptr<station::Store> store;
        station::Failure error;
        if (kind == QLatin1String("folder")) {
            serial.counter = path(QStringLiteral("serial-counter.txt"));
            QVERIFY(putFile(serial.counter, "1\n"));
            storeArgument = path(QStringLiteral("plan.json"));
            const QJsonObject plan{{"model", "LX-40"},
                                   {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "v1.3"}}},
                                   {"serial", QJsonObject{{"prefix", "ST-"}, {"width", 2}, {"counter", "serial-counter.txt"}}},
                                   {"hdcp_keys", "keys"},
                                   {"log", "record.jsonl"}};
            QVERIFY(putFile(storeArgument, QJsonDocument(plan).toJson()));
            const station::PlanReading reading = station::parseStationPlan(QJsonDocument(plan).toJson(), m_dir->path());
            QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join('\n')));
            store = std::make_unique<station::FolderStore>(reading.plan);
        } else {
            storeArgument = newStore(kind);
            QVERIFY(!storeArgument.isEmpty());
            EXPECT_EXIT(uvccap({"keys", "import", storeArgument, path(QStringLiteral("keys"))}), 0);
            store = station::openSqlStoreAt(storeArgument, false, &error);
            QVERIFY2(store, qPrintable(error.text));
        }
        for (int i = 0; i < 4; ++i)
            QVERIFY2(store->allocateSerial(serial, &error), qPrintable(error.text));
        for (const bool used : {true, false}) {
            const std::optional<station::BoundKey> key = store->claimKey(used ? "ST-01" : "ST-02", "pc-1", &error);
            QVERIFY2(key && store->settleKey(*key, used, &error), qPrintable(error.text));
        }
        for (const QJsonValue &run : runs) {
            QString why;
            const std::optional<station::UnitRecord> unit = station::UnitRecord::fromJson(run.toObject(), &why);
            QVERIFY2(unit, qPrintable(why));
            QVERIFY2(store->recordUnit(*unit, &error), qPrintable(error.text));
        }
        store.reset();
        if (oneConnection && kind == QLatin1String("sqlite")) {
            const QString connection = QStringLiteral("wal-") + QUuid::createUuid().toString(QUuid::Id128);
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
                db.setDatabaseName(storeArgument.mid(int(qstrlen("sqlite:"))));
                QVERIFY(db.open());
                QSqlQuery q(db);
                QVERIFY(q.exec(QStringLiteral("PRAGMA journal_mode = WAL")) && q.next());
                QCOMPARE(q.value(0).toString(), QStringLiteral("wal"));
                q.finish();
                db.close();
            }
            QSqlDatabase::removeDatabase(connection);
        } else if (oneConnection) {
            const QString reader = QStringLiteral("one_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
            QString why;
            QVERIFY2(adminExec(QStringLiteral("CREATE ROLE %1 LOGIN CONNECTION LIMIT 1 IN ROLE %2")
                                   .arg(reader, QLatin1String(station::kReaderRole)),
                               &why),
                     qPrintable(why));
            const QString owner = QStringLiteral("user=") + m_pg.user();
            QVERIFY(storeArgument.contains(owner));
            storeArgument.replace(owner, QStringLiteral("user=") + reader);
        }

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TZ"), QStringLiteral("America/Los_Angeles"));
        const Run report = uvccap({"station", "report", storeArgument, "--json", "--since", "2026-12-18T09:00:00+01:00",
                                   "--until", "2026-12-18T04:00:00-05:00"},
                                  env);
        EXPECT_EXIT(report, 0);
        const QJsonObject doc = document(report);
        const auto expect = [&](const QJsonObject &got, const QJsonObject &expected, const QString &what) {
            for (auto it = expected.begin(); it != expected.end(); ++it)
                QVERIFY2(sameFigure(got.value(it.key()), it.value()),
                         qPrintable(QStringLiteral("%1's %2: %3, not %4\n%5")
                                        .arg(what, it.key(),
                                             QString::fromUtf8(QJsonDocument(QJsonArray{got.value(it.key())}).toJson(QJsonDocument::Compact)),
                                             QString::fromUtf8(QJsonDocument(QJsonArray{it.value()}).toJson(QJsonDocument::Compact)),
                                             report.describe())));
        };
        // Units A (F-1), B (F-2), C (F-3), D (F-4), E (F-6), G (F-7); first
        // runs: F-2's, F-3's, F-4's, F-6's, F-7's, of which F-4's passed;
        // last runs passed: A, B, D.
        expect(doc,
               {{"since", "2026-12-18T08:00:00.000Z"}, {"until", "2026-12-18T09:00:00.000Z"},
                {"units", 6}, {"runs", 8}, {"retests", 3}, {"passed", 3}, {"failed", 5},
                {"first_pass_yield", 0.2}, {"yield", 0.5},
                {"cycle_ms", QJsonObject{{"p50", 2000}, {"p90", 5000}}},
                // pc-1 6.5 s (two runs at once joined), pc-2 12.5 s.
                {"busy_ms", 19000}, {"units_per_hour", 1515.8},
                {"failed_by_step", QJsonObject{{"serial", 1}, {"measure", 2}, {"hdcp_key", 1}, {"edid", 1}}},
                {"failed_by_measurement", QJsonObject{{"volt", 2}, {"ver", 1}}},
                {"pareto", QJsonObject{{"steps", QJsonArray{QJsonObject{{"step", "measure"}, {"count", 2}},
                                                            QJsonObject{{"step", "edid"}, {"count", 1}}}},
                                       {"measurements", QJsonArray{QJsonObject{{"name", "volt"}, {"count", 2}},
                                                                   QJsonObject{{"name", "ver"}, {"count", 1}}}}}},
                {"line_means_failures",
                 QJsonObject{{"runs", 2},
                             {"by_kind", QJsonObject{{"store", 2}}},
                             {"by_store_kind", QJsonObject{{"serials_exhausted", 1}, {"no_key_left", 1}}}}},
                {"keys", QJsonObject{{"free", 1}, {"claimed", 0}, {"used", 1}, {"failed", 1}, {"scrapped", 0}, {"voided", 0}}},
                {"serials_left", QJsonArray{QJsonObject{{"prefix", "ST-"}, {"width", 2}, {"next", 5}, {"left", 95}}}}},
               QStringLiteral("the line"));

        QJsonObject byStation;
        for (const QJsonValue &entry : doc.value("stations").toArray())
            byStation.insert(entry.toObject().value("station").toString(), entry);
        QCOMPARE(byStation.keys(), (QStringList{"pc-1", "pc-2"}));
        expect(byStation.value("pc-1").toObject(),
               {{"host", "pc-1"}, {"units", 3}, {"runs", 3}, {"retests", 1}, {"passed", 2}, {"failed", 1},
                {"first_pass_yield", 0.5}, {"yield", 0.6667}, {"cycle_ms", QJsonObject{{"p50", 2500}, {"p90", 3000}}},
                {"busy_ms", 6500}, {"units_per_hour", 1661.5}, {"failed_by_step", QJsonObject{{"serial", 1}}}},
               QStringLiteral("pc-1"));
        expect(byStation.value("pc-2").toObject(),
               {{"units", 4}, {"runs", 5}, {"retests", 2}, {"passed", 1}, {"failed", 4}, {"first_pass_yield", 0},
                {"yield", 0.25}, {"cycle_ms", QJsonObject{{"p50", 1500}, {"p90", 5000}}}, {"busy_ms", 12500},
                {"units_per_hour", 1440}, {"failed_by_measurement", QJsonObject{{"volt", 2}, {"ver", 1}}}},
               QStringLiteral("pc-2"));

        QJsonObject byName;
        for (const QJsonValue &entry : doc.value("measurements").toArray())
            byName.insert(entry.toObject().value("name").toString(), entry);
        QCOMPARE(byName.keys(), (QStringList{"temp", "ver", "volt"}));
        // volt: 5.0 5.2 4.9 4.4 5.1 5.0 5.9; Cpk (5.5 - mean) / (3 sd).
        expect(byName.value("volt").toObject(),
               {{"low", 4.5}, {"high", 5.5}, {"expected", QJsonValue()}, {"runs", 7}, {"n", 7}, {"fails", 2},
                {"mean", 5.071428571428571}, {"sd", 0.446147530585589}, {"min", 4.4}, {"max", 5.9}, {"cpk", 0.32}},
               QStringLiteral("volt"));
        // An exact text: no number to count, no Cpk.
        expect(byName.value("ver").toObject(),
               {{"expected", "1.2"}, {"low", QJsonValue()}, {"runs", 5}, {"n", 0}, {"fails", 1}, {"mean", QJsonValue()},
                {"sd", QJsonValue()}, {"cpk", QJsonValue()}},
               QStringLiteral("ver"));
        // No limits: statistics, no Cpk.
        expect(byName.value("temp").toObject(),
               {{"low", QJsonValue()}, {"high", QJsonValue()}, {"runs", 7}, {"n", 7}, {"fails", 0},
                {"mean", 40.714285714285715}, {"sd", 1.3801311186847085}, {"min", 39}, {"max", 43}, {"cpk", QJsonValue()}},
               QStringLiteral("temp"));

        // The text says the same.
        const Run text = uvccap({"station", "report", storeArgument, "--since", "2026-12-18T08:00:00Z", "--until",
                                 "2026-12-18T09:00:00Z"});
        EXPECT_EXIT(text, 0);
        for (const QString &words :
             {QStringLiteral("line: 6 units (8 runs, 3 retests), 3 passed, 5 failed, first pass yield 20.0%, yield 50.0%, "
                             "cycle p50 2000 ms, p90 5000 ms, 1515.8 runs/h"),
              QStringLiteral("failed at measure: 2, edid: 1"),
              QStringLiteral("failed by the line's own means 2 (store: 2, store no_key_left: 1, store serials_exhausted: 1)"),
              QStringLiteral("out of limits volt: 2, ver: 1"),
              QStringLiteral("volt (limits 4.5 to 5.5): n 7, mean 5.07143, sd 0.446148, min 4.4, max 5.9, cpk 0.32, 2 failed"),
              QStringLiteral("serial numbers left: 95 of ST- (2 digits, the next ST-05)")})
            QVERIFY2(text.out.contains(words.toUtf8()), qPrintable(QStringLiteral("no '%1'\n%2").arg(words, text.describe())));
    }

    // A page's charts on PostgreSQL, read beside the report on connections
    // of their own, are those read on the report's one connection (a reader
    // the server allows no second): per hour, per station and per name.
    void pageChartsOnOneConnection()
    {
        skipWithoutServer(QStringLiteral("postgresql"));
        const QString store = newStore(QStringLiteral("postgresql"));
        QVERIFY(!store.isEmpty());
        const QJsonObject volt{{"low", 4.5}, {"high", 5.5}};
        QJsonArray runs;
        for (int i = 0; i < 24; ++i)
            runs << fixtureRun(QStringLiteral("2026-12-18T%1:%2:00.000Z")
                                   .arg(8 + i / 8, 2, 10, QLatin1Char('0'))
                                   .arg(i % 8 * 7, 2, 10, QLatin1Char('0')),
                               i % 3 ? "pc-1" : "pc-2", QStringLiteral("F-%1").arg(i), QStringLiteral("ST-%1").arg(i),
                               1000 + 250 * (i % 5), i % 4 ? QString() : QStringLiteral("measure"), {},
                               QJsonArray{measured("volt", 4.6 + 0.05 * i, true, volt), measured("temp", 38 + i % 6, true)});
        QString why;
        QVERIFY2(record(store, runs, &why), qPrintable(why));
        const QString reader = QStringLiteral("one_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        QVERIFY2(adminExec(QStringLiteral("CREATE ROLE %1 LOGIN CONNECTION LIMIT 1 IN ROLE %2")
                               .arg(reader, QLatin1String(station::kReaderRole)),
                           &why),
                 qPrintable(why));
        // The charts' data: their datasets by name.
        const auto chartsOf = [&](const QString &storeText, const QString &page) {
            const Run written = uvccap({"station", "report", storeText, "--html", page});
            if (!written.exited(0))
                qWarning("%s", qPrintable(written.describe(0)));
            QFile file(page);
            if (!file.open(QIODevice::ReadOnly))
                return QJsonObject();
            static const QRegularExpression data(
                QStringLiteral("<script type=\"application/json\" id=\"report-data\">(.*?)</script>"),
                QRegularExpression::DotMatchesEverythingOption);
            return QJsonDocument::fromJson(data.match(QString::fromUtf8(file.readAll())).captured(1).toUtf8())
                .object()
                .value("datasets")
                .toObject();
        };
        const QJsonObject beside = chartsOf(store, path(QStringLiteral("beside.html")));
        const QString owner = QStringLiteral("user=") + m_pg.user();
        const QJsonObject alone =
            chartsOf(QString(store).replace(owner, QStringLiteral("user=") + reader), path(QStringLiteral("alone.html")));
        QCOMPARE(beside, alone);
        // Three hours of eight first runs each, two stations' cycle times,
        // two names' values and run charts.
        const QJsonArray hours = beside.value("hours").toArray();
        QCOMPARE(hours.size(), 3);
        for (const QJsonValue &hour : hours)
            QCOMPARE(hour.toObject().value("units").toInt(), 8);
        for (const char *dataset : {"cycle-0", "cycle-1", "measurement-0-points", "measurement-1-points"})
            QVERIFY2(!beside.value(QLatin1String(dataset)).toArray().isEmpty(), dataset);
    }

    // A folder store's record file as a power cut can leave it: a torn last
    // line is passed over and said, the runs before it counted.
    void folderRecordWithATornLine()
    {
        const QJsonObject plan{{"model", "LX-40"},
                               {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "v1.3"}}},
                               {"log", "record.jsonl"}};
        QVERIFY(putFile(path(QStringLiteral("plan.json")), QJsonDocument(plan).toJson()));
        const QByteArray run = QJsonDocument(unitRun("2026-12-18T08:00:00.000Z", "pc-1", "F-1", "ST40-1")).toJson(QJsonDocument::Compact);
        QVERIFY(putFile(path(QStringLiteral("record.jsonl")), run + "\n\n" + run.left(40)));
        const Run report = uvccap({"station", "report", path(QStringLiteral("plan.json")), "--json"});
        EXPECT_EXIT(report, 0);
        const QJsonObject doc = document(report);
        QCOMPARE(doc.value("units").toInt(), 1);
        QCOMPARE(doc.value("unreadable_records").toInt(), 1);
        const Run text = uvccap({"station", "report", path(QStringLiteral("plan.json"))});
        QVERIFY2(text.out.contains("1 line(s) of the record file hold no unit's record"), qPrintable(text.describe()));
    }

    // A store with no run in the range: every count 0, every share, cycle
    // and pace none.
    void noRunInTheRange_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"folder", "sqlite", "postgresql"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void noRunInTheRange()
    {
        QFETCH(QString, kind);
        skipWithoutServer(kind);
        QString store;
        if (kind == QLatin1String("folder")) {
            store = path(QStringLiteral("plan.json"));
            QVERIFY(putFile(store, QJsonDocument(QJsonObject{{"model", "LX-40"},
                                                             {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "v1.3"}}},
                                                             {"log", "record.jsonl"}})
                                       .toJson()));
        } else {
            store = newStore(kind);
            QVERIFY(!store.isEmpty());
        }
        const Run report = uvccap({"station", "report", store, "--json"});
        EXPECT_EXIT(report, 0);
        const QJsonObject doc = document(report);
        const QJsonValue none;
        for (const char *key : {"units", "runs", "retests", "passed", "failed", "busy_ms"})
            QVERIFY2(doc.value(key) == QJsonValue(0), qPrintable(QStringLiteral("%1\n%2").arg(key, report.describe())));
        for (const char *key : {"first_pass_yield", "yield", "units_per_hour"})
            QVERIFY2(doc.value(key) == none, qPrintable(QStringLiteral("%1\n%2").arg(key, report.describe())));
        QCOMPARE(doc.value("cycle_ms").toObject(), (QJsonObject{{"p50", none}, {"p90", none}}));
        QCOMPARE(doc.value("stations").toArray(), QJsonArray());
        QCOMPARE(doc.value("measurements").toArray(), QJsonArray());
    }

    // The range as the command line takes it.
    void rangeArguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("--until before --since") << QStringList{"--since", "2026-12-19", "--until", "2026-12-18"}
                                                << "is not after --since";
        QTest::newRow("--until equal to --since, in another zone")
            << QStringList{"--since", "2026-12-19T00:00:00Z", "--until", "2026-12-19T08:00:00+08:00"}
            << "is not after --since";
        QTest::newRow("--until no time") << QStringList{"--until", "tomorrow"} << "bad --until time: 'tomorrow'";
    }
    void rangeArguments()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const QString store = newStore(QStringLiteral("sqlite"));
        QVERIFY(!store.isEmpty());
        const Run run = uvccap(QStringList{"station", "report", store} + args);
        EXPECT_EXIT(run, 2);
        QVERIFY2(run.err.contains(error.toUtf8()), qPrintable(run.describe()));
    }

    // The text and the CSV carry the same figures as the JSON.
    void textAndCsv()
    {
        const QString store = newStore(QStringLiteral("sqlite"));
        QVERIFY(!store.isEmpty());
        QString why;
        QVERIFY2(record(store,
                        {unitRun("2026-12-18T08:00:00.000Z", "pc-1", "F-1001", "F-1001", "mcu_update"),
                         unitRun("2026-12-18T08:10:00.000Z", "pc-1", "F-1001", "ST40-00000001")},
                        &why),
                 qPrintable(why));
        const Run text = uvccap({"station", "report", store});
        EXPECT_EXIT(text, 0);
        QVERIFY2(text.out.contains("line: 1 units (2 runs, 1 retests), 1 passed, 1 failed, first pass yield 0.0%, "
                                   "yield 100.0%"),
                 qPrintable(text.describe()));
        const Run csv = uvccap({"station", "report", store, "--csv"});
        EXPECT_EXIT(csv, 0);
        QCOMPARE(csv.outLines().value(0), QStringLiteral("station,units,passed,failed,first_pass_yield,cycle_ms_p50,"
                                                         "cycle_ms_p90,units_per_hour,failed_by_step,runs,retests,yield"));
        QCOMPARE(csv.outLines().value(2), QStringLiteral("(line),1,1,1,0.0000,1000,1000,3600.0,mcu_update:1,2,1,1.0000"));
    }

    // `uvccap store unlock COUNTER` on the lock files a folder store's
    // counter can have: it never breaks a lock a live process holds, asks
    // for --yes before it breaks one nobody here can vouch for, and says
    // whose lock it was.
    void unlock_data()
    {
        QTest::addColumn<QString>("holder");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("json");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("lockLeft");
        QTest::addColumn<QStringList>("words"); // in the error, or on stdout when it went

        const QStringList otherHost{"held by another station (pid 4242 on pc2) for 3 h 12 min",
                                    "two stations give the same serial number", "--yes"};
        QTest::newRow("another host's, without --yes") << "other host" << false << false << 2 << true << otherHost;
        QTest::newRow("another host's, without --yes, JSON") << "other host" << false << true << 2 << true << otherHost;
        QTest::newRow("another host's, --yes")
            << "other host" << true << false << 0 << false
            << QStringList{"removed", "pid 4242 on pc2", "held for 3 h 12 min"};
        QTest::newRow("another host's, --yes, JSON") << "other host" << true << true << 0 << false << QStringList();
        QTest::newRow("a live station here") << "live here" << false << false << 5 << true
                                             << QStringList{"still runs", "nothing was removed"};
        QTest::newRow("a live station here, --yes") << "live here" << true << true << 5 << true
                                                    << QStringList{"still runs", "nothing was removed"};
        // Its file names another host, but a process here holds its lock.
        QTest::newRow("held here under another host's name, --yes")
            << "held here as pc2" << true << false << 5 << true << QStringList{"in use", "nothing was removed"};
        QTest::newRow("a station here that is gone, --yes") << "dead here" << true << false << 0 << false
                                                            << QStringList{"removed"};
        QTest::newRow("no lock") << "none" << false << false << 2 << false << QStringList{"is not locked"};
        QTest::newRow("no lock, --yes") << "none" << true << true << 2 << false << QStringList{"is not locked"};
    }
    void unlock()
    {
        QFETCH(QString, holder);
        QFETCH(bool, yes);
        QFETCH(bool, json);
        QFETCH(int, code);
        QFETCH(bool, lockLeft);
        QFETCH(QStringList, words);
        const QString counter = path(QStringLiteral("serial-counter.txt"));
        QVERIFY(putFile(counter, "289\n"));
        const QString lock = station::counterLockPath(counter);
        const qint64 threeHoursTwelve = 3 * 3600 + 12 * 60 + 30;
        std::unique_ptr<QLockFile> held;
        if (holder == QLatin1String("other host")) {
            QVERIFY(writeLock(counter, 4242, QStringLiteral("pc2"), "0123456789abcdef0123456789abcdef", threeHoursTwelve));
        } else if (holder == QLatin1String("live here") || holder == QLatin1String("held here as pc2")) {
            held = std::make_unique<QLockFile>(lock);
            QVERIFY(held->tryLock(0));
            if (holder == QLatin1String("held here as pc2")) {
                // The same file, its lock still held, rewritten in place.
                QFile same(lock);
                QVERIFY(same.open(QIODevice::WriteOnly | QIODevice::Truncate));
                QVERIFY(same.write("4242\nuvccap\npc2\n0123456789abcdef0123456789abcdef\n\n") > 0);
            }
        } else if (holder == QLatin1String("dead here")) {
            QProcess gone;
            gone.start(QStringLiteral("/bin/true"), QStringList());
            QVERIFY(gone.waitForFinished(60000));
            QVERIFY(writeLock(counter, gone.processId() > 0 ? gone.processId() : 999999, QSysInfo::machineHostName(),
                              QSysInfo::machineUniqueId(), 60));
        }
        const QByteArray before = contents(lock);

        QStringList args{"store", "unlock", counter};
        if (yes)
            args << "--yes";
        if (json)
            args << "--json";
        const Run run = uvccap(args);
        EXPECT_EXIT(run, code);
        const QString said = json ? (code == 0 ? QString() : run.jsonError())
                                  : QString::fromUtf8(code == 0 ? run.out : run.err);
        for (const QString &word : words)
            QVERIFY2(said.contains(word), qPrintable(QStringLiteral("no '%1'\n%2").arg(word, run.describe())));
        if (json) {
            const QJsonObject doc = document(run);
            QCOMPARE(doc.value("exit_code").toInt(-1), code);
            QCOMPARE(doc.value("removed").toBool(), code == 0);
            QCOMPARE(doc.value("counter").toString(), counter);
            if (holder == QLatin1String("other host")) {
                const QJsonObject shown = doc.value("holder").toObject();
                QCOMPARE(shown.value("pid").toInt(), 4242);
                QCOMPARE(shown.value("host").toString(), QStringLiteral("pc2"));
                QCOMPARE(shown.value("this_host").toBool(), false);
                QVERIFY2(shown.value("held_s").toDouble() >= threeHoursTwelve, qPrintable(run.describe()));
            }
        }
        QCOMPARE(QFileInfo::exists(lock), lockLeft);
        if (lockLeft)
            QCOMPARE(contents(lock), before);
        QCOMPARE(contents(counter), QByteArray("289\n"));
    }

    // A station meets another host's lock: it fails saying whose lock it is,
    // since when, and what to do; nothing is given. After unlock --yes the
    // counter gives its next number.
    void aStationMeetsAnotherHostsLock()
    {
        const QString counter = path(QStringLiteral("serial-counter.txt"));
        QVERIFY(putFile(counter, "289\n"));
        QVERIFY(writeLock(counter, 4242, QStringLiteral("pc2"), "0123456789abcdef0123456789abcdef", 3 * 3600 + 12 * 60));
        station::StationPlan plan;
        plan.planDirectory = m_dir->path();
        plan.log = path(QStringLiteral("station-record.jsonl"));
        station::SerialPlan serial;
        serial.prefix = QStringLiteral("ST40-");
        serial.width = 8;
        serial.counter = counter;
        station::FolderStore store(plan);
        station::Failure failure;
        QVERIFY(!store.allocateSerial(serial, &failure));
        QCOMPARE(failure.kind, station::FailureKind::StoreBusy);
        for (const QString &words : {QStringLiteral("held by another station (pid 4242 on pc2) for 3 h 12 min"),
                                     QStringLiteral("uvccap store unlock ") + counter})
            QVERIFY2(failure.text.contains(words), qPrintable(failure.text));
        QCOMPARE(contents(counter), QByteArray("289\n"));
        QVERIFY(!QFileInfo::exists(station::FolderStore::ledgerOf(counter)));

        EXPECT_EXIT(uvccap({"store", "unlock", counter, "--yes"}), 0);
        const std::optional<QString> given = store.allocateSerial(serial, &failure);
        QVERIFY2(given, qPrintable(failure.text));
        QCOMPARE(*given, QStringLiteral("ST40-00000289"));
        QCOMPARE(contents(counter), QByteArray("290\n"));
        QVERIFY2(!QFileInfo::exists(station::counterLockPath(counter)), "the station left its lock");
    }
};

QTEST_GUILESS_MAIN(TestLineReport)
#include "test_line_report.moc"
