/*
 * Writes a firmware image into the MCU by sending fixed-size packets to its boot loader and
 * comparing a checksum echo with each packet's last byte. runMcuUpdate builds a McuUpdateRun for
 * one call, and its run method goes through the steps in a fixed order: identify the family, check
 * the size, reset an application into its boot loader, then send start, address, data and end
 * packets. The family table sets the block size, the packets per block and the flash addresses
 * that these steps use. The four packet builders share framedPacket, so layout and checksum are
 * set in one place. A failed step ends the run at once, and nothing already written is rolled
 * back.
 */
#include "core/firmware/mcu_protocol.h"

#include "deployment.h"

#include <algorithm>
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

// Runs the steps of one update over one channel; each failing step shows its
// text and ends the run with its outcome.
class McuUpdateRun {
public:
    // Only references are kept, so all four arguments must outlive the object.
    McuUpdateRun(const QByteArray &image, const Channel &channel, const SleepFunction &sleep, const TextSink &show)
        : m_image(image), m_channel(channel), m_sleep(sleep), m_show(show)
    {
    }

    McuUpdateOutcome run(bool connected)
    {
        m_show(QStringLiteral("Start..."));
        if (m_image.isEmpty())
            return fail(McuUpdateOutcome::NoImage, QStringLiteral("Error No file...[fail]"));
        if (!connected)
            return fail(McuUpdateOutcome::NotConnected, QStringLiteral("Error Device not connected...[fail]"));

        bool runsApplication = false;
        const McuFamily *family = identify(runsApplication);
        if (!family)
            return fail(McuUpdateOutcome::McuNotFound, QStringLiteral("Error MCU not found...[fail]"));
        // Before the reset: an image the family cannot hold would be cut off
        // half way, with the application already erased.
        if (!mcuImageFits(m_image.size(), *family))
            return fail(McuUpdateOutcome::ImageTooLarge, QStringLiteral("Error image too large...[fail]"));
        // The size check above rules out an empty image, so blocks is at least 1 and the percent
        // further down can divide by it.
        const int blocks = mcuBlockCount(m_image.size(), *family);

        // An MCU found in its boot loader skips the reset and the boot mode write and goes
        // straight to the start packets.
        if (runsApplication) {
            const unsigned char reset[] = {kResetRegister, 0x01};
            if (m_channel.write(kMcuAppAddress, reset, 2) != 0)
                return fail(McuUpdateOutcome::ResetFailed, QStringLiteral("Error Reset MCU ..."));
            // The reset went to the application's address, the next write goes to the boot
            // loader's; the pause lets the MCU change over in between.
            m_sleep(kResetPauseMs);
            const unsigned char bootMode[] = {kBootModeRegister, 0x01};
            if (m_channel.write(kMcuLoaderAddress, bootMode, 2) != 0)
                return fail(McuUpdateOutcome::BootModeFailed, QStringLiteral("Error set boot mode ..."));
            if (!waitMcuReady(m_channel, m_sleep))
                return notReady();
            m_show(QStringLiteral("MCU into boot"));
            m_show(QStringLiteral("Update Count") + QString::number(blocks) + QStringLiteral("..."));
        }

        const McuPacket start = mcuStartPacket();
        // A missed echo on passes 0 to 8 is only shown; the last pass must be acknowledged for the
        // run to go on. After an acknowledged pass, an MCU that does not become ready ends the
        // run, whichever pass it is.
        for (int pass = 0; pass < kStartPasses; ++pass) {
            send(start);
            m_sleep(kPacketPauseMs);
            if (checkMcuChecksum(m_channel, mcuPacketChecksum(start))) {
                if (!waitMcuReady(m_channel, m_sleep))
                    return notReady();
            } else {
                m_show(QString::number(pass) + QStringLiteral("Error MCU checksum...[1]"));
                if (pass == kStartPasses - 1)
                    return McuUpdateOutcome::StartNotAcknowledged;
            }
        }

        // Runs through the whole image and is not reset per block.
        int position = 0;
        for (int block = 0; block < blocks; ++block) {
            // Block 3 of family 0x32 goes to 0x08005000 + 3 * 1024 = 0x08005C00.
            const quint32 address = family->flashStart + quint32(block) * quint32(family->blockSize);
            const McuPacket addressPacket = mcuAddressPacket(address);
            const unsigned char addressChecksum = mcuPacketChecksum(addressPacket);
            // Left only by an acknowledged address or by the return after the tenth attempt, so no
            // data is sent for an unconfirmed address.
            for (int attempt = 0;; ++attempt) {
                send(addressPacket);
                m_sleep(kPacketPauseMs);
                if (checkMcuChecksum(m_channel, addressChecksum))
                    break;
                m_show(QString::number(attempt) + QStringLiteral("Error MCU Addr checksum...[2] ") +
                       QString::number(addressChecksum));
                if (attempt == kPacketAttempts - 1)
                    return McuUpdateOutcome::AddressNotAcknowledged;
            }
            if (!waitMcuReady(m_channel, m_sleep))
                return notReady();

            // Each block gets its full number of packets, even past the image's end. With 1100
            // bytes and 1024-byte blocks, the second block carries 64 bytes, then 12 bytes and 52
            // zeros, then 14 packets of zeros.
            for (int packet = 0; packet < family->packetsPerBlock; ++packet) {
                const McuPacket data = mcuDataPacket(m_image, position);
                // Stops at the image size, so later packets of the last block find no bytes left
                // and carry zeros.
                position = m_image.size() - position >= kMcuPayloadSize ? position + kMcuPayloadSize : m_image.size();
                send(data);
                // A data packet is never sent twice: the boot loader has
                // already taken it into the block.
                if (!checkMcuChecksum(m_channel, mcuPacketChecksum(data)))
                    return fail(McuUpdateOutcome::DataNotAcknowledged,
                                QStringLiteral("Error MCU data checksum...[fail]"));
                if (!waitMcuReady(m_channel, m_sleep))
                    return notReady();
            }
            // Counts the blocks before this one: four blocks show 0, 25, 50 and 75, never 100. The
            // 64-bit product cannot overflow.
            m_show(QStringLiteral("Update ") + QString::number(qint64(block) * 100 / blocks) +
                   QStringLiteral("%..."));
        }

        const McuPacket end = mcuEndPacket();
        // Unlike the start packet, the end packet is repeated only until its first
        // acknowledgement.
        for (int attempt = 0; attempt < kPacketAttempts; ++attempt) {
            send(end);
            m_sleep(kPacketPauseMs);
            if (checkMcuChecksum(m_channel, mcuPacketChecksum(end))) {
                if (!waitMcuReady(m_channel, m_sleep))
                    return notReady();
                m_show(QStringLiteral("MCU Update Done...[Success]"));
                return McuUpdateOutcome::Success;
            }
            m_show(QStringLiteral("Error MCU Addr checksum...[3]"));
        }
        return McuUpdateOutcome::EndNotAcknowledged;
    }

private:
    // The family of the MCU, asked first as an application, then as a boot
    // loader (an earlier update that stopped half way leaves it there).
    const McuFamily *identify(bool &runsApplication)
    {
        unsigned char code = 0;
        if (channelReadRegister(m_channel, kMcuAppAddress, kFamilyRegister, code) == 0) {
            // An answer with a code missing from the table does not end the search; the boot
            // loader's address is still asked.
            if (const McuFamily *family = mcuFamily(code)) {
                runsApplication = true;
                return family;
            }
        }
        runsApplication = false;
        if (channelReadRegister(m_channel, kMcuLoaderAddress, kFamilyRegister, code) != 0)
            return nullptr;
        return mcuFamily(code);
    }

    // A failing write shows only in the checksum echo that follows it.
    void send(const McuPacket &packet) { m_channel.write(kMcuLoaderAddress, packet.data(), kMcuPacketSize); }

    McuUpdateOutcome fail(McuUpdateOutcome outcome, const QString &text)
    {
        m_show(text);
        return outcome;
    }

    McuUpdateOutcome notReady()
    {
        return fail(McuUpdateOutcome::LoaderNotReady, QStringLiteral("Error MCU status...[fail]"));
    }

    const QByteArray &m_image;
    const Channel &m_channel;
    const SleepFunction &m_sleep;
    const TextSink &m_show;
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

McuUpdateOutcome runMcuUpdate(const QByteArray &image, bool connected, const Channel &channel,
                              const SleepFunction &sleep, const TextSink &show)
{
    return McuUpdateRun(image, channel, sleep, show).run(connected);
}

} // namespace firmware
