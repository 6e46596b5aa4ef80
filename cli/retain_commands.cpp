// store retain and store status: a plant's store kept to the months it
// needs, the rest archived first, and what the store holds and how it is
// replicated, told.
#include "cli/retain_commands.h"

#include "cli/store_commands.h"
#include "cli/verb_support.h"

#include "core/station/folder_store.h"
#include "core/station/plan.h"
#include "core/station/shown_text.h"
#include "core/station/sql_store.h"
#include "core/station/store_retain.h"
#include "core/station/store_status.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <memory>

namespace cli {

namespace {

// Null in the JSON tells a reader that there is no value, where an empty string could be taken for
// one.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// Only a missing value becomes null; a measured 0 stays 0.
QJsonValue numberOrNull(const std::optional<qint64> &value)
{
    return value ? QJsonValue(double(*value)) : QJsonValue();
}

// Bytes for people: "3.2 GB", "512 kB", "87 B".
QString bytesText(qint64 bytes)
{
    static const char *const units[] = {"B", "kB", "MB", "GB", "TB"};
    double value = double(bytes);
    int unit = 0;
    // Steps are of 1024: 1536 is divided once to 1.5 and reads "1.5 kB", while 1023 is not divided
    // and reads "1023 B". The bound of 4 keeps `unit` inside the table, so anything larger stays
    // in TB.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    return unit == 0 ? QStringLiteral("%1 B").arg(bytes)
                     : QStringLiteral("%1 %2").arg(QString::number(value, 'f', 1), QLatin1String(units[unit]));
}

// The word depends on how far the month got. `removed` is asked first, since a month already gone
// is "dropped" whatever else is set. With no reason to keep it, a dry run says "drop" and a real
// run that has not removed it says "archived"; any reason to keep it gives "keep".
QString monthAction(const station::RetainMonth &m, bool dryRun)
{
    if (m.removed)
        return QStringLiteral("dropped");
    if (m.kept == station::MonthKept::No)
        return dryRun ? QStringLiteral("drop") : QStringLiteral("archived");
    return QStringLiteral("keep");
}

// `counted` decides between numbers and null: a month whose rows were not looked at must not show
// 0 units, which would read as an empty month. The size follows the hash, so `bytes` is null
// whenever `sha256` is.
QJsonObject monthJson(const station::RetainMonth &m, bool dryRun, bool counted)
{
    return QJsonObject{{QStringLiteral("month"), m.month},
                       {QStringLiteral("action"), monthAction(m, dryRun)},
                       {QStringLiteral("reason"), textOrNull(QString(station::monthKeptName(m.kept)))},
                       {QStringLiteral("why"), textOrNull(station::shownText(m.why))},
                       {QStringLiteral("units"), counted ? QJsonValue(double(m.units)) : QJsonValue()},
                       {QStringLiteral("steps"), counted ? QJsonValue(double(m.steps)) : QJsonValue()},
                       {QStringLiteral("measurements"), counted ? QJsonValue(double(m.measurements)) : QJsonValue()},
                       {QStringLiteral("units_in_default"), double(m.unitsInDefault)},
                       {QStringLiteral("partitions"), QJsonArray::fromStringList(m.partitions)},
                       {QStringLiteral("file"), counted ? textOrNull(m.file) : QJsonValue()},
                       {QStringLiteral("bytes"), m.sha256.isEmpty() ? QJsonValue() : QJsonValue(double(m.bytes))},
                       {QStringLiteral("sha256"), textOrNull(m.sha256)},
                       {QStringLiteral("archived"), m.archived},
                       {QStringLiteral("dropped"), m.removed}};
}

// Whether retention looked at the month's rows: the months it keeps for
// their age are only named.
bool counted(const station::RetainMonth &m)
{
    return m.kept != station::MonthKept::Recent && m.kept != station::MonthKept::WithinKeep;
}

} // namespace

// Checks the whole command line first, then opens the store, lets retainMonths do the work, and
// tells the result twice: as JSON values and as lines for people. The returns up to the `run.done`
// check promise that nothing was changed; the ones after it cannot, since months may already have
// left the store.
Result runStoreRetain(Context &c)
{
    const bool dryRun = c.options.given & OptDryRun;
    if (!(c.options.given & OptKeepMonths))
        return {ExitUsage, QStringLiteral("store retain needs --keep-months N: the months before the current one that "
                                          "stay in the store; nothing was changed")};
    // Zero is a valid answer and asks for no month before the current one to stay. The upper end,
    // 1200, is a hundred years.
    const std::optional<int> keepMonths = decimalArgument(c.options.keepMonths, 0, 1200);
    if (!keepMonths)
        return {ExitUsage, QStringLiteral("bad --keep-months '%1': a number of months from 0 to 1200; nothing was changed")
                               .arg(c.options.keepMonths)};
    if (!(c.options.given & OptArchive))
        return {ExitUsage, QStringLiteral("store retain needs --archive DIR: each month is written there before it "
                                          "leaves the store; nothing was changed")};
    // Dropping needs a clear yes. With both --yes and --dry-run given, the dry run wins, because
    // `dryRun` is what the request carries.
    if (!dryRun && !(c.options.given & OptYes))
        return {ExitUsage, QStringLiteral("store retain drops the months it archives from the store: give --yes to drop "
                                          "them, or --dry-run to list what it would do; nothing was changed")};
    // Made absolute from the current folder, so the path told in the output can be used from
    // anywhere. The files' names in the lines below are joined to it.
    const QString archive = QDir(c.options.archive).absolutePath();
    // Set before the store is opened, so these values are already in the output when a later step
    // fails.
    c.out.set(QStringLiteral("keep_months"), *keepMonths);
    c.out.set(QStringLiteral("archive"), archive);
    c.out.set(QStringLiteral("dry_run"), dryRun);
    std::unique_ptr<station::Store> store;
    if (Result opened = openReportStore(c, store); opened.code != ExitDone)
        return opened;
    // openReportStore hands back the base type, and the cast tells a database store from a folder
    // store. `sql` only borrows: `store` stays the owner and must outlive it.
    auto *sql = dynamic_cast<station::SqlStore *>(store.get());
    if (!sql)
        return {ExitUsage, QStringLiteral("%1 is a folder store: its runs are in its record file, one line each, which "
                                          "the plant rotates as any log; store retain works on a database store "
                                          "(sqlite:PATH or postgresql://URI); nothing was changed")
                               .arg(store->name())};

    station::RetainRequest request;
    request.keepMonths = *keepMonths;
    request.archiveFolder = archive;
    request.dryRun = dryRun;
    const station::RetainRun run = station::retainMonths(*sql, request);
    // `done` false means that the run as a whole did not take place. Months held back and a failed
    // vacuum are separate outcomes of a run that did, and are handled at the end.
    if (!run.done)
        return {exitCodeFor(run.failure.kind), run.failure.text + QStringLiteral("; nothing was changed")};

    QJsonArray months;
    for (const station::RetainMonth &m : run.months)
        months.append(monthJson(m, dryRun, counted(m)));
    QJsonArray slotList;
    for (const station::SlotCheck &slot : run.slotChecks)
        slotList.append(QJsonObject{{QStringLiteral("name"), slot.name},
                                 {QStringLiteral("active"), slot.active},
                                 {QStringLiteral("confirmed_flush_lsn"), textOrNull(slot.confirmedFlush)},
                                 {QStringLiteral("caught_up"), slot.caughtUp}});
    // All the results are set before the failing returns below, so a run that ends in ExitFailed
    // still tells what became of each month.
    c.out.set(QStringLiteral("months"), months);
    c.out.set(QStringLiteral("slots"), slotList);
    c.out.set(QStringLiteral("start_lsn"), textOrNull(run.startLsn));
    c.out.set(QStringLiteral("manifest"), textOrNull(run.manifest));
    c.out.set(QStringLiteral("vacuumed"), run.vacuumed);

    // Both tallies cover only months old enough to leave. With two of them dropped and one held
    // back, `dropped` is 2 and `kept` is 1; the months kept for their age are in neither.
    int dropped = 0, kept = 0;
    for (const station::RetainMonth &m : run.months) {
        QString line;
        if (!counted(m)) {
            line = QStringLiteral("%1: kept (%2)").arg(m.month, m.why);
        } else {
            const QString rows = QStringLiteral("%1 runs, %2 steps, %3 measurements").arg(m.units).arg(m.steps).arg(m.measurements);
            const QString file = QDir(archive).filePath(m.file);
            // `removed` comes first, as in monthAction, because only then are the archive file and
            // its hash told as facts. The last branch is a month that was old enough but has a
            // reason to stay, which is printed.
            if (m.removed)
                line = QStringLiteral("%1: %2 archived in %3 (SHA-256 %4) and dropped").arg(m.month, rows, file, m.sha256);
            else if (m.kept == station::MonthKept::No)
                line = QStringLiteral("%1: %2 would be archived in %3 and dropped").arg(m.month, rows, file);
            else
                line = QStringLiteral("%1: %2 kept: %3").arg(m.month, rows, station::shownText(m.why));
            // Each condition adds 0 or 1. In a dry run nothing is removed, so the months that
            // would go are counted in their place.
            dropped += m.removed || (dryRun && m.kept == station::MonthKept::No);
            kept += m.kept != station::MonthKept::No;
        }
        c.out.line(line);
    }
    // An empty store and a store with only recent months both leave nothing to do, but each gets
    // its own words. The empty list must be asked first, since none_of is true for it as well.
    if (run.months.empty())
        c.out.line(QStringLiteral("the store %1 holds no runs: nothing to do").arg(store->name()));
    else if (std::none_of(run.months.begin(), run.months.end(), counted))
        c.out.line(QStringLiteral("no month is older than those kept: nothing to do"));
    if (run.vacuumed)
        c.out.line(QStringLiteral("vacuumed %1").arg(store->name()));
    if (!run.manifest.isEmpty())
        c.out.line(QStringLiteral("the archive's manifest: %1").arg(run.manifest));
    // A month that had to stay makes the command fail even when others were dropped, so a
    // scheduled job notices it. This is asked before the vacuum, so its message is the one
    // returned when both apply.
    if (!run.whole())
        return {ExitFailed, QStringLiteral("%1 month(s) older than those kept stay in the store %2, each with why above; "
                                           "%3 dropped")
                                .arg(kept)
                                .arg(store->name())
                                .arg(dropped)};
    // By now the months are out of the store and only the vacuum failed; the added words keep a
    // reader from thinking that the rows are still there.
    if (run.vacuumFailure.failed())
        return {ExitFailed, run.vacuumFailure.text + QStringLiteral(" (the archived months were deleted)")};
    if (dryRun)
        c.out.line(QStringLiteral("dry run: nothing was changed"));
    return {};
}

namespace {

// The store store status reads: a database store of any schema version
// (its version is what it tells), or a plan's.
Result openStatusStore(Context &c, std::unique_ptr<station::Store> &store, QString *record)
{
    QString text = c.args[0];
    // A database text is ruled out before the disk is asked. Only an existing regular file is read
    // as a plan; a folder or a name that is not there goes on to resolveStoreText.
    if (!station::isDatabaseStoreText(text) && QFileInfo(text).isFile()) {
        const station::PlanReading reading = station::readStationPlan(text);
        if (!reading.problems.isEmpty())
            return {ExitUsage, QStringLiteral("the plan %1 cannot be read:\n  %2")
                                   .arg(text, reading.problemTexts().join(QStringLiteral("\n  ")))};
        // A plan that names no store keeps its runs in a folder store, whose record is the plan's
        // log. It is complete here, so the database steps below are skipped.
        if (reading.plan.store.isEmpty()) {
            store = std::make_unique<station::FolderStore>(reading.plan);
            *record = reading.plan.log;
            c.out.set(QStringLiteral("store"), store->name());
            return {};
        }
        // From here a plan's database store takes the same path as one named on the command line.
        text = reading.plan.store;
    }
    station::Failure failure;
    const std::optional<QString> resolved = station::resolveStoreText(text, QDir::currentPath(), &failure);
    if (!resolved)
        return {exitCodeFor(failure.kind), failure.text};
    std::unique_ptr<station::SqlStore> sql = station::openSqlStoreAt(*resolved, false, &failure);
    if (!sql)
        return {exitCodeFor(failure.kind), failure.text};
    // The name is set before the store is reached, so the output says which store it was when that
    // fails.
    c.out.set(QStringLiteral("store"), sql->name());
    if (failure = sql->reached(); failure.failed())
        return {exitCodeFor(failure.kind), failure.text};
    // Ownership passes only after the store has been reached; on each failure above, the caller's
    // pointer is left alone.
    store = std::move(sql);
    return {};
}

QLatin1String kindName(station::StoreStatus::Kind kind)
{
    // There is no default case, so a compiler that checks switches can point here when a kind is
    // added. Postgresql leaves the switch and gets its name from the last line.
    switch (kind) {
    case station::StoreStatus::Folder:
        return QLatin1String("folder");
    case station::StoreStatus::Sqlite:
        return QLatin1String("sqlite");
    case station::StoreStatus::Postgresql:
        break;
    }
    return QLatin1String("postgresql");
}

} // namespace

// Reads the status once, turns it into JSON arrays, sets the values that fit the kind of store,
// and then prints the same facts as lines. The warnings are gathered along the way and used for
// both outputs.
Result runStoreStatus(Context &c)
{
    std::unique_ptr<station::Store> store;
    QString record;
    if (Result opened = openStatusStore(c, store, &record); opened.code != ExitDone)
        return opened;
    station::Failure failure;
    std::optional<station::StoreStatus> read;
    // storeStatus has one form for each kind of store. The static_cast has no check of its own: it
    // holds because openStatusStore makes nothing but these two types, so a third type would need
    // a branch here.
    if (auto *sql = dynamic_cast<station::SqlStore *>(store.get()))
        read = station::storeStatus(*sql, &failure);
    else
        read = station::storeStatus(*static_cast<station::FolderStore *>(store.get()), record, &failure);
    if (!read)
        return {exitCodeFor(failure.kind), failure.text};
    const station::StoreStatus &s = *read;

    QJsonArray partitions, months, publications, subscriptions, slotList, warnings;
    for (const station::PartitionStatus &p : s.partitions)
        partitions.append(QJsonObject{{QStringLiteral("name"), p.name},
                                      {QStringLiteral("table"), p.parent},
                                      {QStringLiteral("month"), textOrNull(p.month)},
                                      {QStringLiteral("rows"), double(p.rows)},
                                      {QStringLiteral("bytes"), double(p.bytes)}});
    for (const station::MonthStatus &m : s.months)
        months.append(QJsonObject{{QStringLiteral("month"), m.month},
                                  {QStringLiteral("units"), double(m.units)},
                                  {QStringLiteral("steps"), double(m.steps)},
                                  {QStringLiteral("measurements"), double(m.measurements)}});
    for (const station::PublicationStatus &p : s.publications)
        publications.append(QJsonObject{{QStringLiteral("name"), station::shownText(p.name)},
                                        {QStringLiteral("all_tables"), p.allTables},
                                        {QStringLiteral("actions"), QJsonArray::fromStringList(p.actions)},
                                        {QStringLiteral("tables"), QJsonArray::fromStringList(p.tables)}});
    // `running` has three states: true, false, and null when it is not known whether the worker
    // runs. The line printed further down keeps the same three apart.
    for (const station::SubscriptionStatus &sub : s.subscriptions)
        subscriptions.append(QJsonObject{{QStringLiteral("name"), station::shownText(sub.name)},
                                         {QStringLiteral("enabled"), sub.enabled},
                                         {QStringLiteral("publications"), QJsonArray::fromStringList(sub.publications)},
                                         {QStringLiteral("running"), sub.running ? QJsonValue(*sub.running) : QJsonValue()},
                                         {QStringLiteral("received_lsn"), textOrNull(sub.receivedLsn)},
                                         {QStringLiteral("latest_end_lsn"), textOrNull(sub.latestEndLsn)},
                                         {QStringLiteral("last_message_at"), textOrNull(sub.lastMessageAt)}});
    for (const station::SlotStatus &slot : s.replicationSlots) {
        slotList.append(QJsonObject{{QStringLiteral("name"), station::shownText(slot.name)},
                                 {QStringLiteral("type"), slot.type},
                                 {QStringLiteral("plugin"), textOrNull(slot.plugin)},
                                 {QStringLiteral("database"), textOrNull(slot.database)},
                                 {QStringLiteral("active"), slot.active},
                                 {QStringLiteral("wal_status"), textOrNull(slot.walStatus)},
                                 {QStringLiteral("held_bytes"), numberOrNull(slot.heldBytes)},
                                 {QStringLiteral("behind_bytes"), numberOrNull(slot.behindBytes)},
                                 {QStringLiteral("over_limit"), slot.overLimit()}});
        // heldBytes is read here without a test, so overLimit() must be true only for a slot whose
        // held size is known. The tail about nothing reading it is added for an inactive slot, the
        // one whose WAL is not being consumed.
        if (slot.overLimit())
            warnings.append(QStringLiteral("the replication slot %1 holds %2 of WAL (more than %3)%4: the server keeps it "
                                           "on this disk until its subscriber has it; max_slot_wal_keep_size caps it")
                                .arg(station::shownText(slot.name), bytesText(*slot.heldBytes),
                                     bytesText(station::kSlotWalWarningBytes),
                                     slot.active ? QString() : QStringLiteral(", and nothing reads it now")));
    }
    // In PostgreSQL -1 means no limit. It is worth a warning only when there is a slot that could
    // hold WAL back, so a server without slots gets none.
    if (!s.replicationSlots.empty() && s.maxSlotWalKeepSize == QLatin1String("-1"))
        warnings.append(QStringLiteral("max_slot_wal_keep_size is -1: a slot keeps WAL without a limit while its "
                                       "subscriber is away, until the disk is full; set it on the server"));
    c.out.set(QStringLiteral("kind"), kindName(s.kind));
    c.out.set(QStringLiteral("schema_version"), s.schemaVersion ? QJsonValue(*s.schemaVersion) : QJsonValue());
    // Plant and role are left out altogether when absent, unlike the schema version, which is then
    // null.
    if (s.plant)
        c.out.set(QStringLiteral("plant"), station::shownText(*s.plant));
    if (s.role)
        c.out.set(QStringLiteral("role"), *s.role);
    // The set of keys depends on the kind: partitions and replication for PostgreSQL, months and
    // the file for the others. A reader of the JSON should look at `kind` first.
    if (s.kind == station::StoreStatus::Postgresql) {
        c.out.set(QStringLiteral("partitions"), partitions);
        c.out.set(QStringLiteral("publications"), publications);
        c.out.set(QStringLiteral("subscriptions"), subscriptions);
        c.out.set(QStringLiteral("slots"), slotList);
        c.out.set(QStringLiteral("max_slot_wal_keep_size"), textOrNull(s.maxSlotWalKeepSize));
        c.out.set(QStringLiteral("slot_warning_bytes"), double(station::kSlotWalWarningBytes));
        c.out.set(QStringLiteral("unreadable"), QJsonArray::fromStringList(s.unreadable));
    } else {
        c.out.set(QStringLiteral("months"), months);
        c.out.set(QStringLiteral("file"), textOrNull(s.file));
        c.out.set(QStringLiteral("file_bytes"), numberOrNull(s.fileBytes));
    }
    c.out.set(QStringLiteral("warnings"), warnings);

    QString head = QStringLiteral("store %1 (%2)").arg(store->name(), kindName(s.kind));
    if (s.schemaVersion)
        head += QStringLiteral(", schema version %1").arg(*s.schemaVersion);
    // Comparing an optional with a string is false when the optional is empty, so no test is
    // needed before it. Headquarters takes the place of the plant's name in the head line even
    // when a plant is set.
    if (s.role == QStringLiteral("headquarters"))
        head += QStringLiteral(", headquarters");
    else if (s.plant)
        head += QStringLiteral(", plant %1").arg(station::shownText(*s.plant));
    c.out.line(head);
    // A known path without a size is a file that does not exist yet, and it is told as such and
    // not as 0 B.
    if (!s.file.isEmpty())
        c.out.line(QStringLiteral("file %1: %2").arg(s.file, s.fileBytes ? bytesText(*s.fileBytes) : QStringLiteral("not there yet")));
    for (const station::MonthStatus &m : s.months)
        c.out.line(QStringLiteral("  %1: %2 runs, %3 steps, %4 measurements").arg(m.month).arg(m.units).arg(m.steps).arg(m.measurements));
    // What follows is told for PostgreSQL only; the other kinds are complete here.
    if (s.kind != station::StoreStatus::Postgresql)
        return {};
    c.out.line(QStringLiteral("partitions:"));
    for (const station::PartitionStatus &p : s.partitions)
        c.out.line(QStringLiteral("  %1: %2 rows, %3").arg(p.name).arg(p.rows).arg(bytesText(p.bytes)));
    // An empty list is said in words, so that silence is not mistaken for a part that was not
    // looked at. The loop after it then prints nothing.
    if (s.publications.empty())
        c.out.line(QStringLiteral("publications: none"));
    for (const station::PublicationStatus &p : s.publications)
        c.out.line(QStringLiteral("publication %1 (%2): %3")
                       .arg(station::shownText(p.name), p.actions.join(QStringLiteral(", ")),
                            p.allTables ? QStringLiteral("all tables") : p.tables.join(QStringLiteral(", "))));
    if (s.subscriptions.empty())
        c.out.line(QStringLiteral("subscriptions: none"));
    for (const station::SubscriptionStatus &sub : s.subscriptions)
        c.out.line(QStringLiteral("subscription %1: %2, %3, received %4")
                       .arg(station::shownText(sub.name), sub.enabled ? QStringLiteral("enabled") : QStringLiteral("disabled"),
                            !sub.running ? QStringLiteral("its worker unknown")
                                         : *sub.running ? QStringLiteral("running") : QStringLiteral("not running"),
                            sub.receivedLsn.isEmpty() ? QStringLiteral("nothing") : sub.receivedLsn));
    if (s.replicationSlots.empty())
        c.out.line(QStringLiteral("replication slots: none"));
    // All the values go into one arg call, which replaces the places in a single pass, so a
    // percent sign within a slot's name is not taken for a place. A logical slot with a plugin
    // reads like "logical, pgoutput"; without a plugin the comma goes too.
    for (const station::SlotStatus &slot : s.replicationSlots)
        c.out.line(QStringLiteral("slot %1 (%2%3): %4, holds %5 of WAL%6")
                       .arg(station::shownText(slot.name), slot.type,
                            slot.plugin.isEmpty() ? QString() : QStringLiteral(", ") + slot.plugin,
                            slot.active ? QStringLiteral("active") : QStringLiteral("not active"),
                            slot.heldBytes ? bytesText(*slot.heldBytes) : QStringLiteral("none"),
                            slot.behindBytes ? QStringLiteral(", its subscriber %1 behind").arg(bytesText(*slot.behindBytes))
                                             : QString()));
    // An empty setting means that it could not be told, which is different from -1, no limit.
    c.out.line(QStringLiteral("max_slot_wal_keep_size: %1").arg(s.maxSlotWalKeepSize.isEmpty() ? QStringLiteral("unknown")
                                                                                             : s.maxSlotWalKeepSize));
    // Names the parts this role could not read, so that an empty list above is not taken as the
    // whole truth.
    for (const QString &part : s.unreadable)
        c.out.line(QStringLiteral("not readable to this role: %1").arg(part));
    // Printed from the array that went into the JSON, so both outputs carry the same wording.
    for (const QJsonValue &warning : warnings)
        c.out.line(QStringLiteral("warning: %1").arg(warning.toString()));
    return {};
}

} // namespace cli
