// Fixtures of the suites that write where writing fails or is not a file: a
// small disk with no room left, a device node that refuses every write, a
// FIFO with its reader, and a terminal as a program's standard output.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

inline QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A tmpfs of a few KiB mounted on `folder` for as long as this lives. Only
// root can mount one; mount() says why not otherwise.
class SmallDisk {
public:
    explicit SmallDisk(const QString &folder) : m_folder(folder) {}
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    // Empty when mounted, else why not (for QSKIP). `options` as mount -o
    // takes them: "size=64k", "size=64k,nr_inodes=16".
    QString mount(const QByteArray &options = "size=64k")
    {
        if (::geteuid() != 0)
            return QStringLiteral("a full disk is a small tmpfs mounted by the test, which needs root");
        if (!QDir().mkpath(m_folder))
            return QStringLiteral("cannot make %1").arg(m_folder);
        if (::mount("tmpfs", QFile::encodeName(m_folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.constData()) != 0)
            return QStringLiteral("cannot mount a tmpfs on %1: %2").arg(m_folder, errnoText(errno));
        m_mounted = true;
        return QString();
    }

    // Takes every data block left with one file; true when not one byte
    // more fits in a new file.
    bool fillBlocks()
    {
        const int fd = ::open(QFile::encodeName(m_folder + QStringLiteral("/filler")).constData(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const QByteArray chunk(4096, 'f');
        while (::write(fd, chunk.constData(), size_t(chunk.size())) > 0) {
        }
        while (::write(fd, "f", 1) > 0) {
        }
        ::close(fd);
        return !fits(1);
    }

    // Takes every inode left with empty files; true when no file more can be made.
    bool fillInodes()
    {
        for (int i = 0; i < 100000; ++i) {
            const int fd = ::open(QFile::encodeName(m_folder + QStringLiteral("/inode%1").arg(i)).constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                return errno == ENOSPC;
            ::close(fd);
        }
        return false;
    }

private:
    bool fits(int bytes)
    {
        const QByteArray probe = QFile::encodeName(m_folder + QStringLiteral("/probe"));
        const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const QByteArray data(bytes, 'p');
        const bool written = ::write(fd, data.constData(), size_t(bytes)) == bytes;
        ::close(fd);
        ::unlink(probe.constData());
        return written;
    }

    QString m_folder;
    bool m_mounted = false;
};

// A character device that refuses every write for lack of room: as root a
// node of the test's own at `path` with the numbers of /dev/full, so that a
// program that wrongly replaces the node replaces nothing of the system's;
// otherwise /dev/full itself, which such a user cannot replace.
inline QString fullDevice(const QString &path)
{
    if (::geteuid() == 0 && ::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0666, makedev(1, 7)) == 0)
        return path;
    return QStringLiteral("/dev/full");
}

// The file type bits and device numbers of what is at `path`: equal before
// and after when nothing replaced it. Zeros when nothing is there.
struct NodeKind {
    unsigned type = 0;
    unsigned long long device = 0;
    bool operator==(const NodeKind &o) const { return type == o.type && device == o.device; }
};
inline NodeKind nodeKind(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {unsigned(st.st_mode & S_IFMT), static_cast<unsigned long long>(st.st_rdev)};
}

// What can be read from the non-blocking `fd` now, up to the first read that
// finds nothing.
inline QByteArray readAvailable(int fd)
{
    QByteArray bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, int(n));
    return bytes;
}

// A FIFO at `path` with its reading end open (without waiting for a writer),
// so that a writer's open does not wait either. What writers wrote is taken
// afterwards: it stays in the pipe until then.
class FifoReader {
public:
    explicit FifoReader(const QString &path)
    {
        const QByteArray name = QFile::encodeName(path);
        if (::mkfifo(name.constData(), 0644) == 0)
            m_fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~FifoReader()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FifoReader(const FifoReader &) = delete;
    FifoReader &operator=(const FifoReader &) = delete;

    bool isOpen() const { return m_fd >= 0; }

    // What is in the pipe now.
    QByteArray take() { return readAvailable(m_fd); }

private:
    int m_fd = -1;
};

// A pseudo-terminal in raw mode (what a program writes arrives unchanged):
// `path()` is its terminal end, to give a program as standard output; what
// it wrote is read from the other end afterwards.
class Terminal {
public:
    Terminal()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        const char *name = ::ptsname(m_master);
        if (!name)
            return;
        m_path = QString::fromLocal8Bit(name);
        // Held open so the output stays readable once the program has gone.
        m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios mode;
        if (m_slave < 0 || ::tcgetattr(m_slave, &mode) != 0)
            return;
        ::cfmakeraw(&mode);
        if (::tcsetattr(m_slave, TCSANOW, &mode) != 0)
            return;
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_ok = true;
    }
    ~Terminal()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    bool isOpen() const { return m_ok; }
    QString path() const { return m_path; }

    QByteArray take() { return readAvailable(m_master); }

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_path;
    bool m_ok = false;
};
