#include "core/station/sql_store.h"

#include "core/station/sql_store_internal.h"

#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

// A plant and its headquarters: the plant's publication of its units and key
// states (never a key's bytes), and headquarters' subscriptions to plants.
// PostgreSQL's logical replication carries the rows; a plant goes on testing
// while the link is down, its slot keeping the WAL until headquarters is
// back.

namespace station {

using namespace sqlstore;

namespace {

// The key pool's columns that leave the plant: every one but the bytes.
const char *const kPublishedKeyColumns = "id, plant, name, sha256, state, host, serial, claimed_at, settled_at, "
                                         "imported_at, retired, retired_why, retired_by, retired_at";

// Inserts and updates (a late run's retest, a key's state) reach
// headquarters; a delete never does: a month the plant drops stays there.
QString publishedTables()
{
    return QStringLiteral("units, unit_steps, unit_measurements, hdcp_keys (%1)").arg(QLatin1String(kPublishedKeyColumns));
}
const char *const kPublicationOptions = "publish = 'insert, update', publish_via_partition_root = true";

Failure wrongRole(const QString &store, const StoreIdentity &identity, const QString &what)
{
    return Failure::of(FailureKind::StoreWrongRole,
                       identity.role == StoreRole::Headquarters
                           ? QStringLiteral("the store %1 is a headquarters store: %2 is run at a plant").arg(store, what)
                           : QStringLiteral("the store %1 is the plant %2's store: %3 is run at headquarters")
                                 .arg(store, identity.plant, what));
}

// A literal of the text for a statement that takes no bound value
// (CREATE SUBSCRIPTION's connection).
QString literal(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

bool SqlStore::isHeadquarters()
{
    if (!m_headquarters) {
        Failure failure;
        const std::optional<StoreIdentity> own = identity(&failure);
        if (!own)
            return false;
        m_headquarters = own->role == StoreRole::Headquarters;
    }
    return *m_headquarters;
}

// Headquarters holds copies of the plants' keys' states, never the keys:
// the plant that holds a key changes it, and its change arrives.
Failure SqlStore::keysAtPlantOnly(const QString &what)
{
    return Failure::of(FailureKind::StoreWrongRole,
                       QStringLiteral("the store %1 is a headquarters store: only a plant's store %2 (the plant's "
                                      "changes reach headquarters); nothing was changed")
                           .arg(name(), what));
}

PublishResult SqlStore::publish()
{
    PublishResult result;
    Failure &failure = result.failure;
    const std::optional<StoreIdentity> own = identity(&failure);
    if (!own)
        return result;
    if (!m_db.dialect().hasRoles) {
        failure = Failure::of(FailureKind::StoreWrongRole,
                              QStringLiteral("the store %1 is an SQLite file: only a PostgreSQL store publishes to "
                                             "headquarters")
                                  .arg(name()));
        return result;
    }
    if (own->role != StoreRole::Plant) {
        failure = wrongRole(name(), *own, QStringLiteral("store publish"));
        return result;
    }
    QSqlQuery q(m_db.database());
    // What the server must allow before headquarters can subscribe: read
    // first, said with the publication made all the same, so that a restart
    // with the settings is all that is left.
    if (!run(q, QStringLiteral("SELECT current_setting('wal_level') AS wal_level, "
                               "CAST(current_setting('max_replication_slots') AS INTEGER) AS max_slots, "
                               "(SELECT COUNT(*) FROM pg_replication_slots) AS slots, "
                               "(SELECT COUNT(*) FROM pg_replication_slots WHERE slot_name LIKE 'uvccap\\_%') AS own_slots, "
                               "CAST(current_setting('max_wal_senders') AS INTEGER) AS max_senders, "
                               "(SELECT COUNT(*) FROM pg_stat_replication) AS senders"),
             {}) ||
        !q.next()) {
        failure = m_db.failed(QStringLiteral("read its server's replication settings"), q);
        return result;
    }
    {
        const Row row(q);
        const QString walLevel = row["wal_level"].toString();
        if (walLevel != QLatin1String("logical"))
            result.missing.push_back({QStringLiteral("wal_level"), walLevel,
                                      QStringLiteral("set wal_level = logical in the server's postgresql.conf and restart "
                                                     "the server")});
        const qint64 maxSlots = row["max_slots"].toLongLong(), usedSlots = row["slots"].toLongLong();
        if (row["own_slots"].toLongLong() == 0 && usedSlots >= maxSlots)
            result.missing.push_back({QStringLiteral("max_replication_slots"),
                                      QStringLiteral("%1, all in use").arg(maxSlots),
                                      QStringLiteral("raise max_replication_slots in postgresql.conf (a slot for each "
                                                     "headquarters that subscribes) and restart the server")});
        const qint64 maxSenders = row["max_senders"].toLongLong(), senders = row["senders"].toLongLong();
        if (senders >= maxSenders)
            result.missing.push_back({QStringLiteral("max_wal_senders"),
                                      QStringLiteral("%1, all in use").arg(maxSenders),
                                      QStringLiteral("raise max_wal_senders in postgresql.conf (a sender for each "
                                                     "subscription) and restart the server")});
    }
    q.finish();

    SqlTransaction transaction(m_db, &failure);
    if (!transaction)
        return result;
    if (!run(q, QStringLiteral("SELECT 1 FROM pg_publication WHERE pubname = ?"), {QLatin1String(kPublication)})) {
        failure = m_db.failed(QStringLiteral("read its publications"), q);
        return result;
    }
    result.made = !q.next();
    q.finish();
    const QString publication = QLatin1String(kPublication), role = QLatin1String(kReplicationRole);
    // The server's own warning of a missing wal_level is said above, in
    // plain words, with what mends it.
    QStringList statements{QStringLiteral("SET LOCAL client_min_messages = error")};
    if (result.made)
        statements << QStringLiteral("CREATE PUBLICATION %1 FOR TABLE %2 WITH (%3)")
                          .arg(publication, publishedTables(), QLatin1String(kPublicationOptions));
    else
        statements << QStringLiteral("ALTER PUBLICATION %1 SET TABLE %2").arg(publication, publishedTables())
                   << QStringLiteral("ALTER PUBLICATION %1 SET (%2)").arg(publication, QLatin1String(kPublicationOptions));
    // Headquarters logs in as this role: it reads what is published and
    // nothing else. Its password is the plant's to set (never by uvccap).
    statements << QStringLiteral("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') THEN "
                                 "CREATE ROLE %1 LOGIN REPLICATION; END IF; END$$")
                      .arg(role)
               << QStringLiteral("DO $$BEGIN EXECUTE format('GRANT USAGE ON SCHEMA %I TO %1', current_schema()); END$$")
                      .arg(role)
               << QStringLiteral("REVOKE ALL ON hdcp_keys FROM %1").arg(role)
               << QStringLiteral("GRANT SELECT ON units, unit_steps, unit_measurements TO %1").arg(role)
               << QStringLiteral("GRANT SELECT (%1) ON hdcp_keys TO %2").arg(QLatin1String(kPublishedKeyColumns), role);
    for (const QString &sql : statements) {
        if (!q.exec(sql)) {
            failure = m_db.failed(result.made ? QStringLiteral("make its publication for headquarters")
                                              : QStringLiteral("bring its publication up to date"),
                                  q);
            return result;
        }
    }
    if (!transaction.commit(&failure))
        return result;
    result.tables = QStringList{QStringLiteral("units"), QStringLiteral("unit_steps"), QStringLiteral("unit_measurements"),
                                QStringLiteral("hdcp_keys (%1)").arg(QLatin1String(kPublishedKeyColumns))};
    return result;
}

std::optional<QString> SqlStore::subscribedPlant(const QString &plant, const QString &command, Failure *failure)
{
    const std::optional<StoreIdentity> own = identity(failure);
    if (!own)
        return std::nullopt;
    if (own->role != StoreRole::Headquarters) {
        *failure = wrongRole(name(), *own, command);
        return std::nullopt;
    }
    if (!isPlantName(plant)) {
        *failure = Failure::of(FailureKind::StoreTextInvalid, plantNameProblem(plant));
        return std::nullopt;
    }
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT value FROM store_settings WHERE name = ?"),
             {QStringLiteral("subscription ") + subscriptionNameOf(plant)})) {
        *failure = m_db.failed(QStringLiteral("read its subscriptions"), q);
        return std::nullopt;
    }
    return q.next() ? q.value(0).toString() : QString();
}

Failure SqlStore::subscribe(const QString &plant, const QString &from)
{
    Failure failure;
    const std::optional<QString> subscribed = subscribedPlant(plant, QStringLiteral("store subscribe"), &failure);
    if (!subscribed)
        return failure;
    // The plant's URI is kept by the server (pg_subscription): with no
    // password in it, the server's own .pgpass gives one.
    const std::optional<SqlTarget> target = parseStoreTarget(from, &failure);
    if (!target)
        return failure;
    if (!from.startsWith(QLatin1String("postgresql://")) && !from.startsWith(QLatin1String("postgres://")))
        return Failure::of(FailureKind::StoreTextInvalid,
                           QStringLiteral("--from %1 is no PostgreSQL URI (postgresql://USER@HOST/DATABASE)").arg(from));
    const QString subscription = subscriptionNameOf(plant);
    if (!subscribed->isEmpty()) {
        return Failure::of(FailureKind::StoreWrongRole,
                           *subscribed == plant
                               ? QStringLiteral("the store %1 is subscribed to the plant %2 already: nothing changed (uvccap "
                                                "store unsubscribe %1 --plant %2 ends it)")
                                     .arg(name(), plant)
                               : QStringLiteral("the store %1 has the plant %2's subscription %3, which the plant %4 would "
                                                "take too: nothing changed")
                                     .arg(name(), *subscribed, subscription, plant));
    }
    QSqlQuery q(m_db.database());
    // This month's and the next's partitions, as a station makes them at
    // a plant; rows of older months go to the default partition.
    if (!q.exec(QStringLiteral("SELECT ensure_unit_partitions(now())")))
        return m_db.failed(QStringLiteral("make this month's partitions"), q);
    q.finish();
    // CREATE SUBSCRIPTION makes the plant's slot, so it cannot run in a
    // transaction: it runs alone, and its name is kept after.
    if (!q.exec(QStringLiteral("CREATE SUBSCRIPTION %1 CONNECTION %2 PUBLICATION %3")
                    .arg(subscription, literal(from), QLatin1String(kPublication))))
        return m_db.failed(QStringLiteral("subscribe to the plant %1 at %2").arg(plant, from), q);
    q.finish();
    if (!run(q, QStringLiteral("INSERT INTO store_settings (name, value) VALUES (?, ?)"),
             {QStringLiteral("subscription ") + subscription, plant}))
        return m_db.failed(QStringLiteral("keep its subscription to the plant %1").arg(plant), q);
    return Failure::none();
}

Failure SqlStore::unsubscribe(const QString &plant)
{
    Failure failure;
    const std::optional<QString> subscribed = subscribedPlant(plant, QStringLiteral("store unsubscribe"), &failure);
    if (!subscribed)
        return failure;
    if (*subscribed != plant)
        return Failure::of(FailureKind::StoreWrongRole,
                           QStringLiteral("the store %1 has no subscription to the plant %2: nothing changed").arg(name(), plant));
    const QString subscription = subscriptionNameOf(plant);
    QSqlQuery q(m_db.database());
    // Its slot at the plant goes with it; the rows it brought stay.
    if (!q.exec(QStringLiteral("DROP SUBSCRIPTION IF EXISTS %1").arg(subscription)))
        return m_db.failed(QStringLiteral("end its subscription to the plant %1 (with the plant unreachable, its slot "
                                          "cannot be dropped there: see uvccap-store(5))")
                               .arg(plant),
                           q);
    q.finish();
    if (!run(q, QStringLiteral("DELETE FROM store_settings WHERE name = ?"), {QStringLiteral("subscription ") + subscription}))
        return m_db.failed(QStringLiteral("forget its subscription to the plant %1").arg(plant), q);
    return Failure::none();
}

} // namespace station
