/*
 * Runs register reads and writes to the external MCU through the SDK, one at a time. channelRead
 * and channelWrite each hold one shared mutex for a single SDK call, and the register, checksum
 * and ready helpers all go through channelRead. The mutex is free between calls, so a write and
 * the read after it are two separate turns.
 */
#include "firmware/channel.h"

#include "device/sdk.h"

#include <QThread>

#include <mutex>

namespace firmware {

namespace {
std::mutex &channelLock()
{
    static std::mutex lock;
    return lock;
}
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

int channelReadRegister(unsigned char address, unsigned char reg, unsigned char &value)
{
    // Read into a local first, so that on failure the caller's value keeps what it was set to.
    unsigned char buffer = 0;
    const int result = channelRead(address, &reg, 1, &buffer, 1);
    if (result == 0)
        value = buffer;
    return result;
}

void threadSleep(int milliseconds)
{
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

bool checkMcuChecksum(unsigned char expected)
{
    unsigned char value = 0xFF;
    channelReadRegister(kMcuLoaderAddress, 0x02, value);
    return value == expected;
}

bool waitMcuReady(const SleepFunction &sleep)
{
    // A failed read counts as not ready yet. With a sleep in milliseconds, 100 tries wait 500 ms
    // besides the reads.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char status = 0;
        if (channelReadRegister(kMcuLoaderAddress, 0x01, status) == 0 && status == 1)
            return true;
        sleep(5);
    }
    return false;
}

} // namespace firmware
