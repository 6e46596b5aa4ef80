// A production line set up on one of its three stores, for the suites that
// run the station's rules and its concurrency on each: "folder" (counter file
// and key folder beside the plan), "sqlite" (a file beside the plan) and
// "postgresql" (a database of its own on the suite's PostgresCluster). The
// keys are made from the samples' key; the store is made and filled through
// uvccap itself (store init, keys import). What the store holds afterwards is
// read back through the store's own interface, and for the database stores
// through `uvccap keys status --json` too.
#pragma once

#include "core/station/plan.h"
#include "core/station/sql_store.h"
#include "core/station/store.h"

#include "file_fixtures.h"
#include "postgres_cluster.h"
#include "process_run.h"
#include "station_fixtures.h"
#include "unit_environment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>

#include <memory>

namespace linestores {

inline const QStringList kKinds{QStringLiteral("folder"), QStringLiteral("sqlite"), QStringLiteral("postgresql")};

inline QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The lines of `uvccap-sim show` after "hdcp keys burned: N": the SHA-256 of each key the unit took.
inline QStringList burnedKeys(const QString &shown)
{
    QStringList hashes;
    bool after = false;
    for (const QString &l : shown.split(QLatin1Char('\n'))) {
        if (l.startsWith(QLatin1String("hdcp keys burned: "))) {
            after = true;
            continue;
        }
        if (after && l.size() == 64 && !l.contains(QLatin1Char(' ')))
            hashes << l;
        else if (after)
            break;
    }
    return hashes;
}

// What a line suite needs before its first case: the samples, and a
// PostgreSQL server of its own, or why this machine cannot run one
// (`pgUnavailable`: the PostgreSQL cases skip then). False, with `why`, when
// the samples cannot be made or an installed server fails to start.
inline bool prepareSuite(const QTemporaryDir &samples, PostgresCluster *pg, QString *pgUnavailable, QString *why)
{
    if (!makeSamples(samples, why))
        return false;
    if (!pg->start()) {
        *pgUnavailable = pg->unavailable();
        if (pgUnavailable->isEmpty()) {
            *why = pg->error();
            return false;
        }
    }
    return true;
}

// A `name: value` line of `uvccap-sim show`.
inline QString shownValue(const QString &shown, const QString &name)
{
    for (const QString &l : shown.split(QLatin1Char('\n'))) {
        if (l.startsWith(name + QStringLiteral(": ")))
            return l.mid(name.size() + 2);
    }
    return QStringLiteral("<no %1>").arg(name);
}

struct KeyCounts {
    qint64 free = -1, claimed = -1, used = -1, failed = -1;
    bool operator==(const KeyCounts &o) const
    {
        return free == o.free && claimed == o.claimed && used == o.used && failed == o.failed;
    }
    QString text() const { return QStringLiteral("%1 free, %2 claimed, %3 used, %4 failed").arg(free).arg(claimed).arg(used).arg(failed); }
};

class Line {
public:
    // The line in `folder` (which must exist) on a store of `kind`, with
    // `keys` keys; PostgreSQL on `pg` (started). False with the reason.
    // `plant`: the plant's name store init gives the store (default the host's).
    bool setUp(const QString &kind, const QString &folder, const QString &samples, int keys, PostgresCluster *pg,
               QString *why, const QString &plant = QString())
    {
        m_kind = kind;
        m_folder = folder;
        const QByteArray sample = contents(QDir(samples).filePath(QStringLiteral("hdcp_key.bin")));
        if (sample.isEmpty())
            return failed(why, QStringLiteral("no sample key"));
        if (!QFile::copy(QDir(samples).filePath(QStringLiteral("edid_256.bin")), path(QStringLiteral("edid_256.bin"))))
            return failed(why, QStringLiteral("cannot copy the sample EDID"));
        const QString keyFolder = path(isFolder() ? QStringLiteral("keys") : QStringLiteral("import"));
        for (int n = 1; n <= keys; ++n) {
            QByteArray bytes = sample;
            bytes[bytes.size() - 1] = char(n & 0xFF);
            bytes[0] = char(bytes[0] ^ (n & 0xFF));
            bytes[1] = char(bytes[1] ^ (n >> 8));
            if (!putFile(QDir(keyFolder).filePath(keyName(n)), bytes))
                return failed(why, QStringLiteral("cannot write the keys"));
            m_keys << bytes;
        }
        QJsonObject plan = fullStationPlan();
        plan.remove(QStringLiteral("mcu_image"));
        plan.remove(QStringLiteral("capture_image"));
        plan.insert(QStringLiteral("expect"), QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}});
        if (isFolder()) {
            if (!putFile(path(QStringLiteral("serial-counter.txt")), "1\n"))
                return failed(why, QStringLiteral("cannot write the counter"));
        } else {
            plan.remove(QStringLiteral("hdcp_keys"));
            plan.insert(QStringLiteral("serial"), QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"first", 1}});
            if (kind == QLatin1String("sqlite")) {
                plan.insert(QStringLiteral("store"), QStringLiteral("sqlite:line.db"));
                m_storeText = QStringLiteral("sqlite:") + path(QStringLiteral("line.db"));
            } else {
                const QString database = QStringLiteral("line_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
                if (!createDatabase(*pg, database, why))
                    return false;
                m_storeText = QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(database, pg->host(), pg->user());
                plan.insert(QStringLiteral("store"), m_storeText);
            }
            const QStringList named = plant.isEmpty() ? QStringList() : QStringList{QStringLiteral("--plant"), plant};
            for (const QStringList &command : {QStringList{QStringLiteral("store"), QStringLiteral("init"), m_storeText} + named,
                                               QStringList{QStringLiteral("keys"), QStringLiteral("import"), m_storeText,
                                                           keyFolder}}) {
                const Run run = uvccap(command);
                if (!run.exited(0))
                    return failed(why, run.describe(0));
            }
        }
        if (!putFile(planPath(), QJsonDocument(plan).toJson()))
            return failed(why, QStringLiteral("cannot write the plan"));
        return true;
    }

    bool isFolder() const { return m_kind == QLatin1String("folder"); }
    QString kind() const { return m_kind; }
    QString path(const QString &name) const { return QDir(m_folder).filePath(name); }
    QString planPath() const { return path(QStringLiteral("plan.json")); }
    QString recordPath() const { return path(QStringLiteral("station-record.jsonl")); }
    QString storeText() const { return m_storeText; } // the database store's text; empty for folders
    static QString keyName(int n) { return QStringLiteral("key-%1.bin").arg(n, 2, 10, QLatin1Char('0')); }
    QByteArray key(int n) const { return m_keys.value(n - 1); }
    int keyCount() const { return m_keys.size(); }

    Run uvccap(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment()) const
    {
        return runProgram(binPath(QStringLiteral("uvccap")), args, env);
    }

    // The keys by state: the key folder's files, or the store's own count
    // through `uvccap keys status --json`.
    // The key counts, or zeros with a warning that says why they could not be
    // read (the comparison that follows then fails with both in sight).
    KeyCounts keyCounts() const
    {
        QString why;
        const KeyCounts k = keyCounts(&why);
        if (!why.isEmpty())
            qWarning("%s", qPrintable(why));
        return k;
    }
    KeyCounts keyCounts(QString *why) const
    {
        KeyCounts k;
        if (isFolder()) {
            auto count = [this](const QString &sub) {
                return qint64(QDir(path(QStringLiteral("keys/") + sub)).entryList({QStringLiteral("*.bin")}, QDir::Files).size());
            };
            k = {count(QString()), count(QStringLiteral("claimed")), count(QStringLiteral("used")), count(QStringLiteral("failed"))};
            return k;
        }
        const Run run = uvccap({QStringLiteral("--json"), QStringLiteral("keys"), QStringLiteral("status"), m_storeText});
        if (!run.exited(0)) {
            *why = run.describe(0);
            return k;
        }
        const QJsonObject keys = QJsonDocument::fromJson(run.out).object().value(QStringLiteral("keys")).toObject();
        return {qint64(keys.value(QStringLiteral("free")).toDouble(-1)), qint64(keys.value(QStringLiteral("claimed")).toDouble(-1)),
                qint64(keys.value(QStringLiteral("used")).toDouble(-1)), qint64(keys.value(QStringLiteral("failed")).toDouble(-1))};
    }

    // The store as the station opens it, from the plan.
    std::unique_ptr<station::Store> open(station::StationPlan *plan, QString *why) const
    {
        const station::PlanReading reading = station::readStationPlan(planPath());
        if (!reading.problems.isEmpty()) {
            *why = reading.problemTexts().join(QLatin1Char('\n'));
            return nullptr;
        }
        *plan = reading.plan;
        station::Failure failure;
        std::unique_ptr<station::Store> store = station::openStore(reading.plan, &failure);
        if (!store)
            *why = failure.text;
        return store;
    }

    // The unit runs the store holds: the record file beside a folder store,
    // the units table of a database store. Each as (result, serial).
    std::optional<QList<QPair<QString, QString>>> unitRows(QString *why) const
    {
        QList<QPair<QString, QString>> rows;
        if (isFolder()) {
            for (const QString &text : lines(contents(recordPath()))) {
                const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
                rows << qMakePair(o.value(QStringLiteral("result")).toString(), o.value(QStringLiteral("serial")).toString());
            }
            return rows;
        }
        station::Failure failure;
        std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(m_storeText, false, &failure);
        const std::optional<std::vector<station::UnitRow>> units =
            store ? store->units(QString(), &failure) : std::nullopt;
        if (!units) {
            *why = failure.text;
            return std::nullopt;
        }
        for (const station::UnitRow &row : *units)
            rows << qMakePair(row.passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"), row.serial);
        return rows;
    }

    // A database of its own on `pg`, for a store.
    static bool createDatabase(const PostgresCluster &pg, const QString &name, QString *why)
    {
        const QString connection = QStringLiteral("line-stores-admin");
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
            db.setHostName(pg.host());
            db.setPort(pg.port());
            db.setUserName(pg.user());
            db.setDatabaseName(pg.database());
            if (!db.open()) {
                *why = db.lastError().text();
            } else {
                QSqlQuery q(db);
                ok = q.exec(QStringLiteral("CREATE DATABASE %1").arg(name));
                if (!ok)
                    *why = q.lastError().text();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return ok;
    }

private:
    static bool failed(QString *why, const QString &text)
    {
        *why = text;
        return false;
    }

    QString m_kind;
    QString m_folder;
    QString m_storeText;
    QList<QByteArray> m_keys;
};

} // namespace linestores
