/*
 * Turns raw results of the SDK's GPIO calls and the firmware command channel into Reading and
 * Outcome values that carry a status and a display text. GPIO goes straight to the SDK, while I2C
 * goes through the channel.
 */
#include "core/debug/debug_operations.h"

#include "core/device/sdk.h"
#include "core/firmware/channel.h"

#include <algorithm>

namespace ops {

namespace {

// A view, not a copy: it holds only while the array lives unchanged.
const unsigned char *bytePointer(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

QString i2cFailText()
{
    return QStringLiteral("I2C Error");
}

} // namespace

Reading<unsigned char> readGpio(unsigned char group, unsigned char pin)
{
    unsigned char value = 0;
    // Nonzero is failure; the reading then carries 0, not whatever was stored.
    if (device::sdk().AT_GPIO_Get_Param(group, pin, &value) != 0)
        return {Status::Refused, 0, QStringLiteral("Read GPIO Error")};
    return {Status::Done, value, QStringLiteral("Read GPIO%1 [done]").arg(pin)};
}

Outcome writeGpio(unsigned char group, unsigned char pin, unsigned char value)
{
    return outcomeOf(device::sdk().AT_GPIO_Set_Param(group, pin, value), QStringLiteral("Write GPIO%1 [done]").arg(pin),
                     QStringLiteral("Write GPIO Error"));
}

Outcome i2cAddressRefused()
{
    return {Status::NotSent, QStringLiteral("Error Address...[Fail]")};
}

Reading<QByteArray> readI2c(unsigned char address, const QByteArray &registerBytes, int length)
{
    unsigned char buffer[4] = {};
    // Keeps the count within the buffer: 6 becomes 4, and -1 becomes 0.
    const int count = std::clamp(length, 0, int(sizeof buffer));
    const int result = firmware::channelRead(address, bytePointer(registerBytes), registerBytes.size(), buffer, count);
    // The bytes are copied, so the result outlives the local buffer.
    return readingOf(result, QByteArray(reinterpret_cast<const char *>(buffer), count), i2cFailText());
}

Outcome writeI2c(unsigned char address, const QByteArray &transfer)
{
    return outcomeOf(firmware::channelWrite(address, bytePointer(transfer), transfer.size()),
                     QStringLiteral("I2C Write Done"), i2cFailText());
}

} // namespace ops
