// Retention on a database store: a month leaves the store only once its
// archive file is on the disk, read back and found to be what the manifest
// says, once every logical replication slot of the database has received
// what the store held when retention began, and while no run of that month
// came in since it was written.
#include "core/station/store_retain.h"

#include "core/station/durable_files.h"
#include "core/station/report.h"
#include "core/station/sql_store.h"
#include "core/station/sql_store_internal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <map>

namespace station {

using sqlstore::Row;
using sqlstore::run;

QLatin1String monthKeptName(MonthKept why)
{
    // The switch has no default label, so a compiler that checks enum switches can point out a
    // reason added later without a name here. The return after it serves values outside the
    // enumeration.
    switch (why) {
    case MonthKept::No:
        return QLatin1String("");
    case MonthKept::Recent:
        return QLatin1String("recent");
    case MonthKept::WithinKeep:
        return QLatin1String("within_keep");
    case MonthKept::NotArchived:
        return QLatin1String("not_archived");
    case MonthKept::ArchiveDiffers:
        return QLatin1String("archive_differs");
    case MonthKept::SlotBehind:
        return QLatin1String("slot_behind");
    case MonthKept::DeletesPublished:
        return QLatin1String("deletes_published");
    case MonthKept::RowsChanged:
        return QLatin1String("rows_changed");
    case MonthKept::StoreFailed:
        return QLatin1String("store_failed");
    }
    return QLatin1String("");
}

// A run is whole when it got through its planning and each month either met no obstacle or stays
// by the age rules alone. A month held back by a slot, a publication, its archive or a store error
// makes it false. With no months at all, a finished run is whole, since all_of is true for an
// empty range.
bool RetainRun::whole() const
{
    if (!done)
        return false;
    return std::all_of(months.begin(), months.end(), [](const RetainMonth &m) {
        return m.kept == MonthKept::No || m.kept == MonthKept::Recent || m.kept == MonthKept::WithinKeep;
    });
}

namespace {

// The order matters to countMonth, which pairs each table by index with the units, steps and
// measurements counters of the month.
const char *const kUnitTables[] = {"units", "unit_steps", "unit_measurements"};

// Midnight UTC of the day as text, for instance 2026-02-01T00:00:00.000Z. Where the store is not
// PostgreSQL this is compared with started_at without a cast, so both have to be written in a form
// that sorts by time.
QString timeText(const QDate &day)
{
    return QDateTime(day, QTime(0, 0), Qt::UTC).toString(Qt::ISODateWithMs);
}

// Runs from midnight UTC on the first to midnight UTC on the first of the next month: a start of
// 2026-02-01 gives 2026-02-01 to 2026-03-01. The bounds equal those that countMonth and remove use
// in their SQL, so export, count and deletion speak of the same month.
ReportRange monthRange(const QDate &start)
{
    ReportRange range;
    range.since = QDateTime(start, QTime(0, 0), Qt::UTC);
    range.until = QDateTime(start.addMonths(1), QTime(0, 0), Qt::UTC);
    return range;
}

// A month's runs on the way to its file: each line hashed and counted as it
// is written, the file renamed into place only once it is whole and synced.
class ArchiveWriter {
public:
    explicit ArchiveWriter(const QString &path) : m_file(path) {}

    bool open() { return m_file.open(QIODevice::WriteOnly); }
    // The hash and the counts take in the line before it reaches the file, so they describe what
    // was meant to be written, and verify can hold the disk against them. Lines gather in memory
    // until the buffer reaches 1 MiB (1048576 bytes), so most calls write nothing and a disk error
    // may show only some lines later, or in commit.
    bool put(const QByteArray &line)
    {
        m_hash.addData(line);
        m_bytes += line.size();
        ++m_lines;
        m_buffer += line;
        return m_buffer.size() < (1 << 20) || flush();
    }
    bool commit()
    {
        // The order carries the guarantee: the last buffered lines are written, the data is
        // synced, then QSaveFile renames its temporary file to the final name, and the folder is
        // synced so that the new name itself outlasts a power cut. Renaming before the sync could
        // leave a final name on incomplete data. The first step that fails stops the rest.
        return flush() && syncFile(m_file) && m_file.commit() && syncFolder(QFileInfo(m_file.fileName()).absolutePath());
    }
    QString error() const { return m_file.errorString(); }
    qint64 lines() const { return m_lines; }
    qint64 bytes() const { return m_bytes; }
    QString sha256() const { return QString::fromLatin1(m_hash.result().toHex()); }

private:
    bool flush()
    {
        // A short write counts as a failure. The buffer is emptied even then, so a later flush
        // would find nothing to write and return true; callers must therefore heed the first
        // false, as archive does by testing written before it calls commit.
        const bool written = m_buffer.isEmpty() || m_file.write(m_buffer) == m_buffer.size();
        m_buffer.clear();
        return written;
    }

    QSaveFile m_file;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    QByteArray m_buffer;
    qint64 m_lines = 0, m_bytes = 0;
};

// A file read back from the disk: its lines, bytes and SHA-256.
struct ReadBack {
    qint64 lines = 0, bytes = 0;
    QString sha256;
};

// Reads in pieces of 1 MiB, so the size of a month does not decide the memory needed. Lines are
// counted as newline bytes, which matches ArchiveWriter because archive ends each run with one:
// three runs give three newlines and lines is 3.
std::optional<ReadBack> readBack(const QString &path, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return std::nullopt;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    ReadBack back;
    for (;;) {
        const QByteArray chunk = file.read(1 << 20);
        if (chunk.isEmpty()) {
            // An empty piece comes both at the end of the file and on a read error; only the error
            // state tells them apart. Without this test a file that breaks off while being read
            // would pass as a shorter one.
            if (file.error() != QFileDevice::NoError) {
                *why = file.errorString();
                return std::nullopt;
            }
            break;
        }
        hash.addData(chunk);
        back.bytes += chunk.size();
        back.lines += chunk.count('\n');
    }
    back.sha256 = QString::fromLatin1(hash.result().toHex());
    return back;
}

// The manifest's entries by file, from the file; empty when there is none
// yet, nullopt with the reason when it cannot be read.
std::optional<std::map<QString, QJsonObject>> readManifest(const QString &path, QString *why)
{
    std::map<QString, QJsonObject> months;
    QFile file(path);
    // A missing manifest is the normal state of a new archive folder and gives an empty map. One
    // that exists but cannot be read or parsed gives nullopt, because archive rewrites the
    // manifest from this map and would otherwise drop the entries of earlier months.
    if (!file.exists())
        return months;
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject() ||
        !document.object().value(QStringLiteral("months")).isArray()) {
        *why = error.error != QJsonParseError::NoError ? error.errorString()
                                                       : QStringLiteral("it is no object with \"months\"");
        return std::nullopt;
    }
    for (const QJsonValue &value : document.object().value(QStringLiteral("months")).toArray()) {
        const QJsonObject month = value.toObject();
        // Entries are kept as whole objects, so fields this code does not use survive when archive
        // writes the manifest again. If two entries name the same file, the later one wins.
        months[month.value(QStringLiteral("file")).toString()] = month;
    }
    return months;
}

// The month's file: units-YYYY-MM.jsonl, or, where an earlier run archived
// the month already (runs of it that came late), units-YYYY-MM-2.jsonl and
// on: an archive is never written over.
QString freeFileName(const QString &folder, const QString &month, const std::map<QString, QJsonObject> &manifest)
{
    // A name is free only when neither the manifest nor the disk has it. The disk matters when a
    // run ended after renaming its file but before writing the manifest: units-2026-02.jsonl then
    // exists without an entry, and the next run takes units-2026-02-2.jsonl. The loop ends at the
    // first free number.
    for (int n = 1;; ++n) {
        const QString name = n == 1 ? QStringLiteral("units-%1.jsonl").arg(month)
                                    : QStringLiteral("units-%1-%2.jsonl").arg(month).arg(n);
        if (!manifest.count(name) && !QFileInfo::exists(QDir(folder).filePath(name)))
            return name;
    }
}

// The store's part of a retention run, on its own connection.
class Retention {
public:
    Retention(SqlConnection &db, const QString &storeName, const RetainRequest &request)
        : m_db(db), m_storeName(storeName), m_request(request), m_postgres(db.dialect().hasRoles)
    {
    }

    RetainRun execute(Store &store);

private:
    bool readStartLsn();
    bool findMonths();
    bool countMonth(RetainMonth &month);
    bool checkSlots();
    std::optional<QStringList> publicationsOfDeletes();
    void archive(Store &store, std::vector<RetainMonth *> &months);
    void verify(std::vector<RetainMonth *> &months);
    void remove(RetainMonth &month);
    void vacuum();
    // Overwrites whatever reason the month had, so callers that come after an earlier check first
    // test that kept is still No. From then on any value other than No keeps the month out of the
    // later steps.
    void keep(RetainMonth &month, MonthKept why, const QString &text)
    {
        month.kept = why;
        month.why = text;
    }
    // Returns false so that a step can record the failure of the whole run and leave in one
    // statement. Failures of a single month go through keep instead and let the other months
    // continue.
    bool fail(const Failure &failure)
    {
        m_run.failure = failure;
        return false;
    }

    // The connection and the request are held by reference and must outlive this object, as they
    // do in retainMonths, where it is a local.
    SqlConnection &m_db;
    QString m_storeName;
    const RetainRequest &m_request;
    bool m_postgres;
    RetainRun m_run;
    std::map<QString, QString> m_defaults; // parent -> its default partition
};

bool Retention::readStartLsn()
{
    QSqlQuery q(m_db.database());
    if (!q.exec(QStringLiteral("SELECT CAST(pg_current_wal_lsn() AS text)")) || !q.next())
        return fail(m_db.failed(QStringLiteral("read its WAL position"), q));
    m_run.startLsn = q.value(0).toString();
    return true;
}

// Every month the store holds runs or partitions of, oldest first.
bool Retention::findMonths()
{
    QSqlQuery q(m_db.database());
    std::map<QString, RetainMonth> months;
    const auto monthOf = [&months](const QString &text) -> RetainMonth & {
        RetainMonth &m = months[text];
        m.month = text;
        // The text becomes a date by adding the first day: 2026-02 gives 2026-02-01. Text that is
        // no month gives an invalid date, and findMonths leaves such an entry out at the end.
        m.start = QDate::fromString(text + QStringLiteral("-01"), Qt::ISODate);
        return m;
    };
    if (m_postgres) {
        if (!q.exec(QStringLiteral("SELECT c.relname AS name, p.relname AS parent, "
                                   "pg_get_expr(c.relpartbound, c.oid) = 'DEFAULT' AS is_default "
                                   "FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                                   "JOIN pg_class p ON p.oid = i.inhparent JOIN pg_namespace n ON n.oid = p.relnamespace "
                                   "WHERE n.nspname = current_schema() AND p.relname IN ('units', 'unit_steps', "
                                   "'unit_measurements') ORDER BY c.relname")))
            return fail(m_db.failed(QStringLiteral("read its partitions"), q));
        static const QRegularExpression monthly(QStringLiteral("^(units|unit_steps|unit_measurements)_(\\d{4})_(\\d{2})$"));
        while (q.next()) {
            const Row row(q);
            const QString name = row["name"].toString();
            // The default partition has no month of its own, so its name is only noted by parent.
            // The query below and the deletes in remove use it to reach rows that lie outside the
            // monthly partitions.
            if (row["is_default"].toBool()) {
                m_defaults[row["parent"].toString()] = name;
                continue;
            }
            // A partition counts only if its name has the monthly form and starts with the table
            // it really belongs to: units_2026_02 under units gives 2026-02. Others are passed
            // over, so remove never drops them. A month with partitions but no runs is still
            // listed.
            const QRegularExpressionMatch match = monthly.match(name);
            if (match.hasMatch() && match.captured(1) == row["parent"].toString())
                monthOf(match.captured(2) + QLatin1Char('-') + match.captured(3)).partitions << name;
        }
        // Runs of a month that had no partition when they came lie in the
        // default one.
        if (m_defaults.count(QStringLiteral("units"))) {
            // Months are cut in UTC, like the bounds from timeText; in the session's time zone a
            // run close to midnight on the first could be counted under the neighbouring month.
            if (!q.exec(QStringLiteral("SELECT to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM') AS month, count(*) AS n "
                                       "FROM \"%1\" GROUP BY 1")
                            .arg(m_defaults[QStringLiteral("units")])))
                return fail(m_db.failed(QStringLiteral("read its default partition"), q));
            while (q.next())
                monthOf(q.value(0).toString()).unitsInDefault = q.value(1).toLongLong();
        }
    } else {
        if (!q.exec(QStringLiteral("SELECT DISTINCT substr(started_at, 1, 7) FROM units")))
            return fail(m_db.failed(QStringLiteral("read its months"), q));
        while (q.next())
            monthOf(q.value(0).toString());
    }
    // The map is sorted by its YYYY-MM keys, which is also the order of time, so the months come
    // out oldest first.
    for (auto &entry : months)
        if (entry.second.start.isValid())
            m_run.months.push_back(std::move(entry.second));
    return true;
}

bool Retention::countMonth(RetainMonth &month)
{
    QSqlQuery q(m_db.database());
    const QString bound = m_postgres ? QStringLiteral("CAST(? AS timestamptz)") : QStringLiteral("?");
    // Pointers into the month, in the order of kUnitTables. Each count covers started_at from the
    // start of the month up to but excluding the start of the next, so a run at exactly midnight
    // on the first belongs to one month only.
    qint64 *counts[] = {&month.units, &month.steps, &month.measurements};
    for (int i = 0; i < 3; ++i) {
        if (!run(q, QStringLiteral("SELECT count(*) FROM %1 WHERE started_at >= %2 AND started_at < %2")
                        .arg(QLatin1String(kUnitTables[i]), bound),
                 {timeText(month.start), timeText(month.start.addMonths(1))}) ||
            !q.next())
            return fail(m_db.failed(QStringLiteral("count the runs of %1").arg(month.month), q));
        *counts[i] = q.value(0).toLongLong();
    }
    return true;
}

// The publications that would send a delete from a default partition on as
// a delete: those that publish deletes and hold the partition or its parent.
std::optional<QStringList> Retention::publicationsOfDeletes()
{
    QStringList names;
    for (const auto &entry : m_defaults)
        names << entry.first << entry.second;
    // Without default partitions nothing is deleted row by row on PostgreSQL: monthly partitions
    // are detached and dropped, and logical replication does not carry such schema changes. An
    // empty list therefore means no obstacle, whereas nullopt means that the question could not be
    // answered and ends the run.
    if (names.isEmpty())
        return QStringList();
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT DISTINCT p.pubname FROM pg_publication p JOIN pg_publication_tables t ON "
                               "t.pubname = p.pubname WHERE p.pubdelete AND t.schemaname = current_schema() AND "
                               "t.tablename = ANY (CAST(? AS text[])) ORDER BY 1"),
             {QStringLiteral("{%1}").arg(names.join(QLatin1Char(',')))})) {
        fail(m_db.failed(QStringLiteral("read its publications"), q));
        return std::nullopt;
    }
    QStringList publications;
    while (q.next())
        publications << q.value(0).toString();
    return publications;
}

// Every logical slot of the database caught up with the position read at
// the start; m_run.slotChecks says each.
bool Retention::checkSlots()
{
    QSqlQuery q(m_db.database());
    // The positions are compared as pg_lsn, not as text, since 0/10 lies after 0/9 but sorts
    // before it as text. A slot that has confirmed nothing has NULL there, which COALESCE turns
    // into not caught up. Inactive slots are included: a subscriber that is switched off still has
    // to receive its data.
    if (!run(q, QStringLiteral("SELECT slot_name, active, CAST(confirmed_flush_lsn AS text) AS confirmed, "
                               "COALESCE(confirmed_flush_lsn >= CAST(? AS pg_lsn), false) AS caught_up "
                               "FROM pg_replication_slots WHERE slot_type = 'logical' AND database = current_database() "
                               "ORDER BY slot_name"),
             {m_run.startLsn}))
        return fail(m_db.failed(QStringLiteral("read its replication slots"), q));
    // execute calls this twice, before and after archiving. Clearing the list first keeps each
    // slot to one entry, with its latest state.
    m_run.slotChecks.clear();
    while (q.next()) {
        const Row row(q);
        m_run.slotChecks.push_back({row["slot_name"].toString(), row["confirmed"].toString(), row["active"].toBool(),
                               row["caught_up"].toBool()});
    }
    return true;
}

void Retention::archive(Store &store, std::vector<RetainMonth *> &months)
{
    const QString folder = m_request.archiveFolder;
    // Marks only months that have no reason yet, so that a month whose own file failed keeps its
    // more exact explanation when the manifest cannot be written either.
    const auto keepAll = [&](const QString &why) {
        for (RetainMonth *m : months)
            if (m->kept == MonthKept::No)
                keep(*m, MonthKept::NotArchived, why);
    };
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        keepAll(QStringLiteral("the archive folder %1 cannot be made").arg(folder));
        return;
    }
    const QString manifestPath = QDir(folder).filePath(QLatin1String(kRetainManifestName));
    QString why;
    std::optional<std::map<QString, QJsonObject>> manifest = readManifest(manifestPath, &why);
    if (!manifest) {
        keepAll(QStringLiteral("the archive's manifest %1 cannot be read (%2): it is left as it is").arg(manifestPath, why));
        return;
    }
    bool any = false;
    for (RetainMonth *m : months) {
        // The entries added in this loop count as taken too, because the map is updated after each
        // file.
        m->file = freeFileName(folder, m->month, *manifest);
        const QString path = QDir(folder).filePath(m->file);
        ArchiveWriter writer(path);
        if (!writer.open()) {
            keep(*m, MonthKept::NotArchived, QStringLiteral("%1 cannot be written: %2").arg(path, writer.error()));
            continue;
        }
        Failure failure;
        bool written = true;
        // Each run becomes one line of compact JSON, which has no line breaks of its own, so the
        // number of lines is the number of runs. The outcome of put is handed to exportRuns and
        // also kept in written, so that trouble with the file can be reported apart from a failed
        // read of the store.
        const bool read = exportRuns(store, monthRange(m->start), [&](const UnitRun &unit) {
            written = writer.put(QJsonDocument(unitRunJson(unit)).toJson(QJsonDocument::Compact) + '\n');
            return written;
        }, &failure);
        // Leaving here, or after a failed write below, destroys the writer without a commit.
        // QSaveFile then discards its temporary file, and no partial archive appears under the
        // final name.
        if (!read) {
            keep(*m, MonthKept::StoreFailed, failure.text + QStringLiteral(": %1 was not written").arg(path));
            continue;
        }
        if (!written || !writer.commit()) {
            keep(*m, MonthKept::NotArchived, QStringLiteral("%1 cannot be written: %2").arg(path, writer.error()));
            continue;
        }
        m->sha256 = writer.sha256();
        m->bytes = writer.bytes();
        // The same runs as an earlier file of the month (a run whose drop
        // failed): that file is the archive, and this one goes.
        const auto same = std::find_if(manifest->begin(), manifest->end(), [&](const auto &entry) {
            return entry.second.value(QStringLiteral("month")).toString() == m->month &&
                   entry.second.value(QStringLiteral("sha256")).toString() == m->sha256 &&
                   QFileInfo::exists(QDir(folder).filePath(entry.first));
        });
        if (same != manifest->end()) {
            QFile::remove(path);
            m->file = same->first;
            any = true;
            continue;
        }
        (*manifest)[m->file] = QJsonObject{{QStringLiteral("month"), m->month},
                                            {QStringLiteral("file"), m->file},
                                            {QStringLiteral("rows"), double(writer.lines())},
                                            {QStringLiteral("bytes"), double(writer.bytes())},
                                            {QStringLiteral("sha256"), m->sha256},
                                            {QStringLiteral("since"), timeText(m->start)},
                                            {QStringLiteral("until"), timeText(m->start.addMonths(1))},
                                            {QStringLiteral("archived_at"), sqlstore::nowText()}};
        any = true;
    }
    // With no file to show, each month given already carries its reason, so the manifest on the
    // disk is left alone.
    if (!any)
        return;
    std::vector<QJsonObject> entries;
    for (const auto &entry : *manifest)
        entries.push_back(entry.second);
    // The map is ordered by file name, which puts units-2026-02-2.jsonl before units-2026-02.jsonl
    // because a hyphen sorts before a dot. Sorting by month and then by archived_at brings the
    // files of a month into the order they were written.
    std::stable_sort(entries.begin(), entries.end(), [](const QJsonObject &a, const QJsonObject &b) {
        const auto key = [](const QJsonObject &o) {
            return o.value(QStringLiteral("month")).toString() + QLatin1Char(' ') + o.value(QStringLiteral("archived_at")).toString();
        };
        return key(a) < key(b);
    });
    QJsonArray list;
    for (const QJsonObject &entry : entries)
        list.append(entry);
    const QJsonObject document{{QStringLiteral("store"), m_storeName},
                               {QStringLiteral("format"), QStringLiteral("jsonl")},
                               {QStringLiteral("months"), list}};
    if (!writeDurably(manifestPath, QJsonDocument(document).toJson(), &why)) {
        keepAll(QStringLiteral("the archive's manifest %1 cannot be written: %2").arg(manifestPath, why));
        return;
    }
    // Set only once the manifest is written. verify and remove read it from this path; in the
    // earlier exits no month is left for them to work on.
    m_run.manifest = manifestPath;
}

// Each file read back from the disk and held against the manifest read back.
void Retention::verify(std::vector<RetainMonth *> &months)
{
    QString why;
    // Read from the disk again instead of reusing the map in archive, so that the check covers
    // what was really stored. If that fails, no remaining month passes.
    const std::optional<std::map<QString, QJsonObject>> manifest = readManifest(m_run.manifest, &why);
    for (RetainMonth *m : months) {
        if (m->kept != MonthKept::No)
            continue;
        const QString path = QDir(m_request.archiveFolder).filePath(m->file);
        if (!manifest || !manifest->count(m->file)) {
            keep(*m, MonthKept::ArchiveDiffers,
                 QStringLiteral("the manifest %1 read back has no entry for it%2")
                     .arg(m_run.manifest, why.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(why)));
            continue;
        }
        const QJsonObject entry = manifest->at(m->file);
        QString unread;
        const std::optional<ReadBack> back = readBack(path, &unread);
        if (!back) {
            keep(*m, MonthKept::ArchiveDiffers, QStringLiteral("%1 cannot be read back: %2").arg(path, unread));
            continue;
        }
        // An entry without a number of rows gives -1, which no file can match. The count, the hash
        // and the month must all agree before archived is set.
        const qint64 rows = qint64(entry.value(QStringLiteral("rows")).toDouble(-1));
        const QString sha256 = entry.value(QStringLiteral("sha256")).toString();
        if (back->lines != rows || back->sha256 != sha256 || entry.value(QStringLiteral("month")).toString() != m->month) {
            keep(*m, MonthKept::ArchiveDiffers,
                 QStringLiteral("%1 read back holds %2 runs of SHA-256 %3; the manifest says %4 of %5")
                     .arg(path)
                     .arg(back->lines)
                     .arg(back->sha256)
                     .arg(rows)
                     .arg(sha256));
            continue;
        }
        m->archived = true;
    }
}

// Takes one month out in a transaction of its own: lock, count again, compare with the archive,
// delete, commit. Each way out before the commit leaves the month marked as kept with a reason,
// and since every month has its own transaction, trouble with one does not undo those already
// removed.
void Retention::remove(RetainMonth &month)
{
    Failure failure;
    SqlTransaction transaction(m_db, &failure);
    if (!transaction) {
        keep(month, MonthKept::StoreFailed, failure.text);
        return;
    }
    QSqlQuery q(m_db.database());
    const QString bound = m_postgres ? QStringLiteral("CAST(? AS timestamptz)") : QStringLiteral("?");
    const QVariantList range{timeText(month.start), timeText(month.start.addMonths(1))};
    const auto failed = [&](const QString &what) {
        keep(month, MonthKept::StoreFailed, m_db.failed(what, q).text);
    };
    // No station adds a run while the month's are counted and taken out.
    // Stations wait for it: never long.
    if (m_postgres && (!q.exec(QStringLiteral("SET LOCAL lock_timeout = '10s'")) ||
                       !q.exec(QStringLiteral("LOCK TABLE units, unit_steps, unit_measurements IN ACCESS EXCLUSIVE MODE"))))
        return failed(QStringLiteral("lock its unit tables"));
    if (!run(q, QStringLiteral("SELECT count(*) FROM units WHERE started_at >= %1 AND started_at < %1").arg(bound), range) ||
        !q.next())
        return failed(QStringLiteral("count the runs of %1").arg(month.month));
    QString why;
    const std::optional<std::map<QString, QJsonObject>> manifest = readManifest(m_run.manifest, &why);
    // The number of runs comes from the manifest on the disk, read under the lock. A manifest that
    // cannot be read, or has no entry for the file, gives -1 and so never equals a count. With 100
    // runs archived and one arrived since, 101 against 100 keeps the month.
    const qint64 archived = manifest && manifest->count(month.file)
                                ? qint64(manifest->at(month.file).value(QStringLiteral("rows")).toDouble(-1))
                                : -1;
    if (q.value(0).toLongLong() != archived) {
        keep(month, MonthKept::RowsChanged,
             QStringLiteral("the store holds %1 runs of it now, the archive %2: it stays until it is archived again")
                 .arg(q.value(0).toLongLong())
                 .arg(archived));
        return;
    }
    // The rows that refer to a run go before the run.
    for (const char *table : {"unit_measurements", "unit_steps", "units"}) {
        const QString parent = QLatin1String(table);
        // Builds the name in the form findMonths matched, such as units_2026_02, so that it can be
        // looked up among the partitions found. A table without a partition for this month is
        // skipped.
        const QString part = QStringLiteral("%1_%2").arg(parent, month.start.toString(QStringLiteral("yyyy_MM")));
        if (m_postgres) {
            // The default partition is cleared of the month whether or not it held runs when
            // counted, because steps or measurements may lie there while units has a partition of
            // its own.
            if (m_defaults.count(parent) &&
                !run(q, QStringLiteral("DELETE FROM \"%1\" WHERE started_at >= %2 AND started_at < %2")
                            .arg(m_defaults[parent], bound),
                     range))
                return failed(QStringLiteral("delete the runs of %1 from %2").arg(month.month, m_defaults[parent]));
            if (month.partitions.contains(part) &&
                (!q.exec(QStringLiteral("ALTER TABLE \"%1\" DETACH PARTITION \"%2\"").arg(parent, part)) ||
                 !q.exec(QStringLiteral("DROP TABLE \"%1\"").arg(part))))
                return failed(QStringLiteral("drop the partition %1").arg(part));
        } else if (!run(q, QStringLiteral("DELETE FROM %1 WHERE started_at >= ? AND started_at < ?").arg(parent), range)) {
            return failed(QStringLiteral("delete the runs of %1 from %2").arg(month.month, parent));
        }
    }
    if (!transaction.commit(&failure)) {
        keep(month, MonthKept::StoreFailed, failure.text);
        return;
    }
    // Set only after the commit, so it never reports a month whose deletion did not take effect.
    month.removed = true;
}

// Gives the space of the deleted rows back to the file system. VACUUM cannot run inside a
// transaction, so it comes after the last commit. A failure is noted apart from the run's own
// failure, because the months are already gone and archived.
void Retention::vacuum()
{
    QSqlQuery q(m_db.database());
    if (!q.exec(QStringLiteral("VACUUM")))
        m_run.vacuumFailure = m_db.failed(QStringLiteral("vacuum its file"), q);
    else
        m_run.vacuumed = true;
}

RetainRun Retention::execute(Store &store)
{
    const QDate today = QDateTime::currentDateTimeUtc().date();
    const QDate current = m_request.currentMonth.value_or(QDate(today.year(), today.month(), 1));
    const int keepMonths = std::max(1, m_request.keepMonths);
    // keepMonths is at least 1. With a current month of 2026-06 and keepMonths 3 the cutoff is
    // 2026-03-01: June and May stay as Recent, April and March as WithinKeep, and February and
    // older are candidates.
    const QDate cutoff = current.addMonths(-keepMonths);
    // The WAL position is read before the months are listed, so that slots which reach it have
    // received what the store held at that moment. Runs that arrive later are caught by the count
    // in remove.
    if ((m_postgres && !readStartLsn()) || !findMonths())
        return m_run;
    // Pointers into m_run.months, which must not grow or be reordered from here on. Marks set
    // through them appear in the returned run.
    std::vector<RetainMonth *> old;
    for (RetainMonth &m : m_run.months) {
        if (m.start > current)
            keep(m, MonthKept::Recent, QStringLiteral("a month to come"));
        else if (m.start >= current.addMonths(-1))
            keep(m, MonthKept::Recent, QStringLiteral("the current and the previous month always stay"));
        else if (m.start >= cutoff)
            keep(m, MonthKept::WithinKeep, QStringLiteral("--keep-months %1 keeps it").arg(keepMonths));
        else if (!countMonth(m))
            return m_run;
        else
            old.push_back(&m);
    }
    if (m_postgres && !checkSlots())
        return m_run;
    if (m_postgres) {
        const std::optional<QStringList> publications = publicationsOfDeletes();
        if (!publications)
            return m_run;
        for (RetainMonth *m : old)
            if (!publications->isEmpty() && m->unitsInDefault > 0)
                keep(*m, MonthKept::DeletesPublished,
                     QStringLiteral("its %1 runs in the default partition would be deleted at headquarters too: the "
                                    "publication %2 publishes deletes (publish = 'insert, update' keeps them there)")
                         .arg(m->unitsInDefault)
                         .arg(publications->join(QStringLiteral(", "))));
    }
    // Planning is complete from here on. Failures after this point show in the reasons of the
    // months, which whole looks at; an earlier return leaves done unset and reports the failure
    // instead.
    m_run.done = true;
    const auto keepForSlots = [&] {
        QStringList behind;
        for (const SlotCheck &slot : m_run.slotChecks)
            if (!slot.caughtUp)
                behind << QStringLiteral("%1 (confirmed %2, the store was at %3)")
                              .arg(slot.name, slot.confirmedFlush.isEmpty() ? QStringLiteral("nothing") : slot.confirmedFlush,
                                   m_run.startLsn);
        if (behind.isEmpty())
            return false;
        for (RetainMonth *m : old)
            if (m->kept == MonthKept::No)
                keep(*m, MonthKept::SlotBehind,
                     QStringLiteral("the replication slot %1 has not yet received it").arg(behind.join(QStringLiteral(", "))));
        return true;
    };
    // A dry run writes neither files nor rows. It names the file each month would get and applies
    // the slot check with the state read above. An unreadable manifest counts as empty here, so
    // only the files on the disk then decide the names.
    if (m_request.dryRun) {
        QString unread;
        const std::map<QString, QJsonObject> manifest =
            readManifest(QDir(m_request.archiveFolder).filePath(QLatin1String(kRetainManifestName)), &unread)
                .value_or(std::map<QString, QJsonObject>());
        for (RetainMonth *m : old)
            m->file = freeFileName(m_request.archiveFolder, m->month, manifest);
        keepForSlots();
        return m_run;
    }
    // archive exports each month it is given without looking at an earlier reason, so months
    // already held back have to leave the list first.
    old.erase(std::remove_if(old.begin(), old.end(), [](const RetainMonth *m) { return m->kept != MonthKept::No; }),
              old.end());
    if (old.empty())
        return m_run;
    archive(store, old);
    verify(old);
    // Whatever headquarters has not confirmed since the start stays, the
    // time the archive took included.
    if (m_postgres && (!checkSlots() || keepForSlots())) {
        if (m_run.failure.failed())
            for (RetainMonth *m : old)
                if (m->kept == MonthKept::No)
                    keep(*m, MonthKept::StoreFailed, m_run.failure.text);
        return m_run;
    }
    bool removed = false;
    for (RetainMonth *m : old) {
        if (m->kept != MonthKept::No)
            continue;
        remove(*m);
        removed = removed || m->removed;
    }
    // Only the store that is not PostgreSQL is vacuumed here; on PostgreSQL dropping a partition
    // already frees its files.
    if (removed && !m_postgres)
        vacuum();
    return m_run;
}

} // namespace

RetainRun retainMonths(SqlStore &store, const RetainRequest &request)
{
    Failure failure;
    // The connection must be open before Retention uses it. If it cannot be opened, the caller
    // gets a run that carries just the failure.
    if (!store.m_db.open(&failure)) {
        RetainRun run;
        run.failure = failure;
        return run;
    }
    Retention retention(store.m_db, store.name(), request);
    // The store is passed as well as its connection, because exportRuns reads the runs through the
    // Store interface while the rest works with SQL directly.
    return retention.execute(store);
}

} // namespace station
