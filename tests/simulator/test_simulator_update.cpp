// The simulated external MCU and its boot loader (the update protocol),
// driven through the simulator's exported channel functions.
#include "simulator_host.h"

#include <QtTest>

using namespace simtest;

namespace {

const Family &familyOf(std::uint8_t code) { return code == 0x76 ? kFamily76 : kFamily32; }

// The flash must start with the image, padded with zero bytes to its last block.
bool flashHolds(const Bytes &image, const Family &f)
{
    const Bytes flash = sim::mcuFlash();
    const std::size_t padded = static_cast<std::size_t>(blockCount(f, image.size())) * f.blockSize;
    if (flash.size() < padded)
        return false;
    for (std::size_t i = 0; i < padded; ++i)
        if (flash[i] != (i < image.size() ? image[i] : 0))
            return false;
    return true;
}

// Puts the MCU into its boot loader the way the host does (reset, boot mode).
void enterBootLoader()
{
    QCOMPARE(writeReg(kApp, 0x08, 0x01), 0);
    QCOMPARE(writeReg(kLoader, 0x01, 0x01), 0);
    QVERIFY(waitReady(0));
    QCOMPARE(sim::mcuState(), sim::McuState::BootLoader);
}

// Sends a whole session, ignoring every echo (a host that checks nothing),
// and reports the echo of the last packet, the end packet.
std::uint8_t sendBlind(const std::vector<Packet> &packets)
{
    send(startPacket());
    for (const Packet &p : packets)
        send(p);
    return echo();
}

// After a session that must not have ended cleanly: the end is not
// acknowledged, and the MCU stays in its boot loader whatever the host does.
void verifyNoRestart(std::uint8_t endEcho)
{
    QVERIFY2(endEcho != 0xFE, "the end packet was acknowledged");
    QVERIFY(waitReady(0)); // a host polling ready does not make it jump
    std::uint8_t v = 0;
    QVERIFY(readReg(kApp, 0x00, &v) != 0); // nothing answers at 0x0D
    QCOMPARE(sim::mcuState(), sim::McuState::BootLoader);
    QVERIFY(sim::mcuApplicationImage().empty());
    QCOMPARE(sim::counters().updatesCompleted, std::uint64_t{0});
}

} // namespace

// A reset unit, opened, with seeded random faults on every channel call: a
// failed call at `failure`, and lost packets and corrupted echoes at
// `packetNoise`.
bool openUnitWithNoise(std::uint32_t seed, double failure, double packetNoise = -1)
{
    sim::reset();
    sim::setLatencies(sim::Latencies::zero());
    if (!openUnit())
        return false;
    sim::RandomFaults faults;
    faults.seed = seed;
    faults.channelFailure = failure;
    faults.packetLoss = faults.echoCorruption = packetNoise < 0 ? failure : packetNoise;
    sim::setRandomFaults(faults);
    return true;
}

class TestSimulatorUpdate : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        sim::reset();
        sim::setLatencies(sim::Latencies::zero());
        QVERIFY(openUnit());
    }
    void cleanupTestCase() { sim::reset(); }

    void applicationRegisters()
    {
        std::uint8_t v = 0;
        QCOMPARE(readReg(kApp, 0x00, &v), 0);
        QCOMPARE(v, std::uint8_t{0x32});
        QCOMPARE(readReg(kApp, 0x02, &v), 0);
        QCOMPARE(v, std::uint8_t{0x10}); // factory v1.0
        QCOMPARE(v, sim::mcuApplicationImage().at(0x1C));
        QVERIFY(readReg(kLoader, 0x00, &v) != 0); // the loader is silent while the application runs
    }

    void goodUpdate_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("version");
        QTest::newRow("0x32, 64 KiB, v1.3") << 0x32 << 65536 << 0x13;
        QTest::newRow("0x32, 3000 bytes (last block padded), v2.0") << 0x32 << 3000 << 0x20;
        QTest::newRow("0x76, 16 KiB, v10.5") << 0x76 << 16384 << 0xA5;
        QTest::newRow("0x76, 300 bytes (3 blocks), v0.1") << 0x76 << 300 << 0x01;
        QTest::newRow("0x76, one block") << 0x76 << 100 << 0x42;
    }
    void goodUpdate()
    {
        QFETCH(int, family);
        QFETCH(int, size);
        QFETCH(int, version);
        sim::setMcuFamily(static_cast<std::uint8_t>(family));
        const Family &f = familyOf(static_cast<std::uint8_t>(family));
        const Bytes image = testImage(static_cast<std::size_t>(size), static_cast<std::uint8_t>(version));

        QCOMPARE(QString(outcomeName(runHostUpdate(image))), QString("Success"));

        QVERIFY(flashHolds(image, f));
        QCOMPARE(sim::mcuFlashStart(), f.start);
        QCOMPARE(sim::mcuState(), sim::McuState::Application);
        QCOMPARE(sim::counters().updatesCompleted, std::uint64_t{1});
        QCOMPARE(sim::counters().sessions, std::uint64_t{10}); // ten start packets
        const Bytes running = sim::mcuApplicationImage();
        QCOMPARE(running.size(), static_cast<std::size_t>(blockCount(f, image.size())) * f.blockSize);
        QVERIFY(std::equal(image.begin(), image.end(), running.begin()));
        // The version byte: the byte at offset 0x1C of the image.
        std::uint8_t v = 0;
        QCOMPARE(readReg(kApp, 0x02, &v), 0);
        QCOMPARE(int(v), version);
        QCOMPARE(readReg(kApp, 0x00, &v), 0);
        QCOMPARE(int(v), family);
    }

    void versionSurvivesReconnectAndReplug()
    {
        const Bytes image = testImage(4096, 0x37);
        QCOMPARE(runHostUpdate(image), Outcome::Success);
        closePort();
        uninitialize();
        sim::unplug();
        sim::replug();
        QVERIFY(openUnit());
        std::uint8_t v = 0;
        QCOMPARE(readReg(kApp, 0x02, &v), 0);
        QCOMPARE(v, std::uint8_t{0x37});
    }

    // A naive sender that checks no echo: each damaged sequence must still
    // never end in an acknowledged end packet and a restart.
    void wrongSequenceIsNeverAcknowledged_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("damage");
        for (int family : {0x32, 0x76}) {
            const QString f = family == 0x32 ? "0x32: " : "0x76: ";
            for (const char *damage : {"bad checksum", "data before address", "missing data packet",
                                       "extra data packet", "missing address packet", "address off block",
                                       "address outside flash", "block twice", "no magic", "short packet",
                                       "unknown command", "end without blocks"})
                QTest::newRow(qPrintable(f + damage)) << family << QString(damage);
        }
    }
    void wrongSequenceIsNeverAcknowledged()
    {
        QFETCH(int, family);
        QFETCH(QString, damage);
        sim::setMcuFamily(static_cast<std::uint8_t>(family));
        const Family &f = familyOf(static_cast<std::uint8_t>(family));
        const Bytes image = testImage(f.blockSize * 3, 0x21);
        std::vector<Packet> packets = blockPackets(f, image);
        const std::size_t perBlock = 1 + static_cast<std::size_t>(f.packetsPerBlock);
        enterBootLoader();

        if (damage == "bad checksum") {
            packets[perBlock + 1][67] ^= 0x01; // block 1, first data packet
        } else if (damage == "data before address") {
            packets.erase(packets.begin()); // block 0 without its address packet
        } else if (damage == "missing data packet") {
            packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(perBlock + 2));
        } else if (damage == "extra data packet") {
            packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(perBlock), packets[1]);
        } else if (damage == "missing address packet") {
            packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(perBlock));
        } else if (damage == "address off block") {
            packets[perBlock] = addressPacket(f.start + f.blockSize + 64);
        } else if (damage == "address outside flash") {
            packets[perBlock] = addressPacket(f.start + 0x01000000u);
        } else if (damage == "block twice") {
            packets[2 * perBlock] = addressPacket(f.start);
        } else if (damage == "no magic") {
            Packet p = packets[1];
            p[1] = 0x5B;
            p[67] = static_cast<std::uint8_t>(p[67] + 1);
            packets[1] = p;
        } else if (damage == "short packet") {
            send(startPacket());
            for (std::size_t i = 0; i < packets.size(); ++i) {
                const int len = i == 3 ? 67 : 68;
                AT_System_Send_ExternalMCU_cmd(kBus, kLoader, len, packets[i].data());
            }
            verifyNoRestart(echo());
            return;
        } else if (damage == "unknown command") {
            packets.insert(packets.begin() + 1, packet(0xA7));
        } else if (damage == "end without blocks") {
            packets = {endPacket()};
        }
        verifyNoRestart(sendBlind(packets));
    }

    void badChecksumIsRejectedAndNotApplied()
    {
        const Bytes image = testImage(1024, 0x11);
        std::vector<Packet> packets = blockPackets(kFamily32, image);
        enterBootLoader();
        send(startPacket());
        QCOMPARE(echo(), std::uint8_t{0xFB});
        send(packets[0]);
        QCOMPARE(echo(), packets[0][67]);
        Packet bad = packets[1];
        bad[67] ^= 0x40;
        send(bad);
        QVERIFY(echo() != bad[67]); // the host sees a mismatch
        QCOMPARE(echo(), packets[1][67]); // register 0x02: the sum the loader computed
        QCOMPARE(sim::mcuFlash().at(0), std::uint8_t{0xFF}); // not applied: still erased
        QCOMPARE(sim::counters().packetsRejected, std::uint64_t{1});
        // Sending it again right is fine: a bad checksum alone latches nothing.
        for (std::size_t i = 1; i < packets.size(); ++i)
            send(packets[i]);
        QCOMPARE(echo(), std::uint8_t{0xFE});
        QVERIFY(waitReady(0));
        QCOMPARE(sim::mcuState(), sim::McuState::Application);
        QVERIFY(flashHolds(image, kFamily32));
    }

    // The program's update host against each fault: detected, never a restart.
    void hostDetectsFaults_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("outcome");
        // Packet numbers: 0..9 start packets, 10 the first address packet,
        // then its data packets; n = 1 + packets per block.
        QTest::newRow("0x32: lost data packet") << 0x32 << "drop" << 10 + 17 + 5 << "DataNak";
        QTest::newRow("0x76: lost data packet") << 0x76 << "drop" << 10 + 3 + 1 << "DataNak";
        QTest::newRow("0x32: corrupted data echo") << 0x32 << "corrupt" << 12 << "DataNak";
        QTest::newRow("0x76: corrupted end echo, then retried") << 0x76 << "corrupt" << 10 + 3 * 3 << "Success";
        QTest::newRow("0x32: corrupted address echo, then retried") << 0x32 << "corrupt" << 10 + 17 << "Success";
        QTest::newRow("0x76: lost address packet, then retried") << 0x76 << "drop" << 10 + 3 << "Success";
        QTest::newRow("0x32: corrupted start echo") << 0x32 << "corrupt" << 4 << "Success";
        QTest::newRow("0x32: never ready") << 0x32 << "never ready" << 0 << "NotReady";
        QTest::newRow("0x76: reset write fails") << 0x76 << "fail send" << 0 << "ResetFailed";
    }
    void hostDetectsFaults()
    {
        QFETCH(int, family);
        QFETCH(QString, fault);
        QFETCH(int, index);
        QFETCH(QString, outcome);
        sim::setMcuFamily(static_cast<std::uint8_t>(family));
        const Family &f = familyOf(static_cast<std::uint8_t>(family));
        const Bytes image = testImage(f.blockSize * 3, 0x33);
        if (fault == "drop")
            sim::dropPacket(index);
        else if (fault == "corrupt")
            sim::corruptChecksumEcho(index);
        else if (fault == "never ready")
            sim::setLoaderNeverReady(true);
        else if (fault == "fail send")
            QVERIFY(sim::failCall("AT_System_Send_ExternalMCU_cmd"));
        QCOMPARE(QString(outcomeName(runHostUpdate(image))), outcome);
        if (fault != "never ready")
            QVERIFY(sim::counters().faultsInjected >= 1);
        if (outcome == "Success") {
            QVERIFY(flashHolds(image, f));
            QCOMPARE(sim::mcuState(), sim::McuState::Application);
        } else if (outcome != "ResetFailed") {
            QCOMPARE(sim::mcuState(), sim::McuState::BootLoader);
            QCOMPARE(sim::counters().updatesCompleted, std::uint64_t{0});
        }
    }

    // Two zero-padded data packets have equal checksums: losing the second
    // passes the host's echo check, so the loader's sequence check must catch
    // it and refuse the end packet.
    void lostPacketWithEqualChecksum_data()
    {
        QTest::addColumn<int>("family");
        QTest::newRow("0x32") << 0x32;
        QTest::newRow("0x76") << 0x76;
    }
    void lostPacketWithEqualChecksum()
    {
        QFETCH(int, family);
        sim::setMcuFamily(static_cast<std::uint8_t>(family));
        const Family &f = familyOf(static_cast<std::uint8_t>(family));
        // Two blocks whose last 128 bytes are zero: the last two data packets
        // have equal checksums.
        Bytes image = testImage(2 * f.blockSize, 0x44);
        std::fill(image.end() - 128, image.end(), 0);
        const int perBlock = 1 + f.packetsPerBlock;
        const int lastData = 10 + 2 * perBlock - 1;
        QCOMPARE(dataPacket(image, static_cast<std::size_t>(2 * f.packetsPerBlock - 1))[67],
                 dataPacket(image, static_cast<std::size_t>(2 * f.packetsPerBlock - 2))[67]);
        sim::dropPacket(lastData);
        QCOMPARE(QString(outcomeName(runHostUpdate(image))), QString("EndNak"));
        QVERIFY(sim::loaderErrorLatched());
        verifyNoRestart(echo());
    }

    // A lost zero packet inside the image shifts the block count: the next
    // address packet is refused.
    void lostPacketWithEqualChecksumMidImage()
    {
        Bytes image = testImage(3 * 1024, 0x45);
        std::fill(image.begin() + 1024 + 128, image.begin() + 1024 + 256, 0); // data packets 18, 19 of block 1 zero
        sim::dropPacket(10 + 17 + 1 + 3); // block 1, data packet 3 (all zero, like packet 2)
        QCOMPARE(QString(outcomeName(runHostUpdate(image))), QString("AddressNak"));
        verifyNoRestart(echo());
    }

    void unplugDuringUpdateThenResume()
    {
        const Bytes image = testImage(8 * 1024, 0x52);
        sim::unplugAfterChannelCalls(120); // well into the blocks
        QVERIFY(runHostUpdate(image) != Outcome::Success);
        QVERIFY(!sim::pluggedIn());
        std::uint8_t v = 0;
        QVERIFY(readReg(kLoader, 0x00, &v) != 0); // everything fails while unplugged
        sim::replug();
        QVERIFY(readReg(kLoader, 0x00, &v) != 0); // the port must be opened again
        QVERIFY(openUnit());
        // The interrupted MCU stayed in its boot loader, with a partial flash.
        QCOMPARE(sim::mcuState(), sim::McuState::BootLoader);
        QVERIFY(readReg(kApp, 0x00, &v) != 0);
        QCOMPARE(readReg(kLoader, 0x00, &v), 0);
        QCOMPARE(v, std::uint8_t{0x32});
        QVERIFY(!flashHolds(image, kFamily32));
        // A later update finds it at 0x43 (no reset phase) and succeeds.
        QCOMPARE(runHostUpdate(image), Outcome::Success);
        QVERIFY(flashHolds(image, kFamily32));
        QCOMPARE(readReg(kApp, 0x02, &v), 0);
        QCOMPARE(v, std::uint8_t{0x52});
    }

    void unplugRightAfterResetKeepsBootLoader()
    {
        enterBootLoader();
        sim::unplug();
        sim::replug();
        QVERIFY(openUnit());
        QCOMPARE(sim::mcuState(), sim::McuState::BootLoader);
    }

    void newStartPacketClearsTheLatch()
    {
        const Bytes image = testImage(2048, 0x61);
        enterBootLoader();
        QVERIFY(sendBlind({dataPacket(image, 0), endPacket()}) != 0xFE);
        QVERIFY(sim::loaderErrorLatched());
        QVERIFY(sendBlind(blockPackets(kFamily32, image)) == 0xFE); // sendBlind starts a new session
        QVERIFY(!sim::loaderErrorLatched());
        QVERIFY(waitReady(0));
        QCOMPARE(sim::mcuState(), sim::McuState::Application);
    }

    void packetsAfterErrorAreRefused()
    {
        const Bytes image = testImage(1024, 0x62);
        const std::vector<Packet> packets = blockPackets(kFamily32, image);
        enterBootLoader();
        send(startPacket());
        send(packets[1]); // data before any address: latched
        QVERIFY(echo() != packets[1][67]);
        send(packets[0]); // a correct address packet now is refused too
        QVERIFY(echo() != packets[0][67]);
    }

    void unknownFamilyIsNotUpdated()
    {
        sim::setMcuFamily(0x55);
        QCOMPARE(runHostUpdate(testImage(1024, 1)), Outcome::NoFamily);
        QCOMPARE(sim::mcuState(), sim::McuState::Application);
    }

    void installedApplicationReportsItsVersion()
    {
        QVERIFY(sim::installMcuApplication(testImage(2048, 0x13)));
        std::uint8_t v = 0;
        QCOMPARE(readReg(kApp, 0x02, &v), 0);
        QCOMPARE(v, std::uint8_t{0x13});
        QVERIFY(!sim::installMcuApplication(Bytes(0x1B000 + 1, 0)));
    }

    void randomFaultsReplayBySeed()
    {
        const Bytes image = testImage(4 * 1024, 0x71);
        auto runOnce = [&](std::uint32_t seed) {
            [&] { QVERIFY(openUnitWithNoise(seed, 0.01)); }();
            const Outcome o = runHostUpdate(image);
            const sim::Counters c = sim::counters();
            return std::make_tuple(o, c.channelCalls, c.packetsReceived, c.faultsInjected, sim::mcuFlash());
        };
        for (std::uint32_t seed : {1u, 2u, 99u}) {
            const auto first = runOnce(seed);
            const auto second = runOnce(seed);
            QVERIFY(first == second);
            QVERIFY(std::get<3>(first) > 0); // faults did happen
            // Whatever happened: success means the new image runs, and
            // anything else means it does not.
            const Bytes running = sim::mcuApplicationImage();
            const bool runsImage = running.size() >= image.size() && std::equal(image.begin(), image.end(), running.begin());
            QCOMPARE(runsImage, std::get<0>(first) == Outcome::Success);
        }
    }

    // The first draws of neighbouring seeds are spread: with an even chance
    // of a failed call, about half the seeds fail the first channel call, and
    // small seeds reach the update's later steps rather than all stopping at
    // its first read.
    void randomFaultsOfNeighbouringSeedsDiffer()
    {
        int firstCallFailed = 0;
        for (std::uint32_t seed = 1; seed <= 64; ++seed) {
            QVERIFY(openUnitWithNoise(seed, 0.5, 0.0));
            std::uint8_t v = 0;
            if (readReg(kApp, 0x00, &v) != 0)
                ++firstCallFailed;
        }
        QVERIFY2(firstCallFailed > 16 && firstCallFailed < 48, qPrintable(QString::number(firstCallFailed)));

        const Bytes image = testImage(4 * 1024, 0x71);
        QSet<QString> outcomes;
        for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 99u}) {
            QVERIFY(openUnitWithNoise(seed, 0.01));
            outcomes.insert(outcomeName(runHostUpdate(image)));
        }
        QVERIFY2(outcomes != QSet<QString>{"NoFamily"}, qPrintable(QStringList(outcomes.values()).join(' ')));
    }

    // With realistic latencies: the ready flag drops while the loader works,
    // a packet sent while it is busy is refused, and the program's update host
    // with its real pauses completes an update.
    void realisticTiming()
    {
        sim::setLatencies(sim::Latencies::realistic());
        sim::setMcuFamily(0x76);
        std::uint8_t v = 0;
        QCOMPARE(writeReg(kApp, 0x08, 0x01), 0);
        QVERIFY(readReg(kLoader, 0x00, &v) != 0); // still resetting
        QCOMPARE(sim::mcuState(), sim::McuState::Resetting);
        QTest::qSleep(200);
        QCOMPARE(writeReg(kLoader, 0x01, 0x01), 0);
        QVERIFY(waitReady(5));
        QCOMPARE(send(startPacket()), 0);
        QCOMPARE(readReg(kLoader, 0x01, &v), 0);
        QCOMPARE(v, std::uint8_t{0}); // erasing
        QVERIFY(send(startPacket()) != 0); // refused while busy
        QVERIFY(waitReady(5)); // within the host's 100 polls 5 ms apart
        QCOMPARE(echo(), std::uint8_t{0xFB});

        sim::reset();
        sim::setLatencies(sim::Latencies::realistic());
        sim::setMcuFamily(0x76);
        QVERIFY(openUnit());
        const Bytes image = testImage(256, 0x24);
        QCOMPARE(QString(outcomeName(runHostUpdate(image, HostTiming::mandated()))), QString("Success"));
        QVERIFY(flashHolds(image, kFamily76));
        QCOMPARE(readReg(kApp, 0x02, &v), 0);
        QCOMPARE(v, std::uint8_t{0x24});
        sim::setLatencies(sim::Latencies::zero());
    }
};

QTEST_GUILESS_MAIN(TestSimulatorUpdate)
#include "test_simulator_update.moc"
