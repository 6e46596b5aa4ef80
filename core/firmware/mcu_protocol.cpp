#include "core/firmware/mcu_protocol.h"

#include "deployment.h"

#include <QList>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace firmware {

namespace {
// Byte 0 of a packet, which the checksum leaves out; the sum begins with the mark in byte 1.
constexpr unsigned char kPacketRegister = 0x00;
constexpr unsigned char kPacketMark = 0x5A;
constexpr unsigned char kFamilyRegister = 0x00;
constexpr unsigned char kResetRegister = 0x08;
constexpr unsigned char kBootModeRegister = 0x01;

constexpr int kResetPauseMs = 1000;
constexpr int kPacketPauseMs = 50;
// The boot loader gets the start packet this many times, acknowledged or not.
constexpr int kStartPasses = 10;
constexpr int kPacketAttempts = 10;

// In each row packetsPerBlock * 64 must equal blockSize (16 * 64 = 1024, 2 * 64 = 128). Otherwise
// the image position, which moves by packets, would drift from the flash address, which moves by
// blocks.
const std::array<McuFamily, 2> kFamilies{{
    {0x32, 1024, 16, 0x08005000u, UVCCAP_MCU_APP_BYTES_32},
    {0x76, 128, 2, 0x00000000u, UVCCAP_MCU_APP_BYTES_76},
}};

// The payload goes into bytes 3 to 66, so payloadLength must not exceed kMcuPayloadSize. Bytes it
// does not fill stay zero and add nothing to the sum. For flash address 0x08005000 the sum is 0x5A
// + 0xA2 + 0x08 + 0x50 = 0x154, so the last byte is 0x54.
McuPacket framedPacket(unsigned char command, const unsigned char *payload, int payloadLength)
{
    McuPacket packet{};
    packet[0] = kPacketRegister;
    packet[1] = kPacketMark;
    packet[2] = command;
    if (payloadLength > 0)
        std::memcpy(packet.data() + 3, payload, size_t(payloadLength));
    unsigned sum = 0;
    for (int i = 1; i < kMcuPacketSize - 1; ++i)
        sum += packet[size_t(i)];
    packet[kMcuPacketSize - 1] = static_cast<unsigned char>(sum & 0xFFu);
    return packet;
}

McuUpdateOutcome fail(const TextSink &show, McuUpdateOutcome outcome, const QString &text)
{
    show(text);
    return outcome;
}

McuUpdateOutcome awaitReady(const Channel &channel, const SleepFunction &sleep, const TextSink &show)
{
    if (waitMcuReady(channel, sleep))
        return McuUpdateOutcome::Success;
    return fail(show, McuUpdateOutcome::LoaderNotReady, QStringLiteral("Error MCU status...[fail]"));
}

// How the boot loader takes a packet of one kind, and what the host does
// when the echo says it did not.
struct SendRule {
    int tries;
    bool everyTry;  // written `tries` times even once taken
    bool pause;     // the mandated pause between the write and the echo
    McuUpdateOutcome unacknowledged; // when the last try is not taken
    QString (*text)(int attempt, unsigned char checksum); // after each try not taken
};

const SendRule kStartRule{kStartPasses, true, true, McuUpdateOutcome::StartNotAcknowledged,
                          [](int pass, unsigned char) {
                              return QString::number(pass) + QStringLiteral("Error MCU checksum...[1]");
                          }};
const SendRule kAddressRule{kPacketAttempts, false, true, McuUpdateOutcome::AddressNotAcknowledged,
                            [](int attempt, unsigned char checksum) {
                                return QString::number(attempt) + QStringLiteral("Error MCU Addr checksum...[2] ") +
                                       QString::number(checksum);
                            }};
// A data packet is never sent twice: the boot loader has already taken it
// into the block.
const SendRule kDataRule{1, false, false, McuUpdateOutcome::DataNotAcknowledged,
                         [](int, unsigned char) { return QStringLiteral("Error MCU data checksum...[fail]"); }};
const SendRule kEndRule{kPacketAttempts, false, true, McuUpdateOutcome::EndNotAcknowledged,
                        [](int, unsigned char) { return QStringLiteral("Error MCU Addr checksum...[3]"); }};

const SendRule &sendRule(const McuPacket &packet)
{
    switch (packet[2]) {
    case McuStartCommand:
        return kStartRule;
    case McuAddressCommand:
        return kAddressRule;
    case McuEndCommand:
        return kEndRule;
    default:
        Q_ASSERT(packet[2] == McuDataCommand);
        return kDataRule;
    }
}

// The steps of one update over one channel. Each step returns Success when
// it is done, else the outcome that ends the run, its text shown.
class McuUpdateRun {
public:
    McuUpdateRun(const QByteArray &image, const Channel &channel, const SleepFunction &sleep, const TextSink &show,
                 const ProgressSink &report)
        : m_image(image), m_channel(channel), m_sleep(sleep), m_show(show), m_sender(channel, sleep, show, report)
    {
    }

    McuUpdateOutcome run(bool connected)
    {
        m_show(QStringLiteral("Start..."));
        if (m_image.isEmpty())
            return fail(m_show, McuUpdateOutcome::NoImage, QStringLiteral("Error No file...[fail]"));
        if (!connected)
            return fail(m_show, McuUpdateOutcome::NotConnected, QStringLiteral("Error Device not connected...[fail]"));

        const McuIdentity mcu = identifyMcu(m_channel);
        if (!mcu.family)
            return fail(m_show, McuUpdateOutcome::McuNotFound, QStringLiteral("Error MCU not found...[fail]"));
        // Before the reset: an image the family cannot hold would be cut off
        // half way, with the application already erased.
        if (!mcuImageFits(m_image.size(), *mcu.family))
            return fail(m_show, McuUpdateOutcome::ImageTooLarge, QStringLiteral("Error image too large...[fail]"));
        m_family = mcu.family;
        m_blocks = mcuBlockCount(m_image.size(), *m_family);
        m_sender.plan(mcuUpdatePackets(m_image.size(), *m_family));

        McuUpdateOutcome outcome = mcu.runsApplication ? enterBootLoader() : McuUpdateOutcome::Success;
        if (outcome == McuUpdateOutcome::Success)
            outcome = start();
        for (int block = 0; outcome == McuUpdateOutcome::Success && block < m_blocks; ++block)
            outcome = writeBlock(block);
        return outcome == McuUpdateOutcome::Success ? end() : outcome;
    }

private:
    McuUpdateOutcome enterBootLoader()
    {
        const unsigned char reset[] = {kResetRegister, 0x01};
        if (m_channel.write(kMcuAppAddress, reset, 2) != 0)
            return fail(m_show, McuUpdateOutcome::ResetFailed, QStringLiteral("Error Reset MCU ..."));
        m_sleep(kResetPauseMs);
        const unsigned char bootMode[] = {kBootModeRegister, 0x01};
        if (m_channel.write(kMcuLoaderAddress, bootMode, 2) != 0)
            return fail(m_show, McuUpdateOutcome::BootModeFailed, QStringLiteral("Error set boot mode ..."));
        const McuUpdateOutcome ready = awaitReady(m_channel, m_sleep, m_show);
        if (ready != McuUpdateOutcome::Success)
            return ready;
        m_show(QStringLiteral("MCU into boot"));
        m_show(QStringLiteral("Update Count") + QString::number(m_blocks) + QStringLiteral("..."));
        return McuUpdateOutcome::Success;
    }

    McuUpdateOutcome start() { return m_sender.sendAcknowledged(mcuStartPacket()); }

    McuUpdateOutcome writeBlock(int block)
    {
        const int blockStart = block * m_family->blockSize;
        const quint32 address = m_family->flashStart + quint32(blockStart);
        McuUpdateOutcome outcome = m_sender.sendAcknowledged(mcuAddressPacket(address));
        for (int packet = 0; outcome == McuUpdateOutcome::Success && packet < m_family->packetsPerBlock; ++packet)
            outcome = m_sender.sendAcknowledged(mcuDataPacket(m_image, blockStart + packet * kMcuPayloadSize));
        if (outcome == McuUpdateOutcome::Success)
            m_show(QStringLiteral("Update ") + QString::number(qint64(block) * 100 / m_blocks) +
                   QStringLiteral("%..."));
        return outcome;
    }

    McuUpdateOutcome end()
    {
        const McuUpdateOutcome outcome = m_sender.sendAcknowledged(mcuEndPacket());
        if (outcome != McuUpdateOutcome::Success)
            return outcome;
        // The boot loader hands over to the new application after the end
        // packet; until that answers, the update has not ended.
        if (!waitForMcuApplication(m_channel, m_sleep))
            return fail(m_show, McuUpdateOutcome::ApplicationNotStarted, QStringLiteral("Error MCU status...[fail]"));
        m_show(QStringLiteral("MCU Update Done...[Success]"));
        return outcome;
    }

    const QByteArray &m_image;
    const Channel &m_channel;
    const SleepFunction &m_sleep;
    const TextSink &m_show;
    McuPacketSender m_sender;
    const McuFamily *m_family = nullptr;
    int m_blocks = 0;
};
} // namespace

const std::array<McuFamily, 2> &mcuFamilies()
{
    return kFamilies;
}

int mcuImageMaxBytes()
{
    int largest = 0;
    for (const McuFamily &family : kFamilies)
        largest = std::max(largest, family.applicationBytes);
    return largest;
}

// The pointer leads into the static table, so it stays valid after the call and must not be
// deleted.
const McuFamily *mcuFamily(unsigned char code)
{
    for (const McuFamily &family : kFamilies) {
        if (family.code == code)
            return &family;
    }
    return nullptr;
}

bool isIntelHexText(const QByteArray &image)
{
    int records = 0;
    for (const QByteArray &rawLine : image.split('\n')) {
        const QByteArray line = rawLine.endsWith('\r') ? rawLine.chopped(1) : rawLine;
        if (line.isEmpty())
            continue;
        // The shortest record: a colon, then length, address, type and
        // checksum, ten hex digits in pairs.
        if (line.at(0) != ':' || line.size() < 11 || (line.size() - 1) % 2 != 0)
            return false;
        for (int i = 1; i < line.size(); ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(line.at(i))))
                return false;
        }
        ++records;
    }
    return records > 0;
}

int mcuBlockCount(int imageSize, const McuFamily &family)
{
    // With 1024-byte blocks, 1024 bytes give 1 block and 1025 give 1024 / 1024 + 1 = 2.
    if (imageSize <= 0)
        return 0;
    // Rounded up without imageSize + blockSize - 1, which overflows near INT_MAX.
    return (imageSize - 1) / family.blockSize + 1;
}

McuPacket mcuStartPacket()
{
    return framedPacket(McuStartCommand, nullptr, 0);
}

McuPacket mcuAddressPacket(quint32 flashAddress)
{
    const unsigned char address[] = {
        static_cast<unsigned char>(flashAddress >> 24),
        static_cast<unsigned char>(flashAddress >> 16),
        static_cast<unsigned char>(flashAddress >> 8),
        static_cast<unsigned char>(flashAddress),
    };
    return framedPacket(McuAddressCommand, address, 4);
}

McuPacket mcuDataPacket(const QByteArray &image, int position)
{
    // At position 1088 of 1100 bytes this is 12; at or past the end it is 0, and framedPacket then
    // never touches the null payload.
    const int available = position < image.size() ? std::min(image.size() - position, kMcuPayloadSize) : 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(image.constData());
    return framedPacket(McuDataCommand, available > 0 ? bytes + position : nullptr, available);
}

McuPacket mcuEndPacket()
{
    return framedPacket(McuEndCommand, nullptr, 0);
}

McuIdentity identifyMcu(const Channel &channel)
{
    unsigned char code = 0;
    if (channelReadRegister(channel, kMcuAppAddress, kFamilyRegister, code) == 0) {
        if (const McuFamily *family = mcuFamily(code))
            return {family, true};
    }
    if (channelReadRegister(channel, kMcuLoaderAddress, kFamilyRegister, code) != 0)
        return {};
    return {mcuFamily(code), false};
}

int mcuUpdatePackets(int imageSize, const McuFamily &family)
{
    if (!mcuImageFits(imageSize, family))
        return 0;
    return kStartPasses + mcuBlockCount(imageSize, family) * (1 + family.packetsPerBlock) + 1;
}

int McuUpdateProgress::percent() const
{
    return planned > 0 ? std::min(99, sent * 100 / planned) : -1;
}

McuPacketSender::McuPacketSender(const Channel &channel, const SleepFunction &sleep, const TextSink &show,
                                 const ProgressSink &report)
    : m_channel(channel), m_sleep(sleep), m_show(show), m_report(report)
{
}

void McuPacketSender::plan(int packets)
{
    m_progress.planned = packets;
}

McuUpdateOutcome McuPacketSender::sendAcknowledged(const McuPacket &packet)
{
    const SendRule &rule = sendRule(packet);
    const unsigned char checksum = mcuPacketChecksum(packet);
    bool taken = false;
    for (int attempt = 0; attempt < rule.tries; ++attempt) {
        // A failing write shows only in the checksum echo that follows it.
        m_channel.write(kMcuLoaderAddress, packet.data(), kMcuPacketSize);
        ++m_progress.sent;
        if (m_report)
            m_report(m_progress);
        if (rule.pause)
            m_sleep(kPacketPauseMs);
        taken = checkMcuChecksum(m_channel, checksum);
        if (!taken) {
            m_show(rule.text(attempt, checksum));
            continue;
        }
        const McuUpdateOutcome ready = awaitReady(m_channel, m_sleep, m_show);
        if (ready != McuUpdateOutcome::Success || !rule.everyTry)
            return ready;
    }
    // Only the last pass of a packet sent on every pass decides.
    return taken ? McuUpdateOutcome::Success : rule.unacknowledged;
}

McuUpdateOutcome runMcuUpdate(const QByteArray &image, bool connected, const Channel &channel,
                              const SleepFunction &sleep, const TextSink &show, const ProgressSink &report)
{
    return McuUpdateRun(image, channel, sleep, show, report).run(connected);
}

} // namespace firmware
