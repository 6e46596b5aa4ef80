#include "core/edid/edid_file.h"

#include <QFileInfo>
#include <QList>
#include <QRandomGenerator>

#include <cctype>
#include <cstdio>
#include <cstring>

#if !defined(_WIN32)
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace edid {

namespace {

constexpr int kEdidBlockBytes = 128;
// A hex dump of 512 bytes with generous layout, and the text tools print
// around it, stays well below this.
constexpr qint64 kEdidFileReadLimit = 64 * 1024;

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
            ++i;
            continue;
        }
        if (hexValue(c) < 0)
            return false;
        digits.append(c);
    }
    if (digits.isEmpty())
        return false;
    oddDigits = digits.size() % 2 != 0;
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

// A hex line with a typo in it ("0Z" for "0E"): a line shaped like a row of
// bytes, with a character that is not a hex digit. The shape is that of the
// dumps: words of two characters, at least four of them, three quarters of
// them hex ("00 ff ff 0Z ..."), or words of at least eight characters with at
// most one in eight not hex ("00ffff0Zff..."); a "0x" before a word aside.
// The text around a dump (headings, a decoder's reading of the table, the
// next xrandr property) is words and punctuation, never that. The offset of
// the first character that is not a hex digit, or -1 when the line is no
// such line.
int typoInHexLine(const QByteArray &line)
{
    int first = -1;
    int words = 0, pairs = 0, hexPairs = 0, longWords = 0;
    int digits = 0, others = 0;
    for (int i = 0; i < line.size();) {
        if (std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        int start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i - start > 2 && line[start] == '0' && (line[start + 1] == 'x' || line[start + 1] == 'X'))
            start += 2;
        int wordOthers = 0;
        for (int j = start; j < i; ++j) {
            const char c = line[j];
            if (!std::isalnum(static_cast<unsigned char>(c)))
                return -1;
            if (hexValue(c) >= 0)
                continue;
            if (first < 0)
                first = j;
            ++wordOthers;
        }
        const int length = i - start;
        ++words;
        pairs += length == 2 ? 1 : 0;
        hexPairs += length == 2 && wordOthers == 0 ? 1 : 0;
        longWords += length >= 8 ? 1 : 0;
        digits += length - wordOthers;
        others += wordOthers;
    }
    if (first < 0)
        return -1;
    const bool rowOfPairs = words >= 4 && pairs == words && 4 * hexPairs >= 3 * words;
    const bool rowOfDigits = words > 0 && longWords == words && 7 * others <= digits;
    return rowOfPairs || rowOfDigits ? first : -1;
}

EdidFileContents parseHexText(const QByteArray &text)
{
    QByteArray table;
    bool started = false;
    const QList<QByteArray> lines = text.split('\n');
    for (int number = 1; number <= lines.size(); ++number) {
        const QByteArray &raw = lines[number - 1];
        const QByteArray line = raw.trimmed();
        QByteArray bytes;
        bool odd = false;
        if (!line.isEmpty() && hexLine(line, bytes, odd)) {
            if (odd)
                return failed(QStringLiteral("line %1 has an odd number of digits").arg(number));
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
        // A damaged hex line never ends the dump quietly: the table would
        // be read shorter, or shifted, than the one meant.
        const int typo = typoInHexLine(raw);
        if (typo >= 0)
            return failed(QStringLiteral("line %1, column %2: '%3' is not a hex digit")
                              .arg(number)
                              .arg(typo + 1)
                              .arg(QLatin1Char(raw[typo])));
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
    if (!file.isOpen() && !file.open(QIODevice::ReadOnly))
        return failed(file.errorString());
    // Only what goes to the slot is read: a huge file (for which readAll()
    // gives nothing) still gives its first bytes.
    QByteArray table = file.read(kEdidMaxBytes);
    auto *asFile = qobject_cast<QFileDevice *>(&file);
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
    EdidFileContents parsed = parseEdidFile(contents);
    if (!parsed.ok)
        parsed.error = QStringLiteral("%1: %2").arg(path == QLatin1String("-") ? QStringLiteral("standard input") : path,
                                                    parsed.error);
    return parsed;
}

QString checkEdidTable(const QByteArray &table)
{
    static const unsigned char header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (table.isEmpty())
        return QStringLiteral("the table is empty");
    if (table.size() % kEdidBlockBytes != 0)
        return QStringLiteral("%1 bytes is not a whole number of 128-byte blocks").arg(table.size());
    if (table.size() > kEdidMaxBytes)
        return QStringLiteral("%1 bytes is more than the %2 a flash slot holds").arg(table.size()).arg(kEdidMaxBytes);
    for (int i = 0; i < 8; ++i) {
        if (static_cast<unsigned char>(table[i]) != header[i])
            return QStringLiteral("the header is not 00 FF FF FF FF FF FF 00");
    }
    const int blocks = table.size() / kEdidBlockBytes;
    for (int block = 0; block < blocks; ++block) {
        unsigned sum = 0;
        for (int i = 0; i < kEdidBlockBytes; ++i)
            sum += static_cast<unsigned char>(table[block * kEdidBlockBytes + i]);
        if (sum % 256 != 0)
            return QStringLiteral("block %1 has a bad checksum (its bytes sum to 0x%2, not 0x00)")
                .arg(block)
                .arg(sum % 256, 2, 16, QLatin1Char('0'));
    }
    const int extensions = static_cast<unsigned char>(table[126]);
    if (extensions != blocks - 1)
        return QStringLiteral("the extension count is %1 but %2 extension block(s) follow").arg(extensions).arg(blocks - 1);
    return QString();
}

namespace {
bool startsWithHeader(const QByteArray &table)
{
    static const char header[8] = {'\x00', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\x00'};
    return table.size() >= kEdidBlockBytes && std::memcmp(table.constData(), header, sizeof header) == 0;
}
} // namespace

int edidTableLengthFromHeader(const QByteArray &table)
{
    if (!startsWithHeader(table))
        return 0;
    return (1 + static_cast<unsigned char>(table[126])) * kEdidBlockBytes;
}

QByteArray withoutTrailingPadding(const QByteArray &table)
{
    if (!startsWithHeader(table) || table.size() % kEdidBlockBytes != 0)
        return table;
    const int named = edidTableLengthFromHeader(table);
    int length = table.size();
    while (length > named) {
        const QByteArray block = table.mid(length - kEdidBlockBytes, kEdidBlockBytes);
        if (block.count('\xFF') != kEdidBlockBytes)
            break;
        length -= kEdidBlockBytes;
    }
    return table.left(length);
}

QString edidHexText(const QByteArray &table)
{
    QString text;
    for (int i = 0; i < table.size(); ++i) {
        text += QStringLiteral("%1").arg(static_cast<unsigned char>(table[i]), 2, 16, QLatin1Char('0'));
        text += (i % 16 == 15 || i + 1 == table.size()) ? QLatin1Char('\n') : QLatin1Char(' ');
    }
    return text;
}

EdidFileWriter::EdidFileWriter(const QString &path, NoReader noReader) : m_path(path), m_noReader(noReader) {}

EdidFileWriter::~EdidFileWriter()
{
    cancel();
}

#if !defined(_WIN32)

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool isOutOfSpace(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// The file that a chain of symbolic links at `path` ends at, there or not:
// the link stays and the file it names is replaced.
QString linkTarget(const QString &path)
{
    QFileInfo info(path);
    for (int depth = 0; depth < 40 && info.isSymLink(); ++depth)
        info.setFile(info.symLinkTarget());
    return info.isSymLink() ? path : info.filePath();
}

int openRetrying(const QByteArray &path, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::open(path.constData(), flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes all of `bytes` at the file's offset (or at `offset` when >= 0);
// 0, or the errno of the write that did not complete.
int writeAll(int fd, const QByteArray &bytes, off_t offset = -1)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = offset >= 0 ? ::pwrite(fd, data, size_t(left), offset) : ::write(fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        data += n;
        left -= n;
        if (offset >= 0)
            offset += n;
    }
    return 0;
}

int closeChecked(int fd)
{
    // After a close that was interrupted, the descriptor is gone on Linux:
    // closing it again could close another one.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

} // namespace

void EdidFileWriter::fail(int error)
{
    m_error = systemReason(error);
    m_outOfSpace = isOutOfSpace(error);
    cancel();
}

bool EdidFileWriter::openDirect(bool fifo)
{
    // Not created, not truncated: a FIFO or a device takes what is written.
    int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    const bool noWait = fifo && m_noReader == NoReader::Fail;
    if (noWait)
        flags |= O_NONBLOCK;
    const int fd = openRetrying(QFile::encodeName(m_path), flags);
    if (fd < 0) {
        const int error = errno;
        m_error = noWait && error == ENXIO ? QStringLiteral("no process reads from it") : systemReason(error);
        m_outOfSpace = isOutOfSpace(error);
        return false;
    }
    // Opened without waiting for a reader; the table itself is written as
    // to any FIFO.
    if (noWait && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        m_error = systemReason(error);
        return false;
    }
    m_fd = fd;
    m_mode = Mode::Direct;
    return true;
}

bool EdidFileWriter::open()
{
    cancel();
    m_error.clear();
    m_outOfSpace = false;

    struct stat st;
    if (::stat(QFile::encodeName(m_path).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            m_error = systemReason(EISDIR);
            return false;
        }
        if (!S_ISREG(st.st_mode))
            return openDirect(S_ISFIFO(st.st_mode));
    } else if (errno != ENOENT) {
        m_error = systemReason(errno);
        return false;
    }

    m_target = linkTarget(m_path);
    const QByteArray target = QFile::encodeName(m_target);
    const bool exists = ::stat(target.constData(), &st) == 0;
    // A file the user may not write is not replaced behind their back.
    if (exists && ::access(target.constData(), W_OK) != 0) {
        m_error = systemReason(errno);
        return false;
    }

    const QFileInfo info(m_target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        m_temporary = QStringLiteral("%1/.%2.%3.tmp")
                          .arg(info.absolutePath(), info.fileName())
                          .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        // A new file gets the mode a plain create would give it, an
        // existing one keeps its own.
        const int fd = openRetrying(QFile::encodeName(m_temporary), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                                    exists ? 0600 : 0666);
        if (fd >= 0) {
            m_fd = fd;
            m_mode = Mode::Replace;
            if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) {
                fail(errno);
                return false;
            }
            return true;
        }
        if (errno == EEXIST)
            continue;
        const int error = errno;
        m_temporary.clear();
        // A folder that refuses new files, with a file in it that may be
        // written: that file is rewritten in place at commit. Lack of room
        // or a read-only file system never comes here: writing in place then
        // would cost the earlier file.
        if ((error == EACCES || error == EPERM) && exists && S_ISREG(st.st_mode)) {
            const int inPlace = openRetrying(target, O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (inPlace >= 0) {
                m_fd = inPlace;
                m_mode = Mode::InPlace;
                return true;
            }
        }
        m_error = systemReason(error);
        m_outOfSpace = isOutOfSpace(error);
        return false;
    }
    m_temporary.clear();
    m_error = systemReason(EEXIST);
    return false;
}

bool EdidFileWriter::commit(const QByteArray &table)
{
    if (m_mode == Mode::Closed) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("the file is not open");
        return false;
    }
    int error = 0;
    switch (m_mode) {
    case Mode::Replace:
        error = writeAll(m_fd, table);
        if (!error && ::fsync(m_fd) != 0)
            error = errno;
        break;
    case Mode::InPlace:
        // Over the old bytes first, then cut to size: the file never has to
        // grow before it shrinks.
        error = writeAll(m_fd, table, 0);
        if (!error && ::ftruncate(m_fd, off_t(table.size())) != 0)
            error = errno;
        if (!error && ::fsync(m_fd) != 0)
            error = errno;
        break;
    case Mode::Direct:
        // A FIFO or a device has nothing to sync.
        error = writeAll(m_fd, table);
        break;
    case Mode::Closed:
        break;
    }
    if (error) {
        fail(error);
        return false;
    }
    const int fd = m_fd;
    m_fd = -1;
    error = closeChecked(fd);
    if (!error && m_mode == Mode::Replace &&
        ::rename(QFile::encodeName(m_temporary).constData(), QFile::encodeName(m_target).constData()) != 0)
        error = errno;
    if (error) {
        fail(error);
        return false;
    }
    // The folder is not synced: after a system crash the name may still give
    // the earlier file, but always a whole one.
    m_temporary.clear();
    m_mode = Mode::Closed;
    return true;
}

void EdidFileWriter::cancel()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temporary.isEmpty()) {
        ::unlink(QFile::encodeName(m_temporary).constData());
        m_temporary.clear();
    }
    m_mode = Mode::Closed;
}

#else // Windows: no FIFOs or device nodes among files; Qt's atomic save.

bool EdidFileWriter::openDirect(bool)
{
    m_file = std::make_unique<QFile>(m_path);
    if (m_file->open(QIODevice::WriteOnly)) {
        m_mode = Mode::Direct;
        return true;
    }
    m_error = m_file->errorString();
    m_file.reset();
    return false;
}

bool EdidFileWriter::open()
{
    cancel();
    m_error.clear();
    m_outOfSpace = false;
    const QFileInfo info(m_path);
    if (info.exists() && !info.isFile() && !info.isDir())
        return openDirect(false);
    m_atomic = std::make_unique<QSaveFile>(m_path);
    if (m_atomic->open(QIODevice::WriteOnly)) {
        m_mode = Mode::Replace;
        return true;
    }
    m_error = m_atomic->errorString();
    m_atomic.reset();
    // Only a folder that refuses new files, with a writable file in it,
    // has the file rewritten in place.
    if (!info.isFile() || !info.isWritable() || QFileInfo(info.absolutePath()).isWritable())
        return false;
    m_file = std::make_unique<QFile>(m_path);
    if (m_file->open(QIODevice::ReadWrite)) {
        m_mode = Mode::InPlace;
        return true;
    }
    m_error = m_file->errorString();
    m_file.reset();
    return false;
}

bool EdidFileWriter::commit(const QByteArray &table)
{
    bool ok = false;
    if (m_mode == Mode::Replace) {
        ok = m_atomic->write(table) == table.size() && m_atomic->commit();
        if (!ok)
            m_error = m_atomic->errorString();
    } else if (m_mode == Mode::InPlace || m_mode == Mode::Direct) {
        ok = (m_mode == Mode::Direct || m_file->seek(0)) && m_file->write(table) == table.size() &&
             (m_mode == Mode::Direct || m_file->resize(table.size())) && m_file->flush();
        m_file->close();
        ok = ok && m_file->error() == QFileDevice::NoError;
        if (!ok)
            m_error = m_file->errorString();
    } else if (m_error.isEmpty()) {
        m_error = QStringLiteral("the file is not open");
    }
    m_atomic.reset();
    m_file.reset();
    m_mode = Mode::Closed;
    return ok;
}

void EdidFileWriter::cancel()
{
    if (m_atomic)
        m_atomic->cancelWriting();
    m_atomic.reset();
    m_file.reset();
    m_mode = Mode::Closed;
}

#endif

} // namespace edid
