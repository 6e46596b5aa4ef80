// Fixtures of the suites that feed EDID tables as other tools print them.
#pragma once

#include <QByteArray>

inline constexpr int kEdidBlock = 128;

// Sets the last byte of every whole block so that the block sums to 0.
inline void fixChecksums(QByteArray &table)
{
    for (int start = 0; start + kEdidBlock <= table.size(); start += kEdidBlock) {
        unsigned sum = 0;
        for (int i = start; i < start + kEdidBlock - 1; ++i)
            sum += static_cast<unsigned char>(table[i]);
        table[start + kEdidBlock - 1] = char((256 - sum % 256) % 256);
    }
}

// A well-formed table of `blocks` blocks made of our own bytes: the header,
// the extension count and the checksums are right, the rest differs by
// offset and seed.
inline QByteArray edidTable(int blocks, int seed = 1)
{
    QByteArray table(blocks * kEdidBlock, '\0');
    for (int i = 0; i < table.size(); ++i)
        table[i] = char((i * 37 + seed * 11) % 256);
    const char header[8] = {0x00, char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), 0x00};
    for (int i = 0; i < 8; ++i)
        table[i] = header[i];
    table[126] = char(blocks - 1);
    fixChecksums(table);
    return table;
}

// Properties `xrandr --verbose` lists for an output between its Timestamp and
// its EDID: lines a reader of the table must pass over.
inline constexpr char kXrandrPropertiesBeforeEdid[] = "\tSubpixel:   unknown\n"
                                                       "\tGamma:      1.0:1.0:1.0\n"
                                                       "\tBrightness: 1.0\n"
                                                       "\tClones:    \n"
                                                       "\tCRTC:       0\n"
                                                       "\tCRTCs:      0 1 2\n";
