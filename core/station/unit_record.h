// What one unit run leaves: the record the engine fills as the unit goes and
// every reader takes as it is (the command line, the station view, the
// stores). JSON is made only at the edges: the record file's line, `--json`
// and a store's record column, all with the keys below.
#pragma once

#include "core/station/failure.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

namespace station {

enum class StepOutcome { Done, Skipped, Failed };

// "done", "skipped", "failed": as the record writes them.
QLatin1String stepOutcomeName(StepOutcome outcome);

struct FileIdentity {
    QString file;   // the file's name, no folder
    QString sha256; // lower-case hex
};

// The firmware versions a unit reports; empty where it answers nothing
// (an MCU in its boot loader, a failed read): null in JSON.
struct UnitVersions {
    QString main;
    QString capture;
};

// The HDCP key burned into the unit: never its bytes.
struct KeyUse {
    QString file;
    QString sha256;
    bool used = false; // "used", else "failed"
};

struct StepRecord {
    QString step; // the step table's name
    StepOutcome outcome = StepOutcome::Done;
    double durationMs = 0;
    QString text; // empty: no "text" key
};

// One measured value against its limit, as `station::measure` gives it.
struct Measurement {
    QString name;
    QJsonValue value;    // a number, a text, or null when it could not be read
    QJsonValue expected; // an exact number or text; undefined for a range
    std::optional<double> low, high;
    bool passed = false;
};

// Why a unit failed, as a kind with its arguments: what a front end words in
// the operator's language. The step's text beside it stays the engineer's
// detail, in English.
enum class UnitFailureKind {
    None,
    Disconnected,    // the unit stopped answering in the step (taken off, its cable)
    NoUnit,          // connect found no unit to talk to
    NoSignal,        // measured without an input signal
    OutOfLimits,     // measurements out of their limits (`names`)
    FirmwareRefused, // the device refused an image or a write: MCU, capture, EDID, restart
    ImageTooLarge,   // the unit's MCU cannot hold the plan's image
    WrongVersion,    // the final check read other versions or another serial number
    SerialUnread,    // the unit's serial number cannot be read
    SerialNotOurs,   // a serial number with the line's prefix that the line never gave
    SerialRefused,   // the device refused the serial number, or reads back another
    KeyRefused,      // the HDCP key's burn failed
    Store,           // the store failed the unit (`store` says how)
    Record,          // the unit's record could not be kept
    Interrupted,     // the station stopped during a step
    BoardMismatch,   // the unit was recorded as another board (`names`: the board it was)
    FileUnreadable,  // an image or table of the plan cannot be read now
};

// "disconnected", "out_of_limits", ...: as the record writes them.
QLatin1String unitFailureKindName(UnitFailureKind kind);

struct UnitFailure {
    UnitFailureKind kind = UnitFailureKind::None;
    QStringList names;                          // OutOfLimits: the measurements out, in order
    FailureKind store = FailureKind::None;      // Store: the store's own kind

    bool failed() const { return kind != UnitFailureKind::None; }
};

struct UnitRecord {
    QString time; // UTC, ISO 8601 with milliseconds
    QString host;
    // The station's own name (--station, the plan's "station"): the host
    // name unless given, since PCs cloned from one image share a host name.
    // Empty in a line written before it was kept: stationName() is its host.
    QString station;
    QString toolVersion;
    QString model;
    // The unit was the simulated device, which does not exist; unknown in a
    // line written before records said it.
    std::optional<bool> simulated;
    int unit = 0; // its number in this run of the line
    std::optional<std::pair<QString, QString>> scan; // the board's label and its scan
    std::optional<FileIdentity> mcuImage;
    std::optional<FileIdentity> captureImage;
    std::map<int, FileIdentity> edid; // by flash slot
    QString serialBefore;             // the serial number it came with ("serial_before"); empty: no key
    QString serial;                   // the serial number it left with; empty: null
    UnitVersions versionsBefore;
    std::optional<UnitVersions> versionsAfter; // read by the check step
    std::optional<KeyUse> hdcpKey;
    std::vector<StepRecord> steps;
    std::optional<std::vector<Measurement>> measurements; // a plan with checks
    bool passed = false;
    QString failedStep; // with !passed
    QString error;      // with !passed
    UnitFailure failure; // with !passed: the kind ("failure"); none in lines written before it was kept
    double durationMs = 0;

    QString stationName() const { return station.isEmpty() ? host : station; }

    QJsonObject toJson() const;
    // A record line as written; nullopt (with the reason) when a key the
    // record always has is missing or of the wrong type.
    static std::optional<UnitRecord> fromJson(const QJsonObject &json, QString *why);
};

std::vector<Measurement> measurementsFromJson(const QJsonArray &array);

} // namespace station

Q_DECLARE_METATYPE(station::UnitRecord)
