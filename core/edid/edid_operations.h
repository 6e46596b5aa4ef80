// The EDID page's device operations: the mode, the default flash slot, and
// reading and writing tables. The window, uvccap and the station call these.
#pragma once

#include "core/device/operation.h"

#include <QByteArray>

namespace ops {

// AT_EDID_Get_EDID_mode.
Reading<unsigned char> readEdidMode();
// AT_EDID_Set_EDID_mode.
Outcome setEdidMode(int mode);

// AT_EDID_Flash_Get_Default_table.
Reading<unsigned char> readDefaultFlashEdid();
// AT_EDID_Flash_Set_Default_table.
Outcome setDefaultFlashEdid(unsigned char slot);

enum class EdidSource { Tx, Ddc, Flash };

// The first `size` bytes (at most edid::kEdidMaxBytes) of the TX table, the
// DDC table, or flash slot `slot` (only the flash read takes a slot).
Reading<QByteArray> readEdidTable(EdidSource source, unsigned char slot, int size);

// AT_EDID_Flash_Set_table with the first `length` bytes of `table`.
Outcome writeFlashEdidTable(unsigned char slot, QByteArray table, int length);
// A flash write whose table could not be read whole: nothing is sent, and it
// reports as a failed write.
Outcome flashEdidTableUnreadable();
// A flash write of a table that fails edid::checkEdidTable: nothing is sent,
// and the failed write's text names the reason.
Outcome flashEdidTableRefused(const QString &problem);

} // namespace ops
