// The simulated device outlives a process: its state file. What one process
// changes another sees (helper processes: tools/uvccap-sim, and this program
// run with --helper); a process that dies mid-update leaves the unit in its
// boot loader; an unusable file loads as factory state and is kept aside;
// persisted faults are used up across processes; UVCCAP_SIM_LATENCY; the
// uvccap-sim commands and their usage errors.
#include "simulator_host.h"

#include "simulator/images.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace simtest;

namespace {

// ---- What a program sees of the unit ------------------------------------------

std::string hex(const std::uint8_t *p, std::size_t n)
{
    // Two lower-case digits a byte, the high nibble first, so 0x5C becomes "5c" and an empty input
    // gives an empty string. sha256Of() and the hashes in the tool's output use lower case too.
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xF];
    }
    return s;
}
std::string hex(const Bytes &b) { return hex(b.data(), b.size()); }

// Size and FNV-1a hash, for the large blobs.
std::string digest(const Bytes &b)
{
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t c : b)
        h = (h ^ c) * 1099511628211ull;
    // With the size in front, two blobs of different lengths give different text whatever their
    // hashes are, and a mismatch between two dumps shows at a glance whether the length or just
    // the content changed.
    return std::to_string(b.size()) + ":" + std::to_string(h);
}

// A connect has to ask for the product id of the model being simulated, so code that may run on
// either model opens the unit with this value. It follows sim::model() at the time of the call, so
// a test that changes the model must do so before it opens the unit.
unsigned productIdOfUnit() { return sim::model() == sim::Model::LX40 ? UVCCAP_PRODUCT_ID_1 : UVCCAP_PRODUCT_ID_2; }

// deathMidUpdate compares these words directly with the "mcu state" field of `uvccap-sim show`, so
// they must stay the same as the tool's. Whatever is neither Application nor BootLoader reads as
// "resetting".
const char *stateName(sim::McuState s)
{
    return s == sim::McuState::Application ? "application" : s == sim::McuState::BootLoader ? "boot loader" : "resetting";
}

// Everything a program and a test can observe of the unit, one `key=value`
// line each: the control surface, then (when plugged in) every SDK read,
// through a port opened for the purpose and closed again.
std::string observe()
{
    // The order and spelling of the lines matter to the callers. compareObserved() pairs the lines
    // of two dumps by position, withoutSerial() drops two of them by key, and
    // removedUnitStaysGoneUntilANewUnit searches for "unit present" directly followed by
    // "plugged". A new line belongs here once, for both processes, since the helper prints this
    // same function's result.
    std::ostringstream o;
    auto line = [&](const std::string &key, const std::string &value) { o << key << '=' << value << '\n'; };
    line("model", sim::model() == sim::Model::LX40 ? "LX-40" : "LX-20A");
    line("unit present", sim::unitPresent() ? "1" : "0");
    line("plugged", sim::pluggedIn() ? "1" : "0");
    line("port open", sim::portOpen() ? "1" : "0");
    line("mcu family", std::to_string(sim::mcuFamily()));
    line("mcu state", stateName(sim::mcuState()));
    line("mcu flash start", std::to_string(sim::mcuFlashStart()));
    line("mcu flash", digest(sim::mcuFlash()));
    line("mcu application", digest(sim::mcuApplicationImage()));
    line("eeprom", hex(sim::eeprom()));
    // The EEPROM and the EDID slots are written out in full, not as a digest, so that
    // compareObserved() can show which byte differs.
    for (int i = 0; i < 7; ++i)
        line("edid slot " + std::to_string(i), hex(sim::edidSlot(i)));
    line("capture version", sim::captureVersion());
    line("serial", sim::serialNumber());
    line("hdcp key", digest(sim::hdcpKey()));
    line("hdcp keys burned", std::to_string(sim::hdcpKeysBurned()));
    for (const std::string &h : sim::hdcpBurnedKeyHashes())
        line("hdcp key burned", h);
    // The ten values go on one line without a key, in the order in which oddLatencies() numbers
    // them: after oddLatencies() the line reads "11 12 13" and so on up to 20. Two fields swapped
    // on their way through the state file therefore change the line.
    const sim::Latencies l = sim::latencies();
    for (const auto &d : {l.sdkCall, l.channelTransaction, l.channelPerByte, l.loaderPacketBusy, l.loaderEraseBusy,
                          l.mcuReset, l.captureBurn, l.hdcpBurn, l.edidFlashWrite, l.reboot})
        o << d.count() << ' ';
    o << '\n';
    // The armed faults are read before the SDK calls further down, because a call that an armed
    // fault names uses it up. Read afterwards, the dump would show what observing left of them.
    const sim::ArmedFaults f = sim::armedFaults();
    line("loader never ready", f.loaderNeverReady ? "1" : "0");
    for (const auto &armed : f.failCalls)
        line("fail " + armed.first, std::to_string(armed.second));
    line("unplug after", std::to_string(f.unplugAfterChannelCalls));
    line("burn fail at", std::to_string(f.burnFailPercent));
    // With no unit on the bus the dump ends here, without an "open" line.
    // removedUnitStaysGoneUntilANewUnit relies on that line being absent to tell that the helper
    // found nothing to connect to.
    if (!sim::pluggedIn())
        return o.str();

    line("open", openUnit(productIdOfUnit()) ? "1" : "0");
    // `value` is read after the call has filled it in.
    auto call = [&](const std::string &key, int rc, const auto &value) {
        // The return code stands before the value, so a call that fails in one process and
        // succeeds in the other shows as a difference even if both buffers hold the same bytes.
        // newUnitIsAFactoryUnit searches for "serial number=0 " and the serial, which is this
        // format with the code 0.
        line(key, std::to_string(rc) + " " + value());
    };
    unsigned char b = 0, two[2] = {};
    int hpd = 0;
    CaptureRawTiming raw{};
    call("raw timing", AT_HdmiRX_GetRawTimingInfo(&raw), [&] { return hex(raw.bytes, sizeof raw.bytes); });
    call("input source", AT_Get_Current_Input_Source(&b), [&] { return std::to_string(b); });
    call("tx hpd", AT_HdmiTX_Get_HPD_Status(&hpd), [&] { return std::to_string(hpd); });
    uint32_t timing[3] = {};
    call("uvc timing", AT_UVC_Get_Output_Timing(timing),
         [&] { return std::to_string(timing[0]) + "x" + std::to_string(timing[1]) + "@" + std::to_string(timing[2]); });
    call("uvc format", AT_UVC_Get_VideoFormat(&b), [&] { return std::to_string(b); });
    call("hdcp versions", AT_Get_RX_TX_HDCP_Version(two), [&] { return hex(two, 2); });
    call("audio format", AT_Audio_Get_HdmiRX_AudioFormat(&b), [&] { return std::to_string(b); });
    call("audio rate", AT_Audio_Get_HdmiRX_AudioSamplingRate(&b), [&] { return std::to_string(b); });
    int16_t gain = 0;
    call("rx gain", AT_Audio_Get_HdmiDPRX_VolumeGain(&gain), [&] { return std::to_string(gain); });
    call("hp gain", AT_Audio_Get_HPOUTgain(&gain), [&] { return std::to_string(gain); });
    call("mute", AT_Audio_Get_DACHP_Mute(&b), [&] { return std::to_string(b); });
    call("edid mode", AT_EDID_Get_EDID_mode(&b), [&] { return std::to_string(b); });
    call("default slot", AT_EDID_Flash_Get_Default_table(&b), [&] { return std::to_string(b); });
    unsigned char table[512] = {};
    call("tx edid", AT_EDID_Get_TX_table(512, table), [&] { return hex(table, 512); });
    call("rx edid", AT_EDID_DDC_Get_RX_table(512, table), [&] { return hex(table, 512); });
    for (unsigned char slot = 0; slot < 7; ++slot)
        call("flash edid " + std::to_string(slot), AT_EDID_Flash_Get_table(slot, table, 512),
             [&] { return hex(table, 512); });
    for (unsigned char group = 0; group < 2; ++group) {
        // One character a pin, from pin 0 on the left: '0' + b gives "0" or "1" for a level, and a
        // read that fails gives "?". The string keeps its 14 characters either way, so the
        // position still names the pin.
        std::string pins;
        for (unsigned char pin = 0; pin < 14; ++pin)
            pins += AT_GPIO_Get_Param(group, pin, &b) == 0 ? char('0' + b) : '?';
        line("gpio " + std::to_string(group), pins);
    }
    char text[256] = {};
    unsigned len = 0;
    call("customer version", AT_Get_Customer_Ver(text), [&] { return std::string(text); });
    call("uvc name", AT_Get_UVC_Name(text, 256, &len), [&] { return std::string(text); });
    call("manufacturer", AT_USB_Get_iManufacturer(text, 256), [&] { return std::string(text); });
    call("product", AT_USB_Get_iProduct(text, 256), [&] { return std::string(text); });
    call("serial number", AT_USB_Get_SerialNum(text, 256, &len), [&] { return std::string(text); });
    // The registers belong to the application and are read at its address, kApp; a unit in its
    // boot loader is spoken to at kLoader and has no such line in the dump. One byte, register
    // number 0, is written and 256 are read back, which covers the scratch registers 0x40 and 0xFF
    // that changeEverything() sets.
    if (sim::mcuState() == sim::McuState::Application) {
        unsigned char reg = 0x00, regs[256] = {};
        call("mcu registers", AT_System_Get_ExternalMCU_cmd(kBus, kApp, 1, &reg, 256, regs),
             [&] { return hex(regs, 256); });
    }
    // The session opened above ends here, so a test that wants to go on talking to the unit after
    // observe() has to open it again.
    uninitialize();
    return o.str();
}

// ---- Driving an update part of the way -------------------------------------------

enum class Stage { Resetting, Erased, MidBlock, BlocksWritten, EndAcknowledged };

// From the application: the reset, the boot mode and one start packet, then
// the session's packets up to `stage`. False if the unit did not take them.
bool driveUpdate(const Family &f, const Bytes &image, Stage stage)
{
    // Register 0x08 of the application, written with 1, sends the MCU into its boot loader. The
    // write returns without waiting for the reset to end, which is what lets Stage::Resetting stop
    // while the reset is still running.
    if (!openUnit(productIdOfUnit()) || writeReg(kApp, 0x08, 0x01) != 0)
        return false;
    if (stage == Stage::Resetting)
        return true;
    // The start packet is what erases the flash, and its echo is 0xFB. Stage::Erased ends right
    // after it: `count` stays 0 below, so the loop sends nothing.
    if (writeReg(kLoader, 0x01, 0x01) != 0 || send(startPacket()) != 0 || echo() != 0xFB)
        return false;
    const std::vector<Packet> packets = blockPackets(f, image); // ends with the end packet
    // How many of the session's packets to send. A block takes one address packet and
    // f.packetsPerBlock data packets, so with 2 data packets a block MidBlock sends 1 + 2 + 2 = 5:
    // block 0 complete, then the address and the first data packet of block 1. BlocksWritten
    // leaves out just the end packet.
    std::size_t count = 0;
    if (stage == Stage::MidBlock)
        count = 1 + static_cast<std::size_t>(f.packetsPerBlock) + 2; // a block, the next one's address and first data
    else if (stage == Stage::BlocksWritten)
        count = packets.size() - 1;
    else if (stage == Stage::EndAcknowledged)
        count = packets.size();
    for (std::size_t i = 0; i < count; ++i) {
        // The loader answers a packet with that packet's own byte 67, and the end packet with
        // 0xFE. The last index is reached for EndAcknowledged alone, the one stage that sends the
        // whole list. There is no waitReady() between packets, unlike in writeBlock(): the callers
        // that get this far run with zero latencies.
        const std::uint8_t expected = i + 1 == packets.size() ? 0xFE : packets[i][67];
        if (send(packets[i]) != 0 || echo() != expected)
            return false;
    }
    return true;
}

// What the application runs after an update of `image`: its last block
// filled up with zeros.
Bytes padded(Bytes image, std::size_t blockSize)
{
    // Rounds the size up to whole blocks. For blocks of 128 bytes, an image of 484 bytes gives
    // (484 + 127) / 128 = 4 blocks, so 512 bytes with 28 zeros at the end. A size that is already
    // a multiple, 0 included, stays as it is.
    image.resize((image.size() + blockSize - 1) / blockSize * blockSize, 0x00);
    return image;
}

// ---- The helper process (this program with --helper) ------------------------------

// observe                  prints observe()
// channel-reads N          opens the unit and reads the MCU's family register N times; prints each result
// customer-version         opens the unit and prints the result of AT_Get_Customer_Ver
// die-in-update STAGE FAM  drives an update to STAGE (0..4) on family FAM and ends at once, writing nothing
//                          more: as if killed
int helperMain(int argc, char **argv)
{
    // main() has already taken off the program name and --helper, so argv[0] is the command and
    // argc counts it: "channel-reads N" arrives with argc == 2. A known command with the wrong
    // number of arguments ends as an unknown one, with exit code 2.
    const std::string command = argc > 0 ? argv[0] : "";
    if (command == "observe") {
        std::fputs(observe().c_str(), stdout);
        return 0;
    }
    if (command == "channel-reads" && argc == 2) {
        const bool opened = openUnit(productIdOfUnit());
        // The results are separated by single spaces, as in "0 0", and the tests compare that text
        // as a whole. -2 stands for a unit that could not be opened, which keeps it apart from the
        // -1 of a call that was made and failed.
        for (int i = 0; i < std::atoi(argv[1]); ++i) {
            std::uint8_t v = 0;
            std::printf("%s%d", i ? " " : "", opened ? readReg(kApp, 0x00, &v) : -2);
        }
        std::printf("\n");
        return 0;
    }
    if (command == "customer-version") {
        char text[256] = {};
        std::printf("%d\n", openUnit(productIdOfUnit()) ? AT_Get_Customer_Ver(text) : -2);
        return 0;
    }
    if (command == "die-in-update" && argc == 3) {
        // The family arrives in decimal, because deathMidUpdate passes it through QString::number:
        // 0x76 is sent as "118" and atoi gives 118 back. Any other number selects kFamily32.
        const Family &f = std::atoi(argv[2]) == 0x76 ? kFamily76 : kFamily32;
        // The image must be the one deathMidUpdate builds for itself, with the same size formula
        // and the same 0x42, since that test compares the application left in the unit with its
        // own copy.
        const bool ok = driveUpdate(f, testImage(3 * f.blockSize + 100, 0x42), static_cast<Stage>(std::atoi(argv[1])));
        std::fflush(stdout);
        // std::_Exit runs no destructors and no atexit handlers, so nothing gets a chance to
        // finish or tidy up the update, just as if the process had been killed. It need not flush
        // stdio either, hence the fflush before it. Exit code 3 tells the test that the unit
        // refused a step and the stage was not reached.
        std::_Exit(ok ? 0 : 3);
    }
    std::fprintf(stderr, "unknown helper command\n");
    return 2;
}

// ---- Running other processes ------------------------------------------------------

struct Run {
    // Stays -1 for a process that did not start, did not finish in time or crashed, so that such a
    // run cannot pass for one of the exit codes the tests expect.
    int exitCode = -1;
    QString out;
    QString err;
    // Empty parts are dropped, so one complaint that ends in a line feed counts as one line and
    // not as two.
    QStringList errLines() const { return err.split('\n', Qt::SkipEmptyParts); }
};

QProcessEnvironment environmentWith(const QString &statePath)
{
    // The child inherits this process's environment apart from two variables. The latency override
    // is taken out so that the latencies in the state file apply, whatever the parent has set;
    // tests of the override put it back. The state path is set explicitly, so a child can work on
    // another file than its parent.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("UVCCAP_SIM_LATENCY"));
    env.insert(QStringLiteral("UVCCAP_SIM_STATE"), statePath);
    return env;
}

Run runProgram(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    Run r;
    // A guard against a hang, not a timing check.
    if (!p.waitForStarted(30000) || !p.waitForFinished(120000)) {
        // The process is killed and then waited for, so that it is gone before its QProcess is
        // destroyed and before the test touches the state file again. The exit code stays at -1.
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("(did not finish)");
        return r;
    }
    // QProcess gives a meaningful exit code for a normal exit only, so a crash is turned into -1
    // here.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The tool is expected beside the test program, in the same build folder. initTestCase checks that
// it exists, so that a build without it fails once with the path instead of in one test after
// another.
QString toolPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/uvccap-sim"); }

// The fields of `uvccap-sim show`.
QMap<QString, QString> showFields(const QString &out)
{
    // A line is cut at its first ": ", so a value may hold further colons: "mcu family: 0x76" is
    // cut at 10 and its value starts at 12. Lines without the separator, such as the bare hashes
    // below "hdcp keys burned", are passed over. A field that is not there reads as an empty
    // string in the callers.
    QMap<QString, QString> fields;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
        const int colon = line.indexOf(QStringLiteral(": "));
        if (colon > 0)
            fields.insert(line.left(colon), line.mid(colon + 2));
    }
    return fields;
}

// ---- The state file's bytes ---------------------------------------------------------

QByteArray readAll(const QString &path)
{
    // A file that cannot be opened and an empty file both give an empty array; tests that care
    // about the difference check that the file exists.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // A failed check returns from this function and marks the test as failed, but the caller goes
    // on with its next line. The QFile closes on return, so the bytes are in the file by the time
    // another process is started on it.
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

std::uint32_t crc32(const QByteArray &data)
{
    // The usual CRC-32 as zlib has it: reflected polynomial 0xEDB88320, start value and final XOR
    // all ones, so "123456789" gives cbf43926. It is computed here, apart from the simulator's own
    // code, so that the tests check the documented format and not just that the simulator agrees
    // with itself.
    std::uint32_t c = 0xFFFFFFFFu;
    for (char ch : data) {
        // The cast matters where char is signed: a byte such as 0xA9 would otherwise be extended
        // to 0xFFFFFFA9 and disturb the upper 24 bits of the sum.
        c ^= static_cast<std::uint8_t>(ch);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

QByteArray header(int version, qint64 length, std::uint32_t crc)
{
    // The length is that of the body, without the header. The checksum has eight lower-case
    // digits, zeros in front: 0x1a is written as 0000001a. An empty line ends the header. Both
    // numbers are parameters, so a test can write a header that does not fit its body.
    return "UVCCAP-SIM-STATE " + QByteArray::number(version) + "\nlength " + QByteArray::number(length) +
           "\ncrc32 " + QByteArray::number(crc, 16).rightJustified(8, '0') + "\n\n";
}

// A state file taken apart into its records (README: "State file"), to be
// damaged on purpose and put together with a right header again.
struct StateRecords {
    // A list and not a map: the records keep the order of the file, so body() gives back what
    // parse() read, byte for byte.
    QList<QPair<QByteArray, QByteArray>> records;

    // False when `file` is not a well-formed file of the documented layout.
    bool parse(const QByteArray &file)
    {
        // indexOf gives -1 when there is no empty line, which makes bodyAt 1; a real header end is
        // at least 2, so the comparison below catches that case. Just version 4 is accepted, the
        // one the simulator writes. The tests of older versions start from such a file and take
        // records out.
        const int bodyAt = file.indexOf("\n\n") + 2;
        if (bodyAt < 2 || !file.startsWith("UVCCAP-SIM-STATE 4\n"))
            return false;
        const QByteArray body = file.mid(bodyAt);
        // A body cut short or mixed from two writes no longer has the checksum in its header.
        // writesAreWhole counts such a file as torn.
        if (!file.left(bodyAt).contains("crc32 " + QByteArray::number(crc32(body), 16).rightJustified(8, '0')))
            return false;
        int at = 0;
        // A record is its key, a space, the length of the value, a line feed, the value and
        // another line feed. In "plugged 1\n1\n" the space is at 7 and the line feed at 9, so the
        // value is the one byte at 10 and the next record starts at 9 + 1 + 1 + 1 = 12. As the
        // value is taken by its length, it may hold spaces, line feeds and zero bytes.
        while (at < body.size()) {
            const int space = body.indexOf(' ', at);
            const int newline = body.indexOf('\n', space);
            if (space < 0 || newline < 0)
                return false;
            const int n = body.mid(space + 1, newline - space - 1).toInt();
            records.append({body.mid(at, space - at), body.mid(newline + 1, n)});
            at = newline + 1 + n + 1;
        }
        return true;
    }
    // Returns a reference, so a test can put another value in place. Qt's containers copy on
    // write, so a change made through a copy of the StateRecords leaves the other copy as it was.
    // An unknown key ends the whole program, because it means that the test itself names a record
    // the file does not have.
    QByteArray &value(const QByteArray &key)
    {
        for (auto &r : records)
            if (r.first == key)
                return r.second;
        qFatal("no record %s", key.constData());
    }
    void remove(const QByteArray &key)
    {
        // removeAt moves the next record to position i, so the index steps back to look at that
        // one too. A key that does not occur changes nothing.
        for (int i = 0; i < records.size(); ++i)
            if (records[i].first == key)
                records.removeAt(i--);
    }
    // The body; `lie` replaces the length written for `liar`.
    QByteArray body(const QByteArray &liar = {}, const QByteArray &lie = {}) const
    {
        // Just the written length is replaced; the value still follows in full. That is how a file
        // can claim 10000000000 bytes for a record without being that large.
        QByteArray out;
        for (const auto &r : records)
            out += r.first + ' ' + (r.first == liar ? lie : QByteArray::number(r.second.size())) + '\n' + r.second + '\n';
        return out;
    }
    static QByteArray file(const QByteArray &body, int version = 4)
    {
        // Length and checksum are made to fit the damaged body. Without that a reader would stop
        // at the checksum, and the tests would not get as far as the complaint about the record
        // they mean.
        return header(version, body.size(), crc32(body)) + body;
    }
};

// Points this process at another state file for the scope, and back.
// The largest file this process may write, for the scope: a write past it
// fails with EFBIG (SIGXFSZ ignored meanwhile), whoever runs the test.
class FileSizeLimit {
public:
    // The order matters: the signal is ignored before the limit is lowered, so no write in between
    // can end the process, and the destructor raises the limit before it restores the handler. The
    // limit holds for the whole process, all its threads, and for child processes started in the
    // meantime.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = m_saved;
        // Just the soft limit goes down. The hard limit stays, so the destructor can raise the
        // soft one again without any privilege.
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    // Not copyable, since a second object's destructor would put the saved limit and handler back
    // too early.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit m_saved{};
    void (*m_handler)(int) = SIG_DFL;
};

class OtherStateFile {
public:
    explicit OtherStateFile(const QString &path) : m_before(qgetenv("UVCCAP_SIM_STATE"))
    {
        // This sets just the variable. The state in memory is still the one from before, so a test
        // calls sim::reloadState() when it wants what the other file holds.
        qputenv("UVCCAP_SIM_STATE", path.toUtf8());
    }
    ~OtherStateFile()
    {
        // The path goes back before the reload, so that the tests that follow find the suite's own
        // unit in memory again. initTestCase has made sure that the variable has a value, so there
        // is one to restore.
        qputenv("UVCCAP_SIM_STATE", m_before);
        sim::reloadState();
    }

private:
    QByteArray m_before;
};

// Each field a distinct small value, so a field stored in another's place shows.
sim::Latencies oddLatencies()
{
    // The values run from 11 for sdkCall to 20 for reboot. A latency added to sim::Latencies has
    // to be added here, in sameLatencies() and in observe(); otherwise these tests would not
    // notice if it got lost on the way to the file.
    sim::Latencies l;
    std::chrono::microseconds::rep us = 11;
    for (sim::Duration *d : {&l.sdkCall, &l.channelTransaction, &l.channelPerByte, &l.loaderPacketBusy,
                             &l.loaderEraseBusy, &l.mcuReset, &l.captureBurn, &l.hdcpBurn, &l.edidFlashWrite, &l.reboot})
        *d = sim::Duration(us++);
    return l;
}

bool sameLatencies(const sim::Latencies &a, const sim::Latencies &b)
{
    // Compared field by field. A field left out here would make the latency tests pass whatever
    // happens to it.
    return a.sdkCall == b.sdkCall && a.channelTransaction == b.channelTransaction &&
           a.channelPerByte == b.channelPerByte && a.loaderPacketBusy == b.loaderPacketBusy &&
           a.loaderEraseBusy == b.loaderEraseBusy && a.mcuReset == b.mcuReset && a.captureBurn == b.captureBurn &&
           a.hdcpBurn == b.hdcpBurn && a.edidFlashWrite == b.edidFlashWrite && a.reboot == b.reboot;
}

// The lines `uvccap-sim show` gives after "hdcp keys burned: N": N, then
// one SHA-256 per line.
QStringList shownBurns(const QString &statePath, int *count)
{
    // When the command fails or the line is not there, *count is -1 and the list holds one message
    // with the tool's output. No expected list contains it, so the caller's comparison fails and
    // prints the reason.
    const Run r = runProgram(toolPath(), {"show"}, environmentWith(statePath));
    *count = -1;
    const QStringList lines = r.out.split('\n');
    const int at = lines.indexOf(QRegularExpression("^hdcp keys burned: \\d+$"));
    if (r.exitCode != 0 || at < 0)
        return {QString("show: exit %1: %2%3").arg(r.exitCode).arg(r.out, r.err)};
    *count = lines[at].mid(int(std::strlen("hdcp keys burned: "))).toInt();
    QStringList hashes;
    // The list of hashes ends at the first line that is not exactly 64 lower-case hex digits. The
    // count comes from the line above it and not from the number of hashes, so the callers can
    // check one against the other.
    for (int i = at + 1; i < lines.size() && QRegularExpression("^[0-9a-f]{64}$").match(lines[i]).hasMatch(); ++i)
        hashes << lines[i];
    return hashes;
}

QString sha256Of(const QByteArray &key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
}

QStringList hashesHere()
{
    // What this process holds in memory, in the same form as shownBurns() gives for another
    // process, so both can be compared with one expected list.
    QStringList out;
    for (const std::string &h : sim::hdcpBurnedKeyHashes())
        out << QString::fromStdString(h);
    return out;
}

// observe() without the lines of the serial number, which a new unit has of its own.
std::string withoutSerial(const std::string &observed)
{
    // Two keys are dropped: "serial", which observe() takes from the simulator, and "serial
    // number", which is the SDK's answer. The "=" is part of the comparison, so other keys that
    // merely begin alike stay in.
    std::istringstream in(observed);
    std::string out, line;
    while (std::getline(in, line))
        if (line.rfind("serial=", 0) != 0 && line.rfind("serial number=", 0) != 0)
            out += line + '\n';
    return out;
}

// An update of family 0x76 begun by hand: the MCU reset into its boot
// loader, one start packet and the first `blocks` blocks of `image`, the
// session left open for the test to go on or break.
bool writeBlock(const Bytes &image, int block)
{
    // Address first, then the block's data. The data packets are numbered through the whole image
    // and not within the block: with two packets a block, block 1 is sent as packets 2 and 3. The
    // loader has to echo byte 67 of a packet and be ready again before the next one goes out.
    const Packet address = addressPacket(kFamily76.start + static_cast<std::uint32_t>(block) * kFamily76.blockSize);
    if (send(address) != 0 || echo() != address[67] || !waitReady(0))
        return false;
    for (int i = 0; i < kFamily76.packetsPerBlock; ++i) {
        const Packet data = dataPacket(image, static_cast<std::size_t>(block * kFamily76.packetsPerBlock + i));
        if (send(data) != 0 || echo() != data[67] || !waitReady(0))
            return false;
    }
    return true;
}

bool beginUpdate(const Bytes &image, int blocks)
{
    // The port must be open and the application running. After the reset the loader has to report
    // ready before the start packet, and again after it, when the erase is done.
    if (writeReg(kApp, 0x08, 0x01) != 0 || writeReg(kLoader, 0x01, 0x01) != 0 || !waitReady(0))
        return false;
    if (send(startPacket()) != 0 || echo() != 0xFB || !waitReady(0))
        return false;
    // Writes blocks 0 to blocks - 1, so after beginUpdate(image, 2) a test goes on with
    // writeBlock(image, 2). No end packet is sent, so the MCU stays in its boot loader.
    for (int b = 0; b < blocks; ++b) {
        if (!writeBlock(image, b))
            return false;
    }
    return true;
}

// Set by the burning thread and polled by the test's thread, hence atomic. The burn takes a plain
// function pointer as its progress callback, which leaves a global as the way to pass the news on.
// The test clears it before it starts the burn.
std::atomic<bool> g_burnStarted{false};
void noteBurnProgress(float) { g_burnStarted = true; }

} // namespace

// QtTest keeps the cells of its data tables as QVariant, so enum types used with addColumn and
// QFETCH have to be declared as meta types.
Q_DECLARE_METATYPE(Stage)
Q_DECLARE_METATYPE(sim::McuState)
Q_DECLARE_METATYPE(sim::Model)

class TestSimState : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Also the file that this process's own simulator works on. tool() and helper() hand the same
    // path to their child processes, so everything a test does here and there happens to one and
    // the same unit.
    QString m_state; // this suite's state file

    Run tool(const QStringList &args) { return runProgram(toolPath(), args, environmentWith(m_state)); }
    // For a state file other than the suite's, so that damaged files and unusual paths do not
    // touch the unit the other tests use.
    Run toolOn(const QString &state, const QStringList &args)
    {
        return runProgram(toolPath(), args, environmentWith(state));
    }
    Run helper(const QStringList &args)
    {
        // The running test binary is started again. main() sees --helper and goes to helperMain()
        // before any test could run, so the child does not reset the unit it is asked about.
        return runProgram(QCoreApplication::applicationFilePath(), QStringList{"--helper"} + args,
                          environmentWith(m_state));
    }
    QMap<QString, QString> shown()
    {
        // A failed command gives a warning with the tool's reason and usually an empty map, so the
        // caller's comparison fails and the log says why.
        const Run r = tool({"show"});
        if (r.exitCode != 0)
            qWarning("uvccap-sim show: %d %s", r.exitCode, qPrintable(r.err));
        return showFields(r.out);
    }

    // Compares two observe() dumps line by line, showing where the first
    // difference lies.
    static void compareObserved(const std::string &here, const std::string &there)
    {
        const QStringList a = QString::fromStdString(here).split('\n');
        const QStringList b = QString::fromStdString(there).split('\n');
        // Just the lines both dumps have are compared first; a dump that ends early is caught by
        // the size comparison after the loop. QFAIL returns from this function and not from the
        // test, so a caller that must not go on asks QTest::currentTestFailed().
        for (int i = 0; i < std::min(a.size(), b.size()); ++i) {
            if (a[i] == b[i])
                continue;
            int at = 0;
            while (at < a[i].size() && at < b[i].size() && a[i][at] == b[i][at])
                ++at;
            // Lines with a whole EDID slot are far too long to print. The message shows 80
            // characters from 40 before the first difference: a difference at column 1000 prints
            // from 960, one at column 10 from 0.
            const int from = std::max(0, at - 40);
            QFAIL(qPrintable(QString("line %1 differs at column %2:\n  here:  ...%3\n  there: ...%4")
                                 .arg(i + 1).arg(at).arg(a[i].mid(from, 80), b[i].mid(from, 80))));
        }
        QCOMPARE(b.size(), a.size());
    }

    // Changes every setting the unit keeps, arms every persisted fault and
    // sets oddLatencies(); the port is left open.
    void changeEverything(sim::Model model, std::uint8_t family)
    {
        // Model and family come first: the family change rewrites the whole flash, so the
        // application has to be installed after it, and the connect needs the product id of the
        // new model.
        sim::setModel(model);
        sim::setMcuFamily(family);
        QVERIFY(sim::installMcuApplication(testImage(4096, 0x37)));
        QVERIFY(openUnit(productIdOfUnit()));
        unsigned char dp = 1;
        QCOMPARE(AT_Input_Source_Switch(&dp), 0);
        QCOMPARE(AT_HdmiRX_Set_HPD(0), 0);
        QCOMPARE(AT_SetHDMI_HDCP_OnOff(0), 0);
        QCOMPARE(AT_Audio_Set_HdmiDPRX_VolumeGain(-20), 0);
        int16_t hp = 7;
        QCOMPARE(AT_Audio_Set_HPOUTgain(&hp), 0);
        QCOMPARE(AT_Audio_Set_DACHP_Mute(1), 0);
        QCOMPARE(AT_EDID_Set_EDID_mode(3), 0);
        QCOMPARE(AT_EDID_Flash_Set_Default_table(5), 0);
        Bytes table(300);
        // 7 shares no factor with 256, so the values repeat only after 256 bytes: byte 0 is 3,
        // byte 36 is 255, byte 37 is 6. Bytes that were shifted or swapped nearby would show in
        // the comparison. The table is 300 bytes long, shorter than a slot's 512, so the rest of
        // the slot is part of the test too.
        for (std::size_t i = 0; i < table.size(); ++i)
            table[i] = static_cast<std::uint8_t>(i * 7 + 3);
        QCOMPARE(AT_EDID_Flash_Set_table(2, table.data(), 300), 0);
        // Pins 0, 3, 6, 9 and 12. Group 0 gets 0, 1, 0, 1, 0 and group 1 the opposite, so the two
        // groups differ at each pin set here and cannot be mistaken for each other.
        for (unsigned char pin = 0; pin < 14; pin += 3) {
            QCOMPARE(AT_GPIO_Set_Param(0, pin, pin & 1), 0);
            QCOMPARE(AT_GPIO_Set_Param(1, pin, 1 - (pin & 1)), 0);
        }
        const char serial[] = "SN-PERSIST-42";
        QCOMPARE(AT_USB_Set_SerialNum(serial, int(std::strlen(serial))), 0);
        const QString key = m_dir.filePath("key.bin");
        writeAll(key, QByteArray(308, '\x5C'));
        QCOMPARE(burnHDCP(key.toUtf8().constData()), 0);
        const QString image = m_dir.filePath("capture.img");
        // The image is made for the LX-20A whichever model was asked for, and the burn is expected
        // to succeed on both.
        const Bytes capture = sim::images::makeCaptureImage("LX-20A", "V7.77.0001", 64);
        writeAll(image, QByteArray(reinterpret_cast<const char *>(capture.data()), int(capture.size())));
        QCOMPARE(burnToFlash(image.toUtf8().constData(), nullptr), 0);
        // The first byte is the address in the EEPROM, the other four are data for 0x10 to 0x13.
        // The write also leaves the chip's address pointer behind them, at 0x14.
        unsigned char rom[5] = {0x10, 0xDE, 0xAD, 0xBE, 0xEF};
        QCOMPARE(AT_System_Send_ExternalMCU_cmd(kBus, 0x50, 5, rom), 0);
        QCOMPARE(writeReg(kApp, 0x40, 0x5C), 0); // the application's scratch registers
        QCOMPARE(writeReg(kApp, 0xFF, 0xC5), 0);
        // The faults are armed last, since a burn failure armed earlier would have hit the
        // burnToFlash above. The call named here is one that neither this function nor observe()
        // makes, so its count is still 3 in each dump that is compared.
        QVERIFY(sim::failCall("AT_Set_System_Reboot", 3));
        sim::failBurnAtPercent(55);
        sim::setLoaderNeverReady(true);
        sim::setLatencies(oddLatencies());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(QFileInfo::exists(toolPath()), qPrintable(toolPath()));
        // Run by hand, the suite must not touch the user's own simulated unit.
        if (qEnvironmentVariableIsEmpty("UVCCAP_SIM_STATE"))
            qputenv("UVCCAP_SIM_STATE", m_dir.filePath("suite.state").toUtf8());
        // Taken from the environment after the default has been put there, so the path is right
        // both when the test runner chose it and when the suite is run by hand.
        m_state = QString::fromLocal8Bit(qgetenv("UVCCAP_SIM_STATE"));
        // An override left in the user's shell would replace the latencies that the tests write to
        // the file and read back.
        qunsetenv("UVCCAP_SIM_LATENCY");
    }
    void init()
    {
        // Each test starts with a present, plugged-in factory unit that answers without delay,
        // whatever the test before did to it. The last check makes sure that this state reached
        // the file, because otherwise the child processes would work on an older unit.
        sim::reset();
        sim::setLatencies(sim::Latencies::zero());
        QCOMPARE(sim::stateWriteError(), std::string());
    }
    void cleanupTestCase()
    {
        sim::reloadState();
        sim::reset();
    }

    // ---- What survives a process ----

    void everythingSurvivesAProcess_data()
    {
        QTest::addColumn<int>("scenario");
        QTest::newRow("factory state") << 0;
        QTest::newRow("every setting changed, LX-20A, family 0x76") << 1;
        QTest::newRow("changed, then reset") << 2;
        QTest::newRow("unplugged in its boot loader mid-update") << 3;
        QTest::newRow("a line: two new units, the last removed") << 4;
    }
    void everythingSurvivesAProcess()
    {
        QFETCH(int, scenario);
        if (scenario == 1 || scenario == 2) {
            changeEverything(sim::Model::LX20A, 0x76);
            // The checks inside changeEverything() return from that function alone, so a failure
            // in there has to be asked for here.
            QVERIFY(!QTest::currentTestFailed());
            // observe() records whether the port is open before it opens one itself, and the
            // helper starts with its port closed. Left open here, the two dumps would differ in
            // that line.
            uninitialize();
        }
        if (scenario == 2)
            sim::reset();
        if (scenario == 3) {
            // Two blocks of 1024 and ten bytes more, so the update would go on well after the
            // place where MidBlock stops. The pull then leaves a unit with part of the image in
            // its flash, and the dumps end before the SDK calls because it is unplugged.
            const Bytes image = testImage(2 * 1024 + 10, 0x29);
            QVERIFY(driveUpdate(kFamily32, image, Stage::MidBlock));
            sim::unplug();
        }
        if (scenario == 4) {
            sim::setMcuFamily(0x76);
            QVERIFY(sim::presentNewUnit());
            QVERIFY(sim::presentNewUnit("LINE-2"));
            sim::removeUnit();
        }

        // Observed here first and then by the helper, on the same file. This works as long as
        // observing changes nothing that is kept; a read that wrote something back would show as a
        // difference in the second dump.
        const std::string here = observe();
        const Run there = helper({"observe"});
        QCOMPARE(there.exitCode, 0);
        compareObserved(here, there.out.toStdString());
        // ... and this process, reading the file again, as a new process would.
        QVERIFY(openUnit(productIdOfUnit()) || !sim::pluggedIn());
        QVERIFY(sim::reloadState());
        QVERIFY(!sim::portOpen()); // a new process starts with the port closed
        unsigned char b = 0;
        QVERIFY(AT_Get_Current_Input_Source(&b) != 0);
        compareObserved(here, observe());
    }

    void anotherProcessesChangesAreSeenAfterReload()
    {
        for (const QStringList &args : {QStringList{"model", "LX-20A"}, QStringList{"family", "0x76"},
                                        QStringList{"fault", "fail", "openPort", "2"}, QStringList{"unplug"}})
            QCOMPARE(tool(args).exitCode, 0);
        QVERIFY(sim::reloadState());
        QCOMPARE(sim::model(), sim::Model::LX20A);
        QCOMPARE(int(sim::mcuFamily()), 0x76);
        // The tool armed two failures of openPort and nothing has used one yet. Of the three
        // connects below, the first two take one each, and the third gets through.
        QCOMPARE(sim::armedFaults().failCalls, (std::map<std::string, int>{{"openPort", 2}}));
        QVERIFY(!sim::pluggedIn());
        sim::replug();
        QVERIFY(!openUnit(UVCCAP_PRODUCT_ID_2)); // the armed fault, used here
        QVERIFY(!openUnit(UVCCAP_PRODUCT_ID_2));
        QVERIFY(openUnit(UVCCAP_PRODUCT_ID_2));
    }

    // A change that leads back to what this process wrote last still lands
    // over what another process wrote in between.
    void changeOverAnotherProcessesWrite()
    {
        sim::setMcuFamily(0x76);
        QCOMPARE(tool({"family", "0x32"}).exitCode, 0);
        sim::setMcuFamily(0x76);
        QCOMPARE(shown().value("mcu family"), QString("0x76"));
    }

    // ... while calls that change nothing leave another process's write alone.
    void readingLeavesAnotherProcessesWriteAlone()
    {
        QVERIFY(openUnit());
        QCOMPARE(tool({"family", "0x76"}).exitCode, 0);
        unsigned char b = 0;
        QCOMPARE(AT_Get_Current_Input_Source(&b), 0);
        char text[256] = {};
        QCOMPARE(AT_Get_Customer_Ver(text), 0);
        std::uint8_t family = 0;
        QCOMPARE(readReg(kApp, 0x00, &family), 0);
        QCOMPARE(shown().value("mcu family"), QString("0x76"));
    }

    void eepromAddressPointerSurvives()
    {
        QVERIFY(openUnit());
        unsigned char write[3] = {0x1E, 0xAA, 0xBB}; // leaves the pointer at 0x20, which holds 0xC0
        QCOMPARE(AT_System_Send_ExternalMCU_cmd(kBus, 0x50, 3, write), 0);
        // The reload drops what this process had in memory, so the pointer the next read starts
        // from can have come from the state file alone.
        QVERIFY(sim::reloadState());
        QVERIFY(openUnit());
        unsigned char next = 0;
        QCOMPARE(AT_System_Get_ExternalMCU_cmd(kBus, 0x50, 0, nullptr, 1, &next), 0); // current address read
        QCOMPARE(int(next), 0xC0);
    }

    void latenciesOfTheFileApply()
    {
        sim::setLatencies(oddLatencies());
        QVERIFY(sim::reloadState());
        QVERIFY(sameLatencies(sim::latencies(), oddLatencies()));
        sim::Latencies huge = sim::Latencies::zero();
        huge.captureBurn = std::chrono::hours(2);
        sim::setLatencies(huge);
        QVERIFY(sim::reloadState()); // kept as the bound, not refused as a bad file
        QCOMPARE(sim::latencies().captureBurn, sim::Duration(std::chrono::minutes(10)));
    }

    // ---- A process that dies during an update ----

    void deathMidUpdate_data()
    {
        QTest::addColumn<Stage>("stage");
        QTest::addColumn<int>("family");
        // The state another process finds once the helper is gone. A reset that was still running
        // at the helper's death is found as a unit in its boot loader, not as one still resetting.
        QTest::addColumn<sim::McuState>("after");
        QTest::newRow("resetting into the boot loader") << Stage::Resetting << 0x32 << sim::McuState::BootLoader;
        QTest::newRow("flash erased, 0x32") << Stage::Erased << 0x32 << sim::McuState::BootLoader;
        QTest::newRow("flash erased, 0x76") << Stage::Erased << 0x76 << sim::McuState::BootLoader;
        QTest::newRow("in the middle of a block") << Stage::MidBlock << 0x32 << sim::McuState::BootLoader;
        QTest::newRow("every block written, no end") << Stage::BlocksWritten << 0x76 << sim::McuState::BootLoader;
        QTest::newRow("end acknowledged, ready not yet seen")
            << Stage::EndAcknowledged << 0x32 << sim::McuState::Application;
    }
    void deathMidUpdate()
    {
        QFETCH(Stage, stage);
        QFETCH(int, family);
        QFETCH(sim::McuState, after);
        const Family &f = family == 0x76 ? kFamily76 : kFamily32;
        const Bytes image = testImage(3 * f.blockSize + 100, 0x42); // what the helper sends
        sim::setMcuFamily(static_cast<std::uint8_t>(family));
        // Five minutes is far longer than the helper takes, so the reset cannot be over when it
        // dies. The latency has to go through the state file, because the helper is a process of
        // its own.
        if (stage == Stage::Resetting) {
            sim::Latencies l = sim::Latencies::zero();
            l.mcuReset = std::chrono::minutes(5); // still resetting when the helper dies
            sim::setLatencies(l);
        }
        const Run died = helper({"die-in-update", QString::number(int(stage)), QString::number(family)});
        // Exit code 0 means that the unit accepted each step up to the stage. Without this check a
        // helper that failed early could leave a state that looks like the expected one.
        QCOMPARE(died.exitCode, 0);
        QCOMPARE(shown().value("mcu state"), QString(stateName(after)));

        QVERIFY(sim::reloadState());
        // The reload brought the file's latencies back, and in the Resetting row these still hold
        // the five-minute reset. The recovery update below resets the MCU too and would have to
        // wait for it.
        sim::setLatencies(sim::Latencies::zero());
        QCOMPARE(sim::mcuState(), after);
        if (after == sim::McuState::Application) {
            QCOMPARE(sim::mcuApplicationImage(), padded(image, f.blockSize));
            return;
        }
        QVERIFY(sim::mcuApplicationImage().empty()); // nothing half-written ever runs
        sim::unplug();
        sim::replug();
        QCOMPARE(sim::mcuState(), sim::McuState::BootLoader); // a power cut mid-update
        // The next update finds it in its boot loader and brings it back.
        QVERIFY(openUnit());
        const Bytes next = testImage(2 * f.blockSize, 0x51, 99);
        QCOMPARE(QString(outcomeName(runHostUpdate(next))), QString("Success"));
        QVERIFY(sim::reloadState());
        QCOMPARE(sim::mcuState(), sim::McuState::Application);
        QCOMPARE(sim::mcuApplicationImage(), padded(next, f.blockSize));
        // The image's version byte gives both numbers, the high nibble the major and the low
        // nibble the minor: 0x51 is v5.1, and 0x2A, used in toolShowsTheUnit, is v2.10.
        QCOMPARE(shown().value("mcu application"), QString("v5.1"));
    }

    // ---- One device, shared ----

    // What another process does to the unit, this one sees at its next call,
    // its port still open (unless the unit was pulled).
    void anotherProcessIsSeenAtTheNextCall()
    {
        QVERIFY(openUnit());
        QCOMPARE(tool({"signal", "720p60"}).exitCode, 0);
        std::uint32_t timing[3] = {};
        QCOMPARE(AT_UVC_Get_Output_Timing(timing), 0);
        QCOMPARE(timing[0], 1280u);
        QCOMPARE(timing[1], 720u);

        const Run arrived = tool({"new-unit"});
        QCOMPARE(arrived.exitCode, 0);
        char text[64] = {};
        unsigned len = 0;
        // Still on the port opened at the start: a new unit presented by another process does not
        // make this one connect again, although sim::presentNewUnit called in this process closes
        // its port. The serial read must be the one the tool printed.
        QCOMPARE(AT_USB_Get_SerialNum(text, 64, &len), 0);
        QCOMPARE(QString(text), arrived.out.trimmed());
        QVERIFY(QString(text).startsWith("LX40-F"));

        // Without a count the tool arms one failure, so the first call fails and the second goes
        // through.
        QCOMPARE(tool({"fault", "fail", "AT_EDID_Get_EDID_mode"}).exitCode, 0);
        unsigned char mode = 0;
        QVERIFY(AT_EDID_Get_EDID_mode(&mode) != 0);
        QCOMPARE(AT_EDID_Get_EDID_mode(&mode), 0); // used up

        QCOMPARE(tool({"unplug"}).exitCode, 0);
        QVERIFY(AT_EDID_Get_EDID_mode(&mode) != 0);
        QVERIFY(!sim::portOpen());
        QCOMPARE(tool({"plug"}).exitCode, 0);
        QVERIFY(AT_EDID_Get_EDID_mode(&mode) != 0); // a pulled cable: connect again
        QVERIFY(openUnit());
        QCOMPARE(AT_EDID_Get_EDID_mode(&mode), 0);
    }

    // Two processes change the unit in turn: each change stays, whoever
    // writes last.
    void neitherProcessLosesTheOthersWrite()
    {
        QVERIFY(openUnit());
        // The processes take turns, and each change is to another setting. A process that wrote
        // its own copy without first taking in the other's change would put that setting back, and
        // one of the comparisons below would find the old value.
        QCOMPARE(AT_EDID_Set_EDID_mode(2), 0);
        QCOMPARE(tool({"signal", "none"}).exitCode, 0);
        QCOMPARE(AT_EDID_Flash_Set_Default_table(3), 0);
        QCOMPARE(tool({"fault", "loader-never-ready", "on"}).exitCode, 0);
        unsigned char mute = 1;
        QCOMPARE(AT_Audio_Set_DACHP_Mute(mute), 0);
        const QMap<QString, QString> seen = shown();
        QCOMPARE(seen.value("signal"), QString("none"));
        QCOMPARE(seen.value("edid mode"), QString("2"));
        QCOMPARE(seen.value("edid default slot"), QString("3"));
        QVERIFY2(seen.value("faults").contains("loader-never-ready"), qPrintable(seen.value("faults")));
        QCOMPARE(int(sim::signal()), int(sim::Signal::None));
    }

    // An update under way goes on through another process's change that
    // leaves the MCU alone, and fails at its next packet when the unit is
    // pulled; the flash then holds every packet the loader took, for any
    // process that looks.
    void anUpdateMeetsAnotherProcess()
    {
        sim::setMcuFamily(0x76);
        QVERIFY(openUnit());
        const Bytes image = testImage(4 * kFamily76.blockSize, 0x42, 5);
        // Blocks 0 and 1 of four. Block 2 goes out after the other process has changed the signal,
        // and block 3 is the one the pull prevents, so the flash must match the image over exactly
        // the first three blocks.
        QVERIFY(beginUpdate(image, 2));
        QCOMPARE(tool({"signal", "2160p30"}).exitCode, 0);
        QVERIFY(writeBlock(image, 2));
        QCOMPARE(sim::mcuState(), sim::McuState::BootLoader);

        QCOMPARE(tool({"unplug"}).exitCode, 0);
        const Packet address = addressPacket(kFamily76.start + 3 * kFamily76.blockSize);
        QVERIFY(send(address) != 0);
        QCOMPARE(tool({"plug"}).exitCode, 0);
        QCOMPARE(shown().value("mcu state"), QString("boot loader"));
        QVERIFY(sim::reloadState()); // as a new process finds it
        const Bytes flash = sim::mcuFlash();
        QVERIFY(flash.size() >= 3 * kFamily76.blockSize);
        QVERIFY(std::equal(image.begin(), image.begin() + 3 * kFamily76.blockSize, flash.begin()));

        QVERIFY(openUnit());
        // The update starts over from the beginning with the unit already in its boot loader, and
        // has to end well without a factory reset in between. The signal set by the other process
        // is still there afterwards.
        QCOMPARE(QString(outcomeName(runHostUpdate(image))), QString("Success"));
        QCOMPARE(shown().value("mcu application"), QString("v4.2"));
        QCOMPARE(shown().value("signal"), QString("2160p30"));
    }

    // A process killed mid-update leaves the packets its loader took: the
    // next process to load the file finds them.
    void flashWritesOutliveTheProcessAsTheyGo()
    {
        sim::setMcuFamily(0x76);
        QVERIFY(openUnit());
        const Bytes image = testImage(4 * kFamily76.blockSize, 0x43, 6);
        QVERIFY(beginUpdate(image, 1));
        const Packet address = addressPacket(kFamily76.start + kFamily76.blockSize);
        QCOMPARE(send(address), 0);
        QCOMPARE(send(dataPacket(image, 2)), 0); // half of block 1
        QVERIFY(sim::reloadState());
        QCOMPARE(sim::mcuState(), sim::McuState::BootLoader);
        const Bytes flash = sim::mcuFlash();
        // One whole block and the 64 data bytes of a single packet. The bytes behind them must
        // still be 0xFF, as the erase left them, so the file holds neither less nor more than the
        // loader took.
        const std::size_t written = kFamily76.blockSize + 64;
        QVERIFY(flash.size() >= written);
        QVERIFY(std::equal(image.begin(), image.begin() + written, flash.begin()));
        QVERIFY(std::all_of(flash.begin() + written, flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    }

    // A burn under way fails at its next percent when another process pulls
    // the unit, and keeps the old version.
    void aBurnFailsWhenAnotherProcessPullsTheUnit()
    {
        const QString image = m_dir.filePath("pulled.img");
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const Bytes bytes = sim::images::makeCaptureImage("LX-40", "V9.00.0001", 100);
        f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()));
        f.close();
        sim::Latencies l = sim::Latencies::zero();
        l.captureBurn = std::chrono::seconds(120); // a pull the burn missed would let it end: far later
        sim::setLatencies(l);
        QVERIFY(openUnit());
        const std::string before = sim::captureVersion();
        g_burnStarted = false;
        // The burn blocks its caller until it ends, so it runs in a thread of its own while this
        // one starts the tool. The packaged task carries the return value over, to be read from
        // the future after the join.
        std::packaged_task<int()> burn([&] { return burnToFlash(image.toUtf8().constData(), noteBurnProgress); });
        std::future<int> result = burn.get_future();
        std::thread burner(std::move(burn));
        // The unit is pulled only after the first progress report. Pulled earlier, the burn could
        // fail at its start, which is another case than the one meant here.
        QTRY_VERIFY_WITH_TIMEOUT(g_burnStarted.load(), 60000);
        QCOMPARE(tool({"unplug"}).exitCode, 0);
        burner.join();
        QVERIFY(result.get() != 0);
        QCOMPARE(sim::captureVersion(), before);
    }

    // What uvccap-sim prints is what a script reads: a full standard output
    // fails the command, saying so.
    void toolOutputThatCannotBeWritten_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("show") << QStringList{"show"};
        QTest::newRow("new-unit") << QStringList{"new-unit"};
    }
    void toolOutputThatCannotBeWritten()
    {
        QFETCH(QStringList, args);
        QProcess p;
        p.setProcessEnvironment(environmentWith(m_state));
        // /dev/full is a Linux device that refuses writes with "no space left". Standard error is
        // still piped to the test, so the reason can be read.
        p.setStandardOutputFile(QStringLiteral("/dev/full"));
        p.start(toolPath(), args);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(p.readAllStandardError().contains("cannot write to standard output: No space left on device"),
                 "no reason given");
    }

    // ---- Whole writes ----

    // A reader never meets a torn file while the model is written again and
    // again, and nothing but the file is left in its folder.
    void writesAreWhole()
    {
        const QString path = m_dir.filePath("whole/unit.state");
        OtherStateFile other(path);
        QVERIFY(sim::reloadState());
        // The reset writes the file before the reader starts. The reader counts a file that is not
        // there as torn, since it reads as empty and does not parse.
        sim::reset();
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0}, torn{0};
        // The reader uses its own stream and parser and makes no call into the simulator, so it
        // sees what a separate process would see: the file alone.
        std::thread reader([&] {
            while (!stop) {
                std::ifstream in(path.toStdString(), std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                StateRecords r;
                ++reads;
                if (!r.parse(QByteArray::fromStdString(bytes)))
                    ++torn;
            }
        });
        QVERIFY(openUnit());
        // Both lines of the loop change something in each round, the mode through its four values
        // and the family back and forth, so the file is written again and again while the reader
        // looks.
        for (int i = 0; i < 200; ++i) {
            QCOMPARE(AT_EDID_Set_EDID_mode(i % 4), 0);
            sim::setMcuFamily(i % 2 ? 0x76 : 0x32); // the largest change: the whole flash
        }
        stop = true;
        reader.join();
        // Without a single read the check for torn files would pass without having looked at one.
        QVERIFY(reads > 0);
        QCOMPARE(torn.load(), 0);
        // Beside the file only its lock (and the boot loader's journal, which
        // no flash write here needed).
        QCOMPARE(QDir(m_dir.filePath("whole")).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{"unit.state", "unit.state.lock"}));
        QCOMPARE(sim::stateWriteError(), std::string());
    }

    // ---- Unusable files ----

    void unusableFileLoadsAsFactoryState_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        // A valid file of a unit that differs from the factory one.
        sim::setMcuFamily(0x76);
        sim::setModel(sim::Model::LX20A);
        // The rows below are made from this file by damaging one thing at a time. As the unit in
        // it is an LX-20A of family 0x76, the LX-40 and 0x32 that the test expects cannot have
        // come from it.
        const QByteArray valid = readAll(m_state);
        StateRecords r;
        QVERIFY(r.parse(valid));
        const QByteArray body = r.body();
        // Works on a copy of the records and gives the file a right header, so the changed value
        // is the one thing a reader can object to.
        auto edited = [&](const QByteArray &key, const QByteArray &value) {
            StateRecords copy = r;
            copy.value(key) = value;
            return StateRecords::file(copy.body());
        };
        QByteArray flipped = valid;
        // The bit lies in the body, 100 bytes before the end, and the header keeps its old
        // checksum.
        flipped[flipped.size() - 100] = char(flipped[flipped.size() - 100] ^ 0x01);
        StateRecords missing = r;
        missing.remove("plugged");

        QTest::newRow("empty") << QByteArray() << "empty file";
        // The literal is written in two parts because E is a hex digit too: in one piece the
        // escape would run on and take it in.
        QTest::newRow("garbage") << QByteArray("\x7f" "ELF\x02\x01\x01 not a state file\n\n") << "not a simulator state file";
        QTest::newRow("torn at half") << valid.left(valid.size() / 2) << "torn";
        // "crc32 " has six characters, so eight from its start end the file after two digits of
        // the checksum.
        QTest::newRow("torn in the header") << valid.left(valid.indexOf("crc32") + 8) << "no checksum";
        QTest::newRow("one bit flipped") << flipped << "checksum mismatch";
        QTest::newRow("bytes after the body") << valid + "x" << "after the body";
        QTest::newRow("other version") << header(5, body.size(), crc32(body)) + body << "format version 5";
        StateRecords noBurns = r;
        noBurns.remove("identity.hdcp-burn-sha256");
        QTest::newRow("version 2 without the burnt keys' hashes")
            << StateRecords::file(noBurns.body()) << "'identity.hdcp-burn-sha256' missing";
        // Later format versions added records: 2 the burn count and hashes, 3 the signal, 4 the
        // generation. A reader refuses a record that is newer than the file's version and one that
        // its version requires but the file lacks. noSignal holds what version 2 knows: labelled
        // 1, it has the burn records too many; labelled 2 with a signal appended, the signal;
        // labelled 3, it lacks the signal.
        StateRecords noGeneration = r;
        noGeneration.remove("unit.generation");
        StateRecords noSignal = noGeneration;
        noSignal.remove("video.signal");
        QTest::newRow("version 1 with a version 2 record")
            << StateRecords::file(noSignal.body(), 1) << "unknown record 'identity.hdcp-burns'";
        QTest::newRow("version 2 with a version 3 record")
            << StateRecords::file(noSignal.body() + "video.signal 1\n2\n", 2) << "unknown record 'video.signal'";
        QTest::newRow("version 3 without the signal")
            << StateRecords::file(noSignal.body(), 3) << "'video.signal' missing";
        QTest::newRow("version 3 with a version 4 record")
            << StateRecords::file(noGeneration.body() + "unit.generation 1\n7\n", 3) << "unknown record 'unit.generation'";
        QTest::newRow("version 4 without the unit's generation")
            << StateRecords::file(noGeneration.body()) << "'unit.generation' missing";
        // The count must equal the number of hashes, which are stored as 32 raw bytes each. These
        // rows break that both ways, 1 against none and none against 1, and the third has 31
        // bytes, which is no whole number of hashes.
        QTest::newRow("a burn counted without its hash") << edited("identity.hdcp-burns", "1") << "not one hash";
        QTest::newRow("a hash without its burn")
            << edited("identity.hdcp-burn-sha256", QByteArray(32, '\x5A')) << "not one hash";
        QTest::newRow("a hash cut short")
            << edited("identity.hdcp-burn-sha256", QByteArray(31, '\x5A')) << "'identity.hdcp-burn-sha256': value out of range";
        // The header alone makes the claim; the body behind it is of normal size. The reader has
        // to refuse the number before it tries to read or reserve that much.
        QTest::newRow("body length of 100 GB") << header(1, 100000000000LL, crc32(body)) + body << "over the limit";
        QTest::newRow("record length of 10 GB")
            << StateRecords::file(r.body("mcu.flash", "10000000000")) << "'mcu.flash': length 10000000000 over its limit";
        // The length is 40 more than the value has. This reaches past the end of the file as long
        // as fewer than 40 bytes follow this value, so a longer record added behind it would
        // change the complaint.
        QTest::newRow("record runs past the end")
            << StateRecords::file(r.body("fault.fail", QByteArray::number(r.value("fault.fail").size() + 40)))
            << "runs past the end";
        QTest::newRow("EDID mode 9") << edited("edid.mode", "9") << "'edid.mode': value out of range";
        QTest::newRow("model unknown") << edited("model", "LX-99") << "'model': value out of range";
        QTest::newRow("gain not a number") << edited("audio.rx-gain", "-2x") << "'audio.rx-gain': value out of range";
        QTest::newRow("EDID slot short") << edited("edid.slot.3", QByteArray(100, '\xFF')) << "'edid.slot.3'";
        QTest::newRow("failing an unknown operation") << edited("fault.fail", "noSuchCall=2") << "'fault.fail'";
        // One byte more than 32 KiB, in a file whose family is 0x76.
        QTest::newRow("flash beyond the family's area")
            << edited("mcu.flash", QByteArray(0x8000 + 1, '\x11')) << "larger than the application area";
        QTest::newRow("unknown record") << StateRecords::file(body + "bogus 1\nx\n") << "unknown record 'bogus'";
        QTest::newRow("record twice") << StateRecords::file(body + "plugged 1\n1\n") << "'plugged' twice";
        QTest::newRow("record missing") << StateRecords::file(missing.body()) << "'plugged' missing";
        QTest::newRow("two MiB of zeros") << QByteArray(2 * 1024 * 1024, '\0') << "larger than";
        QTest::newRow("removed but plugged in") << edited("unit.present", "0") << "'unit.present'";
        QTest::newRow("serial counter of 8 digits")
            << edited("unit.serial-counter", "10000000") << "'unit.serial-counter': value out of range";
        QTest::newRow("present twice") << StateRecords::file(body + "unit.present 1\n1\n") << "'unit.present' twice";
    }
    void unusableFileLoadsAsFactoryState()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        const QString path = m_dir.filePath("bad/unit.state");
        QVERIFY(QDir().mkpath(m_dir.filePath("bad")));
        // Removes what the row before set aside, so that the check of the .bad file below cannot
        // be met by an old one.
        QFile::remove(path + ".bad");

        // Another process: factory state, one line naming the file and why,
        // the file kept aside.
        writeAll(path, bytes);
        const Run r = toolOn(path, {"show"});
        QCOMPARE(r.exitCode, 0);
        const QMap<QString, QString> f = showFields(r.out);
        QCOMPARE(f.value("model"), QString("LX-40"));
        QCOMPARE(f.value("mcu family"), QString("0x32"));
        QCOMPARE(f.value("mcu application"), QString("v1.0"));
        // Exactly one line: a script that shows the tool's errors gets the path and the reason
        // once and nothing more.
        QCOMPARE(r.errLines().size(), 1);
        QVERIFY2(r.err.contains(path) && r.err.contains(reason), qPrintable(r.err));
        // The file was moved and not copied, and the show command wrote no new one in its place.
        // Just a change, as below, creates the file again.
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(readAll(path + ".bad"), bytes);
        // The next change writes a good file.
        QCOMPARE(toolOn(path, {"family", "0x76"}).exitCode, 0);
        const Run again = toolOn(path, {"show"});
        QCOMPARE(again.err, QString());
        QCOMPARE(showFields(again.out).value("mcu family"), QString("0x76"));

        // This process, reading it again.
        writeAll(path, bytes);
        OtherStateFile other(path);
        // Makes the unit in memory differ from a factory one, so that the 0x32 found after the
        // failed reload shows that the reload set it.
        sim::setMcuFamily(0x76);
        QVERIFY(!sim::reloadState());
        QCOMPARE(int(sim::mcuFamily()), 0x32);
        QCOMPARE(sim::model(), sim::Model::LX40);
        QCOMPARE(readAll(path + ".bad"), bytes);
    }

    void somethingOtherThanAFileAtThePath_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a FIFO, nobody writing") << "fifo";
        QTest::newRow("a folder") << "folder";
        QTest::newRow("a character device") << "device";
    }
    void somethingOtherThanAFileAtThePath()
    {
        QFETCH(QString, kind);
        QString path = m_dir.filePath("unit." + kind);
        if (kind == "fifo") {
            // Opening a FIFO to read waits for a writer, and there is none here; a reader that
            // opened the path without looking first would hang.
            QCOMPARE(::mkfifo(path.toUtf8().constData(), 0644), 0);
        } else if (kind == "folder") {
            // The entry inside shows afterwards that the folder was neither emptied nor replaced.
            QVERIFY(QDir().mkpath(path + "/inside"));
        } else if (::geteuid() == 0) {
            // A node of its own (the null device's numbers), never the system's.
            QCOMPARE(::mknod(path.toUtf8().constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
        } else {
            path = "/dev/null"; // not this user's to replace in any case
        }
        struct stat before;
        QCOMPARE(::stat(path.toUtf8().constData(), &before), 0);

        const Run r = toolOn(path, {"show"}); // must not hang on the FIFO
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(showFields(r.out).value("model"), QString("LX-40"));
        QVERIFY2(r.err.contains(path) && r.err.contains("not a regular file"), qPrintable(r.err));
        // The change is not saved, and what is at the path stays as it was.
        const Run change = toolOn(path, {"family", "0x76"});
        QCOMPARE(change.exitCode, 1);
        QVERIFY2(change.err.contains("not saved") && change.err.contains("not a regular file; left as it is"),
                 qPrintable(change.err));
        struct stat after;
        QCOMPARE(::stat(path.toUtf8().constData(), &after), 0);
        // A file renamed over the path would bring another inode number, a changed type or changed
        // permissions show in the mode, and for a device the device number must be the same.
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_rdev, before.st_rdev);
        if (kind == "folder")
            QVERIFY(QFileInfo::exists(path + "/inside"));
        const QString folder = QFileInfo(path).absolutePath();
        // The writer's temporary files are named after the state file with .tmp. and a varying
        // end. QDir::System makes the listing include things that are neither files nor folders.
        QVERIFY(QDir(folder).entryList({QFileInfo(path).fileName() + ".tmp.*"}, QDir::AllEntries | QDir::System)
                    .isEmpty());
    }

    // A failed write keeps the old file and says so; the unit goes on.
    void failedWriteKeepsTheOldFile()
    {
        const QString folder = m_dir.filePath("readonly");
        const QString path = folder + "/unit.state";
        QVERIFY(QDir().mkpath(folder));
        OtherStateFile other(path);
        QVERIFY(sim::reloadState());
        sim::setMcuFamily(0x76);
        // The good file that has to survive: family 0x76 and still the LX-40. Just the model is
        // changed after this, so the two fields tell the old file from a new one.
        const QByteArray before = readAll(path);
        QVERIFY(!before.isEmpty());
        // A file size limit makes the write fail, for root too (the
        // temporary file's name is a new one each time: nothing can be put
        // in its way).
        auto limit = std::make_unique<FileSizeLimit>(16);
        // With 16 bytes allowed not even the first line of the header fits, which has 19. The
        // change is made in memory all the same, and the error is kept for stateWriteError() to
        // report.
        sim::setModel(sim::Model::LX20A);
        QVERIFY(!sim::stateWriteError().empty());
        QCOMPARE(sim::model(), sim::Model::LX20A); // the unit itself changed
        QCOMPARE(readAll(path), before);
        const QMap<QString, QString> old = showFields(toolOn(path, {"show"}).out);
        QCOMPARE(old.value("mcu family"), QString("0x76"));
        QCOMPARE(old.value("model"), QString("LX-40"));
        // Once writing works again, the next change writes everything.
        limit.reset();
        // The change is to something other than the model. That the tool then shows LX-20A proves
        // that a write holds the whole state, the change that could not be saved earlier included.
        sim::setLoaderNeverReady(true);
        QCOMPARE(sim::stateWriteError(), std::string());
        QCOMPARE(showFields(toolOn(path, {"show"}).out).value("model"), QString("LX-20A"));
    }

    // ---- Persisted faults, used up across processes ----

    void failedCallsAreUsedUpAcrossProcesses()
    {
        QCOMPARE(tool({"fault", "fail", "AT_Get_Customer_Ver", "2"}).exitCode, 0);
        // -1 is the failed call itself; a connect that failed would print -2. Each helper is a new
        // process and uses one of the two failures, and the third finds none left.
        QCOMPARE(helper({"customer-version"}).out.trimmed(), QString("-1"));
        QCOMPARE(shown().value("faults"), QString("fail AT_Get_Customer_Ver x1"));
        QCOMPARE(helper({"customer-version"}).out.trimmed(), QString("-1"));
        QCOMPARE(shown().value("faults"), QString("none"));
        QCOMPARE(helper({"customer-version"}).out.trimmed(), QString("0"));
    }

    void unplugCountdownGoesOnInTheNextProcess()
    {
        QCOMPARE(tool({"fault", "unplug-after", "3"}).exitCode, 0);
        // Two channel reads take the count from 3 to 1, so opening the unit does not count as a
        // channel call. The next helper's first read is the last that succeeds.
        QCOMPARE(helper({"channel-reads", "2"}).out.trimmed(), QString("0 0"));
        QCOMPARE(shown().value("faults"), QString("unplug-after 1"));
        QCOMPARE(helper({"channel-reads", "2"}).out.trimmed(), QString("0 -1")); // the third call was the last
        const QMap<QString, QString> f = shown();
        QCOMPARE(f.value("plugged"), QString("no"));
        QCOMPARE(f.value("faults"), QString("none"));
    }

    void burnFailureArmedElsewhereFiresOnce()
    {
        QCOMPARE(tool({"fault", "burn-fail-at", "30"}).exitCode, 0);
        QVERIFY(sim::reloadState());
        QVERIFY(openUnit());
        const QString path = m_dir.filePath("burn.img");
        const Bytes capture = sim::images::makeCaptureImage("LX-40", "V1.09.0009", 64);
        writeAll(path, QByteArray(reinterpret_cast<const char *>(capture.data()), int(capture.size())));
        QVERIFY(burnToFlash(path.toUtf8().constData(), nullptr) != 0);
        QCOMPARE(shown().value("faults"), QString("none")); // used up, and written so
        QCOMPARE(shown().value("capture version"), QString("V1.02.0007"));
        QCOMPARE(burnToFlash(path.toUtf8().constData(), nullptr), 0);
        QCOMPARE(shown().value("capture version"), QString("V1.09.0009"));
    }

    void neverReadyLoaderStaysArmed()
    {
        QCOMPARE(tool({"fault", "loader-never-ready", "on"}).exitCode, 0);
        QVERIFY(sim::reloadState());
        QVERIFY(openUnit());
        QCOMPARE(writeReg(kApp, 0x08, 0x01), 0);
        // The reset itself is accepted, but the loader does not report ready. Both the fault and
        // the MCU's being in its loader are in the file, so the same is found after the reload.
        QVERIFY(!waitReady(0));
        QVERIFY(sim::reloadState());
        QVERIFY(openUnit());
        QVERIFY(!waitReady(0)); // a state, not used up
        QCOMPARE(tool({"fault", "loader-never-ready", "off"}).exitCode, 0);
        QVERIFY(sim::reloadState());
        QVERIFY(openUnit());
        QVERIFY(waitReady(0));
    }

    // ---- UVCCAP_SIM_LATENCY ----

    void latencyOverride_data()
    {
        QTest::addColumn<QString>("inFile");
        QTest::addColumn<QString>("variable"); // "-": not set
        QTest::addColumn<QString>("display");
        QTest::addColumn<bool>("complaint");
        QTest::newRow("not set, file realistic") << "realistic" << "-" << "realistic" << false;
        QTest::newRow("not set, file zero") << "zero" << "-" << "zero" << false;
        QTest::newRow("empty") << "zero" << "" << "zero" << false;
        QTest::newRow("zero over realistic") << "realistic" << "zero"
                                             << "zero (UVCCAP_SIM_LATENCY; the state file keeps realistic)" << false;
        QTest::newRow("realistic over zero") << "zero" << "realistic"
                                             << "realistic (UVCCAP_SIM_LATENCY; the state file keeps zero)" << false;
        QTest::newRow("unknown value") << "zero" << "fast" << "zero" << true;
    }
    void latencyOverride()
    {
        QFETCH(QString, inFile);
        QFETCH(QString, variable);
        QFETCH(QString, display);
        QFETCH(bool, complaint);
        QCOMPARE(tool({"latency", inFile}).exitCode, 0);
        // environmentWith() has taken the variable out, so it is set for just the rows that give a
        // value. The empty one is set too, and must count as not set.
        QProcessEnvironment env = environmentWith(m_state);
        if (variable != "-")
            env.insert("UVCCAP_SIM_LATENCY", variable);
        const Run r = runProgram(toolPath(), {"show"}, env);
        QCOMPARE(showFields(r.out).value("latencies"), display);
        QCOMPARE(r.err.contains("UVCCAP_SIM_LATENCY"), complaint);
        // A change made under the override leaves the file's latencies alone.
        QCOMPARE(runProgram(toolPath(), {"unplug"}, env).exitCode, 0);
        const QMap<QString, QString> after = shown();
        QCOMPARE(after.value("latencies"), inFile);
        QCOMPARE(after.value("plugged"), QString("no"));
    }

    void latencyOverrideInThisProcess()
    {
        sim::setLatencies(sim::Latencies::realistic());
        qputenv("UVCCAP_SIM_LATENCY", "zero");
        // The variable is read during the reload, so it can be taken away right after. The
        // override then stays in force until the next reload, which finds no variable and goes
        // back to the file's latencies.
        QVERIFY(sim::reloadState());
        qunsetenv("UVCCAP_SIM_LATENCY");
        QVERIFY(sameLatencies(sim::latencies(), sim::Latencies::zero()));
        QVERIFY(sameLatencies(sim::savedLatencies(), sim::Latencies::realistic()));
        QVERIFY(sim::latenciesOverridden());
        sim::setMcuFamily(0x76); // written, with the file's latencies
        QVERIFY(sim::reloadState());
        QVERIFY(sameLatencies(sim::latencies(), sim::Latencies::realistic()));
        QVERIFY(!sim::latenciesOverridden());
    }

    // ---- A production line: new units and removed ones ----

    void newUnitIsAFactoryUnit_data()
    {
        QTest::addColumn<sim::Model>("model");
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("before");    // "changed", "unplugged" or "removed", each after changeEverything
        QTest::addColumn<bool>("byTool");        // uvccap-sim new-unit, else sim::presentNewUnit here
        QTest::addColumn<QString>("serial");    // given; empty: the next factory serial
        QTest::newRow("LX-40, fresh serial") << sim::Model::LX40 << 0x32 << "changed" << false << "";
        QTest::newRow("LX-40, its serial given") << sim::Model::LX40 << 0x32 << "changed" << false << "LINE-0042";
        QTest::newRow("LX-20A on 0x76 after a remove, by uvccap-sim")
            << sim::Model::LX20A << 0x76 << "removed" << true << "";
        QTest::newRow("serial given to uvccap-sim, unplugged before")
            << sim::Model::LX40 << 0x76 << "unplugged" << true << "STATION 7/A";
        QTest::newRow("unknown MCU family kept") << sim::Model::LX40 << 0xA5 << "removed" << false << "";
        QTest::newRow("serial of 32 characters, by uvccap-sim")
            << sim::Model::LX20A << 0x32 << "changed" << true << QString(32, 'Z');
    }
    void newUnitIsAFactoryUnit()
    {
        QFETCH(sim::Model, model);
        QFETCH(int, family);
        QFETCH(QString, before);
        QFETCH(bool, byTool);
        QFETCH(QString, serial);
        // What the new unit must be, its serial apart: a factory unit of this
        // model and family, with the latencies the line runs at.
        sim::setLatencies(oddLatencies());
        // The latencies are part of the dump and a new unit keeps them, so the factory unit used
        // for comparison has to run with the same odd ones that changeEverything() sets later.
        sim::setModel(model);
        sim::setMcuFamily(static_cast<std::uint8_t>(family));
        const std::string factory = withoutSerial(observe());

        changeEverything(model, static_cast<std::uint8_t>(family)); // arms faults; the port stays open
        QVERIFY(!QTest::currentTestFailed());
        // This fault is not kept in the state file. Whether it went with the old unit shows at the
        // end of the test, where packet 0 of the new unit has to be counted as received.
        sim::dropPacket(0); // a fault of this process only
        if (before == "unplugged")
            sim::unplug();
        if (before == "removed")
            sim::removeUnit();

        if (byTool) {
            const Run r = tool(serial.isEmpty() ? QStringList{"new-unit"} : QStringList{"new-unit", serial});
            QCOMPARE(r.exitCode, 0);
            QCOMPARE(r.err, QString());
            // The tool changed the unit in its own process; the reload makes this one start from
            // the file as a new process would, with its port closed.
            QVERIFY(sim::reloadState());
            QCOMPARE(r.out, QString::fromStdString(sim::serialNumber()) + "\n"); // printed for a script
        } else {
            QVERIFY(sim::presentNewUnit(serial.toStdString()));
            QVERIFY(!sim::portOpen()); // a new unit on the bus: connect again
        }
        const std::string unit = observe();
        compareObserved(factory, withoutSerial(unit));
        if (QTest::currentTestFailed())
            return;

        const QString got = QString::fromStdString(sim::serialNumber());
        if (serial.isEmpty())
            QVERIFY2(QRegularExpression(model == sim::Model::LX40 ? "^LX40-F[0-9]{7}$" : "^LX20A-F[0-9]{7}$")
                         .match(got)
                         .hasMatch(),
                     qPrintable(got));
        else
            QCOMPARE(got, serial);
        QVERIFY2(unit.find("\nserial number=0 " + got.toStdString() + "\n") != std::string::npos,
                 unit.c_str()); // what the program reads

        // The fault of this process went with the old unit: packet 0 arrives.
        const std::uint64_t received = sim::counters().packetsReceived;
        QVERIFY(openUnit(productIdOfUnit()));
        QCOMPARE(writeReg(kApp, 0x08, 0x01), 0);
        QVERIFY(waitReady(0));
        QCOMPARE(send(startPacket()), 0);
        QCOMPARE(sim::counters().packetsReceived, received + 1);
    }

    // Each new unit has a serial of its own: the counter is kept in the state
    // file, so units presented by different processes, and after a reset, and
    // of both models, never repeat one.
    void freshSerialsDifferFromUnitToUnit()
    {
        QSet<QString> seen;
        QStringList order;
        for (int i = 0; i < 9; ++i) {
            QString got;
            // Three ways for a unit to come, in turn: presented here, by the tool, and here after
            // a reset. The reset brings the model back to LX-40 and keeps the serial counter.
            // Round 5 switches to LX-20A, and rounds 6 and 7 stay with it because a new unit keeps
            // the model.
            switch (i % 3) {
            case 0:
                QVERIFY(sim::presentNewUnit());
                got = QString::fromStdString(sim::serialNumber());
                break;
            case 1: {
                const Run r = tool({"new-unit"});
                QCOMPARE(r.exitCode, 0);
                got = r.out.trimmed();
                QVERIFY(sim::reloadState());
                QCOMPARE(QString::fromStdString(sim::serialNumber()), got);
                break;
            }
            case 2:
                sim::reset();
                if (i == 5)
                    sim::setModel(sim::Model::LX20A);
                QVERIFY(sim::presentNewUnit());
                got = QString::fromStdString(sim::serialNumber());
                break;
            }
            const QString prefix = sim::model() == sim::Model::LX40 ? "LX40-F" : "LX20A-F";
            QVERIFY2(got.startsWith(prefix) && got.size() == prefix.size() + 7, qPrintable(got));
            // Just the seven digits are compared, without the model's prefix, because both models
            // draw from one counter: LX40-F0000003 and LX20A-F0000003 would count as a repetition.
            QVERIFY2(!seen.contains(got.mid(prefix.size())), qPrintable(order.join(' ') + " then " + got));
            seen.insert(got.mid(prefix.size()));
            order << got;
        }
        // A serial given uses up no factory number, and repeats none.
        QVERIFY(sim::presentNewUnit("OWN-1"));
        QVERIFY(sim::presentNewUnit());
        QVERIFY(!seen.contains(QString::fromStdString(sim::serialNumber()).mid(7)));
    }

    void factorySerialCounterWrapsRound_data()
    {
        QTest::addColumn<QByteArray>("counter"); // as the state file keeps it
        QTest::addColumn<QString>("next");
        QTest::newRow("none handed out yet") << QByteArray("0") << "LX40-F0000001";
        QTest::newRow("the last of 7 digits") << QByteArray("9999998") << "LX40-F9999999";
        QTest::newRow("past the last: round to 1") << QByteArray("9999999") << "LX40-F0000001";
    }
    void factorySerialCounterWrapsRound()
    {
        QFETCH(QByteArray, counter);
        QFETCH(QString, next);
        StateRecords r;
        QVERIFY(r.parse(readAll(m_state)));
        // The record holds the last number handed out, so 9999998 leads to 9999999. The counter is
        // set in the file, since getting there by presenting units would take millions of them.
        r.value("unit.serial-counter") = counter;
        writeAll(m_state, StateRecords::file(r.body()));
        QVERIFY(sim::reloadState());
        QVERIFY(sim::presentNewUnit());
        QCOMPARE(QString::fromStdString(sim::serialNumber()), next);
    }

    void presentNewUnitRefusesABadSerial_data()
    {
        QTest::addColumn<QByteArray>("serial");
        // One more than the longest serial accepted; newUnitIsAFactoryUnit has a row with 32.
        QTest::newRow("33 characters") << QByteArray(33, 'S');
        QTest::newRow("a line feed") << QByteArray("SN\n1");
        // The literal is split because in one piece the 1 would become part of the octal escape.
        // The length is given since the text would otherwise end at the zero byte.
        QTest::newRow("a zero byte") << QByteArray("SN\0" "1", 4);
        QTest::newRow("a byte over 0x7E") << QByteArray("SN-\xc3\xa9");
    }
    void presentNewUnitRefusesABadSerial()
    {
        QFETCH(QByteArray, serial);
        // The unit is removed first, so that one presented in spite of its bad serial would show
        // as present.
        sim::removeUnit();
        const QByteArray before = readAll(m_state);
        QVERIFY(!sim::presentNewUnit(serial.toStdString()));
        QVERIFY(!sim::unitPresent()); // nothing changed
        QCOMPARE(readAll(m_state), before);
    }

    // A removed unit stays gone, whoever removed it and whoever plugs; the
    // connect of this process sees another process's remove and new unit
    // without reloading.
    void removedUnitStaysGoneUntilANewUnit_data()
    {
        QTest::addColumn<QString>("remover"); // "here" or "tool"
        QTest::addColumn<QString>("plugger");
        QTest::addColumn<QString>("presenter");
        QTest::newRow("all here") << "here" << "here" << "here";
        QTest::newRow("all by uvccap-sim") << "tool" << "tool" << "tool";
        QTest::newRow("removed here, plugged by uvccap-sim") << "here" << "tool" << "tool";
        QTest::newRow("removed by uvccap-sim, plugged here") << "tool" << "here" << "here";
        QTest::newRow("unplugged first, then removed here") << "unplug, here" << "here" << "tool";
        QTest::newRow("unplugged first, then removed by uvccap-sim") << "unplug, tool" << "tool" << "here";
    }
    void removedUnitStaysGoneUntilANewUnit()
    {
        QFETCH(QString, remover);
        QFETCH(QString, plugger);
        QFETCH(QString, presenter);
        QVERIFY(openUnit());
        // The remover column is read from both ends: "unplug, tool" starts with "unplug" and so
        // pulls the cable first, and its end decides who removes the unit.
        if (remover.startsWith("unplug"))
            sim::unplug();
        if (remover.endsWith("here"))
            sim::removeUnit();
        else
            QCOMPARE(tool({"remove"}).exitCode, 0);

        // The connect fails at setDevice, and no call gets through. (A port
        // this process had open goes at once when the unit is removed here,
        // at the next connect when another process removed it.)
        char text[256] = {};
        if (remover.endsWith("here"))
            QVERIFY(AT_Get_Customer_Ver(text) != 0);
        // initialize() succeeds without any unit. setDevice() is the call that looks for one, and
        // the two after it must fail as well, although nothing here stops at the first failure.
        QCOMPARE(initialize(), 0);
        QVERIFY(setDevice(0, 0, UVCCAP_VENDOR_ID, UVCCAP_PRODUCT_ID_1) != 0);
        QVERIFY(openPort() != 0);
        QVERIFY(AT_Get_Customer_Ver(text) != 0);
        QVERIFY(!sim::unitPresent());

        // Plugging brings nothing back, here or in a new process.
        if (plugger == "here") {
            sim::replug();
        } else {
            const QByteArray file = readAll(m_state);
            const Run r = tool({"plug"});
            // Exit code 3 is for a command that is well formed but cannot be carried out on this
            // unit. Usage errors give 2, and output or a change that could not be written gives 1.
            QCOMPARE(r.exitCode, 3);
            QVERIFY2(r.err.startsWith("uvccap-sim: ") && r.err.contains("removed") && r.err.contains("new-unit"),
                     qPrintable(r.err));
            QCOMPARE(readAll(m_state), file); // nothing changed
        }
        QVERIFY(!openUnit());
        QVERIFY(!sim::pluggedIn());
        const QMap<QString, QString> f = shown();
        QCOMPARE(f.value("unit"), QString("removed"));
        QCOMPARE(f.value("plugged"), QString("no"));
        const QString seen = helper({"observe"}).out;
        // Relies on the order of observe(): "unit present" is directly followed by "plugged", and
        // a dump of an unplugged unit has no "open" line.
        QVERIFY2(seen.contains("\nunit present=0\nplugged=0\n") && !seen.contains("\nopen="), qPrintable(seen));

        // A new unit connects, and it is the new one.
        QString serial;
        if (presenter == "here") {
            QVERIFY(sim::presentNewUnit("NEXT-1"));
            serial = "NEXT-1";
        } else {
            const Run r = tool({"new-unit", "NEXT-2"});
            QCOMPARE(r.exitCode, 0);
            serial = "NEXT-2";
        }
        QVERIFY(openUnit());
        unsigned len = 0;
        QCOMPARE(AT_USB_Get_SerialNum(text, 256, &len), 0);
        QCOMPARE(QString(text), serial);
        QCOMPARE(int(len), serial.size());
    }

    // The station: one process takes unit after unit, waiting by its
    // connect for each to go and the next to come, while another process
    // (the line) removes and presents them.
    void aLineOfThreeUnits()
    {
        QCOMPARE(tool({"remove"}).exitCode, 0); // the line starts empty
        QVERIFY(!openUnit());
        QStringList serials;
        for (int unit = 0; unit < 3; ++unit) {
            const Run arrived = tool({"new-unit"});
            QCOMPARE(arrived.exitCode, 0);
            const QString announced = arrived.out.trimmed();

            QVERIFY(openUnit());
            char text[64] = {};
            unsigned len = 0;
            QCOMPARE(AT_USB_Get_SerialNum(text, 64, &len), 0);
            QCOMPARE(QString(text), announced);
            // Starts at a value that is no EDID mode, so a call that returns 0 without filling it
            // in is caught below.
            unsigned char mode = 9;
            QCOMPARE(AT_EDID_Get_EDID_mode(&mode), 0);
            QCOMPARE(int(mode), 0); // factory: not the unit before, whose mode the station set
            QCOMPARE(AT_EDID_Set_EDID_mode(2), 0); // the station's work on this unit
            uninitialize();
            serials << announced;

            QCOMPARE(tool({"remove"}).exitCode, 0);
            for (int poll = 0; poll < 3; ++poll) // it stays gone however often the station looks
                QVERIFY(!openUnit());
        }
        // The set drops repetitions, so three entries mean three different serials.
        QCOMPARE(QSet<QString>(serials.begin(), serials.end()).size(), 3);
        QCOMPARE(shown().value("unit"), QString("removed"));
    }

    // What another process wrote is seen at once, as on a shared bus, with
    // the fault it armed firing at the next call it names; the faults of
    // this process stay.
    void connectPicksUpAnotherProcessesWrite()
    {
        // Armed in this process alone and not in the file. It has to survive while the other
        // process's changes are taken in, which the packet count at the end of the test shows.
        sim::dropPacket(0);
        QCOMPARE(tool({"family", "0x76"}).exitCode, 0);
        QCOMPARE(tool({"fault", "fail", "setDevice"}).exitCode, 0);
        QCOMPARE(int(sim::mcuFamily()), 0x76);
        QCOMPARE(sim::armedFaults().failCalls.count("setDevice"), std::size_t{1});
        QVERIFY(!openUnit());
        QCOMPARE(int(sim::mcuFamily()), 0x76);
        QVERIFY(sim::armedFaults().failCalls.empty()); // used up here, and written so
        QCOMPARE(shown().value("faults"), QString("none"));
        QVERIFY(openUnit());
        // A lost packet looks like a sent one to the caller: send() returns 0, and just the
        // simulator's counter tells the difference. The second packet arrives, so the fault hit
        // packet 0 and no other.
        const std::uint64_t received = sim::counters().packetsReceived;
        QCOMPARE(writeReg(kApp, 0x08, 0x01), 0);
        QVERIFY(waitReady(0));
        QCOMPARE(send(startPacket()), 0); // packet 0: lost
        QCOMPARE(sim::counters().packetsReceived, received);
        QCOMPARE(send(startPacket()), 0);
        QCOMPARE(sim::counters().packetsReceived, received + 1);
    }

    // A unit replaced while its capture chip is being burnt: the burn fails
    // and the new unit keeps its factory version.
    void burnFailsWhenTheUnitIsReplaced_data()
    {
        QTest::addColumn<bool>("remove"); // removed, else a new unit presented
        QTest::newRow("new unit") << false;
        QTest::newRow("removed") << true;
    }
    void burnFailsWhenTheUnitIsReplaced()
    {
        QFETCH(bool, remove);
        // The progress callback is a plain function pointer, and a lambda converts to one only
        // without captures, so its data is kept in static variables. They outlive a row, hence the
        // assignments that follow.
        static bool removeInBurn;
        static bool replaced;
        static float lastReport;
        removeInBurn = remove;
        replaced = false;
        lastReport = -1;
        QVERIFY(openUnit());
        const QString path = m_dir.filePath("line.img");
        const Bytes capture = sim::images::makeCaptureImage("LX-40", "V1.09.0009", 64);
        writeAll(path, QByteArray(reinterpret_cast<const char *>(capture.data()), int(capture.size())));
        // At half way through, from the progress report: no timing involved.
        const CaptureBurnProgress progress = [](float percent) {
            lastReport = percent;
            // The unit is replaced once, at the first report of 50 percent or more. Without the
            // flag, each later report would present or remove a unit again.
            if (percent >= 50 && !replaced) {
                replaced = true;
                if (removeInBurn)
                    sim::removeUnit();
                else
                    sim::presentNewUnit("MID-BURN");
            }
        };
        QVERIFY(burnToFlash(path.toUtf8().constData(), progress) != 0);
        QVERIFY(replaced);
        // The burn must stop after the replacement; a report of 100 would mean that it went on
        // into the new unit.
        QVERIFY(lastReport < 100);
        QCOMPARE(sim::captureVersion(), std::string("V1.02.0007"));
    }

    // ---- The record of the HDCP keys burnt ----

    // Each successful burn adds one and the key's SHA-256, in order, the
    // same key burnt twice counted twice; another process reads the same
    // from the state file, and so does this one when it loads it again.
    void burntKeysAreCountedAndSurviveTheProcess()
    {
        // Two keys with different content and length. The order a, b, a tells a list in burning
        // order from a sorted one and from one without repetitions.
        const QByteArray a(300, '\x11'), b = QByteArray("second key ") + QByteArray(200, '\x7E');
        writeAll(m_dir.filePath("a.key"), a);
        writeAll(m_dir.filePath("b.key"), b);
        int count = -1;
        QCOMPARE(shownBurns(m_state, &count), QStringList());
        QCOMPARE(count, 0);
        QVERIFY(openUnit());
        for (const char *name : {"a.key", "b.key", "a.key"})
            QCOMPARE(burnHDCP(qPrintable(m_dir.filePath(name))), 0);
        const QStringList expected{sha256Of(a), sha256Of(b), sha256Of(a)};
        QCOMPARE(sim::hdcpKeysBurned(), 3u);
        QCOMPARE(hashesHere(), expected);
        QCOMPARE(shownBurns(m_state, &count), expected);
        QCOMPARE(count, 3);
        QVERIFY(sim::reloadState());
        QCOMPARE(sim::hdcpKeysBurned(), 3u);
        QCOMPARE(hashesHere(), expected);
        // Restoring the factory settings keeps the key, and its record.
        QVERIFY(openUnit());
        QCOMPARE(AT_RestoreToDefault(), 0);
        QCOMPARE(sim::hdcpKeysBurned(), 3u);
        QCOMPARE(hashesHere(), expected);
    }

    void failedBurnCountsNothing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("failure armed by uvccap-sim") << "armed";
        QTest::newRow("no key file") << "missing";
        QTest::newRow("unplugged") << "unplugged";
        QTest::newRow("port closed") << "closed";
    }
    void failedBurnCountsNothing()
    {
        QFETCH(QString, how);
        const QByteArray first(100, '\x42');
        writeAll(m_dir.filePath("first.key"), first);
        writeAll(m_dir.filePath("second.key"), QByteArray(100, '\x43'));
        QVERIFY(openUnit());
        // One burn that succeeds comes first, so the test can show that a failed one neither adds
        // to the record nor clears it.
        QCOMPARE(burnHDCP(qPrintable(m_dir.filePath("first.key"))), 0);
        QString key = m_dir.filePath("second.key");
        if (how == "armed") {
            QCOMPARE(tool({"fault", "fail", "burnHDCP"}).exitCode, 0);
            QVERIFY(openUnit()); // the connect finds the fault the other process armed
        } else if (how == "missing") {
            key = m_dir.filePath("no-such.key");
        } else if (how == "unplugged") {
            sim::unplug();
        } else {
            QCOMPARE(closePort(), 0);
        }
        QVERIFY(burnHDCP(qPrintable(key)) != 0);
        QCOMPARE(sim::hdcpKeysBurned(), 1u);
        QCOMPARE(hashesHere(), QStringList{sha256Of(first)});
        int count = -1;
        QCOMPARE(shownBurns(m_state, &count), QStringList{sha256Of(first)});
        QCOMPARE(count, 1);
    }

    // Whatever the unit before had burnt, a new unit (either way it comes)
    // and a reset unit have no burns.
    void newUnitHasNoBurns_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::newRow("uvccap-sim new-unit") << QStringList{"new-unit"};
        QTest::newRow("uvccap-sim new-unit SERIAL") << QStringList{"new-unit", "LINE-0001"};
        QTest::newRow("uvccap-sim reset") << QStringList{"reset"};
        QTest::newRow("presentNewUnit") << QStringList();
    }
    void newUnitHasNoBurns()
    {
        QFETCH(QStringList, command);
        writeAll(m_dir.filePath("k.key"), QByteArray(64, '\x01'));
        QVERIFY(openUnit());
        QCOMPARE(burnHDCP(qPrintable(m_dir.filePath("k.key"))), 0);
        QCOMPARE(sim::hdcpKeysBurned(), 1u);
        // An empty command stands for presenting the unit in this process. The others run in the
        // tool, and the reload then brings their result in here.
        if (command.isEmpty()) {
            QVERIFY(sim::presentNewUnit());
        } else {
            QCOMPARE(tool(command).exitCode, 0);
            QVERIFY(sim::reloadState());
        }
        QCOMPARE(sim::hdcpKeysBurned(), 0u);
        QCOMPARE(hashesHere(), QStringList());
        int count = -1;
        QCOMPARE(shownBurns(m_state, &count), QStringList());
        QCOMPARE(count, 0);
    }

    // A file of format version 1 (before burns were counted) loads, its key
    // kept and no burns counted; the next write is of version 2.
    void versionOneFileLoadsWithNoBurns()
    {
        const QByteArray key(80, '\x33');
        writeAll(m_dir.filePath("v1.key"), key);
        QVERIFY(openUnit());
        QCOMPARE(burnHDCP(qPrintable(m_dir.filePath("v1.key"))), 0);
        StateRecords r;
        QVERIFY(r.parse(readAll(m_state)));
        // A version 1 file may hold none of the records that came later, so these four go: the
        // burn count and the hashes of version 2, the signal of version 3 and the generation of
        // version 4. The key itself stays, and the unit must have it after loading. The burn
        // further down makes the simulator write the file again, now as version 4.
        r.remove("identity.hdcp-burns");
        r.remove("identity.hdcp-burn-sha256");
        r.remove("video.signal");
        r.remove("unit.generation");
        writeAll(m_state, StateRecords::file(r.body(), 1));
        int count = -1;
        QCOMPARE(shownBurns(m_state, &count), QStringList());
        QCOMPARE(count, 0);
        QVERIFY(sim::reloadState());
        QCOMPARE(sim::hdcpKey(), Bytes(key.begin(), key.end()));
        QCOMPARE(sim::hdcpKeysBurned(), 0u);
        QVERIFY(openUnit());
        QCOMPARE(burnHDCP(qPrintable(m_dir.filePath("v1.key"))), 0);
        QVERIFY(readAll(m_state).startsWith("UVCCAP-SIM-STATE 4\n"));
        QCOMPARE(sim::hdcpKeysBurned(), 1u);
    }

    // A file written before the line's records were kept loads as a present
    // unit with no factory serial handed out yet.
    void fileWithoutTheLineRecordsLoads()
    {
        // Two units bring the counter to 2. The serial ending in 1 at the end of the test
        // therefore shows that the counter started over because its record was gone. The version
        // in the header stays 4: unlike "plugged", these two records may be absent from a file of
        // the current version.
        QVERIFY(sim::presentNewUnit());
        QVERIFY(sim::presentNewUnit());
        QVERIFY(openUnit());
        QCOMPARE(AT_EDID_Set_EDID_mode(3), 0);
        StateRecords r;
        QVERIFY(r.parse(readAll(m_state)));
        r.remove("unit.present");
        r.remove("unit.serial-counter");
        writeAll(m_state, StateRecords::file(r.body()));
        const Run shownThere = tool({"show"});
        QCOMPARE(shownThere.err, QString());
        QCOMPARE(showFields(shownThere.out).value("unit"), QString("present"));
        QVERIFY(sim::reloadState());
        QVERIFY(sim::unitPresent());
        QCOMPARE(sim::edidMode(), 3); // the rest of the file is the unit
        QVERIFY(sim::presentNewUnit());
        QCOMPARE(sim::serialNumber(), std::string("LX40-F0000001"));
    }

    // ---- uvccap-sim ----

    void toolCommands_data()
    {
        // Each row runs the earlier command if there is one, then the command itself, and looks at
        // a single field of what the tool shows. The rows that undo something need the earlier
        // command, since a factory unit would have the expected value anyway.
        QTest::addColumn<QStringList>("before"); // an earlier command, or none
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        const QStringList none;
        QTest::newRow("reset") << QStringList{"family", "76"} << QStringList{"reset"} << "mcu family" << "0x32";
        QTest::newRow("unplug") << none << QStringList{"unplug"} << "plugged" << "no";
        QTest::newRow("plug") << QStringList{"unplug"} << QStringList{"plug"} << "plugged" << "yes";
        QTest::newRow("family 76") << none << QStringList{"family", "76"} << "mcu family" << "0x76";
        QTest::newRow("family 0x76") << none << QStringList{"family", "0x76"} << "mcu family" << "0x76";
        QTest::newRow("family 0XA5, unknown") << none << QStringList{"family", "0XA5"} << "mcu family" << "0xA5";
        QTest::newRow("model LX-20A") << none << QStringList{"model", "LX-20A"} << "model" << "LX-20A";
        QTest::newRow("model LX-20A, its chip")
            << none << QStringList{"model", "LX-20A"} << "capture version" << "V2.01.0003";
        QTest::newRow("model LX-40") << QStringList{"model", "LX-20A"} << QStringList{"model", "LX-40"}
                                     << "serial number" << "LX40-00012345";
        QTest::newRow("latency zero") << none << QStringList{"latency", "zero"} << "latencies" << "zero";
        QTest::newRow("latency realistic")
            << QStringList{"latency", "zero"} << QStringList{"latency", "realistic"} << "latencies" << "realistic";
        QTest::newRow("loader never ready")
            << none << QStringList{"fault", "loader-never-ready", "on"} << "faults" << "loader-never-ready";
        QTest::newRow("loader ready again") << QStringList{"fault", "loader-never-ready", "on"}
                                            << QStringList{"fault", "loader-never-ready", "off"} << "faults" << "none";
        QTest::newRow("fail once") << none << QStringList{"fault", "fail", "openPort"} << "faults" << "fail openPort x1";
        QTest::newRow("fail 3 times") << none << QStringList{"fault", "fail", "burnHDCP", "3"} << "faults"
                                      << "fail burnHDCP x3";
        // 0 is a valid count for "fail" and takes the fault away. For "unplug-after" 0 is valid
        // too, but means that the unit is pulled at once.
        QTest::newRow("fail 0 times disarms") << QStringList{"fault", "fail", "openPort", "2"}
                                              << QStringList{"fault", "fail", "openPort", "0"} << "faults" << "none";
        QTest::newRow("unplug after 4") << none << QStringList{"fault", "unplug-after", "4"} << "faults"
                                        << "unplug-after 4";
        QTest::newRow("unplug after 0: now") << none << QStringList{"fault", "unplug-after", "0"} << "plugged" << "no";
        QTest::newRow("burn fails at 40") << none << QStringList{"fault", "burn-fail-at", "40"} << "faults"
                                          << "burn-fail-at 40";
        QTest::newRow("burn fault off") << QStringList{"fault", "burn-fail-at", "40"}
                                        << QStringList{"fault", "burn-fail-at", "off"} << "faults" << "none";
        QTest::newRow("clear") << QStringList{"fault", "fail", "openPort", "2"} << QStringList{"fault", "clear"}
                               << "faults" << "none";
        QTest::newRow("clear keeps an unplugged unit out")
            << QStringList{"unplug"} << QStringList{"fault", "clear"} << "plugged" << "no";
        QTest::newRow("remove") << none << QStringList{"remove"} << "unit" << "removed";
        QTest::newRow("remove unplugs") << none << QStringList{"remove"} << "plugged" << "no";
        QTest::newRow("unplug keeps a removed unit gone") << QStringList{"remove"} << QStringList{"unplug"} << "unit"
                                                          << "removed";
        QTest::newRow("clear keeps a removed unit gone") << QStringList{"remove"} << QStringList{"fault", "clear"}
                                                         << "unit" << "removed";
        QTest::newRow("reset brings a factory unit") << QStringList{"remove"} << QStringList{"reset"} << "plugged"
                                                     << "yes";
        QTest::newRow("new unit after remove") << QStringList{"remove"} << QStringList{"new-unit"} << "plugged"
                                               << "yes";
        QTest::newRow("new unit after unplug") << QStringList{"unplug"} << QStringList{"new-unit"} << "unit"
                                               << "present";
        QTest::newRow("new unit with its serial") << none << QStringList{"new-unit", "SN-77"} << "serial number"
                                                  << "SN-77";
        QTest::newRow("new unit keeps the family") << QStringList{"family", "76"} << QStringList{"new-unit"}
                                                   << "mcu family" << "0x76";
        QTest::newRow("new unit keeps the model") << QStringList{"model", "LX-20A"} << QStringList{"new-unit"}
                                                  << "model" << "LX-20A";
        QTest::newRow("new unit clears faults") << QStringList{"fault", "fail", "openPort", "2"}
                                                << QStringList{"new-unit"} << "faults" << "none";
        QTest::newRow("new unit keeps the latencies") << QStringList{"latency", "zero"} << QStringList{"new-unit"}
                                                      << "latencies" << "zero";
    }
    void toolCommands()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, command);
        QFETCH(QString, field);
        QFETCH(QString, value);
        // Each command runs in a process of its own, so its effect reaches the next one through
        // the state file alone.
        if (!before.isEmpty())
            QCOMPARE(tool(before).exitCode, 0);
        const Run r = tool(command);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QString());
        QCOMPARE(shown().value(field), value);
    }

    void toolShowsTheUnit()
    {
        QVERIFY(sim::installMcuApplication(testImage(2048, 0x2A)));
        QVERIFY(openUnit());
        QCOMPARE(AT_EDID_Set_EDID_mode(2), 0);
        QCOMPARE(AT_EDID_Flash_Set_Default_table(4), 0);
        // Armed after the connect, which would otherwise have failed and used one of the two.
        // Showing the unit makes no channel call, so the countdown set next is still at 9 in the
        // output.
        QVERIFY(sim::failCall("openPort", 2));
        sim::unplugAfterChannelCalls(9);
        const QMap<QString, QString> f = shown();
        QCOMPARE(f.value("model"), QString("LX-40"));
        QCOMPARE(f.value("unit"), QString("present"));
        QCOMPARE(f.value("plugged"), QString("yes"));
        QCOMPARE(f.value("mcu family"), QString("0x32"));
        QCOMPARE(f.value("mcu state"), QString("application"));
        QCOMPARE(f.value("mcu application"), QString("v2.10")); // 0x2A: major 2, minor 10
        QCOMPARE(f.value("capture version"), QString("V1.02.0007"));
        QCOMPARE(f.value("serial number"), QString("LX40-00012345"));
        QCOMPARE(f.value("edid mode"), QString("2"));
        QCOMPARE(f.value("edid default slot"), QString("4"));
        QCOMPARE(f.value("latencies"), QString("zero"));
        QCOMPARE(f.value("faults"), QString("fail openPort x2, unplug-after 9"));
        QCOMPARE(f.value("state file"), m_state);
        // This sends the MCU into its boot loader. No application runs there, so the tool has no
        // version to show, although nothing has been erased yet.
        QVERIFY(writeReg(kApp, 0x08, 0x01) == 0);
        QCOMPARE(shown().value("mcu state"), QString("boot loader"));
        QCOMPARE(shown().value("mcu application"), QString("none (not running)"));
    }

    void toolUsageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("nothing") << QStringList{};
        QTest::newRow("unknown command") << QStringList{"frobnicate"};
        QTest::newRow("show with an argument") << QStringList{"show", "all"};
        QTest::newRow("reset with an argument") << QStringList{"reset", "now"};
        QTest::newRow("family without code") << QStringList{"family"};
        QTest::newRow("family of three digits") << QStringList{"family", "0x123"};
        QTest::newRow("family not hex") << QStringList{"family", "zz"};
        QTest::newRow("family negative") << QStringList{"family", "-1"};
        QTest::newRow("model unknown") << QStringList{"model", "LX-99"};
        QTest::newRow("model lower case") << QStringList{"model", "lx-40"};
        QTest::newRow("latency unknown") << QStringList{"latency", "slow"};
        QTest::newRow("fault alone") << QStringList{"fault"};
        QTest::newRow("fault unknown") << QStringList{"fault", "explode"};
        QTest::newRow("loader never ready maybe") << QStringList{"fault", "loader-never-ready", "maybe"};
        QTest::newRow("fail without operation") << QStringList{"fault", "fail"};
        QTest::newRow("fail unknown operation") << QStringList{"fault", "fail", "noSuchCall"};
        QTest::newRow("fail negative times") << QStringList{"fault", "fail", "openPort", "-1"};
        QTest::newRow("fail times not a number") << QStringList{"fault", "fail", "openPort", "two"};
        QTest::newRow("fail too many arguments") << QStringList{"fault", "fail", "openPort", "1", "2"};
        QTest::newRow("unplug after nothing") << QStringList{"fault", "unplug-after"};
        QTest::newRow("unplug after a word") << QStringList{"fault", "unplug-after", "soon"};
        // 0 and 101 lie just outside the percentages that can be given. A burn fault is taken away
        // with "off" and not with 0.
        QTest::newRow("burn fails at 0") << QStringList{"fault", "burn-fail-at", "0"};
        QTest::newRow("burn fails at 101") << QStringList{"fault", "burn-fail-at", "101"};
        QTest::newRow("clear with an argument") << QStringList{"fault", "clear", "all"};
        QTest::newRow("remove with an argument") << QStringList{"remove", "now"};
        QTest::newRow("plug with an argument") << QStringList{"plug", "in"};
        QTest::newRow("new unit with two serials") << QStringList{"new-unit", "SN-1", "SN-2"};
        QTest::newRow("new unit with an empty serial") << QStringList{"new-unit", ""};
        QTest::newRow("new unit with a serial of 33") << QStringList{"new-unit", QString(33, 'S')};
        QTest::newRow("new unit with a tab in the serial") << QStringList{"new-unit", "SN\t1"};
        QTest::newRow("new unit with a non-ASCII serial") << QStringList{"new-unit", QString::fromUtf8("SN-\xc3\xa9")};
    }
    void toolUsageErrors()
    {
        QFETCH(QStringList, args);
        // Gives the unit a setting that a factory unit does not have, so a command that resets the
        // unit before it notices the error would change the file and be caught by the last
        // comparison.
        QCOMPARE(tool({"family", "0x76"}).exitCode, 0);
        const QByteArray before = readAll(m_state);
        const Run r = tool(args);
        QCOMPARE(r.exitCode, 2);
        QVERIFY(r.err.startsWith("uvccap-sim: "));
        QCOMPARE(r.out, QString());
        QCOMPARE(readAll(m_state), before); // nothing changed
    }

    void toolHelp()
    {
        const Run r = tool({"--help"});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QString());
        // Just the names of the commands and their arguments are looked for, so the help text
        // around them can change freely.
        for (const char *word : {"show", "reset", "unplug", "plug", "family HEX", "model LX-40|LX-20A",
                                 "latency zero|realistic", "loader-never-ready on|off", "fail OPERATION [TIMES]",
                                 "unplug-after N", "burn-fail-at PERCENT", "fault clear", "new-unit [SERIAL]",
                                 "remove"})
            QVERIFY2(r.out.contains(word), word);
    }

    // ---- Where the file is ----

    void defaultStatePath_data()
    {
        QTest::addColumn<QString>("chosen"); // UVCCAP_SIM_STATE; "-": not set
        QTest::addColumn<QString>("xdg");    // XDG_STATE_HOME; "-": not set
        QTest::addColumn<QString>("expected");
        const QString root = m_dir.filePath("paths");
        // The folders are inside the suite's temporary folder, and the rows expect the same tail
        // below whichever base is chosen. UVCCAP_SIM_STATE names the file itself, while the other
        // two variables name a folder.
        QTest::newRow("XDG_STATE_HOME") << "-" << root + "/xdg" << root + "/xdg/uvccap/simulated-device.state";
        QTest::newRow("HOME") << "-" << "-" << root + "/home/.local/state/uvccap/simulated-device.state";
        QTest::newRow("relative XDG_STATE_HOME is ignored")
            << "-" << "relative/xdg" << root + "/home/.local/state/uvccap/simulated-device.state";
        QTest::newRow("empty UVCCAP_SIM_STATE") << "" << root + "/xdg" << root + "/xdg/uvccap/simulated-device.state";
        QTest::newRow("UVCCAP_SIM_STATE first") << root + "/chosen/s.state" << root + "/xdg" << root + "/chosen/s.state";
    }
    void defaultStatePath()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, xdg);
        QFETCH(QString, expected);
        // The rows share these paths, so a file left by one would make the check that showing
        // writes nothing fail in the next. It also means that the folders have to be created by
        // the tool.
        QDir(m_dir.filePath("paths")).removeRecursively();
        QProcessEnvironment env = environmentWith(chosen);
        if (chosen == "-")
            env.remove("UVCCAP_SIM_STATE");
        // The caller's own XDG_STATE_HOME is taken out and HOME is pointed into the temporary
        // folder, so the rows without a chosen path cannot reach the real user's simulated unit.
        env.remove("XDG_STATE_HOME");
        if (xdg != "-")
            env.insert("XDG_STATE_HOME", xdg);
        env.insert("HOME", m_dir.filePath("paths/home"));
        QCOMPARE(showFields(runProgram(toolPath(), {"show"}, env).out).value("state file"), expected);
        QVERIFY(!QFileInfo::exists(expected)); // showing writes nothing
        QCOMPARE(runProgram(toolPath(), {"family", "0x76"}, env).exitCode, 0); // folders made on the way
        QVERIFY(QFileInfo(expected).isFile());
    }
};

int main(int argc, char **argv)
{
    // Decided before the suite exists: as a helper this program must not run init(), which would
    // reset the unit that the parent test has just prepared. The program name and --helper are cut
    // off for helperMain().
    if (argc > 1 && std::strcmp(argv[1], "--helper") == 0)
        return helperMain(argc - 2, argv + 2);
    QCoreApplication app(argc, argv);
    TestSimState suite;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&suite, argc, argv);
}

#include "test_sim_state.moc"
