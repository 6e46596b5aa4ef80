// The per-device lock between processes: this suite against lock_holder, a
// second process that takes the lock for the IDs on its command line.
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

#include <memory>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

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

// These are the nine bits of mode 0777. QFile::Permissions has no flag for the sticky bit, so a
// caller that needs it must add it with chmod.
QFile::Permissions everyone()
{
    return QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup |
           QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
}

// The command that runs a program as the user "nobody": only root can.
QStringList asNobody()
{
    // A prefix for another command. --clear-groups drops root's extra groups, which would
    // otherwise still grant access, and "--" ends setpriv's own options so that what follows is
    // taken as the program and its arguments.
    return {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
            QStringLiteral("--clear-groups"), QStringLiteral("--")};
}

// The root check comes first, so setpriv is not started without need. If the tool is missing,
// execute() returns a negative number instead of 0 and the answer is false.
bool canRunAsNobody()
{
    return ::geteuid() == 0 && QProcess::execute(QStringLiteral("setpriv"), QStringList{"--version"}) == 0;
}

} // namespace

// Each test works on vendor and product IDs that no other test here uses. The locks belong to the
// process, which runs all the tests, so a shared pair could carry one test's hold into the next.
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
    void lockOfOneUserIsMetAndTakenOverByAnother_data();
    void lockOfOneUserIsMetAndTakenOverByAnother();
    void systemLockFolderIsSharedByEveryUser();

private:
    // Declared before m_ownLockFolder, and so destroyed after it: the folder outlives the object
    // that names it in the environment.
    QTemporaryDir m_lockFolder;
    std::unique_ptr<ScopedVariable> m_ownLockFolder;
};

void TestDeviceLock::initTestCase()
{
    // A failure here makes QtTest skip all the tests, so a missing helper shows up once and by its
    // cause.
    QVERIFY(QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/lock_holder")).isExecutable());
    // CTest gives the suite a lock folder of its own; run by hand, make one.
    if (qEnvironmentVariableIsEmpty("UVCCAP_LOCK_DIR"))
        m_ownLockFolder = std::make_unique<ScopedVariable>("UVCCAP_LOCK_DIR", m_lockFolder.path());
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
    // The text in this column picks the branch in noLockCanBeMade. The hard link is its final
    // else, so a new row needs a branch of its own or it will run as that case.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("named"); // what the reason names: the folder or the file
    QTest::newRow("lock folder is a plain file") << "folder is a file" << "folder";
    QTest::newRow("lock folder refuses new files") << "sealed folder" << "file";
    QTest::newRow("lock file is a folder") << "file is a folder" << "file";
    QTest::newRow("lock file is a symbolic link") << "file is a link" << "file";
    QTest::newRow("lock file has a second name") << "file is a hard link" << "file";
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
    // These bytes are compared again at the end: a lock record written through either kind of link
    // would have changed them.
    QVERIFY(writeBytes(target, "keep me\n"));
    QString folder = dir.filePath(QStringLiteral("locks"));
    QVERIFY(QDir().mkpath(folder));
    // Written out by hand, so it must follow the name that deviceLockPath gives for 100A:000A.
    const QString lockFile = QDir(folder).filePath(QStringLiteral("uvccap-100A-000A.lock"));
    // Declared outside the branches so that the seal lasts to the end of the test, and after dir
    // so that it is undone before dir is removed.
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
    } else {
        // QFile::link makes a symbolic link, so the second name for the same file needs the system
        // call.
        QCOMPARE(::link(QFile::encodeName(target).constData(), QFile::encodeName(lockFile).constData()), 0);
    }
    // Set only now because the first branch changes folder to the path of a plain file.
    ScopedVariable lockFolder("UVCCAP_LOCK_DIR", folder);

    const device::DeviceLockResult refused = device::acquireDeviceLock(vendorId, productId);
    QVERIFY(!refused.acquired);
    // No process stands in the way here, so holder stays empty and the reason is in problem. That
    // is how a lock that cannot be made differs from a busy one.
    QVERIFY(refused.holder.isEmpty());
    QVERIFY2(refused.problem.contains(named == QLatin1String("folder") ? folder : lockFile), qPrintable(refused.problem));
    // The text for the user has to name the device, repeat the reason and mention the option that
    // goes on without a lock.
    const QString refusal = device::deviceLockRefusal(vendorId, productId, refused);
    QVERIFY2(refusal.contains(QStringLiteral("100A:000A")) && refusal.contains(refused.problem) &&
                 refusal.contains(QStringLiteral("--no-lock")),
             qPrintable(refusal));
    {
        // The user's explicit choice goes on without one; nothing is held.
        WithoutLockAllowed allowed;
        // acquired without newlyTaken means "go on", although no lock was made.
        const device::DeviceLockResult without = device::acquireDeviceLock(vendorId, productId);
        QVERIFY(without.acquired);
        QVERIFY(!without.newlyTaken);
    }
    QCOMPARE(bytesOf(target), QByteArray("keep me\n"));
    // Only plain files directly in dir are listed. The folder "locks" is left out, so target must
    // be the single entry whichever fault was set up.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), (QStringList{"target"}));
    // With the permission gone the same request is refused again, so the earlier success was not
    // remembered as a hold.
    QVERIFY(!device::acquireDeviceLock(vendorId, productId).acquired);
}

void TestDeviceLock::lockOfOneUserIsMetAndTakenOverByAnother_data()
{
    QTest::addColumn<bool>("rootFirst");
    QTest::newRow("root's lock, then nobody's") << true;
    QTest::newRow("nobody's lock, then root's") << false;
}

void TestDeviceLock::lockOfOneUserIsMetAndTakenOverByAnother()
{
    QFETCH(bool, rootFirst);
    if (!canRunAsNobody())
        QSKIP("needs root and setpriv to run a process as another user");
    // A folder like /run/lock: every user makes files in it, none removes another's.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QFile::setPermissions(dir.path(), everyone()));
    // Adds the sticky bit, which lets a file be removed by its owner, the folder's owner or root.
    // "nobody" therefore cannot delete root's leftover file and has to take it over as it is.
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
    // The folder goes to the child processes alone; this process takes no lock in this test.
    const QProcessEnvironment env = environmentWith(QStringLiteral("UVCCAP_LOCK_DIR"), dir.path());
    // An empty prefix runs lock_holder directly, as the current user, which is root once the check
    // above has passed.
    const QStringList first = rootFirst ? QStringList() : asNobody();
    const QStringList second = rootFirst ? asNobody() : QStringList();
    const quint32 vendorId = 0x100B;
    const quint32 productId = rootFirst ? 0x000B : 0x000C;

    LockHolderProcess holder(vendorId, productId, env, first);
    QCOMPARE(holder.answer(), QStringLiteral("locked"));
    LockHolderProcess refused(vendorId, productId, env, second);
    QCOMPARE(refused.answer(), QStringLiteral("busy ") + busyText(QStringLiteral("lock_holder"), holder.pid()));
    // Killed: its file stays, owned by its user, and the other user takes it over.
    holder.kill();
    LockHolderProcess taker(vendorId, productId, env, second);
    QCOMPARE(taker.answer(), QStringLiteral("locked"));
    LockHolderProcess late(vendorId, productId, env, first);
    // Asked again as the first user, the lock now names taker, so the second user was able to
    // rewrite a record in a file it does not own.
    QCOMPARE(late.answer(), QStringLiteral("busy ") + busyText(QStringLiteral("lock_holder"), taker.pid()));
}

void TestDeviceLock::systemLockFolderIsSharedByEveryUser()
{
    struct stat base {};
    // The mask 01002 joins the sticky bit and write access for others, and both must be set. Mode
    // 01777 passes, while 0755 gives 0 and skips the test.
    if (::stat("/run/lock", &base) != 0 || !S_ISDIR(base.st_mode) || (base.st_mode & 01002) != 01002)
        QSKIP("/run/lock is not a folder every user makes files in here");
    ScopedVariable noLockFolder("UVCCAP_LOCK_DIR", QString());
    const device::LockFolder folder = device::deviceLockFolder();
    QCOMPARE(folder.path, QStringLiteral("/run/lock/uvccap"));
    QVERIFY(folder.problem.isEmpty());
    struct stat made {};
    // lstat does not follow a symbolic link, so a link to a folder would fail the next check.
    QCOMPARE(::lstat("/run/lock/uvccap", &made), 0);
    QVERIFY(S_ISDIR(made.st_mode));
    // The mask 07777 drops the file type and keeps the permission, sticky, setuid and setgid bits,
    // so the mode must match exactly.
    QCOMPARE(made.st_mode & 07777, mode_t(01777));

    // IDs no device has, so no real program meets this test.
    const quint32 vendorId = 0xFFF0;
    const quint32 productId = 0x0D1C;
    const QString path = device::deviceLockPath(vendorId, productId);
    {
        Release release{vendorId, productId};
        QVERIFY(device::acquireDeviceLock(vendorId, productId).newlyTaken);
        struct stat file {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &file), 0);
        // Reading and writing for everyone, whatever the umask of the process that made the file:
        // another user has to open this same file.
        QCOMPARE(file.st_mode & 07777, mode_t(0666));
        QTemporaryDir otherRuntime;
        LockHolderProcess otherSession(vendorId, productId,
                                       environmentWith(QStringLiteral("XDG_RUNTIME_DIR"), otherRuntime.path()));
        QCOMPARE(otherSession.answer(), QStringLiteral("busy ") + ourHolderText());
        if (canRunAsNobody()) {
            LockHolderProcess otherUser(vendorId, productId, environmentWith(QStringLiteral("HOME"), QStringLiteral("/")),
                                        asNobody());
            QCOMPARE(otherUser.answer(), QStringLiteral("busy ") + ourHolderText());
        }
    }
    // This is a system folder and not a temporary one, so the test clears up after itself. It
    // waits until the block has ended the hold and the other processes.
    QFile::remove(path);
}

QTEST_GUILESS_MAIN(TestDeviceLock)
#include "test_device_lock.moc"
