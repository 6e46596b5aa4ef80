// Fixtures of the suites that feed EDID tables as other tools print them.
#pragma once

// Properties `xrandr --verbose` lists for an output between its Timestamp and
// its EDID: lines a reader of the table must pass over.
inline constexpr char kXrandrPropertiesBeforeEdid[] = "\tSubpixel:   unknown\n"
                                                       "\tGamma:      1.0:1.0:1.0\n"
                                                       "\tBrightness: 1.0\n"
                                                       "\tClones:    \n"
                                                       "\tCRTC:       0\n"
                                                       "\tCRTCs:      0 1 2\n";
