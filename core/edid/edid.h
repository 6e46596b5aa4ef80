// Sizes of the EDID page: how big an exported table is and how much of a file
// the flash write passes on.
#pragma once

#include <QtGlobal>

namespace edid {

// The largest EDID table the page moves: four 128-byte blocks. Exports read
// into a buffer of this size and the flash write passes no more than this.
constexpr int kEdidMaxBytes = 512;

// The export's table size from the "Get EDID" size buttons: 256 when the first
// is checked, else 384 when the second is, else 512.
int edidTableSize(bool size256Checked, bool size384Checked);

// How many bytes of a file of `fileSize` bytes go to the flash slot.
int flashEdidWriteLength(qint64 fileSize);

} // namespace edid
