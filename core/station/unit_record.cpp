/*
 * Turns a unit's record into JSON and back, with the key names and words written out here as the
 * stored format. The two directions mirror each other: toJson builds the object from small
 * per-type writers, and fromJson takes it apart with matching readers, so a key changed on one
 * side must change on the other. Absence carries meaning: an optional field without a value is
 * left out or written as null, and reading gives the empty state back. Enum values travel as
 * words, through name tables used for both writing and reading. Reading is lenient except in two
 * cases, a missing basic key or a step with an unknown outcome, which reject the whole record.
 */
#include "core/station/unit_record.h"

#include <QJsonArray>

namespace station {

namespace {

// An empty text becomes a JSON null, so the key stays present with no value. The readers call
// toString(), which gives an empty text for null, so the round trip ends where it began.
QJsonValue textOrNull(const QString &text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }

QJsonObject fileJson(const FileIdentity &f)
{
    return QJsonObject{{QStringLiteral("file"), f.file}, {QStringLiteral("sha256"), f.sha256}};
}

// A value that is no object reads as an empty one, which leaves both texts empty. The initialiser
// goes by field order, and both fields are texts, so a swap would compile unnoticed.
FileIdentity fileFrom(const QJsonValue &v)
{
    const QJsonObject o = v.toObject();
    return FileIdentity{o.value(QStringLiteral("file")).toString(), o.value(QStringLiteral("sha256")).toString()};
}

QJsonObject versionsJson(const UnitVersions &v)
{
    return QJsonObject{{QStringLiteral("main"), textOrNull(v.main)}, {QStringLiteral("capture"), textOrNull(v.capture)}};
}

UnitVersions versionsFrom(const QJsonValue &v)
{
    const QJsonObject o = v.toObject();
    return UnitVersions{o.value(QStringLiteral("main")).toString(), o.value(QStringLiteral("capture")).toString()};
}

// Finds the outcome by comparing against stepOutcomeName, so the words are spelled in one place. A
// new outcome must join this list too, or records holding it are rejected by fromJson. The match
// is exact, case included.
std::optional<StepOutcome> outcomeFrom(const QString &name)
{
    for (StepOutcome o : {StepOutcome::Done, StepOutcome::Skipped, StepOutcome::Failed})
        if (stepOutcomeName(o) == name)
            return o;
    return std::nullopt;
}

QJsonObject measurementJson(const Measurement &m)
{
    QJsonObject entry{{QStringLiteral("name"), m.name}, {QStringLiteral("value"), m.value}};
    // Undefined means that no exact value was expected, and the key is left out. A null would be a
    // different thing: it would be written and read back as an expected value.
    if (!m.expected.isUndefined())
        entry.insert(QStringLiteral("expected"), m.expected);
    // Each bound is written on its own, so a limit with one side open keeps just the side it has.
    if (m.low)
        entry.insert(QStringLiteral("low"), *m.low);
    if (m.high)
        entry.insert(QStringLiteral("high"), *m.high);
    entry.insert(QStringLiteral("outcome"), m.passed ? QStringLiteral("pass") : QStringLiteral("fail"));
    return entry;
}

} // namespace

// The enum's value is the index into the array, so the words must stand in the order of the
// enumerators, and a new enumerator needs its word here at the same position.
QLatin1String stepOutcomeName(StepOutcome outcome)
{
    static const char *const kinds[] = {"done", "skipped", "failed"};
    return QLatin1String(kinds[int(outcome)]);
}

// Reads what measurementJson writes, keeping the array's order. No entry is dropped: one that is
// no object becomes a measurement with an empty name, a null value and passed false.
std::vector<Measurement> measurementsFromJson(const QJsonArray &array)
{
    std::vector<Measurement> out;
    for (const QJsonValue &v : array) {
        const QJsonObject o = v.toObject();
        Measurement m;
        m.name = o.value(QStringLiteral("name")).toString();
        m.value = o.value(QStringLiteral("value"));
        // A missing value turns into null, the form for a value that could not be read. Left
        // undefined, it would make QJsonObject drop the "value" key when the measurement is
        // written again.
        if (m.value.isUndefined())
            m.value = QJsonValue();
        // Stays undefined when the key is missing, which is what measurementJson tests before
        // writing it.
        m.expected = o.value(QStringLiteral("expected"));
        if (o.contains(QStringLiteral("low")))
            m.low = o.value(QStringLiteral("low")).toDouble();
        if (o.contains(QStringLiteral("high")))
            m.high = o.value(QStringLiteral("high")).toDouble();
        m.passed = o.value(QStringLiteral("outcome")).toString() == QLatin1String("pass");
        out.push_back(m);
    }
    return out;
}

namespace {

// Pairs a kind with its word in the record. Since the pair is explicit, the table's order need not
// follow the enum's.
struct KindName {
    UnitFailureKind kind;
    const char *name;
};

// Used for writing and for reading. Changing a word here makes records that hold the old one read
// back as None, and a kind without an entry is written as "none".
const KindName kUnitFailureNames[] = {
    {UnitFailureKind::None, "none"},
    {UnitFailureKind::Disconnected, "disconnected"},
    {UnitFailureKind::NoUnit, "no_unit"},
    {UnitFailureKind::NoSignal, "no_signal"},
    {UnitFailureKind::OutOfLimits, "out_of_limits"},
    {UnitFailureKind::FirmwareRefused, "firmware_refused"},
    {UnitFailureKind::ImageTooLarge, "image_too_large"},
    {UnitFailureKind::WrongVersion, "wrong_version"},
    {UnitFailureKind::SerialUnread, "serial_unread"},
    {UnitFailureKind::SerialNotOurs, "serial_not_ours"},
    {UnitFailureKind::SerialRefused, "serial_refused"},
    {UnitFailureKind::KeyRefused, "key_refused"},
    {UnitFailureKind::Store, "store"},
    {UnitFailureKind::Record, "record"},
    {UnitFailureKind::Interrupted, "interrupted"},
    {UnitFailureKind::BoardMismatch, "board_mismatch"},
    {UnitFailureKind::FileUnreadable, "file_unreadable"},
};

// The same pairing for the store's kinds, apart from KindName because the enum is another one.
struct StoreKindName {
    FailureKind kind;
    const char *name;
};

// The store's kinds a unit can fail by, as the record names them.
const StoreKindName kStoreFailureNames[] = {
    {FailureKind::StoreUnreachable, "unreachable"},
    {FailureKind::StoreRefused, "refused"},
    {FailureKind::StoreBusy, "busy"},
    {FailureKind::StoreFailed, "failed"},
    {FailureKind::StoreCommitUnknown, "commit_unknown"},
    {FailureKind::SerialsExhausted, "serials_exhausted"},
    {FailureKind::SerialFormatDiffers, "serial_format_differs"},
    {FailureKind::NoKeyLeft, "no_key_left"},
    {FailureKind::KeyUnusable, "key_unusable"},
    {FailureKind::RecordFailed, "record_failed"},
    {FailureKind::StoreMissing, "missing"},
    {FailureKind::StoreNoSchema, "no_schema"},
    {FailureKind::StoreWrongVersion, "wrong_version"},
    {FailureKind::StoreExposed, "exposed"},
    {FailureKind::StoreWrongRole, "wrong_role"},
    {FailureKind::StoreNoDriver, "no_driver"},
    {FailureKind::StoreTextInvalid, "text_invalid"},
};

} // namespace

// Gives an empty text for a kind the table does not list, where unitFailureKindName falls back to
// "none".
QLatin1String storeFailureKindName(FailureKind kind)
{
    for (const StoreKindName &entry : kStoreFailureNames)
        if (kind == entry.kind)
            return QLatin1String(entry.name);
    return QLatin1String("");
}

namespace {

QJsonObject failureJson(const UnitFailure &f)
{
    QJsonObject o{{QStringLiteral("kind"), unitFailureKindName(f.kind)}};
    if (!f.names.isEmpty())
        o.insert(QStringLiteral("names"), QJsonArray::fromStringList(f.names));
    // FailureKind::None has no entry in the table, so a failure that did not come from the store
    // gets no "store" key.
    for (const StoreKindName &entry : kStoreFailureNames)
        if (f.store == entry.kind)
            o.insert(QStringLiteral("store"), QLatin1String(entry.name));
    return o;
}

// An unknown or missing word matches no entry and leaves the default None. With the kind at None,
// failed() is false, and toJson would then write no "failure" object for this record.
UnitFailure failureFrom(const QJsonObject &o)
{
    UnitFailure f;
    const QString kind = o.value(QStringLiteral("kind")).toString();
    for (const KindName &entry : kUnitFailureNames)
        if (kind == QLatin1String(entry.name))
            f.kind = entry.kind;
    for (const QJsonValue &name : o.value(QStringLiteral("names")).toArray())
        f.names << name.toString();
    const QString store = o.value(QStringLiteral("store")).toString();
    for (const StoreKindName &entry : kStoreFailureNames)
        if (store == QLatin1String(entry.name))
            f.store = entry.kind;
    return f;
}

} // namespace

QLatin1String unitFailureKindName(UnitFailureKind kind)
{
    for (const KindName &entry : kUnitFailureNames)
        if (entry.kind == kind)
            return QLatin1String(entry.name);
    return QLatin1String("none");
}

// Keys fall into two groups: those written for every record, null or empty where there is nothing
// to say, and those left out when their field has no value. fromJson relies on "time", "result"
// and "steps" being in the first group.
QJsonObject UnitRecord::toJson() const
{
    QJsonObject r{{QStringLiteral("time"), time},
                  {QStringLiteral("host"), host},
                  {QStringLiteral("tool_version"), toolVersion},
                  {QStringLiteral("model"), model},
                  {QStringLiteral("unit"), unit}};
    // Absent from lines written before it was kept.
    if (!station.isEmpty())
        r.insert(QStringLiteral("station"), station);
    // Three states: true, false, and unknown, which writes no key. Writing false for unknown would
    // claim that the unit was a real device.
    if (simulated)
        r.insert(QStringLiteral("simulated"), *simulated);
    if (scan)
        r.insert(QStringLiteral("scan"), QJsonObject{{QStringLiteral("label"), scan->first}, {QStringLiteral("value"), scan->second}});
    QJsonObject images;
    if (mcuImage)
        images.insert(QStringLiteral("mcu_image"), fileJson(*mcuImage));
    if (captureImage)
        images.insert(QStringLiteral("capture_image"), fileJson(*captureImage));
    // JSON keys are texts, so slot 2 becomes "2" and slot 10 becomes "10". QJsonObject sorts them
    // as texts, with "10" first, but fromJson turns them back into numbers and the map restores
    // the order 2, 10.
    QJsonObject edidSlots;
    for (const auto &slot : edid)
        edidSlots.insert(QString::number(slot.first), fileJson(slot.second));
    if (!edidSlots.isEmpty())
        images.insert(QStringLiteral("edid"), edidSlots);
    r.insert(QStringLiteral("images"), images);
    // Absent from lines written before it was kept, and where it was unread.
    if (!serialBefore.isEmpty())
        r.insert(QStringLiteral("serial_before"), serialBefore);
    r.insert(QStringLiteral("serial"), textOrNull(serial));
    r.insert(QStringLiteral("versions_before"), versionsJson(versionsBefore));
    // Null says the versions were not read after the run. An object whose members are null says
    // they were read but the unit gave no text.
    r.insert(QStringLiteral("versions_after"), versionsAfter ? QJsonValue(versionsJson(*versionsAfter)) : QJsonValue());
    if (hdcpKey)
        r.insert(QStringLiteral("hdcp_key"), QJsonObject{{QStringLiteral("file"), hdcpKey->file},
                                                         {QStringLiteral("sha256"), hdcpKey->sha256},
                                                         {QStringLiteral("outcome"), hdcpKey->used ? QStringLiteral("used")
                                                                                                   : QStringLiteral("failed")}});
    QJsonArray stepArray;
    for (const StepRecord &s : steps) {
        QJsonObject entry{{QStringLiteral("step"), s.step},
                          {QStringLiteral("outcome"), stepOutcomeName(s.outcome)},
                          {QStringLiteral("duration_ms"), s.durationMs}};
        if (!s.text.isEmpty())
            entry.insert(QStringLiteral("text"), s.text);
        stepArray.append(entry);
    }
    r.insert(QStringLiteral("steps"), stepArray);
    // A plan with checks that measured nothing writes an empty array, while a record without
    // measurements has no key. fromJson keeps the two apart.
    if (measurements) {
        QJsonArray m;
        for (const Measurement &entry : *measurements)
            m.append(measurementJson(entry));
        r.insert(QStringLiteral("measurements"), m);
    }
    r.insert(QStringLiteral("result"), passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    // The failure's keys are written for a failed unit only, so texts left in these fields of a
    // passed one do not reach the record.
    if (!passed) {
        r.insert(QStringLiteral("failed_step"), failedStep);
        r.insert(QStringLiteral("error"), error);
        if (failure.failed())
            r.insert(QStringLiteral("failure"), failureJson(failure));
    }
    r.insert(QStringLiteral("duration_ms"), durationMs);
    return r;
}

// Builds the record key by key, and whatever is missing beyond the three keys tested first takes
// an empty or zero default. `why` must point to a text: it is written on both failing paths and
// left alone on success.
std::optional<UnitRecord> UnitRecord::fromJson(const QJsonObject &json, QString *why)
{
    for (const char *key : {"time", "result", "steps"}) {
        if (!json.contains(QLatin1String(key))) {
            *why = QStringLiteral("the record has no \"%1\"").arg(QLatin1String(key));
            return std::nullopt;
        }
    }
    UnitRecord r;
    r.time = json.value(QStringLiteral("time")).toString();
    r.host = json.value(QStringLiteral("host")).toString();
    r.station = json.value(QStringLiteral("station")).toString();
    r.toolVersion = json.value(QStringLiteral("tool_version")).toString();
    r.model = json.value(QStringLiteral("model")).toString();
    // Accepts a boolean only, so a missing or null value stays unknown and does not turn into
    // false.
    if (json.value(QStringLiteral("simulated")).isBool())
        r.simulated = json.value(QStringLiteral("simulated")).toBool();
    r.unit = json.value(QStringLiteral("unit")).toInt();
    if (json.contains(QStringLiteral("scan"))) {
        const QJsonObject scan = json.value(QStringLiteral("scan")).toObject();
        r.scan = std::make_pair(scan.value(QStringLiteral("label")).toString(), scan.value(QStringLiteral("value")).toString());
    }
    const QJsonObject images = json.value(QStringLiteral("images")).toObject();
    if (images.contains(QStringLiteral("mcu_image")))
        r.mcuImage = fileFrom(images.value(QStringLiteral("mcu_image")));
    if (images.contains(QStringLiteral("capture_image")))
        r.captureImage = fileFrom(images.value(QStringLiteral("capture_image")));
    const QJsonObject edidSlots = images.value(QStringLiteral("edid")).toObject();
    for (auto it = edidSlots.begin(); it != edidSlots.end(); ++it)
        r.edid[it.key().toInt()] = fileFrom(it.value());
    r.serialBefore = json.value(QStringLiteral("serial_before")).toString();
    r.serial = json.value(QStringLiteral("serial")).toString();
    r.versionsBefore = versionsFrom(json.value(QStringLiteral("versions_before")));
    // Null and a missing key both leave versionsAfter without a value, the state toJson writes as
    // null.
    if (json.value(QStringLiteral("versions_after")).isObject())
        r.versionsAfter = versionsFrom(json.value(QStringLiteral("versions_after")));
    if (json.contains(QStringLiteral("hdcp_key"))) {
        const QJsonObject key = json.value(QStringLiteral("hdcp_key")).toObject();
        r.hdcpKey = KeyUse{key.value(QStringLiteral("file")).toString(), key.value(QStringLiteral("sha256")).toString(),
                           key.value(QStringLiteral("outcome")).toString() == QLatin1String("used")};
    }
    for (const QJsonValue &v : json.value(QStringLiteral("steps")).toArray()) {
        const QJsonObject s = v.toObject();
        const std::optional<StepOutcome> outcome = outcomeFrom(s.value(QStringLiteral("outcome")).toString());
        // One unreadable step gives up the whole record, since a default outcome of Done would
        // show a step as carried out without evidence.
        if (!outcome) {
            *why = QStringLiteral("a step of the record has no outcome");
            return std::nullopt;
        }
        r.steps.push_back(StepRecord{s.value(QStringLiteral("step")).toString(), *outcome,
                                     s.value(QStringLiteral("duration_ms")).toDouble(), s.value(QStringLiteral("text")).toString()});
    }
    if (json.contains(QStringLiteral("measurements")))
        r.measurements = measurementsFromJson(json.value(QStringLiteral("measurements")).toArray());
    // Only the exact text "PASS" counts as passed; any other value reads as a failed unit.
    r.passed = json.value(QStringLiteral("result")).toString() == QLatin1String("PASS");
    r.failedStep = json.value(QStringLiteral("failed_step")).toString();
    r.error = json.value(QStringLiteral("error")).toString();
    if (json.value(QStringLiteral("failure")).isObject())
        r.failure = failureFrom(json.value(QStringLiteral("failure")).toObject());
    r.durationMs = json.value(QStringLiteral("duration_ms")).toDouble();
    return r;
}

} // namespace station
