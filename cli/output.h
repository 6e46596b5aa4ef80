// What a run of uvccap prints: short lines for people on stdout, errors on
// stderr, or exactly one JSON document on stdout for machines; progress on
// stderr only where someone watches it.
#pragma once

#include "core/device/sdk.h"
#include "core/firmware/progress_estimate.h"
#include "core/station/failure.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace cli {

// Exit codes: few, stable, listed in --help and the README.
enum ExitCode {
    ExitDone = 0,
    ExitFailed = 1,       // the device refused or an operation failed
    ExitUsage = 2,        // usage or bad input; nothing was sent to the device
    ExitNoDevice = 3,     // a connect stage failed
    ExitMcuInLoader = 4,  // an MCU update failed and left the MCU in its boot loader
    ExitBusy = 5,         // another process is using the device
    ExitNoSdk = 6,        // the SDK library could not be loaded; nothing was sent
};

// The exit code of a failure of the core, by its kind: one table for every
// verb.
int exitCodeFor(station::FailureKind kind);

// The SDK library as a run names it: "sdk" (path, file, loaded, simulated,
// error) and "simulated" in JSON.
QJsonObject sdkJson(const device::SdkLibrary &library);
// "PATH" or "PATH -> FILE" where links lead elsewhere.
QString sdkPathText(const device::SdkLibrary &library);
// Why a run cannot go on without its SDK library.
QString sdkMissingText(const device::SdkLibrary &library);

bool stdoutIsTerminal();
bool stderrIsTerminal();

class Output {
public:
    Output(bool json, bool quiet);

    bool json() const { return m_json; }
    bool quiet() const { return m_quiet; }

    void setCommand(const QString &command) { m_command = command; }

    // A line for people on stdout (nothing in JSON mode).
    void line(const QString &text);
    // Raw bytes on stdout (EDID tables); never in JSON mode.
    void raw(const QByteArray &bytes);

    // A value of the run's JSON document.
    void set(const QString &key, const QJsonValue &value) { m_document.insert(key, value); }

    // A text the window would have shown, in order (the updates' "messages").
    void message(const QString &text);
    const QJsonArray &messages() const { return m_messages; }

    // Progress of long work on stderr: a bar redrawn in place on a terminal,
    // a line per step otherwise, nothing with --quiet. `percent` < 0: a step
    // without a known share of the whole.
    void progress(int percent, const QString &step);
    // Ends a bar that is being redrawn.
    void endProgress();

    // Ends the run with `code`; `error` names what failed. Prints the JSON
    // document or the error line, and returns `code` for main's return, or
    // ExitFailed for a run that succeeded but whose stdout could not be
    // written (a full disk, /dev/full), said on stderr with the reason.
    int finish(int code, const QString &error = QString());

private:
    void toStdout(const QByteArray &bytes);

    bool m_json;
    bool m_quiet;
    bool m_barShown = false;
    QString m_command;
    QJsonObject m_document;
    QJsonArray m_messages;
    QElapsedTimer m_progressClock;
    firmware::ProgressEstimate m_estimate;
    QString m_lastStep;
    QString m_stdoutError; // the system's reason for the first failed write to stdout
};

} // namespace cli
