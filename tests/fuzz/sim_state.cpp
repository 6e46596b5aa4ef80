// The simulated device's state file reader on any bytes. The first byte
// chooses what the rest is: a whole file as it lies on disk (even), or a body
// that gets a correct header first (odd), so that mutations reach the records
// past the checksum. A state that decodes must encode to a file that decodes
// to the same state.
#include "fuzz_support.h"

#include "simulator/state_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool bodyOnly = (data[0] & 1) != 0;
    sim::Bytes file;
    if (bodyOnly)
        file = sim::state::withHeader(sim::Bytes(data + 1, data + size));
    else
        file.assign(data + 1, data + size);

    sim::SavedState state;
    std::string why;
    if (!sim::state::decode(file.data(), file.size(), &state, &why)) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    FUZZ_CHECK(file.size() <= sim::state::kMaxStateFileBytes);

    const sim::Bytes body = sim::state::encodeBody(state);
    const sim::Bytes written = sim::state::withHeader(body);
    sim::SavedState again;
    if (!sim::state::decode(written.data(), written.size(), &again, &why)) {
        std::fprintf(stderr, "a decoded state, written again, does not decode: %s\n", why.c_str());
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(sim::state::encodeBody(again) == body);
    return 0;
}
