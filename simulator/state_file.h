// The state file on disk: where it is, reading it with a bound, writing it
// whole. Linux (POSIX) only; the format is state_format.h.
#pragma once

#include "simulator/sim_control.h"

#include <cstdint>
#include <string>
#include <vector>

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

// The lock every process takes around each look at or change of the unit:
// `<state file>.lock`, beside the state file. Its first 8 bytes count the
// writes of the state (file and journal), so a process sees in one read
// whether another has changed the unit since it last looked: the file's time
// stamp alone misses two writes within the clock's granularity.
class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    ~FileLock();

    // Opens (creating it and its folders) the lock file of `statePath`.
    bool open(const std::string &statePath, std::string *why);
    bool isOpen() const { return m_fd >= 0; }
    void close();
    bool lock();   // waits for other processes
    void unlock();
    // Under the lock: the count of writes, and one more. Read and written
    // through a shared mapping: a call costs no system call for them.
    std::uint64_t generation() const;
    std::uint64_t bump();

private:
    int m_fd = -1;
    bool m_locked = false;
    std::uint64_t *m_count = nullptr; // the mapped first 8 bytes
};

// Flash bytes written by the MCU's boot loader between two writes of the
// state file: appended to `<state file>.journal` as they are written, so
// that the state another process reads (or a process killed mid-update
// leaves) holds every packet the loader took, at the cost of a few bytes
// per packet rather than a whole file.
struct FlashWrite {
    std::uint32_t offset = 0; // in the application area
    Bytes bytes;
};

class Journal {
public:
    Journal() = default;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    ~Journal();

    // Appends `writes` to the journal of the state file whose body has CRC
    // `baseCrc`. `known`: this process has written or checked the journal's
    // header for that body since it was last emptied; otherwise a journal
    // that belongs to another body is started afresh.
    bool append(const std::string &statePath, std::uint32_t baseCrc, const std::vector<FlashWrite> &writes,
                bool known, std::string *why);
    // Empties the journal: called after each whole write, which holds its
    // bytes.
    void reset(const std::string &statePath);

private:
    bool openFor(const std::string &statePath, std::string *why);
    int m_fd = -1;
    std::string m_path;
};

// The journal's writes for the body with CRC `baseCrc`, in order: none when
// there is no journal or it belongs to another body; a torn last record (a
// process killed mid-append) is left out.
std::vector<FlashWrite> readJournal(const std::string &statePath, std::uint32_t baseCrc);

// Renames `path` to `path.bad` (replacing an older one). False with the
// reason on failure.
bool moveAside(const std::string &path, std::string *why);

} // namespace state
} // namespace sim
