/*
 * Reads EDID tables from files, checks them, prints them as hex and writes them out. readEdidFile
 * collects the bytes up to a size limit and hands them to parseEdidFile, which takes all-printable
 * contents as hex text and anything else as the table itself. Reading does not judge the table:
 * checkEdidTable is a separate call that returns an empty string when it finds nothing wrong.
 * EdidFileWriter goes from open() to commit() or cancel(), so a target that cannot be opened shows
 * before the table is in hand.
 */
#include "pages/edid_file.h"

#include <QFileInfo>
#include <QList>

#include <cstdio>

namespace pages {

namespace {

constexpr int kEdidBlockBytes = 128;
// A hex dump of 512 bytes with generous layout, and the text tools print
// around it, stays well below this.
constexpr qint64 kEdidFileReadLimit = 64 * 1024;

// Tells hex text from binary: a table with the right header starts with 0x00, which is no text
// byte, so it is not parsed as hex.
bool isTextByte(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return c == '\n' || c == '\r' || c == '\t' || (u >= 0x20 && u < 0x7F);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The line's bytes when it is made only of hex digits and blanks (a "0x"
// before a byte allowed), else false.
bool hexLine(const QByteArray &line, QByteArray &bytes, bool &oddDigits)
{
    QByteArray digits;
    for (int i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t')
            continue;
        if (c == '0' && i + 1 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
            // Skips the x too, so "0x4C" gives only the digits 4 and C.
            ++i;
            continue;
        }
        if (hexValue(c) < 0)
            return false;
        digits.append(c);
    }
    // A line of a bare "0x" has no digits and does not count as hex.
    if (digits.isEmpty())
        return false;
    oddDigits = digits.size() % 2 != 0;
    // Two digits make a byte: "4C" gives 4 * 16 + 12 = 76.
    for (int i = 0; i + 1 < digits.size(); i += 2)
        bytes.append(char(hexValue(digits[i]) * 16 + hexValue(digits[i + 1])));
    return true;
}

EdidFileContents failed(const QString &why)
{
    EdidFileContents result;
    result.error = why;
    return result;
}

EdidFileContents parseHexText(const QByteArray &text)
{
    QByteArray table;
    bool started = false;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &raw : lines) {
        // Trimming also drops the '\r' of a CRLF line end, which hexLine would refuse.
        const QByteArray line = raw.trimmed();
        QByteArray bytes;
        bool odd = false;
        if (!line.isEmpty() && hexLine(line, bytes, odd)) {
            if (odd)
                return failed(QStringLiteral("hex text has a line with an odd number of digits"));
            started = true;
            table.append(bytes);
            if (table.size() > kEdidMaxBytes)
                return failed(QStringLiteral("the table is longer than %1 bytes").arg(kEdidMaxBytes));
            continue;
        }
        // Blank lines may sit inside a dump; the first other line after the
        // hex ends it (decoders print their reading of the table there).
        if (line.isEmpty())
            continue;
        // Other text before the first hex line is passed over, so a dump may have a heading.
        if (started)
            break;
    }
    if (!started)
        return failed(QStringLiteral("the file holds neither an EDID table nor hex text of one"));
    EdidFileContents result;
    result.ok = true;
    result.table = table;
    return result;
}

} // namespace

EdidFileContents readEdidBinary(QIODevice &file)
{
    // A device that is already open is read from its current position.
    if (!file.isOpen() && !file.open(QIODevice::ReadOnly))
        return failed(file.errorString());
    // Only what goes to the slot is read: a huge file (for which readAll()
    // gives nothing) still gives its first bytes.
    QByteArray table = file.read(kEdidMaxBytes);
    auto *asFile = qobject_cast<QFileDevice *>(&file);
    // Only a QFileDevice has an error code; for other devices, a null result before the end counts
    // as the failure.
    const bool readError = asFile ? asFile->error() != QFileDevice::NoError : table.isNull() && !file.atEnd();
    if (readError)
        return failed(file.errorString());
    EdidFileContents result;
    result.ok = true;
    result.table = table;
    return result;
}

EdidFileContents parseEdidFile(const QByteArray &contents)
{
    // Empty contents are not text: they come back as an empty table with ok set, which
    // checkEdidTable then refuses.
    bool text = !contents.isEmpty();
    for (char c : contents) {
        if (!isTextByte(c)) {
            text = false;
            break;
        }
    }
    if (text)
        return parseHexText(contents);
    if (contents.size() > kEdidMaxBytes)
        return failed(QStringLiteral("the table is longer than %1 bytes").arg(kEdidMaxBytes));
    EdidFileContents result;
    result.ok = true;
    result.table = contents;
    return result;
}

EdidFileContents readEdidFile(const QString &path)
{
    QFile file;
    bool opened;
    if (path == QLatin1String("-"))
        opened = file.open(stdin, QIODevice::ReadOnly);
    else {
        file.setFileName(path);
        opened = file.open(QIODevice::ReadOnly);
    }
    if (!opened)
        return failed(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
    QByteArray contents;
    // The loop may pass the limit by one chunk, which is enough to tell that the file is too large
    // without reading the rest.
    while (contents.size() <= kEdidFileReadLimit) {
        const QByteArray chunk = file.read(4096);
        if (file.error() != QFileDevice::NoError)
            return failed(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (chunk.isEmpty())
            break;
        contents.append(chunk);
    }
    if (contents.size() > kEdidFileReadLimit)
        return failed(QStringLiteral("%1 is too large for an EDID table").arg(path));
    if (contents.isEmpty())
        return failed(QStringLiteral("%1 is empty").arg(path));
    return parseEdidFile(contents);
}

QString checkEdidTable(const QByteArray &table)
{
    static const unsigned char header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (table.isEmpty())
        return QStringLiteral("the table is empty");
    if (table.size() % kEdidBlockBytes != 0)
        return QStringLiteral("%1 bytes is not a whole number of 128-byte blocks").arg(table.size());
    // The table is not empty and is a multiple of 128 here, so bytes 0 to 7 and byte 126 exist.
    for (int i = 0; i < 8; ++i) {
        if (static_cast<unsigned char>(table[i]) != header[i])
            return QStringLiteral("the header is not 00 FF FF FF FF FF FF 00");
    }
    const int blocks = table.size() / kEdidBlockBytes;
    for (int block = 0; block < blocks; ++block) {
        unsigned sum = 0;
        for (int i = 0; i < kEdidBlockBytes; ++i)
            sum += static_cast<unsigned char>(table[block * kEdidBlockBytes + i]);
        // A sum of 0x300 passes; 0x301 fails and is shown as 0x01.
        if (sum % 256 != 0)
            return QStringLiteral("block %1 has a bad checksum (its bytes sum to 0x%2, not 0x00)")
                .arg(block)
                .arg(sum % 256, 2, 16, QLatin1Char('0'));
    }
    // Byte 126 of the first block counts the blocks after it: a 256-byte table has 2 blocks, so it
    // must hold 1.
    const int extensions = static_cast<unsigned char>(table[126]);
    if (extensions != blocks - 1)
        return QStringLiteral("the extension count is %1 but %2 extension block(s) follow").arg(extensions).arg(blocks - 1);
    return QString();
}

QString edidHexText(const QByteArray &table)
{
    QString text;
    for (int i = 0; i < table.size(); ++i) {
        text += QStringLiteral("%1").arg(static_cast<unsigned char>(table[i]), 2, 16, QLatin1Char('0'));
        // The last byte also ends its line: 20 bytes give a line of 16 and one of 4.
        text += (i % 16 == 15 || i + 1 == table.size()) ? QLatin1Char('\n') : QLatin1Char(' ');
    }
    return text;
}

EdidFileWriter::EdidFileWriter(const QString &path) : m_path(path) {}

EdidFileWriter::~EdidFileWriter()
{
    // A writer destroyed without a commit leaves an existing target as it was.
    cancel();
}

bool EdidFileWriter::open()
{
    // QSaveFile writes to a temporary file and renames it on commit, so the target keeps its old
    // contents until then.
    m_atomic = std::make_unique<QSaveFile>(m_path);
    if (m_atomic->open(QIODevice::WriteOnly))
        return true;
    m_error = m_atomic->errorString();
    m_atomic.reset();

    // No temporary file can be made beside the target: write the target in
    // place, but only once the table is in hand.
    m_createdInPlace = !QFileInfo::exists(m_path);
    m_inPlace = std::make_unique<QFile>(m_path);
    // ReadWrite does not truncate, so the old contents stay until commit(). It does create a
    // missing file, which is why existence is tested first.
    if (m_inPlace->open(QIODevice::ReadWrite))
        return true;
    m_error = m_inPlace->errorString();
    m_inPlace.reset();
    return false;
}

bool EdidFileWriter::commit(const QByteArray &table)
{
    if (m_atomic) {
        // After a short write commit() is not reached, and the reset drops the temporary file.
        const bool ok = m_atomic->write(table) == table.size() && m_atomic->commit();
        if (!ok)
            m_error = m_atomic->errorString();
        m_atomic.reset();
        return ok;
    }
    if (m_inPlace) {
        // Emptied only now, and flushed so that a late write error still counts in the result.
        const bool ok = m_inPlace->resize(0) && m_inPlace->seek(0) && m_inPlace->write(table) == table.size() &&
                        m_inPlace->flush();
        if (!ok)
            m_error = m_inPlace->errorString();
        m_inPlace->close();
        m_inPlace.reset();
        m_createdInPlace = false;
        return ok;
    }
    return false;
}

void EdidFileWriter::cancel()
{
    if (m_atomic) {
        m_atomic->cancelWriting();
        m_atomic.reset();
    }
    if (m_inPlace) {
        m_inPlace->close();
        // Removes only a file that open() itself made, not one that was there before.
        if (m_createdInPlace)
            QFile::remove(m_path);
        m_inPlace.reset();
        m_createdInPlace = false;
    }
}

} // namespace pages
