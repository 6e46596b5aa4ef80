// The EDID group: read a table, write one into a flash slot, the mode and
// the default slot.
#include "cli/verb_support.h"

#include "cli/signals.h"

#include "core/edid/edid.h"
#include "core/edid/edid_file.h"
#include "core/edid/edid_operations.h"
#include "core/signal/controls.h"
#include "core/signal/decode_tables.h"

#include <cstdio>

namespace cli {

namespace {

std::optional<int> slotArgument(const QString &text)
{
    return decimalArgument(text, 0, sig::kFlashEdidSlots - 1);
}

} // namespace

Result runEdidGet(Context &c)
{
    const Options &o = c.options;
    const int sources = ((o.given & OptTx) ? 1 : 0) + ((o.given & OptDdc) ? 1 : 0) + ((o.given & OptFlash) ? 1 : 0);
    if (sources != 1)
        return failure(ExitUsage, QStringLiteral("give exactly one of --tx, --ddc and --flash N"));
    std::optional<int> slot;
    if (o.given & OptFlash) {
        slot = slotArgument(o.flash);
        if (!slot)
            return badArgument(QStringLiteral("flash slot (0-6)"), o.flash);
    }
    // Without a size, the largest is read and cut where the table's own
    // extension count says it ends.
    int size = edid::kEdidMaxBytes;
    if (o.given & OptSize) {
        const std::optional<int> chosen = decimalArgument(o.size, 256, edid::kEdidMaxBytes);
        if (!chosen || (*chosen != 256 && *chosen != 384 && *chosen != 512))
            return badArgument(QStringLiteral("size (256, 384 or 512)"), o.size);
        size = *chosen;
    }
    const bool toFile = (o.given & OptOutput) && o.output != QLatin1String("-");
    if (o.json && (o.given & OptOutput) && !toFile)
        return failure(ExitUsage, QStringLiteral("-o - writes the table to standard output, which --json uses"));

    // Opened before the device is asked, so an unwritable path sends nothing;
    // rewritten only once the table is in hand. A disk without room is no
    // usage error.
    std::optional<edid::EdidFileWriter> file;
    if (toFile) {
        file.emplace(o.output);
        if (!file->open())
            return failure(file->outOfSpace() ? ExitFailed : ExitUsage,
                           QStringLiteral("cannot write %1: %2").arg(o.output, file->errorString()));
    }
    UVCCAP_OPEN_SESSION(c)

    ops::EdidSource from = ops::EdidSource::Flash;
    QString source;
    if (o.given & OptTx) {
        from = ops::EdidSource::Tx;
        source = QStringLiteral("tx");
    } else if (o.given & OptDdc) {
        from = ops::EdidSource::Ddc;
        source = QStringLiteral("ddc");
    } else {
        source = QStringLiteral("flash %1").arg(*slot);
    }
    const ops::Reading<QByteArray> read = ops::readEdidTable(from, static_cast<unsigned char>(slot.value_or(0)), size);
    c.out.set(QStringLiteral("source"), source);
    if (!read.ok()) {
        c.out.set(QStringLiteral("size"), size);
        if (file)
            file->cancel();
        return failure(ExitFailed, read.text);
    }
    QByteArray table = read.value;
    if (!(o.given & OptSize)) {
        const int named = edid::edidTableLengthFromHeader(table);
        if (named > size) {
            const QString cut = QStringLiteral("the table's extension count says %1 blocks, more than the %2 bytes "
                                               "a read gives; only its first %2 bytes are kept")
                                    .arg(named / 128)
                                    .arg(size);
            c.out.set(QStringLiteral("cut"), cut);
            if (!o.quiet && !o.json)
                std::fprintf(stderr, "uvccap edid get: warning: %s\n", qPrintable(cut));
        } else {
            // A slot without a table (no header) keeps the size of before.
            table = table.left(named > 0 ? named : 256);
        }
        size = table.size();
    }
    c.out.set(QStringLiteral("size"), size);
    if (file) {
        if (!file->commit(table))
            return failure(ExitFailed, QStringLiteral("Save EDID file...[fail] (cannot write %1: %2)")
                                           .arg(o.output, file->errorString()));
        c.out.set(QStringLiteral("file"), o.output);
        c.out.line(QStringLiteral("%1 bytes written to %2").arg(size).arg(o.output));
        return done();
    }
    if (o.json) {
        c.out.set(QStringLiteral("hex"), edid::edidHexText(table));
        return done();
    }
    // Bytes for a pipe or a file; text for a person, with -o - too.
    if (!stdoutIsTerminal())
        c.out.raw(table);
    else
        c.out.raw(edid::edidHexText(table).toLatin1());
    return done();
}

Result runEdidSet(Context &c)
{
    const Options &o = c.options;
    if (!(o.given & OptFlash))
        return failure(ExitUsage, QStringLiteral("give the slot to write with --flash N"));
    const std::optional<int> slot = slotArgument(o.flash);
    if (!slot)
        return badArgument(QStringLiteral("flash slot (0-6)"), o.flash);
    edid::EdidFileContents contents = edid::readEdidFile(c.args[0]);
    // What a read of a larger size than the table padded it with is no part
    // of it; a forced write sends the file as it is.
    if (contents.ok && !(o.given & OptForce))
        contents.table = edid::withoutTrailingPadding(contents.table);
    if (!contents.ok)
        return failure(ExitUsage, (o.given & OptForce)
                                      ? contents.error + QStringLiteral(" (--force writes only a table read whole)")
                                      : contents.error);
    const QString problem = edid::checkEdidTable(contents.table);
    c.out.set(QStringLiteral("size"), contents.table.size());
    c.out.set(QStringLiteral("slot"), *slot);
    if (!problem.isEmpty()) {
        if (!(o.given & OptForce))
            return failure(ExitUsage, QStringLiteral("EDID table refused, nothing was sent: %1 (--force writes it anyway)")
                                          .arg(problem));
        c.out.set(QStringLiteral("forced"), problem);
        if (!o.quiet && !o.json)
            std::fprintf(stderr, "uvccap edid set: warning: writing all the same: %s\n", qPrintable(problem));
    }
    UVCCAP_OPEN_SESSION(c)

    c.out.progress(-1, QStringLiteral("Writing %1 bytes to flash EDID slot %2...").arg(contents.table.size()).arg(*slot));
    // A slot cut short holds half a table: the write runs to its end.
    firmwareWriteBegins();
    const ops::Outcome written =
        ops::writeFlashEdidTable(static_cast<unsigned char>(*slot), contents.table, contents.table.size());
    c.out.endProgress();
    return deviceOutcome(c, written);
}

Result runEdidMode(Context &c)
{
    std::optional<int> mode;
    if (!c.args.isEmpty()) {
        mode = decimalArgument(c.args[0], 0, int(sig::edidModeNames().size()) - 1);
        for (int i = 0; !mode && i < sig::edidModeNames().size(); ++i) {
            if (c.args[0].compare(sig::edidModeNames()[i], Qt::CaseInsensitive) == 0)
                mode = i;
        }
        if (!mode)
            return badArgument(QStringLiteral("EDID mode (0-3 or \"%1\")").arg(sig::edidModeNames().join("\", \"")),
                               c.args[0]);
    }
    UVCCAP_OPEN_SESSION(c)
    if (mode) {
        c.out.set(QStringLiteral("mode"), *mode);
        c.out.set(QStringLiteral("mode_name"), edidModeName(*mode));
        return deviceOutcome(c, ops::setEdidMode(*mode));
    }
    const ops::Reading<unsigned char> read = ops::readEdidMode();
    if (!read.ok())
        return failure(ExitFailed, read.text);
    const unsigned char current = read.value;
    c.out.set(QStringLiteral("mode"), int(current));
    c.out.set(QStringLiteral("mode_name"), edidModeName(current));
    c.out.line(QStringLiteral("EDID mode: %1 (%2)").arg(current).arg(edidModeName(current)));
    return done();
}

Result runEdidDefault(Context &c)
{
    std::optional<int> slot;
    if (!c.args.isEmpty()) {
        slot = slotArgument(c.args[0]);
        if (!slot)
            return badArgument(QStringLiteral("flash slot (0-6)"), c.args[0]);
    }
    UVCCAP_OPEN_SESSION(c)
    if (slot) {
        c.out.set(QStringLiteral("default_slot"), *slot);
        return deviceOutcome(c, ops::setDefaultFlashEdid(static_cast<unsigned char>(*slot)));
    }
    const ops::Reading<unsigned char> read = ops::readDefaultFlashEdid();
    if (!read.ok())
        return failure(ExitFailed, read.text);
    const unsigned char current = read.value;
    c.out.set(QStringLiteral("default_slot"), int(current));
    c.out.line(QStringLiteral("Default flash EDID slot: %1").arg(current));
    return done();
}

} // namespace cli
