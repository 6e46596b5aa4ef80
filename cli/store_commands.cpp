/*
 * Serves the commands that make, migrate, fill and read a station's stores: setting up a database
 * store, importing and retiring HDCP keys, showing what is left, reporting a line's figures and
 * breaking a serial counter's lock. The database commands share one path: check the arguments,
 * open the store through openStoreText, make the store's call, then put the outcome on c.out as
 * named fields and as text lines. A Result whose code is not ExitDone ends a command at once, and
 * a station::Failure from the core becomes one through exitCodeFor. Commands that only read also
 * take a plan file and follow it to its database or its folders.
 */
#include "cli/store_commands.h"

#include "core/firmware/identity_reads.h"
#include "core/station/folder_store.h"
#include "core/station/plan.h"
#include "core/station/report.h"
#include "core/station/shown_text.h"
#include "core/station/sql_store.h"
#include "core/station/statistics.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <fnmatch.h>
#include <pwd.h>
#include <unistd.h>

namespace cli {

namespace {

using station::SqlStore;

// The store named by the command line, reached; with `schema`, also
// initialised and of this version (exit 2 otherwise: nothing was done).
Result openStoreText(Context &c, const QString &given, bool schema, bool create, std::unique_ptr<SqlStore> &store)
{
    // One Failure serves the three steps below; each step returns before the next could overwrite
    // its reason.
    station::Failure failure;
    // The current directory is passed as the base for the text given on the command line.
    const std::optional<QString> text = station::resolveStoreText(given, QDir::currentPath(), &failure);
    if (!text)
        return {exitCodeFor(failure.kind), failure.text};
    store = station::openSqlStoreAt(*text, create, &failure);
    if (!store)
        return {exitCodeFor(failure.kind), failure.text};
    // Set before the check below, so that a store which is opened but then refused is still named
    // in the output.
    c.out.set(QStringLiteral("store"), store->name());
    // Making and migrating a store pass schema = false: theirs may have no schema yet or an older
    // one, which the full check is there to refuse. For them it is enough that the store can be
    // reached.
    failure = schema ? store->schemaCheck() : store->reached();
    if (failure.failed())
        return {exitCodeFor(failure.kind), failure.text};
    return {};
}

// For the commands whose first argument is the store. A store named elsewhere, as by --to or
// inside a plan, goes to openStoreText directly.
Result openStoreArgument(Context &c, bool schema, bool create, std::unique_ptr<SqlStore> &store)
{
    return openStoreText(c, c.args[0], schema, create, store);
}

} // namespace

// Lends the opening above, which is local to this unnamed namespace, to code outside it.
Result openDatabaseStore(Context &c, const QString &given, bool schema, bool create, std::unique_ptr<SqlStore> &store)
{
    return openStoreText(c, given, schema, create, store);
}

namespace {

// Declares `store` in the calling function and returns from that function when the opening fails.
// It therefore fits only functions that return Result, once per scope, and never as the single
// statement of an if, since it expands to two.
#define UVCCAP_OPEN_STORE(c, schema, create, store)                                                                   \
    std::unique_ptr<SqlStore> store;                                                                                   \
    if (Result opened = openStoreArgument(c, schema, create, store); opened.code != ExitDone)                         \
        return opened;

QString stateCountsText(const station::KeyCounts &k)
{
    return QStringLiteral("%1 free, %2 claimed, %3 used, %4 failed").arg(k.free).arg(k.claimed).arg(k.used).arg(k.failed);
}

QJsonObject keyCountsJson(const station::KeyCounts &k)
{
    // The counts go in as double, which holds whole numbers exactly up to 2^53.
    return QJsonObject{{QStringLiteral("free"), double(k.free)},
                       {QStringLiteral("claimed"), double(k.claimed)},
                       {QStringLiteral("used"), double(k.used)},
                       {QStringLiteral("failed"), double(k.failed)}};
}

// The books' count of the keys: the scrapped and voided ones among the failed.
QString booksCountsText(const station::KeyCounts &k)
{
    return stateCountsText(k) + QStringLiteral(" (%1 scrapped, %2 voided)").arg(k.scrapped).arg(k.voided);
}

QJsonObject booksCountsJson(const station::KeyCounts &k)
{
    // Adds to the four states. Scrapped and voided keys are part of "failed" already, so a total
    // is free + claimed + used + failed, without these two.
    QJsonObject counts = keyCountsJson(k);
    counts.insert(QStringLiteral("scrapped"), double(k.scrapped));
    counts.insert(QStringLiteral("voided"), double(k.voided));
    return counts;
}

// ---- The report --------------------------------------------------------------

QJsonValue orNull(const std::optional<double> &value, int decimals)
{
    // A figure that does not exist becomes null and not 0: a yield without any run is unknown, not
    // bad.
    if (!value)
        return QJsonValue();
    // Rounds by scaling: 0.98766 with 4 decimals becomes 9876.6, then 9877, then 0.9877.
    const double scale = std::pow(10.0, decimals);
    return std::round(*value * scale) / scale;
}

QString shown(const std::optional<double> &value, int decimals, const QString &unit = QString())
{
    // The text form of a figure, with a dash where there is none: 98.26 with 1 decimal and the
    // unit "%" gives "98.3%".
    return value ? QString::number(*value, 'f', decimals) + unit : QStringLiteral("-");
}

// A measured figure as it came, rounded only where it is shown.
QJsonValue numberOrNull(const std::optional<double> &value)
{
    // JSON has no way to write NaN or infinity, so these become null like a missing value.
    return value && std::isfinite(*value) ? QJsonValue(*value) : QJsonValue();
}

QJsonObject countsJson(const std::map<QString, qint64> &counts)
{
    QJsonObject o;
    for (const auto &entry : counts)
        o.insert(entry.first, double(entry.second));
    return o;
}

QJsonArray paretoJson(const std::vector<station::CountOf> &pareto, const QString &key)
{
    // An array, because the order carries the meaning; as members of a QJsonObject the entries
    // would be sorted by name.
    QJsonArray list;
    for (const station::CountOf &entry : pareto)
        list.append(QJsonObject{{key, entry.name}, {QStringLiteral("count"), double(entry.count)}});
    return list;
}

// One shape for the whole line and for each station, so a reader of the JSON can treat them alike.
// Yields are shares such as 0.9877, not percent; the cycle times are rounded to whole
// milliseconds.
QJsonObject figuresJson(const station::RunFigures &f)
{
    return QJsonObject{{QStringLiteral("units"), double(f.units)},
                       {QStringLiteral("runs"), double(f.runs)},
                       {QStringLiteral("retests"), double(f.retests)},
                       {QStringLiteral("passed"), double(f.passed)},
                       {QStringLiteral("failed"), double(f.failed)},
                       {QStringLiteral("first_pass_yield"), orNull(f.firstPassYield(), 4)},
                       {QStringLiteral("yield"), orNull(f.yield(), 4)},
                       {QStringLiteral("cycle_ms"), QJsonObject{{QStringLiteral("p50"), orNull(f.cycleP50, 0)},
                                                                {QStringLiteral("p90"), orNull(f.cycleP90, 0)}}},
                       {QStringLiteral("busy_ms"), std::round(f.busyMs)},
                       {QStringLiteral("units_per_hour"), orNull(f.unitsPerHour(), 1)}};
}

// Joins names and counts in the order given: with ": " and ", " two entries read "A: 3, B: 1".
QString countsText(const std::vector<station::CountOf> &pareto, const QString &separator, const QString &between)
{
    QStringList parts;
    for (const station::CountOf &entry : pareto)
        parts << entry.name + separator + QString::number(entry.count);
    return parts.join(between);
}

QString figuresLine(const QString &who, const station::RunFigures &f)
{
    // Turns a share into percent for the text: 0.9876 gives "98.8%". The JSON and CSV forms keep
    // the share itself.
    const auto percent = [](const std::optional<double> &share) {
        return share ? shown(*share * 100, 1, QStringLiteral("%")) : QStringLiteral("-");
    };
    // QString::arg reads up to two digits after the percent sign, so %10 and %11 are places of
    // their own. The last call fills %7 to %11 in one pass, so the percent signs in the yields
    // just inserted are not looked at again.
    return QStringLiteral("%1: %2 units (%3 runs, %4 retests), %5 passed, %6 failed, first pass yield %7, "
                          "yield %8, cycle p50 %9, p90 %10, %11 runs/h")
        .arg(who)
        .arg(f.units)
        .arg(f.runs)
        .arg(f.retests)
        .arg(f.passed)
        .arg(f.failed)
        .arg(percent(f.firstPassYield()), percent(f.yield()), shown(f.cycleP50, 0, QStringLiteral(" ms")),
             shown(f.cycleP90, 0, QStringLiteral(" ms")), shown(f.unitsPerHour(), 1));
}

QString limitsText(const station::MeasurementFigures &m)
{
    // An expected text goes before numeric limits: when one is set, the limits are not shown.
    // Either limit may be missing, so a low of 4.75 alone reads "at least 4.75".
    if (!m.expected.isEmpty())
        return QStringLiteral("expected %1").arg(station::shownText(m.expected));
    if (m.low && m.high)
        return QStringLiteral("limits %1 to %2").arg(*m.low).arg(*m.high);
    if (m.low)
        return QStringLiteral("at least %1").arg(*m.low);
    if (m.high)
        return QStringLiteral("at most %1").arg(*m.high);
    return QStringLiteral("no limits");
}

QString measurementLine(const station::MeasurementFigures &m)
{
    // Six significant digits suit quantities of any size: 0.00012345678 shows as 0.000123457,
    // where a fixed number of decimals could leave only zeros.
    const auto g = [](const std::optional<double> &v) { return v ? QString::number(*v, 'g', 6) : QStringLiteral("-"); };
    return QStringLiteral("  %1 (%2): n %3, mean %4, sd %5, min %6, max %7, cpk %8, %9 failed")
        .arg(station::shownText(m.name), limitsText(m))
        .arg(m.n)
        .arg(g(m.mean), g(m.sd), g(m.min), g(m.max), m.cpk() ? QString::number(*m.cpk(), 'f', 2) : QStringLiteral("-"))
        .arg(m.fails);
}

QString csvField(const QString &text)
{
    // Most fields need no quoting and go out as they are. A comma, a quote or a line break would
    // otherwise split the field or the row.
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')))
        return text;
    // Quotes inside are doubled, as CSV readers expect: a,"b" becomes "a,""b""". The copy is
    // needed because replace() changes the string it is called on.
    return QLatin1Char('"') + QString(text).replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

// The order of these fields must stay that of the header line in runStationReport; a new column
// has to be added in both places.
QString csvRow(const QString &who, const station::RunFigures &f, const std::map<QString, qint64> &failedByStep)
{
    // A missing figure gives an empty field here, not the dash of the text form, so that a
    // spreadsheet does not find text in a column of numbers.
    const auto number = [](const std::optional<double> &v, int decimals) {
        return v ? QString::number(*v, 'f', decimals) : QString();
    };
    QStringList steps;
    // The failed steps share one column, joined by semicolons so that they do not add commas to
    // the row: "A:3;B:1".
    for (const auto &entry : failedByStep)
        steps << entry.first + QLatin1Char(':') + QString::number(entry.second);
    return QStringList{csvField(who),
                       QString::number(f.units),
                       QString::number(f.passed),
                       QString::number(f.failed),
                       number(f.firstPassYield(), 4),
                       number(f.cycleP50, 0),
                       number(f.cycleP90, 0),
                       number(f.unitsPerHour(), 1),
                       csvField(steps.join(QLatin1Char(';'))),
                       QString::number(f.runs),
                       QString::number(f.retests),
                       number(f.yield(), 4)}
        .join(QLatin1Char(','));
}

// --since, --until: an ISO 8601 time or date. The store keeps UTC, and a
// line's PCs may stand in other zones than the office that reads the report:
// a date, or a time without Z or an offset, is UTC; an offset given is
// honoured.
std::optional<QDateTime> timeArgument(const QString &text)
{
    // For example, 2024-05-01 becomes 2024-05-01T00:00Z, 2024-05-01T08:00:00 is read as 08:00Z,
    // and 2024-05-01T08:00:00+02:00 becomes 06:00Z.
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    // Taken as UTC field for field rather than converted: a local time in a
    // daylight saving gap does not exist, and Qt calls it invalid.
    if (time.timeSpec() == Qt::LocalTime && time.date().isValid() && time.time().isValid())
        time = QDateTime(time.date(), time.time(), Qt::UTC);
    if (!time.isValid())
        return std::nullopt;
    return time.toUTC();
}

QString timeText(const std::optional<QDateTime> &time)
{
    // Shown in UTC, ending in Z, whatever form the option was given in; an open end gives an empty
    // string.
    return time ? time->toUTC().toString(Qt::ISODateWithMs) : QString();
}

} // namespace

// The store `station report` reads: a database store's text, or a plan
// file, whose store it is (its database store, or its folders).
Result openReportStore(Context &c, std::unique_ptr<station::Store> &store)
{
    const QString argument = c.args[0];
    // The test for a database store's text comes first, so the file system is asked only about
    // other arguments. What is neither such text nor a file falls through and is opened, or
    // refused, as a store's text.
    if (!station::isDatabaseStoreText(argument) && QFileInfo(argument).isFile()) {
        QFile file(argument);
        if (!file.open(QIODevice::ReadOnly))
            return {ExitUsage, QStringLiteral("the plan %1 cannot be read: %2").arg(argument, file.errorString())};
        // Reads at most 4 MiB. The plan's own folder is passed along as an absolute path, so the
        // parse does not hang on the directory the command was started in.
        const station::PlanReading reading =
            station::parseStationPlan(file.read(4 << 20), QFileInfo(argument).absolutePath());
        if (!reading.problems.isEmpty())
            return {ExitUsage, QStringLiteral("the plan %1 cannot be read:\n  %2")
                                   .arg(argument, reading.problemTexts().join(QStringLiteral("\n  ")))};
        // A plan that names no database store keeps its records in folders. This branch does not
        // pass through openStoreText, so it names and checks the store itself.
        if (reading.plan.store.isEmpty()) {
            store = std::make_unique<station::FolderStore>(reading.plan);
            c.out.set(QStringLiteral("store"), store->name());
            const station::Failure failure = store->check();
            if (failure.failed())
                return {exitCodeFor(failure.kind), failure.text};
            return {};
        }
        // Replaces the argument, so that openStoreArgument below opens the plan's store. From here
        // on c.args[0] is the store's text and no longer the plan's path.
        c.args[0] = reading.plan.store;
    }
    std::unique_ptr<SqlStore> sql;
    // With the schema check and without creating: a report on a store that is not there must not
    // make one.
    if (Result opened = openStoreArgument(c, true, false, sql); opened.code != ExitDone)
        return opened;
    store = std::move(sql);
    return {};
}

Result plantRangeRefused(const station::Store &store, const station::ReportRange &range)
{
    // The filter works only on a database store, so the store's actual type decides. Without
    // --plant both kinds pass.
    if (!range.plant.isEmpty() && !dynamic_cast<const SqlStore *>(&store))
        return {ExitUsage, QStringLiteral("--plant: the folder store %1 keeps no plant's name (a database store does)")
                               .arg(store.name())};
    return {};
}

// Fills only the ends whose options were given; the others stay empty and leave the range open on
// that side.
Result rangeArgument(const Context &c, station::ReportRange *range)
{
    // Each tuple ties an option's name, its bit and its text to the end of the range it sets.
    // `end` points into *range, so writing through it fills the caller's object.
    for (const auto &[option, bit, text, end] :
         {std::make_tuple("--since", OptSince, c.options.since, &range->since),
          std::make_tuple("--until", OptUntil, c.options.until, &range->until)}) {
        if (!(c.options.given & bit))
            continue;
        *end = timeArgument(text);
        if (!*end)
            return {ExitUsage, QStringLiteral("bad %1 time: '%2' (an ISO 8601 time, like 2024-05-01T08:00:00Z, "
                                              "or a date)")
                                   .arg(QLatin1String(option), text)};
    }
    if (c.options.given & OptPlant) {
        if (!station::isPlantName(c.options.plant))
            return {ExitUsage, station::plantNameProblem(c.options.plant)};
        range->plant = c.options.plant;
    }
    // Compared only when both ends are given. Equal times are refused as well, since no time lies
    // between them.
    if (range->since && range->until && *range->until <= *range->since)
        return {ExitUsage, QStringLiteral("--until %1 is not after --since %2: no run lies between")
                               .arg(timeText(range->until), timeText(range->since))};
    return {};
}

// Can be run again on a store that exists. After the set-up it reads back what the store is and
// reports that, not what was asked for.
Result runStoreInit(Context &c)
{
    // Without options the store is a plant's store under the default plant name.
    station::StoreIdentity identity{station::defaultPlantName(), station::StoreRole::Plant};
    if (c.options.given & OptPlant) {
        if (!station::isPlantName(c.options.plant))
            return {ExitUsage, station::plantNameProblem(c.options.plant)};
        identity.plant = c.options.plant;
    }
    const bool headquarters = c.options.given & OptHeadquarters;
    if (headquarters) {
        identity.role = station::StoreRole::Headquarters;
        // Told from the text alone, before anything is opened. Both spellings of the PostgreSQL
        // scheme are accepted.
        if (!c.args[0].startsWith(QLatin1String("postgresql://")) && !c.args[0].startsWith(QLatin1String("postgres://")))
            return {ExitUsage, QStringLiteral("a headquarters store is a PostgreSQL database (postgresql://URI): its plants "
                                              "publish to it; nothing was made")};
    }
    // Created if it is not there, and opened without the schema check, which a store still to be
    // set up could not pass.
    UVCCAP_OPEN_STORE(c, false, true, store)
    bool created = false;
    bool rolesAdded = false;
    QStringList tablesAdded;
    station::Failure failure;
    // Reports through its arguments what it did: made the schema, added roles, or added tables.
    // The messages at the end are chosen from these three.
    if (!store->initSchema(&created, &failure, &rolesAdded, &tablesAdded, identity))
        return {exitCodeFor(failure.kind), failure.text};
    // Read from the store and not taken from `identity`, because a store that existed keeps the
    // name and the role it was made with.
    const std::optional<station::StoreIdentity> own = store->identity(&failure);
    if (!own)
        return {exitCodeFor(failure.kind), failure.text};
    c.out.set(QStringLiteral("plant"), own->plant);
    c.out.set(QStringLiteral("headquarters"), own->role == station::StoreRole::Headquarters);
    // A store made already keeps what it is: said, never changed.
    if (!created && ((c.options.given & OptPlant) && own->plant != identity.plant))
        c.out.line(QStringLiteral("the store %1 is the plant %2's already: its name stays").arg(store->name(), own->plant));
    // Differs in both directions: --headquarters on a plant's store, and no --headquarters on a
    // headquarters store. A different plant name above is only mentioned, while a different role
    // ends with ExitUsage.
    if (!created && headquarters != (own->role == station::StoreRole::Headquarters))
        return {ExitUsage, own->role == station::StoreRole::Headquarters
                               ? QStringLiteral("the store %1 is a headquarters store already: nothing changed").arg(store->name())
                               : QStringLiteral("the store %1 is a plant's store already (plant %2): nothing changed")
                                     .arg(store->name(), own->plant)};
    c.out.set(QStringLiteral("created"), created);
    c.out.set(QStringLiteral("roles_added"), rolesAdded);
    c.out.set(QStringLiteral("tables_added"), QJsonArray::fromStringList(tablesAdded));
    if (!tablesAdded.isEmpty())
        c.out.line(QStringLiteral("the store %1 was made before its tables %2: they were added (each prefix's digits and "
                                  "first number, each unit's board, kept from now on)")
                       .arg(store->name(), tablesAdded.join(QStringLiteral(", "))));
    c.out.set(QStringLiteral("schema_version"), station::kSqlSchemaVersion);
    // One closing line is chosen: made as headquarters, made as a plant, roles added, or nothing
    // changed. The last is left out when tables were added, as the line above has said so.
    if (created && own->role == station::StoreRole::Headquarters)
        c.out.line(QStringLiteral("made the headquarters store %1 (schema version %2): it runs no station; uvccap store "
                                  "subscribe brings each plant's rows")
                       .arg(store->name())
                       .arg(station::kSqlSchemaVersion));
    else if (created)
        c.out.line(QStringLiteral("made the store %1 (schema version %2, plant %3)")
                       .arg(store->name())
                       .arg(station::kSqlSchemaVersion)
                       .arg(own->plant));
    else if (rolesAdded)
        c.out.line(QStringLiteral("the store %1 is made already (schema version %2): its station and reader roles were added")
                       .arg(store->name())
                       .arg(station::kSqlSchemaVersion));
    else if (tablesAdded.isEmpty())
        c.out.line(QStringLiteral("the store %1 is made already (schema version %2): nothing changed")
                       .arg(store->name())
                       .arg(station::kSqlSchemaVersion));
    return {};
}

// store migrate PLAN --to STORE: the folder store of a plan into a database
// store of its own.
Result migrateFolderStore(Context &c)
{
    // Checks the plan before the database is opened, then leaves the whole move to one call of the
    // store.
    const QString planPath = c.args[0];
    QFile file(planPath);
    if (!file.open(QIODevice::ReadOnly))
        return {ExitUsage, QStringLiteral("cannot open the plan %1: %2").arg(planPath, file.errorString())};
    const station::PlanReading reading = station::parseStationPlan(file.read(1 << 20), QFileInfo(planPath).absolutePath());
    if (!reading.problems.isEmpty())
        return {ExitUsage, QStringLiteral("the plan %1 has problems: %2; nothing was changed")
                               .arg(planPath, reading.problemTexts().join(QStringLiteral("; ")))};
    c.out.set(QStringLiteral("plan"), planPath);
    std::unique_ptr<SqlStore> store;
    // create = false and schema = true: the target has to be a database store that was set up
    // beforehand. Its text comes from --to, as the first argument is the plan.
    if (Result opened = openStoreText(c, c.options.to, true, false, store); opened.code != ExitDone)
        return opened;
    const station::FolderMigration migration = store->importFolderStore(reading.plan);
    // Set before the test, so the output carries false for a migration that failed.
    c.out.set(QStringLiteral("migrated"), migration.done);
    if (!migration.done)
        return {exitCodeFor(migration.failure.kind), migration.failure.text};
    c.out.set(QStringLiteral("kept"), QJsonObject{{QStringLiteral("next_serial"), double(migration.next)},
                                                  {QStringLiteral("serials"), double(migration.serials)},
                                                  {QStringLiteral("boards"), double(migration.boards)},
                                                  {QStringLiteral("units"), double(migration.units)},
                                                  {QStringLiteral("measurements"), double(migration.measurements)},
                                                  {QStringLiteral("keys"), keyCountsJson(migration.keys)}});
    c.out.set(QStringLiteral("counter_moved_to"), migration.counterMovedTo);
    // Null when no key folder was moved, told by an empty path.
    c.out.set(QStringLiteral("keys_moved_to"), migration.keysMovedTo.isEmpty() ? QJsonValue() : QJsonValue(migration.keysMovedTo));
    // The plan and the store are filled in by one call, so a percent sign in the plan's path is
    // not taken for a later place.
    c.out.line(QStringLiteral("took the folder store of %1 into %2: the counter at %3, %4 serial numbers given, %5 boards, "
                              "keys %6, %7 units (%8 measurements)")
                   .arg(planPath, store->name())
                   .arg(migration.next)
                   .arg(migration.serials)
                   .arg(migration.boards)
                   .arg(stateCountsText(migration.keys))
                   .arg(migration.units)
                   .arg(migration.measurements));
    // The second place is either empty or brings its own comma, so a store without keys names just
    // the counter's new path.
    c.out.line(QStringLiteral("moved aside, so that no station gives them again: %1%2; the line's plans now name the store "
                              "(\"store\"), with no \"counter\" or \"hdcp_keys\"")
                   .arg(migration.counterMovedTo,
                        migration.keysMovedTo.isEmpty() ? QString() : QStringLiteral(", ") + migration.keysMovedTo));
    return {};
}

// The plant's name a store older than plant names gets: --plant, else
// asked on a terminal (the host's name offered); a script must give it.
std::optional<QString> plantForMigration(const Context &c)
{
    // Returned as typed; runStoreMigrate checks the name, whichever way it came.
    if (c.options.given & OptPlant)
        return c.options.plant;
    // The question goes to stderr and the answer comes from stdin, so both must be terminals.
    // Stdout does not matter: its output may be redirected and the question is still asked.
    if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO))
        return std::nullopt;
    const QString offered = station::defaultPlantName();
    QTextStream err(stderr);
    // Flushed by hand, because the prompt ends without a newline and would otherwise wait in the
    // stream's buffer.
    err << QStringLiteral("The plant's name, kept in every row that leaves it [%1]: ").arg(offered) << Qt::flush;
    QTextStream in(stdin);
    const QString answer = in.readLine().trimmed();
    if (in.status() != QTextStream::Ok && answer.isEmpty())
        return std::nullopt;
    // Enter alone takes the offered name: with [line-pc] shown, an empty answer gives line-pc.
    return answer.isEmpty() ? offered : answer;
}

Result runStoreMigrate(Context &c)
{
    // Two different migrations share the command: with --to a plan's folder store goes into a
    // database, without it a database store's own schema is brought up to date.
    if (c.options.given & OptTo)
        return migrateFolderStore(c);
    // The name is settled and checked before the store is opened, so a script that forgot --plant
    // is refused without touching the database.
    std::optional<QString> plant = plantForMigration(c);
    if (!plant)
        return {ExitUsage, QStringLiteral("store migrate names the store's plant: give --plant NAME (the plant's name, "
                                          "kept in every row that leaves it); nothing was changed")};
    if (!station::isPlantName(*plant))
        return {ExitUsage, station::plantNameProblem(*plant) + QStringLiteral("; nothing was changed")};
    // Opened without the schema check, since a store of an older version is just what this command
    // is for.
    UVCCAP_OPEN_STORE(c, false, false, store)
    const station::SchemaMigration migration = store->migrateSchema(*plant);
    // A version of 0 is put out as null.
    c.out.set(QStringLiteral("from_version"), migration.fromVersion ? QJsonValue(migration.fromVersion) : QJsonValue());
    c.out.set(QStringLiteral("schema_version"), station::kSqlSchemaVersion);
    c.out.set(QStringLiteral("migrated"), migration.outcome == station::SchemaMigration::Migrated);
    // Only Migrated leaves the switch and goes on to the counts. Current is a success with nothing
    // done; Held and Failed return the store's own failure.
    switch (migration.outcome) {
    case station::SchemaMigration::Current:
        c.out.line(QStringLiteral("the store %1 is at schema version %2 already: nothing changed")
                       .arg(store->name())
                       .arg(station::kSqlSchemaVersion));
        return {};
    case station::SchemaMigration::Held:
        // The holders go into the output as a list, so that a script need not take them out of the
        // message.
        c.out.set(QStringLiteral("holders"), QJsonArray::fromStringList(migration.holders));
        return {exitCodeFor(migration.failure.kind), station::shownText(migration.failure.text)};
    case station::SchemaMigration::Failed:
        return {exitCodeFor(migration.failure.kind), migration.failure.text};
    case station::SchemaMigration::Migrated:
        break;
    }
    const QJsonObject kept{{QStringLiteral("units"), double(migration.units)},
                           {QStringLiteral("steps"), double(migration.steps)},
                           {QStringLiteral("measurements"), double(migration.measurements)},
                           {QStringLiteral("keys"), double(migration.keys)},
                           {QStringLiteral("serials"), double(migration.serials)},
                           {QStringLiteral("boards"), double(migration.boards)}};
    c.out.set(QStringLiteral("kept"), kept);
    c.out.line(QStringLiteral("migrated the store %1 from schema version %2 to %3: kept %4 units (%5 steps, %6 "
                              "measurements now rows of their own), %7 keys, %8 serial numbers, %9 boards")
                   .arg(store->name())
                   .arg(migration.fromVersion)
                   .arg(station::kSqlSchemaVersion)
                   .arg(migration.units)
                   .arg(migration.steps)
                   .arg(migration.measurements)
                   .arg(migration.keys)
                   .arg(migration.serials)
                   .arg(migration.boards));
    return {};
}

namespace {

// What is wrong with one file of a key folder to import.
struct KeyFileProblem {
    // The values index the table in problemKindName, so a new kind has to be added at the same
    // position in both.
    enum Kind { Unusable, Duplicate, InStore } kind;
    QString name;
    QString sha256; // empty where the file was not read
    QString text;
};

QLatin1String problemKindName(KeyFileProblem::Kind kind)
{
    // These words go into the JSON as "kind", where scripts may test for them.
    static const char *const names[] = {"unusable", "duplicate", "in_store"};
    return QLatin1String(names[int(kind)]);
}

} // namespace

// Imports a folder of keys whole or not at all. It sorts the files by the pattern, gathers the
// problems of the matching ones in one list, and calls the store's import only when that list is
// empty.
Result runKeysImport(Context &c)
{
    const QString folder = c.args[1];
    const QString pattern = (c.options.given & OptMatch) ? c.options.match : QStringLiteral("*.bin");
    UVCCAP_OPEN_STORE(c, true, false, store)
    // Headquarters holds the plants' keys' states, never a key.
    if (store->isHeadquarters())
        return {ExitUsage, QStringLiteral("the store %1 is a headquarters store: only a plant's store imports keys; "
                                          "nothing was imported")
                               .arg(store->name())};
    if (!QFileInfo(folder).isDir())
        return {ExitUsage, QStringLiteral("the key folder %1 does not exist").arg(folder)};
    // Only the files the pattern names are keys: a checksum list or a note
    // beside them would otherwise be imported, and burned, as one.
    QStringList matched;
    QStringList skipped;
    for (const QString &name : station::waitingKeys(folder)) {
        // fnmatch compares bytes, so the name and the pattern are both brought into the file
        // system's encoding first.
        const QByteArray encoded = QFile::encodeName(name);
        // 0 means a match. FNM_PERIOD wants a leading dot matched by a dot in the pattern, so
        // "*.bin" does not pick up a hidden file such as .old.bin.
        if (::fnmatch(QFile::encodeName(pattern).constData(), encoded.constData(), FNM_PERIOD) == 0)
            matched << name;
        else
            skipped << name;
    }
    QStringList skippedShown;
    // File names can hold control characters, so the list that is shown and put out has passed
    // through shownText. qAsConst keeps the loop from detaching the list.
    for (const QString &name : qAsConst(skipped))
        skippedShown << station::shownText(name);
    c.out.set(QStringLiteral("match"), pattern);
    c.out.set(QStringLiteral("skipped"), QJsonArray::fromStringList(skippedShown));
    // Set to 0 before the first refusal below, so that those refusals carry it; the real count
    // replaces it at the end.
    c.out.set(QStringLiteral("imported"), 0);
    if (!skipped.isEmpty())
        c.out.line(QStringLiteral("skipped (not %1): %2").arg(pattern, skippedShown.join(QStringLiteral(", "))));
    // A folder without a matching file is refused, not reported as an import of 0 keys: a wrong
    // --match would otherwise look like a success.
    if (matched.isEmpty())
        return {ExitUsage, QStringLiteral("the key folder %1 has no key files matching %2").arg(folder, pattern)};

    // Every problem of the folder at once: the files the device cannot take,
    // two files of one key, keys the store has already.
    std::vector<KeyFileProblem> problems;
    // keys[i] and hashes[i] belong to the same file. They are appended together after the checks,
    // and the search of the store's answer below relies on it.
    std::vector<station::KeyFileBytes> keys;
    std::vector<QString> hashes;
    std::map<QString, QString> firstOf; // SHA-256 -> the first file of it
    for (const QString &name : qAsConst(matched)) {
        QString why;
        // Without bytes there is nothing to hash, so such a file is listed with its reason and an
        // empty SHA-256, and left out of the later tests.
        const std::optional<QByteArray> bytes = station::readHdcpKeyFile(QDir(folder).filePath(name), &why);
        if (!bytes) {
            problems.push_back({KeyFileProblem::Unusable, name, QString(), why});
            continue;
        }
        const QString sha256 =
            QString::fromLatin1(QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toHex());
        // emplace() does not replace an entry and returns the one it found. With three files a, b
        // and c of one key, b and c are each reported as the same as a.
        const auto [first, isFirst] = firstOf.emplace(sha256, name);
        if (!isFirst) {
            problems.push_back({KeyFileProblem::Duplicate, name, sha256,
                                QStringLiteral("%1 is the same key as %2")
                                    .arg(station::keyShownName(name, sha256), station::keyShownName(first->second, sha256))});
            continue;
        }
        keys.push_back({name, *bytes});
        hashes.push_back(sha256);
    }
    station::Failure error;
    // The store is asked once for the whole list of hashes and answers with a map of those it
    // knows. No answer is a failure, unlike an empty map, which means the keys are new to it.
    const std::optional<std::map<QString, station::BoundKey>> known = store->keysWithSha256(hashes, &error);
    if (!known)
        return {exitCodeFor(error.kind), error.text + QStringLiteral(" (no key was imported)")};
    // Only the first file of each key is in `keys`, so a key the store has is reported here once,
    // however many copies the folder holds.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto stored = known->find(hashes[i]);
        if (stored == known->end())
            continue;
        problems.push_back({KeyFileProblem::InStore, keys[i].name, hashes[i],
                            QStringLiteral("%1 is already in the store as %2 (%3)")
                                .arg(station::keyShownName(keys[i].name, hashes[i]),
                                     station::shownText(stored->second.name), station::keyStateName(stored->second.state))});
    }
    // In the folder's order, whatever the kind.
    std::stable_sort(problems.begin(), problems.end(), [&matched](const KeyFileProblem &a, const KeyFileProblem &b) {
        // The problems were found in two passes. If file 4 was a duplicate and file 1 turned out
        // to be in the store, they stand as 4, 1 and are put back as 1, 4.
        return matched.indexOf(a.name) < matched.indexOf(b.name);
    });

    QStringList refused;
    QJsonArray problemList;
    for (const KeyFileProblem &problem : problems) {
        // A reason may quote a file's name or the store's words, so the whole text goes through
        // shownText before it is shown.
        const QString text = station::shownText(problem.text);
        refused << text;
        problemList.append(QJsonObject{{QStringLiteral("name"), station::shownText(problem.name)},
                                       {QStringLiteral("sha256"), problem.sha256.isEmpty() ? QJsonValue() : QJsonValue(problem.sha256)},
                                       {QStringLiteral("kind"), problemKindName(problem.kind)},
                                       {QStringLiteral("text"), text}});
    }
    station::KeyImport import;
    // With one problem found the store's import is not called, and the good files of the folder
    // wait as well.
    if (refused.isEmpty()) {
        // The store checks again in its transaction: another import may have
        // come in between.
        import = store->importKeys(keys);
        // Failed means the store could not do the work. Keys it found to be there already come
        // back as duplicates instead, and are treated as a refusal below.
        if (import.outcome == station::KeyImport::Failed)
            return {exitCodeFor(import.failure.kind), import.failure.text + QStringLiteral(" (no key was imported)")};
        for (const QString &why : qAsConst(import.duplicates)) {
            refused << station::shownText(why);
            // The store returns these as finished sentences, so they carry only a kind and a text,
            // without the name and SHA-256 of the entries above.
            problemList.append(QJsonObject{{QStringLiteral("kind"), problemKindName(KeyFileProblem::InStore)},
                                           {QStringLiteral("text"), station::shownText(why)}});
        }
    }
    // Reached by problems found here and by duplicates the store found, so both give the same
    // output and exit code.
    if (!refused.isEmpty()) {
        c.out.set(QStringLiteral("refused"), QJsonArray::fromStringList(refused));
        c.out.set(QStringLiteral("problems"), problemList);
        return {ExitUsage, QStringLiteral("no key was imported from %1; refused (%2 of %3 key files):\n  %4")
                               .arg(folder)
                               .arg(refused.size())
                               .arg(matched.size())
                               .arg(refused.join(QStringLiteral("\n  ")))};
    }
    // Reached only when no file was refused; replaces the 0 set at the start.
    c.out.set(QStringLiteral("imported"), import.count);
    c.out.line(QStringLiteral("imported %1 keys from %2 into %3").arg(import.count).arg(folder, store->name()));
    return {};
}

namespace {

// What keys status says of a store: its keys by state, the keys claimed and
// never confirmed, and each prefix's serial numbers left.
struct KeyStatus {
    station::KeyCounts counts;
    std::vector<station::BoundKey> claimed;
    std::vector<station::SerialsLeft> serials;
};

Result databaseKeyStatus(station::SqlStore &store, KeyStatus *status)
{
    station::Failure error;
    std::optional<station::KeyCounts> counts = store.keyCounts(&error);
    // Each question is asked only if the one before was answered. An empty `serials` therefore
    // means that one of the three failed, and `error` still holds that first reason.
    std::optional<std::vector<station::BoundKey>> claimed = counts ? store.unconfirmedKeys(&error) : std::nullopt;
    std::optional<std::vector<station::SerialsLeft>> serials = claimed ? store.serialsLeft(&error) : std::nullopt;
    // countRetiredKeys completes the same counts with the scrapped and voided keys. *status is
    // written only after this, so a failure leaves the caller's object as it was.
    if (!serials || !store.countRetiredKeys(&*counts, &error))
        return {exitCodeFor(error.kind), error.text};
    *status = {*counts, std::move(*claimed), std::move(*serials)};
    return {};
}

// A folder store, named by the plan that names its key folder and counter.
Result folderKeyStatus(Context &c, const station::StationPlan &plan, const QString &planPath, KeyStatus *status)
{
    // One of the two is enough: a plan with a counter but no key folder passes, and then only the
    // serial numbers are filled in. Without either there is nothing to show.
    if (plan.hdcpKeys.isEmpty() && !(plan.serial && !plan.serial->counter.isEmpty()))
        return {ExitUsage, QStringLiteral("the plan %1 takes no keys or serial numbers from a folder store").arg(planPath)};
    station::FolderStore store(plan);
    c.out.set(QStringLiteral("store"), store.name());
    station::Failure error;
    if (error = store.check(); error.failed())
        return {exitCodeFor(error.kind), error.text};
    if (!plan.hdcpKeys.isEmpty()) {
        // The counts come from the key folder itself, the claimed keys from the store's own
        // answer. Without a key folder the counts stay as KeyStatus starts them.
        status->counts = station::keyFolderCounts(plan.hdcpKeys);
        std::optional<std::vector<station::BoundKey>> claimed = store.unconfirmedKeys(&error);
        if (!claimed)
            return {exitCodeFor(error.kind), error.text};
        status->claimed = std::move(*claimed);
    }
    if (plan.serial && !plan.serial->counter.isEmpty()) {
        station::SerialsLeft serials{plan.serial->prefix, plan.serial->width, 0, std::nullopt};
        qint64 left = 0;
        error = store.checkSerial(*plan.serial, &left);
        // Used-up serial numbers are no error here: how many are left is the question, and none is
        // a proper answer. Any other failure ends the command.
        if (error.failed() && error.kind != station::FailureKind::SerialsExhausted)
            return {exitCodeFor(error.kind), error.text};
        QString unread;
        serials.next = station::readSerialCounter(plan.serial->counter, &unread).value_or(0);
        // A folder store's count is set here even when it is 0, so the text names a number and not
        // "not known".
        serials.left = left;
        status->serials.push_back(serials);
    }
    return {};
}

} // namespace

// Takes either kind of store down to one KeyStatus, so the output below is the same for a database
// and for folders.
Result runKeysStatus(Context &c)
{
    KeyStatus status;
    std::unique_ptr<SqlStore> store;
    // A store text, or a plan: its database store, or its folders. What is
    // no file is taken as a store text, whose refusal never repeats it (it
    // may be a URI with a password).
    QString storeText = c.args[0];
    station::PlanReading reading;
    if (!station::isDatabaseStoreText(storeText) && QFileInfo(storeText).isFile()) {
        // Read with readStationPlan, and then only the problems under "hdcp_keys" are dropped. Any
        // other problem still refuses the plan.
        reading = station::readStationPlan(c.args[0]);
        // What is in the key folder, an empty one too, is what status is
        // asked for; the folder itself must be there (checked below).
        reading.problems.erase(std::remove_if(reading.problems.begin(), reading.problems.end(),
                                              [](const station::PlanProblem &p) { return p.key == QLatin1String("hdcp_keys"); }),
                               reading.problems.end());
        if (!reading.problems.isEmpty())
            return {ExitUsage, QStringLiteral("the plan %1 cannot be read:\n  %2")
                                   .arg(c.args[0], reading.problemTexts().join(QStringLiteral("\n  ")))};
        // Empty when the plan uses folders; that emptiness picks the branch below.
        storeText = reading.plan.store;
    }
    // The else-if also declares `read`, so the failure of folderKeyStatus is returned the same way
    // as those of the database branch.
    if (!storeText.isEmpty()) {
        if (Result opened = openStoreText(c, storeText, true, false, store); opened.code != ExitDone)
            return opened;
        if (Result read = databaseKeyStatus(*store, &status); read.code != ExitDone)
            return read;
    } else if (Result read = folderKeyStatus(c, reading.plan, c.args[0], &status); read.code != ExitDone) {
        return read;
    }
    c.out.set(QStringLiteral("keys"), booksCountsJson(status.counts));
    QJsonArray list;
    c.out.line(QStringLiteral("keys: %1").arg(booksCountsText(status.counts)));
    for (const station::BoundKey &key : status.claimed) {
        // The fields keep the values as stored; the text line below uses their shown forms.
        list.append(QJsonObject{{QStringLiteral("name"), key.name},
                                {QStringLiteral("sha256"), key.sha256},
                                {QStringLiteral("serial"), key.serial},
                                {QStringLiteral("host"), key.host},
                                {QStringLiteral("claimed_at"), key.claimedAt}});
        c.out.line(QStringLiteral("  claimed: %1 for %2 by %3 at %4")
                       .arg(station::keyShownName(key.name, key.sha256), station::shownText(key.serial),
                            station::shownText(key.host), station::shownText(key.claimedAt)));
    }
    c.out.set(QStringLiteral("claimed"), list);
    QJsonArray serials;
    for (const station::SerialsLeft &s : status.serials) {
        // A width of 0 means the number of digits is not known. It becomes null, and so does a
        // missing count of what is left.
        serials.append(QJsonObject{{QStringLiteral("prefix"), s.prefix},
                                   {QStringLiteral("width"), s.width > 0 ? QJsonValue(s.width) : QJsonValue()},
                                   {QStringLiteral("next"), double(s.next)},
                                   {QStringLiteral("left"), s.left ? QJsonValue(double(*s.left)) : QJsonValue()}});
        // Without a count the width is unknown as well, so the second wording leaves out both and
        // names only the next number.
        c.out.line(s.left ? QStringLiteral("serial numbers left for %1: %2 (%3 digits, next %4)")
                                .arg(station::shownText(s.prefix))
                                .arg(*s.left)
                                .arg(s.width)
                                .arg(s.next)
                          : QStringLiteral("serial numbers left for %1: not known (its digits are not kept; next %2)")
                                .arg(station::shownText(s.prefix))
                                .arg(s.next));
    }
    if (status.serials.empty())
        c.out.line(QStringLiteral("serial numbers left: no prefix has given one yet"));
    c.out.set(QStringLiteral("serials_left"), serials);
    return {};
}

namespace {

// Who takes a key out of the books: the OS user and the host.
QString retiredBy()
{
    // The effective user is the one whose rights the command uses. getpwuid gives null for an id
    // without an account entry, as happens in containers; then the number stands in, as in
    // 1000@host.
    const passwd *user = ::getpwuid(::geteuid());
    const QString name = user && user->pw_name ? QString::fromLocal8Bit(user->pw_name) : QString::number(::geteuid());
    return name + QLatin1Char('@') + QSysInfo::machineHostName();
}

// --why: needed, and more than blanks.
std::optional<QString> whyArgument(Context &c, Result *refused)
{
    // A reason of blanks is refused like a missing one. *refused is written only on this path,
    // together with the empty return value.
    if (!(c.options.given & OptWhy) || c.options.why.trimmed().isEmpty()) {
        *refused = {ExitUsage, QStringLiteral("give the reason with --why TEXT: it is kept with the key; nothing was changed")};
        return std::nullopt;
    }
    // The trimmed text is what reaches the store and the output.
    return c.options.why.trimmed();
}

void retiredKeyOut(Context &c, const station::BoundKey &key, const QString &retired, const QString &why, const QString &by)
{
    c.out.set(QStringLiteral("key"), QJsonObject{{QStringLiteral("name"), station::shownText(key.name)},
                                                 {QStringLiteral("sha256"), key.sha256},
                                                 {QStringLiteral("serial"), key.serial.isEmpty() ? QJsonValue() : QJsonValue(key.serial)},
                                                 {QStringLiteral("was"), station::keyStateName(key.state)}});
    c.out.set(QStringLiteral("retired"), retired);
    c.out.set(QStringLiteral("why"), why);
    c.out.set(QStringLiteral("by"), by);
}

// A key taken out of the pool for good: the reason asked for, the store's
// `retire` call (the scrap or the void) made, and what it did said.
template <typename Retire, typename Said>
Result retireKey(Context &c, const QString &retired, Retire retire, Said said)
{
    // The reason is asked for before the store is opened, so a forgotten --why is refused without
    // reaching the database. `retire` makes the one change and `said` words the line for it; both
    // are called before this function returns.
    Result refused;
    const std::optional<QString> why = whyArgument(c, &refused);
    if (!why)
        return refused;
    UVCCAP_OPEN_STORE(c, true, false, store)
    const QString by = retiredBy();
    station::Failure error;
    // An empty result means that the store refused or failed, with the reason in `error`; nothing
    // is reported as retired then.
    const std::optional<station::BoundKey> key = retire(*store, *why, by, &error);
    if (!key)
        return {exitCodeFor(error.kind), error.text};
    retiredKeyOut(c, *key, retired, *why, by);
    c.out.line(said(*key));
    return {};
}

} // namespace

Result runKeysScrap(Context &c)
{
    const QString serial = c.args[1];
    // The lambdas hold `serial` by reference. That works because retireKey calls them while this
    // function is still running and does not keep them.
    return retireKey(
        c, QStringLiteral("scrapped"),
        [&](SqlStore &store, const QString &why, const QString &by, station::Failure *error) {
            return store.scrapKeyOf(serial, why, by, error);
        },
        [&](const station::BoundKey &key) {
            return QStringLiteral("scrapped the key %1 of %2 (it was %3): it is failed, and no unit gets it again")
                .arg(station::keyShownName(key.name, key.sha256), station::shownText(serial),
                     station::keyStateName(key.state));
        });
}

Result runKeysVoid(Context &c)
{
    // Lowered first, so a hash copied from a tool that prints capitals is accepted and has the
    // form keys import computes.
    const QString sha256 = c.args[1].toLower();
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    // Refused before the reason is looked at and before the store is opened. The pattern is
    // static, so it is built once.
    if (!hex.match(sha256).hasMatch())
        return {ExitUsage, QStringLiteral("a key's SHA-256 is 64 hex digits (as keys import and keys status show it); "
                                          "nothing was changed")};
    return retireKey(
        c, QStringLiteral("voided"),
        [&](SqlStore &store, const QString &why, const QString &by, station::Failure *error) {
            return store.voidKey(sha256, why, by, error);
        },
        [](const station::BoundKey &key) {
            return QStringLiteral("voided the key %1: it is failed, and no station claims it")
                .arg(station::keyShownName(key.name, key.sha256));
        });
}

// Computes the report once and sets the full set of named fields whatever the form; only the lines
// differ between CSV and text. The CSV branch returns early, so text added further down does not
// reach it.
Result runStationReport(Context &c)
{
    const bool csv = c.options.given & OptCsv;
    if (csv && c.options.json)
        return {ExitUsage, QStringLiteral("--json and --csv do not go together")};
    station::ReportRange range;
    if (Result bad = rangeArgument(c, &range); bad.code != ExitDone)
        return bad;
    // Any of the three options leads to the page form. The time range is checked above, so both
    // forms refuse a bad one in the same words.
    if (c.options.given & (OptHtml | OptLang | OptEvery))
        return runStationReportPage(c, range);
    std::unique_ptr<station::Store> store;
    if (Result opened = openReportStore(c, store); opened.code != ExitDone)
        return opened;
    // Checked before the figures are computed: a folder store has no plant to filter by.
    if (Result refused = plantRangeRefused(*store, range); refused.code != ExitDone)
        return refused;
    station::Failure error;
    // The one reading of the store; what follows works from this result, so the line, the stations
    // and the lists belong together.
    const std::optional<station::LineReport> report = station::lineReport(*store, range, &error);
    if (!report)
        return {exitCodeFor(error.kind), error.text};
    const station::LineReport &r = *report;
    QJsonArray plantList;
    for (const station::PlantFigures &p : r.plants)
        plantList.append(QJsonObject{{QStringLiteral("plant"), p.plant},
                                     {QStringLiteral("runs"), double(p.runs)},
                                     {QStringLiteral("passed"), double(p.passed)},
                                     {QStringLiteral("first_runs"), double(p.firstRuns)},
                                     {QStringLiteral("first_pass_yield"), orNull(p.firstPassYield(), 4)}});

    QJsonArray stationList;
    for (const station::StationFigures &s : r.stations) {
        // Starts from the same fields as the whole line and adds who the station is and what
        // failed there.
        QJsonObject figures = figuresJson(s.figures);
        figures.insert(QStringLiteral("station"), s.station);
        figures.insert(QStringLiteral("host"), s.host);
        figures.insert(QStringLiteral("failed_by_step"), countsJson(s.failedByStep));
        figures.insert(QStringLiteral("failed_by_measurement"), countsJson(s.failedByMeasurement));
        stationList.append(figures);
    }
    QJsonArray rangeList;
    // Inside this loop `range` is a range of serial numbers and hides the time range of the same
    // name. Both ends count, so 17 to 20 gives 20 - 17 + 1 = 4.
    for (const station::SerialRange &range : r.serialRanges)
        rangeList.append(QJsonObject{{QStringLiteral("prefix"), range.prefix},
                                     {QStringLiteral("first"), range.firstText},
                                     {QStringLiteral("last"), range.lastText},
                                     {QStringLiteral("count"), double(range.last - range.first + 1)}});
    QJsonArray leftList;
    for (const station::SerialsLeft &left : r.serialsLeft)
        leftList.append(QJsonObject{{QStringLiteral("prefix"), left.prefix},
                                    {QStringLiteral("width"), left.width},
                                    {QStringLiteral("next"), double(left.next)},
                                    {QStringLiteral("left"), left.left ? QJsonValue(double(*left.left)) : QJsonValue()}});
    QJsonArray measurementList;
    // Measured values go in unrounded through numberOrNull, and only the derived cpk is rounded,
    // to 3 decimals. Values that do not exist, such as an open limit, are null.
    for (const station::MeasurementFigures &m : r.measurements)
        measurementList.append(QJsonObject{{QStringLiteral("name"), m.name},
                                           {QStringLiteral("low"), numberOrNull(m.low)},
                                           {QStringLiteral("high"), numberOrNull(m.high)},
                                           {QStringLiteral("expected"), m.expected.isEmpty() ? QJsonValue() : QJsonValue(m.expected)},
                                           {QStringLiteral("runs"), double(m.runs)},
                                           {QStringLiteral("n"), double(m.n)},
                                           {QStringLiteral("mean"), numberOrNull(m.mean)},
                                           {QStringLiteral("sd"), numberOrNull(m.sd)},
                                           {QStringLiteral("min"), numberOrNull(m.min)},
                                           {QStringLiteral("max"), numberOrNull(m.max)},
                                           {QStringLiteral("cpk"), orNull(m.cpk(), 3)},
                                           {QStringLiteral("fails"), double(m.fails)}});
    const QJsonObject whole = figuresJson(r.line);
    // The line's own figures go in at the top level, one field each, while the stations' stand in
    // a list. A field added to figuresJson must not share a name with one set below.
    for (auto it = whole.begin(); it != whole.end(); ++it)
        c.out.set(it.key(), it.value());
    c.out.set(QStringLiteral("failed_by_step"), countsJson(r.failedByStep));
    c.out.set(QStringLiteral("failed_by_measurement"), countsJson(r.failedByMeasurement));
    c.out.set(QStringLiteral("pareto"), QJsonObject{{QStringLiteral("steps"), paretoJson(r.stepPareto, QStringLiteral("step"))},
                                                    {QStringLiteral("measurements"),
                                                     paretoJson(r.measurementPareto, QStringLiteral("name"))}});
    c.out.set(QStringLiteral("line_means_failures"),
              QJsonObject{{QStringLiteral("runs"), double(r.lineMeans.runs)},
                          {QStringLiteral("by_kind"), countsJson(r.lineMeans.byKind)},
                          {QStringLiteral("by_store_kind"), countsJson(r.lineMeans.byStoreKind)}});
    c.out.set(QStringLiteral("measurements"), measurementList);
    c.out.set(QStringLiteral("since"), range.since ? QJsonValue(timeText(range.since)) : QJsonValue());
    c.out.set(QStringLiteral("until"), range.until ? QJsonValue(timeText(range.until)) : QJsonValue());
    c.out.set(QStringLiteral("stations"), stationList);
    // The plant fields appear only when the report has plants or one was asked for, so a folder
    // store's output goes without them.
    if (!r.plants.empty() || !range.plant.isEmpty()) {
        c.out.set(QStringLiteral("plant"), range.plant.isEmpty() ? QJsonValue() : QJsonValue(range.plant));
        c.out.set(QStringLiteral("plants"), plantList);
    }
    c.out.set(QStringLiteral("keys"), booksCountsJson(r.keys));
    c.out.set(QStringLiteral("serial_ranges"), rangeList);
    c.out.set(QStringLiteral("serials_left"), leftList);
    c.out.set(QStringLiteral("unreadable_records"), double(r.unreadableRecords));

    if (csv) {
        // One row per station and one for the whole line; the keys and the
        // serial numbers are in the text and JSON forms.
        c.out.line(QStringLiteral("station,units,passed,failed,first_pass_yield,cycle_ms_p50,cycle_ms_p90,"
                                  "units_per_hour,failed_by_step,runs,retests,yield"));
        for (const station::StationFigures &s : r.stations)
            c.out.line(csvRow(s.station, s.figures, s.failedByStep));
        // The brackets set the row of the whole line apart from the rows of the stations, which
        // carry their names in the same column.
        c.out.line(csvRow(QStringLiteral("(line)"), r.line, r.failedByStep));
        return {};
    }
    QString header = QStringLiteral("store %1").arg(store->name());
    if (range.since)
        header += QStringLiteral(", since ") + timeText(range.since);
    if (range.until)
        header += QStringLiteral(", until ") + timeText(range.until);
    if (!range.plant.isEmpty())
        header += QStringLiteral(", plant ") + range.plant;
    c.out.line(header);
    // The yield is multiplied by 100 for the text only: 0.975 shows as "97.5 %". A plant without a
    // first run gets a dash.
    for (const station::PlantFigures &p : r.plants)
        c.out.line(QStringLiteral("plant %1: %2 runs, %3 passed, first-pass yield %4")
                       .arg(p.plant)
                       .arg(p.runs)
                       .arg(p.passed)
                       .arg(p.firstPassYield() ? QStringLiteral("%1 %").arg(*p.firstPassYield() * 100.0, 0, 'f', 1)
                                               : QStringLiteral("-")));
    // The details are appended with their own line breaks and go out with the figures in one call,
    // indented under them.
    QString line = figuresLine(QStringLiteral("line"), r.line);
    if (!r.stepPareto.empty())
        line += QStringLiteral("\n  failed at %1").arg(countsText(r.stepPareto, QStringLiteral(": "), QStringLiteral(", ")));
    // Runs that failed through the line's own means get a part of their own, left out when there
    // were none. Kinds of store failure are marked with "store " to keep them apart from the
    // general ones.
    if (r.lineMeans.runs) {
        QStringList kinds;
        for (const auto &kind : r.lineMeans.byKind)
            kinds << kind.first + QStringLiteral(": ") + QString::number(kind.second);
        for (const auto &kind : r.lineMeans.byStoreKind)
            kinds << QStringLiteral("store ") + kind.first + QStringLiteral(": ") + QString::number(kind.second);
        line += QStringLiteral("\n  failed by the line's own means %1 (%2)")
                    .arg(r.lineMeans.runs)
                    .arg(kinds.join(QStringLiteral(", ")));
    }
    if (!r.measurementPareto.empty())
        line += QStringLiteral("\n  out of limits %1")
                    .arg(countsText(r.measurementPareto, QStringLiteral(": "), QStringLiteral(", ")));
    c.out.line(line);
    for (const station::StationFigures &s : r.stations) {
        QString stationLine = figuresLine(QStringLiteral("station ") + s.station, s.figures);
        // A station keeps only counts by step, so their order by weight is made here; for the
        // whole line the report brings it ready.
        if (!s.failedByStep.empty())
            stationLine += QStringLiteral("\n  failed at %1").arg(countsText(station::paretoOf(s.failedByStep),
                                                                               QStringLiteral(": "), QStringLiteral(", ")));
        c.out.line(stationLine);
    }
    if (!r.measurements.empty()) {
        c.out.line(QStringLiteral("measurements:"));
        for (const station::MeasurementFigures &m : r.measurements)
            c.out.line(measurementLine(m));
    }
    c.out.line(QStringLiteral("keys: %1").arg(booksCountsText(r.keys)));
    if (r.serialRanges.empty())
        c.out.line(QStringLiteral("serial numbers given: none"));
    for (const station::SerialRange &range : r.serialRanges)
        c.out.line(QStringLiteral("serial numbers given: %1 to %2 (%3)")
                       .arg(range.firstText, range.lastText)
                       .arg(range.last - range.first + 1));
    // The next number is written as a label would carry it. The temporary SerialPlan exists only
    // to bring prefix and width to serialNumberText; its counter path is empty.
    for (const station::SerialsLeft &left : r.serialsLeft)
        c.out.line(QStringLiteral("serial numbers left: %1 of %2 (%3 digits, the next %4)")
                       .arg(left.left ? QString::number(*left.left) : QStringLiteral("unknown"))
                       .arg(left.prefix)
                       .arg(left.width)
                       .arg(station::serialNumberText(station::SerialPlan{left.prefix, left.width, QString(), 1}, left.next)));
    // Said only when there were such lines, so a reader knows that the figures above do not
    // include them.
    if (r.unreadableRecords)
        c.out.line(QStringLiteral("%1 line(s) of the record file hold no unit's record: passed over").arg(r.unreadableRecords));
    return {};
}

// Breaks a counter's lock in careful steps: it names the holder, refuses while the holder runs,
// explains the danger without --yes, and removes the lock only after that.
Result runStoreUnlock(Context &c)
{
    const QString counter = c.args[0];
    const QString lock = station::counterLockPath(counter);
    c.out.set(QStringLiteral("counter"), counter);
    c.out.set(QStringLiteral("lock"), lock);
    // Set before the first return, so each refusal carries false; it turns true only after the
    // lock is gone.
    c.out.set(QStringLiteral("removed"), false);
    station::Failure failure;
    const std::optional<station::CounterLockHolder> holder = station::counterLockHolder(counter, &failure);
    // No holder also covers a counter without a lock; the failure says which case it is.
    if (!holder)
        return {exitCodeFor(failure.kind), failure.text + QStringLiteral("; nothing to do")};
    // A pid of 0 or less means that the lock does not name its holder. Pid, host and app are then
    // null, while the age is still given.
    c.out.set(QStringLiteral("holder"),
              QJsonObject{{QStringLiteral("pid"), holder->pid > 0 ? QJsonValue(double(holder->pid)) : QJsonValue()},
                          {QStringLiteral("host"), holder->pid > 0 ? QJsonValue(holder->host) : QJsonValue()},
                          {QStringLiteral("app"), holder->pid > 0 ? QJsonValue(holder->app) : QJsonValue()},
                          {QStringLiteral("this_host"), holder->onThisHost},
                          {QStringLiteral("running"), holder->running},
                          {QStringLiteral("since"), holder->since.toString(Qt::ISODateWithMs)},
                          {QStringLiteral("held_s"), double(holder->ageSeconds)}});
    const QString heldFor = station::heldForText(holder->ageSeconds);
    // Tested before --yes, so that option cannot take the lock from a station known to run.
    if (holder->running)
        return {exitCodeFor(station::FailureKind::CounterLockInUse),
                QStringLiteral("the serial counter %1 is held by a station that still runs (%2) for %3: stop it, and "
                               "its lock goes with it; nothing was removed")
                    .arg(counter, holder->text(), heldFor)};
    const QString who = holder->pid > 0 ? QStringLiteral("another station (%1)").arg(holder->text())
                                        : QStringLiteral("a station that left %1 without its name").arg(lock);
    if (!(c.options.given & OptYes)) {
        // Whether a station runs on another host has to be looked up there, so the advice names
        // that host. For a holder on this host, or one without a name, the place stays empty.
        const QString where = holder->pid > 0 && !holder->onThisHost ? QStringLiteral(" on ") + holder->host : QString();
        return {ExitUsage, QStringLiteral("the serial counter %1 is held by %2 for %3. Breaking its lock while that "
                                          "station runs lets two stations give the same serial number: once no "
                                          "station runs with this counter%4, `uvccap store unlock %1 --yes` removes %5")
                               .arg(counter, who, heldFor, where, lock)};
    }
    // Gets the holder that was examined above along with the counter, so the call knows which lock
    // the decision was about.
    failure = station::breakCounterLock(counter, *holder);
    if (failure.failed())
        return {exitCodeFor(failure.kind), failure.text};
    c.out.set(QStringLiteral("removed"), true);
    c.out.line(QStringLiteral("removed %1: the serial counter %2 is no longer held by %3 (held for %4); the next "
                              "station to give a serial number takes it")
                   .arg(lock, counter, who, heldFor));
    return {};
}

} // namespace cli
