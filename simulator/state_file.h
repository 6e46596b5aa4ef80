// The state file on disk: where it is, reading it with a bound, writing it
// whole. Linux (POSIX) only; the format is state_format.h.
#pragma once

#include "simulator/sim_control.h"

#include <cstdint>
#include <string>

namespace sim {
namespace state {

// UVCCAP_SIM_STATE if set and not empty; else
// $XDG_STATE_HOME/uvccap/simulated-device.state (an absolute XDG_STATE_HOME
// only, as the XDG rules ask); else $HOME/.local/state/uvccap/..., with the
// home directory of the user's account when HOME is not set. Empty when no
// home directory can be found at all.
std::string resolvePath();

enum class ReadResult {
    Read,    // `bytes` holds the whole file
    Missing,  // no file there
    TooLarge, // a regular file over the size bound (not read)
    Failed,   // there, but not a regular file, or unreadable
};

// Reads at most `maxBytes`; a larger file fails without being read whole.
// Opens without blocking, so a FIFO at the path cannot hang the caller.
ReadResult readFile(const std::string &path, std::size_t maxBytes, Bytes *bytes, std::string *why);

// Writes `bytes` as the file at `path`, whole or not at all: a temporary
// file in the same folder, written, flushed and fsync'ed, then renamed over
// the old one. Creates missing folders. On failure the
// old file is left as it was and no temporary file stays behind. Something
// other than a regular file at `path` (a FIFO, a folder) is left there: the
// write fails and says so.
bool writeFile(const std::string &path, const Bytes &bytes, std::string *why);

// Which file is at a path: a write by any process puts a new one there.
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t changedSeconds = 0, changedNanoseconds = 0;
    bool operator==(const FileStamp &o) const
    {
        return device == o.device && inode == o.inode && size == o.size && changedSeconds == o.changedSeconds &&
               changedNanoseconds == o.changedNanoseconds;
    }
};
// False (and a zero stamp) when nothing is at `path`.
bool stampOf(const std::string &path, FileStamp *stamp);

// Renames `path` to `path.bad` (replacing an older one). False with the
// reason on failure.
bool moveAside(const std::string &path, std::string *why);

} // namespace state
} // namespace sim
