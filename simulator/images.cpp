#include "simulator/images.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace images {

namespace {

constexpr std::size_t kBlock = 128;

// A detailed timing: pixel clock in 10 kHz units, active/blanking/sync in
// pixels or lines, and the sync polarities. Each is the standard timing of its
// format (CTA, DMT or CVT reduced blanking), polarities included, so a reader
// that knows the format finds the same timing.
struct Timing {
    int pclk10k, hActive, hBlank, vActive, vBlank, hSyncOffset, hSyncWidth, vSyncOffset, vSyncWidth;
    bool hSyncPositive, vSyncPositive;
};

const Timing kTimings[] = {
    {14850, 1920, 280, 1080, 45, 88, 44, 4, 5, true, true},    // 1920x1080 @ 60
    {7425, 1280, 370, 720, 30, 110, 40, 5, 5, true, true},     // 1280x720 @ 60
    {14850, 1920, 720, 1080, 45, 528, 44, 4, 5, true, true},   // 1920x1080 @ 50
    {29700, 3840, 560, 2160, 90, 176, 88, 8, 10, true, true},  // 3840x2160 @ 30
    {24150, 2560, 160, 1440, 41, 48, 32, 3, 5, true, false},   // 2560x1440 @ 60 (reduced blanking)
    {7425, 1920, 280, 1080, 45, 88, 44, 4, 5, true, true},     // 1920x1080 @ 30
    {10800, 1280, 408, 1024, 42, 48, 112, 1, 3, true, true},   // 1280x1024 @ 60
    {10650, 1440, 464, 900, 34, 80, 152, 3, 6, false, true},   // 1440x900 @ 60
};

void putTiming(std::uint8_t *d, const Timing &t)
{
    d[0] = static_cast<std::uint8_t>(t.pclk10k & 0xFF);
    d[1] = static_cast<std::uint8_t>(t.pclk10k >> 8);
    d[2] = static_cast<std::uint8_t>(t.hActive & 0xFF);
    d[3] = static_cast<std::uint8_t>(t.hBlank & 0xFF);
    d[4] = static_cast<std::uint8_t>(((t.hActive >> 8) << 4) | (t.hBlank >> 8));
    d[5] = static_cast<std::uint8_t>(t.vActive & 0xFF);
    d[6] = static_cast<std::uint8_t>(t.vBlank & 0xFF);
    d[7] = static_cast<std::uint8_t>(((t.vActive >> 8) << 4) | (t.vBlank >> 8));
    d[8] = static_cast<std::uint8_t>(t.hSyncOffset & 0xFF);
    d[9] = static_cast<std::uint8_t>(t.hSyncWidth & 0xFF);
    d[10] = static_cast<std::uint8_t>(((t.vSyncOffset & 0x0F) << 4) | (t.vSyncWidth & 0x0F));
    d[11] = static_cast<std::uint8_t>((((t.hSyncOffset >> 8) & 3) << 6) | (((t.hSyncWidth >> 8) & 3) << 4) |
                                      (((t.vSyncOffset >> 4) & 3) << 2) | ((t.vSyncWidth >> 4) & 3));
    // 531 x 298 mm image size, no border, digital separate sync.
    d[12] = 0x13;
    d[13] = 0x2A;
    d[14] = 0x21;
    d[15] = 0;
    d[16] = 0;
    d[17] = static_cast<std::uint8_t>(0x18 | (t.vSyncPositive ? 0x04 : 0) | (t.hSyncPositive ? 0x02 : 0));
}

void putTextDescriptor(std::uint8_t *d, std::uint8_t tag, const std::string &text)
{
    // A zero pixel clock in the first two bytes is what tells a reader that this slot holds a
    // tagged descriptor and not a timing.
    d[0] = d[1] = d[2] = 0;
    d[3] = tag;
    d[4] = 0;
    std::size_t n = std::min<std::size_t>(text.size(), 13);
    std::memcpy(d + 5, text.data(), n);
    // Text shorter than 13 characters ends in a line feed and is padded with spaces; text of
    // exactly 13 has no terminator, and longer text is cut. "SIM EDID 7" has 10 characters, so the
    // line feed lands in d[15] and spaces in d[16] and d[17].
    if (n < 13) {
        d[5 + n] = 0x0A;
        for (std::size_t i = n + 1; i < 13; ++i)
            d[5 + i] = 0x20;
    }
}

// Sets the last byte so that all 128 sum to 0 modulo 256, as edidValid expects. It must run last,
// since a later change to any byte breaks the sum. A sum ending in 0x34 gives 0xCC; one ending in
// 0x00 gives 256, which the mask turns into 0.
void seal(std::uint8_t *block)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < kBlock; ++i)
        sum += block[i];
    block[kBlock - 1] = static_cast<std::uint8_t>((256 - (sum & 0xFF)) & 0xFF);
}

void baseBlock(std::uint8_t *b, int variant, int extensions)
{
    static const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(b, header, 8);
    b[8] = 0x2E; // manufacturer "KRM", compressed ASCII, big-endian
    b[9] = 0x4D;
    const unsigned product = 0x4000u + static_cast<unsigned>(variant);
    b[10] = static_cast<std::uint8_t>(product & 0xFF);
    b[11] = static_cast<std::uint8_t>(product >> 8);
    // The numeric serial (bytes 12-15) stays 0: the serial is given once, as
    // the text descriptor below.
    const std::uint32_t serial = 0x00010000u + static_cast<std::uint32_t>(variant) * 0x1111u;
    b[16] = static_cast<std::uint8_t>(1 + variant % 52); // week
    b[17] = 33;                                         // 2023
    b[18] = 1;                                          // EDID 1.3
    b[19] = 3;
    b[20] = 0x80; // digital input
    b[21] = 53;   // 53 x 30 cm
    b[22] = 30;
    b[23] = 120; // gamma 2.2
    // RGB colour, sRGB the default colour space (the chromaticities below are
    // sRGB's), preferred timing in the first descriptor.
    b[24] = 0x0E;
    static const std::uint8_t chroma[10] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
    std::memcpy(b + 25, chroma, 10);
    b[35] = 0x21; // established timings: 640x480@60, 800x600@60, 1024x768@60
    b[36] = 0x08;
    b[37] = 0x00;
    // Standard timings: 1280x720@60, 1920x1080@60, 1280x1024@60, then unused.
    static const std::uint8_t standard[16] = {0x81, 0xC0, 0xD1, 0xC0, 0x81, 0x80, 0x01, 0x01,
                                              0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    std::memcpy(b + 38, standard, 16);
    putTiming(b + 54, kTimings[variant % 8]);
    // Range limits: 24-75 Hz, 15-140 kHz, 300 MHz, no secondary timing formula.
    static const std::uint8_t range[18] = {0x00, 0x00, 0x00, 0xFD, 0x00, 0x18, 0x4B, 0x0F, 0x8C,
                                           0x1E, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
    std::memcpy(b + 72, range, 18);
    char name[16];
    std::snprintf(name, sizeof name, "SIM EDID %d", variant);
    putTextDescriptor(b + 90, 0xFC, name);
    char serialText[16];
    std::snprintf(serialText, sizeof serialText, "SN%08X", static_cast<unsigned>(serial));
    putTextDescriptor(b + 108, 0xFF, serialText);
    b[126] = static_cast<std::uint8_t>(extensions);
    seal(b);
}

// A CTA-861 extension block. The first holds the video, audio, speaker,
// HDMI, video capability and video format preference data blocks, a later one
// a video data block of other formats; then one or two detailed timings.
// The first needs nothing from a later one: EDID mode 3 puts it after the
// base block of another table.
void ctaBlock(std::uint8_t *b, int variant, int index)
{
    b[0] = 0x02; // CTA-861 tag
    b[1] = 0x03; // revision 3
    // IT formats underscanned, basic audio, YCbCr 4:4:4 and 4:2:2, one native DTD.
    b[3] = 0x80 | 0x40 | 0x20 | 0x10 | 0x01;
    std::size_t p = 4;
    auto put = [&](std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t v : bytes)
            b[p++] = v;
    };
    // A data block's first byte: its tag in the upper 3 bits, its length in the lower 5.
    if (index == 0) {
        // Video (tag 2): VIC 16 (1080p60), 4, 31, 19, 3, 2.
        put({0x46, 0x10, 0x04, 0x1F, 0x13, 0x03, 0x02});
        // Audio: LPCM, 2 channels, 32/44.1/48 kHz, 16/20/24 bit.
        put({0x23, 0x09, 0x07, 0x07});
        // Speaker allocation: front left/right.
        put({0x83, 0x01, 0x00, 0x00});
        // HDMI vendor-specific block, physical address 1.0.0.0.
        put({0x65, 0x03, 0x0C, 0x00, 0x10, 0x00});
        // Video capability (extended tag 0): YCbCr and RGB quantization range
        // selectable, IT and CE formats always underscanned. One in a table.
        put({0xE2, 0x00, 0xCA});
        // Video format preference (extended tag 13): the first DTD, the base
        // block's preferred timing, so no VIC above outranks it.
        put({0xE2, 0x0D, 0x81});
    } else {
        // Video: VIC 95 (2160p30), 34 (1080p30), 5 (1080i60).
        put({0x43, 0x5F, 0x22, 0x05});
    }
    b[2] = static_cast<std::uint8_t>(p);
    putTiming(b + p, kTimings[(variant + 1 + index) % 8]);
    p += 18;
    if (index == 0) {
        putTiming(b + p, kTimings[(variant + 2) % 8]);
        p += 18;
    }
    seal(b);
}

// A block map (tag 0xF0) in block 1: an EDID 1.3 table of more than two
// blocks needs one. It names the tag of each block after it.
void blockMap(std::uint8_t *b, int mappedBlocks)
{
    b[0] = 0xF0;
    for (int i = 0; i < mappedBlocks; ++i)
        b[1 + i] = 0x02; // CTA-861
    seal(b);
}

// xorshift32: deterministic filler.
struct Rng {
    std::uint32_t state;
    // A zero state would stay zero through every shift and xor, so a zero seed is replaced.
    explicit Rng(std::uint32_t seed) : state(seed ? seed : 0x9E3779B9u) {}
    std::uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

void putLe32(std::uint8_t *d, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        d[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

Bytes makeEdid(int variant, int blocks)
{
    blocks = std::clamp(blocks, 1, 4);
    variant &= 0xFF;
    Bytes edid(kBlock * static_cast<std::size_t>(blocks), 0);
    baseBlock(edid.data(), variant, blocks - 1);
    const int firstCta = blocks > 2 ? 2 : 1;
    if (firstCta == 2)
        blockMap(edid.data() + kBlock, blocks - 2);
    for (int i = firstCta; i < blocks; ++i)
        ctaBlock(edid.data() + kBlock * static_cast<std::size_t>(i), variant, i - firstCta);
    return edid;
}

bool edidValid(const std::uint8_t *data, std::size_t size)
{
    static const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (!data || size < kBlock || size % kBlock != 0)
        return false;
    if (std::memcmp(data, header, 8) != 0)
        return false;
    const std::size_t blocks = size / kBlock;
    // Blocks beyond the declared count are accepted and not summed: 512 bytes with a count of 1
    // have only their first two blocks checked.
    if (static_cast<std::size_t>(data[126]) + 1 > blocks)
        return false;
    for (std::size_t b = 0; b <= data[126]; ++b) {
        unsigned sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i)
            sum += data[b * kBlock + i];
        if ((sum & 0xFF) != 0)
            return false;
    }
    return true;
}

// Looks through the four descriptor slots at 54, 72, 90 and 108 and returns the text of the first
// name descriptor, up to the line feed or 13 characters. It checks neither header nor checksums,
// so use edidValid first where that matters.
std::string edidMonitorName(const std::uint8_t *data, std::size_t size)
{
    if (!data || size < kBlock)
        return {};
    for (std::size_t off = 54; off + 18 <= 126; off += 18) {
        const std::uint8_t *d = data + off;
        if (d[0] == 0 && d[1] == 0 && d[3] == 0xFC) {
            std::string name;
            for (int i = 5; i < 18 && d[i] != 0x0A; ++i)
                name.push_back(static_cast<char>(d[i]));
            return name;
        }
    }
    return {};
}

Bytes makeMcuImage(std::uint8_t family, std::uint8_t versionByte, std::size_t size)
{
    Bytes image(size, 0);
    const std::uint32_t start = family == 0x76 ? 0x00000000u : 0x08005000u;
    // Family and version both enter the seed, so images of two versions differ in their filler
    // too, not just in the version byte.
    Rng rng(0xC0DE0000u ^ (static_cast<std::uint32_t>(family) << 8) ^ versionByte);
    for (std::size_t i = 0; i < size; i += 4) {
        const std::uint32_t word = rng.next();
        // The inner bound cuts the last word short when size is not a multiple of 4.
        for (std::size_t k = 0; k < 4 && i + k < size; ++k)
            image[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    // A vector-table-like head: initial stack pointer, then handler addresses
    // inside the image (odd: Thumb), the version word at 0x1C.
    std::uint8_t head[0x40];
    putLe32(head, 0x20004000u);
    for (std::size_t v = 1; v < 16; ++v)
        putLe32(head + 4 * v, (start + 0x100u + 0x10u * static_cast<std::uint32_t>(v)) | 1u);
    // Replaces entry 7 of the table (0x1C / 4), so it must come after the loop. Once the image is
    // installed, Mcu::appRegister returns this byte as register 0x02.
    head[kMcuVersionOffset] = versionByte;
    head[kMcuVersionOffset + 1] = family;
    head[kMcuVersionOffset + 2] = 0x55;
    head[kMcuVersionOffset + 3] = 0xAA;
    // An image smaller than the head gets only the part that fits; with 0x1C bytes or fewer it
    // carries no version byte.
    std::memcpy(image.data(), head, std::min(size, sizeof head));
    return image;
}

Bytes makeCaptureImage(const std::string &model, const std::string &version, std::size_t fillerBytes)
{
    std::string header = std::string(kCaptureImageMagic) + "\nmodel=" + model + "\nversion=" + version + "\n\n";
    Bytes file(header.begin(), header.end());
    std::uint32_t seed = 2166136261u; // FNV-1a of "model/version": same bytes on every platform
    for (char c : model + "/" + version)
        seed = (seed ^ static_cast<unsigned char>(c)) * 16777619u;
    Rng rng(seed);
    file.reserve(file.size() + fillerBytes);
    for (std::size_t i = 0; i < fillerBytes; ++i)
        file.push_back(static_cast<std::uint8_t>(0x80u | (rng.next() & 0x7Fu)));
    return file;
}

// Reads the header line by line and stops at the empty line, so the filler is never looked at.
// Unknown keys and lines without '=' are skipped, a repeated key keeps its last value, and a
// missing model is accepted as empty.
bool parseCaptureImage(const Bytes &file, CaptureImageInfo *info)
{
    // The header is text lines; it ends at the first empty line.
    std::size_t pos = 0;
    auto nextLine = [&](std::string *line) {
        // Every header line feed must lie within the first 4096 bytes, which bounds the search in
        // a large file that is not an image. Running into the limit or the end of the file counts
        // as failure, even if some text was read.
        const std::size_t limit = std::min<std::size_t>(file.size(), 4096);
        std::size_t end = pos;
        while (end < limit && file[end] != '\n')
            ++end;
        if (end >= limit)
            return false;
        line->assign(file.begin() + static_cast<std::ptrdiff_t>(pos), file.begin() + static_cast<std::ptrdiff_t>(end));
        pos = end + 1;
        return true;
    };
    std::string line;
    if (!nextLine(&line) || line != kCaptureImageMagic)
        return false;
    CaptureImageInfo parsed;
    bool haveVersion = false;
    for (;;) {
        if (!nextLine(&line))
            return false;
        if (line.empty())
            break;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Only the first '=' separates, so "version=a=b" yields the value "a=b".
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "model") {
            parsed.model = value;
        } else if (key == "version") {
            parsed.version = value;
            haveVersion = true;
        }
    }
    if (!haveVersion || parsed.version.empty() || parsed.version.size() > kCaptureVersionMax)
        return false;
    for (char c : parsed.version)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    // A null info makes this a pure validity check. The result is written only after all checks
    // pass, so a failed parse leaves the caller's struct unchanged.
    if (info)
        *info = parsed;
    return true;
}

} // namespace images
} // namespace sim
