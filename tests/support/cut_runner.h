// One cut in the middle of a firmware update on the simulated device, then
// what an operator does next: plug the unit back in if it went, connect, and
// run the same update again. Shared by tests/test_cut_spread.cpp (a spread of
// cuts in CI) and bench/cut_bench.cpp (every cut), so both judge a run alike.
//
// The MCU update runs over the device's channel through the library binding,
// with the simulator's latencies zero and a sleep that does not sleep: the
// pauses only give a real boot loader time, the simulated one is never busy.
// A QCoreApplication must exist (the binding finds the library beside the
// program).
#pragma once

#include "core/device/models.h"
#include "core/device/sdk.h"
#include "core/firmware/capture_burn.h"
#include "core/firmware/channel.h"
#include "core/firmware/mcu_protocol.h"
#include "core/firmware/progress.h"
#include "simulator/images.h"
#include "simulator/sim_control.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <string>

namespace cutrun {

using Bytes = sim::Bytes;

// Packet numbering of an update from the application, as the boot loader
// counts: the start packet ten times (0..9), then per block its address
// packet and data packets, then the end packet.
constexpr int kStartPasses = 10;
// Tries the update gives an address or end packet whose echo is wrong.
constexpr int kPacketTries = 10;

enum class Fault {
    Unplug,      // the unit takes packet N, then loses power before its echo is read
    NeverReady,  // the boot loader takes packet N and is never ready again
    CorruptEcho, // packet N's checksum echo reads wrong, on every try of that packet
};
constexpr Fault kFaults[] = {Fault::Unplug, Fault::NeverReady, Fault::CorruptEcho};

// Whether an update cut so may still end in success: only when the packet is
// a start pass before the last, as the last pass's echo alone decides.
// Anything else leaves a packet the host never saw acknowledged.
inline bool mayStillSucceed(Fault fault, int packet)
{
    return fault == Fault::CorruptEcho && packet < kStartPasses - 1;
}

inline const char *faultName(Fault fault)
{
    switch (fault) {
    case Fault::Unplug:
        return "unplugged at the packet";
    case Fault::NeverReady:
        return "loader never ready from it on";
    case Fault::CorruptEcho:
        return "its checksum echo corrupted";
    }
    return "?";
}

struct McuCase {
    std::uint8_t family;
    int imageBytes;
};
// The factory images' sizes; version 0x25 differs from the factory's 0x10, so
// the factory application never passes for the new one.
constexpr McuCase kMcuCases[] = {{0x32, 64 * 1024}, {0x76, 16 * 1024}};
constexpr std::uint8_t kImageVersion = 0x25;

inline const firmware::McuFamily &geometry(const McuCase &c) { return *firmware::mcuFamily(c.family); }

inline int packetCount(const McuCase &c)
{
    const firmware::McuFamily &f = geometry(c);
    return kStartPasses + firmware::mcuBlockCount(c.imageBytes, f) * (1 + f.packetsPerBlock) + 1;
}

inline QString caseName(const McuCase &c)
{
    return QStringLiteral("family 0x%1, %2 KiB").arg(c.family, 2, 16, QLatin1Char('0')).arg(c.imageBytes / 1024);
}

inline Bytes mcuImage(const McuCase &c)
{
    return sim::images::makeMcuImage(c.family, kImageVersion, std::size_t(c.imageBytes));
}

// Points the simulated unit's state file at a scratch folder in memory
// (/dev/shm when there is one) for the object's life, so its synced writes,
// several per update, cost nothing like a disk's. Afterwards the unit is the
// one of the state file before, and the folder is gone (nothing left unwritten
// can bring it back at the process's end).
class ScratchStateFile {
public:
    ScratchStateFile()
        : m_previous(qgetenv("UVCCAP_SIM_STATE")), m_hadPrevious(qEnvironmentVariableIsSet("UVCCAP_SIM_STATE")),
          m_dir(scratchBase() + QStringLiteral("/uvccap-cut-XXXXXX"))
    {
        if (!m_dir.isValid())
            return;
        qputenv("UVCCAP_SIM_STATE", m_dir.filePath(QStringLiteral("unit.state")).toLocal8Bit());
        sim::reloadState();
    }
    ~ScratchStateFile()
    {
        if (!m_dir.isValid())
            return;
        if (m_hadPrevious)
            qputenv("UVCCAP_SIM_STATE", m_previous);
        else
            qunsetenv("UVCCAP_SIM_STATE");
        sim::reloadState();
    }
    ScratchStateFile(const ScratchStateFile &) = delete;
    ScratchStateFile &operator=(const ScratchStateFile &) = delete;

    bool isValid() const { return m_dir.isValid(); }

private:
    static QString scratchBase()
    {
        const QFileInfo shm(QStringLiteral("/dev/shm"));
        return shm.isDir() && shm.isWritable() ? shm.absoluteFilePath() : QDir::tempPath();
    }

    QByteArray m_previous;
    bool m_hadPrevious;
    QTemporaryDir m_dir;
};

inline bool openDevice()
{
    device::Sdk &sdk = device::sdk();
    const device::Model &model = device::models()[0];
    return sdk.initialize() == 0 && sdk.setDevice(0, 0, model.vendorId, model.productId) == 0 &&
           sdk.openPort() == 0;
}

// A factory-fresh unit of `family`, connected, latencies zero.
inline bool prepareUnit(std::uint8_t family)
{
    sim::setLatencies(sim::Latencies::zero());
    sim::reset();
    sim::setMcuFamily(family);
    return openDevice();
}

// Whether `last` is the text the update names for `outcome`.
inline bool isNamedText(firmware::McuUpdateOutcome outcome, const QString &last)
{
    using O = firmware::McuUpdateOutcome;
    switch (outcome) {
    case O::Success:
        return last == QLatin1String("MCU Update Done...[Success]");
    case O::NoImage:
        return last == QLatin1String("Error No file...[fail]");
    case O::NotConnected:
        return last == QLatin1String("Error Device not connected...[fail]");
    case O::McuNotFound:
        return last == QLatin1String("Error MCU not found...[fail]");
    case O::ImageTooLarge:
        return last == QLatin1String("Error image too large...[fail]");
    case O::ResetFailed:
        return last == QLatin1String("Error Reset MCU ...");
    case O::BootModeFailed:
        return last == QLatin1String("Error set boot mode ...");
    case O::LoaderNotReady:
        return last == QLatin1String("Error MCU status...[fail]");
    case O::StartNotAcknowledged:
        return last == QString::number(kStartPasses - 1) + QLatin1String("Error MCU checksum...[1]");
    case O::AddressNotAcknowledged: {
        // The last try's number, then the address packet's checksum.
        static const QRegularExpression text(QStringLiteral("^%1Error MCU Addr checksum\\.\\.\\.\\[2\\] (\\d{1,3})$")
                                                 .arg(kPacketTries - 1));
        const QRegularExpressionMatch match = text.match(last);
        return match.hasMatch() && match.captured(1).toInt() <= 255;
    }
    case O::DataNotAcknowledged:
        return last == QLatin1String("Error MCU data checksum...[fail]");
    case O::EndNotAcknowledged:
        return last == QLatin1String("Error MCU Addr checksum...[3]");
    case O::ApplicationNotStarted:
        return last == QLatin1String("Error MCU status...[fail]");
    }
    return false;
}

// The image as the update leaves it in flash: its last block filled up with zeros.
inline Bytes padded(Bytes image, std::size_t blockSize)
{
    image.resize((image.size() + blockSize - 1) / blockSize * blockSize, 0x00);
    return image;
}

inline bool flashHolds(const Bytes &paddedImage)
{
    const Bytes flash = sim::mcuFlash();
    return flash.size() >= paddedImage.size() && std::equal(paddedImage.begin(), paddedImage.end(), flash.begin());
}

struct Run {
    firmware::McuUpdateOutcome outcome = firmware::McuUpdateOutcome::NoImage;
    QString last;
};

struct McuCutResult {
    bool ready = false;  // the unit was set up and connected
    bool landed = false; // the host sent packet N and the boot loader numbered it N
    Run first, second;
    bool falseSuccess = false; // a run said "[Success]" while the flash did not hold the image
    bool wrongText = false;    // a run's last text is not the one its outcome names
    bool notRecovered = false; // after the second run the unit does not run the image
    // Every figure as it must be.
    bool good() const { return ready && landed && !falseSuccess && !wrongText && !notRecovered; }
    QString describe() const
    {
        return QStringLiteral("set up %1, landed %2, first run \"%3\", second run \"%4\"; false success %5, "
                              "wrong text %6, not recovered %7")
            .arg(ready)
            .arg(landed)
            .arg(first.last, second.last)
            .arg(falseSuccess)
            .arg(wrongText)
            .arg(notRecovered);
    }
};

// Cuts the update of `c`'s image at packet `packet` with `fault`, then clears
// the fault, plugs the unit back in and connects if it went, and updates again.
inline McuCutResult runMcuCut(const McuCase &c, Fault fault, int packet)
{
    McuCutResult r;
    if (!prepareUnit(c.family))
        return r;
    r.ready = true;
    const Bytes image = mcuImage(c);
    const Bytes expected = padded(image, std::size_t(geometry(c).blockSize));
    const QByteArray bytes(reinterpret_cast<const char *>(image.data()), int(image.size()));
    const auto noSleep = [](int) {};

    if (fault == Fault::CorruptEcho) {
        // The start passes are packets of their own, sent ten times whatever
        // their echoes; any other packet is tried again (address, end) or
        // ends the run (data) in the indices that follow it, as long as no
        // earlier packet failed, which none did.
        const int tries = packet < kStartPasses ? 1 : kPacketTries;
        for (int i = 0; i < tries; ++i)
            sim::corruptChecksumEcho(packet + i);
    }
    // The device's channel, with the cut made as packet N goes through it.
    int sent = 0;
    const firmware::Channel &device = firmware::deviceChannel();
    firmware::Channel channel = device;
    channel.write = [&](unsigned char address, const unsigned char *data, int length) {
        const bool isPacket = address == firmware::kMcuLoaderAddress && length == firmware::kMcuPacketSize;
        const bool cut = isPacket && sent++ == packet;
        if (cut) {
            // Nothing failed before, so the host's count is the loader's.
            r.landed = sim::counters().packetsReceived == std::uint64_t(packet);
            if (fault == Fault::Unplug)
                sim::unplugAfterChannelCalls(1);
        }
        const int result = device.write(address, data, length);
        if (cut && fault == Fault::NeverReady)
            sim::setLoaderNeverReady(true);
        return result;
    };
    auto judge = [&](Run &run) {
        const bool saidSuccess =
            run.outcome == firmware::McuUpdateOutcome::Success || run.last == QLatin1String("MCU Update Done...[Success]");
        r.falseSuccess = r.falseSuccess || (saidSuccess && !flashHolds(expected));
        r.wrongText = r.wrongText || !isNamedText(run.outcome, run.last);
    };

    r.first.outcome =
        firmware::runMcuUpdate(bytes, true, channel, noSleep, [&](const QString &text) { r.first.last = text; });
    r.landed = r.landed && sent > packet;
    sim::clearFaults();
    judge(r.first);

    if (!sim::pluggedIn()) {
        sim::replug();
        openDevice();
    }
    r.second.outcome =
        firmware::runMcuUpdate(bytes, true, device, noSleep, [&](const QString &text) { r.second.last = text; });
    judge(r.second);
    r.notRecovered = r.second.outcome != firmware::McuUpdateOutcome::Success ||
                     sim::mcuState() != sim::McuState::Application || sim::mcuApplicationImage() != expected;
    return r;
}

// ---- The capture burn ---------------------------------------------------------------

inline const std::string kBurnVersion = "cut-7.3";

// A capture image for the unit's model with kBurnVersion, written into `dir`.
inline QString writeCaptureImage(const QTemporaryDir &dir)
{
    const QString path = dir.filePath(QStringLiteral("capture.img"));
    const Bytes image = sim::images::makeCaptureImage(device::models()[0].imageText, kBurnVersion, 4096);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char *>(image.data()), qint64(image.size())) != qint64(image.size()))
        return QString();
    return path;
}

struct BurnCutResult {
    bool ready = false;  // the unit was set up and connected
    bool landed = false; // the armed failure ended the first burn
    QString firstText, secondText;
    bool falseOk = false;         // a burn said "[OK]" while the chip does not run the image's version
    bool wrongText = false;       // a burn's text is not what became of the chip, or the failed burn's
                                  // progress reached the percent it failed at
    bool notRecovered = false;    // the second burn did not put the image's version in
    bool good() const { return ready && landed && !falseOk && !wrongText && !notRecovered; }
    QString describe() const
    {
        return QStringLiteral("set up %1, landed %2, first burn \"%3\", second burn \"%4\"; false OK %5, "
                              "wrong text %6, not recovered %7")
            .arg(ready)
            .arg(landed)
            .arg(firstText, secondText)
            .arg(falseOk)
            .arg(wrongText)
            .arg(notRecovered);
    }
};

// Burns the image at `path` with a failure when the burn reaches `percent`,
// then burns it again.
inline BurnCutResult runBurnCut(const QString &path, int percent)
{
    BurnCutResult r;
    if (path.isEmpty() || !prepareUnit(0x32))
        return r;
    r.ready = true;
    const QString ok = firmware::captureBurnText(0);
    const QString failed = firmware::captureBurnText(-1);
    auto judge = [&](int result, QString &text) {
        text = firmware::captureBurnText(result);
        const bool burnt = sim::captureVersion() == kBurnVersion;
        r.falseOk = r.falseOk || (text == ok && !burnt);
        r.wrongText = r.wrongText || !((text == ok && burnt) || (text == failed && !burnt));
    };

    const std::uint64_t faultsBefore = sim::counters().faultsInjected;
    sim::failBurnAtPercent(percent);
    const int first = firmware::runCaptureBurn(path);
    r.landed = first != 0 && sim::counters().faultsInjected == faultsBefore + 1;
    judge(first, r.firstText);
    r.wrongText = r.wrongText || (first != 0 && firmware::progressPercent().load() >= percent);
    sim::clearFaults();

    const int second = firmware::runCaptureBurn(path);
    judge(second, r.secondText);
    r.notRecovered = second != 0 || sim::captureVersion() != kBurnVersion;
    return r;
}

} // namespace cutrun
