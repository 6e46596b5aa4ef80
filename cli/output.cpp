/*
 * Carries what a run says to stdout and stderr, and settles its exit code. Commands collect values
 * with set() and texts with message(), print with line() or raw(), and end with finish(), which
 * writes the JSON document or the error. In JSON mode line() and raw() do nothing, so stdout holds
 * that document alone. The first failed write to stdout is remembered, silences later ones and
 * turns a successful run into a failed one in finish(). A progress bar leaves the cursor on its
 * row, so it has to be ended before other text follows.
 */
#include "cli/output.h"

#include <QJsonDocument>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#define UVCCAP_ISATTY _isatty
#define UVCCAP_FILENO _fileno
#else
#include <unistd.h>
#define UVCCAP_ISATTY isatty
#define UVCCAP_FILENO fileno
#endif

namespace cli {

// Looks the kind up row by row: CounterLockInUse gives ExitBusy, 5.
int exitCodeFor(station::FailureKind kind)
{
    using station::FailureKind;
    struct Row {
        FailureKind kind;
        ExitCode code;
    };
    // What the user must change (the store text, make the store, migrate it)
    // is usage: nothing was done; what failed on the way is a failure. Every
    // kind has its row: the suite checks that none is left out.
    static const Row table[] = {
        {FailureKind::None, ExitDone},
        {FailureKind::StoreTextInvalid, ExitUsage},
        {FailureKind::StoreMissing, ExitUsage},
        {FailureKind::StoreNoSchema, ExitUsage},
        {FailureKind::StoreWrongVersion, ExitUsage},
        {FailureKind::StoreExposed, ExitUsage},
        {FailureKind::StoreWrongRole, ExitUsage},
        {FailureKind::StoreNoDriver, ExitFailed},
        {FailureKind::StoreUnreachable, ExitFailed},
        {FailureKind::StoreRefused, ExitFailed},
        {FailureKind::StoreBusy, ExitFailed},
        {FailureKind::StoreFailed, ExitFailed},
        {FailureKind::StoreCommitUnknown, ExitFailed},
        {FailureKind::SerialsExhausted, ExitFailed},
        {FailureKind::SerialFormatDiffers, ExitUsage},
        {FailureKind::NoKeyLeft, ExitFailed},
        {FailureKind::KeyUnusable, ExitFailed},
        {FailureKind::RecordFailed, ExitFailed},
        {FailureKind::KeyNotFound, ExitUsage},
        {FailureKind::KeyWrongState, ExitUsage},
        {FailureKind::UnitNotFound, ExitUsage},
        {FailureKind::CounterNotLocked, ExitUsage},
        {FailureKind::CounterLockInUse, ExitBusy},
        {FailureKind::ScanRefused, ExitUsage},
        {FailureKind::NotPrepared, ExitFailed},
    };
    for (const Row &row : table)
        if (row.kind == kind)
            return row.code;
    // A kind without a row still counts as a failure, so a gap in the table cannot make a failed
    // run look done.
    return ExitFailed;
}

// "file" is null while no file is known, and "error" is present just when the library did not
// load, so a reader should test "loaded" first.
QJsonObject sdkJson(const device::SdkLibrary &library)
{
    QJsonObject sdk{{QStringLiteral("path"), library.path},
                    {QStringLiteral("file"), library.file.isEmpty() ? QJsonValue() : QJsonValue(library.file)},
                    {QStringLiteral("loaded"), library.loaded},
                    {QStringLiteral("simulated"), library.simulated}};
    if (!library.loaded)
        sdk.insert(QStringLiteral("error"), library.error);
    return sdk;
}

QString sdkPathText(const device::SdkLibrary &library)
{
    if (library.file.isEmpty() || library.file == library.path)
        return library.path;
    return QStringLiteral("%1 -> %2").arg(library.path, library.file);
}

QString sdkMissingText(const device::SdkLibrary &library)
{
    return QStringLiteral("cannot load the SDK library %1: %2; nothing was sent (what goes there: uvccap(1), "
                          "THE SDK LIBRARY)")
        .arg(library.path, library.error);
}

bool stdoutIsTerminal()
{
    return UVCCAP_ISATTY(UVCCAP_FILENO(stdout)) != 0;
}

bool stderrIsTerminal()
{
    return UVCCAP_ISATTY(UVCCAP_FILENO(stderr)) != 0;
}

namespace {
// Writes and flushes `text`; false when that did not complete, with errno
// telling why.
bool writeTo(FILE *stream, const QByteArray &bytes)
{
    // Cleared so that an old error is not reported as this write's reason; if it is still 0 after
    // a failure, toStdout() says "write error".
    errno = 0;
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) == size_t(bytes.size());
    // The flush stands first so that it runs even after a short write.
    return std::fflush(stream) == 0 && written;
}

// Used for stderr, where a failed write is ignored: there is no further place to report it.
void writeTo(FILE *stream, const QString &text)
{
    writeTo(stream, text.toUtf8());
}
} // namespace

Output::Output(bool json, bool quiet) : m_json(json), m_quiet(quiet) {}

void Output::line(const QString &text)
{
    if (m_json)
        return;
    endProgress();
    toStdout((text + QLatin1Char('\n')).toUtf8());
}

void Output::raw(const QByteArray &bytes)
{
    if (m_json)
        return;
#if defined(_WIN32)
    // In text mode Windows would put a carriage return before each 0x0A byte and so change a
    // binary table. The mode stays binary for the rest of the run.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    toStdout(bytes);
}

void Output::toStdout(const QByteArray &bytes)
{
    // After a failed write the rest would be a torn output: nothing more.
    if (!m_stdoutError.isEmpty())
        return;
    if (!writeTo(stdout, bytes)) {
        // Copied at once, because later calls may change errno.
        const int error = errno;
        m_stdoutError = error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("write error");
    }
}

void Output::message(const QString &text)
{
    m_messages.append(text);
}

// Shows one step of long work. `percent` has to be at most 100, or negative for an unknown share;
// a log ignores it and prints the step alone.
void Output::progress(int percent, const QString &step)
{
    if (m_quiet)
        return;
    // The clock starts with the first step shown and not with the run, so the time left is
    // estimated from the work itself.
    if (!m_progressClock.isValid())
        m_progressClock.start();
    if (!stderrIsTerminal()) {
        // A log gets each step once, not every redraw.
        if (step == m_lastStep)
            return;
        m_lastStep = step;
        writeTo(stderr, step + QLatin1Char('\n'));
        return;
    }
    constexpr int kBarWidth = 30;
    QString bar;
    if (percent >= 0) {
        // Rounded down: 40 percent gives 40 * 30 / 100 = 12 marks and 18 dots, and 7 percent gives
        // 2 marks. The number is padded to three places so that the text after it does not shift.
        const int filled = percent * kBarWidth / 100;
        bar = QStringLiteral("[%1%2] %3%").arg(QString(filled, QLatin1Char('#')), QString(kBarWidth - filled, QLatin1Char('.')))
                  .arg(percent, 3);
        m_estimate.add(m_progressClock.elapsed(), percent);
        if (const QString left = m_estimate.text(); !left.isEmpty())
            bar += QStringLiteral("  ") + left;
    }
    QString text = bar.isEmpty() ? step : bar + QStringLiteral("  ") + step;
    // A text that wraps would leave its first row behind at each redraw, since \r goes back to the
    // start of the last row only.
    if (text.size() > 78)
        text = text.left(78);
    // \r returns to the start of the row and the escape sequence erases it, so a shorter text
    // leaves nothing of a longer one.
    writeTo(stderr, QStringLiteral("\r\x1b[K") + text);
    m_barShown = true;
}

void Output::endProgress()
{
    // Does nothing without a bar on show, so it can be called at any time and more than once.
    if (m_barShown) {
        writeTo(stderr, QStringLiteral("\n"));
        m_barShown = false;
    }
}

int Output::finish(int code, const QString &error)
{
    endProgress();
    const QString prefix = m_command.isEmpty() ? QStringLiteral("uvccap: ") : QStringLiteral("uvccap %1: ").arg(m_command);
    if (m_json) {
        // These keys are inserted last and replace values a command may have set under the same
        // names. A failure without a text gets "failed" here, while in text mode it prints
        // nothing.
        QJsonObject document = m_document;
        document.insert(QStringLiteral("command"), m_command);
        document.insert(QStringLiteral("ok"), code == ExitDone);
        document.insert(QStringLiteral("exit_code"), code);
        if (code != ExitDone)
            document.insert(QStringLiteral("error"), error.isEmpty() ? QStringLiteral("failed") : error);
        toStdout(QJsonDocument(document).toJson(QJsonDocument::Indented));
    } else if (code != ExitDone && !error.isEmpty()) {
        writeTo(stderr, prefix + error + QLatin1Char('\n'));
    }
    // What a script reads is what the run did: output that did not reach it
    // is a failure of a run that did its work, and is said where it can be.
    if (!m_stdoutError.isEmpty()) {
        writeTo(stderr, prefix + QStringLiteral("cannot write to standard output: ") + m_stdoutError + QLatin1Char('\n'));
        if (code == ExitDone)
            return ExitFailed;
    }
    return code;
}

} // namespace cli
