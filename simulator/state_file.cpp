/*
 * Keeps a simulated unit's state on disk in a form several processes can share. A whole state goes
 * to a temporary file that is renamed over the old one, small flash writes are appended to a
 * journal beside it, and a third file carries an flock and a mapped counter. The functions here do
 * not take the lock themselves: the caller holds FileLock around its reads, writes and bump(). The
 * journal's header names the CRC-32 of the body it extends, which is how readJournal tells whether
 * the records belong to the state just read.
 */
#include "simulator/state_file.h"

#include "simulator/state_format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace state {

namespace {

constexpr const char *kFileName = "uvccap/simulated-device.state";

// An unset variable and an empty one both give an empty string, so callers test for empty alone.
std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string errnoText(const std::string &what, int error) { return what + ": " + std::strerror(error); }

// Works on the text alone: "a/b" gives "a", "/a" gives "/" and a bare name gives ".", so the
// result is never empty.
std::string parentOf(const std::string &path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p.
bool makeFolders(const std::string &folder, std::string *why)
{
    struct stat st;
    // stat follows links, so a link to a folder counts as a folder.
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        *why = folder + " is not a folder";
        return false;
    }
    // The recursion ends at a folder that exists, or where parentOf returns its own argument, as
    // it does for "/" and ".".
    const std::string parent = parentOf(folder);
    if (parent != folder && !makeFolders(parent, why))
        return false;
    // EEXIST is accepted because another process may make the same folder between the stat above
    // and this call.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = errnoText("cannot create folder " + folder, errno);
        return false;
    }
    return true;
}

bool writeAll(int fd, const std::uint8_t *data, std::size_t size)
{
    // write may take fewer bytes than it was given, so the loop goes on from where it stopped. A
    // size of 0 succeeds without a call.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string resolvePath()
{
    const std::string chosen = env("UVCCAP_SIM_STATE");
    if (!chosen.empty())
        return chosen;
    const std::string xdg = env("XDG_STATE_HOME");
    if (!xdg.empty() && xdg[0] == '/')
        return xdg + "/" + kFileName;
    std::string home = env("HOME");
    if (home.empty()) {
        // pw_dir is tested because a std::string cannot be built from a null pointer.
        if (const passwd *pw = ::getpwuid(::getuid()))
            home = pw->pw_dir ? pw->pw_dir : "";
    }
    if (home.empty())
        return {};
    return home + "/.local/state/" + kFileName;
}

ReadResult readFile(const std::string &path, std::size_t maxBytes, Bytes *bytes, std::string *why)
{
    // The type is known only after the open, so O_NOCTTY keeps a terminal there from becoming the
    // controlling one. The fstat below looks at the descriptor, so the file checked is the file
    // read even if the name is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // ENOENT also covers a missing folder on the way. `why` is left untouched for this result.
        if (errno == ENOENT)
            return ReadResult::Missing;
        *why = errnoText("cannot open it", errno);
        return ReadResult::Failed;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "not a regular file";
        return ReadResult::Failed;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        *why = "larger than " + std::to_string(maxBytes) + " bytes";
        return ReadResult::TooLarge;
    }
    // One byte more than the bound, to see a file that grew since fstat.
    bytes->assign(maxBytes + 1, 0);
    std::size_t total = 0;
    while (total < bytes->size()) {
        const ssize_t n = ::read(fd, bytes->data() + total, bytes->size() - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            *why = errnoText("cannot read it", error);
            return ReadResult::Failed;
        }
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // With a bound of 100 the buffer has 101 bytes, and a total of 101 proves the file too large.
    // On this return and after a read error `bytes` still has its full buffer size, so its content
    // counts only with ReadResult::Read.
    if (total > maxBytes) {
        *why = "larger than " + std::to_string(maxBytes) + " bytes";
        return ReadResult::TooLarge;
    }
    bytes->resize(total);
    return ReadResult::Read;
}

bool writeFile(const std::string &path, const Bytes &bytes, std::string *why)
{
    // A FIFO or a device there is someone's: the rename would replace it
    // (and leave a FIFO's reader waiting for ever).
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *why = "not a regular file; left as it is";
        return false;
    }
    const std::string folder = parentOf(path);
    if (!makeFolders(folder, why))
        return false;
    // A new file of a name nobody could plant (O_EXCL: a link there is never
    // followed), made 0600: the state holds the HDCP key.
    std::string temporary = path + ".tmp.XXXXXX";
    // mkostemp replaces the X's in place, so `temporary` holds the real name from here on. It lies
    // beside the target because rename cannot cross file systems.
    const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        *why = errnoText("cannot create " + temporary, errno);
        return false;
    }
    // The fsync comes before the rename: without it a system crash could leave the new name on a
    // file whose bytes never reached the disk.
    if (!writeAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        *why = errnoText("cannot write " + temporary, error);
        return false;
    }
    // Some file systems report a failed write only at close, so this result decides whether the
    // rename may go ahead.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        *why = errnoText("cannot write " + temporary, error);
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        *why = errnoText("cannot rename " + temporary + " to " + path, error);
        return false;
    }
    // The folder is not synced: after a system crash the file may hold the
    // state before, but always a whole one, and a sync per write would cost
    // a third more time.
    return true;
}

bool stampOf(const std::string &path, FileStamp *stamp)
{
    *stamp = FileStamp{};
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // An inode number can be used again once the old file is gone, so the size and the change time
    // are compared as well.
    stamp->device = static_cast<std::uint64_t>(st.st_dev);
    stamp->inode = static_cast<std::uint64_t>(st.st_ino);
    stamp->size = static_cast<std::uint64_t>(st.st_size);
    stamp->changedSeconds = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    stamp->changedNanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    return true;
}

// ---- The lock --------------------------------------------------------------------

FileLock::~FileLock() { close(); }

// Can be called in any state and more than once, since each member goes back to its unopened
// value. Closing the descriptor also gives up a held flock; the mapping would outlive the
// descriptor, so it is removed separately.
void FileLock::close()
{
    if (m_count)
        ::munmap(m_count, sizeof *m_count);
    m_count = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_locked = false;
}

bool FileLock::open(const std::string &statePath, std::string *why)
{
    // A lock already open stays on its first file whatever `statePath` says; close() comes first
    // when switching to another.
    if (m_fd >= 0)
        return true;
    if (!makeFolders(parentOf(statePath), why))
        return false;
    // An flock belongs to the opened inode, and each whole write puts a new inode at the state
    // file's name. The lock therefore needs a file of its own, which is not renamed.
    const std::string path = statePath + ".lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (m_fd < 0) {
        *why = errnoText("cannot open " + path, errno);
        return false;
    }
    struct stat st;
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        *why = path + " is not a regular file";
        return false;
    }
    // Grown to the count's 8 bytes (never shrunk: another process may have
    // counted already), so the mapping never reaches past the file's end.
    if (st.st_size < static_cast<off_t>(sizeof *m_count) && ::ftruncate(m_fd, sizeof *m_count) != 0) {
        *why = errnoText("cannot write " + path, errno);
        // The message is built before close(), which may change errno.
        close();
        return false;
    }
    // MAP_SHARED makes a bump visible to the other processes that map the file. The bytes
    // ftruncate adds read as zero, so a new file starts counting at 0.
    void *map = ::mmap(nullptr, sizeof *m_count, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (map == MAP_FAILED) {
        *why = errnoText("cannot map " + path, errno);
        close();
        return false;
    }
    m_count = static_cast<std::uint64_t *>(map);
    return true;
}

// Locks do not nest: a second lock() on a held lock succeeds at once, and a single unlock()
// releases it.
bool FileLock::lock()
{
    if (m_fd < 0)
        return false;
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    m_locked = true;
    return true;
}

void FileLock::unlock()
{
    if (m_fd >= 0 && m_locked)
        ::flock(m_fd, LOCK_UN);
    m_locked = false;
}

// The acquire load pairs with the release store in bump(). Without a mapping the result is 0, the
// same as for a new lock file.
std::uint64_t FileLock::generation() const
{
    return m_count ? __atomic_load_n(m_count, __ATOMIC_ACQUIRE) : 0;
}

std::uint64_t FileLock::bump()
{
    if (!m_count)
        return 0;
    // The load and the store are two steps, so the count is right only under the lock: two
    // processes that both read 7 would both store 8, and one change would go unseen.
    const std::uint64_t g = generation() + 1;
    __atomic_store_n(m_count, g, __ATOMIC_RELEASE);
    return g;
}

// ---- The journal -------------------------------------------------------------------
//
//   UVCCAP-SIM-JOURNAL 1 <CRC-32 of the state file's body, 8 hex digits>\n
//   then records: offset (4 bytes LE), length (2 bytes LE), the bytes, and
//   the CRC-32 of those three (4 bytes LE).

namespace {

constexpr const char *kJournalMagic = "UVCCAP-SIM-JOURNAL 1 ";
// The magic with its trailing space, 8 hex digits and the line feed: 30 bytes. append compares
// exactly this many, so a new magic of another length changes the 21 too.
constexpr std::size_t kJournalHeader = 21 + 8 + 1;
constexpr std::size_t kMaxJournalBytes = 8 * 1024 * 1024;
// readJournal stops at a longer record, and at an empty one, so each FlashWrite given to append
// holds 1 to 4096 bytes.
constexpr std::size_t kMaxJournalRecord = 4096;

std::string journalHeader(std::uint32_t baseCrc)
{
    char hex[16];
    // Padded to 8 digits to keep the header's length fixed: 0x1a2b becomes "00001a2b".
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(baseCrc));
    return std::string(kJournalMagic) + hex + "\n";
}

// Lowest byte first: 0x1234 in 2 bytes is 34 12. Bits above the given width are dropped.
void putLe(Bytes &out, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t getLe(const std::uint8_t *p, int bytes)
{
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

Journal::~Journal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Journal::openFor(const std::string &statePath, std::string *why)
{
    const std::string path = statePath + ".journal";
    // A failed open leaves m_fd negative with m_path already set, so both are tested and the next
    // call tries again.
    if (m_fd >= 0 && m_path == path)
        return true;
    if (m_fd >= 0)
        ::close(m_fd);
    m_path = path;
    // With O_APPEND each write lands at the current end, including after another process has
    // appended or the file was emptied.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (m_fd < 0) {
        *why = errnoText("cannot open " + path, errno);
        return false;
    }
    return true;
}

bool Journal::append(const std::string &statePath, std::uint32_t baseCrc, const std::vector<FlashWrite> &writes,
                     bool known, std::string *why)
{
    if (!openFor(statePath, why))
        return false;
    const std::string header = journalHeader(baseCrc);
    Bytes out;
    if (!known) {
        char found[kJournalHeader] = {};
        const ssize_t n = ::pread(m_fd, found, sizeof found, 0);
        // An empty or short journal fails the length test and gets a new header. That header goes
        // into the same buffer as the records, so both reach the file together.
        if (n != static_cast<ssize_t>(sizeof found) || header.compare(0, header.size(), found, sizeof found) != 0) {
            // Another body's journal (or none): its writes are in no state now.
            if (::ftruncate(m_fd, 0) != 0) {
                *why = errnoText("cannot empty " + m_path, errno);
                return false;
            }
            out.insert(out.end(), header.begin(), header.end());
        }
    }
    for (const FlashWrite &w : writes) {
        // The CRC covers this record alone, so its start is kept: a header or earlier records may
        // precede it. A write of 64 bytes takes 4 + 2 + 64 + 4 = 74.
        const std::size_t start = out.size();
        putLe(out, w.offset, 4);
        putLe(out, static_cast<std::uint32_t>(w.bytes.size()), 2);
        out.insert(out.end(), w.bytes.begin(), w.bytes.end());
        putLe(out, crc32(out.data() + start, out.size() - start), 4);
    }
    // One write: a kill cannot tear it, and a full disk tears at most the
    // last record, which the reader leaves out.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t w = ::write(m_fd, out.data() + done, out.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            *why = errnoText("cannot write " + m_path, errno);
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

void Journal::reset(const std::string &statePath)
{
    // Opened again by its name after each whole write, so a journal someone
    // removed and made anew is the one written.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_path = statePath + ".journal";
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return; // none: nothing to empty
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
        // A stale journal names another body's CRC: no reader applies it.
    }
    ::close(fd);
}

std::vector<FlashWrite> readJournal(const std::string &statePath, std::uint32_t baseCrc)
{
    std::vector<FlashWrite> writes;
    Bytes bytes;
    std::string why;
    // A missing, oversized or unreadable journal counts as no writes, and the reason is dropped.
    if (readFile(statePath + ".journal", kMaxJournalBytes, &bytes, &why) != ReadResult::Read)
        return writes;
    const std::string header = journalHeader(baseCrc);
    if (bytes.size() < header.size() || !std::equal(header.begin(), header.end(), bytes.begin()))
        return writes;
    std::size_t at = header.size();
    // 10 is the framing of a record: offset, length and CRC. `at` never passes the end, so the
    // subtraction cannot wrap.
    while (bytes.size() - at >= 10) {
        const std::uint8_t *p = bytes.data() + at;
        const std::uint32_t offset = getLe(p, 4);
        const std::size_t length = getLe(p + 4, 2);
        // The length is checked against the bytes left before the CRC is computed over it, or a
        // torn record would be read past the buffer.
        if (length == 0 || length > kMaxJournalRecord || bytes.size() - at < 10 + length)
            break;
        // After a bad record the next boundary is unknown, so reading stops here and the records
        // before it are kept.
        if (crc32(p, 6 + length) != getLe(p + 6 + length, 4))
            break;
        writes.push_back(FlashWrite{offset, Bytes(p + 6, p + 6 + length)});
        at += 10 + length;
    }
    return writes;
}

bool moveAside(const std::string &path, std::string *why)
{
    const std::string aside = path + ".bad";
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        *why = errnoText("cannot rename it to " + aside, errno);
        return false;
    }
    return true;
}

} // namespace state
} // namespace sim
