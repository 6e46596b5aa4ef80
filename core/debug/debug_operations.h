// The Debug page's device operations with their device texts: GPIO pins and
// I2C registers (over the external MCU command channel). The window and
// uvccap call these; the byte packing is in i2c_bytes.h.
#pragma once

#include "core/device/operation.h"

#include <QByteArray>

namespace ops {

// AT_GPIO_Get_Param; group 0 is ISO, 1 is MISC.
Reading<unsigned char> readGpio(unsigned char group, unsigned char pin);
// AT_GPIO_Set_Param.
Outcome writeGpio(unsigned char group, unsigned char pin, unsigned char value);

// An I2C address the channel cannot take: nothing is sent.
Outcome i2cAddressRefused();
// `length` (1 to 4) bytes of the register `registerBytes` names.
Reading<QByteArray> readI2c(unsigned char address, const QByteArray &registerBytes, int length);
// A write transfer (register bytes, then value bytes).
Outcome writeI2c(unsigned char address, const QByteArray &transfer);

} // namespace ops
