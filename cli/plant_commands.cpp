// store publish, subscribe and unsubscribe: a plant's rows on their way to
// headquarters. No password is ever taken on the command line or printed.
#include "cli/store_commands.h"

#include "core/station/sql_store.h"

#include <QJsonArray>
#include <QJsonObject>

namespace cli {

// Makes the publication or brings it up to date, then reports which server settings still stand in
// the way of a subscriber. Settings that are missing make the run end with ExitFailed although the
// publication itself is in place, so a script does not go on to subscribe too early.
Result runStorePublish(Context &c)
{
    std::unique_ptr<station::SqlStore> store;
    // `store` is filled by the call and may be used once the code is ExitDone; the unique_ptr
    // closes the matter on each return path.
    if (Result opened = openDatabaseStore(c, c.args[0], true, false, store); opened.code != ExitDone)
        return opened;
    const station::PublishResult published = store->publish();
    if (published.failure.failed())
        return {exitCodeFor(published.failure.kind), published.failure.text};
    // Set before the missing settings are judged, so that a run failing for them still lists
    // tables, role and "missing" in its JSON. The same settings are joined into the error text
    // further down for people.
    c.out.set(QStringLiteral("publication"), QLatin1String(station::kPublication));
    c.out.set(QStringLiteral("made"), published.made);
    c.out.set(QStringLiteral("tables"), QJsonArray::fromStringList(published.tables));
    c.out.set(QStringLiteral("role"), QLatin1String(station::kReplicationRole));
    QJsonArray missing;
    for (const station::PublishResult::Missing &m : published.missing)
        missing.append(QJsonObject{{QStringLiteral("setting"), m.setting},
                                   {QStringLiteral("now"), m.now},
                                   {QStringLiteral("mend"), m.mend}});
    c.out.set(QStringLiteral("missing"), missing);
    c.out.line(QStringLiteral("%1 the publication %2 of the store %3: %4, never a key's bytes; headquarters reads it as "
                              "the role %5")
                   .arg(published.made ? QStringLiteral("made") : QStringLiteral("brought up to date"),
                        QLatin1String(station::kPublication), store->name(),
                        published.tables.join(QStringLiteral(", ")), QLatin1String(station::kReplicationRole)));
    // An empty Result stands for success.
    if (published.missing.empty())
        return {};
    QStringList lines;
    for (const station::PublishResult::Missing &m : published.missing)
        lines << QStringLiteral("%1 is %2: %3").arg(m.setting, m.now, m.mend);
    return {ExitFailed, QStringLiteral("headquarters cannot subscribe until the server has what it lacks:\n  %1")
                            .arg(lines.join(QStringLiteral("\n  ")))};
}

// Subscribes the headquarters store in args[0] to one plant. Both options are checked before the
// store is opened, so a half-given command ends as usage without connecting.
Result runStoreSubscribe(Context &c)
{
    if (!(c.options.given & OptPlant) || !(c.options.given & OptFrom))
        return {ExitUsage, QStringLiteral("store subscribe needs --plant NAME and --from URI (the plant's store, with no "
                                          "password: the headquarters server's .pgpass gives it)")};
    std::unique_ptr<station::SqlStore> store;
    if (Result opened = openDatabaseStore(c, c.args[0], true, false, store); opened.code != ExitDone)
        return opened;
    // Written before the attempt, so that the JSON of a failed one still names the plant and the
    // subscription. The name is derived from the plant's by subscriptionNameOf, here and in the
    // closing line, which keeps the two the same.
    c.out.set(QStringLiteral("plant"), c.options.plant);
    c.out.set(QStringLiteral("subscription"), station::subscriptionNameOf(c.options.plant));
    const station::Failure failure = store->subscribe(c.options.plant, c.options.from);
    if (failure.failed())
        return {exitCodeFor(failure.kind), failure.text};
    // %1 stands twice in this text, and the one store name fills both places.
    c.out.line(QStringLiteral("subscribed the store %1 to the plant %2 (subscription %3): its units, steps, measurements "
                              "and key states arrive as they are recorded; uvccap store status %1 shows how far behind "
                              "it is")
                   .arg(store->name(), c.options.plant, station::subscriptionNameOf(c.options.plant)));
    return {};
}

// Needs the plant's name but no --from, unlike subscribing. The store is again opened after the
// option check, and a failure is passed on with the exit code of its kind.
Result runStoreUnsubscribe(Context &c)
{
    if (!(c.options.given & OptPlant))
        return {ExitUsage, QStringLiteral("store unsubscribe needs --plant NAME")};
    std::unique_ptr<station::SqlStore> store;
    if (Result opened = openDatabaseStore(c, c.args[0], true, false, store); opened.code != ExitDone)
        return opened;
    c.out.set(QStringLiteral("plant"), c.options.plant);
    const station::Failure failure = store->unsubscribe(c.options.plant);
    if (failure.failed())
        return {exitCodeFor(failure.kind), failure.text};
    c.out.line(QStringLiteral("ended the store %1's subscription to the plant %2: the rows it brought stay, and its slot "
                              "at the plant is dropped")
                   .arg(store->name(), c.options.plant));
    return {};
}

} // namespace cli
