// HDCP keys at rest, under the usual umask 022: the files that hold a key's
// bytes (an SQLite store and its journal, the simulated device's state and
// its temporary files, the file a burn reads) are their owner's only, an
// exposed store is refused, a link planted at the state's temporary name is
// not followed, and a station killed during a burn leaves no key behind.
#include "line_stores.h"

#include "simulator/sim_control.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using linestores::KeyCounts;
using linestores::Line;

namespace {

// The permission bits of `path` (not following a link), -1 when it is not there.
int modeOf(const QString &path)
{
    struct stat st;
    if (::lstat(path.toUtf8().constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

QString octal(int mode) { return mode < 0 ? QStringLiteral("missing") : QStringLiteral("0%1").arg(mode, 3, 8, QLatin1Char('0')); }

// The files under `folder` (and its subfolders) whose bytes hold `key`.
QStringList filesHolding(const QString &folder, const QByteArray &key)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (contents(path).contains(key))
            found << path;
    }
    return found;
}

// Whether process `pid` holds open a file in `folder` (with a name or
// without) whose bytes are `key` whole, or `folder` holds one by name: the
// file the burn reads is ready.
bool keyFileReady(qint64 pid, const QString &folder, const QByteArray &key)
{
    QStringList candidates;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QFileInfo &fd : QDir(fds).entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        if (fd.symLinkTarget().startsWith(folder + QLatin1Char('/')))
            candidates << fd.filePath();
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        candidates << QDir(folder).filePath(name);
    for (const QString &path : candidates)
        if (contents(path) == key)
            return true;
    return false;
}

enum class Exposed { StoreFile, GroupReadable, LeftJournal, LeftWal };
enum class Journal { Rollback, Wal };
enum class SimChange { NewFile, OldFileReplaced, KeyBurned };
enum class AfterKill { NothingLeft, NextStartRemovesStale };

} // namespace
Q_DECLARE_METATYPE(Exposed)
Q_DECLARE_METATYPE(Journal)
Q_DECLARE_METATYPE(SimChange)
Q_DECLARE_METATYPE(AfterKill)

class TestKeysAtRest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { m_pg.stop(); }
    void cleanup() { m_dir.reset(); }

    void storeFileIsOwnersOnly();
    void journalIsOwnersOnly_data();
    void journalIsOwnersOnly();
    void exposedStoreIsRefused_data();
    void exposedStoreIsRefused();
    void simulatorStateIsOwnersOnly_data();
    void simulatorStateIsOwnersOnly();
    void plantedLinkAtOldTemporaryNameIsNotFollowed();
    void killedBurnLeavesNoKey_data();
    void killedBurnLeavesNoKey();

private:
    // A line on `store` in a folder of its own; false (the case failed or
    // skipped) when it cannot be set up.
    bool setUpLine(const QString &store);
    QProcessEnvironment environment(const QString &latency = QStringLiteral("zero")) const
    {
        QProcessEnvironment env = unitEnvironment(m_dir->path(), latency);
        env.insert(QStringLiteral("TMPDIR"), tmp());
        return env;
    }
    QString tmp() const { return m_dir->filePath(QStringLiteral("tmp")); }
    Run simTool(const QStringList &args) const
    {
        return runProgram(binPath(QStringLiteral("uvccap-sim")), args, environment());
    }
    Run station() const
    {
        return m_line.uvccap({QStringLiteral("station"), m_line.planPath()}, environment());
    }
    QString dbPath() const { return m_line.path(QStringLiteral("line.db")); }
    KeyCounts keys() const { return m_line.keyCounts(); }

    QTemporaryDir m_samples;
    PostgresCluster m_pg;
    QString m_pgUnavailable;
    std::unique_ptr<QTemporaryDir> m_dir;
    Line m_line;
};

void TestKeysAtRest::initTestCase()
{
    // What a shell gives most users; the programs started inherit it.
    ::umask(022);
    QString why;
    QVERIFY2(linestores::prepareSuite(m_samples, &m_pg, &m_pgUnavailable, &why), qPrintable(why));
}

bool TestKeysAtRest::setUpLine(const QString &store)
{
    if (store == QLatin1String("postgresql") && !m_pgUnavailable.isEmpty()) {
        QTest::qSkip(qPrintable(m_pgUnavailable), __FILE__, __LINE__);
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>();
    if (!makeUnitFolder(*m_dir, {QStringLiteral("line"), QStringLiteral("tmp")})) {
        QTest::qFail("cannot make the test's folders", __FILE__, __LINE__);
        return false;
    }
    m_line = Line();
    QString why;
    if (!m_line.setUp(store, m_dir->filePath(QStringLiteral("line")), m_samples.path(), 3, &m_pg, &why)) {
        QTest::qFail(qPrintable(why), __FILE__, __LINE__);
        return false;
    }
    return true;
}

// ---- The SQLite store -------------------------------------------------------

void TestKeysAtRest::storeFileIsOwnersOnly()
{
    if (!setUpLine(QStringLiteral("sqlite")))
        return;
    QCOMPARE(octal(modeOf(dbPath())), octal(0600));
    // And the keys were imported into it: the file is the secret's.
    QCOMPARE(keys().text(), (KeyCounts{3, 0, 0, 0}).text());
}

void TestKeysAtRest::journalIsOwnersOnly_data()
{
    QTest::addColumn<Journal>("journal");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("rollback journal") << Journal::Rollback << QStringLiteral("-journal");
    QTest::newRow("write-ahead log") << Journal::Wal << QStringLiteral("-wal");
}

// SQLite's own files beside the store, caught while a transaction that
// writes a key's row holds them.
void TestKeysAtRest::journalIsOwnersOnly()
{
    QFETCH(Journal, journal);
    QFETCH(QString, suffix);
    if (!setUpLine(QStringLiteral("sqlite")))
        return;
    const QString connection = QStringLiteral("keys-at-rest");
    int mode = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(dbPath());
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        if (journal == Journal::Wal)
            QVERIFY2(q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && q.next() &&
                         q.value(0).toString() == QLatin1String("wal"),
                     qPrintable(q.lastError().text()));
        QVERIFY2(q.exec(QStringLiteral("BEGIN IMMEDIATE")), qPrintable(q.lastError().text()));
        QVERIFY2(q.exec(QStringLiteral("UPDATE hdcp_keys SET host = 'here'")), qPrintable(q.lastError().text()));
        mode = modeOf(dbPath() + suffix);
        q.exec(QStringLiteral("ROLLBACK"));
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    QCOMPARE(octal(mode), octal(0600));
}

void TestKeysAtRest::exposedStoreIsRefused_data()
{
    QTest::addColumn<Exposed>("exposed");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("mode");
    QTest::newRow("store file 0644") << Exposed::StoreFile << QStringLiteral("line.db") << 0644;
    QTest::newRow("store file 0640") << Exposed::GroupReadable << QStringLiteral("line.db") << 0640;
    QTest::newRow("journal left 0644") << Exposed::LeftJournal << QStringLiteral("line.db-journal") << 0644;
    QTest::newRow("write-ahead log left 0604") << Exposed::LeftWal << QStringLiteral("line.db-wal") << 0604;
}

// A store someone made readable (or one made before its files were kept
// private) is refused by every command that opens it, naming the file and
// the fix; the station touches no unit.
void TestKeysAtRest::exposedStoreIsRefused()
{
    QFETCH(Exposed, exposed);
    QFETCH(QString, file);
    QFETCH(int, mode);
    if (!setUpLine(QStringLiteral("sqlite")))
        return;
    const QString path = m_line.path(file);
    // What a station killed in a transaction leaves: rows of the store.
    if (exposed == Exposed::LeftJournal || exposed == Exposed::LeftWal)
        QVERIFY(putFile(path, m_line.key(1)));
    QCOMPARE(::chmod(path.toUtf8().constData(), mode_t(mode)), 0);

    const QByteArray named = QStringLiteral("other users can read %1 (chmod 600 %1)").arg(path).toUtf8();
    const Run status = m_line.uvccap({QStringLiteral("keys"), QStringLiteral("status"), m_line.storeText()}, environment());
    EXPECT_EXIT(status, 2);
    QVERIFY2(status.err.contains(named), qPrintable(status.describe(2)));
    const Run init = m_line.uvccap({QStringLiteral("store"), QStringLiteral("init"), m_line.storeText()}, environment());
    EXPECT_EXIT(init, 2);
    QVERIFY2(init.err.contains(named), qPrintable(init.describe(2)));
    const Run line = station();
    EXPECT_EXIT(line, 2);
    QVERIFY2(line.err.contains(named), qPrintable(line.describe(2)));
    QCOMPARE(linestores::shownValue(QString::fromUtf8(simTool({QStringLiteral("show")}).out), QStringLiteral("hdcp keys burned")),
             QStringLiteral("0"));

    // Made private again, the store works.
    QCOMPARE(::chmod(path.toUtf8().constData(), 0600), 0);
    const Run fixed = m_line.uvccap({QStringLiteral("keys"), QStringLiteral("status"), m_line.storeText()}, environment());
    EXPECT_EXIT(fixed, 0);
}

// ---- The simulated device's state file ---------------------------------------

void TestKeysAtRest::simulatorStateIsOwnersOnly_data()
{
    QTest::addColumn<SimChange>("change");
    QTest::newRow("a new state file") << SimChange::NewFile;
    QTest::newRow("an old 0644 file replaced") << SimChange::OldFileReplaced;
    QTest::newRow("a key burned") << SimChange::KeyBurned;
}

void TestKeysAtRest::simulatorStateIsOwnersOnly()
{
    QFETCH(SimChange, change);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(makeUnitFolder(*m_dir, {QStringLiteral("tmp")}));
    const QString state = m_dir->filePath(QStringLiteral("sim.state"));
    if (change == SimChange::OldFileReplaced) {
        const Run made = simTool({QStringLiteral("reset")});
        EXPECT_EXIT(made, 0);
        QCOMPARE(::chmod(state.toUtf8().constData(), 0644), 0);
    }
    if (change == SimChange::KeyBurned) {
        const QString key = m_samples.filePath(QStringLiteral("hdcp_key.bin"));
        const Run burn = runProgram(binPath(QStringLiteral("uvccap")), {QStringLiteral("hdcp-key"), key}, environment());
        EXPECT_EXIT(burn, 0);
        QVERIFY2(contents(state).contains(contents(key)), "the state keeps the key burned");
    } else {
        const Run set = simTool({QStringLiteral("family"), QStringLiteral("0x76")});
        EXPECT_EXIT(set, 0);
    }
    QCOMPARE(octal(modeOf(state)), octal(0600));
    // Its temporary files are gone once renamed: nothing else beside it.
    const QStringList beside = QDir(m_dir->path()).entryList({QStringLiteral("sim.state*")}, QDir::AllEntries | QDir::System);
    for (const QString &name : beside) {
        QVERIFY2(!name.contains(QLatin1String(".tmp.")), qPrintable(name));
        QVERIFY2(modeOf(m_dir->filePath(name)) == 0600, qPrintable(name + QLatin1Char(' ') + octal(modeOf(m_dir->filePath(name)))));
    }
}

// A link at the name the state's temporary file once had (`<state>.tmp.<pid>`)
// in a shared folder: a write of the state neither writes through it nor
// moves it over the state.
void TestKeysAtRest::plantedLinkAtOldTemporaryNameIsNotFollowed()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    const QString state = m_dir->filePath(QStringLiteral("shared/unit.state"));
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("shared"))));
    const QString victim = m_dir->filePath(QStringLiteral("someone-else.conf"));
    QVERIFY(putFile(victim, "not the simulator's\n"));
    const QString link = state + QStringLiteral(".tmp.") + QString::number(QCoreApplication::applicationPid());
    QCOMPARE(::symlink(victim.toUtf8().constData(), link.toUtf8().constData()), 0);

    // Back on the suite's own state file however the case ends.
    struct Reload {
        ~Reload() { sim::reloadState(); }
    } reload;
    ScopedVariable path("UVCCAP_SIM_STATE", state);
    QVERIFY(sim::reloadState());
    sim::setMcuFamily(0x76);
    const std::string error = sim::stateWriteError();

    QCOMPARE(contents(victim), QByteArray("not the simulator's\n"));
    QVERIFY2(QFileInfo(link).isSymLink(), "the planted link stays where it was");
    QVERIFY2(!QFileInfo(state).isSymLink() && QFileInfo(state).isFile(), error.c_str());
    QCOMPARE(error, std::string());
    QCOMPARE(octal(modeOf(state)), octal(0600));
}

// ---- A station killed during the burn ---------------------------------------

void TestKeysAtRest::killedBurnLeavesNoKey_data()
{
    QTest::addColumn<AfterKill>("after");
    QTest::addColumn<QString>("store");
    for (const QString &store : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        QTest::newRow(qPrintable(QStringLiteral("killed during the burn: no key left / %1").arg(store)))
            << AfterKill::NothingLeft << store;
        QTest::newRow(qPrintable(QStringLiteral("the next start removes a stale key file / %1").arg(store)))
            << AfterKill::NextStartRemovesStale << store;
    }
}

void TestKeysAtRest::killedBurnLeavesNoKey()
{
    QFETCH(AfterKill, after);
    QFETCH(QString, store);
    if (!setUpLine(store))
        return;
    const QByteArray key = m_line.key(1);
    if (after == AfterKill::NothingLeft) {
        QProcess killed;
        // The burn takes 300 ms at the realistic pace.
        killed.setProcessEnvironment(environment(QStringLiteral("realistic")));
        killed.start(binPath(QStringLiteral("uvccap")), {QStringLiteral("station"), m_line.planPath()});
        QVERIFY(killed.waitForStarted(30000));
        QByteArray err;
        QVERIFY2(QTest::qWaitFor([&] {
                     err += killed.readAllStandardError();
                     return keyFileReady(killed.processId(), tmp(), key) || killed.state() == QProcess::NotRunning;
                 }, 120000),
                 err.constData());
        QVERIFY2(killed.state() == QProcess::Running, err.constData());
        killed.kill();
        QVERIFY(killed.waitForFinished(30000));
        // Killed between the claim and its outcome.
        QCOMPARE(keys().text(), (KeyCounts{2, 1, 0, 0}).text());
        QCOMPARE(filesHolding(tmp(), key), QStringList());
        QCOMPARE(filesHolding(m_dir->filePath(QStringLiteral("run")), key), QStringList());
        return;
    }
    // What a station killed during a burn left before its key files lost
    // their names at once (or where the open file has no name of its own).
    const QString stale = QDir(tmp()).filePath(QStringLiteral("uvccap-key-Ab12Cd"));
    QVERIFY(putFile(stale, key));
    QCOMPARE(::chmod(stale.toUtf8().constData(), 0600), 0);
    const Run line = station();
    EXPECT_EXIT(line, 0);
    QCOMPARE(filesHolding(tmp(), key), QStringList());
    QCOMPARE(QDir(tmp()).entryList({QStringLiteral("uvccap-key-*")}, QDir::AllEntries | QDir::System), QStringList());
    // And the unit took its key through the file the station made.
    QCOMPARE(keys().text(), (KeyCounts{2, 0, 1, 0}).text());
    QCOMPARE(linestores::burnedKeys(QString::fromUtf8(simTool({QStringLiteral("show")}).out)),
             QStringList{linestores::sha256Hex(key)});
}

QTEST_GUILESS_MAIN(TestKeysAtRest)
#include "test_keys_at_rest.moc"
