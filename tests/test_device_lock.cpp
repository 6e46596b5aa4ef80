// The per-device lock between processes: this suite against lock_holder, a
// second process that takes the lock for the IDs on its command line.
#include "device/device_lock.h"
#include "device/models.h"
#include "lock_holder_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

namespace {

QString busyText(const QString &application, qint64 pid)
{
    return QStringLiteral("%1 (pid %2)").arg(application).arg(pid);
}

// The holder text this process leaves in a lock it holds.
QString ourHolderText()
{
    return busyText(QStringLiteral("test_device_lock"), QCoreApplication::applicationPid());
}

// Gives a lock this process took back when the test ends, however it ends.
struct Release {
    quint32 vendorId;
    quint32 productId;
    ~Release() { device::releaseDeviceLock(vendorId, productId); }
};

// Sets XDG_RUNTIME_DIR for the scope.
class RuntimeDir {
public:
    explicit RuntimeDir(const QString &dir) : m_saved(qgetenv("XDG_RUNTIME_DIR")), m_wasSet(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir));
    }
    ~RuntimeDir()
    {
        if (m_wasSet)
            qputenv("XDG_RUNTIME_DIR", m_saved);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }

private:
    QByteArray m_saved;
    bool m_wasSet;
};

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
    void lockFileLivesInTheRuntimeDirectory();
    void unusableRuntimeDirectoryDoesNotLockTheUserOut();

private:
    QTemporaryDir m_runtime;
    std::unique_ptr<RuntimeDir> m_ownRuntime;
};

void TestDeviceLock::initTestCase()
{
    QVERIFY(QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/lock_holder")).isExecutable());
    // CTest gives the suite a runtime directory of its own; run by hand, make one.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        m_ownRuntime = std::make_unique<RuntimeDir>(m_runtime.path());
}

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
    std::thread([&] { fromThread = device::acquireDeviceLock(0x1001, 0x0001); }).join();
    QVERIFY(fromThread.acquired);
    QVERIFY(!fromThread.newlyTaken);
}

void TestDeviceLock::otherProcessIsRefusedAndNamesTheHolder()
{
    Release release{0x1002, 0x0002};
    QVERIFY(device::acquireDeviceLock(0x1002, 0x0002).acquired);
    LockHolderProcess other(0x1002, 0x0002);
    QCOMPARE(other.answer(), QStringLiteral("busy ") + ourHolderText());
}

void TestDeviceLock::weAreRefusedAndToldTheHolder()
{
    LockHolderProcess first(0x1003, 0x0003);
    QCOMPARE(first.answer(), QStringLiteral("locked"));
    const device::DeviceLockResult refused = device::acquireDeviceLock(0x1003, 0x0003);
    QVERIFY(!refused.acquired);
    QVERIFY(!refused.newlyTaken);
    QCOMPARE(refused.holder, busyText(QStringLiteral("lock_holder"), first.pid()));
    // A refusal is not remembered as a hold: asking again asks the holder again.
    QVERIFY(!device::acquireDeviceLock(0x1003, 0x0003).acquired);
    LockHolderProcess second(0x1003, 0x0003);
    QCOMPARE(second.answer(), QStringLiteral("busy ") + busyText(QStringLiteral("lock_holder"), first.pid()));
}

void TestDeviceLock::lockIsFreeOnceTheHolderIsGone_data()
{
    QTest::addColumn<bool>("killed");
    QTest::addColumn<uint>("productId");
    QTest::newRow("holder exits") << false << 0x0004u;
    QTest::newRow("holder killed with SIGKILL") << true << 0x0005u;
}

void TestDeviceLock::lockIsFreeOnceTheHolderIsGone()
{
    QFETCH(bool, killed);
    QFETCH(uint, productId);
    const quint32 vendorId = 0x1004;
    Release release{vendorId, productId};
    {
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
    QVERIFY2(taken.acquired, qPrintable(taken.holder));
    QVERIFY(taken.newlyTaken);
    // Now ours, for everyone else too.
    LockHolderProcess next(vendorId, productId);
    QCOMPARE(next.answer(), QStringLiteral("busy ") + ourHolderText());
}

void TestDeviceLock::releaseGivesOnlyOurOwnLockUp()
{
    QVERIFY(device::acquireDeviceLock(0x1006, 0x0006).newlyTaken);
    device::releaseDeviceLock(0x1006, 0x0006);
    {
        LockHolderProcess afterRelease(0x1006, 0x0006);
        QCOMPARE(afterRelease.answer(), QStringLiteral("locked"));

        // Releasing a lock another process holds does not take it from them.
        device::releaseDeviceLock(0x1006, 0x0006);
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
    const struct {
        quint32 vendorId;
        quint32 productId;
    } others[] = {{0x2001, 0x2003}, {0x2003, 0x2002}, {0x2002, 0x2001}, {0x2001, 0x0002}, {0x0001, 0x2002}};
    for (const auto &ids : others) {
        Release release{ids.vendorId, ids.productId};
        const device::DeviceLockResult result = device::acquireDeviceLock(ids.vendorId, ids.productId);
        QVERIFY2(result.acquired && result.newlyTaken,
                 qPrintable(device::idText(ids.vendorId) + ':' + device::idText(ids.productId)));
    }
}

void TestDeviceLock::lockFileLivesInTheRuntimeDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString path = device::deviceLockPath(0x1007, 0x0007);
    QCOMPARE(QFileInfo(path).absoluteDir().canonicalPath(), QDir(runtime).canonicalPath());
    QVERIFY(!QFile::exists(path));
    {
        Release release{0x1007, 0x0007};
        QVERIFY(device::acquireDeviceLock(0x1007, 0x0007).newlyTaken);
        QVERIFY(QFile::exists(path));

        // Another runtime directory is another session: its lock is its own.
        QTemporaryDir otherRuntime;
        QVERIFY(otherRuntime.isValid());
        LockHolderProcess elsewhere(0x1007, 0x0007, otherRuntime.path());
        QCOMPARE(elsewhere.answer(), QStringLiteral("locked"));
        QCOMPARE(QDir(otherRuntime.path()).entryList(QDir::Files), QStringList{QFileInfo(path).fileName()});
        elsewhere.release();
    }
    QVERIFY(!QFile::exists(path)); // released, the file goes
}

void TestDeviceLock::unusableRuntimeDirectoryDoesNotLockTheUserOut()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString notAFolder = dir.filePath(QStringLiteral("plain"));
    QFile plain(notAFolder);
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    RuntimeDir runtime(notAFolder);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("device lock")));
    const device::DeviceLockResult result = device::acquireDeviceLock(0x1008, 0x0008);
    QVERIFY(result.acquired);
    QVERIFY(!result.newlyTaken); // nothing held, so nothing to give back
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"plain"});
}

QTEST_GUILESS_MAIN(TestDeviceLock)
#include "test_device_lock.moc"
