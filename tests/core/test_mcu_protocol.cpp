// The MCU update protocol as a unit: geometry, packet framing and whole runs
// over the real channel against a scripted MCU behind the recording fake,
// with a sleep that only counts; the acknowledged send of one packet against
// a bare scripted boot loader; the progress a run reports.
#include "fake_sdk.h"
#include "mcu_fixtures.h"
#include "test_support.h"

#include "core/firmware/device_updates.h"
#include "core/firmware/mcu_protocol.h"

#include <QtTest>

#include <QtEndian>

#include <climits>
#include <cstring>

using firmware::McuUpdateOutcome;

// QList<ScriptedMcu::Rule> is the type of a test column in progressPerStep, and Qt can carry it
// through addColumn and QFETCH only when the element type is a declared metatype. The macro must
// stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(ScriptedMcu::Rule)

namespace {
// The texts are compared whole with what the recording fake notes for a call, so spacing and case
// count. The second number is the device address in decimal: 13 is 0x0D, where the application
// answers, and 67 is 0x43, where the boot loader answers. The bracket holds the register byte in
// hex, followed by the number of bytes read back.
const QString kReadFamilyAtApp = QStringLiteral("AT_System_Get_ExternalMCU_cmd(3,13,1,[00],1)");
const QString kReadFamilyAtLoader = QStringLiteral("AT_System_Get_ExternalMCU_cmd(3,67,1,[00],1)");
const QString kReadReady = QStringLiteral("AT_System_Get_ExternalMCU_cmd(3,67,1,[01],1)");
// In the writes the third number is the length of the bracket: 2 for a register and its value, 68
// for a packet. The start packet below makes that up from 3 leading bytes, 64 zeros and the
// checksum FB.
const QString kResetWrite = QStringLiteral("AT_System_Send_ExternalMCU_cmd(3,13,2,[08 01])");
const QString kBootModeWrite = QStringLiteral("AT_System_Send_ExternalMCU_cmd(3,67,2,[01 01])");
const QString kStartPacketWrite =
    QStringLiteral("AT_System_Send_ExternalMCU_cmd(3,67,68,[00 5A A1") + QString(" 00").repeated(64) +
    QStringLiteral(" FB])");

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
    // The payload may take up to 64 bytes. A four byte address gives 7 bytes so far, so 60 zeros
    // follow and the checksum lands at index 67. The checksum is passed in and not computed, so
    // that the expected packets do not depend on the arithmetic under test.
    QByteArray bytes = hex("005A") + char(command) + payload;
    bytes.append(67 - bytes.size(), '\0');
    return bytes + char(checksum);
}

// The start and address errors begin with the number of their try, counted from 0 and with no
// space after it: numbered(10, "Error") gives "0Error" to "9Error".
QStringList numbered(int count, const QString &text)
{
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts << QString::number(i) + text;
    return texts;
}

// One run of the protocol against the scripted MCU.
struct Run {
    Run() : scope(&fake) {}
    // A family of -1 means that nothing answers at that address. The delegated constructor has
    // already built the fake, the scope and the scripted MCU when the two codes are set.
    Run(int appFamily, int loaderFamily) : Run()
    {
        mcu.appFamily = appFamily;
        mcu.loaderFamily = loaderFamily;
    }

    // The texts and the pauses are appended to the members, so a second call on the same Run would
    // add to those of the first. No progress sink is passed here; tests that look at progress call
    // the protocol directly.
    McuUpdateOutcome go(const QByteArray &image, bool connected = true)
    {
        return firmware::runMcuUpdate(image, connected, firmware::deviceChannel(), sleeps.function(),
                                      [this](const QString &text) { texts << text; });
    }

    // The order of these members matters. The scope and the scripted MCU are both built on the
    // fake, so it must be declared before them; members are destroyed in reverse, so it also
    // outlives them.
    FakeSdk fake;
    SdkScope scope;
    ScriptedMcu mcu{fake};
    SleepLog sleeps;
    QStringList texts;
};

QByteArray payloadOf(const QByteArray &packet)
{
    // Bytes 0 to 2 are register, mark and command and byte 67 is the checksum, which leaves 3 to
    // 66 for the payload.
    return packet.mid(3, 64);
}

// upTo(10) is 0 to 9: as a list of bad tries it makes each of the ten tries fail.
QList<int> upTo(int count)
{
    QList<int> numbers;
    for (int i = 0; i < count; ++i)
        numbers << i;
    return numbers;
}

// A boot loader as a bare channel: it echoes the checksum of the last packet
// written, wrong for the writes listed in `badTries` (counted from 0), and
// reads ready unless `busy`. Every transaction goes into `trace`.
struct ScriptedLoader {
    // The index runs over all packets written to this loader, whatever their command. If two
    // packets go through one loader, the second continues the count where the tries of the first
    // ended.
    QList<int> badTries;
    bool busy = false;
    QList<QByteArray> written;
    QStringList trace;

    // Both functions hold a pointer to this object, so the loader must outlive the channel and
    // must not be moved while the channel is in use. They return 0 for a transaction that went
    // through and 1 for a refused one.
    firmware::Channel channel()
    {
        return {[this](unsigned char address, const unsigned char *registerBytes, int writeLength,
                       unsigned char *readBuffer, int readLength) {
                    // A wrong address or length is refused and leaves no trace, so a sender that
                    // addresses the application or reads more than one byte fails the test instead
                    // of passing unnoticed.
                    if (address != firmware::kMcuLoaderAddress || writeLength != 1 || readLength != 1)
                        return 1;
                    // The register is written as two hex digits: the ready flag reads as "R01" and
                    // the echo as "R02".
                    trace << QStringLiteral("R%1").arg(registerBytes[0], 2, 16, QLatin1Char('0'));
                    if (registerBytes[0] == 0x01) {
                        *readBuffer = busy ? 0 : 1;
                        return 0;
                    }
                    // Before the first write there is no checksum to echo. The check also protects
                    // the call of last() below, which must not be made on an empty list.
                    if (registerBytes[0] != 0x02 || written.isEmpty())
                        return 1;
                    // Flipping the top bit gives a value that differs from the checksum whatever
                    // it is: 0xFC is echoed as 0x7C. The echo stays wrong until the next write,
                    // since the index is that of the last packet written.
                    const uchar checksum = uchar(written.last().at(67));
                    *readBuffer = badTries.contains(written.size() - 1) ? uchar(checksum ^ 0x80) : checksum;
                    return 0;
                },
                [this](unsigned char address, const unsigned char *bytes, int length) {
                    if (address != firmware::kMcuLoaderAddress || length != firmware::kMcuPacketSize)
                        return 1;
                    trace << QStringLiteral("W");
                    written << QByteArray(reinterpret_cast<const char *>(bytes), length);
                    return 0;
                }};
    }
};

// A whole packet is copied, so the bytes must hold at least 68. The rows of sendAcknowledged carry
// packets as QByteArray, and this turns them back into what the sender takes.
firmware::McuPacket packetFrom(const QByteArray &bytes)
{
    firmware::McuPacket packet{};
    std::memcpy(packet.data(), bytes.constData(), packet.size());
    return packet;
}
} // namespace

// Qt Test runs the private slots in the order of declaration and first calls the slot of the same
// name ending in _data, if there is one; each row is then a run of its own. The names must match
// exactly, or a test finds no rows to fetch. The class has no fields, so the tests pass no state
// to one another through it.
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
    void endTakenButApplicationSilent();
    void stopsBeforeAnyPacket_data();
    void stopsBeforeAnyPacket();
    void imageFillingTheApplicationArea_data();
    void imageFillingTheApplicationArea();
    void packetNotAcknowledged_data();
    void packetNotAcknowledged();

    void familyNowIsTheUpdatesIdentify_data();
    void familyNowIsTheUpdatesIdentify();
    void sendAcknowledged_data();
    void sendAcknowledged();
    void progressCountsEveryWriteBeforeItsEcho();
    void progressPercent_data();
    void progressPercent();
    void progressPerStep_data();
    void progressPerStep();
    void eventsCarryTheReportedProgress_data();
    void eventsCarryTheReportedProgress();
};

void TestMcuProtocol::familyTable_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("packetsPerBlock");
    QTest::addColumn<uint>("flashStart");
    QTest::addColumn<int>("applicationBytes"); // the deployment's default: the simulated MCU's
    // A block is a whole number of 64 byte payloads: 16 x 64 = 1024 for 0x32 and 2 x 64 = 128 for
    // 0x76. The application area is in turn a whole number of blocks, 108 and 256.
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
    // An unknown code gives a null pointer. The unknown rows end at the return below, before the
    // fields are read, so their zeros are only fillers.
    QCOMPARE(family != nullptr, known);
    if (!family)
        return;
    QCOMPARE(int(family->code), code);
    QCOMPARE(family->blockSize, blockSize);
    QCOMPARE(family->packetsPerBlock, packetsPerBlock);
    QCOMPARE(family->flashStart, flashStart);
    QCOMPARE(family->applicationBytes, applicationBytes);
    // The general limit on image size must not be lower than the area of a known family, or an
    // image that fits its MCU could be turned away before the family is known.
    QVERIFY(firmware::mcuImageMaxBytes() >= applicationBytes);
}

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
    // A part block counts as a whole one: 300 / 128 is 2 with 44 bytes left, so 3 blocks.
    QTest::newRow("300 bytes on 0x76") << 0x76 << 300 << 3;
    QTest::newRow("16 KiB on 0x76") << 0x76 << 16 * 1024 << 128;
    // Rounding up by adding blockSize - 1 first would overflow int here. The exact result is 2^31
    // / 2^7 = 2^24 = 16777216.
    QTest::newRow("largest size, no overflow") << 0x76 << INT_MAX << 16777216;
}

void TestMcuProtocol::blockCount()
{
    QFETCH(int, code);
    QFETCH(int, imageSize);
    QFETCH(int, blocks);
    // The family is dereferenced without a check, so the rows may only use codes that the table
    // knows.
    QCOMPARE(firmware::mcuBlockCount(imageSize, *firmware::mcuFamily(static_cast<unsigned char>(code))), blocks);
}

void TestMcuProtocol::packetFraming_data()
{
    QTest::addColumn<QByteArray>("built");
    QTest::addColumn<QByteArray>("expected");
    // The checksum is the sum of mark, command and payload modulo 256, without the register byte.
    // With an empty payload that is 5A + A1 = FB for the start packet and 5A + A4 = FE for the end
    // packet.
    QTest::newRow("start packet ends in FB") << packetBytes(firmware::mcuStartPacket()) << packet(0xA1, {}, 0xFB);
    QTest::newRow("end packet ends in FE") << packetBytes(firmware::mcuEndPacket()) << packet(0xA4, {}, 0xFE);
    // 5A + A2 = FC for mark and command, then 08 + 50 from the address: 0x154, cut to 54. The
    // second block lies 0x400 further on, which changes 50 to 54 and the checksum to 58.
    QTest::newRow("first 0x32 block address")
        << packetBytes(firmware::mcuAddressPacket(0x08005000u)) << packet(0xA2, hex("08005000"), 0x54);
    QTest::newRow("second 0x32 block address")
        << packetBytes(firmware::mcuAddressPacket(0x08005400u)) << packet(0xA2, hex("08005400"), 0x58);
    QTest::newRow("address most significant byte first")
        << packetBytes(firmware::mcuAddressPacket(0x12345678u)) << packet(0xA2, hex("12345678"), 0x10);

    // 100 bytes, so that the packet at offset 64 finds only 36 left and must fill 28 with zeros.
    // The second argument of mcuDataPacket is an offset in bytes, and 100 lies exactly at the end.
    const QByteArray image = QByteArray(64, '\x01') + QByteArray(36, '\x02');
    // 5A + A3 = FD, plus 64 ones (0x40) = 0x13D, cut to 3D. For the 36 twos it is FD + 0x48 =
    // 0x145, cut to 45; the zero fill adds nothing.
    QTest::newRow("data packet of 64 image bytes")
        << packetBytes(firmware::mcuDataPacket(image, 0)) << packet(0xA3, QByteArray(64, '\x01'), 0x3D);
    QTest::newRow("data packet at the image's end, zero filled")
        << packetBytes(firmware::mcuDataPacket(image, 64)) << packet(0xA3, QByteArray(36, '\x02'), 0x45);
    QTest::newRow("data packet past the image's end")
        << packetBytes(firmware::mcuDataPacket(image, 100)) << packet(0xA3, {}, 0xFD);
    QTest::newRow("checksum wraps modulo 256")
        << packetBytes(firmware::mcuDataPacket(QByteArray(64, '\xFF'), 0))
        << packet(0xA3, QByteArray(64, '\xFF'), 0xBD);
}

void TestMcuProtocol::packetFraming()
{
    QFETCH(QByteArray, built);
    QFETCH(QByteArray, expected);
    // Compared as spaced hex so that a failure shows the differing byte in readable form.
    QCOMPARE(built.toHex(' '), expected.toHex(' '));
}

void TestMcuProtocol::wholeRun_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QList<uint>>("addresses");
    QTest::addColumn<QStringList>("progress");
    // The percent is the number of the block, counted from 0, x 100 / the number of blocks, cut
    // toward zero: 0, 33 and 66 for three blocks. It never reaches 100; the success text closes
    // the run instead.
    QTest::newRow("0x76, 300 bytes: third block part image, part zeros")
        << 0x76 << 300 << QList<uint>{0x0, 0x80, 0x100}
        << QStringList{"Update 0%...", "Update 33%...", "Update 66%..."};
    QTest::newRow("0x76, one block shows only 0") << 0x76 << 128 << QList<uint>{0x0} << QStringList{"Update 0%..."};
    // 5121 bytes need a sixth block for the last byte alone. The addresses rise by 0x400, the
    // block size, from the family's flash start: 0x08005000 + 5 x 0x400 = 0x08006400.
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
    // The same code at both addresses: the MCU is found in its application, and the run has to
    // reset it into the boot loader.
    run.mcu.appFamily = run.mcu.loaderFamily = code;
    const QByteArray image = fixtureImage(imageSize);
    QCOMPARE(int(run.go(image)), int(McuUpdateOutcome::Success));

    const int blocks = addresses.size();
    QCOMPARE(run.texts, QStringList({"Start...", "MCU into boot", QStringLiteral("Update Count%1...").arg(blocks)}) +
                            progress + QStringList{"MCU Update Done...[Success]"});

    // Ten start packets even though every one is acknowledged, then per block
    // its address and all its data packets, then the end packet.
    const int perBlock = firmware::mcuFamily(static_cast<unsigned char>(code))->packetsPerBlock;
    // For three blocks of 0x76 this is SSSSSSSSSS, then ADD three times, then E: 20 packets.
    QCOMPARE(run.mcu.packetLetters(),
             QString(10, 'S') + (QLatin1Char('A') + QString(perBlock, 'D')).repeated(blocks) + QLatin1Char('E'));
    // The sum is taken again from the bytes that were really sent. It starts at 1 because the
    // register byte does not count, and stops before 67, the checksum itself.
    for (const QByteArray &sent : run.mcu.packets()) {
        unsigned sum = 0;
        for (int i = 1; i < 67; ++i)
            sum += uchar(sent.at(i));
        QCOMPARE(uchar(sent.at(67)), uchar(sum));
    }

    QList<uint> sentAddresses;
    // The address sits in bytes 3 to 6, most significant byte first, and the other 60 payload
    // bytes must be zero.
    for (const QByteArray &sent : run.mcu.packetsOf(0xA2)) {
        sentAddresses << qFromBigEndian<quint32>(sent.constData() + 3);
        QCOMPARE(sent.mid(7, 60), QByteArray(60, '\0'));
    }
    QCOMPARE(sentAddresses, addresses);

    // The data packets carry the image in order, the last block zero filled.
    QByteArray carried;
    for (const QByteArray &sent : run.mcu.packetsOf(0xA3))
        carried += payloadOf(sent);
    const int blockSize = firmware::mcuFamily(static_cast<unsigned char>(code))->blockSize;
    // For 300 bytes in three blocks of 128 the fill is 384 - 300 = 84 zeros.
    QCOMPARE(carried.toHex(), (image + QByteArray(blocks * blockSize - imageSize, '\0')).toHex());

    // The mandated pauses only: a ready loader is never polled twice.
    QCOMPARE(run.sleeps.pauses, QList<int>{1000} + repeated(10, 50) + repeated(blocks, 50) + QList<int>{50});
}

void TestMcuProtocol::entersBootLoaderFromApplication()
{
    Run run;
    // The outcome is not looked at here; the test is about the first five calls and their order.
    // The family is read before anything is written, and the ready flag before the first packet.
    run.go(fixtureImage(100));
    QCOMPARE(run.fake.callTexts().mid(0, 5),
             (QStringList{kReadFamilyAtApp, kResetWrite, kBootModeWrite, kReadReady, kStartPacketWrite}));
    // Packets do not appear in this list though the run sends them: it holds only the two register
    // writes that lead into the boot loader, with the device address in hex.
    QCOMPARE(run.mcu.registerWrites(), (QStringList{"0D:[08 01]", "43:[01 01]"}));
}

void TestMcuProtocol::loaderAlreadyRunning_data()
{
    // An unknown code at the application's address is treated like silence: in both rows the
    // loader's address is asked next, and its family is the one used.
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
    // The start packet follows the two family reads directly, with no reset, boot-mode write or
    // poll of the ready flag between them.
    QCOMPARE(run.fake.callTexts().mid(0, 3), (QStringList{kReadFamilyAtApp, kReadFamilyAtLoader, kStartPacketWrite}));
    QCOMPARE(run.mcu.registerWrites(), QStringList());
    QCOMPARE(run.sleeps.pauses, repeated(10 + 3 + 1, 50));
}

void TestMcuProtocol::endTakenButApplicationSilent()
{
    // The echo and the ready flag say the end packet was taken (as they do
    // when it was lost and the last data packet's checksum is the end
    // packet's), but the application never answers: no success.
    Run run;
    // The application is silent from the beginning and stays so, since the end packet does not
    // start it here. With that switch left alone, the same silent MCU reaches success in
    // loaderAlreadyRunning.
    run.mcu.appFamily = -1;
    run.mcu.loaderFamily = 0x76;
    run.mcu.endStartsApplication = false;
    QCOMPARE(int(run.go(fixtureImage(300))), int(McuUpdateOutcome::ApplicationNotStarted));
    QCOMPARE(run.texts, (QStringList{"Start...", "Update 0%...", "Update 33%...", "Update 66%...",
                                     "Error MCU status...[fail]"}));
    // After the end packet's pause, the application is asked 40 times, 50 ms apart.
    QCOMPARE(run.sleeps.pauses, repeated(10 + 3 + 1, 50) + repeated(40, 50));
    // One read identifies the MCU at the beginning of the run and 40 follow the end packet, one
    // for each of the last 40 pauses. The wait is thus bounded at 40 x 50 = 2000 ms.
    QCOMPARE(run.fake.callTexts().filter(kReadFamilyAtApp).size(), 1 + 40);
}

void TestMcuProtocol::stopsBeforeAnyPacket_data()
{
    // Each row names one reason to stop, together with the complete list of calls up to it and the
    // pauses as a total in milliseconds. The calls show how far the run got and that nothing was
    // written after the failure.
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
    // Both addresses are asked before the MCU counts as not found. An unknown code and no answer
    // at all end the same way, with the same text and outcome.
    QTest::newRow("unknown code at both addresses")
        << image << true << 0x33 << 0x33 << false << false << true << "Error MCU not found...[fail]"
        << int(McuUpdateOutcome::McuNotFound) << QStringList{kReadFamilyAtApp, kReadFamilyAtLoader} << 0;
    QTest::newRow("nothing answers at either address")
        << image << true << -1 << -1 << false << false << true << "Error MCU not found...[fail]"
        << int(McuUpdateOutcome::McuNotFound) << QStringList{kReadFamilyAtApp, kReadFamilyAtLoader} << 0;
    // The total is 0 because the 1000 ms pause only follows a reset write that succeeded; in the
    // next row that pause has passed when the boot-mode write fails.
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
    // 110593 bytes, one more than 108 KiB. The single call in the list shows that the MCU is still
    // in its application: it is not reset for an image that cannot fit.
    QTest::newRow("one byte over the 0x32 application area")
        << fixtureImage(108 * 1024 + 1) << true << 0x32 << 0x32 << false << false << true << tooLarge
        << tooLargeOutcome << QStringList{kReadFamilyAtApp} << 0;
    QTest::newRow("2 MiB on 0x32") << fixtureImage(2 << 20) << true << 0x32 << 0x32 << false << false << true
                                   << tooLarge << tooLargeOutcome << QStringList{kReadFamilyAtApp} << 0;
    // 64 KiB would fit the 108 KiB of 0x32 but not the 32 KiB of 0x76, so the limit has to come
    // from the family that was read and not from the general maximum.
    QTest::newRow("a 64 KiB 0x32 image on 0x76")
        << fixtureImage(64 * 1024) << true << 0x76 << 0x76 << false << false << true << tooLarge << tooLargeOutcome
        << QStringList{kReadFamilyAtApp} << 0;
    QTest::newRow("too large for the family of a boot loader already running")
        << fixtureImage(32 * 1024 + 1) << true << -1 << 0x76 << false << false << true << tooLarge
        << tooLargeOutcome << QStringList{kReadFamilyAtApp, kReadFamilyAtLoader} << 0;
    // The ready flag is polled 100 times with 5 ms for each poll, and then the run gives up: 1000
    // + 500 = 1500 ms in all, without a packet.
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
    // The whole list is compared, not only its beginning, so any further call to the device, a
    // packet included, would fail the row.
    QCOMPARE(run.fake.callTexts(), calls);
    QCOMPARE(run.sleeps.total(), pauses);
}

void TestMcuProtocol::imageFillingTheApplicationArea_data()
{
    // The counterpart of the rows one byte over: an image exactly as large as the area is
    // accepted, whether the MCU is found in its application or in its boot loader.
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
    run.mcu.appFamily = inBootLoader ? -1 : code;
    run.mcu.loaderFamily = code;
    const QByteArray image = fixtureImage(family.applicationBytes);
    QCOMPARE(int(run.go(image)), int(McuUpdateOutcome::Success));
    QCOMPARE(run.texts.last(), QStringLiteral("MCU Update Done...[Success]"));
    QByteArray carried;
    for (const QByteArray &sent : run.mcu.packetsOf(0xA3))
        carried += payloadOf(sent);
    // The area is a whole number of blocks, so there is no fill: 110592 bytes for 0x32, in 108
    // blocks of 16 data packets each. Equal size and equal beginning together mean that the
    // payloads are the image itself.
    QCOMPARE(carried.size(), firmware::mcuBlockCount(image.size(), family) * family.blockSize);
    QVERIFY(carried.startsWith(image));
}

void TestMcuProtocol::packetNotAcknowledged_data()
{
    // One block of family 0x76; a rule makes some packets of one command
    // fail their echo (echo) or leave the loader busy (!echo).
    QTest::addColumn<int>("command");
    // Counts the packets of that one command from 0, tries included: from 3, times 1 for 0xA1 hits
    // only the fourth start packet. A times of -1 hits every one from there on.
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("echo");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("packets");
    QTest::addColumn<int>("pauses");

    // The texts up to the first packet, the same for each row because the MCU always starts in its
    // application and the image is always one block.
    const QStringList head{"Start...", "MCU into boot", "Update Count1..."};
    const QString success = QStringLiteral("MCU Update Done...[Success]");
    const QString notReady = QStringLiteral("Error MCU status...[fail]");
    const QString progress = QStringLiteral("Update 0%...");
    const QString starts(10, 'S');
    const int entry = 1000 + 10 * 50; // reset pause and the start passes

    // A start packet that is not acknowledged is reported, but the remaining passes are still sent
    // and the run succeeds. After entry (1500 ms) come 50 ms for the address and 50 ms for the end
    // packet.
    QTest::newRow("start echo wrong in pass 3, the passes go on")
        << 0xA1 << 3 << 1 << true << head + QStringList{"3Error MCU checksum...[1]", progress, success}
        << int(McuUpdateOutcome::Success) << starts + "ADDE" << entry + 50 + 50;
    QTest::newRow("start never acknowledged")
        << 0xA1 << 0 << -1 << true << head + numbered(10, "Error MCU checksum...[1]")
        << int(McuUpdateOutcome::StartNotAcknowledged) << starts << entry;
    // Nine good passes do not help: the echo of the tenth decides. Together with the row for pass
    // 3, this keeps a change from accepting any one good pass or demanding ten.
    QTest::newRow("start unacknowledged in the last pass only")
        << 0xA1 << 9 << 1 << true << head + QStringList{"9Error MCU checksum...[1]"}
        << int(McuUpdateOutcome::StartNotAcknowledged) << starts << entry;
    // A loader that stays busy ends the run at once, with no further start pass: one packet, its
    // 50 ms, then 100 polls of 5 ms.
    QTest::newRow("loader busy after a start packet")
        << 0xA1 << 0 << 1 << false << head + QStringList{notReady} << int(McuUpdateOutcome::LoaderNotReady) << "S"
        << 1000 + 50 + 100 * 5;
    // The 252 is the checksum of the address packet in decimal: block 0 of 0x76 lies at address 0,
    // so 5A + A2 = 0xFC = 252. Three tries cost 3 x 50 ms, and the run goes on as usual.
    QTest::newRow("address unacknowledged twice, then taken")
        << 0xA2 << 0 << 2 << true
        << head + QStringList{"0Error MCU Addr checksum...[2] 252", "1Error MCU Addr checksum...[2] 252", progress,
                              success}
        << int(McuUpdateOutcome::Success) << starts + "AAADDE" << entry + 3 * 50 + 50;
    QTest::newRow("address never acknowledged")
        << 0xA2 << 0 << -1 << true << head + numbered(10, "Error MCU Addr checksum...[2] 252")
        << int(McuUpdateOutcome::AddressNotAcknowledged) << starts + QString(10, 'A') << entry + 10 * 50;
    QTest::newRow("loader busy after the address packet")
        << 0xA2 << 0 << 1 << false << head + QStringList{notReady} << int(McuUpdateOutcome::LoaderNotReady)
        << starts + "A" << entry + 50 + 100 * 5;
    // Unlike the address and the end, a data packet has a single try. The last D is the refused
    // packet, no end packet follows, and "Update 0%..." is missing because that text comes only
    // after all data packets of the block.
    QTest::newRow("second data packet unacknowledged: never sent again")
        << 0xA3 << 1 << 1 << true << head + QStringList{"Error MCU data checksum...[fail]"}
        << int(McuUpdateOutcome::DataNotAcknowledged) << starts + "ADD" << entry + 50;
    QTest::newRow("loader busy after a data packet")
        << 0xA3 << 0 << 1 << false << head + QStringList{notReady} << int(McuUpdateOutcome::LoaderNotReady)
        << starts + "AD" << entry + 50 + 100 * 5;
    // The end packet has ten tries, like the address, but its text has no number in front and is
    // told apart by [3]. Here four tries cost 4 x 50 ms.
    QTest::newRow("end unacknowledged three times, then taken")
        << 0xA4 << 0 << 3 << true
        << head + QStringList{progress} + repeated(3, QStringLiteral("Error MCU Addr checksum...[3]")) + QStringList{success}
        << int(McuUpdateOutcome::Success) << starts + "ADDEEEE" << entry + 50 + 4 * 50;
    QTest::newRow("end never acknowledged")
        << 0xA4 << 0 << -1 << true
        << head + QStringList{progress} + repeated(10, QStringLiteral("Error MCU Addr checksum...[3]"))
        << int(McuUpdateOutcome::EndNotAcknowledged) << starts + "ADD" + QString(10, 'E') << entry + 50 + 10 * 50;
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
    // The rule below goes either into the wrong echoes or into the busy answers, not both, so a
    // row shows one kind of failure at a time.
    run.mcu.appFamily = run.mcu.loaderFamily = 0x76;
    (echo ? run.mcu.badEcho : run.mcu.notReady) << ScriptedMcu::Rule{command, from, times};
    QCOMPARE(int(run.go(fixtureImage(128))), outcome);
    QCOMPARE(run.texts, texts);
    QCOMPARE(run.mcu.packetLetters(), packets);
    QCOMPARE(run.sleeps.total(), pauses);
}

void TestMcuProtocol::familyNowIsTheUpdatesIdentify_data()
{
    QTest::addColumn<int>("appFamily");
    QTest::addColumn<int>("loaderFamily");
    QTest::addColumn<QString>("found");
    QTest::addColumn<QStringList>("calls");
    const QStringList both{kReadFamilyAtApp, kReadFamilyAtLoader};
    // The application's answer wins. The loader would answer with another code here, but its
    // address must not be asked once the first one gave a known family.
    QTest::newRow("application") << 0x32 << 0x76 << "32 application" << QStringList{kReadFamilyAtApp};
    QTest::newRow("boot loader, application silent") << -1 << 0x76 << "76 boot loader" << both;
    QTest::newRow("boot loader, application answers an unknown code") << 0x33 << 0x76 << "76 boot loader" << both;
    QTest::newRow("unknown code at both addresses") << 0x33 << 0x33 << "none" << both;
    QTest::newRow("nothing answers") << -1 << -1 << "none" << both;
}

void TestMcuProtocol::familyNowIsTheUpdatesIdentify()
{
    QFETCH(int, appFamily);
    QFETCH(int, loaderFamily);
    QFETCH(QString, found);
    QFETCH(QStringList, calls);
    Run run(appFamily, loaderFamily);

    // Family and place are folded into one text so that a row states both: 0x32 found in the
    // application becomes "32 application", and a null family becomes "none" without being
    // dereferenced.
    const firmware::McuIdentity identity = firmware::identifyMcu(firmware::deviceChannel());
    const QString seen = !identity.family ? QStringLiteral("none")
                                          : QString::number(identity.family->code, 16) +
                                                (identity.runsApplication ? QStringLiteral(" application")
                                                                          : QStringLiteral(" boot loader"));
    QCOMPARE(seen, found);
    QCOMPARE(run.fake.callTexts(), calls);

    // The calls are cleared so that the second query is judged alone. mcuFamilyNow must make the
    // same reads in the same order and return the same table entry, or null in the same cases, as
    // the identification above.
    run.fake.clearCalls();
    QCOMPARE(firmware::mcuFamilyNow(), identity.family);
    QCOMPARE(run.fake.callTexts(), calls);
}

void TestMcuProtocol::sendAcknowledged_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QList<int>>("badTries");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<int>("writes");
    QTest::addColumn<QList<int>>("pauses");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("outcome");

    // One packet of each kind. The sender is given no try count or pause by the test: it has to
    // tell the kind from the packet itself, and the rows below hold the policy for each.
    const QByteArray start = packetBytes(firmware::mcuStartPacket());
    const QByteArray address = packetBytes(firmware::mcuAddressPacket(0)); // checksum 252
    const QByteArray data = packetBytes(firmware::mcuDataPacket(QByteArray(64, '\x01'), 0));
    const QByteArray end = packetBytes(firmware::mcuEndPacket());
    const QString notReady = QStringLiteral("Error MCU status...[fail]");
    // A busy loader is given 100 polls with 5 ms each, 500 ms in all, whichever packet came
    // before.
    const QList<int> busyPolls = repeated(100, 5);
    const int success = int(McuUpdateOutcome::Success);
    const int loaderNotReady = int(McuUpdateOutcome::LoaderNotReady);

    // The start packet is the one that is repeated even after a good echo: ten writes with 50 ms
    // each. The last of them settles the outcome.
    QTest::newRow("start: taken on every pass, sent on every pass")
        << start << QList<int>() << false << 10 << repeated(10, 50) << QStringList() << success;
    QTest::newRow("start: pass 3 not taken, the passes go on")
        << start << QList<int>{3} << false << 10 << repeated(10, 50) << QStringList{"3Error MCU checksum...[1]"}
        << success;
    QTest::newRow("start: the last pass decides")
        << start << QList<int>{9} << false << 10 << repeated(10, 50) << QStringList{"9Error MCU checksum...[1]"}
        << int(McuUpdateOutcome::StartNotAcknowledged);
    QTest::newRow("start: never taken")
        << start << upTo(10) << false << 10 << repeated(10, 50) << numbered(10, "Error MCU checksum...[1]")
        << int(McuUpdateOutcome::StartNotAcknowledged);
    // Busy is not treated like a wrong echo. It ends the send after one write, while a wrong echo
    // would have led to the next pass.
    QTest::newRow("start: loader busy after the first pass")
        << start << QList<int>() << true << 1 << QList<int>{50} + busyPolls << QStringList{notReady} << loaderNotReady;

    // The address stops at the first good echo and otherwise goes up to ten tries, with 50 ms
    // after each, the last one included.
    QTest::newRow("address: taken at once")
        << address << QList<int>() << false << 1 << QList<int>{50} << QStringList() << success;
    QTest::newRow("address: taken at the third try")
        << address << QList<int>{0, 1} << false << 3 << repeated(3, 50)
        << QStringList{"0Error MCU Addr checksum...[2] 252", "1Error MCU Addr checksum...[2] 252"} << success;
    QTest::newRow("address: never taken, ten tries")
        << address << upTo(10) << false << 10 << repeated(10, 50)
        << numbered(10, "Error MCU Addr checksum...[2] 252") << int(McuUpdateOutcome::AddressNotAcknowledged);
    QTest::newRow("address: loader busy")
        << address << QList<int>() << true << 1 << QList<int>{50} + busyPolls << QStringList{notReady}
        << loaderNotReady;

    // Data packets go out without a pause, so the list of pauses is empty unless the loader is
    // busy. A busy loader costs only the polls, without the 50 ms in front that the other kinds
    // have.
    QTest::newRow("data: taken, no pause") << data << QList<int>() << false << 1 << QList<int>() << QStringList()
                                           << success;
    QTest::newRow("data: not taken, never sent again")
        << data << QList<int>{0} << false << 1 << QList<int>() << QStringList{"Error MCU data checksum...[fail]"}
        << int(McuUpdateOutcome::DataNotAcknowledged);
    QTest::newRow("data: loader busy") << data << QList<int>() << true << 1 << busyPolls << QStringList{notReady}
                                       << loaderNotReady;

    QTest::newRow("end: taken at the fourth try")
        << end << QList<int>{0, 1, 2} << false << 4 << repeated(4, 50)
        << repeated(3, QStringLiteral("Error MCU Addr checksum...[3]")) << success;
    QTest::newRow("end: never taken, ten tries")
        << end << upTo(10) << false << 10 << repeated(10, 50)
        << repeated(10, QStringLiteral("Error MCU Addr checksum...[3]")) << int(McuUpdateOutcome::EndNotAcknowledged);
    QTest::newRow("end: loader busy") << end << QList<int>() << true << 1 << QList<int>{50} + busyPolls
                                      << QStringList{notReady} << loaderNotReady;
}

void TestMcuProtocol::sendAcknowledged()
{
    QFETCH(QByteArray, packet);
    QFETCH(QList<int>, badTries);
    QFETCH(bool, busy);
    QFETCH(int, writes);
    QFETCH(QList<int>, pauses);
    QFETCH(QStringList, texts);
    QFETCH(int, outcome);
    ScriptedLoader loader;
    loader.badTries = badTries;
    loader.busy = busy;
    SleepLog sleeps;
    QStringList shown;
    // The sender works through functions that refer to the loader, the sleep log and the text
    // list, so these are declared first and outlive it. The empty progress sink does not stop the
    // count: progress() is still checked below.
    firmware::McuPacketSender sender(loader.channel(), sleeps.function(),
                                     [&](const QString &text) { shown << text; }, {});

    QCOMPARE(int(sender.sendAcknowledged(packetFrom(packet))), outcome);
    QCOMPARE(loader.written.size(), writes);
    // A retry must send the same bytes again, checksum included.
    for (const QByteArray &sent : loader.written)
        QCOMPARE(sent.toHex(' '), packet.toHex(' '));
    QCOMPARE(sleeps.pauses, pauses);
    QCOMPARE(shown, texts);
    QCOMPARE(sender.progress().sent, writes);
}

void TestMcuProtocol::progressCountsEveryWriteBeforeItsEcho()
{
    // Reported right after each write, before its pause and its echo, every
    // try counted: a front end's percent moves with the packets on the bus.
    ScriptedLoader loader;
    loader.badTries = {0, 1};
    // The sleep and the progress sink write into the loader's own trace, so writes, reports,
    // pauses and reads stand in one list and their order can be checked.
    const firmware::SleepFunction sleep = [&](int milliseconds) {
        loader.trace << QStringLiteral("S%1").arg(milliseconds);
    };
    const firmware::ProgressSink report = [&](const firmware::McuUpdateProgress &progress) {
        loader.trace << QStringLiteral("P%1/%2").arg(progress.sent).arg(progress.planned);
    };
    firmware::McuPacketSender sender(loader.channel(), sleep, [](const QString &) {}, report);
    // The plan is only a number carried along for the report: 4 packets are written and planned
    // stays at 5.
    sender.plan(5);
    QCOMPARE(int(sender.sendAcknowledged(firmware::mcuAddressPacket(0))), int(McuUpdateOutcome::Success));
    QCOMPARE(int(sender.sendAcknowledged(firmware::mcuDataPacket(QByteArray(64, '\x01'), 0))),
             int(McuUpdateOutcome::Success));
    // The address twice not taken, then taken; then a data packet.
    QCOMPARE(loader.trace, (QStringList{"W", "P1/5", "S50", "R02", "W", "P2/5", "S50", "R02", "W", "P3/5", "S50", "R02",
                                        "R01", "W", "P4/5", "R02", "R01"}));
    QCOMPARE(sender.progress().sent, 4);
    QCOMPARE(sender.progress().planned, 5);
}

void TestMcuProtocol::progressPercent_data()
{
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("planned");
    QTest::addColumn<int>("percent");
    // Without a plan there is nothing to divide by, and -1 says that the percent is not known,
    // even when packets were already sent.
    QTest::newRow("plan not known") << 0 << 0 << -1;
    QTest::newRow("plan not known, packets sent") << 5 << 0 << -1;
    QTest::newRow("nothing sent yet") << 0 << 14 << 0;
    // 1 x 100 / 14 is 7.14, given as 7. With 20 of 14 sent the quotient would be 142, so the upper
    // bound of 99 is needed as soon as there are retries.
    QTest::newRow("cut toward zero") << 1 << 14 << 7;
    QTest::newRow("all planned sent: 99 until the end is taken") << 14 << 14 << 99;
    QTest::newRow("retries beyond the plan stay at 99") << 20 << 14 << 99;
}

void TestMcuProtocol::progressPercent()
{
    QFETCH(int, sent);
    QFETCH(int, planned);
    QFETCH(int, percent);
    firmware::McuUpdateProgress progress;
    progress.sent = sent;
    progress.planned = planned;
    QCOMPARE(progress.percent(), percent);
}

void TestMcuProtocol::progressPerStep_data()
{
    // Each text with the progress reported last before it ("-": none yet).
    QTest::addColumn<int>("appFamily");
    // The planned count is 10 start packets, 1 address and the data packets for each block, and 1
    // end packet. Retries are not planned, so sent can pass planned.
    QTest::addColumn<int>("loaderFamily");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QList<ScriptedMcu::Rule>>("badEcho");
    QTest::addColumn<QStringList>("texts");

    // "Update 0%..." stands at 13 because it follows the block's data: 10 + 1 + 2 packets. Each
    // further block adds 3, and the end packet makes 20.
    QTest::newRow("0x76, three blocks from the application: 10 + 3 x 3 + 1 planned")
        << 0x76 << 0x76 << 300 << QList<ScriptedMcu::Rule>()
        << QStringList{"Start... @ -",          "MCU into boot @ -",     "Update Count3... @ -",
                       "Update 0%... @ 13/20",  "Update 33%... @ 16/20", "Update 66%... @ 19/20",
                       "MCU Update Done...[Success] @ 20/20"};
    QTest::newRow("boot loader already running: no entering step")
        << -1 << 0x76 << 128 << QList<ScriptedMcu::Rule>()
        << QStringList{"Start... @ -", "Update 0%... @ 13/14", "MCU Update Done...[Success] @ 14/14"};
    // The bad start pass is the third packet, hence 3/14; the passes still go on to 10. The
    // address takes packets 11 to 13, the data 14 and 15, and the end 16, two above the plan for
    // the two extra address tries.
    QTest::newRow("retries count as packets sent")
        << 0x76 << 0x76 << 128 << QList<ScriptedMcu::Rule>{{0xA1, 2, 1}, {0xA2, 0, 2}}
        << QStringList{"Start... @ -",
                       "MCU into boot @ -",
                       "Update Count1... @ -",
                       "2Error MCU checksum...[1] @ 3/14",
                       "0Error MCU Addr checksum...[2] 252 @ 11/14",
                       "1Error MCU Addr checksum...[2] 252 @ 12/14",
                       "Update 0%... @ 15/14",
                       "MCU Update Done...[Success] @ 16/14"};
    QTest::newRow("refused before any packet: nothing reported")
        << 0x76 << 0x76 << 64 * 1024 << QList<ScriptedMcu::Rule>()
        << QStringList{"Start... @ -", "Error image too large...[fail] @ -"};
}

void TestMcuProtocol::progressPerStep()
{
    QFETCH(int, appFamily);
    QFETCH(int, loaderFamily);
    QFETCH(int, imageSize);
    QFETCH(QList<ScriptedMcu::Rule>, badEcho);
    QFETCH(QStringList, texts);
    Run run(appFamily, loaderFamily);
    run.mcu.badEcho = badEcho;
    QList<firmware::McuUpdateProgress> reports;
    QStringList seen;
    // Each report is kept as a copy, so that the list shows the values at the time of the report.
    const firmware::ProgressSink report = [&](const firmware::McuUpdateProgress &progress) { reports << progress; };
    firmware::runMcuUpdate(fixtureImage(imageSize), true, firmware::deviceChannel(), run.sleeps.function(),
                           [&](const QString &text) {
                               // Text and progress come through separate functions. Joining each
                               // text with the last report at that moment fixes their order
                               // against each other, which two separate lists would not show.
                               seen << text + QStringLiteral(" @ ") +
                                           (reports.isEmpty() ? QStringLiteral("-")
                                                              : QStringLiteral("%1/%2")
                                                                    .arg(reports.last().sent)
                                                                    .arg(reports.last().planned));
                           },
                           report);
    QCOMPARE(seen, texts);
    // One report per packet written, counting up from 1.
    QCOMPARE(reports.size(), run.mcu.packets().size());
    for (int i = 0; i < reports.size(); ++i)
        QCOMPARE(reports.at(i).sent, i + 1);
}

void TestMcuProtocol::eventsCarryTheReportedProgress_data()
{
    // The front ends' run on the device's channel, with its real pauses (one
    // block: 1.6 s from the application). Each text with its percent, and the
    // percents of the packet events.
    QTest::addColumn<int>("appFamily");
    QTest::addColumn<int>("loaderFamily");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QList<int>>("packets");
    // 14 packets planned: k x 100 / 14, the last one held at 99.
    const QList<int> oneBlock{7, 14, 21, 28, 35, 42, 50, 57, 64, 71, 78, 85, 92, 99};
    // The plan needs the family for its block size. Because it is read before the run begins, even
    // "Start..." has a percent of 0 and not -1. "Update 0%..." comes after 13 of 14 packets, hence
    // 92.
    QTest::newRow("from the application: the family is read ahead, so Start is at 0")
        << 0x76 << 0x76
        << QStringList{"0 Start...", "0 MCU into boot", "0 Update Count1...", "92 Update 0%...",
                       "99 MCU Update Done...[Success]"}
        << oneBlock;
    QTest::newRow("application answers an unknown code, boot loader runs: read ahead as the update reads")
        << 0x33 << 0x76 << QStringList{"0 Start...", "92 Update 0%...", "99 MCU Update Done...[Success]"}
        << oneBlock;
    // No family means no plan: both texts carry -1, and there is no packet event because nothing
    // was sent.
    QTest::newRow("no MCU: not known throughout")
        << -1 << -1 << QStringList{"-1 Start...", "-1 Error MCU not found...[fail]"} << QList<int>();
}

void TestMcuProtocol::eventsCarryTheReportedProgress()
{
    QFETCH(int, appFamily);
    QFETCH(int, loaderFamily);
    QFETCH(QStringList, texts);
    QFETCH(QList<int>, packets);
    // Not used by name below, but it has to exist: it keeps the fake and its scripted MCU in place
    // for the device's channel, which the run takes without being given one.
    Run run(appFamily, loaderFamily);
    QStringList seen;
    QList<int> packetPercents;
    firmware::McuUpdateEvents events;
    events.text = [&](int percent, const QString &text) { seen << QString::number(percent) + QLatin1Char(' ') + text; };
    // Only the percent of a packet event is recorded; the text that comes with it is left out of
    // the comparison.
    events.packet = [&](int percent, const QString &) { packetPercents << percent; };
    QString lastText;
    firmware::runMcuUpdateWithEvents(fixtureImage(128), events, &lastText);
    QCOMPARE(seen, texts);
    QCOMPARE(packetPercents, packets);
    // Cutting at the first space removes the percent and keeps the spaces inside the text: "99 MCU
    // Update Done...[Success]" becomes "MCU Update Done...[Success]", which must also be the text
    // handed back at the end.
    QCOMPARE(lastText, texts.last().section(QLatin1Char(' '), 1, -1));
}

// Supplies main() with an application object and runs the slots. The class with Q_OBJECT is
// defined in a source file and not in a header, so its moc output has to be included below, after
// the class.
QTEST_MAIN(TestMcuProtocol)
#include "test_mcu_protocol.moc"
