/*
 * Finds, reads and replaces the file that keeps the simulated unit between processes, treating its
 * contents as plain bytes. resolvePath picks the path from the environment; readFile and writeFile
 * then handle whole files, so a caller gets either complete contents or a reason in `why`.
 * writeFile goes through a temporary file and a rename, so each successful write puts a new file
 * at the path, and stampOf lets a caller notice that without reading it. The functions share no
 * state and take no lock: two processes writing at once don't mix their bytes, but the later
 * rename wins.
 */
#include "simulator/state_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace state {

namespace {

constexpr const char *kFileName = "uvccap/simulated-device.state";

// An unset variable and an empty one give the same result, which is why resolvePath tests only for
// empty().
std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string errnoText(const std::string &what, int error) { return what + ": " + std::strerror(error); }

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". The parent of "/" is "/" and that of "." is
// ".", which ends the recursion in makeFolders.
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
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        *why = folder + " is not a folder";
        return false;
    }
    const std::string parent = parentOf(folder);
    if (parent != folder && !makeFolders(parent, why))
        return false;
    // EEXIST counts as success because another process may create the folder between the stat
    // above and this call.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = errnoText("cannot create folder " + folder, errno);
        return false;
    }
    return true;
}

bool writeAll(int fd, const std::uint8_t *data, std::size_t size)
{
    // write() may take fewer bytes than it was given, so the loop goes on from where the last call
    // stopped.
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
        // getpwuid returns a pointer to storage that a later call may overwrite, so the folder
        // name is copied at once.
        if (const passwd *pw = ::getpwuid(::getuid()))
            home = pw->pw_dir ? pw->pw_dir : "";
    }
    if (home.empty())
        return {};
    return home + "/.local/state/" + kFileName;
}

ReadResult readFile(const std::string &path, std::size_t maxBytes, Bytes *bytes, std::string *why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Only a missing file is Missing. A file that exists but can't be opened, say for lack of
        // permission, is Failed, so the caller can tell the two apart.
        if (errno == ENOENT)
            return ReadResult::Missing;
        *why = errnoText("cannot open it", errno);
        return ReadResult::Failed;
    }
    struct stat st;
    // fstat looks at the file already open, so the checks hold for what is read below even if the
    // path is renamed over meanwhile.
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
            // Saved first because close() may change errno.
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
    // The process ID keeps two processes from writing one temporary file.
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        *why = errnoText("cannot create " + temporary, errno);
        return false;
    }
    // The data must be on disk before the rename; otherwise a system crash could leave the new
    // name on a file with missing contents.
    if (!writeAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        *why = errnoText("cannot write " + temporary, error);
        return false;
    }
    // Some file systems report a failed write only at close(), so the old file is replaced only
    // after this has succeeded.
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
    // Inode numbers are reused after a file is deleted, so the size and the change time are
    // compared too.
    stamp->device = static_cast<std::uint64_t>(st.st_dev);
    stamp->inode = static_cast<std::uint64_t>(st.st_ino);
    stamp->size = static_cast<std::uint64_t>(st.st_size);
    stamp->changedSeconds = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    stamp->changedNanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    return true;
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
