// The MCU update protocol as a unit: geometry, packet framing and whole runs
// over the real channel against a scripted MCU behind the recording fake,
// with a sleep that only counts.
#include "fake_sdk.h"
#include "mcu_fixtures.h"
#include "test_support.h"

#include "core/firmware/mcu_protocol.h"

#include <QtTest>

#include <QtEndian>

#include <climits>

using firmware::McuUpdateOutcome;

namespace {
// These are the exact call texts the fake records. The second argument is the address in decimal:
// 13 is the application (0D in registerWrites) and 67 is the boot loader (43). Both answer the
// family read, which is how a run finds out which of them is active.
const QString kReadFamilyAtApp = QStringLiteral("AT_System_Get_ExternalMCU_cmd(3,13,1,[00],1)");
const QString kReadFamilyAtLoader = QStringLiteral("AT_System_Get_ExternalMCU_cmd(3,67,1,[00],1)");
const QString kReadReady = QStringLiteral("AT_System_Get_ExternalMCU_cmd(3,67,1,[01],1)");
const QString kResetWrite = QStringLiteral("AT_System_Send_ExternalMCU_cmd(3,13,2,[08 01])");
const QString kBootModeWrite = QStringLiteral("AT_System_Send_ExternalMCU_cmd(3,67,2,[01 01])");
// A start packet written out in full: 3 leading bytes, 64 zeros and the checksum make the 68 given
// as length. FB is 5A + A1.
const QString kStartPacketWrite =
    QStringLiteral("AT_System_Send_ExternalMCU_cmd(3,67,68,[00 5A A1") + QString(" 00").repeated(64) +
    QStringLiteral(" FB])");

// Copies the packet into a byte array so that it can be compared with, and printed like, the
// expected one.
QByteArray packetBytes(const firmware::McuPacket &packet)
{
    return QByteArray(reinterpret_cast<const char *>(packet.data()), int(packet.size()));
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// 68 bytes: register 00, mark 5A, `command`, `payload` then zeros, `checksum`.
QByteArray packet(int command, const QByteArray &payload, int checksum)
{
    // The checksum is passed in by the caller, not computed, so the expected packets do not depend
    // on the code they check.
    QByteArray bytes = hex("005A") + char(command) + payload;
    // Fills up to index 66, leaving the last place for the checksum. A 4-byte address makes 7
    // bytes so far and gets 60 zeros; a full 64-byte payload gets none. A longer payload would
    // break the layout.
    bytes.append(67 - bytes.size(), '\0');
    return bytes + char(checksum);
}

// Builds the messages of repeated attempts, which carry the attempt number in front, counted from
// 0: "0Error...", "1Error..." and so on.
QStringList numbered(int count, const QString &text)
{
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts << QString::number(i) + text;
    return texts;
}

// One run of the protocol against the scripted MCU.
struct Run {
    // The scope receives the address of the fake and the scripted MCU a reference to it, so both
    // depend on the member order below.
    Run() : scope(&fake) {}

    // Only the pauses and the device are simulated; the protocol and the channel are the real
    // ones. Set the fields of mcu before calling this, since the run is over when it returns.
    // Progress texts are collected in order in texts.
    McuUpdateOutcome go(const QByteArray &image, bool connected = true)
    {
        return firmware::runMcuUpdate(image, connected, firmware::deviceChannel(), sleeps.function(),
                                      [this](const QString &text) { texts << text; });
    }

    // Must stay ahead of scope and mcu: members are built in the order declared and destroyed in
    // reverse, so the fake exists before they refer to it and outlives them.
    FakeSdk fake;
    SdkScope scope;
    ScriptedMcu mcu{fake};
    SleepLog sleeps;
    QStringList texts;
};

// Bytes 3 to 66: skips the register, the mark and the command, and leaves out the checksum at 67.
QByteArray payloadOf(const QByteArray &packet)
{
    return packet.mid(3, 64);
}
} // namespace

// The first three tests check pure functions: the family table, the block count and the packet
// layout. The others play whole updates through Run and compare what was left behind: the outcome,
// the texts shown, the calls or packets sent and the pauses asked for. Since the sleep only
// counts, a case that waits 100 times costs no real time, and pauses can be checked to the
// millisecond.
class TestMcuProtocol : public QObject {
    Q_OBJECT

private slots:
    void familyTable_data();
    void familyTable();
    void blockCount_data();
    void blockCount();
    void packetFraming_data();
    void packetFraming();

    void wholeRun_data();
    void wholeRun();
    void entersBootLoaderFromApplication();
    void loaderAlreadyRunning_data();
    void loaderAlreadyRunning();
    void stopsBeforeAnyPacket_data();
    void stopsBeforeAnyPacket();
    void imageFillingTheApplicationArea_data();
    void imageFillingTheApplicationArea();
    void packetNotAcknowledged_data();
    void packetNotAcknowledged();
};

// In both families a block is packetsPerBlock payloads of 64 bytes: 16 * 64 = 1024 and 2 * 64 =
// 128. A new family has to keep this ratio, or the data packets of a block would not cover it
// exactly.
void TestMcuProtocol::familyTable_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("packetsPerBlock");
    QTest::addColumn<uint>("flashStart");
    QTest::addColumn<int>("applicationBytes"); // the deployment's default: the simulated MCU's
    QTest::newRow("0x32") << 0x32 << true << 1024 << 16 << 0x08005000u << 108 * 1024;
    QTest::newRow("0x76") << 0x76 << true << 128 << 2 << 0x00000000u << 32 * 1024;
    QTest::newRow("0x33 unknown") << 0x33 << false << 0 << 0 << 0u << 0;
    QTest::newRow("0x00 unknown") << 0x00 << false << 0 << 0 << 0u << 0;
    QTest::newRow("0xFF unknown") << 0xFF << false << 0 << 0 << 0u << 0;
}

void TestMcuProtocol::familyTable()
{
    QFETCH(int, code);
    QFETCH(bool, known);
    QFETCH(int, blockSize);
    QFETCH(int, packetsPerBlock);
    QFETCH(uint, flashStart);
    QFETCH(int, applicationBytes);
    const firmware::McuFamily *family = firmware::mcuFamily(static_cast<unsigned char>(code));
    QCOMPARE(family != nullptr, known);
    // An unknown code yields a null pointer, so the remaining columns of such a row are only
    // fillers.
    if (!family)
        return;
    QCOMPARE(int(family->code), code);
    QCOMPARE(family->blockSize, blockSize);
    QCOMPARE(family->packetsPerBlock, packetsPerBlock);
    QCOMPARE(family->flashStart, flashStart);
    QCOMPARE(family->applicationBytes, applicationBytes);
    // The general limit on images may not be lower than what a known family can take, or an image
    // that fits the MCU could exceed it.
    QVERIFY(firmware::mcuImageMaxBytes() >= applicationBytes);
}

// The count is rounded up, as a partly filled block still has to be sent: 300 bytes in blocks of
// 128 make 3, while an empty image makes 0.
void TestMcuProtocol::blockCount_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<int>("blocks");
    QTest::newRow("empty image") << 0x32 << 0 << 0;
    QTest::newRow("one byte") << 0x32 << 1 << 1;
    QTest::newRow("exactly one 0x32 block") << 0x32 << 1024 << 1;
    QTest::newRow("one byte past a 0x32 block") << 0x32 << 1025 << 2;
    QTest::newRow("64 KiB on 0x32") << 0x32 << 64 * 1024 << 64;
    QTest::newRow("300 bytes on 0x76") << 0x76 << 300 << 3;
    QTest::newRow("16 KiB on 0x76") << 0x76 << 16 * 1024 << 128;
    // Rounding up by first adding blockSize - 1 would overflow an int here. The expected count is
    // 2^31 / 128 = 2^24, because INT_MAX is one byte short of 2^31.
    QTest::newRow("largest size, no overflow") << 0x76 << INT_MAX << 16777216;
}

void TestMcuProtocol::blockCount()
{
    QFETCH(int, code);
    QFETCH(int, imageSize);
    QFETCH(int, blocks);
    // The family pointer is dereferenced unchecked, so rows may only use codes from the table.
    QCOMPARE(firmware::mcuBlockCount(imageSize, *firmware::mcuFamily(static_cast<unsigned char>(code))), blocks);
}

// The checksum is the low byte of the sum of mark, command and payload. For address 08005000 that
// is 5A + A2 + 08 + 50 = 154 in hex, so 54 is sent.
void TestMcuProtocol::packetFraming_data()
{
    QTest::addColumn<QByteArray>("built");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("start packet ends in FB") << packetBytes(firmware::mcuStartPacket()) << packet(0xA1, {}, 0xFB);
    QTest::newRow("end packet ends in FE") << packetBytes(firmware::mcuEndPacket()) << packet(0xA4, {}, 0xFE);
    QTest::newRow("first 0x32 block address")
        << packetBytes(firmware::mcuAddressPacket(0x08005000u)) << packet(0xA2, hex("08005000"), 0x54);
    QTest::newRow("second 0x32 block address")
        << packetBytes(firmware::mcuAddressPacket(0x08005400u)) << packet(0xA2, hex("08005400"), 0x58);
    QTest::newRow("address most significant byte first")
        << packetBytes(firmware::mcuAddressPacket(0x12345678u)) << packet(0xA2, hex("12345678"), 0x10);

    // 100 bytes with two values: offset 64 leaves 36 bytes of 02 and 28 zeros, and offset 100
    // leaves nothing but zeros. The two values reveal a packet cut from the wrong place.
    const QByteArray image = QByteArray(64, '\x01') + QByteArray(36, '\x02');
    QTest::newRow("data packet of 64 image bytes")
        << packetBytes(firmware::mcuDataPacket(image, 0)) << packet(0xA3, QByteArray(64, '\x01'), 0x3D);
    QTest::newRow("data packet at the image's end, zero filled")
        << packetBytes(firmware::mcuDataPacket(image, 64)) << packet(0xA3, QByteArray(36, '\x02'), 0x45);
    QTest::newRow("data packet past the image's end")
        << packetBytes(firmware::mcuDataPacket(image, 100)) << packet(0xA3, {}, 0xFD);
    // FD for mark and command plus 64 times FF is 40BD in hex, of which BD remains.
    QTest::newRow("checksum wraps modulo 256")
        << packetBytes(firmware::mcuDataPacket(QByteArray(64, '\xFF'), 0))
        << packet(0xA3, QByteArray(64, '\xFF'), 0xBD);
}

void TestMcuProtocol::packetFraming()
{
    QFETCH(QByteArray, built);
    QFETCH(QByteArray, expected);
    QCOMPARE(built.toHex(' '), expected.toHex(' '));
}

// Each address is the family's flash start plus the block index times the block size. The
// percentage is index * 100 / blocks, rounded down, so three blocks show 0, 33 and 66, and 100
// does not appear.
void TestMcuProtocol::wholeRun_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QList<uint>>("addresses");
    QTest::addColumn<QStringList>("progress");
    QTest::newRow("0x76, 300 bytes: third block part image, part zeros")
        << 0x76 << 300 << QList<uint>{0x0, 0x80, 0x100}
        << QStringList{"Update 0%...", "Update 33%...", "Update 66%..."};
    QTest::newRow("0x76, one block shows only 0") << 0x76 << 128 << QList<uint>{0x0} << QStringList{"Update 0%..."};
    // 5121 bytes: the sixth block holds one image byte and 1023 zeros, but is sent in full with
    // all 16 data packets.
    QTest::newRow("0x32, six blocks, last one a single byte")
        << 0x32 << 5 * 1024 + 1
        << QList<uint>{0x08005000, 0x08005400, 0x08005800, 0x08005C00, 0x08006000, 0x08006400}
        << QStringList{"Update 0%...",  "Update 16%...", "Update 33%...",
                       "Update 50%...", "Update 66%...", "Update 83%..."};
}

void TestMcuProtocol::wholeRun()
{
    QFETCH(int, code);
    QFETCH(int, imageSize);
    QFETCH(QList<uint>, addresses);
    QFETCH(QStringList, progress);
    Run run;
    // The same family answers at both addresses, so the run starts from the application and goes
    // through the reset. That is why the texts below include "MCU into boot" and the block count.
    run.mcu.appFamily = run.mcu.loaderFamily = code;
    const QByteArray image = fixtureImage(imageSize);
    QCOMPARE(int(run.go(image)), int(McuUpdateOutcome::Success));

    const int blocks = addresses.size();
    QCOMPARE(run.texts, QStringList({"Start...", "MCU into boot", QStringLiteral("Update Count%1...").arg(blocks)}) +
                            progress + QStringList{"MCU Update Done...[Success]"});

    // Ten start packets even though every one is acknowledged, then per block
    // its address and all its data packets, then the end packet.
    const int perBlock = firmware::mcuFamily(static_cast<unsigned char>(code))->packetsPerBlock;
    // S, A, D and E stand for start, address, data and end. Three blocks of 0x76 give ten S, then
    // ADDADDADD, then E.
    QCOMPARE(run.mcu.packetLetters(),
             QString(10, 'S') + (QLatin1Char('A') + QString(perBlock, 'D')).repeated(blocks) + QLatin1Char('E'));
    for (const QByteArray &sent : run.mcu.packets()) {
        unsigned sum = 0;
        // The sum leaves out the register at index 0 and the checksum itself at 67. Reading
        // through uchar keeps bytes above 127 from being added as negative numbers.
        for (int i = 1; i < 67; ++i)
            sum += uchar(sent.at(i));
        QCOMPARE(uchar(sent.at(67)), uchar(sum));
    }

    QList<uint> sentAddresses;
    for (const QByteArray &sent : run.mcu.packetsOf(0xA2)) {
        // The address fills bytes 3 to 6, most significant first; the other 60 payload bytes must
        // be zero.
        sentAddresses << qFromBigEndian<quint32>(sent.constData() + 3);
        QCOMPARE(sent.mid(7, 60), QByteArray(60, '\0'));
    }
    QCOMPARE(sentAddresses, addresses);

    // The data packets carry the image in order, the last block zero filled.
    QByteArray carried;
    for (const QByteArray &sent : run.mcu.packetsOf(0xA3))
        carried += payloadOf(sent);
    const int blockSize = firmware::mcuFamily(static_cast<unsigned char>(code))->blockSize;
    // For 300 bytes in three blocks of 128, 84 zeros follow the image.
    QCOMPARE(carried.toHex(), (image + QByteArray(blocks * blockSize - imageSize, '\0')).toHex());

    // The mandated pauses only: a ready loader is never polled twice.
    QCOMPARE(run.sleeps.pauses, QList<int>{1000} + repeated(10, 50) + repeated(blocks, 50) + QList<int>{50});
}

void TestMcuProtocol::entersBootLoaderFromApplication()
{
    Run run;
    run.go(fixtureImage(100));
    // The order matters: the family is read at the application, which is then reset, and boot mode
    // is set at the loader's address. Only after the loader reports ready does the first packet go
    // out.
    QCOMPARE(run.fake.callTexts().mid(0, 5),
             (QStringList{kReadFamilyAtApp, kResetWrite, kBootModeWrite, kReadReady, kStartPacketWrite}));
    // The same two writes as the MCU saw them, over the whole run and with the address in hex.
    // Nothing apart from packets may be written besides them.
    QCOMPARE(run.mcu.registerWrites(), (QStringList{"0D:[08 01]", "43:[01 01]"}));
}

// Silence (-1) and a code missing from the table are treated alike: both make the run ask at the
// loader's address.
void TestMcuProtocol::loaderAlreadyRunning_data()
{
    QTest::addColumn<int>("appFamily");
    QTest::newRow("application silent") << -1;
    QTest::newRow("application answers an unknown code") << 0x33;
}

void TestMcuProtocol::loaderAlreadyRunning()
{
    QFETCH(int, appFamily);
    Run run;
    run.mcu.appFamily = appFamily;
    run.mcu.loaderFamily = 0x76;
    QCOMPARE(int(run.go(fixtureImage(300))), int(McuUpdateOutcome::Success));
    // No reset, no "MCU into boot", no block count, no 1000 ms.
    QCOMPARE(run.texts, (QStringList{"Start...", "Update 0%...", "Update 33%...", "Update 66%...",
                                     "MCU Update Done...[Success]"}));
    // With a loader that already answers, the third call is the first start packet; no separate
    // ready read comes before it.
    QCOMPARE(run.fake.callTexts().mid(0, 3), (QStringList{kReadFamilyAtApp, kReadFamilyAtLoader, kStartPacketWrite}));
    QCOMPARE(run.mcu.registerWrites(), QStringList());
    // Ten start packets, three addresses and one end packet, with 50 ms each.
    QCOMPARE(run.sleeps.pauses, repeated(10 + 3 + 1, 50));
}

// The rows follow the order of the checks: image present, device connected, family known, image
// size, reset, boot mode, loader ready. The calls column lists every call of the run, so it also
// proves that no packet and no later step followed the failure.
void TestMcuProtocol::stopsBeforeAnyPacket_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("appFamily");
    QTest::addColumn<int>("loaderFamily");
    QTest::addColumn<bool>("resetFails");
    QTest::addColumn<bool>("bootModeFails");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QStringList>("calls");
    // Total milliseconds, not the number of pauses.
    QTest::addColumn<int>("pauses");

    const QByteArray image = fixtureImage(128);
    QTest::newRow("no image") << QByteArray() << true << 0x32 << 0x32 << false << false << true
                              << "Error No file...[fail]" << int(McuUpdateOutcome::NoImage) << QStringList() << 0;
    QTest::newRow("no image and not connected: the image is checked first")
        << QByteArray() << false << 0x32 << 0x32 << false << false << true << "Error No file...[fail]"
        << int(McuUpdateOutcome::NoImage) << QStringList() << 0;
    QTest::newRow("not connected") << image << false << 0x32 << 0x32 << false << false << true
                                   << "Error Device not connected...[fail]" << int(McuUpdateOutcome::NotConnected)
                                   << QStringList() << 0;
    QTest::newRow("unknown code at both addresses")
        << image << true << 0x33 << 0x33 << false << false << true << "Error MCU not found...[fail]"
        << int(McuUpdateOutcome::McuNotFound) << QStringList{kReadFamilyAtApp, kReadFamilyAtLoader} << 0;
    QTest::newRow("nothing answers at either address")
        << image << true << -1 << -1 << false << false << true << "Error MCU not found...[fail]"
        << int(McuUpdateOutcome::McuNotFound) << QStringList{kReadFamilyAtApp, kReadFamilyAtLoader} << 0;
    // A failed reset ends the run before the 1000 ms pause, hence 0. In the next row the reset
    // worked, so the pause has already been spent when the boot-mode write fails.
    QTest::newRow("reset write fails") << image << true << 0x76 << 0x76 << true << false << true
                                       << "Error Reset MCU ..." << int(McuUpdateOutcome::ResetFailed)
                                       << QStringList{kReadFamilyAtApp, kResetWrite} << 0;
    QTest::newRow("boot-mode write fails")
        << image << true << 0x76 << 0x76 << false << true << true << "Error set boot mode ..."
        << int(McuUpdateOutcome::BootModeFailed) << QStringList{kReadFamilyAtApp, kResetWrite, kBootModeWrite}
        << 1000;
    // The family decides, as soon as it is read: before the reset, or at the
    // loader's address when the MCU already runs its boot loader.
    const QString tooLarge = QStringLiteral("Error image too large...[fail]");
    const int tooLargeOutcome = int(McuUpdateOutcome::ImageTooLarge);
    // 108 * 1024 + 1 = 110593 bytes, one more than fits. Only the family read has happened, so the
    // application is still running and has not been reset.
    QTest::newRow("one byte over the 0x32 application area")
        << fixtureImage(108 * 1024 + 1) << true << 0x32 << 0x32 << false << false << true << tooLarge
        << tooLargeOutcome << QStringList{kReadFamilyAtApp} << 0;
    QTest::newRow("2 MiB on 0x32") << fixtureImage(2 << 20) << true << 0x32 << 0x32 << false << false << true
                                   << tooLarge << tooLargeOutcome << QStringList{kReadFamilyAtApp} << 0;
    // The limit is that of the family found: 64 KiB would fit 0x32, but 0x76 takes 32 KiB.
    QTest::newRow("a 64 KiB 0x32 image on 0x76")
        << fixtureImage(64 * 1024) << true << 0x76 << 0x76 << false << false << true << tooLarge << tooLargeOutcome
        << QStringList{kReadFamilyAtApp} << 0;
    QTest::newRow("too large for the family of a boot loader already running")
        << fixtureImage(32 * 1024 + 1) << true << -1 << 0x76 << false << false << true << tooLarge
        << tooLargeOutcome << QStringList{kReadFamilyAtApp, kReadFamilyAtLoader} << 0;
    // The ready register is read 100 times with 5 ms for each read, then the run gives up: 1000 +
    // 500 = 1500 ms.
    QTest::newRow("boot loader never ready after boot mode")
        << image << true << 0x76 << 0x76 << false << false << false << "Error MCU status...[fail]"
        << int(McuUpdateOutcome::LoaderNotReady)
        << (QStringList{kReadFamilyAtApp, kResetWrite, kBootModeWrite} + repeated(100, kReadReady))
        << 1000 + 100 * 5;
}

void TestMcuProtocol::stopsBeforeAnyPacket()
{
    QFETCH(QByteArray, image);
    QFETCH(bool, connected);
    QFETCH(int, appFamily);
    QFETCH(int, loaderFamily);
    QFETCH(bool, resetFails);
    QFETCH(bool, bootModeFails);
    QFETCH(bool, ready);
    QFETCH(QString, text);
    QFETCH(int, outcome);
    QFETCH(QStringList, calls);
    QFETCH(int, pauses);
    Run run;
    run.mcu.appFamily = appFamily;
    run.mcu.loaderFamily = loaderFamily;
    run.mcu.resetWriteFails = resetFails;
    run.mcu.bootModeWriteFails = bootModeFails;
    run.mcu.readyAfterBootMode = ready;
    QCOMPARE(int(run.go(image, connected)), outcome);
    // Never a silent stop: "Start..." is always followed by the reason.
    QCOMPARE(run.texts, (QStringList{"Start...", text}));
    QCOMPARE(run.fake.callTexts(), calls);
    QCOMPARE(run.sleeps.total(), pauses);
}

// The other side of the size check: an image of exactly applicationBytes is accepted, on both ways
// into the boot loader.
void TestMcuProtocol::imageFillingTheApplicationArea_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("inBootLoader");
    QTest::newRow("0x32, from its application") << 0x32 << false;
    QTest::newRow("0x76, from its application") << 0x76 << false;
    QTest::newRow("0x76, boot loader already running") << 0x76 << true;
}

void TestMcuProtocol::imageFillingTheApplicationArea()
{
    QFETCH(int, code);
    QFETCH(bool, inBootLoader);
    const firmware::McuFamily &family = *firmware::mcuFamily(static_cast<unsigned char>(code));
    Run run;
    // -1 silences the application, so the family is found at the loader's address and the reset is
    // skipped.
    run.mcu.appFamily = inBootLoader ? -1 : code;
    run.mcu.loaderFamily = code;
    const QByteArray image = fixtureImage(family.applicationBytes);
    QCOMPARE(int(run.go(image)), int(McuUpdateOutcome::Success));
    QCOMPARE(run.texts.last(), QStringLiteral("MCU Update Done...[Success]"));
    QByteArray carried;
    for (const QByteArray &sent : run.mcu.packetsOf(0xA3))
        carried += payloadOf(sent);
    // 108 KiB makes 108 blocks of 1024 and 32 KiB makes 256 blocks of 128. Both divide evenly, so
    // no zeros are added and the data sent is the image itself.
    QCOMPARE(carried.size(), firmware::mcuBlockCount(image.size(), family) * family.blockSize);
    QVERIFY(carried.startsWith(image));
}

void TestMcuProtocol::packetNotAcknowledged_data()
{
    // One block of family 0x76; a rule makes some packets of one command
    // fail their echo (echo) or leave the loader busy (!echo).
    QTest::addColumn<int>("command");
    // Index of the first affected packet among those with this command, counted from 0; times says
    // how many are affected, with -1 for all that follow.
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("echo");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("packets");
    QTest::addColumn<int>("pauses");

    const QStringList head{"Start...", "MCU into boot", "Update Count1..."};
    const QString success = QStringLiteral("MCU Update Done...[Success]");
    const QString notReady = QStringLiteral("Error MCU status...[fail]");
    const QString progress = QStringLiteral("Update 0%...");
    const QString starts(10, 'S');
    // 1500 ms, spent before the first address packet in each row that gets through all ten start
    // passes.
    const int entry = 1000 + 10 * 50; // reset pause and the start passes

    // A bad echo in an earlier pass is reported but does no harm, because the result of the last
    // pass decides.
    QTest::newRow("start echo wrong in pass 3, the passes go on")
        << 0xA1 << 3 << 1 << true << head + QStringList{"3Error MCU checksum...[1]", progress, success}
        << int(McuUpdateOutcome::Success) << starts + "ADDE" << entry + 50 + 50;
    QTest::newRow("start never acknowledged")
        << 0xA1 << 0 << -1 << true << head + numbered(10, "Error MCU checksum...[1]")
        << int(McuUpdateOutcome::StartNotAcknowledged) << starts << entry;
    // Nine good passes do not make up for a bad tenth one; no address packet follows.
    QTest::newRow("start unacknowledged in the last pass only")
        << 0xA1 << 9 << 1 << true << head + QStringList{"9Error MCU checksum...[1]"}
        << int(McuUpdateOutcome::StartNotAcknowledged) << starts << entry;
    // A busy loader is not the same as a bad echo: the packet is not repeated. The run polls 100
    // times at 5 ms and stops, here after a single start packet.
    QTest::newRow("loader busy after a start packet")
        << 0xA1 << 0 << 1 << false << head + QStringList{notReady} << int(McuUpdateOutcome::LoaderNotReady) << "S"
        << 1000 + 50 + 100 * 5;
    // Each attempt costs its own 50 ms, so three attempts add 150. 252 equals FC, the checksum 5A
    // + A2 of an address packet for address 0. The progress text appears only once the block has
    // gone through.
    QTest::newRow("address unacknowledged twice, then taken")
        << 0xA2 << 0 << 2 << true
        << head + QStringList{"0Error MCU Addr checksum...[2] 252", "1Error MCU Addr checksum...[2] 252", progress,
                              success}
        << int(McuUpdateOutcome::Success) << starts + "AAADDE" << entry + 3 * 50 + 50;
    // Ten attempts are the limit: 1500 + 500 = 2000 ms, and no data packet is sent.
    QTest::newRow("address never acknowledged")
        << 0xA2 << 0 << -1 << true << head + numbered(10, "Error MCU Addr checksum...[2] 252")
        << int(McuUpdateOutcome::AddressNotAcknowledged) << starts + QString(10, 'A') << entry + 10 * 50;
    QTest::newRow("loader busy after the address packet")
        << 0xA2 << 0 << 1 << false << head + QStringList{notReady} << int(McuUpdateOutcome::LoaderNotReady)
        << starts + "A" << entry + 50 + 100 * 5;
    // The block's progress text is missing because it follows the last data packet of a block, and
    // that one failed.
    QTest::newRow("second data packet unacknowledged: never sent again")
        << 0xA3 << 1 << 1 << true << head + QStringList{"Error MCU data checksum...[fail]"}
        << int(McuUpdateOutcome::DataNotAcknowledged) << starts + "ADD" << entry + 50;
    QTest::newRow("loader busy after a data packet")
        << 0xA3 << 0 << 1 << false << head + QStringList{notReady} << int(McuUpdateOutcome::LoaderNotReady)
        << starts + "AD" << entry + 50 + 100 * 5;
    // Three failures and the fourth attempt give EEEE and 200 ms. Unlike the address messages,
    // these carry no attempt number.
    QTest::newRow("end unacknowledged three times, then taken")
        << 0xA4 << 0 << 3 << true
        << head + QStringList{progress} + repeated(3, QStringLiteral("Error MCU Addr checksum...[3]")) + QStringList{success}
        << int(McuUpdateOutcome::Success) << starts + "ADDEEEE" << entry + 50 + 4 * 50;
    QTest::newRow("end never acknowledged")
        << 0xA4 << 0 << -1 << true
        << head + QStringList{progress} + repeated(10, QStringLiteral("Error MCU Addr checksum...[3]"))
        << int(McuUpdateOutcome::EndNotAcknowledged) << starts + "ADD" + QString(10, 'E') << entry + 50 + 10 * 50;
    // The image is already transferred, but the run still fails if the loader stays busy after the
    // end packet: 1500 + 50 + 50 + 500 = 2100 ms.
    QTest::newRow("loader busy after the end packet")
        << 0xA4 << 0 << 1 << false << head + QStringList{progress, notReady}
        << int(McuUpdateOutcome::LoaderNotReady) << starts + "ADDE" << entry + 50 + 50 + 100 * 5;
}

void TestMcuProtocol::packetNotAcknowledged()
{
    QFETCH(int, command);
    QFETCH(int, from);
    QFETCH(int, times);
    QFETCH(bool, echo);
    QFETCH(QStringList, texts);
    QFETCH(int, outcome);
    QFETCH(QString, packets);
    QFETCH(int, pauses);
    Run run;
    // Both addresses answer with 0x76, so each row passes through the reset and spends its 1000
    // ms.
    run.mcu.appFamily = run.mcu.loaderFamily = 0x76;
    (echo ? run.mcu.badEcho : run.mcu.notReady) << ScriptedMcu::Rule{command, from, times};
    // 128 bytes are exactly one block of 0x76, so an undisturbed run sends one address and two
    // data packets.
    QCOMPARE(int(run.go(fixtureImage(128))), outcome);
    QCOMPARE(run.texts, texts);
    QCOMPARE(run.mcu.packetLetters(), packets);
    QCOMPARE(run.sleeps.total(), pauses);
}

// Unlike the appless variant, this creates an application object before the tests run.
QTEST_MAIN(TestMcuProtocol)
#include "test_mcu_protocol.moc"
