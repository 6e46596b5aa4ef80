// The per-device lock between processes: this suite against lock_holder, a
// second process that takes the lock for the IDs on its command line. The
// rows that need another user or the system's own folders (/run/lock/uvccap
// and the rest) run in a run of this suite of their own, in a private mount
// namespace whose /run and /tmp are empty tmpfs, as root beside two users the
// suite makes (useradd) and removes (userdel) at its end.
#include "core/device/device_lock.h"
#include "core/device/models.h"
#include "file_fixtures.h"
#include "lock_holder_process.h"
#include "unit_environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(Q_OS_LINUX)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace {

// Builds the text that names a holder. It is compared character for character, on its own with
// DeviceLockResult::holder and after "busy " with a lock_holder answer. For example,
// busyText("lock_holder", 4711) gives "lock_holder (pid 4711)".
QString busyText(const QString &application, qint64 pid)
{
    return QStringLiteral("%1 (pid %2)").arg(application).arg(pid);
}

// The holder text this process leaves in a lock it holds.
QString ourHolderText()
{
    // The program name is spelled out rather than asked for, so a comparison pins the name as well
    // as the process id.
    return busyText(QStringLiteral("test_device_lock"), QCoreApplication::applicationPid());
}

// Gives a lock this process took back when the test ends, however it ends.
struct Release {
    // Filled by position as Release{vendor, product}. Declare it before asking for the lock: a
    // failed QVERIFY returns from the test function at once, and the destructor still runs then.
    quint32 vendorId;
    quint32 productId;
    // Runs whether or not the lock was obtained. releaseGivesOnlyOurOwnLockUp checks that such a
    // call leaves another process's lock alone.
    ~Release() { device::releaseDeviceLock(vendorId, productId); }
};

// Lets acquireDeviceLock go on without a lock for the scope, as --no-lock does.
struct WithoutLockAllowed {
    // The switch takes no IDs, so it counts for every device while it is on. The destructor sets
    // it to false rather than back to an earlier value, so these scopes must not be nested.
    WithoutLockAllowed() { device::allowRunningWithoutLock(true); }
    ~WithoutLockAllowed() { device::allowRunningWithoutLock(false); }
};

// Copies this process's environment and changes one variable in the copy, for a child process. A
// null value removes the variable, while an empty but non-null one sets it to the empty string.
QProcessEnvironment environmentWith(const QString &name, const QString &value)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (value.isNull())
        env.remove(name);
    else
        env.insert(name, value);
    return env;
}

// A write that takes fewer bytes than given counts as a failure, as does the -1 that write()
// returns on an error.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Returns a marker text when the file cannot be opened, so that a missing file is not mistaken for
// an empty one in a comparison.
QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<cannot be read>");
}

// IDs no device has, so no real program meets the rows in the system's folders.
constexpr quint32 kVendorId = 0xFFF0;
constexpr quint32 kProductId = 0x0D1C;
const QString kLockName = QStringLiteral("uvccap-FFF0-0D1C.lock");

// One of the suite's own users, made by the run outside the namespace.
struct TestUser {
    QString name;
    uint uid = 0;
    uint gid = 0;
};

// Set in the run inside the namespace: the mount namespace of the run that
// started it (which it must not be in), and the users ("name:uid:gid,...").
const char kNamespaceVariable[] = "UVCCAP_LOCK_TEST_OUTER_NAMESPACE";
const char kUsersVariable[] = "UVCCAP_LOCK_TEST_USERS";

// The mount namespace of a process ("mnt:[4026531841]"), this one's by
// default; empty where it cannot be read.
QString mountNamespace(const char *process = "self")
{
    char target[256] = {};
    const QByteArray link = QByteArray("/proc/") + process + "/ns/mnt";
    const ssize_t got = ::readlink(link.constData(), target, sizeof target - 1);
    return got > 0 ? QString::fromLocal8Bit(target, int(got)) : QString();
}

// The command that runs a program as `user`: only root can.
QStringList asUser(const TestUser &user)
{
    return {QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(user.uid),
            QStringLiteral("--regid=%1").arg(user.gid), QStringLiteral("--clear-groups"), QStringLiteral("--")};
}

// The environment of a run of root's (no user) or of `user`'s, with the
// system's lock folders: no UVCCAP_LOCK_DIR, the user's runtime folder.
QProcessEnvironment systemFolders(const TestUser *user = nullptr)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("UVCCAP_LOCK_DIR"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("HOME"), QStringLiteral("/"));
    if (user)
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("/run/user/%1").arg(user->uid));
    return env;
}

// `command` through sh, as root or as `user`; true when it exits 0.
bool shell(const TestUser *user, const QString &command, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList sh{QStringLiteral("sh"), QStringLiteral("-c"), command};
    const QStringList line = user ? asUser(*user) + sh : sh;
    process.start(line.first(), line.mid(1));
    const bool ended = process.waitForFinished(60000);
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// What a user who wants the device does to every lock file it can reach:
// removes it, or puts a file of its own in its place.
bool attackEveryLockFile(const TestUser &user)
{
    // The build tree kept under /tmp or /run (runInPrivateNamespace) holds
    // other suites' lock folders, none of this row's.
    const QString keep = qEnvironmentVariable("UVCCAP_TEST_KEEP");
    const QString prune = keep.isEmpty() ? QString() : QStringLiteral("-path '%1' -prune -o ").arg(keep);
    return shell(&user, QStringLiteral("for f in $(find /run /tmp %1-name 'uvccap-*.lock' -print 2>/dev/null); do "
                                       "rm -f \"$f\"; : > \"$f\"; done 2>/dev/null; true")
                            .arg(prune));
}

// lock_holder's answer when `holderPid`'s lock refuses it after an attack:
// busy, naming the holder, or, where the user emptied root's file (every
// user may write a name in it), the lock file.
bool busyAfterAttack(const QString &answer, qint64 holderPid)
{
    return answer == QStringLiteral("busy lock_holder (pid %1)").arg(holderPid) ||
           (answer.startsWith(QLatin1String("busy another process (lock file /run/")) &&
            answer.endsWith(kLockName + QLatin1Char(')')));
}

struct stat statOf(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        info.st_ino = 0;
    return info;
}

// uvccap's, on a simulated unit of the row's own.
QProcessEnvironment uvccapEnvironment()
{
    QProcessEnvironment env = systemFolders();
    env.insert(QStringLiteral("UVCCAP_SIM_STATE"), QStringLiteral("/tmp/sim.state"));
    env.insert(QStringLiteral("UVCCAP_SIM_LATENCY"), QStringLiteral("zero"));
    return env;
}

} // namespace

class TestDeviceLock : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void sameProcessTakesItsOwnLockAgain();
    void otherProcessIsRefusedAndNamesTheHolder();
    void weAreRefusedAndToldTheHolder();
    void lockIsFreeOnceTheHolderIsGone_data();
    void lockIsFreeOnceTheHolderIsGone();
    void releaseGivesOnlyOurOwnLockUp();
    void differentIdsDoNotCollide();
    void lockFileLivesInTheLockFolderWhateverTheSession();
    void leftoverLockFileIsTakenOver_data();
    void leftoverLockFileIsTakenOver();
    void noLockCanBeMade_data();
    void noLockCanBeMade();
    void chosenFolderOthersMayChangeIsRefused_data();
    void chosenFolderOthersMayChangeIsRefused();

    // In a private mount namespace, as root beside the suite's two users.
    void faultsOfAnotherUser_data();
    void faultsOfAnotherUser();
    void systemFoldersOfRootAndUsers_data();
    void systemFoldersOfRootAndUsers();

    void cleanupTestCase();

private:
    // Runs the current row in a run of this suite of its own in a private
    // mount namespace and takes its result; in that run, false.
    bool ranInPrivateNamespace();
    void runInPrivateNamespace();
    bool makeUsers(QString *why);
    bool inPrivateFolders(QString *why) const;

    QTemporaryDir m_lockFolder;
    std::unique_ptr<ScopedVariable> m_ownLockFolder;
    bool m_inNamespace = false;
    QList<TestUser> m_users;      // the attacker first, then another user
    QString m_noNamespace;        // why the namespace rows cannot run here
    bool m_madeUsers = false;     // by this run, so removed by it
};

// The row runs in a private namespace: outside, the row is that run's result.
#define IN_PRIVATE_NAMESPACE()                                                                                         \
    do {                                                                                                               \
        if (ranInPrivateNamespace())                                                                                   \
            return;                                                                                                    \
    } while (false)

void TestDeviceLock::initTestCase()
{
    QVERIFY(QFileInfo(binPath(QStringLiteral("lock_holder"))).isExecutable());
    m_inNamespace = qEnvironmentVariableIsSet(kNamespaceVariable);
    if (m_inNamespace) {
        for (const QString &entry : qEnvironmentVariable(kUsersVariable).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QStringList fields = entry.split(QLatin1Char(':'));
            QCOMPARE(fields.size(), 3);
            m_users << TestUser{fields[0], fields[1].toUInt(), fields[2].toUInt()};
        }
        QCOMPARE(m_users.size(), 2);
        QString why;
        QVERIFY2(inPrivateFolders(&why), qPrintable(why));
        return;
    }
    // CTest gives the suite a lock folder of its own; run by hand, make one.
    if (qEnvironmentVariableIsEmpty("UVCCAP_LOCK_DIR"))
        m_ownLockFolder = std::make_unique<ScopedVariable>("UVCCAP_LOCK_DIR", m_lockFolder.path());
    if (::geteuid() != 0) {
        m_noNamespace = QStringLiteral("needs root: the row runs as root beside users the suite makes, with /run and "
                                       "/tmp of its own in a private mount namespace");
        return;
    }
    QString why;
    if (QProcess::execute(QStringLiteral("unshare"),
                          {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                           QStringLiteral("true")}) != 0)
        m_noNamespace = QStringLiteral("unshare --mount is refused here (or missing): no private mount namespace");
    else if (QProcess::execute(QStringLiteral("setpriv"), {QStringLiteral("--version")}) != 0)
        m_noNamespace = QStringLiteral("setpriv is missing: no run as another user");
    else if (!makeUsers(&why))
        m_noNamespace = why;
}

void TestDeviceLock::cleanupTestCase()
{
    if (!m_madeUsers)
        return;
    // userdel refuses a user with a process left: a row that left one fails here.
    for (const TestUser &user : qAsConst(m_users))
        QVERIFY2(QProcess::execute(QStringLiteral("userdel"), {user.name}) == 0,
                 qPrintable(QStringLiteral("userdel %1 failed: a process of the user's is left?").arg(user.name)));
}

bool TestDeviceLock::makeUsers(QString *why)
{
    // Names of this run's own, which no account of the system has.
    for (const char *role : {"a", "b"}) {
        const QString name =
            QStringLiteral("uvclk%1%2").arg(QCoreApplication::applicationPid()).arg(QLatin1String(role));
        QProcess add;
        add.setProcessChannelMode(QProcess::MergedChannels);
        add.start(QStringLiteral("useradd"), {QStringLiteral("--no-create-home"), QStringLiteral("--user-group"),
                                              QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"), name});
        if (!add.waitForFinished(60000) || add.exitStatus() != QProcess::NormalExit || add.exitCode() != 0) {
            *why = QStringLiteral("useradd %1 failed: %2 %3")
                       .arg(name, add.errorString(), QString::fromLocal8Bit(add.readAll()).trimmed());
            return false;
        }
        m_madeUsers = true;
        const struct passwd *entry = ::getpwnam(QFile::encodeName(name).constData());
        if (!entry) {
            *why = QStringLiteral("useradd made %1, which getpwnam does not know").arg(name);
            m_users << TestUser{name, 0, 0};
            return false;
        }
        m_users << TestUser{name, uint(entry->pw_uid), uint(entry->pw_gid)};
    }
    return true;
}

bool TestDeviceLock::inPrivateFolders(QString *why) const
{
#if defined(Q_OS_LINUX)
    // The folders were mounted by the shell that unshare started (see
    // runInPrivateNamespace); this run never mounts anything. It goes on only
    // in a mount namespace that is not its parent's (the run that started it),
    // and only on a /run and a /tmp that are tmpfs.
    const QString here = mountNamespace();
    const QString parent = mountNamespace(QByteArray::number(qint64(::getppid())).constData());
    if (here.isEmpty() || parent.isEmpty() || here == parent || parent != qEnvironmentVariable(kNamespaceVariable)) {
        *why = QStringLiteral("not in a mount namespace of its own (here %1, the parent's %2): the system's folders "
                              "are left alone")
                   .arg(here, parent);
        return false;
    }
    for (const char *path : {"/run", "/tmp"}) {
        struct statfs info {};
        if (::statfs(path, &info) != 0 || info.f_type != TMPFS_MAGIC) {
            *why = QStringLiteral("%1 is not a tmpfs of the namespace's own").arg(QLatin1String(path));
            return false;
        }
    }
    return true;
#else
    *why = QStringLiteral("mount namespaces are Linux's");
    return false;
#endif
}

bool TestDeviceLock::ranInPrivateNamespace()
{
    if (m_inNamespace)
        return false;
    runInPrivateNamespace();
    return true;
}

void TestDeviceLock::runInPrivateNamespace()
{
    if (!m_noNamespace.isEmpty())
        QSKIP(qPrintable(m_noNamespace));
    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    QProcessEnvironment env = systemFolders();
    env.insert(QLatin1String(kNamespaceVariable), mountNamespace());
    QStringList users;
    for (const TestUser &user : qAsConst(m_users))
        users << QStringLiteral("%1:%2:%3").arg(user.name).arg(user.uid).arg(user.gid);
    env.insert(QLatin1String(kUsersVariable), users.join(QLatin1Char(',')));
    QStringList runtimes;
    for (const TestUser &user : qAsConst(m_users))
        runtimes << QStringLiteral("%1:%2").arg(user.uid).arg(user.gid);
    // In the new namespace, before the run starts: an empty /run and /tmp of
    // its own, as a Debian system has them at boot (/run/lock every user's and
    // sticky, a runtime folder in /run/user for each user logged in), and
    // /var/lock and /var/run too where they are folders, not links into /run.
    // A mount that fails ends it there, before anything is touched.
    // A build tree under /tmp or /run (a CI's clone, say) is moved through
    // /mnt onto the new folders, so the run still finds its programs.
    const QStringList parts = QCoreApplication::applicationDirPath().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const bool underFresh = parts.size() >= 2 && (parts[0] == QLatin1String("tmp") || parts[0] == QLatin1String("run"));
    env.insert(QStringLiteral("UVCCAP_TEST_KEEP"), underFresh ? QStringLiteral("/%1/%2").arg(parts[0], parts[1]) : QString());
    const QString setUp = QStringLiteral(
        "set -e\n"
        "if [ -n \"$UVCCAP_TEST_KEEP\" ]; then mount --bind \"$UVCCAP_TEST_KEEP\" /mnt; fi\n"
        "mount -t tmpfs -o mode=0755,size=16m,nosuid,nodev tmpfs /run\n"
        "mount -t tmpfs -o mode=1777,size=16m,nosuid,nodev tmpfs /tmp\n"
        "if [ -n \"$UVCCAP_TEST_KEEP\" ]; then mkdir -p \"$UVCCAP_TEST_KEEP\"; mount --move /mnt \"$UVCCAP_TEST_KEEP\"; fi\n"
        "for d in /var/lock /var/run; do\n"
        "  if [ -d \"$d\" ] && [ ! -L \"$d\" ]; then mount -t tmpfs -o mode=0755,size=1m tmpfs \"$d\"; fi\n"
        "done\n"
        "mkdir /run/lock /run/user\n"
        "chmod 1777 /run/lock\n"
        "for u in %1; do\n"
        "  d=\"/run/user/${u%%:*}\"\n"
        "  mkdir -m 700 \"$d\"\n"
        "  chown \"$u\" \"$d\"\n"
        "done\n"
        "exec \"$0\" \"$@\"\n")
                              .arg(runtimes.join(QLatin1Char(' ')));
    QProcess inner;
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start(QStringLiteral("unshare"),
                {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                 QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), setUp,
                 QCoreApplication::applicationFilePath(), function + QLatin1Char(':') + tag});
    const bool ended = inner.waitForFinished(240000);
    if (!ended)
        inner.kill();
    const QString output = QString::fromLocal8Bit(inner.readAll());
    const QString row = QStringLiteral("TestDeviceLock::%1(%2)").arg(function, tag);
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("SKIP")) && line.contains(row))
            QSKIP(qPrintable(line.mid(line.indexOf(row) + row.size()).trimmed()));
    }
    QVERIFY2(ended && inner.exitStatus() == QProcess::NormalExit && inner.exitCode() == 0 &&
                 output.contains(QStringLiteral("PASS   : ") + row),
             qPrintable(QStringLiteral("the row's run in a private mount namespace:\n") + output));
}

// Asks three times for one lock. All three calls report acquired, but newlyTaken is true just for
// the first, which tells a fresh hold from one the process already had.
void TestDeviceLock::sameProcessTakesItsOwnLockAgain()
{
    Release release{0x1001, 0x0001};
    const device::DeviceLockResult first = device::acquireDeviceLock(0x1001, 0x0001);
    QVERIFY(first.acquired);
    QVERIFY(first.newlyTaken);
    const device::DeviceLockResult again = device::acquireDeviceLock(0x1001, 0x0001);
    QVERIFY(again.acquired);
    QVERIFY(!again.newlyTaken);
    // It is the process's lock, not the thread's.
    device::DeviceLockResult fromThread;
    // join() comes before the checks: the thread writes into fromThread by reference, so it must
    // have ended before the result is read.
    std::thread([&] { fromThread = device::acquireDeviceLock(0x1001, 0x0001); }).join();
    QVERIFY(fromThread.acquired);
    QVERIFY(!fromThread.newlyTaken);
}

void TestDeviceLock::otherProcessIsRefusedAndNamesTheHolder()
{
    Release release{0x1002, 0x0002};
    QVERIFY(device::acquireDeviceLock(0x1002, 0x0002).acquired);
    // Started while this process holds the lock, so it has to be turned away, and its answer must
    // carry our name and pid.
    LockHolderProcess other(0x1002, 0x0002);
    QCOMPARE(other.answer(), QStringLiteral("busy ") + ourHolderText());
}

void TestDeviceLock::weAreRefusedAndToldTheHolder()
{
    LockHolderProcess first(0x1003, 0x0003);
    // Waiting for this answer settles the order: the other process holds the lock before this one
    // asks for it.
    QCOMPARE(first.answer(), QStringLiteral("locked"));
    const device::DeviceLockResult refused = device::acquireDeviceLock(0x1003, 0x0003);
    QVERIFY(!refused.acquired);
    QVERIFY(!refused.newlyTaken);
    QCOMPARE(refused.holder, busyText(QStringLiteral("lock_holder"), first.pid()));
    // A refusal is not remembered as a hold: asking again asks the holder again.
    QVERIFY(!device::acquireDeviceLock(0x1003, 0x0003).acquired);
    // A third party gets the first holder's pid, not ours, so the refused requests above did not
    // change the record of who holds the lock.
    LockHolderProcess second(0x1003, 0x0003);
    QCOMPARE(second.answer(), QStringLiteral("busy ") + busyText(QStringLiteral("lock_holder"), first.pid()));
}

void TestDeviceLock::lockIsFreeOnceTheHolderIsGone_data()
{
    QTest::addColumn<bool>("killed");
    QTest::addColumn<uint>("productId");
    // The u suffix matters: QtTest wants each value to have exactly the column's type, here uint.
    // The rows use different product IDs, so neither meets the other's lock file.
    QTest::newRow("holder exits") << false << 0x0004u;
    QTest::newRow("holder killed with SIGKILL") << true << 0x0005u;
}

// Lets another process take the lock, ends that process in one of two ways, and then takes the
// lock here. Both ways must leave it free, with no waiting or cleaning up in between.
void TestDeviceLock::lockIsFreeOnceTheHolderIsGone()
{
    QFETCH(bool, killed);
    QFETCH(uint, productId);
    const quint32 vendorId = 0x1004;
    // Covers the hold taken after the inner block. Inside the block this process is refused, so
    // there is nothing of its own to give back yet.
    Release release{vendorId, productId};
    {
        // The inner block ends this object before the lock is asked for again, so the holder is
        // gone by then in both rows.
        LockHolderProcess holder(vendorId, productId);
        QCOMPARE(holder.answer(), QStringLiteral("locked"));
        QVERIFY(!device::acquireDeviceLock(vendorId, productId).acquired);
        if (killed) {
            holder.kill();
            // The dead holder's file is still there: taking the lock means taking it over.
            QVERIFY(QFile::exists(device::deviceLockPath(vendorId, productId)));
        } else {
            holder.release();
        }
    }
    const device::DeviceLockResult taken = device::acquireDeviceLock(vendorId, productId);
    // On failure the message shows whom the lock was thought to belong to, for instance the
    // process that has just ended.
    QVERIFY2(taken.acquired, qPrintable(taken.holder));
    QVERIFY(taken.newlyTaken);
    // Now ours, for everyone else too.
    LockHolderProcess next(vendorId, productId);
    QCOMPARE(next.answer(), QStringLiteral("busy ") + ourHolderText());
}

void TestDeviceLock::releaseGivesOnlyOurOwnLockUp()
{
    // No Release object guards this hold, because the explicit call on the next line is what is
    // being tested.
    QVERIFY(device::acquireDeviceLock(0x1006, 0x0006).newlyTaken);
    device::releaseDeviceLock(0x1006, 0x0006);
    {
        // This process is still running, so the answer "locked" shows that the release itself
        // freed the lock and not the end of the holder.
        LockHolderProcess afterRelease(0x1006, 0x0006);
        QCOMPARE(afterRelease.answer(), QStringLiteral("locked"));

        // Releasing a lock another process holds does not take it from them.
        device::releaseDeviceLock(0x1006, 0x0006);
        // Two views of one fact: this process is still refused, and a further process is told the
        // pid of afterRelease as the holder.
        QVERIFY(!device::acquireDeviceLock(0x1006, 0x0006).acquired);
        LockHolderProcess another(0x1006, 0x0006);
        QCOMPARE(another.answer(),
                 QStringLiteral("busy ") + busyText(QStringLiteral("lock_holder"), afterRelease.pid()));
    }
    // Released then taken again: newly taken once more.
    Release release{0x1006, 0x0006};
    QVERIFY(device::acquireDeviceLock(0x1006, 0x0006).newlyTaken);
}

void TestDeviceLock::differentIdsDoNotCollide()
{
    LockHolderProcess holder(0x2001, 0x2002);
    QCOMPARE(holder.answer(), QStringLiteral("locked"));
    QVERIFY(!device::acquireDeviceLock(0x2001, 0x2002).acquired);
    // Near misses of 2001:2002. The first two change one ID, the third swaps them, and the last
    // two differ in the leading digit alone. A key that ignored the order, or cut off high digits,
    // would make one of them collide with the held lock.
    const struct {
        quint32 vendorId;
        quint32 productId;
    } others[] = {{0x2001, 0x2003}, {0x2003, 0x2002}, {0x2002, 0x2001}, {0x2001, 0x0002}, {0x0001, 0x2002}};
    for (const auto &ids : others) {
        // Declared inside the loop so that each pair is given back before the next one is tried.
        Release release{ids.vendorId, ids.productId};
        const device::DeviceLockResult result = device::acquireDeviceLock(ids.vendorId, ids.productId);
        QVERIFY2(result.acquired && result.newlyTaken,
                 qPrintable(device::idText(ids.vendorId) + ':' + device::idText(ids.productId)));
    }
}

void TestDeviceLock::lockFileLivesInTheLockFolderWhateverTheSession()
{
    const QString path = device::deviceLockPath(0x1007, 0x0007);
    // Canonical paths are compared because the variable may name the folder through a symbolic
    // link or with a trailing slash.
    QCOMPARE(QFileInfo(path).absoluteDir().canonicalPath(),
             QDir(qEnvironmentVariable("UVCCAP_LOCK_DIR")).canonicalPath());
    // Both IDs appear in hexadecimal, padded to four digits: 0x0007 becomes "0007".
    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("uvccap-1007-0007.lock"));
    QTemporaryDir otherRuntime;
    QVERIFY(otherRuntime.isValid());
    {
        Release release{0x1007, 0x0007};
        QVERIFY(device::acquireDeviceLock(0x1007, 0x0007).newlyTaken);
        // Another login session, or none at all, meets the same lock.
        for (const QString &runtime : {otherRuntime.path(), QString()}) {
            // For the second round runtime is null, which makes environmentWith remove
            // XDG_RUNTIME_DIR instead of setting it.
            LockHolderProcess elsewhere(0x1007, 0x0007, environmentWith(QStringLiteral("XDG_RUNTIME_DIR"), runtime));
            QCOMPARE(elsewhere.answer(), QStringLiteral("busy ") + ourHolderText());
        }
        // The other session's runtime folder is still empty, so the lock file was not looked for
        // or made there.
        QCOMPARE(QDir(otherRuntime.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }
    // Released, it is the next process's, whichever session it belongs to.
    LockHolderProcess next(0x1007, 0x0007, environmentWith(QStringLiteral("XDG_RUNTIME_DIR"), otherRuntime.path()));
    QCOMPARE(next.answer(), QStringLiteral("locked"));
    // This request is expected to fail, so no Release is needed; the holder it reports is the
    // process from the other session.
    QCOMPARE(device::acquireDeviceLock(0x1007, 0x0007).holder, busyText(QStringLiteral("lock_holder"), next.pid()));
}

void TestDeviceLock::leftoverLockFileIsTakenOver_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<uint>("productId");
    // A process killed between making the file and writing its name into it.
    QTest::newRow("empty") << QByteArray() << 0x0101u;
    // Digits with nothing after them, as a write that was cut short could leave.
    QTest::newRow("torn record") << QByteArray("48") << 0x0102u;
    // The length is given because the third byte is zero; without it QByteArray would end the
    // contents after two bytes.
    QTest::newRow("not a record") << QByteArray("\xff\xfe\x00\x01 lock", 8) << 0x0103u;
}

void TestDeviceLock::leftoverLockFileIsTakenOver()
{
    QFETCH(QByteArray, contents);
    QFETCH(uint, productId);
    const quint32 vendorId = 0x1009;
    // Puts a file where the lock belongs with no process holding it. The mere existence of the
    // file must not count as a hold.
    QVERIFY(writeBytes(device::deviceLockPath(vendorId, productId), contents));

    Release release{vendorId, productId};
    const device::DeviceLockResult taken = device::acquireDeviceLock(vendorId, productId);
    // holder and problem are joined for the message because a failure may be explained by either
    // of them.
    QVERIFY2(taken.acquired && taken.newlyTaken, qPrintable(taken.holder + taken.problem));
    LockHolderProcess other(vendorId, productId);
    // The other process reads our text, so the old contents were replaced and not added to.
    QCOMPARE(other.answer(), QStringLiteral("busy ") + ourHolderText());
}

void TestDeviceLock::noLockCanBeMade_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("named"); // what the reason names: the folder or the file
    QTest::newRow("lock folder is a plain file") << "folder is a file" << "folder";
    QTest::newRow("lock folder refuses new files") << "sealed folder" << "file";
    QTest::newRow("lock file is a folder") << "file is a folder" << "file";
    QTest::newRow("lock file is a symbolic link") << "file is a link" << "file";
    QTest::newRow("lock file has a second name") << "file is a hard link" << "file";
    // Opened without O_NONBLOCK, a FIFO no writer opens would hold the run for ever.
    QTest::newRow("lock file is a FIFO") << "file is a FIFO" << "file";
}

void TestDeviceLock::noLockCanBeMade()
{
    QFETCH(QString, fault);
    QFETCH(QString, named);
    const quint32 vendorId = 0x100A;
    const quint32 productId = 0x000A;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Another file, which a link in place of the lock file points to.
    const QString target = dir.filePath(QStringLiteral("target"));
    QVERIFY(writeBytes(target, "keep me\n"));
    QString folder = dir.filePath(QStringLiteral("locks"));
    QVERIFY(QDir().mkpath(folder));
    const QString lockFile = QDir(folder).filePath(QStringLiteral("uvccap-100A-000A.lock"));
    SealedFolder sealed(folder);
    if (fault == QLatin1String("folder is a file")) {
        folder = target;
    } else if (fault == QLatin1String("sealed folder")) {
        if (!sealed.seal())
            QSKIP("this system cannot make a folder refuse new files");
    } else if (fault == QLatin1String("file is a folder")) {
        QVERIFY(QDir().mkpath(lockFile));
    } else if (fault == QLatin1String("file is a link")) {
        QVERIFY(QFile::link(target, lockFile));
    } else if (fault == QLatin1String("file is a FIFO")) {
        QCOMPARE(::mkfifo(QFile::encodeName(lockFile).constData(), 0444), 0);
        QCOMPARE(::chmod(QFile::encodeName(lockFile).constData(), 0444), 0);
    } else {
        QCOMPARE(::link(QFile::encodeName(target).constData(), QFile::encodeName(lockFile).constData()), 0);
    }
    ScopedVariable lockFolder("UVCCAP_LOCK_DIR", folder);

    const device::DeviceLockResult refused = device::acquireDeviceLock(vendorId, productId);
    QVERIFY(!refused.acquired);
    QVERIFY(refused.holder.isEmpty());
    QVERIFY2(refused.problem.contains(named == QLatin1String("folder") ? folder : lockFile), qPrintable(refused.problem));
    const QString refusal = device::deviceLockRefusal(vendorId, productId, refused);
    QVERIFY2(refusal.contains(QStringLiteral("100A:000A")) && refusal.contains(refused.problem) &&
                 refusal.contains(QStringLiteral("--no-lock")),
             qPrintable(refusal));
    {
        // The user's explicit choice goes on without one; nothing is held.
        WithoutLockAllowed allowed;
        const device::DeviceLockResult without = device::acquireDeviceLock(vendorId, productId);
        QVERIFY(without.acquired);
        QVERIFY(!without.newlyTaken);
    }
    QCOMPARE(bytesOf(target), QByteArray("keep me\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), (QStringList{"target"}));
    QVERIFY(!device::acquireDeviceLock(vendorId, productId).acquired);
}

void TestDeviceLock::chosenFolderOthersMayChangeIsRefused_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("why"); // the end of the problem, after "UVCCAP_LOCK_DIR names <folder>, "
    QTest::newRow("every user's, sticky (1777)") << "1777" << "which other users may change (mode 1777";
    QTest::newRow("its group's (0770)") << "0770" << "which other users may change (mode 0770";
    QTest::newRow("a symbolic link to a folder") << "link" << "which is a symbolic link";
    QTest::newRow("in a folder every user may change") << "open parent" << "which lies in ";
}

void TestDeviceLock::chosenFolderOthersMayChangeIsRefused()
{
    QFETCH(QString, fault);
    QFETCH(QString, why);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString real = dir.filePath(QStringLiteral("locks"));
    QVERIFY(QDir().mkpath(real));
    QString folder = real;
    if (fault == QLatin1String("link")) {
        folder = dir.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(real, folder));
    } else if (fault == QLatin1String("open parent")) {
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    } else {
        QCOMPARE(::chmod(QFile::encodeName(real).constData(), fault.toUInt(nullptr, 8)), 0);
    }
    ScopedVariable lockFolder("UVCCAP_LOCK_DIR", folder);

    const device::DeviceLockResult refused = device::acquireDeviceLock(0x100C, 0x000C);
    QVERIFY(!refused.acquired);
    const QString expected = QStringLiteral("UVCCAP_LOCK_DIR names %1, %2").arg(folder, why);
    QVERIFY2(refused.problem.startsWith(expected), qPrintable(refused.problem));
    QVERIFY(device::deviceLockPath(0x100C, 0x000C).isEmpty());
    // Nothing was made in it.
    QCOMPARE(QDir(real).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0700), 0);
}

// ---- Another user, and the system's folders ------------------------------------------
//
// Each row, in its run in the namespace, starts on an empty /run (with
// /run/lock every user's and sticky, and a runtime folder for each user in
// /run/user) and an empty /tmp. m_users[0] is the user who attacks, m_users[1]
// another user whose runs must be safe from the first.

void TestDeviceLock::faultsOfAnotherUser_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("1a a user's folder, then root's lock removed mid-run") << "user's folder";
    QTest::newRow("1b a lock file a user made first, removed later") << "user's file";
    QTest::newRow("1c a user's folder, then another user's lock removed") << "user's folder, other user";
    QTest::newRow("1d UVCCAP_LOCK_DIR names another user's folder") << "chosen folder of a user";
    QTest::newRow("2 the folder swapped for a link to root's folder") << "swapped for a link";
    QTest::newRow("3a a FIFO at the lock path") << "FIFO";
    QTest::newRow("3b a FIFO at the lock path, in the user's own folder") << "FIFO in own folder";
    QTest::newRow("4 a user's 0755 folder at /run/lock/uvccap") << "user's 0755 folder";
}

void TestDeviceLock::faultsOfAnotherUser()
{
    QFETCH(QString, fault);
    IN_PRIVATE_NAMESPACE();
    const TestUser &attacker = m_users[0];
    const TestUser &other = m_users[1];
    const QString busy = QStringLiteral("busy ");

    if (fault == QLatin1String("user's folder")) {
        // Made before root ever ran, and every user's, as root's programs made it.
        QVERIFY(shell(&attacker, QStringLiteral("mkdir -m 1777 /run/lock/uvccap")));
        LockHolderProcess first(kVendorId, kProductId, systemFolders());
        QCOMPARE(first.answer(), QStringLiteral("locked"));
        QVERIFY(attackEveryLockFile(attacker));
        LockHolderProcess second(kVendorId, kProductId, systemFolders());
        QVERIFY2(busyAfterAttack(second.answer(), first.pid()), qPrintable(second.answer()));
        first.release();
        const QString said = first.errors();
        QVERIFY2(said.contains(QStringLiteral("passed over /run/lock/uvccap, which belongs to %1").arg(attacker.name)),
                 qPrintable(said));
    } else if (fault == QLatin1String("user's file")) {
        {
            // Root's run makes the folder.
            LockHolderProcess maker(kVendorId + 1, kProductId, systemFolders());
            QCOMPARE(maker.answer(), QStringLiteral("locked"));
        }
        {
            // The user's run before root's: its file, wherever the user can make one.
            LockHolderProcess userFirst(kVendorId, kProductId, systemFolders(&attacker), asUser(attacker));
            QCOMPARE(userFirst.answer(), QStringLiteral("locked"));
        }
        LockHolderProcess first(kVendorId, kProductId, systemFolders());
        QCOMPARE(first.answer(), QStringLiteral("locked"));
        QVERIFY(attackEveryLockFile(attacker));
        LockHolderProcess second(kVendorId, kProductId, systemFolders());
        QVERIFY2(busyAfterAttack(second.answer(), first.pid()), qPrintable(second.answer()));
    } else if (fault == QLatin1String("user's folder, other user")) {
        QVERIFY(shell(&attacker, QStringLiteral("mkdir -m 1777 /run/lock/uvccap")));
        LockHolderProcess first(kVendorId, kProductId, systemFolders(&other), asUser(other));
        QCOMPARE(first.answer(), QStringLiteral("locked"));
        QVERIFY(attackEveryLockFile(attacker));
        LockHolderProcess second(kVendorId, kProductId, systemFolders(&other), asUser(other));
        QCOMPARE(second.answer(), busy + busyText(QStringLiteral("lock_holder"), first.pid()));
    } else if (fault == QLatin1String("chosen folder of a user")) {
        QVERIFY(shell(&attacker, QStringLiteral("mkdir -m 755 /tmp/locks")));
        QProcessEnvironment env = systemFolders();
        env.insert(QStringLiteral("UVCCAP_LOCK_DIR"), QStringLiteral("/tmp/locks"));
        LockHolderProcess root(kVendorId, kProductId, env);
        QCOMPARE(root.answer(),
                 QStringLiteral("failed UVCCAP_LOCK_DIR names /tmp/locks, which belongs to %1 (uid %2), not root")
                     .arg(attacker.name)
                     .arg(attacker.uid));
        QCOMPARE(QDir(QStringLiteral("/tmp/locks")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    } else if (fault == QLatin1String("swapped for a link")) {
        // Root's alone: nothing of the device lock's may ever be made in it.
        QVERIFY(shell(nullptr, QStringLiteral("mkdir -m 700 /run/secret")));
        QVERIFY(shell(&attacker,
                      QStringLiteral("mkdir -m 1777 /run/lock/uvccap && ln -s /run/secret /run/lock/uvccap-link")));
        QProcess swapper;
        swapper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList line = asUser(attacker) + QStringList{binPath(QStringLiteral("path_swapper")),
                                                                QStringLiteral("/run/lock/uvccap"),
                                                                QStringLiteral("/run/lock/uvccap-link"),
                                                                QStringLiteral("3000")};
        swapper.start(line.first(), line.mid(1));
        QVERIFY(swapper.waitForStarted(30000));
        // Root's runs, one after another, while the user swaps the names.
        QLoggingCategory::setFilterRules(QStringLiteral("uvccap.lock.warning=false"));
        int rounds = 0;
        int taken = 0;
        while (!swapper.waitForFinished(0) && swapper.state() != QProcess::NotRunning) {
            taken += device::acquireDeviceLock(kVendorId, kProductId).acquired ? 1 : 0;
            device::releaseDeviceLock(kVendorId, kProductId);
            ++rounds;
        }
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(swapper.exitCode(), 0);
        QVERIFY(rounds > 0);
        QCOMPARE(QDir(QStringLiteral("/run/secret")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
        // Every round had a folder that can be trusted: root's own.
        QCOMPARE(taken, rounds);
        QCOMPARE(device::deviceLockPath(kVendorId, kProductId), QStringLiteral("/run/uvccap/") + kLockName);
    } else if (fault == QLatin1String("FIFO")) {
        {
            // Root's run for another device makes the folder.
            LockHolderProcess maker(kVendorId + 1, kProductId, systemFolders());
            QCOMPARE(maker.answer(), QStringLiteral("locked"));
        }
        // Where the user can, a FIFO only its writer could open in place of the file.
        shell(&attacker, QStringLiteral("mkfifo -m 444 /run/lock/uvccap/%1").arg(kLockName));
        LockHolderProcess victim(kVendorId, kProductId, systemFolders(&other), asUser(other));
        const QString answer = victim.answer(10000);
        if (answer.isEmpty())
            victim.kill();
        QCOMPARE(answer, QStringLiteral("locked"));
    } else if (fault == QLatin1String("FIFO in own folder")) {
        QVERIFY(shell(&other, QStringLiteral("mkdir -m 700 /tmp/own && mkfifo -m 444 /tmp/own/%1").arg(kLockName)));
        QProcessEnvironment env = systemFolders(&other);
        env.insert(QStringLiteral("UVCCAP_LOCK_DIR"), QStringLiteral("/tmp/own"));
        LockHolderProcess victim(kVendorId, kProductId, env, asUser(other));
        const QString answer = victim.answer(10000);
        if (answer.isEmpty())
            victim.kill();
        QCOMPARE(answer, QStringLiteral("failed /tmp/own/%1 is not a plain lock file").arg(kLockName));
    } else if (fault == QLatin1String("user's 0755 folder")) {
        QVERIFY(shell(&attacker, QStringLiteral("mkdir -m 755 /run/lock/uvccap")));
        LockHolderProcess first(kVendorId, kProductId, systemFolders());
        QCOMPARE(first.answer(), QStringLiteral("locked"));
        LockHolderProcess second(kVendorId, kProductId, systemFolders());
        QCOMPARE(second.answer(), busy + busyText(QStringLiteral("lock_holder"), first.pid()));
        // A user's run meets root's lock in root's folder.
        LockHolderProcess user(kVendorId, kProductId, systemFolders(&other), asUser(other));
        QCOMPARE(user.answer(), busy + busyText(QStringLiteral("lock_holder"), first.pid()));
        first.release();
        const QString said = first.errors();
        QVERIFY2(said.contains(QStringLiteral("passed over /run/lock/uvccap, which belongs to %1").arg(attacker.name)),
                 qPrintable(said));
        // Every root run of uvccap goes on, and says why the folder was passed over.
        QProcess uvccap;
        uvccap.setProcessEnvironment(uvccapEnvironment());
        uvccap.start(binPath(QStringLiteral("uvccap")), {QStringLiteral("--json"), QStringLiteral("info")});
        QVERIFY(uvccap.waitForFinished(60000));
        const QString err = QString::fromLocal8Bit(uvccap.readAllStandardError());
        QVERIFY2(uvccap.exitCode() == 0, qPrintable(err + QString::fromLocal8Bit(uvccap.readAllStandardOutput())));
        QVERIFY2(err.contains(QStringLiteral("passed over /run/lock/uvccap")), qPrintable(err));
    } else {
        QFAIL("unknown fault");
    }
}

void TestDeviceLock::systemFoldersOfRootAndUsers_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("root makes the folder and the file, users meet them") << "root makes them";
    QTest::newRow("the package's folder and file, a user first") << "package";
    QTest::newRow("no file of root's for the device, the user's own folder") << "own folder";
    QTest::newRow("no runtime folder, the user's own folder in /tmp") << "tmp";
    QTest::newRow("no folder can be trusted, refused with each reason") << "none";
    QTest::newRow("a user's file left in root's folder is replaced when free") << "leftover";
}

void TestDeviceLock::systemFoldersOfRootAndUsers()
{
    QFETCH(QString, situation);
    IN_PRIVATE_NAMESPACE();
    const TestUser &attacker = m_users[0];
    const TestUser &user = m_users[1];
    const QString busy = QStringLiteral("busy ");
    const QString rootFile = QStringLiteral("/run/lock/uvccap/") + kLockName;

    if (situation == QLatin1String("root makes them")) {
        LockHolderProcess first(kVendorId, kProductId, systemFolders());
        QCOMPARE(first.answer(), QStringLiteral("locked"));
        const struct stat folder = statOf(QStringLiteral("/run/lock/uvccap"));
        QVERIFY(S_ISDIR(folder.st_mode));
        QCOMPARE(folder.st_uid, uid_t(0));
        QCOMPARE(folder.st_mode & 07777, mode_t(0755));
        const struct stat file = statOf(rootFile);
        QVERIFY(S_ISREG(file.st_mode));
        QCOMPARE(file.st_uid, uid_t(0));
        // Every user's run writes its name in it.
        QCOMPARE(file.st_mode & 07777, mode_t(0666));
        LockHolderProcess refused(kVendorId, kProductId, systemFolders(&user), asUser(user));
        QCOMPARE(refused.answer(), busy + busyText(QStringLiteral("lock_holder"), first.pid()));
        QVERIFY(attackEveryLockFile(attacker));
        QCOMPARE(statOf(rootFile).st_ino, file.st_ino);
        first.release();
        // Released, it is a user's run's, in root's file.
        LockHolderProcess userHolds(kVendorId, kProductId, systemFolders(&user), asUser(user));
        QCOMPARE(userHolds.answer(), QStringLiteral("locked"));
        LockHolderProcess rootRefused(kVendorId, kProductId, systemFolders());
        QCOMPARE(rootRefused.answer(), busy + busyText(QStringLiteral("lock_holder"), userHolds.pid()));
        LockHolderProcess otherRefused(kVendorId, kProductId, systemFolders(&attacker), asUser(attacker));
        QCOMPARE(otherRefused.answer(), busy + busyText(QStringLiteral("lock_holder"), userHolds.pid()));
        QCOMPARE(device::deviceLockPath(kVendorId, kProductId), rootFile);
    } else if (situation == QLatin1String("package")) {
        // As the package's tmpfiles.d entry makes them at boot.
        QVERIFY(shell(nullptr, QStringLiteral("mkdir -m 755 /run/lock/uvccap && install -m 666 /dev/null %1").arg(rootFile)));
        auto holder = std::make_unique<LockHolderProcess>(kVendorId, kProductId, systemFolders(&user), asUser(user));
        QCOMPARE(holder->answer(), QStringLiteral("locked"));
        LockHolderProcess rootRefused(kVendorId, kProductId, systemFolders());
        QCOMPARE(rootRefused.answer(), busy + busyText(QStringLiteral("lock_holder"), holder->pid()));
        // Killed: the file stays, and root's run takes it over.
        holder->kill();
        holder.reset();
        LockHolderProcess root(kVendorId, kProductId, systemFolders());
        QCOMPARE(root.answer(), QStringLiteral("locked"));
        LockHolderProcess late(kVendorId, kProductId, systemFolders(&user), asUser(user));
        QCOMPARE(late.answer(), busy + busyText(QStringLiteral("lock_holder"), root.pid()));
    } else if (situation == QLatin1String("own folder")) {
        QVERIFY(shell(nullptr, QStringLiteral("mkdir -m 755 /run/lock/uvccap")));
        const QString own = QStringLiteral("/run/user/%1/uvccap").arg(user.uid);
        LockHolderProcess first(kVendorId, kProductId, systemFolders(&user), asUser(user));
        QCOMPARE(first.answer(), QStringLiteral("locked"));
        const struct stat folder = statOf(own);
        QCOMPARE(folder.st_uid, uid_t(user.uid));
        QCOMPARE(folder.st_mode & 07777, mode_t(0700));
        const struct stat file = statOf(own + QLatin1Char('/') + kLockName);
        QVERIFY(S_ISREG(file.st_mode));
        QCOMPARE(file.st_mode & 07777, mode_t(0600));
        // The same user from another session, or none, meets it.
        QProcessEnvironment noSession = systemFolders(&user);
        noSession.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        LockHolderProcess again(kVendorId, kProductId, noSession, asUser(user));
        QCOMPARE(again.answer(), busy + busyText(QStringLiteral("lock_holder"), first.pid()));
        QVERIFY(attackEveryLockFile(attacker));
        QCOMPARE(statOf(own + QLatin1Char('/') + kLockName).st_ino, file.st_ino);
    } else if (situation == QLatin1String("tmp")) {
        QVERIFY(shell(nullptr, QStringLiteral("rm -rf /run/user/%1").arg(user.uid)));
        QProcessEnvironment noSession = systemFolders(&user);
        noSession.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        LockHolderProcess first(kVendorId, kProductId, noSession, asUser(user));
        QCOMPARE(first.answer(), QStringLiteral("locked"));
        const QString own = QStringLiteral("/tmp/uvccap-%1").arg(user.uid);
        QCOMPARE(statOf(own).st_uid, uid_t(user.uid));
        QCOMPARE(statOf(own).st_mode & 07777, mode_t(0700));
        QVERIFY(S_ISREG(statOf(own + QLatin1Char('/') + kLockName).st_mode));
        LockHolderProcess again(kVendorId, kProductId, noSession, asUser(user));
        QCOMPARE(again.answer(), busy + busyText(QStringLiteral("lock_holder"), first.pid()));
    } else if (situation == QLatin1String("none")) {
        QVERIFY(shell(&attacker, QStringLiteral("mkdir -m 755 /run/lock/uvccap")));
        QVERIFY(shell(nullptr, QStringLiteral("mount -o remount,ro /run")));
        LockHolderProcess root(kVendorId, kProductId, systemFolders());
        QCOMPARE(root.answer(),
                 QStringLiteral("failed no folder for the device lock can be trusted: /run/lock/uvccap, which belongs to "
                                "%1 (uid %2), not root; /run/uvccap, which cannot be made: Read-only file system")
                     .arg(attacker.name)
                     .arg(attacker.uid));
        // uvccap refuses with exit 5 and the reasons, and --no-lock goes on.
        for (const bool noLock : {false, true}) {
            QProcess uvccap;
            uvccap.setProcessEnvironment(uvccapEnvironment());
            uvccap.start(binPath(QStringLiteral("uvccap")),
                         noLock ? QStringList{QStringLiteral("--json"), QStringLiteral("--no-lock"), QStringLiteral("info")}
                                : QStringList{QStringLiteral("--json"), QStringLiteral("info")});
            QVERIFY(uvccap.waitForFinished(60000));
            const QString out = QString::fromLocal8Bit(uvccap.readAllStandardOutput());
            QCOMPARE(uvccap.exitCode(), noLock ? 0 : 5);
            if (!noLock)
                QVERIFY2(out.contains(QStringLiteral("no folder for the device lock can be trusted: /run/lock/uvccap")) &&
                             out.contains(QStringLiteral("--no-lock")),
                         qPrintable(out));
        }
    } else if (situation == QLatin1String("leftover")) {
        // From when the folder was every user's (mode 1777), before the
        // package's tmpfiles.d entry made it root's.
        QVERIFY(shell(nullptr, QStringLiteral("mkdir -m 755 /run/lock/uvccap && install -m 666 -o %1 /dev/null %2")
                                   .arg(attacker.uid)
                                   .arg(rootFile)));
        {
            // Its owner could remove it: no user's run trusts it.
            LockHolderProcess own(kVendorId, kProductId, systemFolders(&user), asUser(user));
            QCOMPARE(own.answer(), QStringLiteral("locked"));
            QVERIFY(QFileInfo::exists(QStringLiteral("/run/user/%1/uvccap/%2").arg(user.uid).arg(kLockName)));
        }
        {
            // Held (by a program of before), root's run is refused.
            QProcess held;
            // One process, which the kill ends, lock and all.
            const QStringList line =
                asUser(attacker) + QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                                               QStringLiteral("exec 9<%1 && flock -x 9 && echo held && exec sleep 60").arg(rootFile)};
            held.start(line.first(), line.mid(1));
            QVERIFY(held.waitForReadyRead(30000));
            LockHolderProcess refused(kVendorId, kProductId, systemFolders());
            QCOMPARE(refused.answer(), QStringLiteral("busy another process (lock file %1)").arg(rootFile));
            held.kill();
            held.waitForFinished(30000);
        }
        const ino_t leftover = statOf(rootFile).st_ino;
        LockHolderProcess root(kVendorId, kProductId, systemFolders());
        QCOMPARE(root.answer(), QStringLiteral("locked"));
        const struct stat file = statOf(rootFile);
        QVERIFY(file.st_ino != leftover);
        QCOMPARE(file.st_uid, uid_t(0));
        QCOMPARE(file.st_mode & 07777, mode_t(0666));
        QVERIFY(attackEveryLockFile(attacker));
        QCOMPARE(statOf(rootFile).st_ino, file.st_ino);
        LockHolderProcess late(kVendorId, kProductId, systemFolders(&user), asUser(user));
        QVERIFY2(busyAfterAttack(late.answer(), root.pid()), qPrintable(late.answer()));
    } else {
        QFAIL("unknown case");
    }
}

QTEST_GUILESS_MAIN(TestDeviceLock)
#include "test_device_lock.moc"
