// Replays a fuzz target's corpus without libFuzzer: every regular file in the
// folders (and every file) named on the command line goes once to
// LLVMFuzzerTestOneInput, in name order. The test suite runs this in the
// normal and the sanitizer builds, so each input the fuzzer kept, crashes it
// found among them, stays checked by every build.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool readFile(const fs::path &path, std::vector<std::uint8_t> &bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS-FOLDER-OR-FILE...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path given(argv[i]);
        std::error_code error;
        if (fs::is_directory(given, error)) {
            std::vector<fs::path> files;
            for (const fs::directory_entry &entry : fs::directory_iterator(given, error)) {
                if (entry.is_regular_file(error))
                    files.push_back(entry.path());
            }
            if (error) {
                std::fprintf(stderr, "replay: cannot list %s: %s\n", argv[i], error.message().c_str());
                return 1;
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (fs::is_regular_file(given, error)) {
            inputs.push_back(given);
        } else {
            std::fprintf(stderr, "replay: %s is neither a corpus folder nor a file\n", argv[i]);
            return 1;
        }
    }
    // A replay that feeds nothing would pass while checking nothing.
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs in the corpus\n");
        return 1;
    }
    std::vector<std::uint8_t> bytes;
    for (const fs::path &path : inputs) {
        if (!readFile(path, bytes)) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.string().c_str());
            return 1;
        }
        // Named first, so a crash's report says which input it was.
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.filename().string().c_str(), bytes.size());
        // libFuzzer's data pointer is never null, even for an empty input.
        static const std::uint8_t none = 0;
        const int result = LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
        if (result != 0 && result != -1) {
            std::fprintf(stderr, "replay: %s: the target returned %d\n", path.string().c_str(), result);
            return 1;
        }
    }
    std::printf("replayed %zu inputs, no failures\n", inputs.size());
    return 0;
}
