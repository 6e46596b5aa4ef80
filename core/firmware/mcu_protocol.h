// The external MCU firmware update over the MCU's boot loader, as a plain
// unit: geometry, packet framing, the acknowledged send of one packet and the
// whole run. It takes the channel, a sleep function and a text sink, so it
// runs the same on the update worker, against a recording fake with no real
// sleep, and in the benchmark.
#pragma once

#include "core/firmware/channel.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <functional>

namespace firmware {

// The update geometry of one MCU family, chosen by the MCU's register 0x00.
struct McuFamily {
    unsigned char code;
    int blockSize;        // bytes per block
    int packetsPerBlock;  // data packets per block (blockSize / 64)
    quint32 flashStart;   // flash address of the image's first byte
    int applicationBytes; // the application area: the largest image (a deployment setting)
};

// Every family the update knows.
const std::array<McuFamily, 2> &mcuFamilies();

// The family with this code, or nullptr for a code the update does not know.
const McuFamily *mcuFamily(unsigned char code);

// Whether an image of `imageSize` bytes can be written to an MCU of `family`:
// not empty, and within its application area.
inline bool mcuImageFits(qint64 imageSize, const McuFamily &family)
{
    return imageSize > 0 && imageSize <= family.applicationBytes;
}

// The largest application area of all families: no image longer than this
// can be written to any MCU, so a reader needs no more than one byte beyond it.
int mcuImageMaxBytes();

// Whether `image` is Intel HEX text (":LLAAAATT...CC" records, one a line)
// rather than a raw image: flashed as it is, its ASCII would become the
// application (the version register an ASCII digit).
bool isIntelHexText(const QByteArray &image);

// Blocks that carry `imageSize` bytes; the last one is filled up with zeros.
int mcuBlockCount(int imageSize, const McuFamily &family);

constexpr int kMcuPacketSize = 68;
constexpr int kMcuPayloadSize = 64;
using McuPacket = std::array<unsigned char, kMcuPacketSize>;

enum McuCommand : unsigned char {
    McuStartCommand = 0xA1,
    McuAddressCommand = 0xA2,
    McuDataCommand = 0xA3,
    McuEndCommand = 0xA4,
};

McuPacket mcuStartPacket();
// Bytes 3 to 6: the block's flash address, most significant byte first.
McuPacket mcuAddressPacket(quint32 flashAddress);
// The 64 image bytes from `position` on; zero bytes past the image's end.
McuPacket mcuDataPacket(const QByteArray &image, int position);
McuPacket mcuEndPacket();
// The packet's last byte: the sum of bytes 1 to 66, modulo 256.
inline unsigned char mcuPacketChecksum(const McuPacket &packet) { return packet[kMcuPacketSize - 1]; }

// How a run ended: exactly one of these, each with its own last text.
enum class McuUpdateOutcome {
    Success,
    NoImage,
    NotConnected,
    McuNotFound,
    ImageTooLarge, // larger than the family's application area: nothing was sent
    ResetFailed,
    BootModeFailed,
    LoaderNotReady,
    StartNotAcknowledged,
    AddressNotAcknowledged,
    DataNotAcknowledged,
    EndNotAcknowledged,
    // The end packet seemed taken, but the application never answered at
    // 0x0D: the MCU is still in its boot loader. The checksum echo alone
    // cannot tell a lost end packet from a taken one when the last data
    // packet's checksum equals the end packet's.
    ApplicationNotStarted,
};

using TextSink = std::function<void(const QString &text)>;

// What answers on the MCU's channel now.
struct McuIdentity {
    const McuFamily *family = nullptr; // nullptr: nothing answers with a code the update knows
    bool runsApplication = false;      // else its boot loader runs
};

// Asks the MCU as an application first, then as a boot loader (an update
// that stopped half way leaves it there).
McuIdentity identifyMcu(const Channel &channel);

// The update packets a run of `imageSize` bytes sends when each is taken at
// its first try: the start packet's passes, an address and the data packets
// per block, the end packet. 0 for an image `family` cannot hold.
int mcuUpdatePackets(int imageSize, const McuFamily &family);

// How far a run has got, in update packets.
struct McuUpdateProgress {
    int sent = 0;    // written so far, every try of a packet counted
    int planned = 0; // mcuUpdatePackets; 0 while not known
    // The share sent, -1 while the plan is not known. At most 99: the last
    // packet still waits for its echo, and a retried packet sends more than
    // planned.
    int percent() const;
};

using ProgressSink = std::function<void(const McuUpdateProgress &progress)>;

// Sends update packets to the boot loader the way it acknowledges each kind
// (its command): write, the mandated pause, the checksum echo, then the ready
// flag. A packet whose echo is wrong is tried again as its kind allows, each
// such try shown by its own text; the start packet goes out for every pass
// even when taken. Every packet written counts in the progress, reported
// right after its write.
class McuPacketSender {
public:
    McuPacketSender(const Channel &channel, const SleepFunction &sleep, const TextSink &show,
                    const ProgressSink &report);

    // The packets the run plans, before its first one.
    void plan(int packets);
    const McuUpdateProgress &progress() const { return m_progress; }

    // Success once the loader has taken `packet` and is ready again; else the
    // outcome of its kind, or LoaderNotReady with "Error MCU status...[fail]".
    McuUpdateOutcome sendAcknowledged(const McuPacket &packet);

private:
    Channel m_channel;
    SleepFunction m_sleep;
    TextSink m_show;
    ProgressSink m_report;
    McuUpdateProgress m_progress;
};

// Writes `image` into the MCU's flash through its boot loader, showing every
// step through `show` and reporting the progress after each packet through
// `report` (if set). `connected` is the connected flag when Start was
// pressed. Sleeps only through `sleep`. An image the MCU's family cannot hold
// is refused once the family has been read, before anything is written.
// Success only once the new application answers at 0x0D after the end packet.
McuUpdateOutcome runMcuUpdate(const QByteArray &image, bool connected, const Channel &channel,
                              const SleepFunction &sleep, const TextSink &show, const ProgressSink &report = {});

} // namespace firmware
