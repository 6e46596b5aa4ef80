// Two plants and their headquarters, each a private PostgreSQL cluster of the
// suite's own (the plants with wal_level = logical): stations test units at
// both plants through the built uvccap on simulated units, the plants publish
// and headquarters subscribes, and what arrives there is judged in its own
// tables and by its report. No key byte may ever reach headquarters.
#include "core/station/sql_store.h"
#include "core/station/unit_record.h"

#include "line_runner.h"
#include "line_stores.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>

using linestores::Line;

namespace {

// A generous bound that only turns a subscription that never delivers into
// a failure: replication here takes well under a second.
constexpr int kArrivalTimeoutMs = 120000;

struct Plant {
    QString name;
    PostgresCluster pg;
    std::unique_ptr<QTemporaryDir> dir;
    Line line;
};

} // namespace

class TestPlantHeadquarters : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void unitsOfBothPlantsReachHeadquarters();
    void noKeyByteAtHeadquarters();
    void plantTestsOnWhileHeadquartersIsDown();
    void retainAtThePlantKeepsHeadquartersWhole();
    void headquartersRunsNoStation();
    void publishAndSubscribeRefuseTheWrongStore();

private:
    QProcessEnvironment environment(const Plant &plant) const { return unitEnvironment(plant.dir->path(), QStringLiteral("zero")); }
    // One new unit through the plant's station: the simulated unit starts
    // from the factory each time (its state file removed).
    void testUnit(Plant &plant)
    {
        QFile::remove(QDir(plant.dir->path()).filePath(QStringLiteral("sim.state")));
        const Run run = plant.line.uvccap({QStringLiteral("--json"), QStringLiteral("station"), plant.line.planPath()},
                                          environment(plant));
        QVERIFY2(run.exited(0), qPrintable(run.describe(0)));
        ++m_tested[plant.name];
    }
    QString hqText() const
    {
        return QStringLiteral("postgresql:///line?host=%1&user=%2").arg(m_hq.host(), m_hq.user());
    }
    Run uvccap(const QStringList &args) const
    {
        return runProgram(binPath(QStringLiteral("uvccap")), args, QProcessEnvironment::systemEnvironment());
    }
    // The first column of `sql`'s rows at headquarters.
    QStringList atHeadquarters(const QString &sql) const
    {
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("hq"));
        QSqlQuery q(db);
        QStringList rows;
        if (!q.exec(sql)) {
            qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
            return {QStringLiteral("<failed>")};
        }
        while (q.next())
            rows << q.value(0).toString();
        return rows;
    }
    // Waits until `done` holds at headquarters; false after the timeout.
    bool arrives(const std::function<bool()> &done) const
    {
        QDeadlineTimer deadline(kArrivalTimeoutMs);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(100);
        }
        return true;
    }
    QString unitsPerPlant() const
    {
        return atHeadquarters(QStringLiteral("SELECT plant || ' ' || COUNT(*) FROM line_units GROUP BY plant ORDER BY plant"))
            .join(QStringLiteral(", "));
    }
    QString expectedUnitsPerPlant() const
    {
        QStringList parts;
        for (const auto &[name, n] : m_tested)
            parts << QStringLiteral("%1 %2").arg(name).arg(n);
        return parts.join(QStringLiteral(", "));
    }

    QTemporaryDir m_samples;
    Plant m_plants[2];
    PostgresCluster m_hq{QStringLiteral("line")};
    QString m_unavailable;
    std::map<QString, int> m_tested;
};

void TestPlantHeadquarters::initTestCase()
{
    QString why;
    QVERIFY2(makeSamples(m_samples, &why), qPrintable(why));
    const char *names[] = {"plant-a", "plant-b"};
    for (int i = 0; i < 2; ++i) {
        Plant &plant = m_plants[i];
        plant.name = QLatin1String(names[i]);
        plant.pg.setSettings({QStringLiteral("wal_level = logical")});
        if (!plant.pg.start()) {
            m_unavailable = plant.pg.unavailable();
            QVERIFY2(!m_unavailable.isEmpty(), qPrintable(plant.pg.error()));
            QSKIP(qPrintable(m_unavailable));
        }
        plant.dir = std::make_unique<QTemporaryDir>();
        QVERIFY(makeUnitFolder(*plant.dir, {QStringLiteral("line")}));
        QVERIFY2(plant.line.setUp(QStringLiteral("postgresql"), plant.dir->filePath(QStringLiteral("line")), m_samples.path(),
                                  6, &plant.pg, &why, plant.name),
                 qPrintable(why));
        const Run published = uvccap({QStringLiteral("--json"), QStringLiteral("store"), QStringLiteral("publish"),
                                      plant.line.storeText()});
        QVERIFY2(published.exited(0), qPrintable(published.describe(0)));
    }
    QVERIFY2(m_hq.start(), qPrintable(m_hq.error()));
    const Run made = uvccap({QStringLiteral("store"), QStringLiteral("init"), QStringLiteral("--headquarters"), hqText()});
    QVERIFY2(made.exited(0), qPrintable(made.describe(0)));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("hq"));
    db.setHostName(m_hq.host());
    db.setPort(m_hq.port());
    db.setDatabaseName(m_hq.database());
    db.setUserName(m_hq.user());
    QVERIFY2(db.open(), qPrintable(db.lastError().text()));
    // One unit at each plant before headquarters subscribes: the first copy
    // brings it.
    for (Plant &plant : m_plants)
        testUnit(plant);
    for (Plant &plant : m_plants) {
        const Run subscribed = uvccap({QStringLiteral("store"), QStringLiteral("subscribe"), hqText(), QStringLiteral("--plant"),
                                       plant.name, QStringLiteral("--from"), plant.line.storeText()});
        QVERIFY2(subscribed.exited(0), qPrintable(subscribed.describe(0)));
    }
}

void TestPlantHeadquarters::cleanupTestCase()
{
    {
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("hq"), false);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("hq"));
    // Headquarters first: its subscriptions' workers hold the plants' slots.
    m_hq.stop();
    for (Plant &plant : m_plants)
        plant.pg.stop();
}

// Units tested at both plants, before and after the subscription, are at
// headquarters with their plant, their steps and measurements; a key claimed
// and used at a plant is used there; the report counts each plant's units.
void TestPlantHeadquarters::unitsOfBothPlantsReachHeadquarters()
{
    for (Plant &plant : m_plants)
        testUnit(plant);
    testUnit(m_plants[0]);
    QVERIFY2(arrives([&] { return unitsPerPlant() == expectedUnitsPerPlant(); }),
             qPrintable(QStringLiteral("at headquarters: %1; tested: %2").arg(unitsPerPlant(), expectedUnitsPerPlant())));
    // Each unit's steps came with it, under its plant.
    QCOMPARE(atHeadquarters(QStringLiteral("SELECT COUNT(*) FROM units u WHERE NOT EXISTS (SELECT 1 FROM unit_steps s WHERE "
                                           "s.unit_id = u.id AND s.started_at = u.started_at AND s.plant = u.plant)")),
             QStringList{"0"});
    // A unit's key, used at its plant, is used at headquarters, by name and
    // hash, bound to the unit's serial.
    QVERIFY2(arrives([&] {
                 return atHeadquarters(QStringLiteral("SELECT plant || ' ' || COUNT(*) FROM line_keys WHERE state = 'used' "
                                                      "AND serial IS NOT NULL GROUP BY plant ORDER BY plant"))
                            .join(QStringLiteral(", ")) == expectedUnitsPerPlant();
             }),
             qPrintable(atHeadquarters(QStringLiteral("SELECT plant || ' ' || state || ' ' || COALESCE(serial, '-') FROM "
                                                      "line_keys ORDER BY plant, id"))
                            .join(QStringLiteral("; "))));

    // The report over every plant, with a figure per plant, and of one.
    const Run all = uvccap({QStringLiteral("--json"), QStringLiteral("station"), QStringLiteral("report"), hqText()});
    QVERIFY2(all.exited(0), qPrintable(all.describe(0)));
    const QJsonObject report = QJsonDocument::fromJson(all.out).object();
    QCOMPARE(report.value(QStringLiteral("runs")).toInt(),
             m_tested["plant-a"] + m_tested["plant-b"]);
    std::map<QString, int> perPlant;
    for (const QJsonValue &p : report.value(QStringLiteral("plants")).toArray())
        perPlant[p.toObject().value(QStringLiteral("plant")).toString()] =
            p.toObject().value(QStringLiteral("runs")).toInt();
    QCOMPARE(perPlant, m_tested);
    // Each plant's units and stations stay its own: the plants give the same
    // serial numbers and their stations share a name, yet headquarters
    // counts what the plants count.
    int plantsUnits = 0;
    QStringList stations;
    for (const Plant &plant : m_plants) {
        const Run own = uvccap({QStringLiteral("--json"), QStringLiteral("station"), QStringLiteral("report"),
                                plant.line.storeText()});
        QVERIFY2(own.exited(0), qPrintable(own.describe(0)));
        const QJsonObject figures = QJsonDocument::fromJson(own.out).object();
        plantsUnits += figures.value(QStringLiteral("units")).toInt();
        for (const QJsonValue &st : figures.value(QStringLiteral("stations")).toArray())
            stations << plant.name + QLatin1Char('/') + st.toObject().value(QStringLiteral("station")).toString();
    }
    QCOMPARE(report.value(QStringLiteral("units")).toInt(), plantsUnits);
    QStringList hqStations;
    for (const QJsonValue &st : report.value(QStringLiteral("stations")).toArray())
        hqStations << st.toObject().value(QStringLiteral("station")).toString();
    QCOMPARE(hqStations, stations);
    const Run one = uvccap({QStringLiteral("--json"), QStringLiteral("station"), QStringLiteral("report"), hqText(),
                            QStringLiteral("--plant"), QStringLiteral("plant-b")});
    QVERIFY2(one.exited(0), qPrintable(one.describe(0)));
    QCOMPARE(QJsonDocument::fromJson(one.out).object().value(QStringLiteral("runs")).toInt(),
             m_tested["plant-b"]);

    // The export carries each run's plant.
    const Run exported = uvccap({QStringLiteral("station"), QStringLiteral("export"), hqText(), QStringLiteral("--format"),
                                 QStringLiteral("jsonl"), QStringLiteral("--plant"), QStringLiteral("plant-a")});
    QVERIFY2(exported.exited(0), qPrintable(exported.describe(0)));
    const QList<QByteArray> lines = exported.out.trimmed().split('\n');
    QCOMPARE(lines.size(), m_tested["plant-a"]);
    for (const QByteArray &line : lines)
        QCOMPARE(QJsonDocument::fromJson(line).object().value(QStringLiteral("plant")).toString(), QStringLiteral("plant-a"));
}

// Headquarters' key table has no bytes column, and no table there holds any
// plant's key bytes, in any column, as text or as hex.
void TestPlantHeadquarters::noKeyByteAtHeadquarters()
{
    QCOMPARE(atHeadquarters(QStringLiteral("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                           "current_schema() AND column_name = 'bytes'")),
             QStringList());
    QStringList hexes;
    for (const Plant &plant : m_plants)
        for (int n = 1; n <= plant.line.keyCount(); ++n)
            hexes << QString::fromLatin1(plant.line.key(n).toHex());
    for (const QString &table : atHeadquarters(QStringLiteral("SELECT table_name FROM information_schema.tables WHERE "
                                                              "table_schema = current_schema()"))) {
        for (const QString &hex : hexes) {
            QCOMPARE(atHeadquarters(QStringLiteral("SELECT COUNT(*) FROM %1 t WHERE position('%2' IN lower(t::text)) > 0 "
                                                   "OR position('%3' IN t::text) > 0")
                                        .arg(table, hex, QString::fromLatin1(QByteArray::fromHex(hex.toLatin1()).toBase64()))),
                     QStringList{"0"});
        }
    }
}

// Headquarters stopped: the plant tests on, and once headquarters is back
// every unit arrives.
void TestPlantHeadquarters::plantTestsOnWhileHeadquartersIsDown()
{
    QSqlDatabase::database(QStringLiteral("hq")).close();
    QVERIFY2(m_hq.stopServer(), qPrintable(m_hq.error()));
    testUnit(m_plants[1]);
    testUnit(m_plants[1]);
    QVERIFY2(m_hq.startServer(), qPrintable(m_hq.error()));
    QVERIFY(QSqlDatabase::database(QStringLiteral("hq")).open());
    QVERIFY2(arrives([&] { return unitsPerPlant() == expectedUnitsPerPlant(); }),
             qPrintable(QStringLiteral("at headquarters: %1; tested: %2").arg(unitsPerPlant(), expectedUnitsPerPlant())));
}

// An old month at the plant (runs a station kept while its store was away,
// recorded late) reaches headquarters; retention at the plant keeps it while
// its archive cannot be written, then archives it, reads it back and drops
// it; headquarters keeps every run of it.
void TestPlantHeadquarters::retainAtThePlantKeepsHeadquartersWhole()
{
    Plant &plant = m_plants[0];
    {
        station::Failure error;
        std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(plant.line.storeText(), false, &error);
        QVERIFY2(store, qPrintable(error.text));
        for (int n = 0; n < 3; ++n) {
            station::UnitRecord old;
            old.time = QStringLiteral("2026-09-1%1T08:00:00.000Z").arg(n);
            old.host = QStringLiteral("pc-old");
            old.serial = QStringLiteral("OLD-%1").arg(n);
            old.passed = true;
            QVERIFY2(store->recordUnit(old, &error), qPrintable(error.text));
        }
    }
    const QString oldAtHq = QStringLiteral("SELECT COUNT(*) FROM units WHERE plant = 'plant-a' AND started_at < '2026-10-01'");
    QVERIFY2(arrives([&] { return atHeadquarters(oldAtHq) == QStringList{"3"}; }), qPrintable(atHeadquarters(oldAtHq).join(' ')));

    const auto retain = [&](const QString &archive) {
        return uvccap({QStringLiteral("--json"), QStringLiteral("store"), QStringLiteral("retain"), plant.line.storeText(),
                       QStringLiteral("--keep-months"), QStringLiteral("2"), QStringLiteral("--archive"), archive,
                       QStringLiteral("--yes")});
    };
    const auto oldAtPlant = [&] {
        const Run run = uvccap({QStringLiteral("--json"), QStringLiteral("station"), QStringLiteral("report"),
                                plant.line.storeText(), QStringLiteral("--until"), QStringLiteral("2026-10-01")});
        return QJsonDocument::fromJson(run.out).object().value(QStringLiteral("runs")).toInt(-1);
    };
    // An archive folder that cannot be made: the month stays.
    const QString blocked = plant.line.path(QStringLiteral("not-a-folder"));
    QVERIFY(putFile(blocked, "a file"));
    const Run kept = retain(blocked + QStringLiteral("/archive"));
    QVERIFY2(kept.exited(1), qPrintable(kept.describe(1)));
    QCOMPARE(oldAtPlant(), 3);

    // Archived, read back, dropped: once the subscription has confirmed what
    // the plant wrote when retain began (a slot behind keeps the month, and
    // says so), which it does within moments.
    const QString archive = plant.line.path(QStringLiteral("archive"));
    Run dropped;
    QVERIFY2(arrives([&] {
                 dropped = retain(archive);
                 return dropped.exited(0) || !dropped.out.contains("slot_behind");
             }),
             qPrintable(dropped.describe(0)));
    QVERIFY2(dropped.exited(0), qPrintable(dropped.describe(0)));
    QCOMPARE(oldAtPlant(), 0);
    QFile manifest(QDir(archive).filePath(QStringLiteral("manifest.json")));
    QVERIFY(manifest.open(QIODevice::ReadOnly));
    QVERIFY2(manifest.readAll().contains("2026-09"), "the manifest names the month");
    // Headquarters keeps the month the plant dropped.
    QThread::msleep(500);
    QCOMPARE(atHeadquarters(oldAtHq), QStringList{"3"});
    m_tested[plant.name] += 3;
    QVERIFY2(arrives([&] { return unitsPerPlant() == expectedUnitsPerPlant(); }),
             qPrintable(QStringLiteral("at headquarters: %1; tested: %2").arg(unitsPerPlant(), expectedUnitsPerPlant())));
}

// A station's plan that names headquarters is refused before any unit.
void TestPlantHeadquarters::headquartersRunsNoStation()
{
    Plant &plant = m_plants[0];
    QFile file(plant.line.planPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonObject plan = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    plan.insert(QStringLiteral("store"), hqText());
    const QString hqPlan = plant.line.path(QStringLiteral("plan-hq.json"));
    QVERIFY(putFile(hqPlan, QJsonDocument(plan).toJson()));
    QFile::remove(QDir(plant.dir->path()).filePath(QStringLiteral("sim.state")));
    const QString before = unitsPerPlant();
    const Run refused = plant.line.uvccap({QStringLiteral("station"), hqPlan}, environment(plant));
    QVERIFY2(refused.exited(2), qPrintable(refused.describe(2)));
    QVERIFY2(refused.err.contains("a headquarters store runs no station"), qPrintable(refused.describe(2)));
    QCOMPARE(unitsPerPlant(), before);
}

// Each command on the store it is for: a plant publishes, headquarters
// subscribes; a URI with a password is refused and never repeated.
void TestPlantHeadquarters::publishAndSubscribeRefuseTheWrongStore()
{
    const QString plantStore = m_plants[0].line.storeText();
    struct Case {
        QStringList args;
        QByteArray says;
    } cases[] = {
        {{QStringLiteral("store"), QStringLiteral("publish"), hqText()}, "is a headquarters store"},
        {{QStringLiteral("store"), QStringLiteral("subscribe"), plantStore, QStringLiteral("--plant"), QStringLiteral("x"),
          QStringLiteral("--from"), hqText()},
         "is run at headquarters"},
        {{QStringLiteral("store"), QStringLiteral("subscribe"), hqText(), QStringLiteral("--plant"), QStringLiteral("plant-a"),
          QStringLiteral("--from"), plantStore},
         "subscribed to the plant plant-a already"},
        {{QStringLiteral("store"), QStringLiteral("subscribe"), hqText(), QStringLiteral("--plant"), QStringLiteral("plant-c"),
          QStringLiteral("--from"), QStringLiteral("postgresql://uvccap_replica:s3cret-pw@plant-c/line")},
         "password"},
        {{QStringLiteral("store"), QStringLiteral("unsubscribe"), hqText(), QStringLiteral("--plant"), QStringLiteral("plant-c")},
         "has no subscription to the plant plant-c"},
        {{QStringLiteral("keys"), QStringLiteral("import"), hqText(), m_plants[0].line.path(QStringLiteral("import"))},
         "only a plant's store imports keys"},
        {{QStringLiteral("keys"), QStringLiteral("void"), hqText(), QString(64, QLatin1Char('a')), QStringLiteral("--why"),
          QStringLiteral("bad")},
         "only a plant's store takes keys out of the pool"},
        {{QStringLiteral("store"), QStringLiteral("init"), QStringLiteral("--plant"), QStringLiteral("no spaces"),
          QStringLiteral("sqlite:x.db")},
         "is no plant name"},
    };
    for (const Case &c : cases) {
        const Run run = uvccap(c.args);
        QVERIFY2(run.exited(2), qPrintable(run.describe(2)));
        QVERIFY2(run.err.contains(c.says), qPrintable(run.describe(2)));
        QVERIFY2(!run.err.contains("s3cret-pw") && !run.out.contains("s3cret-pw"), qPrintable(run.describe(2)));
    }
    QCOMPARE(atHeadquarters(QStringLiteral("SELECT COUNT(*) FROM pg_subscription")), QStringList{"2"});
}

QTEST_GUILESS_MAIN(TestPlantHeadquarters)
#include "test_plant_headquarters.moc"
