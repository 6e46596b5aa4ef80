// What one unit run leaves: the record the engine fills as the unit goes and
// every reader takes as it is (the command line, the station view, the
// stores). JSON is made only at the edges: the record file's line, `--json`
// and a store's record column, all with the keys below.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QString>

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

struct UnitRecord {
    QString time; // UTC, ISO 8601 with milliseconds
    QString host;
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
    QString serial;                   // the serial number it left with; empty: null
    UnitVersions versionsBefore;
    std::optional<UnitVersions> versionsAfter; // read by the check step
    std::optional<KeyUse> hdcpKey;
    std::vector<StepRecord> steps;
    std::optional<std::vector<Measurement>> measurements; // a plan with checks
    bool passed = false;
    QString failedStep; // with !passed
    QString error;      // with !passed
    double durationMs = 0;

    QJsonObject toJson() const;
    // A record line as written; nullopt (with the reason) when a key the
    // record always has is missing or of the wrong type.
    static std::optional<UnitRecord> fromJson(const QJsonObject &json, QString *why);
};

std::vector<Measurement> measurementsFromJson(const QJsonArray &array);

} // namespace station

Q_DECLARE_METATYPE(station::UnitRecord)
