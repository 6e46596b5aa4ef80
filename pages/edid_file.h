// EDID tables in files: reading one (raw bytes, or the hex dumps that EDID
// tools print), checking its structure, and writing one so that a failed
// device read never costs an earlier file.
#pragma once

#include "pages/edid.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>

#include <memory>

namespace pages {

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
// kEdidMaxBytes bytes of table, an odd number of digits, or text without any
// hex line gives !ok.
EdidFileContents parseEdidFile(const QByteArray &contents);

// Reads `path` ("-" is standard input) and parses it as above. At most a few
// KiB are read: a table file is never larger.
EdidFileContents readEdidFile(const QString &path);

// The structure of a table: an 8-byte header 00 FF FF FF FF FF FF 00, a length
// that is a whole number of 128-byte blocks, each block summing to 0 modulo
// 256, and the extension count (byte 126) matching the blocks that follow.
// Empty when the table passes, else the first reason it does not.
QString checkEdidTable(const QByteArray &table);

// The table as hex text: 16 bytes a line, lower-case, blank-separated, the
// form EDID decoders accept.
QString edidHexText(const QByteArray &table);

// Writes a table file whole or not at all. Where the folder allows a new
// file, the table goes to a temporary file that replaces the target only when
// complete. Where it does not (a writable file in a read-only folder), the
// target is opened without truncating it and rewritten only at commit, once
// the table is in hand. Either way a read that fails before commit() leaves
// an earlier file as it was.
class EdidFileWriter {
public:
    explicit EdidFileWriter(const QString &path);
    ~EdidFileWriter();

    EdidFileWriter(const EdidFileWriter &) = delete;
    EdidFileWriter &operator=(const EdidFileWriter &) = delete;

    // Whether the file can be written; nothing is changed yet.
    bool open();
    // Replaces the file's contents with `table`. False on a write error.
    bool commit(const QByteArray &table);
    // Gives up: the file stays as it was (a new file is not left behind).
    void cancel();

    QString errorString() const { return m_error; }

private:
    QString m_path;
    std::unique_ptr<QSaveFile> m_atomic;
    std::unique_ptr<QFile> m_inPlace;
    bool m_createdInPlace = false;
    QString m_error;
};

} // namespace pages
