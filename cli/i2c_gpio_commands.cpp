// The I2C registers and the GPIO pins, as the Debug page reaches them.
#include "cli/verb_support.h"

#include "core/debug/debug_operations.h"
#include "core/debug/i2c_bytes.h"
#include "core/device/sdk.h"
#include "core/signal/controls.h"

#include <QJsonArray>

namespace cli {

namespace {

// The address and register of an I2C command, checked before the device is
// opened; the address as the channel takes it.
struct I2cTarget {
    unsigned char address = 0;
    QByteArray registerBytes;
};

std::optional<Result> parseI2cTarget(Context &c, I2cTarget &target)
{
    const std::optional<QString> address = hexArgument(c.args[0]);
    if (!address)
        return badArgument(QStringLiteral("I2C address (hex)"), c.args[0]);
    const std::optional<unsigned char> channelAddress = i2c::channelAddress(device::parseHex(*address));
    if (!channelAddress)
        return failure(ExitUsage, ops::i2cAddressRefused().text + QStringLiteral(" (%1 is above FF)").arg(c.args[0]));
    const std::optional<QString> reg = hexArgument(c.args[1]);
    if (!reg)
        return badArgument(QStringLiteral("register (hex, up to 8 digits)"), c.args[1]);
    target.address = *channelAddress;
    target.registerBytes = i2c::fieldBytes(*reg);
    return std::nullopt;
}

} // namespace

Result runI2cRead(Context &c)
{
    I2cTarget target;
    if (std::optional<Result> bad = parseI2cTarget(c, target))
        return *bad;
    const std::optional<int> count = decimalArgument(c.args[2], 1, 4);
    if (!count)
        return badArgument(QStringLiteral("byte count (1-4)"), c.args[2]);
    UVCCAP_OPEN_SESSION(c)
    const ops::Reading<QByteArray> read = ops::readI2c(target.address, target.registerBytes, *count);
    if (!read.ok())
        return failure(ExitFailed, read.text);
    const auto *buffer = reinterpret_cast<const unsigned char *>(read.value.constData());
    const QString value = i2c::readResultText(buffer, *count);
    c.out.set(QStringLiteral("value"), value);
    QJsonArray bytes;
    for (int i = 0; i < *count; ++i)
        bytes.append(int(buffer[i]));
    c.out.set(QStringLiteral("bytes"), bytes);
    c.out.line(value);
    return done();
}

Result runI2cWrite(Context &c)
{
    I2cTarget target;
    if (std::optional<Result> bad = parseI2cTarget(c, target))
        return *bad;
    const std::optional<QString> value = hexArgument(c.args[2]);
    if (!value)
        return badArgument(QStringLiteral("value (hex, up to 8 digits)"), c.args[2]);
    UVCCAP_OPEN_SESSION(c)
    const QByteArray transfer = i2c::writeTransfer(target.registerBytes, i2c::fieldBytes(*value));
    return deviceOutcome(c, ops::writeI2c(target.address, transfer));
}

namespace {

struct GpioPin {
    unsigned char group = 0;
    int pin = 0;
};

std::optional<Result> parseGpioPin(Context &c, GpioPin &pin)
{
    if (c.args[0] == QLatin1String("iso"))
        pin.group = 0;
    else if (c.args[0] == QLatin1String("misc"))
        pin.group = 1;
    else
        return badArgument(QStringLiteral("GPIO group (iso or misc)"), c.args[0]);
    const std::optional<int> index = decimalArgument(c.args[1], 0, sig::kGpioPins - 1);
    if (!index)
        return badArgument(QStringLiteral("GPIO pin (0-13)"), c.args[1]);
    pin.pin = *index;
    return std::nullopt;
}

} // namespace

Result runGpioGet(Context &c)
{
    GpioPin pin;
    if (std::optional<Result> bad = parseGpioPin(c, pin))
        return *bad;
    UVCCAP_OPEN_SESSION(c)
    const ops::Reading<unsigned char> read = ops::readGpio(pin.group, static_cast<unsigned char>(pin.pin));
    if (!read.ok())
        return failure(ExitFailed, read.text);
    c.out.set(QStringLiteral("value"), int(read.value));
    c.out.line(QString::number(read.value));
    return done();
}

Result runGpioSet(Context &c)
{
    GpioPin pin;
    if (std::optional<Result> bad = parseGpioPin(c, pin))
        return *bad;
    const std::optional<QString> text = hexArgument(c.args[2]);
    if (!text || device::parseHex(*text) > 0xFF)
        return badArgument(QStringLiteral("GPIO value (hex, 0-FF)"), c.args[2]);
    UVCCAP_OPEN_SESSION(c)
    const auto value = static_cast<unsigned char>(device::parseHex(*text));
    return deviceOutcome(c, ops::writeGpio(pin.group, static_cast<unsigned char>(pin.pin), value));
}

} // namespace cli
