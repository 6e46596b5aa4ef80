/*
 * Makes file changes outlast a crash by their order: bytes are synced first, then the folder entry
 * that leads to them. Whole files are replaced by rename, while appends grow a file under
 * FileLock. A false result can follow a change already made, when only the folder's sync failed,
 * so it does not mean that nothing changed.
 */
#include "core/station/durable_files.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cerrno>

namespace station {

bool syncFile(QFileDevice &file)
{
    // Qt's own buffer must reach the system first; the sync below covers only what the system
    // holds.
    if (!file.flush())
        return false;
#if defined(_WIN32)
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

bool syncFolder(const QString &folder)
{
#if defined(_WIN32)
    // NTFS journals a rename itself; a folder cannot be opened for a sync.
    Q_UNUSED(folder);
    return true;
#else
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
#endif
}

bool writeDurably(const QString &path, const QByteArray &bytes, QString *why)
{
    QSaveFile file(path);
    // The sync comes before commit() renames, so the new name cannot lead to unsynced bytes. If a
    // step before the rename fails, the old file stays.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !syncFile(file) || !file.commit()) {
        *why = file.errorString();
        return false;
    }
    if (!syncFolder(QFileInfo(path).absolutePath())) {
        *why = QStringLiteral("its folder cannot be synced");
        return false;
    }
    return true;
}

FileLock::FileLock(QFileDevice &file) : m_fd(file.handle())
{
#if defined(Q_OS_UNIX)
    while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
#endif
}

FileLock::~FileLock()
{
#if defined(Q_OS_UNIX)
    // Uses the descriptor again, so the file must outlive its lock: declare the lock after the
    // file.
    if (m_fd >= 0)
        ::flock(m_fd, LOCK_UN);
#endif
}

bool appendDurably(const QString &path, const QByteArray &bytes, QString *why)
{
    QFile file(path);
    // Asked before the open, which creates a missing file.
    const bool existed = file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *why = file.errorString();
        return false;
    }
    // Whole lines: a torn line is cut aside only under the same lock.
    const FileLock lock(file);
    if (file.write(bytes) != bytes.size() || !syncFile(file)) {
        *why = file.errorString();
        return false;
    }
    if (!existed && !syncFolder(QFileInfo(path).absolutePath())) {
        *why = QStringLiteral("its folder cannot be synced");
        return false;
    }
    return true;
}

bool moveDurably(const QString &from, const QString &to)
{
    // QFile::rename does not overwrite: an existing `to` gives false.
    if (!QFile::rename(from, to))
        return false;
    const QString toFolder = QFileInfo(to).absolutePath();
    const QString fromFolder = QFileInfo(from).absolutePath();
    // The new name is synced before the old one's removal; a move within one folder needs one
    // sync.
    return syncFolder(toFolder) && (fromFolder == toFolder || syncFolder(fromFolder));
}

QString sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace station
