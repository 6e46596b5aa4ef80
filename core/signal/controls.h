// The ranges and choices of the device's controls as the pages offer them:
// shared by the window's widgets and the command-line tool's checks.
#pragma once

#include <QStringList>

namespace sig {

// Audio Ctrl page: the HDMI/DP input gain slider and the headphone gain slider.
constexpr int kRxGainMin = -72;
constexpr int kRxGainMax = 30;
constexpr int kHpOutGainMin = -50;
constexpr int kHpOutGainMax = 12;

// Debug page: pins 0 to 13 of each GPIO group (0 ISO, 1 MISC).
constexpr int kGpioPins = 14;

// EDID page: flash EDID slots 0 to 6.
constexpr int kFlashEdidSlots = 7;

// The EDID modes by code, as CB_EDID_Mode lists them.
inline const QStringList &edidModeNames()
{
    static const QStringList names{QStringLiteral("From Flash"), QStringLiteral("Follow TX"),
                                   QStringLiteral("Follow USB"), QStringLiteral("Mixed default and TX")};
    return names;
}

} // namespace sig
