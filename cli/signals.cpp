/*
 * Decides what SIGINT and SIGTERM do to a command, by setting the reaction and texts of the
 * process layer. endRunOnSignals prepares a run that a signal ends at once, firmwareWriteBegins
 * marks the stretch that must go on, and runEnds has later signals ignored. InterruptWatch serves
 * the station: signals are counted, and its loop asks stopRequested and finishes its unit. The
 * reaction is one for the whole process, so the watch saves what it finds and restores it when
 * destroyed.
 */
#include "cli/signals.h"

#include "cli/output.h"

#include "core/process/stop_signals.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace cli {

namespace {

// The station's texts, index 0 for SIGINT, 1 for SIGTERM.
const char *const kStationStops[process::kStopSignals] = {
    "\nuvccap station: Ctrl-C: this unit is finished first, then the station stops\n",
    "\nuvccap station: SIGTERM: this unit is finished first, then the station stops\n"};
const char *const kStationRefused[process::kStopSignals] = {
    "\nuvccap station: Ctrl-C refused: a firmware write is running; the unit is finished first\n",
    "\nuvccap station: SIGTERM refused: a firmware write is running; the unit is finished first\n"};

// One slot for the whole process, so only one InterruptWatch may live at a time: a second would
// overwrite what the first saved.
process::Reaction g_reactionBeforeStation = process::Reaction::Default;

} // namespace

void endRunOnSignals(const Output &out, const QString &command, const QString &model)
{
    // The texts change only while no handler reads them.
    process::setReaction(process::Reaction::Default);
    const QString who = QStringLiteral("uvccap %1").arg(command);
    const char *const names[process::kStopSignals] = {"SIGINT", "SIGTERM"};
    const int codes[process::kStopSignals] = {kExitInterrupt, kExitTerminate};
    // On a terminal the signal's note starts a line of its own, below the bar.
    const QString newLine = stderrIsTerminal() ? QStringLiteral("\n") : QString();
    // The texts are built in full now, because a signal handler may not allocate memory or format
    // strings.
    for (int index = 0; index < process::kStopSignals; ++index) {
        const QString error = QStringLiteral("interrupted");
        std::string endOut;
        std::string endErr;
        // Only one ending is filled: the JSON document for standard output, or the plain line for
        // standard error. The other stays empty.
        if (out.json()) {
            QJsonObject document{{QStringLiteral("command"), command},
                                 {QStringLiteral("ok"), false},
                                 {QStringLiteral("exit_code"), codes[index]},
                                 {QStringLiteral("error"), error}};
            if (!model.isEmpty())
                document.insert(QStringLiteral("model"), model);
            endOut = QJsonDocument(document).toJson(QJsonDocument::Indented).toStdString();
        } else {
            endErr = QStringLiteral("%1%2: %3\n").arg(newLine, who, error).toStdString();
        }
        const std::string goesOn = QStringLiteral("%1%2: %3 received: the firmware write goes on to its end\n")
                                       .arg(newLine, who, QLatin1String(names[index]))
                                       .toStdString();
        const std::string again =
            QStringLiteral("%1%2: %3 received again: the firmware write still goes on to its end\n")
                .arg(newLine, who, QLatin1String(names[index]))
                .toStdString();
        process::setEndTexts(process::StopSignal(index), endOut, endErr, codes[index], goesOn, again);
    }
    // Comes last, when the texts of both signals are in place.
    process::catchStopSignals(process::Reaction::EndAtOnce);
}

void firmwareWriteBegins()
{
    process::setWriting(true);
}

void runEnds()
{
    process::setReaction(process::Reaction::Ignore);
}

InterruptWatch::InterruptWatch()
{
    g_reactionBeforeStation = process::reaction();
    for (int index = 0; index < process::kStopSignals; ++index)
        process::setStopTexts(process::StopSignal(index), kStationStops[index], kStationRefused[index]);
    // A stop counted before the station began must not end it at its first unit.
    process::resetStops();
    process::catchStopSignals(process::Reaction::FinishFirst);
}

InterruptWatch::~InterruptWatch()
{
    // The mark is cleared first, so the restored reaction does not meet a write that is over.
    process::setWriting(false);
    process::setReaction(g_reactionBeforeStation);
}

void InterruptWatch::notice(bool writing)
{
    process::setWriting(writing);
}

bool InterruptWatch::stopRequested() const
{
    return process::stopsReceived() > 0;
}

int InterruptWatch::stopExitCode() const
{
    return process::lastStop() == process::StopSignal::Terminate ? kExitTerminate : kExitInterrupt;
}

} // namespace cli
