/*
 * Turns command arguments into checked values, reads input files, and brackets a command's work on
 * the device. The parsers return an empty optional for text they do not accept, while the file
 * helpers return their error as text, so the caller chooses the exit code. A Session takes the
 * device lock before it connects, and its destructor closes the device only after a successful
 * connect. The deviceOutcome() pair then turns what an operation reported into output and a
 * Result.
 */
#include "cli/verb_support.h"

#include "core/device/connect.h"
#include "core/device/device_lock.h"
#include "core/device/sdk.h"
#include "core/signal/controls.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>

namespace cli {

// Success is a default Result, which callers compare with ExitDone, so the default code must stay
// equal to it.
Result done()
{
    return {};
}

Result failure(int code, const QString &error)
{
    return {code, error};
}

// ---- Parsing arguments ------------------------------------------------------

std::optional<int> decimalArgument(const QString &text, int min, int max)
{
    // Nine digits at most, so the largest match, 999999999, fits an int and toInt() cannot
    // overflow. An empty text or a leading plus does not match.
    static const QRegularExpression pattern(QStringLiteral("^-?[0-9]{1,9}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    const int value = text.toInt();
    // Both ends belong to the range: with 0 and 15, "15" is taken and "16" is not.
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

std::optional<QString> hexArgument(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^(0[xX])?([0-9A-Fa-f]{1,8})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // Group 1 is the prefix, group 2 the digits with their case and leading zeros kept: "0x0aF"
    // gives "0aF". A bare "0x" has no digits and was refused above.
    return match.captured(2);
}

// The match is exact, so "ON" and "true" are refused. Callers must test for a value before reading
// it: an optional holding false is itself true in a condition.
std::optional<bool> onOffArgument(const QString &text)
{
    if (text == QLatin1String("on") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("off") || text == QLatin1String("0"))
        return false;
    return std::nullopt;
}

Result badArgument(const QString &what, const QString &text)
{
    return failure(ExitUsage, QStringLiteral("bad %1: '%2'").arg(what, text));
}

// `ok` is set only at the very end, and each earlier return leaves it false with `error` filled.
// After a read error `bytes` may hold a part of the file, so look at `ok` first.
FileBytes readWholeFile(const QString &path, qint64 maxBytes)
{
    FileBytes result;
    QFile file;
    const bool opened = path == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                   : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened) {
        result.error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return result;
    }
    const QString limit = QStringLiteral("the largest MCU application area (%1 bytes)").arg(maxBytes);
    // Refuses an oversized regular file by its size, before any read. A pipe has no such size and
    // is held to the limit by the loop below.
    if (!file.isSequential() && file.size() > maxBytes) {
        result.error = QStringLiteral("%1 is %2 bytes, more than %3").arg(path).arg(file.size()).arg(limit);
        return result;
    }
    // A pipe may hand over less than asked for at a time.
    while (result.bytes.size() <= maxBytes) {
        // Asks for one byte past the limit, which is what proves an excess: with a limit of 1000
        // and 998 held it asks for 3, and a total of 1001 ends the loop.
        const QByteArray chunk = file.read(maxBytes + 1 - result.bytes.size());
        if (chunk.isEmpty())
            break;
        result.bytes += chunk;
    }
    // An empty chunk means either the end or an error, so this comes before the size tests;
    // otherwise a failed read could be reported as an empty file.
    if (file.error() != QFileDevice::NoError) {
        result.error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return result;
    }
    if (result.bytes.size() > maxBytes) {
        result.bytes.clear();
        result.error = QStringLiteral("%1 holds more than %2; the rest was not read")
                           .arg(path == QLatin1String("-") ? QStringLiteral("standard input") : path, limit);
        return result;
    }
    if (result.bytes.isEmpty()) {
        result.error = QStringLiteral("%1 is empty").arg(path);
        return result;
    }
    result.ok = true;
    return result;
}

// An empty result means the file can be used; any other text is the reason it cannot.
QString checkPathFile(const QString &path)
{
    if (path == QLatin1String("-"))
        return QStringLiteral("this command needs a file path, not standard input");
    QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("%1 does not exist").arg(path);
    if (!info.isFile())
        return QStringLiteral("%1 is not a file").arg(path);
    // Opened only to prove that it can be read; the file closes again when the function returns.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
    if (info.size() == 0)
        return QStringLiteral("%1 is empty").arg(path);
    return QString();
}

// Only 0 is HDMI; every other value reads as DP.
QString inputSourceName(unsigned char source)
{
    return source == 0 ? QStringLiteral("HDMI") : QStringLiteral("DP");
}

QString edidModeName(int mode)
{
    const QStringList &names = sig::edidModeNames();
    // The bounds test keeps a mode outside the list, such as -1, from indexing it.
    return mode >= 0 && mode < names.size() ? names[mode] : QStringLiteral("unknown");
}

// ---- The device session -----------------------------------------------------

Session::~Session()
{
    if (m_open)
        device::closeDevice();
}

Result Session::open()
{
    const device::Model &model = m_context.model;
    // The lock comes before any connect, so a device in use is refused with ExitBusy and is not
    // touched.
    const device::DeviceLockResult lock = device::acquireDeviceLock(model.vendorId, model.productId);
    if (!lock.acquired)
        return failure(ExitBusy, device::deviceLockRefusal(model.vendorId, model.productId, lock));
    // Every run on a device says whether it was a real one.
    if (const device::SdkLibrary library = device::sdk().library(); library.loaded)
        m_context.out.set(QStringLiteral("simulated"), library.simulated);
    // Keeps the last text reported while connecting, which becomes the reason in the "no device"
    // message.
    QString lastText;
    const device::ConnectOutcome outcome =
        device::openDevice(model.vendorId, model.productId, [&lastText](const QString &text) { lastText = text; });
    // A missing library has its own exit code and text; all other outcomes short of Connected
    // share ExitNoDevice.
    if (outcome == device::ConnectOutcome::LibraryMissing)
        return failure(ExitNoSdk, sdkMissingText(device::sdk().library()));
    if (outcome != device::ConnectOutcome::Connected)
        return failure(ExitNoDevice, QStringLiteral("no device %1 (%2:%3): %4")
                                         .arg(QString::fromLatin1(model.name), device::idText(model.vendorId),
                                              device::idText(model.productId), lastText));
    // Set only now, so the destructor does not close a device that an early return above left
    // unconnected.
    m_open = true;
    return done();
}

Result deviceOutcome(Context &c, bool ok, const QString &doneText, const QString &failText)
{
    // The message is given either way, but the line only on success; a failure's text travels in
    // the Result instead.
    c.out.message(ok ? doneText : failText);
    if (!ok)
        return failure(ExitFailed, failText);
    c.out.line(doneText);
    return done();
}

Result deviceOutcome(Context &c, const ops::Outcome &outcome)
{
    return deviceOutcome(c, outcome.ok(), outcome.text, outcome.text);
}

} // namespace cli
