#include "core/firmware/device_updates.h"

#include "core/firmware/capture_burn.h"
#include "core/firmware/channel.h"
#include "core/firmware/progress.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace firmware {

const McuFamily *mcuFamilyNow()
{
    return identifyMcu(deviceChannel()).family;
}

McuUpdateOutcome runMcuUpdateWithEvents(const QByteArray &image, const McuUpdateEvents &events, QString *lastText)
{
    const Channel &deviceChannel = firmware::deviceChannel();
    // Asked before the run, so that its first texts already carry a percent;
    // from its first packet on the run reports its own.
    McuUpdateProgress progress;
    if (const McuFamily *family = mcuFamilyNow())
        progress.planned = mcuUpdatePackets(image.size(), *family);

    Channel observed{[&](unsigned char address, const unsigned char *registerBytes, int writeLength,
                         unsigned char *readBuffer, int readLength) {
                         if (events.movedOn)
                             events.movedOn(progress.percent());
                         return deviceChannel.read(address, registerBytes, writeLength, readBuffer, readLength);
                     },
                     [&](unsigned char address, const unsigned char *bytes, int length) {
                         if (events.movedOn)
                             events.movedOn(progress.percent());
                         if (events.writing)
                             events.writing();
                         return deviceChannel.write(address, bytes, length);
                     }};
    const TextSink show = [&](const QString &text) {
        *lastText = text;
        if (events.text)
            events.text(progress.percent(), text);
    };
    const ProgressSink packetSent = [&](const McuUpdateProgress &reported) {
        progress = reported;
        if (events.packet)
            events.packet(progress.percent(), *lastText);
    };
    return runMcuUpdate(image, true, observed, threadSleep, show, packetSent);
}

int runCaptureBurnWithEvents(const QString &path, const CaptureBurnEvents &events)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    int result = -1;
    progressPercent().store(0);
    if (events.writing)
        events.writing();
    std::thread burn([&] {
        const int burnt = runCaptureBurn(path);
        std::lock_guard<std::mutex> hold(mutex);
        result = burnt;
        finished = true;
        ended.notify_one();
    });
    // The wait ends the moment the burn does.
    constexpr auto kPoll = std::chrono::milliseconds(100);
    int shownTenth = -1;
    std::unique_lock<std::mutex> lock(mutex);
    while (!ended.wait_for(lock, kPoll, [&] { return finished; })) {
        lock.unlock();
        const int percent = std::clamp(progressPercent().load(), 0, 100);
        if (events.poll)
            events.poll(percent);
        const int tenth = percent / 10 * 10;
        if (tenth > shownTenth) {
            shownTenth = tenth;
            if (events.tenth)
                events.tenth(tenth);
        }
        lock.lock();
    }
    lock.unlock();
    burn.join();
    // The burn's last report (its 100 %) may come after the last poll: the
    // end is reported all the same.
    const int tenth = std::clamp(progressPercent().load(), 0, 100) / 10 * 10;
    if (tenth > shownTenth && events.tenth)
        events.tenth(tenth);
    return result;
}

} // namespace firmware
