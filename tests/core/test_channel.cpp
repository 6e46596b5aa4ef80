// The external MCU command channel and the boot loader's two status
// operations, against the recording fake.
#include "fake_sdk.h"
#include "mcu_fixtures.h"
#include "test_support.h"

#include "core/device/sdk.h"
#include "core/firmware/channel.h"
#include "core/firmware/mcu_protocol.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
// Checks the firmware channel against a FakeSdk that records SDK calls as text, so the tests
// compare the exact transactions as well as the results. Each test puts its own FakeSdk in place
// through an SdkScope before calling the function under test, and most script the replies with
// setOutput, willReturn or onChannelRead. The data-driven pairs cover the checksum echo and the
// polling of the ready flag. The last test uses a ScriptedMcu instead and runs a whole update on
// one thread while another reads a register.
const QString kRead = QStringLiteral("AT_System_Get_ExternalMCU_cmd");
const QString kWrite = QStringLiteral("AT_System_Send_ExternalMCU_cmd");
} // namespace

class TestChannel : public QObject {
    Q_OBJECT

private slots:
    void readIsOneTransactionOnBusThree();
    void writeIsOneTransactionOnBusThree();
    void registerReadTakesNothingFromAFailedCall();
    void checksum_data();
    void checksum();
    void ready_data();
    void ready();
    void transactionsOfTwoThreadsNeverOverlap();
};

void TestChannel::readIsOneTransactionOnBusThree()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    fake.setOutput(kRead, QByteArray("\x11\x22\x33", 3));
    const unsigned char registerBytes[] = {0x10, 0x20};
    unsigned char buffer[3] = {};
    QCOMPARE(firmware::channelRead(0x50, registerBytes, 2, buffer, 3), 0);
    // In the recorded text the address and lengths are decimal and the bytes hex, so 0x50 shows as
    // 80. Comparing the whole list also rules out a second call.
    QCOMPARE(fake.callTexts(), QStringList{"AT_System_Get_ExternalMCU_cmd(3,80,2,[10 20],3)"});
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buffer), 3), QByteArray("\x11\x22\x33", 3));

    // The SDK's own code must come back unchanged, not reduced to a general failure value.
    fake.willReturn(kRead, 7);
    QCOMPARE(firmware::channelRead(0x50, registerBytes, 2, buffer, 3), 7);
}

void TestChannel::writeIsOneTransactionOnBusThree()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    const unsigned char bytes[] = {0x01, 0x01};
    QCOMPARE(firmware::channelWrite(0x43, bytes, 2), 0);
    QCOMPARE(fake.callTexts(), QStringList{"AT_System_Send_ExternalMCU_cmd(3,67,2,[01 01])"});

    fake.willReturn(kWrite, 9);
    QCOMPARE(firmware::channelWrite(0x43, bytes, 2), 9);
}

void TestChannel::registerReadTakesNothingFromAFailedCall()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    // A failing SDK may still have scribbled into the buffer.
    int result = 1;
    // result is captured by reference, so setting it to 0 below turns the same handler into a
    // succeeding one.
    fake.onChannelRead = [&result](unsigned char, const QByteArray &, int, unsigned char *rbuf) {
        *rbuf = 0x77;
        return result;
    };
    // The start value differs from the 0x77 the handler writes, so an output touched by the failed
    // call would show.
    unsigned char value = 0x5C;
    QCOMPARE(firmware::channelReadRegister(0x0D, 0x02, value), 1);
    QCOMPARE(value, static_cast<unsigned char>(0x5C));
    result = 0;
    QCOMPARE(firmware::channelReadRegister(0x0D, 0x02, value), 0);
    QCOMPARE(value, static_cast<unsigned char>(0x77));
    // One call for each of the two reads: the failed one is not retried.
    QCOMPARE(fake.callTexts(), repeated(2, QStringLiteral("AT_System_Get_ExternalMCU_cmd(3,13,1,[02],1)")));
}

void TestChannel::checksum_data()
{
    QTest::addColumn<int>("readResult");
    QTest::addColumn<int>("registerValue");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("match");
    QTest::newRow("echo equals the packet's checksum") << 0 << 0x3C << 0x3C << true;
    QTest::newRow("echo differs") << 0 << 0x3C << 0x3D << false;
    QTest::newRow("failed read counts as FF, so FF matches") << 1 << 0x3C << 0xFF << true;
    // Register and expected value are both 0x12, so only the failed result can make this false; a
    // check that trusted the buffer would match.
    QTest::newRow("failed read ignores what the buffer holds") << 1 << 0x12 << 0x12 << false;
}

void TestChannel::checksum()
{
    QFETCH(int, readResult);
    QFETCH(int, registerValue);
    QFETCH(int, expected);
    QFETCH(bool, match);
    FakeSdk fake;
    SdkScope scope(&fake);
    fake.onChannelRead = [=](unsigned char, const QByteArray &, int, unsigned char *rbuf) {
        *rbuf = static_cast<unsigned char>(registerValue);
        return readResult;
    };
    QCOMPARE(firmware::checkMcuChecksum(static_cast<unsigned char>(expected)), match);
    QCOMPARE(fake.callTexts(), QStringList{"AT_System_Get_ExternalMCU_cmd(3,67,1,[02],1)"});
}

void TestChannel::ready_data()
{
    // What each read of the ready flag yields, -1 for a failing call; the
    // last entry repeats for ever.
    QTest::addColumn<QList<int>>("reads");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<int>("readsMade");
    QTest::newRow("ready at the first read, no sleep") << QList<int>{1} << true << 1;
    // Only 1 means ready: 0, 2 and a failing call each cost one more read, which puts success at
    // read 4.
    QTest::newRow("busy, other value, failing call, then ready") << QList<int>{0, 2, -1, 1} << true << 4;
    // 99 busy reads and then a 1 fix the limit from below, as giving up after 99 would fail here.
    // The two rows that follow fix it from above by expecting no read 101.
    QList<int> lastChance = repeated(99, 0);
    lastChance << 1;
    QTest::newRow("ready at the hundredth read") << lastChance << true << 100;
    QTest::newRow("never ready") << QList<int>{0} << false << 100;
    QTest::newRow("channel always failing") << QList<int>{-1} << false << 100;
}

void TestChannel::ready()
{
    QFETCH(QList<int>, reads);
    QFETCH(bool, ready);
    QFETCH(int, readsMade);
    FakeSdk fake;
    SdkScope scope(&fake);
    int next = 0;
    fake.onChannelRead = [&](unsigned char, const QByteArray &, int, unsigned char *rbuf) {
        // Once next is past the end, value() falls back to its second argument, so {0} still
        // yields 0 at read 57. The list must not be empty, because last() is evaluated on every
        // call.
        const int value = reads.value(next, reads.last());
        ++next;
        if (value < 0)
            return 1;
        *rbuf = static_cast<unsigned char>(value);
        return 0;
    };
    SleepLog sleeps;
    QCOMPARE(firmware::waitMcuReady(sleeps.function()), ready);
    QCOMPARE(fake.callTexts(), repeated(readsMade, QStringLiteral("AT_System_Get_ExternalMCU_cmd(3,67,1,[01],1)")));
    // Every unsuccessful read, the last one included, is followed by 5 ms.
    const int unsuccessful = ready ? readsMade - 1 : readsMade;
    QCOMPARE(sleeps.pauses, repeated(unsuccessful, 5));
}

// Works in two phases. Direct SDK calls from two threads first prove that the detector notices
// overlaps; then an update and register reads go through the channel and must show none. The
// closing check on call order keeps that zero from being the result of two threads that merely ran
// one after the other.
void TestChannel::transactionsOfTwoThreadsNeverOverlap()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    ScriptedMcu mcu(fake);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    mcu.duringTransaction = [&] {
        // fetch_add returns the count before the addition: the first caller gets 0, and one
        // arriving while it is still inside gets 1 and is counted.
        if (inside.fetch_add(1) > 0)
            ++overlaps;
        // Stay a moment, as a USB transfer does, so an unserialised call lands inside.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        inside.fetch_sub(1);
    };

    // The detector sees calls that bypass the channel's lock.
    auto bypass = [] {
        unsigned char reg = 0x02;
        unsigned char value = 0;
        for (int i = 0; i < 200; ++i)
            device::sdk().AT_System_Get_ExternalMCU_cmd(3, 0x0D, 1, &reg, 1, &value);
    };
    std::thread other(bypass);
    bypass();
    other.join();
    QVERIFY(overlaps > 0);
    // Reset only after the join, when no bypass call can still be running. Clearing the record
    // also drops the 400 bypass calls, whose text is the same as that of the version reads
    // searched for below.
    overlaps = 0;
    fake.clearCalls();

    // An update on a worker, version reads on this (the GUI) thread meanwhile.
    // Each of the update's pauses lasts until this thread has read once more,
    // so the reads land between its packets however the threads are
    // scheduled (the generous bound only turns a hang into a failure).
    std::atomic<bool> done{false};
    std::atomic<int> guiReads{0};
    // Not atomic, so it may be read only after worker.join(). It starts as something other than
    // Success, so the final comparison depends on what the update returned.
    firmware::McuUpdateOutcome outcome = firmware::McuUpdateOutcome::NoImage;
    auto pauseUntilARead = [&](int) {
        const int seen = guiReads.load();
        // 100000 turns of at least 50 microseconds bound each pause at roughly 5 seconds or more.
        for (int i = 0; i < 100000 && guiReads.load() == seen; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    };
    std::thread worker([&] {
        outcome = firmware::runMcuUpdate(fixtureImage(8 * 1024), true, firmware::deviceChannel(), pauseUntilARead,
                                         [](const QString &) {});
        done = true;
    });
    // Reading must go on until the worker is done, since each pause of the update waits for
    // guiReads to change.
    while (!done) {
        unsigned char version = 0;
        firmware::channelReadRegister(firmware::kMcuAppAddress, 0x02, version);
        // Counted after the read has returned, so a pause is not released by a read that is still
        // under way.
        ++guiReads;
    }
    worker.join();
    QCOMPARE(int(outcome), int(firmware::McuUpdateOutcome::Success));
    QCOMPARE(overlaps.load(), 0);

    // The GUI thread's reads really went in between the update's packets.
    const QStringList calls = fake.callTexts();
    const QString versionRead = QStringLiteral("AT_System_Get_ExternalMCU_cmd(3,13,1,[02],1)");
    int firstPacket = -1;
    int lastPacket = -1;
    for (int i = 0; i < calls.size(); ++i) {
        // Selects the 68-byte writes to address 0x43 (67); the first and last of them bracket the
        // stretch searched below.
        if (calls.at(i).startsWith(kWrite + QStringLiteral("(3,67,68,"))) {
            if (firstPacket < 0)
                firstPacket = i;
            lastPacket = i;
        }
    }
    QVERIFY(guiReads > 0);
    // The slice holds the first packet but not the last: with packets at 10 and 40 it covers calls
    // 10 to 39. With fewer than two packets it is empty and the check fails.
    QVERIFY(calls.mid(firstPacket, lastPacket - firstPacket).contains(versionRead));
}

QTEST_MAIN(TestChannel)
#include "test_channel.moc"
