// SIGTERM, SIGHUP and SIGINT quit the window at once, but never in the middle
// of a flash write: a signal that comes during an MCU update or a capture burn
// is held until the write ends, then the window quits. Real signals, sent to
// this process and to the real program.
#include "capture_support.h"
#include "unit_environment.h"

#include "window/workers/quit_on_signals.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <optional>

#include <signal.h>
#include <unistd.h>

namespace {

// Whether the process `pid` catches `number` (its SigCgt mask): the program
// is ready for the signal, which would otherwise end it by its default action.
bool catches(qint64 pid, int number)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask & (1ull << (number - 1)));
        }
    }
    return false;
}

QByteArray captureImage()
{
    return QByteArray("UVCCAP-CAPTURE-IMAGE\nmodel=LX-40\nversion=V9.99.0001\n\n") + QByteArray(256, char(0xCC));
}

} // namespace

class TestQuitOnSignals : public QObject {
    Q_OBJECT

private slots:
    void quitsAtOnceOutsideAWrite_data();
    void quitsAtOnceOutsideAWrite();
    void heldUntilTheWriteEnds_data();
    void heldUntilTheWriteEnds();
    void theProgramQuitsOnASignal_data();
    void theProgramQuitsOnASignal();
};

namespace {
void addSignalRows()
{
    QTest::addColumn<int>("number");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("SIGINT") << int(SIGINT);
}
} // namespace

void TestQuitOnSignals::quitsAtOnceOutsideAWrite_data()
{
    addSignalRows();
}

void TestQuitOnSignals::quitsAtOnceOutsideAWrite()
{
    QFETCH(int, number);
    WindowOnFake w;
    std::optional<int> quitWith;
    QuitOnSignals quit([&] { return w.window.flashWriteRunning(); }, [&](int code) { quitWith = code; });
    QCOMPARE(::kill(::getpid(), number), 0);
    QVERIFY(waitUntil([&] { return quitWith.has_value(); }));
    QCOMPARE(*quitWith, 128 + number);
}

void TestQuitOnSignals::heldUntilTheWriteEnds_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("mcu"); // an MCU update runs; otherwise a capture burn
    QTest::newRow("SIGTERM during a capture burn") << int(SIGTERM) << false;
    QTest::newRow("SIGHUP during a capture burn") << int(SIGHUP) << false;
    QTest::newRow("SIGTERM during an MCU update") << int(SIGTERM) << true;
    QTest::newRow("SIGINT during an MCU update") << int(SIGINT) << true;
}

void TestQuitOnSignals::heldUntilTheWriteEnds()
{
    QFETCH(int, number);
    QFETCH(bool, mcu);
    WindowOnFake w;
    QSemaphore started;
    QSemaphore gate;
    std::atomic<bool> held{false};
    const auto hold = [&] {
        if (held.exchange(true))
            return;
        started.release();
        gate.acquire();
    };
    if (mcu) {
        // The update's first step is a channel read: hold it, then let every read fail.
        w.fake.onChannelRead = [&](unsigned char, const QByteArray &, int, unsigned char *) {
            hold();
            return 1;
        };
        QVERIFY(browse(w.window, "BN_Browse_ExtMCU_KM",
                       writeFile(w.dir, QStringLiteral("mcu.bin"), QByteArray(300, char(0xCC)))));
        clickButton(w.window, "BN_Apply_ExtMCU_KM");
    } else {
        w.fake.onBurn = [&](const char *, CaptureBurnProgress) {
            hold();
            return 0;
        };
        QVERIFY(browse(w.window, "BN_Browse_Cap_KM", writeFile(w.dir, QStringLiteral("cap.img"), captureImage())));
        clickButton(w.window, "BN_Apply_CapMCU_KM");
    }
    struct Release {
        QSemaphore &gate;
        ~Release() { gate.release(); } // a failing test never leaves the worker blocked
    } release{gate};
    QVERIFY(started.tryAcquire(1, 10000));

    std::optional<int> quitWith;
    QuitOnSignals quit([&] { return w.window.flashWriteRunning(); }, [&](int code) { quitWith = code; });
    QCOMPARE(::kill(::getpid(), number), 0);
    QVERIFY(waitUntil([&] { return quit.heldSignal() == number; }));
    // A second one changes nothing.
    QCOMPARE(::kill(::getpid(), SIGTERM), 0);
    QTest::qWait(50);
    QVERIFY(!quitWith);
    QVERIFY(workerOf(w.window) && workerOf(w.window)->isRunning());

    gate.release();
    QVERIFY(waitUntil([&] { return quitWith.has_value(); }));
    QCOMPARE(*quitWith, 128 + number);
    // The write ended its own way before the window went.
    QVERIFY(!w.window.flashWriteRunning());
    if (!mcu)
        QCOMPARE(messageOf(w.window), QStringLiteral("Burn CAP...[OK]"));
}

void TestQuitOnSignals::theProgramQuitsOnASignal_data()
{
    addSignalRows();
}

void TestQuitOnSignals::theProgramQuitsOnASignal()
{
    QFETCH(int, number);
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(binPath(QStringLiteral("uvc-capture")), {QStringLiteral("-platform"), QStringLiteral("offscreen")});
    QVERIFY(program.waitForStarted(30000));
    QVERIFY2(waitUntil([&] { return catches(program.processId(), number) || program.state() != QProcess::Running; },
                       60000),
             "the window never caught the signal");
    QCOMPARE(::kill(pid_t(program.processId()), number), 0);
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 128 + number);
}

QTEST_MAIN(TestQuitOnSignals)
#include "test_quit_on_signals.moc"
