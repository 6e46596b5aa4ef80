// Fixtures of the suites that read and write real files: a file's bytes
// (read, or written with its folder), a sparse file too large to hold in
// memory, a file that fails to read after a good open, and a folder that
// refuses new files.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

#include <unistd.h>

// What the file holds, or a marker no real table equals when it cannot be read.
inline QByteArray contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<cannot be read>");
    return file.readAll();
}

// `bytes` written to `path` (replacing the file, or added to it with
// QIODevice::Append), its folder made first when it is not there.
inline bool putFile(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::Truncate)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | mode) && file.write(bytes) == bytes.size();
}

// 2 GiB + 1: more than a QByteArray can hold.
inline constexpr qint64 kSparseSize = (qint64(2) << 30) + 1;

// A file of kSparseSize that takes no disk space: `head`, then a hole.
inline bool makeSparseFile(const QString &path, const QByteArray &head)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(head) == head.size() && file.resize(kSparseSize);
}

// /proc/self/mem opens read-only and refuses a read at offset 0 on Linux: a
// read error after a good open. Empty when this system does not behave so.
inline QString unreadableFile()
{
    const QString path = QStringLiteral("/proc/self/mem");
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QString();
    char byte;
    return probe.read(&byte, 1) < 0 ? path : QString();
}

// A folder that refuses new files while the files in it stay writable. An
// ordinary user gets it from the folder's permissions; root passes those, so
// for root the folder is made immutable.
class SealedFolder {
public:
    explicit SealedFolder(const QString &path) : m_path(path) {}
    ~SealedFolder() { unseal(); }
    SealedFolder(const SealedFolder &) = delete;
    SealedFolder &operator=(const SealedFolder &) = delete;

    // False when this system cannot make the folder refuse a new file.
    bool seal()
    {
        if (::geteuid() == 0) {
            QProcess chattr;
            chattr.setProcessChannelMode(QProcess::ForwardedChannels);
            chattr.start(QStringLiteral("chattr"), {QStringLiteral("+i"), m_path});
            m_immutable = chattr.waitForFinished(30000) && chattr.exitStatus() == QProcess::NormalExit &&
                          chattr.exitCode() == 0;
        } else {
            m_readOnly = QFile::setPermissions(m_path, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                           QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        }
        QFile probe(QDir(m_path).filePath(QStringLiteral("probe")));
        if (probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            return false;
        }
        return m_immutable || m_readOnly;
    }

    void unseal()
    {
        if (m_immutable)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), m_path});
        if (m_readOnly)
            QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_immutable = m_readOnly = false;
    }

private:
    QString m_path;
    bool m_immutable = false;
    bool m_readOnly = false;
};
