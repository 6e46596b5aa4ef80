// The station's plan: one JSON file that says what a production line does to
// every unit. It is read and checked whole before any device is touched.
#pragma once

#include "core/device/models.h"
#include "core/station/measurements.h"
#include "core/station/plan_problem.h"
#include "core/station/scan.h"
#include "core/station/supervisor.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <map>
#include <optional>

namespace station {

// The highest number a serial counter may reach: far beyond any line, far
// below overflow.
constexpr qint64 kSerialCounterLimit = 999999999999LL;

struct SerialPlan {
    QString prefix;
    int width = 0;
    QString counter; // absolute path of the counter file (folder store only)
    qint64 first = 1; // the first number a database store gives for this prefix
};

// When the measurements run: before a serial number or key is spent on the
// unit ("before_serial", the default), or after the restart and the final
// check ("after_reboot").
enum class MeasureAt { BeforeSerial, AfterReboot };

// How the operator's window starts a unit: with a key (or the Start button),
// or by itself when a unit arrives on the fixture.
enum class StartMode { Key, Auto };

struct StationPlan {
    QString planDirectory;
    const device::Model *model = nullptr;
    QString mcuImage;     // absolute paths; empty when the step is not in the plan
    QString captureImage;
    QString expectMain;   // as the window shows it: "v1.3"
    QString expectCapture;
    std::map<int, QString> edid; // slot -> file
    std::optional<int> edidMode;
    std::optional<int> defaultSlot;
    std::optional<SerialPlan> serial;
    QString hdcpKeys;     // the key folder (folder store only)
    QString store;        // "sqlite:ABSOLUTE-PATH" or a "postgresql://" URI; empty: the folders
    bool reboot = false;
    QString log;          // the record, one JSON line per unit
    // The station's name in the record and the store ("station", or
    // --station); empty: the host name.
    QString station;
    std::vector<Limit> checks; // measured at the step "measure"; empty: the step is not in the plan
    MeasureAt measureAt = MeasureAt::BeforeSerial;
    StartMode start = StartMode::Key;
    std::optional<ScanPlan> scan;
    std::optional<SupervisorPin> supervisor; // what the front end asks for before a supervisor's action
    bool sound = true;    // the front end's PASS and FAIL sounds
    // A plan for trials and tests: it may take serial numbers and keys from
    // the line on the simulated device (see simulatedDeviceRefusal).
    bool simulatedDevice = false;
};

struct PlanReading {
    StationPlan plan;
    QVector<PlanProblem> problems; // every problem found; empty when the plan can run
    QStringList warnings;          // what can run but will not for long (few serial numbers left)

    // The problems' texts, as they are listed to the operator.
    QStringList problemTexts() const;
};

// Parses and checks the plan's JSON (keys, types, ranges, the model name),
// each problem with the key it is about; relative paths are taken relative
// to `planDirectory`. Touches no file.
PlanReading parseStationPlan(const QByteArray &json, const QString &planDirectory);

// Reads the plan file, parses it, then checks the files it names: images
// present and readable (the capture image for the plan's model), EDID tables
// that pass their checks, the serial counter, a key folder with keys in it,
// and a record that can be appended to.
PlanReading readStationPlan(const QString &path);

// Whether the plan takes serial numbers or HDCP keys from the line: from a
// store, a serial counter or a key folder.
bool takesFromLine(const StationPlan &plan);

// The refusal to run `plan` on the simulated device (`simulated`): one that
// takes serial numbers or keys from the line would spend them on units that
// do not exist, so it runs there only with "simulated_device": true. Nothing
// when the device is real, the plan takes nothing from the line or says so.
std::optional<PlanProblem> simulatedDeviceRefusal(const StationPlan &plan, bool simulated);

// Adds to `reading` the simulated device's refusal of its plan, where the
// plan takes anything from the line: the SDK library is loaded to ask it (no
// device call is made). A library that cannot be loaded adds nothing: the
// station's connect says so.
void addSimulatedDeviceRefusal(PlanReading &reading);

// Why the MCU image fits no MCU family (empty, or larger than every family's
// application area), or an empty text when some family takes it.
QString mcuImageFileProblem(const QString &path);

// 10 to the power of `width`: the first number that no longer fits.
qint64 serialNumbersBelow(int width);

// The serial number `number` gets: the prefix and the number in `width`
// digits with leading zeros.
QString serialNumberText(const SerialPlan &serial, qint64 number);

} // namespace station
