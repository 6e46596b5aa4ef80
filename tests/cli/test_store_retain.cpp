// `uvccap store retain` and `uvccap store status`, end to end on an SQLite
// file and a private PostgreSQL server (wal_level = logical, so that a test
// can make a replication slot): a line whose runs lie in six months ago (in
// a month's partition on PostgreSQL), four months ago (in the default
// partition: no partition was made for it), the previous and the current
// month, with a key, a serial number and a board bound that no retention
// may touch.
#include "core/station/plan.h"
#include "core/station/sql_store.h"

#include "fault_targets.h"
#include "file_fixtures.h"
#include "postgres_cluster.h"
#include "process_run.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

namespace {

// Each command runs as a process of its own with this process's environment, so a test learns of
// it only through the exit code, the two output streams and what is left in the store and the
// archive.
Run uvccap(const QStringList &args)
{
    return runProgram(binPath(QStringLiteral("uvccap")), args, QProcessEnvironment::systemEnvironment());
}

// Output that is not one JSON object gives an empty object. A lookup in it then yields 0, false or
// an empty text, so callers check the exit code first and compare with non-zero values where they
// can.
QJsonObject jsonOf(const Run &run)
{
    return QJsonDocument::fromJson(run.out).object();
}

// The first day of the month `back` months before the current one (UTC).
QDate monthStart(int back)
{
    // The date is moved to the first of the month before the months are subtracted, so a long
    // month cannot clamp the day: on 31 March 2025, back = 6 goes from 2025-03-01 to 2024-09-01.
    const QDate today = QDateTime::currentDateTimeUtc().date();
    return QDate(today.year(), today.month(), 1).addMonths(-back);
}

// The hyphenated form is the one in the JSON results and the archive's file names. Partition names
// use yyyy_MM, so the places that look for a partition format monthStart() themselves.
QString monthName(int back)
{
    return monthStart(back).toString(QStringLiteral("yyyy-MM"));
}

// Midnight UTC with milliseconds and a Z, such as 2024-09-01T00:00:00.000Z. It is the same format
// as the times of the recorded runs, which matters where rowsOf() compares with quoted text on
// SQLite.
QString dayText(const QDate &day)
{
    return QDateTime(day, QTime(0, 0), Qt::UTC).toString(Qt::ISODateWithMs);
}

// The months of the line, by how far back they lie, and the runs of each.
const QList<int> kMonthsBack{6, 4, 1, 0};
// A run brings one row to units, two to unit_steps and one to unit_measurements, so a whole month
// is 2 * (1 + 2 + 1) = 8 rows over the three tables.
constexpr int kRunsPerMonth = 2;

// Lower-case hex, because the manifest's sha256 is compared as text.
QString sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// An empty object means that the result does not list the month at all, which differs from listing
// it as kept. Tests rely on isEmpty() to tell the two apart.
QJsonObject monthOf(const QJsonObject &result, const QString &month)
{
    for (const QJsonValue &value : result.value("months").toArray())
        if (value.toObject().value("month").toString() == month)
            return value.toObject();
    return {};
}

// A failed run as a station records it: two steps, one measurement.
QJsonObject runRecord(const QString &time, const QString &serial, const QString &padding = QString())
{
    // The time alone decides which month a run belongs to. The measured 5.6 lies above the high
    // limit 5.25, which agrees with the failed step and the result. The padding goes into the
    // error text, so it makes the record longer without adding rows.
    return QJsonObject{{"time", time},
                       {"host", "pc-1"},
                       {"station", "pc-1-st"},
                       {"serial", serial},
                       {"result", "FAIL"},
                       {"failed_step", "measure"},
                       {"error", padding + "out of limits"},
                       {"duration_ms", 1500.0},
                       {"steps", QJsonArray{QJsonObject{{"step", "connect"}, {"outcome", "done"}, {"duration_ms", 12.5}},
                                            QJsonObject{{"step", "measure"}, {"outcome", "failed"}, {"duration_ms", 40.0}}}},
                       {"measurements", QJsonArray{QJsonObject{{"name", "vbus"}, {"value", 5.6}, {"low", 4.75},
                                                               {"high", 5.25}, {"outcome", "fail"}}}}};
}

} // namespace

// Every test function and data row builds its own line with lineStore() in a fresh folder. The
// PostgreSQL server is shared by all of them: each line gets a database of its own, but roles and
// replication slots belong to the whole server, so a test that makes one has to drop it again
// before it ends.
class TestStoreRetain : public QObject {
    Q_OBJECT

    PostgresCluster m_pg;
    // Empty while the server can be used; otherwise the reason, which becomes the text of the
    // skip.
    QString m_pgUnavailable;
    // Replaced in init(), and replacing it deletes the previous folder with its store, keys and
    // archive.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Counts up over the whole process and is never reset, so that sql() does not use a connection
    // name twice.
    int m_connections = 0;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    // For the kind "sqlite" this does nothing, so a test with a row for each kind can call it
    // without asking which one it has.
    void skipWithoutServer(const QString &kind)
    {
        if (kind == QLatin1String("postgresql") && !m_pgUnavailable.isEmpty())
            QSKIP(qPrintable(m_pgUnavailable));
    }

    // A statement as the cluster's superuser on the database of `store` (a
    // postgresql:/// URI), or on the SQLite file; the first column of its
    // first row.
    QVariant sql(const QString &store, const QString &statement)
    {
        // Qt keeps connections in a table for the whole process, by name, and adding a name that
        // is still there replaces the old connection. A number of its own for each call avoids
        // that.
        const QString name = QStringLiteral("retain-%1").arg(++m_connections);
        QVariant value;
        // Holds the reason from either the connection or the statement; it lives outside the block
        // below because it is reported only after the connection is gone.
        QString why;
        {
            // The block ends the lives of `db` and the query before removeDatabase(). Qt warns
            // that a connection is still in use, and its queries stop working, if either outlives
            // the removal.
            QSqlDatabase db;
            if (store.startsWith(QLatin1String("sqlite:"))) {
                db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
                // "sqlite:" is seven characters long, so mid(7) leaves the path of the file. The
                // size checks further down cut the store text in the same way.
                db.setDatabaseName(store.mid(7));
            } else {
                db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
                db.setHostName(m_pg.host());
                db.setPort(m_pg.port());
                db.setUserName(m_pg.user());
                db.setDatabaseName(store.section(QLatin1Char('/'), 3).section(QLatin1Char('?'), 0, 0));
            }
            if (!db.open()) {
                why = db.lastError().text();
            } else {
                QSqlQuery q(db);
                // A statement that succeeds without a row, such as CREATE or UPDATE, leaves the
                // value invalid and gives no warning.
                if (!q.exec(statement))
                    why = q.lastError().text();
                else if (q.next())
                    value = q.value(0);
            }
            db.close();
        }
        // Must come after the block, when no QSqlDatabase or QSqlQuery refers to the name any
        // more.
        QSqlDatabase::removeDatabase(name);
        if (!why.isEmpty())
            qWarning("%s: %s", qPrintable(statement), qPrintable(why));
        return value;
    }

    // An invalid value, from a statement that failed or gave no row, becomes 0.
    qint64 count(const QString &store, const QString &statement) { return sql(store, statement).toLongLong(); }

    // The runs of one month in a table.
    qint64 rowsOf(const QString &store, const char *table, int back)
    {
        // The two stores need different bounds: PostgreSQL compares points in time, so the text is
        // cast to timestamptz, while SQLite gets the plain quoted text.
        const bool pg = !store.startsWith(QLatin1String("sqlite:"));
        const QString cast = pg ? QStringLiteral("CAST('%1' AS timestamptz)") : QStringLiteral("'%1'");
        // The range is half open, so a run at midnight on the first counts for the month it opens
        // and not for the one before. In March 2025, back = 6 asks for 2024-09-01 up to but not
        // including 2024-10-01.
        return count(store, QStringLiteral("SELECT count(*) FROM %1 WHERE started_at >= %2 AND started_at < %3")
                                .arg(QLatin1String(table), cast.arg(dayText(monthStart(back))),
                                     cast.arg(dayText(monthStart(back).addMonths(1)))));
    }

    // What no retention may change: the keys, the serial numbers, the boards.
    QList<qint64> books(const QString &store)
    {
        // The lists from before and after a command are compared as a whole. The second count
        // finds a change that the first cannot: a key whose row is still there but which has lost
        // its serial number or its used state.
        return {count(store, "SELECT count(*) FROM hdcp_keys"),
                count(store, "SELECT count(*) FROM hdcp_keys WHERE serial = 'ST40-00000001' AND state = 'used'"),
                count(store, "SELECT count(*) FROM serials"), count(store, "SELECT count(*) FROM unit_boards")};
    }

    // The line on a store of `kind`: its text, or "" with a warning.
    // `padding` bytes of error text make each run of six months ago that
    // much bigger (a month too big for a small disk).
    QString lineStore(const QString &kind, int padding = 0)
    {
        // The order of the steps below matters: a database before the store in it, the store
        // before its keys, a serial number before the key claimed for it, and the old month's
        // partitions before its runs, which would otherwise have to go elsewhere.
        QString store;
        if (kind == QLatin1String("sqlite")) {
            // The name is fixed within the test's folder, so a second SQLite line in the same test
            // would meet the first one's file.
            store = QStringLiteral("sqlite:") + path(QStringLiteral("line.db"));
        } else {
            // Twelve hex digits of a new UUID keep the databases of one server apart. They are
            // lower case, so PostgreSQL's folding of unquoted names leaves the name as the URI
            // below spells it.
            const QString database = QStringLiteral("retain_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
            // This goes through the cluster's own URI, since nobody can connect to the new
            // database before it exists.
            sql(m_pg.uri(), QStringLiteral("CREATE DATABASE %1").arg(database));
            store = QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(database, m_pg.host(), m_pg.user());
        }
        QDir(m_dir->path()).mkpath(QStringLiteral("keys"));
        // Two keys with different bytes: one is claimed and used up below, the other stays free,
        // so the books cover a key in each state.
        if (!putFile(path(QStringLiteral("keys/k1.bin")), QByteArray(64, 'k')) ||
            !putFile(path(QStringLiteral("keys/k2.bin")), QByteArray(64, 'q')))
            return QString();
        // init comes first because import puts the keys into the store it made. The first command
        // that fails ends the line with the command's own output as the warning.
        for (const QStringList &command :
             {QStringList{"store", "init", store}, QStringList{"keys", "import", store, path(QStringLiteral("keys"))}}) {
            const Run run = uvccap(command);
            if (!run.exited(0)) {
                qWarning("%s", qPrintable(run.describe(0)));
                return QString();
            }
        }
        // Six months ago has its partitions, as a station that ran then made.
        if (kind == QLatin1String("postgresql"))
            sql(store, QStringLiteral("SELECT ensure_unit_partitions('%1')").arg(dayText(monthStart(6))));
        station::Failure error;
        std::unique_ptr<station::SqlStore> line = station::openSqlStoreAt(store, false, &error);
        const station::SerialPlan serial{QStringLiteral("ST40-"), 8, QString(), 1};
        // Each step runs only if the one before it gave a value, so `error` still holds the first
        // failure when the warning below prints it. The plan's prefix, width 8 and first number 1
        // give ST40-00000001, the serial number that books() looks for.
        const std::optional<QString> number = line ? line->allocateSerial(serial, &error) : std::nullopt;
        const std::optional<station::BoundKey> key = number ? line->claimKey(*number, "pc-1", &error) : std::nullopt;
        // Settling with true is what turns the claimed key into the used one that books() counts,
        // and the board is bound to the same serial number.
        if (!key || !line->settleKey(*key, true, &error) || !line->bindBoard(*number, "BRD-1", &error)) {
            qWarning("the books: %s", qPrintable(error.text));
            return QString();
        }
        for (int back : kMonthsBack) {
            for (int i = 0; i < kRunsPerMonth; ++i) {
                // The 10th of the month at 08:00 and 08:01 UTC, far enough from both ends that no
                // time zone can move a run into another month. Early in a month the current
                // month's runs therefore lie in the future.
                const QString time = QDateTime(monthStart(back).addDays(9), QTime(8, i), Qt::UTC).toString(Qt::ISODateWithMs);
                // The serial numbers name the month and the run, as F-6-0 and F-6-1, and only the
                // runs of six months ago carry the padding.
                const QJsonObject record = runRecord(time, QStringLiteral("F-%1-%2").arg(back).arg(i),
                                                     QString(back == 6 ? padding : 0, QLatin1Char('x')));
                QString why;
                // Either half may fail: a record that cannot be read fills `why`, a store that
                // does not take it fills `error`. The warning prints both, and one of them is
                // empty.
                const std::optional<station::UnitRecord> unit = station::UnitRecord::fromJson(record, &why);
                if (!unit || !line->recordUnit(*unit, &error)) {
                    qWarning("recording: %s %s", qPrintable(why), qPrintable(error.text));
                    return QString();
                }
            }
        }
        // `line` is released on return, so the test holds no store of its own when uvccap opens
        // this one in another process.
        return store;
    }

    // The line's export of one month, as station export gives it.
    QByteArray exportOf(const QString &store, int back)
    {
        // The month ends where the next one starts, hence back - 1. Tests that compare an archive
        // file with this output must call it before retain runs, since the runs are gone from the
        // store afterwards.
        const Run run = uvccap({"station", "export", store, "--format", "jsonl", "--since", dayText(monthStart(back)),
                                "--until", dayText(monthStart(back - 1))});
        if (!run.exited(0))
            qWarning("%s", qPrintable(run.describe(0)));
        return run.out;
    }

    // The rows for tests that differ only in the kind of store; a test with more columns writes
    // its own rows.
    static void addKinds()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"sqlite", "postgresql"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

private slots:
    void initTestCase()
    {
        // Two ways to fail are kept apart. A reason from unavailable() lets the SQLite tests go on
        // without a server; without such a reason the failed start is an error and fails the whole
        // program.
        if (!m_pg.start()) {
            m_pgUnavailable = m_pg.unavailable();
            QVERIFY2(!m_pgUnavailable.isEmpty(), qPrintable(m_pg.error()));
            return;
        }
        // The server reads wal_level only when it starts, so the setting needs the restart below;
        // a reload would leave the old level in force.
        sql(m_pg.uri(), QStringLiteral("ALTER SYSTEM SET wal_level = logical"));
        QVERIFY2(m_pg.restart(), qPrintable(m_pg.error()));
        // Asked of the running server, because creating a logical slot fails at a lower level and
        // the slot tests would then report something misleading.
        QCOMPARE(sql(m_pg.uri(), QStringLiteral("SHOW wal_level")).toString(), QStringLiteral("logical"));
    }
    void cleanupTestCase() { m_pg.stop(); }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    // Which months go for each --keep-months: never the current or the
    // previous one. Each month that goes is in the archive as the export
    // gives it, with its count and SHA-256 in the manifest, and its runs,
    // steps and measurements (its partitions on PostgreSQL) are gone; the
    // months that stay keep every row, and the books are untouched.
    void dropsTheMonthsOlderThanKept_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("keepMonths");
        QTest::addColumn<QList<int>>("dropped");
        for (const char *kind : {"sqlite", "postgresql"}) {
            const QByteArray k = QByteArray(kind) + ": ";
            // A month goes when it lies further back than the larger of N and 1. With N = 2 that
            // takes 6 and 4 and leaves 1 and 0; with N = 5 the month 4 stays; with N = 0 the limit
            // is still 1, so the previous month stays.
            QTest::newRow(k + "keep 2: six and four months ago go") << kind << 2 << QList<int>{6, 4};
            QTest::newRow(k + "keep 5: only six months ago goes") << kind << 5 << QList<int>{6};
            QTest::newRow(k + "keep 0: the previous month stays all the same") << kind << 0 << QList<int>{6, 4};
            // An empty list also covers the run that drops nothing: no month in the manifest and,
            // on SQLite, no vacuum.
            QTest::newRow(k + "keep 12: nothing goes") << kind << 12 << QList<int>{};
        }
    }
    void dropsTheMonthsOlderThanKept()
    {
        QFETCH(QString, kind);
        QFETCH(int, keepMonths);
        QFETCH(QList<int>, dropped);
        skipWithoutServer(kind);
        const QString store = lineStore(kind);
        QVERIFY(!store.isEmpty());
        const QList<qint64> booksBefore = books(store);
        // The exports are taken now, while the runs are still in the store, and kept by how many
        // months back they lie.
        std::map<int, QByteArray> exported;
        for (int back : dropped)
            exported[back] = exportOf(store, back);
        // Only the SQLite checks at the end use this; for a PostgreSQL URI the text is not the
        // path of a file.
        const qint64 sizeBefore = QFileInfo(store.mid(7)).size();
        // The folder does not exist yet, so retain has to make it.
        const QString archive = path(QStringLiteral("archive"));

        const Run run = uvccap({"store", "retain", store, "--keep-months", QString::number(keepMonths), "--archive",
                                archive, "--yes", "--json"});
        EXPECT_EXIT(run, 0);
        const QJsonObject result = jsonOf(run);
        const QJsonObject manifest =
            QJsonDocument::fromJson(contents(QDir(archive).filePath("manifest.json"))).object();
        // On PostgreSQL the partitions made for six months ago came with the
        // next month's, empty: it goes with the others older than kept.
        const bool emptyGoes = kind == QLatin1String("postgresql") && std::max(keepMonths, 1) < 5;
        // With 2 months kept, SQLite has two entries, for 6 and 4, and PostgreSQL three, because
        // the empty month 5 is archived as well. With 5 kept both have one, as month 5 is then
        // inside the limit. With 12 kept, a manifest that was never written reads as an empty list
        // and also counts 0.
        QCOMPARE(manifest.value("months").toArray().size(), dropped.size() + (emptyGoes ? 1 : 0));
        if (emptyGoes)
            QCOMPARE(monthOf(result, monthName(5)).value("action").toString(), QStringLiteral("dropped"));
        // All four months are checked, not only those that go, so a month dropped by mistake is
        // found too.
        for (int back : kMonthsBack) {
            const QJsonObject month = monthOf(result, monthName(back));
            QVERIFY2(!month.isEmpty(), qPrintable(monthName(back)));
            // One sum over the three tables is enough, since the only right answers are all 8 rows
            // or none: a month left without its steps would give 4.
            const qint64 left = rowsOf(store, "units", back) + rowsOf(store, "unit_steps", back) +
                                rowsOf(store, "unit_measurements", back);
            if (!dropped.contains(back)) {
                QCOMPARE(month.value("action").toString(), QStringLiteral("keep"));
                // The current and the previous month are reported as recent whatever N is;
                // within_keep is for a month that stays only because of N, such as month 4 with N
                // = 5.
                QCOMPARE(month.value("reason").toString(),
                         back <= 1 ? QStringLiteral("recent") : QStringLiteral("within_keep"));
                QCOMPARE(left, qint64(kRunsPerMonth * (1 + 2 + 1)));
                continue;
            }
            QCOMPARE(month.value("action").toString(), QStringLiteral("dropped"));
            QCOMPARE(month.value("units").toInt(), kRunsPerMonth);
            QCOMPARE(month.value("measurements").toInt(), kRunsPerMonth);
            QCOMPARE(left, qint64(0));
            const QString file = QStringLiteral("units-%1.jsonl").arg(monthName(back));
            const QByteArray bytes = contents(QDir(archive).filePath(file));
            // Compared byte for byte, so the order of the runs and the form of each line must be
            // those of the export.
            QCOMPARE(bytes, exported[back]);
            // Each run is one line and the last one ends with a newline too, so newlines count
            // runs.
            QCOMPARE(bytes.count('\n'), kRunsPerMonth);
            QJsonObject entry;
            for (const QJsonValue &value : manifest.value("months").toArray())
                if (value.toObject().value("month").toString() == monthName(back))
                    entry = value.toObject();
            QCOMPARE(entry.value("file").toString(), file);
            QCOMPARE(entry.value("rows").toInt(), kRunsPerMonth);
            // The hash is taken from the file as read back, so it proves what is on the disk and
            // not only what retain meant to write.
            QCOMPARE(entry.value("sha256").toString(), sha256Of(bytes));
            // to_regclass gives NULL for a table that does not exist, where naming the table
            // directly would be an error. Month 4 had no partition to begin with; for month 6 this
            // shows that the partitions are gone and not merely empty.
            if (kind == QLatin1String("postgresql"))
                for (const char *table : {"units", "unit_steps", "unit_measurements"})
                    QVERIFY(sql(store, QStringLiteral("SELECT to_regclass('%1_%2')")
                                           .arg(QLatin1String(table), monthStart(back).toString("yyyy_MM")))
                                .isNull());
        }
        QCOMPARE(books(store), booksBefore);
        if (kind == QLatin1String("sqlite")) {
            // The file is rebuilt only if something was deleted. After a VACUUM no free pages are
            // left, hence the 0 below.
            QCOMPARE(result.value("vacuumed").toBool(), !dropped.isEmpty());
            if (!dropped.isEmpty())
                QCOMPARE(count(store, "PRAGMA freelist_count"), qint64(0));
            // Not strictly smaller, because the size stays the same when nothing goes.
            QVERIFY(QFileInfo(store.mid(7)).size() <= sizeBefore);
        }
        // Again: the months that went are not there to go twice, and the
        // manifest keeps their entries.
        const Run again = uvccap({"store", "retain", store, "--keep-months", QString::number(keepMonths), "--archive",
                                  archive, "--yes", "--json"});
        // Having nothing left to drop is a success, not an error.
        EXPECT_EXIT(again, 0);
        for (int back : dropped)
            QVERIFY(monthOf(jsonOf(again), monthName(back)).isEmpty());
        // The whole list is compared, so the second run may neither add an entry nor change an old
        // one's order, count or hash.
        QCOMPARE(QJsonDocument::fromJson(contents(QDir(archive).filePath("manifest.json"))).object().value("months"),
                 manifest.value("months"));
    }

    // A run of a month gone already, sent late by a station that was away:
    // the next retain archives it in a file of its own, the first file as
    // it was, both in the manifest.
    void lateRunsGetAFileOfTheirOwn_data() { addKinds(); }
    void lateRunsGetAFileOfTheirOwn()
    {
        QFETCH(QString, kind);
        skipWithoutServer(kind);
        const QString store = lineStore(kind);
        QVERIFY(!store.isEmpty());
        const QString archive = path(QStringLiteral("archive"));
        // Kept in a variable because both runs must be given exactly the same options.
        const QStringList retain{"store", "retain", store, "--keep-months", "2", "--archive", archive, "--yes", "--json"};
        EXPECT_EXIT(uvccap(retain), 0);
        const QString first = QDir(archive).filePath(QStringLiteral("units-%1.jsonl").arg(monthName(6)));
        // Held in memory, so that the file can be compared after the second run has written to the
        // same folder.
        const QByteArray firstBytes = contents(first);
        QCOMPARE(firstBytes.count('\n'), kRunsPerMonth);

        station::Failure error;
        std::unique_ptr<station::SqlStore> line = station::openSqlStoreAt(store, false, &error);
        QVERIFY2(line, qPrintable(error.text));
        QString why;
        // The 21st at 09:00, a day that every month has and none of the line's own runs uses. On
        // PostgreSQL the first retain has already dropped the partition this run would have gone
        // to.
        const QString late = QDateTime(monthStart(6).addDays(20), QTime(9, 0), Qt::UTC).toString(Qt::ISODateWithMs);
        const std::optional<station::UnitRecord> unit = station::UnitRecord::fromJson(runRecord(late, "F-late"), &why);
        QVERIFY2(unit && line->recordUnit(*unit, &error), qPrintable(why + error.text));
        // Gives up the test's own hold on the store before the next commands open it.
        line.reset();
        // The first retain took the month's other runs, so this export holds the late one alone:
        // one line, as checked below.
        const QByteArray exported = exportOf(store, 6);

        const Run again = uvccap(retain);
        EXPECT_EXIT(again, 0);
        QCOMPARE(monthOf(jsonOf(again), monthName(6)).value("action").toString(), QStringLiteral("dropped"));
        QCOMPARE(rowsOf(store, "units", 6), qint64(0));
        QCOMPARE(contents(first), firstBytes);
        // A second file of the same month is told apart by the suffix -2 before the extension.
        const QString second = QDir(archive).filePath(QStringLiteral("units-%1-2.jsonl").arg(monthName(6)));
        QCOMPARE(contents(second), exported);
        QCOMPARE(exported.count('\n'), 1);
        QStringList files;
        for (const QJsonValue &entry :
             QJsonDocument::fromJson(contents(QDir(archive).filePath("manifest.json"))).object().value("months").toArray())
            if (entry.toObject().value("month").toString() == monthName(6))
                files << entry.toObject().value("file").toString();
        // The order counts as well: the older file stays first in the manifest and the new one
        // follows.
        QCOMPARE(files, (QStringList{QFileInfo(first).fileName(), QFileInfo(second).fileName()}));
    }

    // Runs of an old month that keep coming while retain runs (a station
    // sending what it kept while the store was away): whatever retain
    // decides, each is in the archive or still in the store, never lost.
    void runsComingMeanwhileAreNeverLost()
    {
        skipWithoutServer(QStringLiteral("postgresql"));
        const QString store = lineStore(QStringLiteral("postgresql"));
        QVERIFY(!store.isEmpty());
        const QString database = store.section(QLatin1Char('/'), 3).section(QLatin1Char('?'), 0, 0);
        // Both are used by two threads: the sender reads `stop` and raises `inserted`, while the
        // test does the reverse.
        std::atomic<bool> stop{false};
        std::atomic<int> inserted{0};
        QString failed;
        std::thread sender([&] {
            // Qt allows a connection to be used only in the thread that made it, so the sender
            // opens its own and also removes it here.
            const QString name = QStringLiteral("retain-sender");
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
                db.setHostName(m_pg.host());
                db.setPort(m_pg.port());
                db.setUserName(m_pg.user());
                db.setDatabaseName(database);
                if (!db.open())
                    failed = db.lastError().text();
                // A connection that did not open has set `failed`, so the loop then does not run
                // even once.
                for (int i = 0; failed.isEmpty() && !stop; ++i) {
                    // One millisecond more for each run gives every one its own time, all of them
                    // on the 16th and so inside the month that retain is dropping.
                    const QString time = QDateTime(monthStart(6).addDays(15), QTime(10, 0), Qt::UTC)
                                             .addMSecs(i)
                                             .toString(Qt::ISODateWithMs);
                    QSqlQuery q(db);
                    // The rows go straight into units, without steps or measurements, so only
                    // units can be used for the sum at the end.
                    q.prepare(QStringLiteral("INSERT INTO units (started_at, station, host, retest, result, record) "
                                             "VALUES (CAST(? AS timestamptz), 'st', 'pc', false, 'PASS', ?)"));
                    q.addBindValue(time);
                    q.addBindValue(QString::fromUtf8(QJsonDocument(runRecord(time, QStringLiteral("L-%1").arg(i)))
                                                         .toJson(QJsonDocument::Compact)));
                    // No transaction is open, so a successful exec() has already committed its
                    // row. Counting only after it makes `inserted` the number of rows the store
                    // has truly accepted.
                    if (!q.exec())
                        failed = q.lastError().text();
                    else
                        ++inserted;
                }
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
        });
        // Twenty rows show that the sender is running before retain starts. The second condition
        // ends the wait if the sender has failed and will never get that far.
        while (inserted < 20 && failed.isEmpty())
            QThread::msleep(5);
        const QString archive = path(QStringLiteral("archive"));
        const Run run = uvccap({"store", "retain", store, "--keep-months", "2", "--archive", archive, "--yes", "--json"});
        // Set only once retain has ended, so rows keep coming during the whole of its work. The
        // join has to come before the sums, as a last row may still be on its way.
        stop = true;
        sender.join();
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        // Timing decides which it is: 0 if the month could go, 1 if new rows arrived between
        // archiving and dropping. Both are right as long as the sum below holds.
        QVERIFY2(run.exited(0) || run.exited(1), qPrintable(run.describe()));
        const QJsonObject six = monthOf(jsonOf(run), monthName(6));
        if (run.exited(1))
            QCOMPARE(six.value("reason").toString(), QStringLiteral("rows_changed"));
        // The lines of a file count only if the month was reported as dropped. Otherwise its rows
        // are still in the store and would be counted twice.
        qint64 archived = 0;
        for (const QJsonValue &entry :
             QJsonDocument::fromJson(contents(QDir(archive).filePath("manifest.json"))).object().value("months").toArray())
            if (six.value("dropped").toBool() && entry.toObject().value("month").toString() == monthName(6))
                archived += contents(QDir(archive).filePath(entry.toObject().value("file").toString())).count('\n');
        // Equality finds runs kept twice as well as runs lost. With 500 rows sent, 480 archived
        // and 22 left in the store would be right, since the line's own two runs make it 502.
        QCOMPARE(archived + rowsOf(store, "units", 6), qint64(kRunsPerMonth + inserted));
    }

    // An archive that cannot be written keeps every month it could not
    // hold: exit 1, the month and why named, its rows all there, no file
    // half written. A folder that cannot be made keeps them all; a disk
    // that fills keeps the month too big for it and lets the small one go.
    void unwritableArchiveKeepsTheMonth_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("fullDisk");
        for (const char *kind : {"sqlite", "postgresql"}) {
            QTest::newRow(QByteArray(kind) + ": a folder under a file") << kind << false;
            QTest::newRow(QByteArray(kind) + ": a full disk") << kind << true;
        }
    }
    void unwritableArchiveKeepsTheMonth()
    {
        QFETCH(QString, kind);
        QFETCH(bool, fullDisk);
        skipWithoutServer(kind);
        // No folder can be made beneath an ordinary file, whoever runs the test; a folder without
        // write permission would not stop root.
        QString archive = path(QStringLiteral("plain-file/archive"));
        QVERIFY(putFile(path(QStringLiteral("plain-file")), "not a folder\n"));
        SmallDisk disk(path(QStringLiteral("small")));
        if (fullDisk) {
            // mount() gives an empty text on success and otherwise the reason, for instance where
            // the test may not mount anything. The padding alone is 2 * 49152 = 98304 bytes
            // against a disk of 65536, while the other months' records are short and fit.
            const QString why = disk.mount("size=64k");
            if (!why.isEmpty())
                QSKIP(qPrintable(why));
            // The mounted folder is itself the archive, so here it exists already and only the
            // writing can fail.
            archive = path(QStringLiteral("small"));
        }
        // Six months ago: two runs of 48 KiB each, more than the small disk holds.
        const QString store = lineStore(kind, fullDisk ? 48 << 10 : 0);
        QVERIFY(!store.isEmpty());
        const QList<qint64> booksBefore = books(store);

        const Run run = uvccap({"store", "retain", store, "--keep-months", "2", "--archive", archive, "--yes", "--json"});
        // One month that could not be archived is enough for exit 1, even if others went as asked.
        EXPECT_EXIT(run, 1);
        const QJsonObject result = jsonOf(run);
        const QJsonObject six = monthOf(result, monthName(6));
        QCOMPARE(six.value("action").toString(), QStringLiteral("keep"));
        QCOMPARE(six.value("reason").toString(), QStringLiteral("not_archived"));
        // The reason has to name the folder, so that whoever reads it knows which place to put
        // right.
        QVERIFY2(six.value("why").toString().contains(archive), qPrintable(six.value("why").toString()));
        QCOMPARE(rowsOf(store, "units", 6), qint64(kRunsPerMonth));
        // A second table is checked too, as a month could otherwise keep its runs and lose their
        // measurements.
        QCOMPARE(rowsOf(store, "unit_measurements", 6), qint64(kRunsPerMonth));
        QVERIFY2(result.value("error").toString().contains(QStringLiteral("stay in the store")),
                 qPrintable(result.value("error").toString()));
        QCOMPARE(books(store), booksBefore);
        const QJsonObject four = monthOf(result, monthName(4));
        // Without a folder no month can be archived, so the small one stays as well and the test
        // ends here.
        if (!fullDisk) {
            QCOMPARE(four.value("reason").toString(), QStringLiteral("not_archived"));
            QCOMPARE(rowsOf(store, "units", 4), qint64(kRunsPerMonth));
            return;
        }
        QCOMPARE(four.value("action").toString(), QStringLiteral("dropped"));
        QCOMPARE(rowsOf(store, "units", 4), qint64(0));
        QStringList expected{"manifest.json", QStringLiteral("units-%1.jsonl").arg(monthName(4))};
        // The empty month 5, whose partitions came with those of month 6, is archived and dropped
        // as well, so PostgreSQL has one file more.
        if (kind == QLatin1String("postgresql"))
            expected << QStringLiteral("units-%1.jsonl").arg(monthName(5));
        expected.sort();
        // Hidden files are listed too, so a temporary file left over from the failed month would
        // be found. Both lists are sorted because month 5 was appended after month 4 but comes
        // before it by name.
        QStringList left = QDir(archive).entryList(QDir::Files | QDir::Hidden);
        left.sort();
        QCOMPARE(left, expected);
    }

    // A logical replication slot that has not confirmed what the store held
    // when retention began keeps every month, named; once it is gone (or
    // caught up) the months go.
    void slotBehindKeepsTheMonth()
    {
        skipWithoutServer(QStringLiteral("postgresql"));
        const QString store = lineStore(QStringLiteral("postgresql"));
        QVERIFY(!store.isEmpty());
        // A new slot starts at the server's present position in the WAL and moves only when
        // someone reads from it. Nobody does here, so whatever is written next leaves it behind.
        sql(store, QStringLiteral("SELECT pg_create_logical_replication_slot('hq_line', 'pgoutput')"));
        // Written after the slot's last confirmation: headquarters lacks it.
        sql(store, QStringLiteral("INSERT INTO serial_counters (prefix, next_number) VALUES ('LATE-', 1)"));
        const QString archive = path(QStringLiteral("archive"));

        const Run run = uvccap({"store", "retain", store, "--keep-months", "2", "--archive", archive, "--yes", "--json"});
        // Exit 1, because months that were due to go have stayed.
        EXPECT_EXIT(run, 1);
        const QJsonObject result = jsonOf(run);
        for (int back : {6, 4}) {
            const QJsonObject month = monthOf(result, monthName(back));
            QCOMPARE(month.value("reason").toString(), QStringLiteral("slot_behind"));
            QVERIFY2(month.value("why").toString().contains(QStringLiteral("hq_line")),
                     qPrintable(month.value("why").toString()));
            QCOMPARE(rowsOf(store, "units", back), qint64(kRunsPerMonth));
        }
        // The slot is listed by itself as well as in each month's reason, so the cause can be seen
        // without going through the months.
        const QJsonArray slotList = result.value("slots").toArray();
        QCOMPARE(slotList.size(), 1);
        QCOMPARE(slotList[0].toObject().value("name").toString(), QStringLiteral("hq_line"));
        QCOMPARE(slotList[0].toObject().value("caught_up").toBool(), false);
        // The rows counted above could also lie in the default partition; this shows that month 6
        // still has its own.
        QVERIFY(!sql(store, QStringLiteral("SELECT to_regclass('units_%1')").arg(monthStart(6).toString("yyyy_MM"))).isNull());

        // A dry run has to meet the same obstacle and end with the same exit code, or it would
        // promise a drop that the real run refuses.
        const Run dry = uvccap({"store", "retain", store, "--keep-months", "2", "--archive", archive, "--dry-run", "--json"});
        EXPECT_EXIT(dry, 1);
        QCOMPARE(monthOf(jsonOf(dry), monthName(6)).value("reason").toString(), QStringLiteral("slot_behind"));

        // This frees the months, and also the name: slots belong to the whole server, and
        // statusOfPostgresql() makes one called hq_line again.
        sql(store, QStringLiteral("SELECT pg_drop_replication_slot('hq_line')"));
        const Run after = uvccap({"store", "retain", store, "--keep-months", "2", "--archive", archive, "--yes", "--json"});
        EXPECT_EXIT(after, 0);
        QCOMPARE(rowsOf(store, "units", 6), qint64(0));
        QCOMPARE(rowsOf(store, "units", 4), qint64(0));
    }

    // A publication that publishes deletes would take the runs deleted from
    // a default partition from headquarters too: that month stays, the one
    // in a partition of its own (dropped, never sent as deletes) goes. Once
    // it publishes no deletes, the month goes.
    void publishedDeletesKeepTheDefaultPartitionsMonth()
    {
        skipWithoutServer(QStringLiteral("postgresql"));
        const QString store = lineStore(QStringLiteral("postgresql"));
        QVERIFY(!store.isEmpty());
        // Without a publish option PostgreSQL publishes inserts, updates, deletes and truncates.
        // The runs of month 4 lie among others in the default partition and can only be deleted
        // row by row, which subscribers would repeat.
        sql(store, QStringLiteral("CREATE PUBLICATION hq FOR TABLE units, unit_steps, unit_measurements"));
        const QString archive = path(QStringLiteral("archive"));
        const Run run = uvccap({"store", "retain", store, "--keep-months", "2", "--archive", archive, "--yes", "--json"});
        // Each month is decided by itself: month 4 is held back and makes the exit code 1, and
        // month 6 still goes in the same run.
        EXPECT_EXIT(run, 1);
        const QJsonObject four = monthOf(jsonOf(run), monthName(4));
        QCOMPARE(four.value("reason").toString(), QStringLiteral("deletes_published"));
        QVERIFY2(four.value("why").toString().contains(QStringLiteral("publication hq")), qPrintable(four.value("why").toString()));
        QCOMPARE(rowsOf(store, "units", 4), qint64(kRunsPerMonth));
        QCOMPARE(monthOf(jsonOf(run), monthName(6)).value("action").toString(), QStringLiteral("dropped"));
        QCOMPARE(rowsOf(store, "units", 6), qint64(0));

        // The new list leaves out delete, and that alone removes the obstacle. The publication
        // stays in place.
        sql(store, QStringLiteral("ALTER PUBLICATION hq SET (publish = 'insert, update')"));
        const Run after = uvccap({"store", "retain", store, "--keep-months", "2", "--archive", archive, "--yes", "--json"});
        EXPECT_EXIT(after, 0);
        QCOMPARE(rowsOf(store, "units", 4), qint64(0));
    }

    // --dry-run lists each month that would go, its runs and its file, and
    // changes nothing: no archive folder, every row and partition there.
    void dryRunChangesNothing_data() { addKinds(); }
    void dryRunChangesNothing()
    {
        QFETCH(QString, kind);
        skipWithoutServer(kind);
        const QString store = lineStore(kind);
        QVERIFY(!store.isEmpty());
        const QString archive = path(QStringLiteral("archive"));
        const Run run = uvccap({"store", "retain", store, "--keep-months", "2", "--archive", archive, "--dry-run", "--json"});
        EXPECT_EXIT(run, 0);
        const QJsonObject result = jsonOf(run);
        for (int back : {6, 4}) {
            const QJsonObject month = monthOf(result, monthName(back));
            // "drop" is what a dry run intends, "dropped" what a real run has done, so a reader of
            // the JSON can tell the two apart.
            QCOMPARE(month.value("action").toString(), QStringLiteral("drop"));
            QCOMPARE(month.value("units").toInt(), kRunsPerMonth);
            QCOMPARE(month.value("steps").toInt(), 2 * kRunsPerMonth);
            // The planned name is already the one a real run would use, so it can be checked
            // before anything is written.
            QCOMPARE(month.value("file").toString(), QStringLiteral("units-%1.jsonl").arg(monthName(back)));
            QCOMPARE(rowsOf(store, "units", back), qint64(kRunsPerMonth));
        }
        // Even making an empty folder would be a change.
        QVERIFY(!QFileInfo::exists(archive));
        if (kind == QLatin1String("postgresql"))
            QVERIFY(!sql(store, QStringLiteral("SELECT to_regclass('units_%1')").arg(monthStart(6).toString("yyyy_MM"))).isNull());
        // The same dry run again without --json, for the text that people read: it names the file
        // with its full path and says that nothing changed.
        const Run text = uvccap({"store", "retain", store, "--keep-months", "2", "--archive", archive, "--dry-run"});
        EXPECT_EXIT(text, 0);
        QVERIFY2(text.out.contains(QDir(archive).filePath(QStringLiteral("units-%1.jsonl").arg(monthName(6))).toUtf8()),
                 text.out.constData());
        QVERIFY2(text.out.contains("nothing was changed"), text.out.constData());
    }

    // What retain refuses before it touches anything (exit 2), with the
    // words that say what to give.
    void refusesWithoutWhatItNeeds_data()
    {
        // "A" in the options stands for the archive's path, which is not known while the rows are
        // made, as init() creates a new folder later for each row.
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("said");
        QTest::newRow("neither --yes nor --dry-run") << QStringList{"--keep-months", "2", "--archive", "A"}
                                                     << "give --yes to drop them, or --dry-run";
        QTest::newRow("no --keep-months") << QStringList{"--archive", "A", "--yes"} << "needs --keep-months N";
        // Written as one argument with '=', so that -1 is taken as the value and not as another
        // option.
        QTest::newRow("a negative --keep-months") << QStringList{"--keep-months=-1", "--archive", "A", "--yes"}
                                                  << "bad --keep-months '-1'";
        QTest::newRow("no number") << QStringList{"--keep-months", "six", "--archive", "A", "--yes"}
                                   << "bad --keep-months 'six'";
        QTest::newRow("no --archive") << QStringList{"--keep-months", "2", "--yes"} << "needs --archive DIR";
    }
    void refusesWithoutWhatItNeeds()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, said);
        // A real line with old months is used, so that the refusal can only come from the options
        // and the rows can be counted afterwards.
        const QString store = lineStore(QStringLiteral("sqlite"));
        QVERIFY(!store.isEmpty());
        // The anchors limit the change to an element that is exactly "A"; options such as
        // --archive are left alone.
        options.replaceInStrings(QRegularExpression("^A$"), path(QStringLiteral("archive")));
        const Run run = uvccap(QStringList{"store", "retain", store, "--json"} + options);
        EXPECT_EXIT(run, 2);
        // With --json the message is in the JSON error, where it must name the missing or bad
        // option in words the user can act on.
        QVERIFY2(run.jsonError().contains(said), qPrintable(run.describe(2)));
        QVERIFY2(run.jsonError().contains("nothing was changed"), qPrintable(run.describe(2)));
        QCOMPARE(rowsOf(store, "units", 6), qint64(kRunsPerMonth));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("archive"))));
    }

    // A store text with a password is refused before any connection,
    // without showing it.
    void passwordInTheStoreText_data()
    {
        QTest::addColumn<QStringList>("command");
        // The host is a folder that does not exist, so no server can answer. Exit 2, the code for
        // a refused command, is therefore expected before any attempt to connect.
        const QString uri = QStringLiteral("postgresql://op:s3cret@/line?host=/nonexistent");
        QTest::newRow("status") << QStringList{"store", "status", uri, "--json"};
        QTest::newRow("retain") << QStringList{"store", "retain", uri, "--keep-months", "2", "--archive", "A",
                                               "--dry-run", "--json"};
    }
    void passwordInTheStoreText()
    {
        QFETCH(QStringList, command);
        const Run run = uvccap(command);
        EXPECT_EXIT(run, 2);
        // Both streams are searched, because an error message could repeat the store text on
        // either.
        QVERIFY2(!run.out.contains("s3cret") && !run.err.contains("s3cret"), qPrintable(run.describe(2)));
        QVERIFY(!run.jsonError().isEmpty());
    }

    // A folder store's runs are its record file's: refused with the reason;
    // its status is the record's months.
    void folderStore()
    {
        // The plan names the counter and the record without a folder, so all three files lie side
        // by side in the test's folder.
        const QString plan = path(QStringLiteral("plan.json"));
        QVERIFY(putFile(path(QStringLiteral("counter.txt")), "1\n"));
        QVERIFY(putFile(plan, QJsonDocument(QJsonObject{{"model", "LX-40"},
                                                        {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "v1.3"}}},
                                                        {"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8},
                                                                               {"counter", "counter.txt"}}},
                                                        {"log", "record.jsonl"}})
                                  .toJson()));
        // The compact form has no line breaks, which keeps a record to the one line that the
        // file's format needs.
        const QByteArray line = QJsonDocument(QJsonObject{{"time", dayText(monthStart(6))}, {"host", "pc-1"},
                                                          {"serial", "ST40-00000001"}, {"result", "PASS"},
                                                          {"duration_ms", 10.0}, {"steps", QJsonArray{}}})
                                    .toJson(QJsonDocument::Compact);
        // The same run twice, with the same serial number: the status counts lines of the record,
        // so it must say 2 and not 1.
        QVERIFY(putFile(path(QStringLiteral("record.jsonl")), line + '\n' + line + '\n'));
        const Run run = uvccap({"store", "retain", plan, "--keep-months", "2", "--archive", path("archive"), "--yes", "--json"});
        EXPECT_EXIT(run, 2);
        QVERIFY2(run.jsonError().contains("is a folder store"), qPrintable(run.describe(2)));
        // The refusal must leave the record file with both of its lines.
        QCOMPARE(contents(path(QStringLiteral("record.jsonl"))).count('\n'), 2);

        const Run status = uvccap({"store", "status", plan, "--json"});
        EXPECT_EXIT(status, 0);
        const QJsonObject s = jsonOf(status);
        QCOMPARE(s.value("kind").toString(), QStringLiteral("folder"));
        // The list is compared as a whole, so no other month may appear. The empty steps and the
        // absent measurements must both be given as 0.
        QCOMPARE(s.value("months").toArray(), (QJsonArray{QJsonObject{{"month", monthName(6)}, {"units", 2},
                                                                      {"steps", 0}, {"measurements", 0}}}));
        // Each of the two lines is its text and one newline.
        QCOMPARE(s.value("file_bytes").toInt(), 2 * (line.size() + 1));
    }

    // An SQLite store's status: its version, its runs by month, its file.
    void statusOfSqlite()
    {
        const QString store = lineStore(QStringLiteral("sqlite"));
        QVERIFY(!store.isEmpty());
        const Run run = uvccap({"store", "status", store, "--json"});
        EXPECT_EXIT(run, 0);
        const QJsonObject s = jsonOf(run);
        QCOMPARE(s.value("kind").toString(), QStringLiteral("sqlite"));
        // Taken from the library's constant, so the test follows when the schema gets a new
        // version.
        QCOMPARE(s.value("schema_version").toInt(), int(station::kSqlSchemaVersion));
        QCOMPARE(s.value("plant").toString(), station::defaultPlantName());
        QCOMPARE(s.value("role").toString(), QStringLiteral("plant"));
        // kMonthsBack runs from the oldest to the newest, and the status must list the months in
        // that order with no others between them.
        QJsonArray months;
        for (int back : kMonthsBack)
            months.append(QJsonObject{{"month", monthName(back)}, {"units", kRunsPerMonth}, {"steps", 2 * kRunsPerMonth},
                                       {"measurements", kRunsPerMonth}});
        QCOMPARE(s.value("months").toArray(), months);
        // Read as a double, because toInt() would give 0 for a size beyond 32 bits.
        QCOMPARE(qint64(s.value("file_bytes").toDouble()), QFileInfo(store.mid(7)).size());
    }

    // A PostgreSQL store's status with a partition of its own for six months
    // ago, the default one for the rest, a publication and a slot; its plant
    // once the store keeps one. As a reader's login it is the same, whatever
    // the reader may not read said.
    void statusOfPostgresql()
    {
        skipWithoutServer(QStringLiteral("postgresql"));
        const QString store = lineStore(QStringLiteral("postgresql"));
        QVERIFY(!store.isEmpty());
        // unit_measurements is left out on purpose, so that the list of published tables can be
        // checked for what must not be in it.
        sql(store, QStringLiteral("CREATE PUBLICATION hq FOR TABLE units, unit_steps"));
        // Nobody reads from this slot. The row inserted next puts some WAL behind it, which makes
        // both byte counts below greater than 0.
        sql(store, QStringLiteral("SELECT pg_create_logical_replication_slot('hq_line', 'pgoutput')"));
        sql(store, QStringLiteral("INSERT INTO serial_counters (prefix, next_number) VALUES ('LATE-', 1)"));

        const Run run = uvccap({"store", "status", store, "--json"});
        EXPECT_EXIT(run, 0);
        QJsonObject s = jsonOf(run);
        QCOMPARE(s.value("kind").toString(), QStringLiteral("postgresql"));
        QCOMPARE(s.value("schema_version").toInt(), int(station::kSqlSchemaVersion));
        QCOMPARE(s.value("plant").toString(), station::defaultPlantName());
        QCOMPARE(s.value("role").toString(), QStringLiteral("plant"));
        // Sorted by name for the lookups that follow, as the order in which the status lists them
        // is not part of the test.
        std::map<QString, QJsonObject> partitions;
        for (const QJsonValue &value : s.value("partitions").toArray())
            partitions[value.toObject().value("name").toString()] = value.toObject();
        const QString six = QStringLiteral("units_") + monthStart(6).toString("yyyy_MM");
        QCOMPARE(partitions[six].value("rows").toInt(), kRunsPerMonth);
        QCOMPARE(partitions[six].value("month").toString(), monthName(6));
        QVERIFY(partitions[six].value("bytes").toDouble() > 0);
        QCOMPARE(partitions["unit_steps_" + monthStart(6).toString("yyyy_MM")].value("rows").toInt(), 2 * kRunsPerMonth);
        // Four months ago and the previous month had no partition.
        QCOMPARE(partitions["units_default"].value("rows").toInt(), 2 * kRunsPerMonth);
        // A default-constructed QJsonValue is JSON null. The member must be there and be null,
        // since the default partition belongs to no single month; a missing member would be
        // undefined and fail.
        QCOMPARE(partitions["units_default"].value("month"), QJsonValue());
        // lineStore() asked for partitions only for six months ago, so the current month's was
        // made by the store's own code. It holds that month's two runs.
        QCOMPARE(partitions[QStringLiteral("units_") + monthStart(0).toString("yyyy_MM")].value("rows").toInt(),
                 kRunsPerMonth);
        const QJsonArray publications = s.value("publications").toArray();
        QCOMPARE(publications.size(), 1);
        QCOMPARE(publications[0].toObject().value("name").toString(), QStringLiteral("hq"));
        // What it sends: the partitions of the tables it names.
        const QJsonArray tables = publications[0].toObject().value("tables").toArray();
        QVERIFY(tables.contains(QStringLiteral("public.units_default")));
        QVERIFY(tables.contains(QStringLiteral("public.unit_steps_") + monthStart(6).toString("yyyy_MM")));
        // The table that the publication does not name must not appear, not even through its
        // partitions.
        QVERIFY(!tables.contains(QStringLiteral("public.unit_measurements_default")));
        QCOMPARE(s.value("subscriptions").toArray(), QJsonArray());
        const QJsonArray slotList = s.value("slots").toArray();
        QCOMPARE(slotList.size(), 1);
        const QJsonObject slot = slotList[0].toObject();
        QCOMPARE(slot.value("name").toString(), QStringLiteral("hq_line"));
        QCOMPARE(slot.value("type").toString(), QStringLiteral("logical"));
        // Active means that a reader is connected to the slot at this moment, and none is.
        QCOMPARE(slot.value("active").toBool(), false);
        QVERIFY(slot.value("held_bytes").toDouble() > 0);
        QVERIFY(slot.value("behind_bytes").toDouble() > 0);
        QCOMPARE(slot.value("over_limit").toBool(), false);
        // The server's default keeps a slot's WAL without a limit: said.
        QCOMPARE(s.value("max_slot_wal_keep_size").toString(), QStringLiteral("-1"));
        // Exactly one warning: the slot that is behind and not active does not add another while
        // it is within its limit.
        const QJsonArray warnings = s.value("warnings").toArray();
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].toString().startsWith("max_slot_wal_keep_size is -1"), qPrintable(warnings[0].toString()));
        const Run text = uvccap({"store", "status", store});
        EXPECT_EXIT(text, 0);
        QVERIFY2(text.out.contains("slot hq_line (logical, pgoutput): not active"), text.out.constData());

        // A subscription's connection text may hold a password: never shown.
        sql(store, QStringLiteral("CREATE SUBSCRIPTION from_hq CONNECTION 'host=/nonexistent dbname=hq password=s3cret' "
                                  "PUBLICATION hq_out, hq_keys WITH (connect = false)"));
        // Both forms are checked, as the text and the JSON could each show the connection in a way
        // of their own.
        for (const bool json : {false, true}) {
            const Run withSubscription = uvccap(json ? QStringList{"store", "status", store, "--json"}
                                                     : QStringList{"store", "status", store});
            EXPECT_EXIT(withSubscription, 0);
            QVERIFY2(!withSubscription.out.contains("s3cret") && !withSubscription.err.contains("s3cret"),
                     withSubscription.out.constData());
            if (!json)
                continue;
            const QJsonArray subscriptions = jsonOf(withSubscription).value("subscriptions").toArray();
            QCOMPARE(subscriptions.size(), 1);
            const QJsonObject sub = subscriptions[0].toObject();
            QCOMPARE(sub.value("name").toString(), QStringLiteral("from_hq"));
            // With connect = false PostgreSQL creates the subscription disabled and does not
            // contact the other server, so the host that does not exist does no harm.
            QCOMPARE(sub.value("enabled").toBool(), false);
            QCOMPARE(sub.value("publications").toArray(), (QJsonArray{"hq_out", "hq_keys"}));
            // Compared as a JSON value and not through toBool(), which would also give false for a
            // member that is null or missing.
            QCOMPARE(sub.value("running"), QJsonValue(false));
        }

        // The plant as a reader's login reads it.
        sql(store, QStringLiteral("UPDATE store_settings SET value = 'Plant 7' WHERE name = 'plant'"));
        // The new login has no rights of its own here; what it may read comes from its membership
        // in uvccap_reader.
        sql(store, QStringLiteral("CREATE ROLE office LOGIN IN ROLE uvccap_reader"));
        // Only the user in the URI changes, so both status calls look at the same database and can
        // be compared.
        const QString office = QString(store).replace(QStringLiteral("user=") + m_pg.user(), QStringLiteral("user=office"));
        const Run reader = uvccap({"store", "status", office, "--json"});
        EXPECT_EXIT(reader, 0);
        s = jsonOf(reader);
        QCOMPARE(s.value("plant").toString(), QStringLiteral("Plant 7"));
        // operator[] adds an empty entry for a name it does not find and would make this size too
        // large. The lookups above do not, because each of those names was checked for its row
        // count, and an absent one would have failed there.
        QCOMPARE(s.value("partitions").toArray().size(), partitions.size());
        QCOMPARE(s.value("slots").toArray().size(), 1);
        sql(store, QStringLiteral("SELECT pg_drop_replication_slot('hq_line')"));
        // The order matters: PostgreSQL refuses to drop a role that still owns something or holds
        // rights in a database, so those go first. The role belongs to the whole server and would
        // otherwise outlive this test.
        sql(store, QStringLiteral("DROP OWNED BY office"));
        sql(store, QStringLiteral("DROP ROLE office"));
    }
};

// A main function with a QCoreApplication, which Qt needs to find its SQL drivers, and no GUI, so
// the tests run without a display. The moc file follows because the class with Q_OBJECT is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(TestStoreRetain)
#include "test_store_retain.moc"
