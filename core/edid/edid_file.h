// EDID tables in files: reading one (raw bytes, or the hex dumps that EDID
// tools print), checking its structure, and writing one so that a failed
// device read never costs an earlier file.
#pragma once

#include "core/edid/edid.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>

#include <memory>

namespace edid {

struct EdidFileContents {
    bool ok = false;
    QByteArray table; // at most kEdidMaxBytes
    QString error;    // why not, when !ok
};

// The first kEdidMaxBytes bytes of the file, read as they are (the window's
// flash write: the content is not examined). A read error, or a file that
// cannot be opened, gives !ok with the reason; a longer file gives its first
// 512 bytes without being read to its end.
EdidFileContents readEdidBinary(QIODevice &file);

// A table given as a binary file or as hex text: lines of hex digits, bytes
// separated by blanks or not ("00 ff ff ..." or "00ffff..."), optionally with
// the leading lines and trailing text around them that EDID tools print (a
// line ending in ':' before, a non-hex line after). Any file that holds only
// printable text is read as hex; anything else as raw bytes. More than
// kEdidMaxBytes bytes of table, or text without any hex line, gives !ok. So
// does a text that does not parse, naming its line: a line with an odd number
// of digits, or a hex line with a typo (a line shaped like a row of bytes
// with a character that is not a hex digit: "0Z"), which would otherwise end
// the dump and give a shorter table. These are never a table to force through.
EdidFileContents parseEdidFile(const QByteArray &contents);

// Reads `path` ("-" is standard input) and parses it as above, a reason for
// !ok naming the file. At most a few KiB are read: a table file is never
// larger.
EdidFileContents readEdidFile(const QString &path);

// The structure of a table: an 8-byte header 00 FF FF FF FF FF FF 00, a length
// that is a whole number of 128-byte blocks, each block summing to 0 modulo
// 256, and the extension count (byte 126) matching the blocks that follow.
// Empty when the table passes, else the first reason it does not.
QString checkEdidTable(const QByteArray &table);

// The length the table's extension count (byte 126) says, header included
// (128 bytes a block), or 0 when `table` starts with no EDID header (an empty
// slot reads as 0xFF): how much of a read of the largest size is the table.
int edidTableLengthFromHeader(const QByteArray &table);

// `table` without the all-0xFF blocks at its end beyond those its extension
// count names: what a read of a larger size than the table pads it with.
// Anything else (no header, not whole blocks) is returned as it is.
QByteArray withoutTrailingPadding(const QByteArray &table);

// The table as hex text: 16 bytes a line, lower-case, blank-separated, the
// form EDID decoders accept.
QString edidHexText(const QByteArray &table);

// Writes a table file whole or not at all.
//
// A regular file (or a name not there yet) gets a temporary file beside it,
// written, synced and closed, that replaces the target by a rename only when
// all of that succeeded; any failure, a full disk among them, leaves an
// earlier file as it was and removes the temporary one. Only where the folder
// refuses a new file (a writable file in a read-only folder) is the target
// opened without truncating it and rewritten in place at commit, once the
// table is in hand. Something that is not a regular file (a FIFO, a character
// device) is written directly: replacing it would cost its reader, or turn a
// device node into a file. A read that fails before commit() leaves an
// earlier file as it was in every case.
class EdidFileWriter {
public:
    // A FIFO that no process reads yet: open() waits for a reader (a command
    // line), or fails at once (a window, which must not hang).
    enum class NoReader { Wait, Fail };

    explicit EdidFileWriter(const QString &path, NoReader noReader = NoReader::Wait);
    ~EdidFileWriter();

    EdidFileWriter(const EdidFileWriter &) = delete;
    EdidFileWriter &operator=(const EdidFileWriter &) = delete;

    // Whether the file can be written; nothing is changed yet.
    bool open();
    // Replaces the file's contents with `table`. False, with the system's
    // reason, when a write, sync, close or rename did not complete.
    bool commit(const QByteArray &table);
    // Gives up: the file stays as it was (a new file is not left behind).
    void cancel();

    // The system's reason for the last failure ("No space left on device").
    QString errorString() const { return m_error; }
    // Whether that failure was a lack of room (a full disk or quota) rather
    // than a path that cannot be written.
    bool outOfSpace() const { return m_outOfSpace; }

private:
    enum class Mode { Closed, Replace, InPlace, Direct };

    bool openDirect(bool fifo);

    QString m_path;
    NoReader m_noReader;
    Mode m_mode = Mode::Closed;
    QString m_error;
    bool m_outOfSpace = false;
#if defined(_WIN32)
    std::unique_ptr<QSaveFile> m_atomic;
    std::unique_ptr<QFile> m_file;
#else
    void fail(int error);

    int m_fd = -1;
    QString m_target;    // the file a symbolic link at m_path leads to
    QString m_temporary; // the new file beside it, until it is renamed
#endif
};

} // namespace edid
