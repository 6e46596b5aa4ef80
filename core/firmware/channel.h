// The external MCU command channel: an I2C-style register channel on bus 3,
// carried by the SDK's ExternalMCU command pair. Every transaction holds one
// process-wide lock, so a debug transfer or a version read from the GUI
// thread never interleaves with a packet of a running update.
#pragma once

#include <functional>

namespace firmware {

constexpr unsigned char kChannelBus = 3;
constexpr unsigned char kMcuAppAddress = 0x0D;
constexpr unsigned char kMcuLoaderAddress = 0x43;

// Writes `writeLength` register bytes to `address`, then reads `readLength`
// bytes into `readBuffer`, in one transaction. 0 on success.
int channelRead(unsigned char address, const unsigned char *registerBytes, int writeLength,
                unsigned char *readBuffer, int readLength);

// Writes `length` bytes (register byte first) to `address`. 0 on success.
int channelWrite(unsigned char address, const unsigned char *bytes, int length);

// One-byte register read; on a failed call `value` is left untouched.
int channelReadRegister(unsigned char address, unsigned char reg, unsigned char &value);

using SleepFunction = std::function<void(int milliseconds)>;

// Sleeps the calling thread.
void threadSleep(int milliseconds);

// Whether the boot loader's checksum register holds `expected`; a failed
// read counts as 0xFF.
bool checkMcuChecksum(unsigned char expected);

// Polls the boot loader's ready flag: true at the first read that yields 1,
// false after 100 unsuccessful reads, each followed by a 5 ms sleep.
bool waitMcuReady(const SleepFunction &sleep = threadSleep);

// The two channel operations as values, so the MCU update can run over a
// wrapped channel (the benchmark times and faults it) as well as the device's.
struct Channel {
    std::function<int(unsigned char address, const unsigned char *registerBytes, int writeLength,
                      unsigned char *readBuffer, int readLength)>
        read;
    std::function<int(unsigned char address, const unsigned char *bytes, int length)> write;
};

// channelRead and channelWrite: the device's channel, under the lock.
const Channel &deviceChannel();

// The operations above, over any channel.
int channelReadRegister(const Channel &channel, unsigned char address, unsigned char reg, unsigned char &value);
bool checkMcuChecksum(const Channel &channel, unsigned char expected);
bool waitMcuReady(const Channel &channel, const SleepFunction &sleep);

// After a cleanly ended update: polls until the MCU answers as an application
// at 0x0D, up to 40 reads 50 ms apart. True when it does.
bool waitForMcuApplication(const Channel &channel, const SleepFunction &sleep);

} // namespace firmware
