#include "core/station/sql_connection.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#if defined(__unix__)
#include <dlfcn.h>
#endif

namespace station {

void prepareSqliteForParallelReads()
{
#if defined(__unix__)
    // The library Qt's SQLite driver links, looked up rather than linked:
    // only its set-up is wanted, before the driver first opens a file.
    void *library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!library)
        return;
    using Config = int (*)(int, ...);
    constexpr int kConfigMemoryStatus = 9; // SQLITE_CONFIG_MEMSTATUS
    if (const auto config = reinterpret_cast<Config>(dlsym(library, "sqlite3_config")))
        config(kConfigMemoryStatus, 0);
#endif
}


namespace {

// The store file and the files SQLite keeps beside it with its rows in them.
const char *const kSqliteCompanions[] = {"", "-journal", "-wal"};

// The first of the store's files with something in it that users other than
// its owner can read, or an empty text (an empty file holds no key). SQLite
// makes its journal with the mode of the store file.
QString exposedStoreFile(const QString &database)
{
#if defined(Q_OS_UNIX)
    for (const char *suffix : kSqliteCompanions) {
        const QFileInfo file(database + QLatin1String(suffix));
        if (file.exists() && file.size() > 0 && (file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)))
            return file.absoluteFilePath();
    }
#else
    Q_UNUSED(database)
#endif
    return QString();
}

// A new store file, empty and readable by its owner only before SQLite
// writes the first key into it, whatever the umask.
bool makePrivateFile(const QString &path, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *why = file.errorString();
        return false;
    }
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *why = file.errorString();
        file.remove();
        return false;
    }
    return true;
}

bool runHeld(QSqlQuery &q, const QString &sql, const QVariantList &values)
{
    if (!q.prepare(sql))
        return false;
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values[i]);
    return q.exec();
}

QString connectionName()
{
    static QAtomicInteger<quint64> next(0);
    return QStringLiteral("uvccap-store-%1").arg(next.fetchAndAddRelaxed(1));
}

FailureKind sqliteKindOf(const QSqlError &error)
{
    bool isNumber = false;
    const int code = error.nativeErrorCode().toInt(&isNumber);
    if (!isNumber)
        return error.type() == QSqlError::ConnectionError ? FailureKind::StoreUnreachable : FailureKind::StoreFailed;
    switch (code & 0xff) { // the primary result code
    case 5:  // SQLITE_BUSY
    case 6:  // SQLITE_LOCKED
        return FailureKind::StoreBusy;
    case 3:  // SQLITE_PERM
    case 8:  // SQLITE_READONLY
    case 23: // SQLITE_AUTH
        return FailureKind::StoreRefused;
    case 10: // SQLITE_IOERR
    case 14: // SQLITE_CANTOPEN
        return FailureKind::StoreUnreachable;
    default:
        return FailureKind::StoreFailed;
    }
}

FailureKind postgresKindOf(const QSqlError &error)
{
    const QString sqlstate = error.nativeErrorCode();
    // The server shutting down or starting, or the connection lost (the
    // driver gives no code for a connection that could not be made).
    static const QStringList gone{"57P01", "57P02", "57P03"};
    static const QStringList busy{"40001", "40P01", "55P03", "55006"}; // serialization, deadlock, lock wait
    if (sqlstate.startsWith(QLatin1String("08")) || gone.contains(sqlstate) ||
        (sqlstate.isEmpty() && error.type() == QSqlError::ConnectionError))
        return FailureKind::StoreUnreachable;
    if (sqlstate.startsWith(QLatin1String("28")) || sqlstate == QLatin1String("42501")) // authorization, privilege
        return FailureKind::StoreRefused;
    if (busy.contains(sqlstate))
        return FailureKind::StoreBusy;
    return FailureKind::StoreFailed;
}

SqlDialect makeSqlite()
{
    SqlDialect d;
    d.driver = QStringLiteral("QSQLITE");
    d.driverPackage = QStringLiteral("libqt5sql5-sqlite");
    d.isFile = true;
    // Every commit on the disk before it returns.
    d.sessionSetup = QStringList{QStringLiteral("PRAGMA synchronous=FULL"), QStringLiteral("PRAGMA foreign_keys=ON")};
    // The write lock at once, so that two stations never both read the same
    // free key or counter and then collide on writing it.
    d.begin = QStringLiteral("BEGIN IMMEDIATE");
    d.idColumn = QStringLiteral("INTEGER PRIMARY KEY");
    d.blobType = QStringLiteral("BLOB");
    d.realType = QStringLiteral("REAL");
    d.timeType = QStringLiteral("TEXT");
    d.timeAsText = QStringLiteral("%1");
    d.kindOf = sqliteKindOf;
    return d;
}

SqlDialect makePostgres()
{
    SqlDialect d;
    d.driver = QStringLiteral("QPSQL");
    d.driverPackage = QStringLiteral("libqt5sql5-psql");
    d.sessionSetup = QStringList{QStringLiteral("SET client_min_messages TO WARNING")};
    d.begin = QStringLiteral("BEGIN");
    d.retriesBeginOnNewConnection = true;
    d.idColumn = QStringLiteral("BIGSERIAL PRIMARY KEY");
    d.blobType = QStringLiteral("BYTEA");
    d.realType = QStringLiteral("DOUBLE PRECISION");
    d.timeType = QStringLiteral("TIMESTAMPTZ");
    d.timeAsText = QStringLiteral("to_char(%1 AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')");
    d.lockRows = QStringLiteral(" FOR UPDATE");
    d.lockRowsSkipLocked = QStringLiteral(" FOR UPDATE SKIP LOCKED");
    d.commitsAsynchronously = true;
    d.hasRoles = true;
    d.kindOf = postgresKindOf;
    return d;
}

} // namespace

const SqlDialect &sqliteDialect()
{
    static const SqlDialect dialect = makeSqlite();
    return dialect;
}

const SqlDialect &postgresDialect()
{
    static const SqlDialect dialect = makePostgres();
    return dialect;
}

QString queryError(const QSqlQuery &query)
{
    const QSqlError e = query.lastError();
    QString text = e.databaseText().trimmed();
    if (text.isEmpty())
        text = e.text().trimmed();
    return text.isEmpty() ? QStringLiteral("no reason given") : text;
}

// ---- The connection ---------------------------------------------------------

SqlConnection::SqlConnection(const SqlTarget &target, bool create)
    : m_target(target), m_create(create), m_name(connectionName())
{
    QSqlDatabase db = QSqlDatabase::addDatabase(dialect().driver, m_name);
    db.setDatabaseName(m_target.database);
    if (!m_target.host.isEmpty())
        db.setHostName(m_target.host);
    if (m_target.port > 0)
        db.setPort(m_target.port);
    if (!m_target.user.isEmpty())
        db.setUserName(m_target.user);
    db.setConnectOptions(m_target.connectOptions);
}

SqlConnection::~SqlConnection()
{
    close();
    QSqlDatabase::removeDatabase(m_name);
}

QSqlDatabase SqlConnection::database() const
{
    return QSqlDatabase::database(m_name, false);
}

void SqlConnection::close()
{
    QSqlDatabase db = database();
    db.close();
}

QString SqlConnection::failure(const QString &what, const QString &why) const
{
    return QStringLiteral("the store %1 failed to %2: %3").arg(m_target.shown, what, why);
}

Failure SqlConnection::failed(const QString &what, const QSqlQuery &query, const QString &noRow) const
{
    const QSqlError e = query.lastError();
    if (!e.isValid())
        return Failure::of(FailureKind::StoreFailed, failure(what, noRow));
    FailureKind kind = dialect().kindOf(e);
    // An error the server sent has its code; one without is the client's own,
    // and a connection that then cannot run the least statement has gone.
    // A driver that closed the connection on losing it has said so already.
    if (kind == FailureKind::StoreFailed && e.nativeErrorCode().isEmpty()) {
        QSqlQuery probe(database());
        if (!database().isOpen() || !probe.exec(QStringLiteral("SELECT 1")))
            kind = FailureKind::StoreUnreachable;
    }
    return Failure::of(kind, failure(what, queryError(query)));
}

bool SqlConnection::open(Failure *failure)
{
    QSqlDatabase db = database();
    if (db.isOpen())
        return true;
    if (dialect().isFile && !m_create && !QFileInfo(m_target.database).isFile()) {
        *failure = Failure::of(FailureKind::StoreMissing,
                               QStringLiteral("the store %1 does not exist (uvccap store init makes it)").arg(m_target.shown));
        return false;
    }
    if (dialect().isFile) {
        QString why;
        const QFileInfo file(m_target.database);
        if (m_create && !file.exists() && file.absoluteDir().exists() && !makePrivateFile(m_target.database, &why)) {
            *failure = Failure::of(FailureKind::StoreUnreachable,
                                   QStringLiteral("cannot make the store %1: %2").arg(m_target.shown, why));
            return false;
        }
        if (const QString exposed = exposedStoreFile(m_target.database); !exposed.isEmpty()) {
            *failure = Failure::of(FailureKind::StoreExposed,
                                   QStringLiteral("the store %1 holds HDCP keys, but other users can read %2 (chmod 600 %2)")
                                       .arg(m_target.shown, exposed));
            return false;
        }
    }
    if (!db.open()) {
        const QSqlError e = db.lastError();
        // libpq says it in several indented lines.
        const QString why = (e.databaseText().trimmed().isEmpty() ? e.text() : e.databaseText()).simplified();
        // libpq tells a refused login in words only, with no code: a
        // connection not made is unreachable unless its code says more.
        const FailureKind kind = dialect().kindOf(e);
        *failure = Failure::of(kind == FailureKind::StoreFailed ? FailureKind::StoreUnreachable : kind,
                               QStringLiteral("cannot reach the store %1: %2").arg(m_target.shown, why));
        return false;
    }
    QSqlQuery setup(db);
    for (const QString &sql : dialect().sessionSetup)
        setup.exec(sql);
    for (const auto &[sql, values] : m_held) {
        QSqlQuery q(db);
        if (!runHeld(q, sql, values)) {
            *failure = failed(QStringLiteral("set up its session"), q);
            db.close();
            return false;
        }
    }
    return true;
}

bool SqlConnection::holdInSession(const QString &sql, const QVariantList &values, Failure *failure)
{
    m_held.emplace_back(sql, values);
    if (!database().isOpen()) {
        if (open(failure))
            return true;
        m_held.pop_back();
        return false;
    }
    QSqlQuery q(database());
    if (!runHeld(q, sql, values)) {
        *failure = failed(QStringLiteral("set up its session"), q);
        m_held.pop_back();
        return false;
    }
    return true;
}

// ---- Its transactions -------------------------------------------------------

SqlTransaction::SqlTransaction(SqlConnection &connection, Failure *failure) : m_connection(connection)
{
    if (!m_connection.open(failure))
        return;
    const SqlDialect &dialect = m_connection.dialect();
    for (int attempt = 0;; ++attempt) {
        QSqlQuery q(m_connection.database());
        if (q.exec(dialect.begin)) {
            m_active = true;
            return;
        }
        // Nothing was done in it yet, so a new connection is safe to try.
        if (attempt == 0 && dialect.retriesBeginOnNewConnection) {
            m_connection.close();
            if (m_connection.open(failure))
                continue;
            return;
        }
        *failure = m_connection.failed(QStringLiteral("start a transaction"), q);
        return;
    }
}

SqlTransaction::~SqlTransaction()
{
    if (!m_active)
        return;
    QSqlQuery q(m_connection.database());
    q.exec(QStringLiteral("ROLLBACK"));
}

bool SqlTransaction::commit(Failure *failure)
{
    QSqlQuery q(m_connection.database());
    if (!q.exec(QStringLiteral("COMMIT"))) {
        *failure = m_connection.failed(QStringLiteral("commit"), q);
        // The connection went with the COMMIT sent: done or not, only the
        // store knows.
        if (failure->kind == FailureKind::StoreUnreachable)
            failure->kind = FailureKind::StoreCommitUnknown;
        return false;
    }
    m_active = false;
    return true;
}

} // namespace station
