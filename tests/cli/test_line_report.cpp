// What `uvccap station report` counts, end to end on an SQLite file and on a
// private PostgreSQL server: a unit is one unit however many runs it took,
// whichever step its first run reached, wherever --since cuts, in whatever
// zone the report is read.
#include "core/station/sql_store.h"

#include "postgres_cluster.h"
#include "process_run.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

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

} // namespace

class TestLineReport : public QObject {
    Q_OBJECT

    PostgresCluster m_pg;
    QString m_pgUnavailable;
    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &name) const { return m_dir->filePath(name); }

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
        QCOMPARE(csv.outLines().value(2), QStringLiteral("(line),1,1,1,0.0000,1000,1000,12.0,mcu_update:1,2,1,1.0000"));
    }
};

QTEST_GUILESS_MAIN(TestLineReport)
#include "test_line_report.moc"
