// uvccap-make-samples <output dir>
//
// Writes sample firmware and EDID files for trying UVC Capture against the
// simulated device (see tools/README.md): external MCU images of both
// families, capture chip images of both models in the simulator's format,
// EDID files of 256, 384 and 512 bytes, and an HDCP key file.
#include "simulator/images.h"
#include "tools/program_line.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sim::images::Bytes;

// Replaces an older file of the same name. A false return has already been reported on stderr, so
// the caller only has to remember it.
bool writeFile(const fs::path &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test flushes the buffered bytes, so an error that shows up only then,
    // such as a full disk, still counts as a failed write.
    out.close();
    if (!out) {
        std::fprintf(stderr, "uvccap-make-samples: cannot write %s\n", path.string().c_str());
        return false;
    }
    std::printf("%-32s %7zu bytes\n", path.filename().string().c_str(), bytes.size());
    return true;
}

struct McuSample {
    const char *name;
    std::uint8_t family;
    std::uint8_t version; // major in the upper 4 bits, minor in the lower 4
    std::size_t size;
};

// The version byte has to agree with the file name by hand: 0x13 splits into 1 and 3, hence v1.3.
const McuSample kMcuSamples[] = {
    {"mcu_32_v1.3.bin", 0x32, 0x13, 64 * 1024},
    {"mcu_32_v2.0.bin", 0x32, 0x20, 64 * 1024},
    {"mcu_76_v1.3.bin", 0x76, 0x13, 16 * 1024},
    {"mcu_76_v2.0.bin", 0x76, 0x20, 16 * 1024},
};

struct CaptureSample {
    const char *name;
    const char *model;
    const char *version;
};

const CaptureSample kCaptureSamples[] = {
    {"capture_LX-40_V1.03.0001.img", "LX-40", "V1.03.0001"},
    {"capture_LX-20A_V2.02.0001.img", "LX-20A", "V2.02.0001"},
};

constexpr std::size_t kCaptureFiller = 256 * 1024;

const char *const kUsage =
    "usage: uvccap-make-samples [--] OUTPUT-DIR\n"
    "Writes sample files for trying UVC Capture against the simulated device into\n"
    "OUTPUT-DIR (made when missing): external MCU images of both families, capture\n"
    "chip images of both models, EDID files of 256, 384 and 512 bytes and an HDCP key.\n"
    "A folder whose name starts with '-' is given after \"--\".\n";

} // namespace

int main(int argc, char **argv)
{
    const program_line::Line line = program_line::read(argc, argv, "uvccap-make-samples", kUsage, {}, 1, 1);
    if (line.done())
        return line.exitCode;
    const fs::path dir(line.words[0]);
    std::error_code error;
    fs::create_directories(dir, error);
    // An existing folder is no error for create_directories, so its return value is not used; the
    // outcome is judged by the error code and by what now stands at the path.
    if (error || !fs::is_directory(dir)) {
        std::fprintf(stderr, "uvccap-make-samples: cannot create %s\n", dir.string().c_str());
        return 1;
    }
    bool ok = true;
    // writeFile stands left of && so that it runs even when ok is already false: one failed file
    // does not keep the others from being written.
    for (const McuSample &s : kMcuSamples)
        ok = writeFile(dir / s.name, sim::images::makeMcuImage(s.family, s.version, s.size)) && ok;
    for (const CaptureSample &s : kCaptureSamples)
        ok = writeFile(dir / s.name, sim::images::makeCaptureImage(s.model, s.version, kCaptureFiller)) && ok;
    const int edidBlocks[] = {2, 3, 4};
    for (int i = 0; i < 3; ++i) {
        // The name comes from the finished size: 2 blocks of 128 bytes give edid_256.bin.
        const Bytes edid = sim::images::makeEdid(50 + i, edidBlocks[i]);
        ok = writeFile(dir / ("edid_" + std::to_string(edid.size()) + ".bin"), edid) && ok;
    }
    Bytes key(308);
    // A fixed pattern, so each run writes the same key. The cast keeps the low byte: i = 37 gives
    // 259 ^ 0xC3 = 0x1C0, stored as 0xC0.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0xC3 ^ (i * 7));
    ok = writeFile(dir / "hdcp_key.bin", key) && ok;
    return ok ? 0 : 1;
}
