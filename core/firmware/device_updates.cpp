/*
 * Runs the MCU update and the capture burn while reporting their progress through optional
 * callbacks. The MCU update gets its percent by counting packets in a wrapper around the device
 * channel, with callbacks made on the thread that uses that channel. The capture burn blocks, so
 * it runs on a second thread while the caller's thread polls the shared percent and makes the
 * callbacks.
 */
#include "core/firmware/device_updates.h"

#include "core/firmware/capture_burn.h"
#include "core/firmware/channel.h"
#include "core/firmware/identity_reads.h"
#include "core/firmware/progress.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace firmware {

const McuFamily *mcuFamilyNow()
{
    unsigned char code = 0;
    // The application address is asked first. Once it answers, its code decides the result, and
    // the loader is tried only when this read fails.
    if (channelReadRegister(kMcuAppAddress, kMcuFamilyRegister, code) == 0)
        return mcuFamily(code);
    if (channelReadRegister(kMcuLoaderAddress, kMcuFamilyRegister, code) == 0)
        return mcuFamily(code);
    return nullptr;
}

int expectedUpdatePackets(int imageSize, const McuFamily &family)
{
    constexpr int kStartPasses = 10;
    // With 2 blocks of 8 data packets each, this gives 10 + 2 * (1 + 8) + 1 = 29.
    return kStartPasses + mcuBlockCount(imageSize, family) * (1 + family.packetsPerBlock) + 1;
}

McuUpdateOutcome runMcuUpdateWithEvents(const QByteArray &image, const McuUpdateEvents &events, QString *lastText)
{
    const McuFamily *family = mcuFamilyNow();
    const int expected = family && mcuImageFits(image.size(), *family) ? expectedUpdatePackets(image.size(), *family) : 0;

    // Counting the packets on their way gives the percent.
    int sent = 0;
    // Capped at 99 so that the last packet does not show as a finished run: 29 of 29 packets gives
    // 99, and 10 of 29 gives 34.
    const auto percent = [&] { return expected > 0 ? std::min(99, sent * 100 / expected) : -1; };
    const Channel &deviceChannel = firmware::deviceChannel();
    Channel counting{[&](unsigned char address, const unsigned char *registerBytes, int writeLength,
                         unsigned char *readBuffer, int readLength) {
                         if (events.movedOn)
                             events.movedOn(percent());
                         return deviceChannel.read(address, registerBytes, writeLength, readBuffer, readLength);
                     },
                     [&](unsigned char address, const unsigned char *bytes, int length) {
                         if (events.movedOn)
                             events.movedOn(percent());
                         if (events.writing)
                             events.writing();
                         // Only full-size packets to the loader move the count; other writes pass
                         // through uncounted.
                         if (address == kMcuLoaderAddress && length == kMcuPacketSize) {
                             ++sent;
                             if (expected > 0 && events.packet)
                                 events.packet(percent(), *lastText);
                         }
                         return deviceChannel.write(address, bytes, length);
                     }};
    const TextSink show = [&](const QString &text) {
        *lastText = text;
        if (events.text)
            events.text(percent(), text);
    };
    return runMcuUpdate(image, true, counting, threadSleep, show);
}

int runCaptureBurnWithEvents(const QString &path, const CaptureBurnEvents &events)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    int result = -1;
    // Cleared here as well as in runCaptureBurn, since the first poll could otherwise come before
    // the new thread's own reset.
    progressPercent().store(0);
    if (events.writing)
        events.writing();
    std::thread burn([&] {
        const int burnt = runCaptureBurn(path);
        // The lock is taken only after the burn, so the polling thread can keep waiting on it
        // meanwhile.
        std::lock_guard<std::mutex> hold(mutex);
        result = burnt;
        finished = true;
        ended.notify_one();
    });
    // The wait ends the moment the burn does.
    constexpr auto kPoll = std::chrono::milliseconds(100);
    // Starting below 0 lets the first poll report tenth 0.
    int shownTenth = -1;
    std::unique_lock<std::mutex> lock(mutex);
    while (!ended.wait_for(lock, kPoll, [&] { return finished; })) {
        // Callbacks run unlocked, so a slow one does not hold up the burn thread. If the burn ends
        // meanwhile, the next wait sees `finished` at once and no wakeup is lost.
        lock.unlock();
        const int percent = std::clamp(progressPercent().load(), 0, 100);
        if (events.poll)
            events.poll(percent);
        // Integer division rounds down: 37 gives 30.
        const int tenth = percent / 10 * 10;
        if (tenth > shownTenth) {
            shownTenth = tenth;
            if (events.tenth)
                events.tenth(tenth);
        }
        lock.lock();
    }
    lock.unlock();
    // The thread uses this function's locals by reference, so it must have ended before they go.
    burn.join();
    return result;
}

} // namespace firmware
