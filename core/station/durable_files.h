// Files a station writes so that a crash or a power cut loses nothing it has
// reported: synced before they count, renames made durable by a sync of
// their folder. Shared by the engine (the record) and the folder store (the
// counter, the ledger, the key bindings).
#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

namespace station {

// Flushes the file and has the system put it on the disk.
bool syncFile(QFileDevice &file);

// Puts a folder's entries (a rename, a new file) on the disk; true where the
// system journals them itself.
bool syncFolder(const QString &folder);

// Written whole beside `path`, synced, renamed over it, the folder synced;
// `why` says what failed.
bool writeDurably(const QString &path, const QByteArray &bytes, QString *why);

// Appended and synced (the folder too when the file is new).
bool appendDurably(const QString &path, const QByteArray &bytes, QString *why);

// Renamed, then both folders synced.
bool moveDurably(const QString &from, const QString &to);

// An exclusive lock on an open file while it lives (flock), so that two
// processes appending to one file, or one cutting it, take turns.
class FileLock {
public:
    explicit FileLock(QFileDevice &file);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    int m_fd;
};

// Lower-case hex SHA-256 of the file's bytes; empty when it cannot be read.
QString sha256Of(const QString &path);

} // namespace station
