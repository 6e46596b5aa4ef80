/*
 * Turns a station's JSON plan into a StationPlan and gathers what is wrong with it as problems,
 * each tied to a key and member so a caller can point at the place. parseStationPlan works from
 * the bytes: it lists unknown keys, then walks one table whose entries check a value's type and
 * either store it in a field or hand it to a rule. readStationPlan reads the file, parses it, then
 * tries out the images, EDID files, store, counter, keys and record the plan names. A file that
 * cannot be read or is not a JSON object ends the reading at once; later problems only add up, so
 * a plan that comes with problems may be half filled. The refusal of a simulated device is a
 * separate step on a finished reading.
 */
#include "core/station/plan.h"

#include "core/device/sdk.h"

#include "core/firmware/capture_burn.h"
#include "core/firmware/identity_reads.h"
#include "core/firmware/mcu_protocol.h"
#include "core/signal/controls.h"
#include "core/edid/edid_file.h"
#include "core/station/engine.h"
#include "core/station/folder_store.h"
#include "core/station/sql_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <variant>
#include <vector>

namespace station {

namespace {

// In bytes. readStationPlan asks for one byte more than this, so a plan of exactly 1048576 bytes
// passes and a longer one shows itself without being read whole.
constexpr qint64 kPlanFileLimit = 1024 * 1024;

// A path that is already absolute comes back as it is. With the plan in "/line/a", "fw/m.bin"
// becomes "/line/a/fw/m.bin"; parts like ".." are kept, not resolved.
QString absolute(const QString &planDirectory, const QString &path)
{
    return QDir(planDirectory).absoluteFilePath(path);
}

// ---- The table of the plan's keys ---------------------------------------------------
//
// Each key of the plan is one entry: its name, the JSON it takes, its problem
// text, and where its value goes (a field of the plan, or a rule of its own
// that checks it further and puts it there). The parser lists the unknown
// keys first, then walks the entries in their order: the order of their
// problems.

// The JSON a key takes, checked before its value goes anywhere.
enum class Type {
    Text,        // a string, not empty
    Path,        // a text, taken from the plan's folder
    WholeNumber, // from the entry's `low` to its `high`
    TrueFalse,
    Object,
};

// The store a member of an object goes with. A database store keeps the
// serial counter and the keys itself, so a plan with "store" names neither a
// counter file nor a key folder.
enum class StoreKind { Any, Folders, Database };

// A member an object key may have ("serial.width").
struct Member {
    const char *name;
    StoreKind store = StoreKind::Any;
    // Its problem when it comes with the other store; null: an unknown key there.
    const char *withOtherStore = nullptr;
};

// Declared ahead because the type of a rule names both, while PlanKey itself holds a rule.
struct Parse;
struct PlanKey;

// A key's own rule: checks what its type does not and puts the value in the plan.
using Rule = void (*)(const QJsonValue &value, const PlanKey &key, Parse &parse);

// The field a key's value goes to when it needs no rule of its own.
using Field = std::variant<std::monostate, QString StationPlan::*, std::optional<int> StationPlan::*,
                           bool StationPlan::*>;

// The constructor takes what each entry must have; the setters below return the entry itself, so
// the table can chain them in one expression. The name and the problem texts are kept as bare
// pointers, not copies, so they must be string literals or live as long as the table.
struct PlanKey {
    PlanKey(const char *name, Type type, const char *wrong) : name(name), type(type), wrong(wrong) {}

    // The entry's other parts, named where the table gives them.
    PlanKey &required(const char *problem = nullptr)
    {
        needed = true;
        missing = problem;
        return *this;
    }
    // Needed by a plan without "store" only.
    PlanKey &requiredWithoutStore(const char *problem)
    {
        // Must run before the next line only in spirit: `needed` stays true, and the walk in
        // parseStationPlan weighs it against `neededWithStore`. For "log", a plan with "store" may
        // leave it out and a plan without one may not.
        required(problem);
        neededWithStore = false;
        return *this;
    }
    PlanKey &within(int from, int to)
    {
        // Both ends are allowed values: within(0, 3) takes 0 and 3 and refuses -1 and 4. The same
        // two numbers fill %1 and %2 of the entry's problem text.
        low = from;
        high = to;
        return *this;
    }
    PlanKey &having(std::vector<Member> list)
    {
        members = std::move(list);
        return *this;
    }
    PlanKey &withStore(const char *problem)
    {
        wrongWithStore = problem;
        return *this;
    }
    PlanKey &refusedWithStore(const char *problem)
    {
        notWithStore = problem;
        return *this;
    }
    template <typename T> PlanKey &into(T StationPlan::*to)
    {
        // Compiles only for a field whose type is one of the alternatives of Field. A field of a
        // new type needs an alternative there and a branch in put().
        field = to;
        return *this;
    }
    PlanKey &checkedBy(Rule check)
    {
        rule = check;
        return *this;
    }

    QLatin1String name;
    Type type;
    const char *wrong;                    // the problem with its value: not of its type, or refused by its rule
    bool needed = false;
    bool neededWithStore = true;
    const char *missing = nullptr;        // the problem when a needed key is left out; null: `wrong`
    const char *wrongWithStore = nullptr; // `wrong` in a plan with "store", where the store asks for less
    const char *notWithStore = nullptr;   // the problem when it comes with "store", which keeps what it names
    int low = 0;                          // a whole number's range
    int high = 0;
    std::vector<Member> members;          // an object's members; empty: its rule checks them
    // Stays std::monostate for an entry with a rule, and put() then stores nothing.
    Field field;
    Rule rule = nullptr;
};

// What the walk of the table has in hand while it reads one plan.
struct Parse {
    const QString &directory;
    // Set from the key's mere presence, so it is true even when the value of "store" is refused.
    // The other keys are then still judged as in a store plan, without a second round of
    // misleading problems.
    bool databaseStore; // the plan has "store"
    StationPlan &plan;
    QVector<PlanProblem> &problems;

    // `member` is empty when the problem concerns the key as a whole, and otherwise names the part
    // of the object, such as "width" of "serial".
    void problem(const QString &key, const QString &member, const QString &text)
    {
        problems.push_back({key, member, text});
    }

    // The key's own problem with its value.
    void wrongValue(const PlanKey &key)
    {
        // Only a whole number's text carries %1 and %2 for its range; other texts are used as they
        // stand, since arg() has nothing to replace in them.
        const char *text = databaseStore && key.wrongWithStore ? key.wrongWithStore : key.wrong;
        problem(key.name, QString(),
                key.type == Type::WholeNumber ? QString::fromLatin1(text).arg(key.low).arg(key.high)
                                              : QString::fromLatin1(text));
    }

    QString path(const QString &text) const { return absolute(directory, text); }
};

// Looks at the type and the entry's range only. JSON null fits none of the types, so a key given
// as null is a wrong value, not a key left out.
bool isOfType(const PlanKey &key, const QJsonValue &value)
{
    switch (key.type) {
    case Type::Text:
    case Type::Path:
        return value.isString() && !value.toString().isEmpty();
    case Type::WholeNumber: {
        const double number = value.toDouble();
        // The range first: converting a double beyond an integer type's range
        // (JSON allows 1e300) is undefined.
        return value.isDouble() && number >= key.low && number <= key.high && number == double(int(number));
    }
    case Type::TrueFalse:
        return value.isBool();
    case Type::Object:
        return value.isObject();
    }
    return false;
}

// Reports members that do not belong, but not those left out: that is up to the key's rule, which
// runs afterwards even when a problem was found here.
void checkMembers(const PlanKey &key, const QJsonObject &object, Parse &parse)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto member = std::find_if(key.members.begin(), key.members.end(),
                                         [&it](const Member &m) { return it.key() == QLatin1String(m.name); });
        const bool known = member != key.members.end();
        // True when the member belongs to the kind of store this plan does not use. In a plan with
        // "store", "serial.counter" is a Folders member and gets its own text; in a plan without
        // it, "serial.first" is a Database member with no text and is reported as an unknown key.
        const bool otherStore =
            known && member->store != StoreKind::Any && (member->store == StoreKind::Database) != parse.databaseStore;
        if (!known || (otherStore && !member->withOtherStore))
            parse.problem(key.name, it.key(), QStringLiteral("unknown key \"%1.%2\"").arg(key.name, it.key()));
        else if (otherStore)
            parse.problem(key.name, it.key(), QString::fromLatin1(member->withOtherStore));
    }
}

// Expects a value that isOfType() has accepted, because the conversions here would turn a wrong
// type into an empty text, 0 or false without a word. Storing a number also marks the optional as
// set, so "default_slot": 0 differs from no "default_slot".
void put(const PlanKey &key, const QJsonValue &value, Parse &parse)
{
    if (const auto text = std::get_if<QString StationPlan::*>(&key.field))
        parse.plan.*(*text) = key.type == Type::Path ? parse.path(value.toString()) : value.toString();
    else if (const auto number = std::get_if<std::optional<int> StationPlan::*>(&key.field))
        parse.plan.*(*number) = int(value.toDouble());
    else if (const auto flag = std::get_if<bool StationPlan::*>(&key.field))
        parse.plan.*(*flag) = value.toBool();
}

// ---- The rules of the keys that need more than a type -------------------------------

void takeModel(const QJsonValue &value, const PlanKey &key, Parse &parse)
{
    // The name must match exactly, including case. The plan keeps a pointer to the entry in
    // device::models(), not a copy, and a null pointer after the loop means that no model matched.
    const QString model = value.toString();
    for (const device::Model &candidate : device::models()) {
        if (model == QLatin1String(candidate.name))
            parse.plan.model = &candidate;
    }
    if (parse.plan.model)
        return;
    // The known names go into the problem text, so a misspelt model can be put right from the
    // message alone.
    QStringList names;
    for (const device::Model &candidate : device::models())
        names << QString::fromLatin1(candidate.name);
    parse.problem(key.name, QString(),
                  QStringLiteral("unknown model \"%1\" (models: %2)").arg(model, names.join(QStringLiteral(", "))));
}

void takeExpect(const QJsonValue &value, const PlanKey &key, Parse &parse)
{
    // A member that is missing or not a string reads as an empty text, and both checks below
    // refuse that. The two are checked independently, so one plan can get both problems. The texts
    // are stored before the checks, so a refused version stays in the plan beside its problem.
    const QJsonObject versions = value.toObject();
    parse.plan.expectMain = versions.value(QStringLiteral("main")).toString();
    parse.plan.expectCapture = versions.value(QStringLiteral("capture")).toString();
    // One or two digits on each side of the dot, after a small v: "v1.3" and "v12.34" match,
    // "V1.3", "1.3" and "v1.3.0" do not.
    static const QRegularExpression mainVersion(QStringLiteral("^v[0-9]{1,2}\\.[0-9]{1,2}$"));
    if (!mainVersion.match(parse.plan.expectMain).hasMatch())
        parse.problem(key.name, QStringLiteral("main"),
                      QStringLiteral("\"expect.main\" must be a version as the window shows it, like \"v1.3\""));
    if (parse.plan.expectCapture.isEmpty())
        parse.problem(key.name, QStringLiteral("capture"),
                      QStringLiteral("\"expect.capture\" must be the capture version text, like \"V1.03.0001\""));
}

void takeEdid(const QJsonValue &value, const PlanKey &key, Parse &parse)
{
    const QJsonObject slotFiles = value.toObject();
    for (auto it = slotFiles.begin(); it != slotFiles.end(); ++it) {
        bool isNumber = false;
        const int slot = it.key().toInt(&isNumber);
        // The comparison with the number written back refuses other spellings: "01" converts to 1
        // but is not "1". Without it, "1" and "01" in one plan would both fill slot 1, and one
        // file would silently replace the other.
        if (!isNumber || slot < 0 || slot >= sig::kFlashEdidSlots || it.key() != QString::number(slot)) {
            parse.problem(key.name, it.key(), QStringLiteral("\"edid\" slot \"%1\" must be 0 to 6").arg(it.key()));
            continue;
        }
        // Only the name is checked here; readStationPlan opens the file and checks the table in
        // it. A bad slot is skipped and the others are still taken.
        if (!it.value().isString() || it.value().toString().isEmpty()) {
            parse.problem(key.name, it.key(), QStringLiteral("\"edid.%1\" must be a file name").arg(it.key()));
            continue;
        }
        parse.plan.edid[slot] = parse.path(it.value().toString());
    }
}

void takeStore(const QJsonValue &value, const PlanKey &key, Parse &parse)
{
    // Receives the reason when the text cannot be resolved; the plan's store then stays as it was
    // and the reason goes into the problem.
    Failure invalid;
    if (const std::optional<QString> resolved = resolveStoreText(value.toString(), parse.directory, &invalid))
        parse.plan.store = *resolved;
    else
        parse.problem(key.name, QString(), QStringLiteral("\"store\": %1").arg(invalid.text));
}

// Fills a local SerialPlan and hands it to the plan only when everything fits, so a set
// plan.serial has passed all the checks here. A refused one stays unset, and the later checks that
// need a serial are skipped.
void takeSerial(const QJsonValue &value, const PlanKey &key, Parse &parse)
{
    const QJsonObject s = value.toObject();
    SerialPlan sp;
    sp.prefix = s.value(QStringLiteral("prefix")).toString();
    // Kept as a double so that the checks below can compare what was written with what was
    // converted: a width of 2.5 gives sp.width 2, and the difference gives it away. A missing
    // width or one that is no number counts as 0.
    const double width = s.value(QStringLiteral("width")).toDouble(0);
    // Only a width that can be right is converted (see isOfType); any other
    // stays 0 and is refused below.
    if (width >= 1 && width <= firmware::kSerialNumberMaxLength)
        sp.width = int(width);
    const QString counter = s.value(QStringLiteral("counter")).toString();
    // A wrong "first" is reported at once, and this flag lets the prefix and width still be
    // checked while keeping the serial out of the plan and its faulty start out of the digit
    // check.
    bool firstRight = true;
    // Without "store" the member is not looked at, as checkMembers() has already reported it.
    if (parse.databaseStore && s.contains(QStringLiteral("first"))) {
        const QJsonValue first = s.value(QStringLiteral("first"));
        const double number = first.toDouble();
        // The range is tested before the conversion to qint64, since a double too large for that
        // type must not be converted. The last part refuses fractions such as 1.5.
        if (!first.isDouble() || !(number >= 1 && number <= double(kSerialCounterLimit)) ||
            number != double(qint64(number))) {
            parse.problem(key.name, QStringLiteral("first"),
                          QStringLiteral("\"serial.first\" must be a whole number from 1 to %1").arg(kSerialCounterLimit));
            firstRight = false;
        } else {
            sp.first = qint64(number);
        }
    }
    // The chain reports only the first thing wrong, and its order matters: the width's text states
    // the room the prefix leaves, so the prefix must be known to be short enough first. At the
    // end, "first" must fit its digits: 1000 with a width of 3 has four digits and is refused, 999
    // is taken.
    if (sp.prefix.isEmpty() || (!parse.databaseStore && counter.isEmpty()))
        parse.wrongValue(key);
    else if (const QString bad = firmware::serialNumberCharacterProblem(sp.prefix); !bad.isEmpty())
        parse.problem(key.name, QStringLiteral("prefix"), QStringLiteral("\"serial.prefix\": %1").arg(bad));
    else if (sp.prefix.size() >= firmware::kSerialNumberMaxLength)
        parse.problem(key.name, QStringLiteral("prefix"),
                      QStringLiteral("\"serial.prefix\" must be at most %1 characters (the prefix and the digits "
                                     "make at most %2 characters)")
                          .arg(firmware::kSerialNumberMaxLength - 1)
                          .arg(firmware::kSerialNumberMaxLength));
    else if (width != double(sp.width) || sp.width < 1 || sp.prefix.size() + sp.width > firmware::kSerialNumberMaxLength)
        parse.problem(key.name, QStringLiteral("width"),
                      QStringLiteral("\"serial.width\" must be a whole number from 1 to %1 (the prefix and the "
                                     "digits make at most %2 characters)")
                          .arg(firmware::kSerialNumberMaxLength - sp.prefix.size())
                          .arg(firmware::kSerialNumberMaxLength));
    else if (firstRight && QString::number(sp.first).size() > sp.width)
        parse.problem(key.name, QStringLiteral("first"),
                      QStringLiteral("\"serial.first\" (%1) does not fit in %2 digits").arg(sp.first).arg(sp.width));
    else if (firstRight)
        parse.plan.serial =
            SerialPlan{sp.prefix, sp.width, parse.databaseStore ? QString() : parse.path(counter), sp.first};
}

void takeChecks(const QJsonValue &value, const PlanKey &, Parse &parse)
{
    // parseChecks() adds its problems straight to the same list, so they come between those of the
    // neighbouring keys.
    parse.plan.checks = parseChecks(value.toObject(), parse.problems);
}

void takeMeasure(const QJsonValue &value, const PlanKey &key, Parse &parse)
{
    // "before_serial" is accepted but sets nothing: it leaves the field as StationPlan starts it.
    // Any third text is a wrong value.
    if (value.toString() == QLatin1String("after_reboot"))
        parse.plan.measureAt = MeasureAt::AfterReboot;
    else if (value.toString() != QLatin1String("before_serial"))
        parse.wrongValue(key);
}

void takeStart(const QJsonValue &value, const PlanKey &key, Parse &parse)
{
    // Works like "measure": "key" is accepted and leaves the field as it starts, and only "auto"
    // changes it.
    if (value.toString() == QLatin1String("auto"))
        parse.plan.start = StartMode::Auto;
    else if (value.toString() != QLatin1String("key"))
        parse.wrongValue(key);
}

// A label as a text, or as texts by language ({"en": ..., "zh_CN": ...}):
// empty when it is neither, or a text of it is empty.
std::map<QString, QString> labelsOf(const QJsonValue &label)
{
    // A plain text is kept under the empty language key, which takeScan() uses to tell the two
    // forms apart.
    std::map<QString, QString> labels;
    if (label.isString()) {
        labels[QString()] = label.toString().trimmed();
    } else if (label.isObject()) {
        const QJsonObject byLanguage = label.toObject();
        for (auto it = byLanguage.begin(); it != byLanguage.end(); ++it)
            labels[it.key()] = it.value().toString().trimmed();
    }
    // One bad text refuses the whole label. {"en": "Scan", "fr": 5} gives nothing, because the 5
    // reads as an empty text; so does a label of blanks, since the texts are trimmed first.
    for (const auto &entry : labels)
        if (entry.second.isEmpty())
            return {};
    return labels;
}

void takeScan(const QJsonValue &value, const PlanKey &key, Parse &parse)
{
    const QJsonObject s = value.toObject();
    std::map<QString, QString> labels = labelsOf(s.value(QStringLiteral("label")));
    const QJsonValue pattern = s.value(QStringLiteral("pattern"));
    // An empty map stands for a missing label as well as a wrong one, so both end in the key's
    // general problem. The pattern is compiled only after it is known to be a text with something
    // in it.
    if (labels.empty() || !pattern.isString() || pattern.toString().isEmpty()) {
        parse.wrongValue(key);
    } else if (const QString why = scanPatternProblem(pattern.toString()); !why.isEmpty()) {
        parse.problem(key.name, QStringLiteral("pattern"),
                      QStringLiteral("\"scan.pattern\" is not a regular expression: %1").arg(why));
    } else {
        ScanPlan scan{QString(), pattern.toString(), {}};
        if (labels.count(QString())) {
            scan.label = labels[QString()];
        } else {
            // `label` is the text to fall back on: the English one if given, otherwise the first
            // by language key. With only "zh_CN" and "de", that is the "de" text, because std::map
            // is sorted.
            scan.label = labels.count(QStringLiteral("en")) ? labels[QStringLiteral("en")] : labels.begin()->second;
            scan.labels = labels;
        }
        parse.plan.scan = scan;
    }
}

void takeSupervisor(const QJsonValue &value, const PlanKey &key, Parse &parse)
{
    // Filled by supervisorPinFromJson() when it returns nothing, and used as the whole problem
    // text.
    QString why;
    if (const std::optional<SupervisorPin> pin = supervisorPinFromJson(value.toObject(), &why))
        parse.plan.supervisor = *pin;
    else
        parse.problem(key.name, QString(), why);
}

const std::vector<PlanKey> &planKeys()
{
    // Built once, on the first call, and shared by every later reading. A new key is one more
    // entry with either into() or checkedBy(); with neither, its value would be checked and then
    // dropped.
    static const std::vector<PlanKey> keys{
        PlanKey("model", Type::Text, "\"model\" must be a non-empty text")
            .required("\"model\" is missing")
            .checkedBy(takeModel),
        PlanKey("mcu_image", Type::Path, "\"mcu_image\" must be a non-empty text").into(&StationPlan::mcuImage),
        PlanKey("capture_image", Type::Path, "\"capture_image\" must be a non-empty text")
            .into(&StationPlan::captureImage),
        PlanKey("expect", Type::Object, "\"expect\" must be an object with \"main\" and \"capture\"")
            .required()
            .having({{"main"}, {"capture"}})
            .checkedBy(takeExpect),
        PlanKey("edid", Type::Object, "\"edid\" must be an object of slot: file").checkedBy(takeEdid),
        PlanKey("edid_mode", Type::WholeNumber, "\"edid_mode\" must be a whole number from %1 to %2")
            .within(0, int(sig::edidModeNames().size()) - 1)
            .into(&StationPlan::edidMode),
        PlanKey("default_slot", Type::WholeNumber, "\"default_slot\" must be a whole number from %1 to %2")
            .within(0, sig::kFlashEdidSlots - 1)
            .into(&StationPlan::defaultSlot),
        PlanKey("store", Type::Text, "\"store\" must be a non-empty text").checkedBy(takeStore),
        PlanKey("serial", Type::Object, "\"serial\" must have a \"prefix\", a \"width\" and a \"counter\" file")
            .withStore("\"serial\" must have a \"prefix\" and a \"width\"")
            .having({{"prefix"},
                     {"width"},
                     {"counter", StoreKind::Folders,
                      "\"serial.counter\" does not go with \"store\": the store keeps the counter"},
                     {"first", StoreKind::Database}})
            .checkedBy(takeSerial),
        PlanKey("hdcp_keys", Type::Path, "\"hdcp_keys\" must be a non-empty text")
            .refusedWithStore("\"hdcp_keys\" does not go with \"store\": the keys are imported into the store "
                              "(uvccap keys import)")
            .into(&StationPlan::hdcpKeys),
        PlanKey("station", Type::Text, "\"station\" must be a non-empty text (the station's name; default: the host name)")
            .into(&StationPlan::station),
        PlanKey("reboot", Type::TrueFalse, "\"reboot\" must be true or false").into(&StationPlan::reboot),
        PlanKey("sound", Type::TrueFalse, "\"sound\" must be true or false").into(&StationPlan::sound),
        // Beside a database store the record file is a copy of the store's
        // rows, for whoever wants one.
        PlanKey("log", Type::Path, "\"log\" must be a non-empty text")
            .requiredWithoutStore("\"log\" is missing")
            .into(&StationPlan::log),
        PlanKey("checks", Type::Object, "\"checks\" must be an object of \"rx\", \"uvc\" and \"audio\"")
            .checkedBy(takeChecks),
        PlanKey("measure", Type::Text, "\"measure\" must be \"before_serial\" or \"after_reboot\"").checkedBy(takeMeasure),
        PlanKey("start", Type::Text, "\"start\" must be \"key\" or \"auto\"").checkedBy(takeStart),
        PlanKey("supervisor", Type::Object, "\"supervisor\" must be the PIN's hash that uvccap station pin writes")
            .checkedBy(takeSupervisor),
        PlanKey("scan", Type::Object,
                "\"scan\" must have a \"label\" (what the operator scans: a text, or texts by language) and a "
                "\"pattern\" (a regular expression the whole scan must match)")
            .having({{"label"}, {"pattern"}})
            .checkedBy(takeScan),
        PlanKey("simulated_device", Type::TrueFalse, "\"simulated_device\" must be true or false")
            .into(&StationPlan::simulatedDevice),
    };
    return keys;
}

bool isPlanKey(const QString &name)
{
    return std::any_of(planKeys().begin(), planKeys().end(), [&name](const PlanKey &key) { return key.name == name; });
}

// Why the file at `path` cannot be read whole ("the MCU image PATH does not
// exist"), or an empty text when it can.
QString readableFileProblem(const QString &what, const QString &path)
{
    QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("%1 %2 does not exist").arg(what, path);
    if (!info.isFile())
        return QStringLiteral("%1 %2 is not a file").arg(what, path);
    // Opens the file for real, which also finds what a look at its permissions may miss. It is
    // closed again when the function returns.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("%1 %2 cannot be read: %3").arg(what, path, file.errorString());
    // Asked last, so a file that is both empty and closed to this user is reported as unreadable.
    if (info.size() == 0)
        return QStringLiteral("%1 %2 is empty").arg(what, path);
    return QString();
}

// A serial counter with no number left, or another format than the line's,
// is a problem of the plan: found only at the serial step, every unit would
// be flashed first. Fewer than kFewSerialsLeft numbers left is a warning.
constexpr qint64 kFewSerialsLeft = 1000;

// Serves both kinds of store. With a counter file the problem points at "serial.counter"; a
// database store has no such member in the plan, so the problem is left on "serial" as a whole.
void checkSerialRoom(Store &store, const SerialPlan &serial, PlanReading &reading)
{
    qint64 left = 0;
    const Failure room = store.checkSerial(serial, &left);
    if (room.failed()) {
        reading.problems.push_back({QStringLiteral("serial"), serial.counter.isEmpty() ? QString() : QStringLiteral("counter"),
                                    room.text});
        return;
    }
    // 999 numbers left give the warning, 1000 do not. A warning goes to a list of its own and does
    // not make the plan a faulty one.
    if (left < kFewSerialsLeft)
        reading.warnings << QStringLiteral("only %1 serial number(s) of %2 left in %3 digits").arg(left).arg(serial.prefix).arg(serial.width);
}

} // namespace

QStringList PlanReading::problemTexts() const
{
    QStringList texts;
    for (const PlanProblem &problem : problems)
        texts << problem.text;
    return texts;
}

// Takes the folder separately from the bytes, so a plan that is not in a file can be parsed too.
// Relative paths in it are taken from that folder.
PlanReading parseStationPlan(const QByteArray &json, const QString &planDirectory)
{
    PlanReading reading;
    reading.plan.planDirectory = planDirectory;
    QVector<PlanProblem> &problems = reading.problems;

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        problems.push_back({QString(), QString(),
                            QStringLiteral("the plan is not JSON: %1 at offset %2")
                                .arg(parseError.errorString())
                                .arg(parseError.offset)});
        return reading;
    }
    if (!document.isObject()) {
        problems.push_back({QString(), QString(), QStringLiteral("the plan must be a JSON object")});
        return reading;
    }
    const QJsonObject object = document.object();
    // Goes over the plan's own keys, while the walk below goes over the table's; a misspelt key
    // would otherwise pass unseen, or show up only as a missing one.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!isPlanKey(it.key()))
            problems.push_back({it.key(), QString(), QStringLiteral("unknown key \"%1\"").arg(it.key())});
    }
    Parse parse{planDirectory, object.contains(QLatin1String("store")), reading.plan, problems};
    for (const PlanKey &key : planKeys()) {
        const QJsonValue value = object.value(key.name);
        if (value.isUndefined()) {
            // A left-out "log" is a problem only without "store". "expect" has no text for being
            // left out, so its general text is used.
            if (key.needed && (key.neededWithStore || !parse.databaseStore))
                parse.problem(key.name, QString(), QString::fromLatin1(key.missing ? key.missing : key.wrong));
            continue;
        }
        // Comes before the type check: "hdcp_keys" beside "store" gets this one problem whatever
        // its value, and the value does not reach the plan.
        if (key.notWithStore && parse.databaseStore) {
            parse.problem(key.name, QString(), QString::fromLatin1(key.notWithStore));
            continue;
        }
        if (!isOfType(key, value)) {
            parse.wrongValue(key);
            continue;
        }
        // An entry without a member list, such as "edid" or "supervisor", leaves its members
        // entirely to its rule.
        if (!key.members.empty())
            checkMembers(key, value.toObject(), parse);
        // Each entry of the table has either a field or a rule, so only one of these two steps
        // stores the value.
        put(key, value, parse);
        if (key.rule)
            key.rule(value, key, parse);
    }
    // A key is bound to the unit's serial number, and a retest is known by
    // it: without one, each run on the same unit would spend a new key.
    const bool keyStep = object.contains(QLatin1String("hdcp_keys")) || object.contains(QLatin1String("store"));
    // Looks at the keys in the JSON, not at the values in the plan: a "serial" that was given but
    // refused already has its own problem and is not called missing as well.
    if (keyStep && !object.contains(QLatin1String("serial"))) {
        const QString key = object.contains(QLatin1String("hdcp_keys")) ? QStringLiteral("hdcp_keys") : QStringLiteral("store");
        parse.problem(key, QString(),
                      QStringLiteral("\"%1\" needs \"serial\": a key is bound to the unit's serial number, and without "
                                     "one every run on the same unit would burn another key")
                          .arg(key));
    }
    return reading;
}

// Goes by what reached the plan, so a serial, key folder or store that was refused does not count.
bool takesFromLine(const StationPlan &plan)
{
    return plan.serial.has_value() || !plan.hdcpKeys.isEmpty() || !plan.store.isEmpty();
}

std::optional<PlanProblem> simulatedDeviceRefusal(const StationPlan &plan, bool simulated)
{
    // Whether the library is simulated comes in as an argument, so the decision can be made
    // without loading one. A plan that takes nothing from the line may run on the simulated device
    // without saying so.
    if (!simulated || plan.simulatedDevice || !takesFromLine(plan))
        return std::nullopt;
    return PlanProblem{QStringLiteral("simulated_device"), QString(),
                       QStringLiteral("the SDK library is the simulated device, and the plan takes serial numbers or "
                                      "keys from the line: it would spend them on units that do not exist (a plan for "
                                      "trials and tests says \"simulated_device\": true)")};
}

void addSimulatedDeviceRefusal(PlanReading &reading)
{
    // Repeats two of the conditions so that device::sdk() is not called at all for a plan that
    // cannot be refused.
    if (reading.plan.simulatedDevice || !takesFromLine(reading.plan))
        return;
    if (const std::optional<PlanProblem> refusal =
            simulatedDeviceRefusal(reading.plan, device::sdk().library().simulated))
        reading.problems.push_back(*refusal);
}

PlanReading readStationPlan(const QString &path)
{
    PlanReading reading;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        reading.problems.push_back(
            {QString(), QString(), QStringLiteral("cannot open the plan %1: %2").arg(path, file.errorString())});
        return reading;
    }
    // One byte over the limit is enough to tell that the file is too long.
    const QByteArray json = file.read(kPlanFileLimit + 1);
    if (file.error() != QFileDevice::NoError || json.size() > kPlanFileLimit) {
        reading.problems.push_back({QString(), QString(), QStringLiteral("cannot read the plan %1").arg(path)});
        return reading;
    }
    // Replaces the whole reading. The checks below run even when parsing found problems, so each
    // must first make sure that its part of the plan is there.
    reading = parseStationPlan(json, QFileInfo(path).absolutePath());
    StationPlan &plan = reading.plan;
    QVector<PlanProblem> &problems = reading.problems;
    const auto problem = [&problems](const char *key, const QString &text, const QString &member = QString()) {
        problems.push_back({QLatin1String(key), member, text});
    };

    if (!plan.mcuImage.isEmpty()) {
        if (const QString why = readableFileProblem(QStringLiteral("the MCU image"), plan.mcuImage); !why.isEmpty())
            problem("mcu_image", why);
        // The models do not say which MCU family they carry: an image that
        // some family takes may be right for the line.
        if (QFileInfo(plan.mcuImage).isFile() && QFileInfo(plan.mcuImage).size() > 0) {
            // A missing or empty image has been reported just above and is kept from here, so it
            // does not get a second problem.
            if (const QString why = mcuImageFileProblem(plan.mcuImage); !why.isEmpty())
                problem("mcu_image", why);
        }
    }
    if (!plan.captureImage.isEmpty()) {
        if (const QString why = readableFileProblem(QStringLiteral("the capture image"), plan.captureImage);
            !why.isEmpty())
            problem("capture_image", why);
        // Needs a known model, which a plan with a wrong "model" lacks. Only a clear mismatch is
        // reported here; other results of the check are passed over.
        if (plan.model && QFileInfo(plan.captureImage).isFile() &&
            firmware::checkCaptureImage(plan.captureImage, *plan.model) == firmware::CaptureImageCheck::WrongModel)
            problem("capture_image",
                    QStringLiteral("the capture image %1 is not an image for %2 (\"You may load the error file!\")")
                        .arg(plan.captureImage, QString::fromLatin1(plan.model->name)));
    }
    for (const auto &slot : plan.edid) {
        const QString member = QString::number(slot.first);
        const edid::EdidFileContents table = edid::readEdidFile(slot.second);
        // One slot's bad file does not stop the others from being checked. The table is looked at
        // only when the file could be read.
        if (!table.ok) {
            problem("edid", QStringLiteral("EDID for slot %1: %2").arg(slot.first).arg(table.error), member);
            continue;
        }
        const QString why = edid::checkEdidTable(table.table);
        if (!why.isEmpty())
            problem("edid", QStringLiteral("EDID for slot %1 (%2): %3").arg(slot.first).arg(slot.second, why), member);
    }
    // Each step needs the one before it: the store must open, then pass its own check, and only
    // then is it asked how many serial numbers are left.
    if (!plan.store.isEmpty()) {
        Failure failure;
        const std::unique_ptr<Store> store = openStore(plan, &failure);
        if (!store)
            problem("store", failure.text);
        else if (const Failure unusable = store->check(); unusable.failed())
            problem("store", unusable.text);
        else if (plan.serial)
            checkSerialRoom(*store, *plan.serial, reading);
    }
    // The same question for a plan without "store", whose counter is a file. The counter is read
    // first, since its own error says more than a failed count would.
    if (plan.serial && plan.store.isEmpty()) {
        const QString counter = QStringLiteral("counter");
        QString error;
        const std::optional<qint64> next = readSerialCounter(plan.serial->counter, &error);
        FolderStore folders(plan);
        if (!next)
            problem("serial", error, counter);
        else
            checkSerialRoom(folders, *plan.serial, reading);
        // The counter is replaced whole (a new file beside it, then a rename);
        // found out only at the serial step, the unit's key would be spent.
        QSaveFile probe(plan.serial->counter);
        // Tried only when the counter could be read, so an unreadable counter gives one problem
        // instead of two.
        if (next && !probe.open(QIODevice::WriteOnly))
            problem("serial",
                    QStringLiteral("the serial counter %1 cannot be written: %2")
                        .arg(plan.serial->counter, probe.errorString()),
                    counter);
        // Nothing is committed, so the counter keeps its content and the temporary file beside it
        // goes away.
        probe.cancelWriting();
    }
    if (!plan.hdcpKeys.isEmpty()) {
        if (!QFileInfo(plan.hdcpKeys).isDir())
            problem("hdcp_keys", QStringLiteral("the key folder %1 does not exist").arg(plan.hdcpKeys));
        else if (waitingKeys(plan.hdcpKeys).isEmpty())
            problem("hdcp_keys", QStringLiteral("the key folder %1 is empty").arg(plan.hdcpKeys));
        for (const QString &name : waitingKeys(plan.hdcpKeys)) {
            // One gone since the folder was listed was claimed by another
            // station meanwhile: no problem of the plan.
            const QString path = QDir(plan.hdcpKeys).filePath(name);
            const QFileInfo entry(path);
            // exists() is false for a link whose target is gone, so isSymLink() is asked too: a
            // dangling link still lies in the folder and stays a problem, unlike a key that was
            // taken away.
            if (const QString why = hdcpKeyFileProblem(path); !why.isEmpty() && (entry.exists() || entry.isSymLink()))
                problem("hdcp_keys", why);
        }
        for (const QString &same : sameKeyFiles(plan.hdcpKeys))
            problem("hdcp_keys", same);
    }
    if (!plan.log.isEmpty()) {
        QFile log(plan.log);
        if (log.exists()) {
            // Append matters even though nothing is written: opening with WriteOnly alone would
            // empty the existing record. This is tried only on a file that exists, because opening
            // would otherwise create it.
            if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
                problem("log", QStringLiteral("the record %1 cannot be written: %2").arg(plan.log, log.errorString()));
        } else {
            // Checking must leave nothing behind, and never remove a record
            // another station has meanwhile begun: a file of its own beside it.
            QTemporaryFile probe(plan.log + QStringLiteral(".probe-XXXXXX"));
            // The X's become a unique name, and QTemporaryFile removes its file when it goes out
            // of scope, so only the right to create files in that folder is tested.
            if (!probe.open())
                problem("log", QStringLiteral("the record %1 cannot be written: %2").arg(plan.log, probe.errorString()));
        }
    } else if (!plan.store.isEmpty()) {
        // A unit the store cannot take waits there for the next start.
        const QString unsent = unsentRecordsPath(plan);
        QTemporaryFile probe(unsent + QStringLiteral(".probe-XXXXXX"));
        // Reported under "log", because giving that key is the way out the text offers. With
        // neither "log" nor "store" nothing is probed, as parsing has already reported the
        // problem.
        if (!probe.open())
            problem("log", QStringLiteral("the plan has no \"log\", and %1, where a unit's record waits when the store "
                                          "cannot take it, cannot be written: %2 (give \"log\")")
                               .arg(unsent, probe.errorString()));
    }
    return reading;
}

QString mcuImageFileProblem(const QString &path)
{
    // QFileInfo gives size 0 for a file that does not exist, so a missing image would be called
    // empty here; a caller that wants to tell them apart checks for existence first, as
    // readStationPlan does.
    const qint64 size = QFileInfo(path).size();
    if (size == 0)
        return QStringLiteral("the MCU image %1 is empty").arg(path);
    QStringList areas;
    for (const firmware::McuFamily &family : firmware::mcuFamilies()) {
        // One family that takes the size is enough. The areas collected so far are used only when
        // none does.
        if (firmware::mcuImageFits(size, family))
            return QString();
        // The code is written as at least two hexadecimal digits: 10 gives "0x0a".
        areas << QStringLiteral("family 0x%1 takes %2")
                     .arg(int(family.code), 2, 16, QLatin1Char('0'))
                     .arg(family.applicationBytes);
    }
    return QStringLiteral("the MCU image %1 is %2 bytes, more than any MCU takes (%3)")
        .arg(path)
        .arg(size)
        .arg(areas.join(QStringLiteral(", ")));
}

qint64 serialNumbersBelow(int width)
{
    // Ten to the power of `width`, which is the first number that needs more digits: a width of 3
    // gives 1000. The loop stops once the result is over kSerialCounterLimit, so a large width
    // does not multiply on towards overflow, and a width of 0 gives 1.
    qint64 limit = 1;
    for (int i = 0; i < width && limit <= kSerialCounterLimit; ++i)
        limit *= 10;
    return limit;
}

QString serialNumberText(const SerialPlan &serial, qint64 number)
{
    // Prefix "AB", width 5 and number 42 give "AB00042". The width is a minimum: 123456 would come
    // out as "AB123456", so the caller must keep the number below serialNumbersBelow(width). The
    // prefix is joined on outside arg(), so a percent sign in it is not taken for a place marker.
    return serial.prefix + QStringLiteral("%1").arg(number, serial.width, 10, QLatin1Char('0'));
}

} // namespace station
