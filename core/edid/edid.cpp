/*
 * Settles how many bytes an EDID export or flash write moves, never above 512.
 */
#include "core/edid/edid.h"

#include <algorithm>

namespace edid {

int edidTableSize(bool size256Checked, bool size384Checked)
{
    if (size256Checked)
        return 256;
    if (size384Checked)
        return 384;
    return kEdidMaxBytes;
}

int flashEdidWriteLength(qint64 fileSize)
{
    // Compared in 64 bits before narrowing, so a huge file gives 512.
    return int(std::min<qint64>(fileSize, kEdidMaxBytes));
}

} // namespace edid
