/*
 * Keeps a production line's serial numbers, HDCP keys, unit runs and board bindings in an SQLite
 * file or a PostgreSQL database. A store text is parsed into an SqlTarget, and the dialect in it
 * decides wherever the two databases need different steps. Most public calls at the end pass an
 * attempt...() method to again(), which runs it once more on a new connection if the first run
 * ended as StoreUnreachable. A COMMIT whose outcome is unknown is looked up by committedAfterAll()
 * instead of being written again. On SQLite, stations and migrations keep out of each other's way
 * through a lock file beside the database; on PostgreSQL through an advisory lock held by the
 * session.
 */
#include "core/station/sql_store.h"

#include "core/station/sql_store_internal.h"
#include "core/station/shown_text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSysInfo>
#include <QTemporaryFile>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace station {

using namespace sqlstore;

namespace {

const QLatin1String kSqlitePrefix("sqlite:");

// The temporary files that hold a key's bytes for a burn.
const char *const kKeyFilePrefix = "uvccap-key-";

// A station waits this long for another one's transaction on an SQLite file.
constexpr int kSqliteBusyMs = 30000;
// A PostgreSQL server that does not answer is said within this many seconds.
constexpr int kConnectTimeoutSeconds = 10;

// The comparison is case-sensitive and looks at the start only, so a text that passes may still be
// refused by parsePostgres.
bool isPostgresText(const QString &text)
{
    return text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"));
}

// A store text of no kind known, for a message: without what may be a
// password (a user's, or anything after '?').
QString shownStoreText(const QString &text)
{
    // Without a '?' indexOf gives -1, and left(-1) is the whole text.
    QString shown = text.left(text.indexOf(QLatin1Char('?')));
    static const QRegularExpression password(QStringLiteral("^([^:/?#]+://[^/@:]*):[^/@]*@"));
    shown.replace(password, QStringLiteral("\\1@"));
    return shownText(shown);
}

// libpq's connection keywords a store URI may give. Not `password` nor
// `sslpassword`: a secret never goes in a store text.
bool isLibpqOption(const QString &key)
{
    // host, port, user and dbname are listed as well, but parsePostgres puts those into the
    // target's own fields; the others become connect options. The comparison is case-sensitive.
    static const QStringList keys{
        "host", "hostaddr", "port", "dbname", "user", "passfile", "channel_binding", "connect_timeout",
        "client_encoding", "options", "application_name", "fallback_application_name", "keepalives",
        "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout", "replication", "gssencmode",
        "sslmode", "requiressl", "sslcompression", "sslcert", "sslkey", "sslrootcert", "sslcrl", "sslcrldir", "sslsni",
        "requirepeer", "ssl_min_protocol_version", "ssl_max_protocol_version", "krbsrvname", "gsslib", "service",
        "target_session_attrs", "load_balance_hosts"};
    return keys.contains(key);
}

// A value as libpq's connection string takes it unquoted: Qt Sql passes the
// options on as they are, so '=', a blank or a quote would start another one.
bool isPlainOptionValue(const QString &value)
{
    // An empty value passes. ';' is refused because parsePostgres joins the options with it, so a
    // value holding one would be split in two.
    for (const QChar c : value)
        if (c.isSpace() || c == QLatin1Char('=') || c == QLatin1Char(';') || c == QLatin1Char('\'') ||
            c == QLatin1Char('\\') || isControlCharacter(c))
            return false;
    return true;
}

std::optional<SqlTarget> parsePostgres(const QString &text, Failure *failure)
{
    SqlTarget target;
    target.dialect = &postgresDialect();
    QString rest = text.mid(text.indexOf(QLatin1String("://")) + 3);
    QString query;
    // The query goes first, so that a '/' or '@' inside an option's value is not taken for the
    // start of the path or the end of the user.
    if (const int mark = rest.indexOf(QLatin1Char('?')); mark >= 0) {
        query = rest.mid(mark + 1);
        rest = rest.left(mark);
    }
    QString authority = rest;
    QString path;
    // Without a slash the path stays empty, and the database name with it unless the query gives a
    // dbname.
    if (const int slash = rest.indexOf(QLatin1Char('/')); slash >= 0) {
        authority = rest.left(slash);
        path = rest.mid(slash + 1);
    }
    QString hostPort = authority;
    QString shownUser;
    // The last '@' divides the two. In bob:a@b@db the user info is bob:a@b and the host is db, so
    // the message below shows only bob and db.
    if (const int at = authority.lastIndexOf(QLatin1Char('@')); at >= 0) {
        const QString userInfo = authority.left(at);
        hostPort = authority.mid(at + 1);
        const int colon = userInfo.indexOf(QLatin1Char(':'));
        shownUser = colon >= 0 ? userInfo.left(colon) : userInfo;
        target.user = QUrl::fromPercentEncoding(shownUser.toUtf8());
        // The colon alone is enough for a refusal, even with nothing after it. It is looked for in
        // the text before decoding, so a user name that really holds a colon can be written with
        // %3A.
        if (colon >= 0) {
            *failure = Failure::of(FailureKind::StoreTextInvalid, QStringLiteral("the store %1 holds a password; give it through PGPASSWORD or ~/.pgpass instead")
                         .arg(QStringLiteral("postgresql://%1@%2/%3").arg(shownUser, hostPort, path)));
            return std::nullopt;
        }
        if (!isPlainOptionValue(target.user)) {
            *failure = Failure::of(FailureKind::StoreTextInvalid, QStringLiteral("the store URI's user must not hold a blank, '=', ';', a quote, a backslash or a "
                                    "control character; it is not shown"));
            return std::nullopt;
        }
    }
    QString portText;
    // An IPv6 address has colons of its own, so brackets mark where it ends: [::1]:5433 gives the
    // host ::1 and the port 5433.
    if (hostPort.startsWith(QLatin1Char('['))) {
        const int close = hostPort.indexOf(QLatin1Char(']'));
        target.host = hostPort.mid(1, close - 1);
        if (close >= 0 && hostPort.mid(close + 1).startsWith(QLatin1Char(':')))
            portText = hostPort.mid(close + 2);
    } else if (const int colon = hostPort.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        target.host = QUrl::fromPercentEncoding(hostPort.left(colon).toUtf8());
        portText = hostPort.mid(colon + 1);
    } else {
        target.host = QUrl::fromPercentEncoding(hostPort.toUtf8());
    }
    target.database = QUrl::fromPercentEncoding(path.toUtf8());
    QStringList options;
    QStringList shownQuery;
    bool timeoutGiven = false;
    int position = 0;
    // Empty parts are skipped and not counted, so position numbers the options from 1 as a reader
    // would: in a=1&&b=2 the second option is b.
    for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        ++position;
        // An option without '=' is all key: indexOf gives -1, left(-1) is the whole pair, and the
        // value stays empty.
        const int equals = pair.indexOf(QLatin1Char('='));
        const QString key = QUrl::fromPercentEncoding(pair.left(equals).toUtf8());
        // Decoding comes after the split at '&' and '=', so an encoded %26 does not start another
        // option. An encoded '=' or blank appears only now, and isPlainOptionValue then refuses
        // it.
        const QString value = equals >= 0 ? QUrl::fromPercentEncoding(pair.mid(equals + 1).toUtf8()) : QString();
        // isLibpqOption would refuse these two as well, but here the message can tell where a
        // password belongs.
        if (key == QLatin1String("password") || key == QLatin1String("sslpassword")) {
            *failure = Failure::of(FailureKind::StoreTextInvalid, QStringLiteral("the store URI holds a password; give it through PGPASSWORD or ~/.pgpass instead"));
            return std::nullopt;
        }
        // Neither the option nor its value is shown: either may be a
        // password put where it does not belong.
        if (!isLibpqOption(key)) {
            *failure = Failure::of(FailureKind::StoreTextInvalid, QStringLiteral("the store URI's option %1 (after '?') is not a libpq connection keyword; it is not "
                                    "shown, as it may hold a password")
                         .arg(position));
            return std::nullopt;
        }
        // The key is one of libpq's keywords by now, so unlike above the message can name it.
        if (!isPlainOptionValue(value)) {
            *failure = Failure::of(FailureKind::StoreTextInvalid, QStringLiteral("the store URI's option %1 must not hold a blank, '=', ';', a quote, a backslash "
                                    "or a control character; its value is not shown")
                         .arg(key));
            return std::nullopt;
        }
        // Only a pair that passed the checks above gets here, still percent-encoded as it was
        // written.
        shownQuery << pair;
        if (key == QLatin1String("host"))
            target.host = value;
        else if (key == QLatin1String("port"))
            portText = value;
        else if (key == QLatin1String("user"))
            target.user = value;
        else if (key == QLatin1String("dbname"))
            target.database = value;
        else {
            options << key + QLatin1Char('=') + value;
            timeoutGiven = timeoutGiven || key == QLatin1String("connect_timeout");
        }
    }
    // Read after the loop because an option may have replaced the authority's port. An empty text,
    // as from "db:", leaves target.port at its default; 0, 65536 and anything that is not a number
    // are refused.
    if (!portText.isEmpty()) {
        bool ok = false;
        target.port = portText.toInt(&ok);
        if (!ok || target.port < 1 || target.port > 65535) {
            *failure = Failure::of(FailureKind::StoreTextInvalid, QStringLiteral("the store URI's port '%1' is not a port number").arg(portText));
            return std::nullopt;
        }
    }
    // libpq waits without limit when no timeout is given, and a station would hang on a server
    // that does not answer. A connect_timeout in the URI stands as it is.
    if (!timeoutGiven)
        options << QStringLiteral("connect_timeout=%1").arg(kConnectTimeoutSeconds);
    // ';' is the separator Qt Sql expects between connect options.
    target.connectOptions = options.join(QLatin1Char(';'));
    // Built from the parts as they were written, not from the decoded target, so messages show the
    // user's own spelling. The connect_timeout added above is not in it.
    target.shown = QStringLiteral("postgresql://%1%2/%3%4")
                       .arg(shownUser.isEmpty() ? QString() : shownUser + QLatin1Char('@'), hostPort, path,
                            shownQuery.isEmpty() ? QString() : QLatin1Char('?') + shownQuery.join(QLatin1Char('&')));
    return target;
}

// Gives 64 lower-case hex digits. Hashes are compared as text with the sha256 column, so the two
// must be spelled alike.
QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Needs a row selected with keyColumns(), as the columns are read by name. A column that is NULL,
// such as the serial number of a key not claimed yet, reads as an empty text.
BoundKey keyFromRow(const Row &row)
{
    BoundKey key;
    key.name = row["name"].toString();
    key.sha256 = row["sha256"].toString();
    key.state = stateOf(row["state"].toString());
    key.host = row["host"].toString();
    key.serial = row["serial"].toString();
    key.claimedAt = row["claimed_at"].toString();
    return key;
}

// What keyFromRow reads, the claim's time as text.
QString keyColumns(const SqlDialect &dialect)
{
    // The dialect's expression is named claimed_at again, so keyFromRow finds the time under one
    // name in both databases. A caller may append columns of its own, as scrapKeyOf does with
    // retired.
    return QStringLiteral("name, sha256, state, host, serial, %1 AS claimed_at").arg(dialect.timeAsText.arg(QLatin1String("claimed_at")));
}

} // namespace

// Tells only whether a text is meant as a database store. "sqlite:" without a path passes, and
// resolveStoreText then says what it lacks.
bool isDatabaseStoreText(const QString &text)
{
    return text.startsWith(kSqlitePrefix) || isPostgresText(text);
}

// Makes a store text that no longer depends on where it was written: sqlite:../line.db with the
// directory /srv/plan becomes sqlite:/srv/line.db. An absolute path keeps its place and is only
// tidied. parseStoreTarget accepts absolute paths only, so a relative one has to pass here first.
std::optional<QString> resolveStoreText(const QString &text, const QString &directory, Failure *failure)
{
    if (text.startsWith(kSqlitePrefix)) {
        const QString path = text.mid(kSqlitePrefix.size());
        if (path.isEmpty()) {
            *failure = Failure::of(FailureKind::StoreTextInvalid, QStringLiteral("the store sqlite: needs a file path, as in sqlite:line.db"));
            return std::nullopt;
        }
        return kSqlitePrefix + QDir::cleanPath(QDir(directory).absoluteFilePath(path));
    }
    if (isPostgresText(text)) {
        // Parsed for its checks alone. The text goes back unchanged, and parseStoreTarget parses
        // it again when the store is opened.
        if (!parsePostgres(text, failure))
            return std::nullopt;
        return text;
    }
    *failure = Failure::of(FailureKind::StoreTextInvalid, QStringLiteral("the store '%1' is neither sqlite:PATH nor a postgresql:// URI").arg(shownStoreText(text)));
    return std::nullopt;
}

// An SQLite path is taken letter for letter after the prefix: nothing is percent-decoded, and a
// '?' is part of the file's name.
std::optional<SqlTarget> parseStoreTarget(const QString &text, Failure *failure)
{
    if (text.startsWith(kSqlitePrefix)) {
        SqlTarget target;
        target.dialect = &sqliteDialect();
        target.database = text.mid(kSqlitePrefix.size());
        // In milliseconds. Without it a second station would wait only the driver's default time
        // for the file's lock before its statement fails as busy.
        target.connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kSqliteBusyMs);
        target.shown = text;
        // A relative path would mean another file whenever the process runs in another directory.
        if (!QDir::isAbsolutePath(target.database)) {
            *failure = Failure::of(FailureKind::StoreTextInvalid, QStringLiteral("the store %1 needs an absolute path").arg(text));
            return std::nullopt;
        }
        return target;
    }
    if (isPostgresText(text))
        return parsePostgres(text, failure);
    *failure = Failure::of(FailureKind::StoreTextInvalid, QStringLiteral("the store '%1' is neither sqlite:PATH nor a postgresql:// URI").arg(shownStoreText(text)));
    return std::nullopt;
}

// A pointer returned here says that the text is valid and its driver is installed, not that the
// database answers. The store's methods open the connection themselves and report what goes wrong
// then.
std::unique_ptr<SqlStore> openSqlStoreAt(const QString &resolvedText, bool create, Failure *failure)
{
    const std::optional<SqlTarget> target = parseStoreTarget(resolvedText, failure);
    if (!target)
        return nullptr;
    if (!QSqlDatabase::isDriverAvailable(target->dialect->driver)) {
        *failure = Failure::of(FailureKind::StoreNoDriver, QStringLiteral("the store %1 needs Qt Sql's %2 driver, which is not installed (Debian: %3)")
                     .arg(target->shown, target->dialect->driver, target->dialect->driverPackage));
        return nullptr;
    }
    return std::make_unique<SqlStore>(*target, create);
}

// Stale key files are found by their name alone, so they are cleared before this store can hand
// out a key file of its own. The store is opened with create off.
std::unique_ptr<Store> openSqlStore(const StationPlan &plan, Failure *failure)
{
    removeStaleKeyFiles();
    return openSqlStoreAt(plan.store, false, failure);
}

// ---- The store -------------------------------------------------------------

SqlStore::SqlStore(const SqlTarget &target, bool create) : m_db(target, create) {}

// Gives back the one hold stationStarts took. Other stores of this process on the same file keep
// theirs.
SqlStore::~SqlStore()
{
    if (m_holdsStationLock)
        releaseStationLock(m_db.target().database);
}

// ---- A station holding the store ----------------------------------------------

namespace {

// A process keeps one descriptor per store file and counts its holders. fcntl locks belong to the
// process and are dropped as soon as it closes any descriptor of the file, so with a descriptor
// for each store the first one closed would unlock them all.
struct HeldLock {
    int fd = -1;
    int holds = 0;
};

// This process's station locks, by store file.
std::mutex heldLocksMutex;
// Guarded by heldLocksMutex. Whenever the mutex is free, an entry here has an open, locked
// descriptor and at least one hold. The key is the path's text, so a hold must be released with
// the same spelling it was taken with.
std::map<QString, HeldLock> heldLocks;

// Opens a file of its own beside the database, such as line.db-stations. SQLite uses the same kind
// of lock on the database file itself, and closing a further descriptor of that file would drop
// SQLite's locks.
int openStationLockFile(const QString &database, QString *why)
{
    const QString path = database + QLatin1String("-stations");
    // Read and write, because a shared lock needs a descriptor open for reading and an exclusive
    // one a descriptor open for writing. O_CLOEXEC keeps it from programs this process starts.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        *why = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return fd;
}

// Describes a lock on the file's first byte. The byte need not exist, as locks may lie past the
// end of a file, so the file can stay empty. Shared and exclusive requests must name the same
// byte, or they would not exclude each other.
struct flock lockOf(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return lock;
}

} // namespace

// Marks this process as a station on the store. Any number of processes can hold the lock this way
// at once; it only keeps out holdStationLockAlone. On failure *why says what went wrong and no
// hold is counted.
bool sqlstore::holdStationLockShared(const QString &database, QString *why)
{
    const std::lock_guard<std::mutex> guard(heldLocksMutex);
    // This makes an entry with no holds if there was none, which is why the failure paths below
    // erase it: holdStationLockAlone takes an entry's mere presence for a station.
    HeldLock &held = heldLocks[database];
    // Another store of this process has the lock already, so a count is enough.
    if (held.holds > 0) {
        ++held.holds;
        return true;
    }
    const int fd = openStationLockFile(database, why);
    if (fd < 0) {
        heldLocks.erase(database);
        return false;
    }
    // Waits only while a migration runs, which is one transaction.
    struct flock lock = lockOf(F_RDLCK);
    // F_SETLKW sleeps until the lock is free, and a signal can end the sleep with EINTR before
    // that, so the call is repeated. heldLocksMutex stays locked meanwhile, and other threads that
    // take or release a station lock wait too.
    int done;
    do
        done = ::fcntl(fd, F_SETLKW, &lock);
    while (done < 0 && errno == EINTR);
    if (done < 0) {
        *why = QStringLiteral("cannot lock %1-stations: %2").arg(database, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        heldLocks.erase(database);
        return false;
    }
    held = HeldLock{fd, 1};
    return true;
}

// Tries to take the store with no station on it, and does not wait. On false, *holder tells why: a
// process id above 0 is a process that holds the lock, -1 one that let go in the meantime, and 0
// means that the lock file could not be opened or locked, with the reason in *why.
bool sqlstore::holdStationLockAlone(const QString &database, qint64 *holder, QString *why)
{
    *holder = 0;
    const std::lock_guard<std::mutex> guard(heldLocksMutex);
    // fcntl does not see a conflict within one process: it would turn the shared lock into an
    // exclusive one without a word. A station of this process can therefore only be found in the
    // map.
    if (heldLocks.count(database)) {
        *holder = ::getpid(); // a station of this very process
        return false;
    }
    const int fd = openStationLockFile(database, why);
    if (fd < 0)
        return false;
    struct flock lock = lockOf(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &lock) == 0) {
        // A shared hold taken in this process from now on counts on this entry, and the lock stays
        // exclusive until the last release.
        heldLocks[database] = HeldLock{fd, 1};
        return true;
    }
    // Saved now, as the next fcntl call may overwrite errno.
    const int error = errno;
    // F_SETLK only says that the lock is taken. F_GETLK fills the probe with a lock that stands in
    // the way, including its process id, or sets l_type to F_UNLCK when there is none any more.
    struct flock probe = lockOf(F_WRLCK);
    if ((error == EACCES || error == EAGAIN) && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
        *holder = probe.l_pid;
    } else if (error == EACCES || error == EAGAIN) {
        *holder = -1; // gone between the two calls
    } else {
        *why = QStringLiteral("cannot lock %1-stations: %2").arg(database, QString::fromLocal8Bit(std::strerror(error)));
    }
    ::close(fd);
    return false;
}

// Gives back one hold, shared or alone; a path not held is ignored. The lock file stays on disk:
// if it were deleted, a process that still has it open and one that makes it anew would lock two
// different files.
void sqlstore::releaseStationLock(const QString &database)
{
    const std::lock_guard<std::mutex> guard(heldLocksMutex);
    const auto held = heldLocks.find(database);
    // The count goes down within the condition. With two holds the first call leaves 1 and
    // returns; the second reaches 0 and closes the descriptor, which drops the lock.
    if (held == heldLocks.end() || --held->second.holds > 0)
        return;
    ::close(held->second.fd);
    heldLocks.erase(held);
}

// ---- Serial numbers ---------------------------------------------------------

namespace {

// "serial numbers ST40- of 8 digits from 1".
QString formatText(const QString &prefix, int width, qint64 first)
{
    return QStringLiteral("serial numbers %1 of %2 digits from %3").arg(prefix).arg(width).arg(first);
}

} // namespace

// Checks a plan against the store before any number is taken, and writes nothing. A prefix the
// store does not know yet passes, since serialFormatAgrees sets its format at the first
// allocation. *left is set only once the format agrees and the counter could be read.
Failure SqlStore::checkSerial(const SerialPlan &serial, qint64 *left)
{
    Failure failure;
    if (!m_db.open(&failure))
        return failure;
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT width, first_number FROM serial_formats WHERE prefix = ?"), {serial.prefix}))
        return m_db.failed(QStringLiteral("read the digits of %1").arg(serial.prefix), q);
    if (q.next()) {
        const Row row(q);
        const int width = row["width"].toInt();
        const qint64 first = row["first_number"].toLongLong();
        if (width != serial.width || first != serial.first)
            return Failure::of(FailureKind::SerialFormatDiffers,
                               QStringLiteral("the store %1 gives %2, and this plan says %3 digits from %4: the line's "
                                              "numbers would move (give the line's \"width\" and \"first\")")
                                   .arg(name(), formatText(serial.prefix, width, first))
                                   .arg(serial.width)
                                   .arg(serial.first));
    }
    if (!run(q, QStringLiteral("SELECT next_number FROM serial_counters WHERE prefix = ?"), {serial.prefix}))
        return m_db.failed(QStringLiteral("read the serial counter of %1").arg(serial.prefix), q);
    // The number the next allocation would take: a counter below the plan's first number is raised
    // to it, and a missing counter starts there.
    const qint64 next = q.next() ? std::max(Row(q)["next_number"].toLongLong(), serial.first) : serial.first;
    *left = std::max<qint64>(0, serialNumbersBelow(serial.width) - next);
    if (*left == 0)
        return Failure::of(FailureKind::SerialsExhausted,
                           QStringLiteral("the serial counter of %1 in the store %2 has run past %3 digits (next %4)")
                               .arg(serial.prefix, name())
                               .arg(serial.width)
                               .arg(next));
    return Failure::none();
}

// Lists each prefix that has a format or a counter. The second half of the UNION adds prefixes
// with a counter but no format: their width is NULL, so width and left keep the defaults of
// SerialsLeft.
std::optional<std::vector<SerialsLeft>> SqlStore::serialsLeft(Failure *failure)
{
    if (!m_db.open(failure))
        return std::nullopt;
    QSqlQuery q(m_db.database());
    // A prefix whose counter has not moved yet gives from its first number.
    if (!run(q, QStringLiteral("SELECT f.prefix AS prefix, f.width AS width, f.first_number AS first_number, "
                               "c.next_number AS next_number FROM serial_formats f "
                               "LEFT JOIN serial_counters c ON c.prefix = f.prefix "
                               "UNION ALL SELECT c.prefix, NULL, NULL, c.next_number FROM serial_counters c "
                               "WHERE c.prefix NOT IN (SELECT prefix FROM serial_formats) ORDER BY prefix"),
             {})) {
        *failure = m_db.failed(QStringLiteral("read its serial counters"), q);
        return std::nullopt;
    }
    std::vector<SerialsLeft> prefixes;
    // One Row serves the whole loop, since it reads whichever record the query stands on.
    const Row row(q);
    while (q.next()) {
        SerialsLeft s;
        s.prefix = row["prefix"].toString();
        const QVariant next = row["next_number"];
        const QVariant first = row["first_number"];
        // The same rule as in allocation: no counter yet gives the first number, otherwise the
        // larger of the two. A counter at 40 with a first number of 100 gives 100. Without a
        // format the first number reads as 0 and the counter decides.
        s.next = next.isNull() ? first.toLongLong() : std::max(next.toLongLong(), first.toLongLong());
        if (!row["width"].isNull()) {
            s.width = row["width"].toInt();
            s.left = std::max<qint64>(0, serialNumbersBelow(s.width) - s.next);
        }
        prefixes.push_back(s);
    }
    return prefixes;
}

// Each path makes the number durable before it is given, one with a separate flush and the other
// with its own COMMIT.
std::optional<QString> SqlStore::attemptAllocateSerial(const SerialPlan &serial, Failure *failure)
{
    return m_db.dialect().commitsAsynchronously ? allocateSerialCommittedLater(serial, failure)
                                                : allocateSerialInTransaction(serial, failure);
}

// Settles the format of a prefix between stations that may start at the same time. Each tries to
// insert its own, the database keeps the first, and all then read that same row and compare. It
// must run before the counter is moved, so that a plan that differs takes no number.
bool SqlStore::serialFormatAgrees(const SerialPlan &serial, Failure *failure)
{
    const auto format = std::make_tuple(serial.prefix, serial.width, serial.first);
    // A format that agreed before is not asked for again, which saves two statements for each
    // further number. The key holds prefix, width and first number, so a plan that changes one of
    // them is still checked.
    if (m_agreedFormats.count(format))
        return true;
    QSqlQuery q(m_db.database());
    // The first plan to use a prefix sets its digits and first number for
    // the line; any other is refused here too, should it pass its check.
    if (!run(q, QStringLiteral("INSERT INTO serial_formats (prefix, width, first_number) VALUES (?, ?, ?) "
                               "ON CONFLICT (prefix) DO NOTHING"),
             {serial.prefix, serial.width, serial.first}) ||
        !run(q, QStringLiteral("SELECT width, first_number FROM serial_formats WHERE prefix = ?"), {serial.prefix}) ||
        !q.next()) {
        *failure = m_db.failed(QStringLiteral("allocate a serial number"), q, QStringLiteral("no format"));
        return false;
    }
    const Row row(q);
    const int width = row["width"].toInt();
    const qint64 first = row["first_number"].toLongLong();
    if (width != serial.width || first != serial.first) {
        *failure = Failure::of(FailureKind::SerialFormatDiffers,
                               QStringLiteral("the store %1 gives %2, and this plan says %3 digits from %4: no number "
                                              "was given")
                                   .arg(name(), formatText(serial.prefix, width, first))
                                   .arg(serial.width)
                                   .arg(serial.first));
        return false;
    }
    m_agreedFormats.insert(format);
    return true;
}

// Called when an allocation could not give a number, to find out why. It makes the failure and
// allocates nothing.
Failure SqlStore::serialsExhausted(const SerialPlan &serial)
{
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT next_number FROM serial_counters WHERE prefix = ?"), {serial.prefix}))
        return m_db.failed(QStringLiteral("read the serial counter of %1").arg(serial.prefix), q);
    const qint64 next = q.next() ? std::max(Row(q)["next_number"].toLongLong(), serial.first) : serial.first;
    // The next number still fits its digits, so the counter has not run out and something else
    // stopped the allocation. With a width of 3, 999 ends here as StoreFailed, while 1000 has four
    // digits and is reported as exhausted.
    if (QString::number(next).size() <= serial.width)
        return Failure::of(FailureKind::StoreFailed,
                           m_db.failure(QStringLiteral("allocate a serial number"), QStringLiteral("no number given")));
    return Failure::of(FailureKind::SerialsExhausted,
                       QStringLiteral("the serial counter of %1 in the store %2 has run past %3 digits (next %4)")
                           .arg(serial.prefix, name())
                           .arg(serial.width)
                           .arg(next));
}

namespace {

// The statement with its values written in, in the driver's own quoting,
// run in one round trip: a prepared one costs a PREPARE and a DEALLOCATE
// besides, and the driver writes the values into its EXECUTE the same way.
// `sql` holds no '?' but its placeholders.
bool runInOneRoundTrip(QSqlQuery &query, const QString &sql, const QVariantList &values)
{
    const QSqlDriver *driver = query.driver();
    QString text;
    int next = 0;
    for (const QChar c : sql) {
        // Only the statement is searched for placeholders, never a value already written in, so a
        // '?' inside a serial prefix or host name stays text.
        if (c != QLatin1Char('?') || next >= values.size()) {
            text += c;
            continue;
        }
        const QVariant &value = values[next++];
        // The field's type decides the quoting: a number is written bare, a text in quotes with
        // the quotes inside it doubled, and a null value as NULL.
        QSqlField field(QString(), value.type());
        field.setValue(value);
        text += driver->formatValue(field);
    }
    return query.exec(text);
}

} // namespace

// Takes the number in one statement, then makes it durable in a second. With the prefix ST40-, 8
// digits and the counter at 42, the counter moves to 43 and the serial is ST40-00000042. For a new
// prefix that starts at 1, the counter is inserted as 2 and the number is 1: what is returned is
// always next_number - 1.
std::optional<QString> SqlStore::allocateSerialCommittedLater(const SerialPlan &serial, Failure *failure)
{
    if (!m_db.open(failure) || !serialFormatAgrees(serial, failure))
        return std::nullopt;
    // The counter's row is locked from this statement's update to its
    // commit, which here does not wait for the disk: the stations of a line
    // queue on the row for that long only. Never a number below the line's
    // first, nor one wider than its digits (then no row and nothing moved).
    // The number and its serials row commit together or not at all.
    const QString host = QSysInfo::machineHostName();
    QSqlQuery q(m_db.database());
    // set_config is in the WHERE clause for its effect, and the test on it is true. Its last
    // argument limits the setting to this transaction, which is this single statement, so the
    // UPDATE further down commits with the session's own setting. When the width test fails,
    // counter yields no row, and so the outer INSERT writes none.
    if (!runInOneRoundTrip(q, QStringLiteral(
                    "WITH counter AS ("
                    "INSERT INTO serial_counters AS c (prefix, next_number) "
                    "SELECT CAST(? AS TEXT), CAST(? AS BIGINT) + 1 WHERE length(CAST(? AS TEXT)) <= ? "
                    "ON CONFLICT (prefix) DO UPDATE SET next_number = GREATEST(c.next_number, CAST(? AS BIGINT)) + 1 "
                    "WHERE length(CAST(GREATEST(c.next_number, CAST(? AS BIGINT)) AS TEXT)) <= ? "
                    "RETURNING c.next_number - 1 AS number) "
                    "INSERT INTO serials (serial, prefix, number, host, given_at) "
                    "SELECT CAST(? AS TEXT) || lpad(CAST(number AS TEXT), ?, '0'), CAST(? AS TEXT), number, "
                    "CAST(? AS TEXT), CAST(? AS TIMESTAMPTZ) FROM counter "
                    "WHERE set_config('synchronous_commit', 'off', true) IS NOT NULL "
                    "RETURNING serial"),
             {serial.prefix, serial.first, QString::number(serial.first), serial.width, serial.first, serial.first,
              serial.width, serial.prefix, serial.width, serial.prefix, host, nowText()})) {
        *failure = m_db.failed(QStringLiteral("allocate a serial number"), q);
        return std::nullopt;
    }
    // The statement succeeded without a row, so no number was taken and the counter stands where
    // it was.
    if (!q.next()) {
        *failure = serialsExhausted(serial);
        return std::nullopt;
    }
    const QString text = Row(q)["serial"].toString();
    q.finish();
    // Durable before it is given: a synchronous commit of the same row
    // flushes the server's log up to it, and the allocation's commit with it.
    // Tried once more on a new connection when this one went meanwhile; a
    // row not there any more was lost with the server's log, counter and
    // all, so a new attempt gives a number that was never given.
    for (int attempt = 0;; ++attempt) {
        // The UPDATE leaves the row's content as it is. It is there to make a commit that waits
        // for the disk.
        QSqlQuery flush(m_db.database());
        if (runInOneRoundTrip(flush, QStringLiteral("UPDATE serials SET given_at = given_at WHERE serial = ?"), {text})) {
            // No row means that the number was lost before it reached the disk. The failure is
            // given as StoreUnreachable on purpose, because again() then runs the whole allocation
            // once more.
            if (flush.numRowsAffected() == 1)
                return text;
            *failure = Failure::of(FailureKind::StoreUnreachable,
                                   m_db.failure(QStringLiteral("keep serial number %1").arg(text),
                                                QStringLiteral("the server lost it in a restart")));
            return std::nullopt;
        }
        *failure = m_db.failed(QStringLiteral("keep serial number %1").arg(text), flush);
        // The number is not handed out after a second failure or one that is not about the
        // connection. If its row did survive, the line has a gap in its numbers but no number
        // twice.
        if (attempt > 0 || failure->kind != FailureKind::StoreUnreachable)
            return std::nullopt;
        m_db.close();
        if (!m_db.open(failure))
            return std::nullopt;
    }
}

// Reads the counter, moves it and books the number in one transaction, for a dialect whose commits
// wait. A return before the commit leaves the counter and the serials table unchanged.
std::optional<QString> SqlStore::allocateSerialInTransaction(const SerialPlan &serial, Failure *failure)
{
    SqlTransaction transaction(m_db, failure);
    if (!transaction || !serialFormatAgrees(serial, failure))
        return std::nullopt;
    QSqlQuery q(m_db.database());
    // The row is made first so that there is one to read and, where the dialect adds a locking
    // clause, to lock. Two stations with a new prefix then meet on the same row instead of both
    // finding none.
    if (!run(q, QStringLiteral("INSERT INTO serial_counters (prefix, next_number) VALUES (?, ?) "
                               "ON CONFLICT (prefix) DO NOTHING"),
             {serial.prefix, serial.first}) ||
        !run(q, QStringLiteral("SELECT next_number FROM serial_counters WHERE prefix = ?") + m_db.dialect().lockRows,
             {serial.prefix}) ||
        !q.next()) {
        *failure = m_db.failed(QStringLiteral("allocate a serial number"), q, QStringLiteral("no counter"));
        return std::nullopt;
    }
    // Never a number below the line's first, whatever the counter says.
    const qint64 number = std::max(Row(q)["next_number"].toLongLong(), serial.first);
    // Compares digits, not values: with a width of 3, 999 is the last number given and 1000 is
    // refused.
    if (QString::number(number).size() > serial.width) {
        *failure = serialsExhausted(serial);
        return std::nullopt;
    }
    const QString text = serialNumberText(serial, number);
    // The counter is set from the number given, not raised by one from what it was, so a counter
    // below the first number catches up: at 40 with a first number of 100, number 100 is given and
    // the counter becomes 101.
    if (!run(q, QStringLiteral("UPDATE serial_counters SET next_number = ? WHERE prefix = ?"), {number + 1, serial.prefix}) ||
        !run(q, QStringLiteral("INSERT INTO serials (serial, prefix, number, host, given_at) VALUES (?, ?, ?, ?, ?)"),
             {text, serial.prefix, number, QSysInfo::machineHostName(), nowText()})) {
        *failure = m_db.failed(QStringLiteral("allocate a serial number"), q);
        return std::nullopt;
    }
    // Ends the statement before the COMMIT; on SQLite one still open can keep a lock on the file.
    q.finish();
    // When the reply to the COMMIT is lost, the serial's row decides. The host is compared too,
    // because if this transaction was undone another station may have been given the same number
    // since.
    if (!transaction.commit(failure) &&
        !committedAfterAll(failure, QStringLiteral("SELECT 1 FROM serials WHERE serial = ? AND host = ?"),
                           {text, QSysInfo::machineHostName()}))
        return std::nullopt;
    return text;
}

std::optional<SerialStatus> SqlStore::attemptSerialStatus(const SerialPlan &serial, const QString &serialNumber,
                                                          Failure *failure)
{
    // The serial number alone finds the rows; the plan plays no part.
    Q_UNUSED(serial)
    if (!m_db.open(failure))
        return std::nullopt;
    QSqlQuery q(m_db.database());
    SerialStatus status;
    if (!run(q, QStringLiteral("SELECT 1 FROM serials WHERE serial = ?"), {serialNumber})) {
        *failure = m_db.failed(QStringLiteral("read serial number %1").arg(serialNumber), q);
        return std::nullopt;
    }
    // Says whether the store gave out this number, whatever became of its key.
    status.given = q.next();
    // A failed burn may be followed by another key for the same unit: the
    // one that counts is a used one, else one still claimed, else the last.
    if (!run(q, QStringLiteral("SELECT %1 FROM hdcp_keys WHERE serial = ? ORDER BY CASE state WHEN 'used' THEN 0 "
                               "WHEN 'claimed' THEN 1 ELSE 2 END, id DESC")
                    .arg(keyColumns(m_db.dialect())),
             {serialNumber})) {
        *failure = m_db.failed(QStringLiteral("read the key of serial number %1").arg(serialNumber), q);
        return std::nullopt;
    }
    // Only the first row counts. With a used key of id 5 and a failed one of id 7 it is the used
    // one; with two failed ones of ids 3 and 7 it is 7. Without a row status.key stays empty.
    if (q.next())
        status.key = keyFromRow(Row(q));
    return status;
}

// ---- Keys -------------------------------------------------------------------

std::optional<BoundKey> SqlStore::attemptClaimKey(const QString &serialNumber, const QString &host, Failure *failure)
{
    // A key goes from free to claimed here, and attemptSettleKey takes it on to used or failed.
    // The claim is committed before the key's bytes are fetched, so a station that stops in
    // between leaves the key claimed and no other unit gets it.
    SqlTransaction transaction(m_db, failure);
    if (!transaction)
        return std::nullopt;
    QSqlQuery q(m_db.database());
    // PostgreSQL: a key another station is claiming right now is passed
    // over, not waited for; SQLite holds the whole file for the transaction.
    if (!run(q, QStringLiteral("SELECT id FROM hdcp_keys WHERE state = 'free' ORDER BY id LIMIT 1") +
                    m_db.dialect().lockRowsSkipLocked,
             {})) {
        *failure = m_db.failed(QStringLiteral("claim a key"), q);
        return std::nullopt;
    }
    if (!q.next()) {
        *failure = Failure::of(FailureKind::NoKeyLeft, QStringLiteral("no HDCP key left in the store %1").arg(name()));
        return std::nullopt;
    }
    const qint64 id = Row(q)["id"].toLongLong();
    // Kept in a variable because it also identifies this claim when the COMMIT's outcome is
    // unknown.
    const QString at = nowText();
    // The row is read back after the update so that the caller gets the claim as the store holds
    // it, with the time in the dialect's text form.
    if (!run(q, QStringLiteral("UPDATE hdcp_keys SET state = 'claimed', host = ?, serial = ?, claimed_at = ? WHERE id = ?"),
             {host, serialNumber, at, id}) ||
        !run(q, QStringLiteral("SELECT %1 FROM hdcp_keys WHERE id = ?").arg(keyColumns(m_db.dialect())), {id}) ||
        !q.next()) {
        *failure = m_db.failed(QStringLiteral("claim a key"), q);
        return std::nullopt;
    }
    const BoundKey key = keyFromRow(Row(q));
    q.finish();
    // Serial number and time together tell this claim from any other of the same key. Without this
    // check a lost reply could cost a second key for one unit.
    if (!transaction.commit(failure) &&
        !committedAfterAll(failure,
                           QStringLiteral("SELECT 1 FROM hdcp_keys WHERE id = ? AND state = 'claimed' AND serial = ? AND "
                                          "claimed_at = ?"),
                           {id, serialNumber, at}))
        return std::nullopt;
    return key;
}

// Fetches the bytes of a claimed key, compares them with their hash and puts them in a file for
// the burn. An empty path means failure. The file stays open in m_keyFiles, so each path returned
// must go back through releaseKeyFile.
QString SqlStore::attemptKeyFile(const BoundKey &key, Failure *failure)
{
    if (!m_db.open(failure))
        return QString();
    QSqlQuery q(m_db.database());
    // A station's role may not read the bytes column: only the key it holds
    // the claim of, through the owner's function.
    const bool ok = m_db.dialect().hasRoles
                        ? run(q, QStringLiteral("SELECT bytes FROM claimed_key_bytes(?, ?) AS bytes"),
                              {key.sha256, key.serial})
                        : run(q, QStringLiteral("SELECT bytes FROM hdcp_keys WHERE sha256 = ?"), {key.sha256});
    if (!ok) {
        *failure = m_db.failed(QStringLiteral("read the key %1").arg(key.name), q);
        return QString();
    }
    if (!q.next()) {
        *failure = Failure::of(FailureKind::KeyUnusable, QStringLiteral("the key %1 is not in the store %2").arg(key.name, name()));
        return QString();
    }
    const QByteArray bytes = Row(q)["bytes"].toByteArray();
    // Checked before a file is made, so bytes that changed in the store or on the way are never
    // burned into a unit.
    if (sha256Hex(bytes) != key.sha256) {
        *failure = Failure::of(FailureKind::KeyUnusable, QStringLiteral("the key %1 in the store %2 does not match its SHA-256").arg(key.name, name()));
        return QString();
    }
    // Readable and writable by this user only (QTemporaryFile's mode). Where
    // the open file has a name of its own under /proc, the file's name is
    // removed before a byte is written and the SDK reads it through the
    // descriptor: a station killed during the burn leaves no key behind.
    // Elsewhere the file is removed when the burn ends, and a killed
    // station's file at the next start.
    auto file = std::make_unique<QTemporaryFile>(
        QDir(QDir::tempPath()).filePath(QLatin1String(kKeyFilePrefix) + QLatin1String("XXXXXX")));
    // The file is removed by hand, below or in releaseKeyFile, since by the time the object goes
    // its name may be gone already.
    file->setAutoRemove(false);
    if (!file->open()) {
        *failure = Failure::of(FailureKind::KeyUnusable, QStringLiteral("cannot make a file for the key %1: %2").arg(key.name, file->errorString()));
        return QString();
    }
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QString path = file->fileName();
    const QString byDescriptor = QStringLiteral("/proc/self/fd/%1").arg(file->handle());
    // The order matters: the name is removed only when the /proc entry exists, and if the removal
    // fails the path stays the file's name. A path under /proc/self works only inside this process
    // and only while the file is open.
    if (file->handle() >= 0 && QFileInfo(byDescriptor).exists() && QFile::remove(path))
        path = byDescriptor;
    // The reader opens the path by itself and does not see Qt's write buffer, so the bytes are
    // flushed before the path is handed out.
    if (file->write(bytes) != bytes.size() || !file->flush()) {
        *failure = Failure::of(FailureKind::KeyUnusable, QStringLiteral("cannot write a file for the key %1: %2").arg(key.name, file->errorString()));
        file->close();
        // Equal only when the file still has its name; an unnamed one is gone once it is closed.
        if (path == file->fileName())
            QFile::remove(path);
        return QString();
    }
    // Moving the object into the map keeps its descriptor open. If it were destroyed here, a path
    // under /proc would lead nowhere.
    m_keyFiles[path] = std::move(file);
    return path;
}

// Ends the life of a file made by attemptKeyFile. A path that is unknown or was released before is
// ignored, so a second call does no harm.
void SqlStore::releaseKeyFile(const QString &path)
{
    const auto held = m_keyFiles.find(path);
    if (held == m_keyFiles.end())
        return;
    const QString name = held->second->fileName();
    // For a file without a name, closing it is what gives up its bytes.
    held->second->close();
    if (path == name) // not removed when it was made
        QFile::remove(name);
    m_keyFiles.erase(held);
}

// Clears away key files that still had a name when their station was killed. Links are skipped,
// because isWritable() would speak of the file a link points to and not of the link.
void removeStaleKeyFiles()
{
    const QDir folder(QDir::tempPath());
    const QFileInfoList stale = folder.entryInfoList({QLatin1String(kKeyFilePrefix) + QLatin1Char('*')},
                                                     QDir::Files | QDir::Hidden | QDir::System);
    // Another user's (one this user cannot write) is left alone.
    for (const QFileInfo &file : stale)
        if (!file.isSymLink() && file.isWritable())
            QFile::remove(file.absoluteFilePath());
}

// Moves a claimed key to used or failed, its last state after a burn. Only the claim's own serial
// number can do so, and a repeat with the same result counts as success, so a caller may send it
// again.
bool SqlStore::attemptSettleKey(const BoundKey &key, bool used, Failure *failure)
{
    SqlTransaction transaction(m_db, failure);
    if (!transaction)
        return false;
    QSqlQuery q(m_db.database());
    const QString to = used ? QStringLiteral("used") : QStringLiteral("failed");
    // The state is part of the condition, so a key already settled is not settled anew and keeps
    // its first settled_at.
    if (!run(q, QStringLiteral("UPDATE hdcp_keys SET state = ?, settled_at = ? WHERE sha256 = ? AND serial = ? AND "
                               "state = 'claimed'"),
             {to, nowText(), key.sha256, key.serial})) {
        *failure = m_db.failed(QStringLiteral("settle the key %1").arg(key.name), q);
        return false;
    }
    if (q.numRowsAffected() != 1) {
        // Settled the same way already (a repeated call) is done; anything
        // else is a key this unit does not hold.
        if (!run(q, QStringLiteral("SELECT state, serial FROM hdcp_keys WHERE sha256 = ?"), {key.sha256}) ||
            !q.next() || Row(q)["state"].toString() != to || Row(q)["serial"].toString() != key.serial) {
            *failure = Failure::of(FailureKind::KeyUnusable, QStringLiteral("the key %1 is not claimed for %2 in the store %3").arg(key.name, key.serial, name()));
            return false;
        }
    }
    q.finish();
    return transaction.commit(failure) ||
           committedAfterAll(failure, QStringLiteral("SELECT 1 FROM hdcp_keys WHERE sha256 = ? AND serial = ? AND state = ?"),
                             {key.sha256, key.serial, to});
}

// Lists the keys still claimed, oldest claim first: those whose burn was never reported as done or
// failed, as when a station stopped halfway.
std::optional<std::vector<BoundKey>> SqlStore::attemptUnconfirmedKeys(Failure *failure)
{
    if (!m_db.open(failure))
        return std::nullopt;
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT %1 FROM hdcp_keys WHERE state = 'claimed' ORDER BY claimed_at, id")
                    .arg(keyColumns(m_db.dialect())),
             {})) {
        *failure = m_db.failed(QStringLiteral("list the claimed keys"), q);
        return std::nullopt;
    }
    std::vector<BoundKey> keys;
    const Row row(q);
    while (q.next())
        keys.push_back(keyFromRow(row));
    return keys;
}

// Imports all the keys or none. It is not run through again(), so a lost connection is reported as
// it is. After a COMMIT whose outcome is unknown, running the import again tells: if it went
// through, the keys are refused as already in the store.
KeyImport SqlStore::importKeys(const std::vector<KeyFileBytes> &keys)
{
    KeyImport result;
    if (isHeadquarters()) {
        result.failure = keysAtPlantOnly(QStringLiteral("imports keys"));
        return result;
    }
    std::map<QString, QString> seen; // sha256 -> first file's name
    std::vector<QString> hashes;
    for (const KeyFileBytes &key : keys) {
        const QString hash = sha256Hex(key.bytes);
        hashes.push_back(hash);
        // The first file with a given hash keeps its place, and each later one is named as its
        // duplicate.
        const auto [it, inserted] = seen.emplace(hash, key.name);
        if (!inserted)
            result.duplicates << QStringLiteral("%1 is the same key as %2")
                                     .arg(keyShownName(key.name, hash), keyShownName(it->second, hash));
    }
    // The look for known keys and the inserts share one transaction, so a refusal or a failure
    // halfway leaves nothing imported.
    SqlTransaction transaction(m_db, &result.failure);
    if (!transaction)
        return result;
    QSqlQuery q(m_db.database());
    // Goes through all the keys without stopping at the first known one, so that one run names
    // every duplicate.
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!run(q, QStringLiteral("SELECT name, state FROM hdcp_keys WHERE sha256 = ?"), {hashes[i]})) {
            result.failure = m_db.failed(QStringLiteral("read its keys"), q);
            return result;
        }
        if (q.next()) {
            const Row row(q);
            result.duplicates << QStringLiteral("%1 is already in the store as %2 (%3)")
                                     .arg(keyShownName(keys[i].name, hashes[i]), shownText(row["name"].toString()),
                                          row["state"].toString());
        }
    }
    // One duplicate, among the files or in the store, refuses the whole import. This is an outcome
    // of its own and leaves result.failure unset.
    if (!result.duplicates.isEmpty()) {
        result.outcome = KeyImport::Refused;
        return result;
    }
    const QString at = nowText();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!run(q, QStringLiteral("INSERT INTO hdcp_keys (name, sha256, bytes, imported_at) VALUES (?, ?, ?, ?)"),
                 {keys[i].name, hashes[i], keys[i].bytes, at})) {
            result.failure = m_db.failed(QStringLiteral("import %1").arg(keys[i].name), q);
            return result;
        }
    }
    if (!transaction.commit(&result.failure))
        return result;
    result.outcome = KeyImport::Imported;
    result.count = int(keys.size());
    return result;
}

// Only hashes the store knows are in the result; one that is missing there was not found. Of each
// key just the name, hash and state are filled in.
std::optional<std::map<QString, BoundKey>> SqlStore::keysWithSha256(const std::vector<QString> &sha256s,
                                                                    Failure *failure)
{
    if (!m_db.open(failure))
        return std::nullopt;
    std::map<QString, BoundKey> found;
    QSqlQuery q(m_db.database());
    for (const QString &sha256 : sha256s) {
        if (!run(q, QStringLiteral("SELECT name, state FROM hdcp_keys WHERE sha256 = ?"), {sha256})) {
            *failure = m_db.failed(QStringLiteral("read its keys"), q);
            return std::nullopt;
        }
        if (q.next()) {
            const Row row(q);
            BoundKey key;
            key.name = row["name"].toString();
            key.sha256 = sha256;
            key.state = stateOf(row["state"].toString());
            found.emplace(sha256, key);
        }
    }
    return found;
}

// Gives the unit number in the station's last record, or 0 when there is no record or it holds no
// usable number. The last record is the one with the highest id, so it goes by the order of
// writing and not by the runs' start times.
std::optional<int> SqlStore::lastUnit(const QString &station, Failure *failure)
{
    if (!m_db.open(failure))
        return std::nullopt;
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT record FROM units WHERE station = ? ORDER BY id DESC LIMIT 1"), {station})) {
        *failure = m_db.failed(QStringLiteral("read the last unit of %1").arg(station), q);
        return std::nullopt;
    }
    if (!q.next())
        return 0;
    return std::max(0, QJsonDocument::fromJson(q.value(0).toString().toUtf8()).object().value(QLatin1String("unit")).toInt());
}

// ---- Keys taken out of the books ----------------------------------------------

namespace {

// The two lists go by the same index and must be equally long. A retired key's state is 'failed',
// so its retired word, scrapped or voided, is shown instead as the one that says more.
QString keysText(const std::vector<BoundKey> &keys, const std::vector<QString> &retired)
{
    QStringList texts;
    for (std::size_t i = 0; i < keys.size(); ++i)
        texts << QStringLiteral("%1, %2").arg(keyShownName(keys[i].name, keys[i].sha256),
                                              retired[i].isEmpty() ? keyStateName(keys[i].state) : retired[i]);
    return texts.join(QStringLiteral("; "));
}

} // namespace

// Takes the claimed or used key of a serial number out of use, recording why and by whom. The key
// returned still carries the state it had before, which tells the caller what was scrapped.
std::optional<BoundKey> SqlStore::scrapKeyOf(const QString &serial, const QString &why, const QString &who,
                                             Failure *failure)
{
    if (isHeadquarters()) {
        *failure = keysAtPlantOnly(QStringLiteral("takes keys out of the pool"));
        return std::nullopt;
    }
    SqlTransaction transaction(m_db, failure);
    if (!transaction)
        return std::nullopt;
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT %1, retired FROM hdcp_keys WHERE serial = ? ORDER BY id").arg(keyColumns(m_db.dialect())),
             {serial})) {
        *failure = m_db.failed(QStringLiteral("read the keys of %1").arg(serial), q);
        return std::nullopt;
    }
    std::vector<BoundKey> keys;
    std::vector<QString> retired;
    const Row row(q);
    while (q.next()) {
        keys.push_back(keyFromRow(row));
        retired.push_back(row["retired"].toString());
    }
    // Failed keys may be bound to the same serial number from earlier burns, so they are passed
    // over; the lowest id among the claimed and used ones is taken.
    const auto bound = std::find_if(keys.begin(), keys.end(), [](const BoundKey &k) {
        return k.state == KeyState::Claimed || k.state == KeyState::Used;
    });
    if (keys.empty()) {
        *failure = Failure::of(FailureKind::KeyNotFound, QStringLiteral("no key of the store %1 is bound to %2; nothing "
                                                                        "was changed")
                                                             .arg(name(), shownText(serial)));
        return std::nullopt;
    }
    // Keys are bound to the serial number, but all of them are out of use already. This is kept
    // apart from finding none, so that the message can list them with their states.
    if (bound == keys.end()) {
        *failure = Failure::of(FailureKind::KeyWrongState,
                               QStringLiteral("no key bound to %1 is claimed or used (%2): none is given to a unit "
                                              "again; nothing was changed")
                                   .arg(shownText(serial), keysText(keys, retired)));
        return std::nullopt;
    }
    const BoundKey key = *bound;
    // The state just read is part of the condition. If the key was settled or scrapped in between,
    // no row matches and the change is refused below.
    if (!run(q, QStringLiteral("UPDATE hdcp_keys SET state = 'failed', retired = 'scrapped', retired_why = ?, "
                               "retired_by = ?, retired_at = ? WHERE sha256 = ? AND serial = ? AND state = ?"),
             {why, who, nowText(), key.sha256, serial, keyStateName(key.state)})) {
        *failure = m_db.failed(QStringLiteral("scrap the key %1").arg(keyShownName(key.name, key.sha256)), q);
        return std::nullopt;
    }
    if (q.numRowsAffected() != 1) {
        *failure = Failure::of(FailureKind::KeyWrongState,
                               QStringLiteral("the key %1 bound to %2 changed while it was scrapped; nothing was changed")
                                   .arg(keyShownName(key.name, key.sha256), shownText(serial)));
        return std::nullopt;
    }
    q.finish();
    // The retired word alone is enough here, since it is written together with the new state.
    if (!transaction.commit(failure) &&
        !committedAfterAll(failure, QStringLiteral("SELECT 1 FROM hdcp_keys WHERE sha256 = ? AND retired = 'scrapped'"),
                           {key.sha256}))
        return std::nullopt;
    return key;
}

// The counterpart of scrapKeyOf for a key no unit has: it is named by its hash and must be free.
// With the state set to 'failed' the key is out of attemptClaimKey's reach, as that selects free
// ones only. The hash must be in lower case, as it is stored.
std::optional<BoundKey> SqlStore::voidKey(const QString &sha256, const QString &why, const QString &who, Failure *failure)
{
    if (isHeadquarters()) {
        *failure = keysAtPlantOnly(QStringLiteral("takes keys out of the pool"));
        return std::nullopt;
    }
    SqlTransaction transaction(m_db, failure);
    if (!transaction)
        return std::nullopt;
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT %1, retired FROM hdcp_keys WHERE sha256 = ?").arg(keyColumns(m_db.dialect())),
             {sha256})) {
        *failure = m_db.failed(QStringLiteral("read its keys"), q);
        return std::nullopt;
    }
    if (!q.next()) {
        *failure = Failure::of(FailureKind::KeyNotFound, QStringLiteral("the store %1 has no key of SHA-256 %2; nothing "
                                                                        "was changed")
                                                             .arg(name(), sha256));
        return std::nullopt;
    }
    const Row row(q);
    const BoundKey key = keyFromRow(row);
    // Read before the query runs the UPDATE, because the Row depends on the query's current
    // record.
    const QString retired = row["retired"].toString();
    if (key.state != KeyState::Free) {
        // For a retired key this says scrapped or voided, where the state would only say failed.
        const QString state = retired.isEmpty() ? QString(keyStateName(key.state)) : retired;
        *failure = Failure::of(FailureKind::KeyWrongState,
                               QStringLiteral("the key %1 is %2%3, not free: only a free key is voided%4; nothing was "
                                              "changed")
                                   .arg(keyShownName(key.name, key.sha256), state,
                                        key.serial.isEmpty() ? QString() : QStringLiteral(" for ") + shownText(key.serial),
                                        key.state == KeyState::Claimed || key.state == KeyState::Used
                                            ? QStringLiteral(" (a unit's key is scrapped by its serial number)")
                                            : QString()));
        return std::nullopt;
    }
    // A station claiming it at this moment: one of the two finds it free.
    if (!run(q, QStringLiteral("UPDATE hdcp_keys SET state = 'failed', retired = 'voided', retired_why = ?, "
                               "retired_by = ?, retired_at = ? WHERE sha256 = ? AND state = 'free'"),
             {why, who, nowText(), sha256})) {
        *failure = m_db.failed(QStringLiteral("void the key %1").arg(keyShownName(key.name, key.sha256)), q);
        return std::nullopt;
    }
    if (q.numRowsAffected() != 1) {
        *failure = Failure::of(FailureKind::KeyWrongState,
                               QStringLiteral("the key %1 was claimed while it was voided; nothing was changed")
                                   .arg(keyShownName(key.name, key.sha256)));
        return std::nullopt;
    }
    q.finish();
    if (!transaction.commit(failure) &&
        !committedAfterAll(failure, QStringLiteral("SELECT 1 FROM hdcp_keys WHERE sha256 = ? AND retired = 'voided'"),
                           {sha256}))
        return std::nullopt;
    return key;
}

// Sets only the counts it finds rows for. A kind with no keys leaves its field as the caller
// passed it, so the fields must start at zero.
bool SqlStore::countRetiredKeys(KeyCounts *counts, Failure *failure)
{
    if (!m_db.open(failure))
        return false;
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT retired, COUNT(*) AS count FROM hdcp_keys WHERE retired IS NOT NULL GROUP BY retired"),
             {})) {
        *failure = m_db.failed(QStringLiteral("count its scrapped and voided keys"), q);
        return false;
    }
    const Row row(q);
    while (q.next()) {
        const QString retired = row["retired"].toString();
        (retired == QLatin1String("scrapped") ? counts->scrapped : counts->voided) = row["count"].toLongLong();
    }
    return true;
}

// ---- Unit runs --------------------------------------------------------------

namespace {

// An empty text is stored as NULL, so a query can tell a unit without a serial number by IS NULL.
// The null carries a type, as the driver may need one to bind it.
QVariant textOrNull(const QString &text)
{
    return text.isEmpty() ? QVariant(QVariant::String) : QVariant(text);
}

// Only a missing number becomes NULL; a 0 is stored as 0.
QVariant numberOrNull(const std::optional<double> &number)
{
    return number ? QVariant(*number) : QVariant(QVariant::Double);
}

// A measurement's value or expected value: a number, or its text.
QString valueText(const QJsonValue &value)
{
    // 17 significant digits bring any double back exactly when read again, so 0.1 is written as
    // 0.10000000000000001. A value that is neither number nor text gives an empty text, which
    // textOrNull turns into NULL.
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    return value.isString() ? value.toString() : QString();
}

} // namespace

// Readies the store for a station: it refuses a headquarters store, then marks the station as
// present so that a migration can see it. In an SQLite file the mark is the shared file lock, on
// PostgreSQL a shared advisory lock of the session.
Failure SqlStore::stationStarts(const QString &station)
{
    {
        Failure failure;
        const std::optional<StoreIdentity> own = identity(&failure);
        if (!own)
            return failure;
        if (own->role == StoreRole::Headquarters)
            return Failure::of(FailureKind::StoreWrongRole, QStringLiteral("a headquarters store runs no station"));
    }
    if (m_db.dialect().isFile) {
        // A repeated call must not count a second hold, because the destructor gives back only
        // one.
        if (m_holdsStationLock)
            return Failure::none();
        QString why;
        m_holdsStationLock = holdStationLockShared(m_db.target().database, &why);
        return m_holdsStationLock ? Failure::none()
                                  : Failure::of(FailureKind::StoreUnreachable,
                                                QStringLiteral("the store %1 cannot be held for this station: %2").arg(name(), why));
    }
    // The lock is shared, so stations do not block one another. Its second key is a hash of the
    // schema's name, which keeps stores in different schemas of one database apart. The name is
    // cut to 63 characters, as PostgreSQL by default keeps no more than 63 bytes of it.
    Failure failure;
    // Held on every connection the station opens from now on: store
    // migrate sees the lock and names the station by its session's name.
    if (!m_db.holdInSession(QStringLiteral("SELECT set_config('application_name', ?, false)"),
                            {QStringLiteral("uvccap station %1").arg(station).left(63)}, &failure) ||
        !m_db.holdInSession(QStringLiteral("SELECT pg_advisory_lock_shared(?, hashtext(current_schema()))"),
                            {kStationLockClass}, &failure))
        return failure;
    // A partitioned table refuses a row that none of its partitions takes, so this is done before
    // the station's first unit is recorded.
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT ensure_unit_partitions(now())"), {}))
        return m_db.failed(QStringLiteral("make this month's partitions of its units"), q);
    return Failure::none();
}

// Books one run in one transaction: it looks for the same record, decides whether the run is a
// retest, inserts it with its steps and measurements, and last marks later runs of the unit. If
// any part fails, none of it is kept.
bool SqlStore::attemptRecordUnit(const UnitRecord &record, Failure *failure)
{
    SqlTransaction transaction(m_db, failure);
    if (!transaction)
        return false;
    QSqlQuery q(m_db.database());
    // A record without a readable start time is booked at the present moment, because runs are
    // ordered and compared by started_at.
    QDateTime time = QDateTime::fromString(record.time, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::currentDateTimeUtc();
    const QString host = record.host.isEmpty() ? QSysInfo::machineHostName() : record.host;
    // Every start time is written in UTC and in one format, so that runs from stations in
    // different time zones compare rightly: 10:00:00.000+02:00 becomes 08:00:00.000Z.
    const QString timeText = time.toUTC().toString(Qt::ISODateWithMs);
    // QJsonObject keeps its keys sorted, so equal records give equal text. The search for a record
    // sent twice rests on that.
    const QString recordText = QString::fromUtf8(QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact));
    // A run is its record, to the letter (its start time, host, unit number,
    // steps and their durations): one sent again (kept while the store was
    // down, or after a lost COMMIT reply) is there once.
    if (!run(q, QStringLiteral("SELECT 1 FROM units WHERE started_at = ? AND host = ? AND record = ?"),
             {timeText, host, recordText})) {
        *failure = m_db.failed(QStringLiteral("record the unit"), q);
        return false;
    }
    // The run is there already, so this is a success; the transaction has written nothing.
    if (q.next())
        return true;
    // The order matters. isRetest looks for runs that started at or before this one, so after
    // insertUnit it would find the run itself and call every unit with a serial number a retest.
    const std::optional<bool> retest = isRetest(timeText, record.serialBefore, record.serial, failure);
    if (!retest || !insertUnit(record, timeText, host, *retest, recordText, failure) ||
        !markLaterRunsRetests(timeText, record.serialBefore, record.serial, failure))
        return false;
    return transaction.commit(failure) ||
           committedAfterAll(failure, QStringLiteral("SELECT 1 FROM units WHERE started_at = ? AND host = ? AND record = ?"),
                             {timeText, host, recordText});
}

std::optional<bool> SqlStore::isRetest(const QString &timeText, const QString &serialBefore, const QString &serial,
                                       Failure *failure)
{
    // The same unit: a run before it that came or left with either of its
    // serial numbers.
    QStringList serials;
    // In the braces `serial` is still the parameter; the loop's variable of the same name begins
    // only in the body.
    for (const QString &serial : {serialBefore, serial})
        if (!serial.isEmpty())
            serials << serial;
    // A run without any serial number cannot be tied to an earlier one and counts as a first run.
    if (serials.isEmpty())
        return false;
    // With a single serial number a and b are the same, so one statement serves both cases.
    const QString a = serials.first(), b = serials.last();
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT 1 FROM units WHERE started_at <= ? AND (serial IN (?, ?) OR serial_before IN (?, ?)) "
                               "LIMIT 1"),
             {timeText, a, b, a, b})) {
        *failure = m_db.failed(QStringLiteral("find the unit's earlier runs"), q);
        return std::nullopt;
    }
    return q.next();
}

// Puts the retest marks right when runs arrive out of order. If the run of 10:00 was booked first
// and that of 9:00 follows, isRetest finds nothing before 9:00, and this marks the run of 10:00.
// It compares with > and so leaves the run just inserted alone.
bool SqlStore::markLaterRunsRetests(const QString &timeText, const QString &serialBefore, const QString &serial,
                                    Failure *failure)
{
    // A run kept while the store was down arrives after later runs of its
    // unit: those are its retests.
    QStringList serials;
    for (const QString &s : {serialBefore, serial})
        if (!s.isEmpty())
            serials << s;
    if (serials.isEmpty())
        return true;
    const QString a = serials.first(), b = serials.last();
    QSqlQuery q(m_db.database());
    // NOT retest limits the update to rows that change.
    if (!run(q, QStringLiteral("UPDATE units SET retest = ? WHERE started_at > ? AND NOT retest AND "
                               "(serial IN (?, ?) OR serial_before IN (?, ?))"),
             {true, timeText, a, b, a, b})) {
        *failure = m_db.failed(QStringLiteral("mark the unit's later runs as retests"), q);
        return false;
    }
    return true;
}

// Writes the units row and the rows that hang on it, inside the caller's transaction. With keptId
// the row takes that id instead of a new one and no steps are written, while the measurements are
// written either way.
bool SqlStore::insertUnit(const UnitRecord &record, const QString &timeText, const QString &host, bool retest,
                          const QString &recordText, Failure *failure, std::optional<qint64> keptId)
{
    QSqlQuery q(m_db.database());
    const QDateTime started = QDateTime::fromString(timeText, Qt::ISODateWithMs);
    // The duration is rounded to whole milliseconds: 1499.6 ms after 08:00:00.000Z ends at
    // 08:00:01.500Z. The exact duration is stored in duration_ms.
    const QString ended = started.addMSecs(qint64(std::llround(record.durationMs))).toUTC().toString(Qt::ISODateWithMs);
    const QVariant noText(QVariant::String);
    QVariantList values;
    // The id leads the values because the statement below puts its column first; the two must go
    // together.
    if (keptId)
        values << *keptId;
    // These must stay in the order of the columns below. A station without a name is booked under
    // its host, and a run that passed gets NULL for failed step, failure kind and error, whatever
    // the record holds there.
    values << QVariantList{timeText, ended, record.station.isEmpty() ? host : record.station, host, textOrNull(record.model),
              record.simulated ? QVariant(*record.simulated) : QVariant(QVariant::Bool), textOrNull(record.serialBefore),
              textOrNull(record.serial), record.scan ? textOrNull(record.scan->second) : noText, retest,
              record.passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"),
              record.passed ? noText : QVariant(record.failedStep),
              record.passed || !record.failure.failed() ? noText : QVariant(QString(unitFailureKindName(record.failure.kind))),
              record.passed ? noText : QVariant(record.error), record.durationMs, recordText};
    if (!run(q, QStringLiteral("INSERT INTO units (%1started_at, ended_at, station, host, model, simulated, serial_before, "
                               "serial, board, retest, result, failed_step, failure_kind, error, duration_ms, record) "
                               "VALUES (%2?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id")
                    .arg(keptId ? QStringLiteral("id, ") : QString(), keptId ? QStringLiteral("?, ") : QString()),
             values) ||
        !q.next()) {
        *failure = m_db.failed(QStringLiteral("record the unit"), q);
        return false;
    }
    // The id the database chose, or keptId; the step and measurement rows refer to it.
    const qint64 id = Row(q)["id"].toLongLong();
    q.finish();
    // The position counts from 0 and keeps the order of the steps, since rows in a table have none
    // of their own.
    for (std::size_t i = 0; !keptId && i < record.steps.size(); ++i) {
        const StepRecord &step = record.steps[i];
        if (!run(q, QStringLiteral("INSERT INTO unit_steps (unit_id, started_at, position, step, outcome, duration_ms, text) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                 {id, timeText, int(i), step.step, QString(stepOutcomeName(step.outcome)), step.durationMs,
                  textOrNull(step.text)})) {
            *failure = m_db.failed(QStringLiteral("record the unit's steps"), q);
            return false;
        }
    }
    // A record may carry no measurements at all, which is not the same as an empty list but writes
    // as many rows: none.
    if (record.measurements) {
        for (std::size_t i = 0; i < record.measurements->size(); ++i) {
            const Measurement &m = (*record.measurements)[i];
            // A number in `value`; a text in `value_text`; neither when it
            // could not be read.
            if (!run(q, QStringLiteral("INSERT INTO unit_measurements (unit_id, started_at, position, name, value, "
                                       "value_text, low, high, expected, outcome) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                     {id, timeText, int(i), m.name, m.value.isDouble() ? QVariant(m.value.toDouble()) : QVariant(QVariant::Double),
                      m.value.isString() ? QVariant(m.value.toString()) : noText, numberOrNull(m.low), numberOrNull(m.high),
                      textOrNull(valueText(m.expected)), m.passed ? QStringLiteral("pass") : QStringLiteral("fail")})) {
                *failure = m_db.failed(QStringLiteral("record the unit's measurements"), q);
                return false;
            }
        }
    }
    q.finish();
    return true;
}

// ---- Boards -------------------------------------------------------------------

std::optional<QString> SqlStore::attemptBoardOf(const QString &serialNumber, Failure *failure)
{
    if (!m_db.open(failure))
        return std::nullopt;
    QSqlQuery q(m_db.database());
    if (!run(q, QStringLiteral("SELECT board FROM unit_boards WHERE serial = ?"), {serialNumber})) {
        *failure = m_db.failed(QStringLiteral("read the board of %1").arg(serialNumber), q);
        return std::nullopt;
    }
    // An empty text says that the unit has no board bound, while nullopt above says that the store
    // could not be asked.
    return q.next() ? Row(q)["board"].toString() : QString();
}

// True means that the serial number has a board now, not that it is this one: if another was bound
// before, that one stays and boardOf tells which. For the same reason the check after a lost
// COMMIT asks for the serial number alone.
bool SqlStore::attemptBindBoard(const QString &serialNumber, const QString &board, Failure *failure)
{
    SqlTransaction transaction(m_db, failure);
    if (!transaction)
        return false;
    QSqlQuery q(m_db.database());
    // The first binding stays: a unit is the board it was first scanned as.
    if (!run(q, QStringLiteral("INSERT INTO unit_boards (serial, board, host, bound_at) VALUES (?, ?, ?, ?) "
                               "ON CONFLICT (serial) DO NOTHING"),
             {serialNumber, board, QSysInfo::machineHostName(), nowText()})) {
        *failure = m_db.failed(QStringLiteral("bind %1 to its board").arg(serialNumber), q);
        return false;
    }
    q.finish();
    return transaction.commit(failure) ||
           committedAfterAll(failure, QStringLiteral("SELECT 1 FROM unit_boards WHERE serial = ?"), {serialNumber});
}

// ---- A connection that went ---------------------------------------------------

bool SqlStore::committedAfterAll(Failure *failure, const QString &sql, const QVariantList &values)
{
    // Only a COMMIT without an answer leaves a doubt to settle. The caller's query must match just
    // what its own transaction wrote, because a row found makes the failure a success.
    if (failure->kind != FailureKind::StoreCommitUnknown)
        return false;
    // What the transaction wrote is read back on a new connection: there, or
    // not, it is never written twice.
    m_db.close();
    Failure reopened;
    // The doubt remains if the store cannot be asked. The failure stays StoreCommitUnknown, which
    // again() does not repeat, so nothing is written a second time by chance.
    if (!m_db.open(&reopened))
        return false;
    QSqlQuery q(m_db.database());
    if (!run(q, sql, values))
        return false;
    if (q.next()) {
        *failure = Failure::none();
        return true;
    }
    // It is certain now that nothing was written. This kind lets again() run the whole attempt
    // once more.
    failure->kind = FailureKind::StoreUnreachable;
    return false;
}

// Runs an attempt at most twice. The attempt returns something that tests false on failure, a bool
// or an optional, and must set the same *failure passed here, as its kind decides about the second
// run. The failure of the second run is the one reported.
template <typename Attempt> auto SqlStore::again(Failure *failure, Attempt attempt) -> decltype(attempt())
{
    auto result = attempt();
    // A connection found dead before anything was committed (a server
    // restarted since the last call): nothing changed, so once more on a new one.
    if (!result && failure->kind == FailureKind::StoreUnreachable) {
        // Closed first, so that the attempt's own open() makes a new connection instead of going
        // on with the dead one.
        m_db.close();
        *failure = Failure::none();
        result = attempt();
    }
    return result;
}

// A second run takes a new number. One the first run had already booked may stay unused.
std::optional<QString> SqlStore::allocateSerial(const SerialPlan &serial, Failure *failure)
{
    return again(failure, [&] { return attemptAllocateSerial(serial, failure); });
}

std::optional<SerialStatus> SqlStore::serialStatus(const SerialPlan &serial, const QString &serialNumber, Failure *failure)
{
    return again(failure, [&] { return attemptSerialStatus(serial, serialNumber, failure); });
}

// A repeat is right only because StoreUnreachable means that no claim was committed; otherwise one
// unit would use up two keys.
std::optional<BoundKey> SqlStore::claimKey(const QString &serialNumber, const QString &host, Failure *failure)
{
    return again(failure, [&] { return attemptClaimKey(serialNumber, host, failure); });
}

QString SqlStore::keyFile(const BoundKey &key, Failure *failure)
{
    // An empty path is the failure.
    const auto attempt = [&]() -> std::optional<QString> {
        // again() needs a result that tests false on failure, which a QString does not offer, so
        // an empty path becomes nullopt here and an empty path again on the way out.
        const QString path = attemptKeyFile(key, failure);
        return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    };
    return again(failure, attempt).value_or(QString());
}

bool SqlStore::settleKey(const BoundKey &key, bool used, Failure *failure)
{
    return again(failure, [&] { return attemptSettleKey(key, used, failure); });
}

std::optional<std::vector<BoundKey>> SqlStore::unconfirmedKeys(Failure *failure)
{
    return again(failure, [&] { return attemptUnconfirmedKeys(failure); });
}

// Sending the same record again is harmless, as attemptRecordUnit finds it and writes nothing.
bool SqlStore::recordUnit(const UnitRecord &record, Failure *failure)
{
    return again(failure, [&] { return attemptRecordUnit(record, failure); });
}

std::optional<QString> SqlStore::boardOf(const QString &serialNumber, Failure *failure)
{
    return again(failure, [&] { return attemptBoardOf(serialNumber, failure); });
}

bool SqlStore::bindBoard(const QString &serialNumber, const QString &board, Failure *failure)
{
    return again(failure, [&] { return attemptBindBoard(serialNumber, board, failure); });
}

} // namespace station
