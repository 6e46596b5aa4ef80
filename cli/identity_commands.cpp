// The unit's identity and maintenance: its serial number, its HDCP key, a
// reboot and the factory settings.
#include "cli/verb_support.h"

#include "cli/signals.h"

#include "core/firmware/identity_operations.h"
#include "core/firmware/identity_reads.h"

#include <QFileInfo>

namespace cli {

namespace {

// `text` for a message on a terminal: each control character as a backslash,
// "u" and its four hex digits, so that a tab or an escape byte cannot move or
// recolour the line.
QString visibleText(const QString &text)
{
    QString shown;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            shown += QStringLiteral("\\u%1").arg(QString::number(c.unicode(), 16).rightJustified(4, QLatin1Char('0')));
        else
            shown += c;
    }
    return shown;
}

} // namespace

Result runSerial(Context &c)
{
    std::optional<QString> wanted;
    if (!c.args.isEmpty()) {
        const QString text = c.args[0];
        // As the System page's field: a blank one sets nothing.
        if (text.trimmed().isEmpty())
            return badArgument(QStringLiteral("serial number (1 to %1 characters, not all blank)")
                                   .arg(firmware::kSerialNumberMaxLength),
                               text);
        if (const QString problem = firmware::serialNumberProblem(text); !problem.isEmpty())
            return failure(ExitUsage, QStringLiteral("bad serial number: '%1': %2").arg(visibleText(text), problem));
        wanted = text;
    }
    UVCCAP_OPEN_SESSION(c)
    if (wanted) {
        c.out.set(QStringLiteral("serial_number"), *wanted);
        return deviceOutcome(c, ops::setSerialNumber(*wanted));
    }
    const ops::Reading<QString> serial = ops::readSerialNumber();
    if (!serial.ok())
        return failure(ExitFailed, serial.text);
    c.out.set(QStringLiteral("serial_number"), serial.value);
    c.out.line(serial.value);
    return done();
}

Result runHdcpKey(Context &c)
{
    const QString path = c.args[0];
    // The key's bytes stay in the file: the SDK reads it by its path, and
    // nothing of its contents is printed or logged.
    if (const QString problem = checkPathFile(path); !problem.isEmpty())
        return failure(ExitUsage, problem);
    if (const qint64 size = QFileInfo(path).size(); size > firmware::kHdcpKeyMaxBytes)
        return failure(ExitUsage, QStringLiteral("%1 is %2 bytes; an HDCP key file is at most %3 bytes")
                                      .arg(path)
                                      .arg(size)
                                      .arg(firmware::kHdcpKeyMaxBytes));
    UVCCAP_OPEN_SESSION(c)
    // A key burn cut short leaves the key store half written.
    firmwareWriteBegins();
    return deviceOutcome(c, ops::burnHdcpKey(path));
}

Result runReboot(Context &c)
{
    UVCCAP_OPEN_SESSION(c)
    return deviceOutcome(c, ops::reboot());
}

Result runRestore(Context &c)
{
    UVCCAP_OPEN_SESSION(c)
    c.out.message(ops::restoreAnnouncement());
    return deviceOutcome(c, ops::restoreToDefault());
}

} // namespace cli
