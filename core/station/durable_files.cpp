/*
 * Makes writes and renames outlast a power cut by syncing in two stages: the file's bytes first,
 * then the folder that holds its name. The whole-file write and the append go through both
 * helpers, the move through the folder sync alone. A failed sync is reported as a failed call,
 * even though the new content or name may already be visible.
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
#include <unistd.h>
#endif

namespace station {

bool syncFile(QFileDevice &file)
{
    // Qt's own buffer goes to the system first; a sync of the handle would miss bytes still held
    // there.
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
    // The sync comes before the commit, so the rename cannot put the name on bytes that are not
    // yet on the disk.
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

bool appendDurably(const QString &path, const QByteArray &bytes, QString *why)
{
    QFile file(path);
    const bool existed = file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(bytes) != bytes.size() || !syncFile(file)) {
        *why = file.errorString();
        return false;
    }
    // Appending to an existing file adds no folder entry, so the file's own sync is enough.
    if (!existed && !syncFolder(QFileInfo(path).absolutePath())) {
        *why = QStringLiteral("its folder cannot be synced");
        return false;
    }
    return true;
}

bool moveDurably(const QString &from, const QString &to)
{
    if (!QFile::rename(from, to))
        return false;
    const QString toFolder = QFileInfo(to).absolutePath();
    const QString fromFolder = QFileInfo(from).absolutePath();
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
