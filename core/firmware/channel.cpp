/*
 * Carries register reads and writes to the external MCU through the SDK, one transaction at a time
 * under a shared lock. The overloads without a Channel argument forward to deviceChannel(), while
 * the others work over whichever channel they are given. The polling loops pause through a passed
 * sleep function and hold no lock between attempts, so other transfers can run in the gaps.
 */
#include "core/firmware/channel.h"

#include "core/device/sdk.h"

#include <QThread>

#include <mutex>

namespace firmware {

namespace {
std::mutex &channelLock()
{
    // A function-local static is built on first use, even when several threads arrive together.
    // The mutex is not recursive, so code holding it must not call channelRead or channelWrite.
    static std::mutex lock;
    return lock;
}

constexpr unsigned char kLoaderReadyRegister = 0x01;
constexpr unsigned char kLoaderChecksumRegister = 0x02;
constexpr int kReadyPolls = 100;
constexpr int kReadyPollPauseMs = 5;
} // namespace

int channelRead(unsigned char address, const unsigned char *registerBytes, int writeLength,
                unsigned char *readBuffer, int readLength)
{
    std::lock_guard<std::mutex> hold(channelLock());
    // The SDK takes non-const buffers; it does not write the register bytes.
    return device::sdk().AT_System_Get_ExternalMCU_cmd(kChannelBus, address, writeLength,
                                                       const_cast<unsigned char *>(registerBytes), readLength,
                                                       readBuffer);
}

int channelWrite(unsigned char address, const unsigned char *bytes, int length)
{
    std::lock_guard<std::mutex> hold(channelLock());
    return device::sdk().AT_System_Send_ExternalMCU_cmd(kChannelBus, address, length,
                                                        const_cast<unsigned char *>(bytes));
}

const Channel &deviceChannel()
{
    static const Channel channel{channelRead, channelWrite};
    return channel;
}

int channelReadRegister(const Channel &channel, unsigned char address, unsigned char reg, unsigned char &value)
{
    // Reading into a local buffer keeps `value` unchanged on failure, even if the call wrote
    // something before failing.
    unsigned char buffer = 0;
    const int result = channel.read(address, &reg, 1, &buffer, 1);
    if (result == 0)
        value = buffer;
    return result;
}

int channelReadRegister(unsigned char address, unsigned char reg, unsigned char &value)
{
    return channelReadRegister(deviceChannel(), address, reg, value);
}

void threadSleep(int milliseconds)
{
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

bool checkMcuChecksum(const Channel &channel, unsigned char expected)
{
    unsigned char value = 0xFF;
    // The result can be ignored because a failed read leaves the preset 0xFF in place.
    channelReadRegister(channel, kMcuLoaderAddress, kLoaderChecksumRegister, value);
    return value == expected;
}

bool checkMcuChecksum(unsigned char expected)
{
    return checkMcuChecksum(deviceChannel(), expected);
}

bool waitMcuReady(const Channel &channel, const SleepFunction &sleep)
{
    // The pauses add up to at most 100 * 5 = 500 ms, plus the time of the reads.
    for (int attempt = 0; attempt < kReadyPolls; ++attempt) {
        unsigned char status = 0;
        // A failed read and a status other than 1 both mean "not ready yet" and lead to another
        // try.
        if (channelReadRegister(channel, kMcuLoaderAddress, kLoaderReadyRegister, status) == 0 && status == 1)
            return true;
        sleep(kReadyPollPauseMs);
    }
    return false;
}

bool waitForMcuApplication(const Channel &channel, const SleepFunction &sleep)
{
    constexpr int kTries = 40;
    constexpr int kPauseMs = 50;
    constexpr unsigned char kFamilyRegister = 0x00;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        unsigned char family = 0;
        // Only the success of the read counts, not the family value. The pauses total at most 40 *
        // 50 = 2000 ms.
        if (channelReadRegister(channel, kMcuAppAddress, kFamilyRegister, family) == 0)
            return true;
        sleep(kPauseMs);
    }
    return false;
}

bool waitMcuReady(const SleepFunction &sleep)
{
    return waitMcuReady(deviceChannel(), sleep);
}

} // namespace firmware
