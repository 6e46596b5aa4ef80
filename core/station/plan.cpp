/*
 * Turns a production plan's JSON into a StationPlan with a list of problems, and supplies helpers
 * for key files, scans and serial numbers. parseStationPlan judges the text and resolves relative
 * paths; readStationPlan loads the file, calls it, then checks what the plan names against the
 * disk and the store. Both stages append to the same list and carry on after a bad value, so one
 * reading reports many faults together. Values such as the model, the serial plan and the scan
 * stay unset when refused, which is why the second stage tests them before use. A plan that cannot
 * be read, or is not a JSON object, ends the reading early.
 */
#include "core/station/plan.h"

#include "core/firmware/capture_burn.h"
#include "core/firmware/identity_reads.h"
#include "core/firmware/mcu_protocol.h"
#include "core/signal/controls.h"
#include "core/edid/edid_file.h"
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
#include <set>

namespace station {

namespace {

// A counter a plan can count to: far beyond any line, far below overflow.
constexpr qint64 kCounterLimit = 999999999999LL;
// In bytes: 1048576. readStationPlan asks for one byte more than this to tell a file at the limit
// from one beyond it.
constexpr qint64 kPlanFileLimit = 1024 * 1024;

// Top-level keys only; the nested objects check their own. A key that parseStationPlan learns to
// read must be added here too, or plans that use it are refused as having an unknown key.
const std::set<QString> &knownKeys()
{
    static const std::set<QString> keys{
        QStringLiteral("model"),   QStringLiteral("mcu_image"),   QStringLiteral("capture_image"),
        QStringLiteral("expect"),  QStringLiteral("edid"),        QStringLiteral("edid_mode"),
        QStringLiteral("default_slot"), QStringLiteral("serial"), QStringLiteral("hdcp_keys"),
        QStringLiteral("reboot"),  QStringLiteral("log"),         QStringLiteral("store"),
        QStringLiteral("checks"),  QStringLiteral("start"),       QStringLiteral("scan"),
    };
    return keys;
}

// A path that is already absolute comes back unchanged. With the plan in /line/a, "fw/main.bin"
// becomes /line/a/fw/main.bin, whatever the working directory of the process is.
QString absolute(const QString &planDirectory, const QString &path)
{
    return QDir(planDirectory).absoluteFilePath(path);
}

// Fetches top-level values by key and reports a bad one itself, so a caller gets an empty result
// and need not add a problem. It holds references: the object, the directory and the problem list
// must outlive it.
class Reader {
public:
    Reader(const QJsonObject &object, const QString &directory, QStringList &problems)
        : m_object(object), m_directory(directory), m_problems(problems)
    {
    }

    // A string value; `required` reports its absence.
    QString text(const QString &key, bool required)
    {
        // An absent key gives an undefined value, which differs from a JSON null. A null goes on
        // to the type test below and is refused even when the key is optional.
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined()) {
            if (required)
                m_problems << QStringLiteral("\"%1\" is missing").arg(key);
            return QString();
        }
        // An optional key may be left out but not left blank: "" is a problem here, because an
        // empty text in the plan means that the step is absent.
        if (!value.isString() || value.toString().isEmpty()) {
            m_problems << QStringLiteral("\"%1\" must be a non-empty text").arg(key);
            return QString();
        }
        return value.toString();
    }

    // An empty text is passed on as empty. Resolving it would give the plan's own directory, and
    // later checks would take that for a named file.
    QString path(const QString &key, bool required)
    {
        const QString value = text(key, required);
        return value.isEmpty() ? QString() : absolute(m_directory, value);
    }

    // The result is empty both for an absent key and for a refused value; only the refused one
    // adds a problem. A given 0 therefore stays distinct from no value at all.
    std::optional<int> integer(const QString &key, int min, int max)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined())
            return std::nullopt;
        const double number = value.toDouble();
        // The range first: converting a double beyond an integer type's range
        // (JSON allows 1e300) is undefined.
        if (!value.isDouble() || !(number >= min && number <= max) || number != double(int(number))) {
            m_problems << QStringLiteral("\"%1\" must be a whole number from %2 to %3").arg(key).arg(min).arg(max);
            return std::nullopt;
        }
        return int(number);
    }

private:
    // References, not copies: problems found here land directly in the list of the reading that is
    // being built.
    const QJsonObject &m_object;
    const QString &m_directory;
    QStringList &m_problems;
};

// Stops at the first fault, so a file gets at most one problem from here. Callers that go on to
// examine the contents must test again that there is a file, since nothing is returned.
void checkReadableFile(const QString &what, const QString &path, QStringList &problems)
{
    QFileInfo info(path);
    if (!info.exists()) {
        problems << QStringLiteral("%1 %2 does not exist").arg(what, path);
        return;
    }
    if (!info.isFile()) {
        problems << QStringLiteral("%1 %2 is not a file").arg(what, path);
        return;
    }
    // Opening the file is the real test of access rights. It is closed again when this function
    // returns.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problems << QStringLiteral("%1 %2 cannot be read: %3").arg(what, path, file.errorString());
        return;
    }
    if (info.size() == 0)
        problems << QStringLiteral("%1 %2 is empty").arg(what, path);
}

} // namespace

// Goes on after a bad value, except when there is no JSON object to look into. "store" has to be
// read before "serial" and "hdcp_keys", because its presence changes what those two may hold.
PlanReading parseStationPlan(const QByteArray &json, const QString &planDirectory)
{
    PlanReading reading;
    StationPlan &plan = reading.plan;
    QStringList &problems = reading.problems;
    plan.planDirectory = planDirectory;

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        problems << QStringLiteral("the plan is not JSON: %1 at offset %2").arg(parseError.errorString()).arg(parseError.offset);
        return reading;
    }
    if (!document.isObject()) {
        problems << QStringLiteral("the plan must be a JSON object");
        return reading;
    }
    const QJsonObject object = document.object();
    // Without this a misspelt optional key, such as "serail", would silently drop its step from
    // the line.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!knownKeys().count(it.key()))
            problems << QStringLiteral("unknown key \"%1\"").arg(it.key());
    }
    Reader read(object, planDirectory, problems);

    const QString model = read.text(QStringLiteral("model"), true);
    if (!model.isEmpty()) {
        // The plan keeps a pointer to the entry in this list, not a copy, so the entry must live
        // as long as the plan. The name must match exactly, including upper and lower case.
        for (const device::Model &candidate : device::models()) {
            if (model == QLatin1String(candidate.name))
                plan.model = &candidate;
        }
        // Reached only with a name that was given; a missing or empty one has already been
        // reported by the reader.
        if (!plan.model) {
            QStringList names;
            for (const device::Model &candidate : device::models())
                names << QString::fromLatin1(candidate.name);
            problems << QStringLiteral("unknown model \"%1\" (models: %2)").arg(model, names.join(QStringLiteral(", ")));
        }
    }
    plan.mcuImage = read.path(QStringLiteral("mcu_image"), false);
    plan.captureImage = read.path(QStringLiteral("capture_image"), false);

    // This object is required: an absent key is undefined, fails the same test and gets the same
    // message.
    const QJsonValue expect = object.value(QStringLiteral("expect"));
    if (!expect.isObject()) {
        problems << QStringLiteral("\"expect\" must be an object with \"main\" and \"capture\"");
    } else {
        const QJsonObject versions = expect.toObject();
        for (auto it = versions.begin(); it != versions.end(); ++it) {
            if (it.key() != QLatin1String("main") && it.key() != QLatin1String("capture"))
                problems << QStringLiteral("unknown key \"expect.%1\"").arg(it.key());
        }
        // A value that is not a text reads as empty here, so the number 1.3 in place of "v1.3" is
        // refused by the tests below.
        plan.expectMain = versions.value(QStringLiteral("main")).toString();
        plan.expectCapture = versions.value(QStringLiteral("capture")).toString();
        // One or two digits on both sides of the dot: "v1.3" and "v12.04" match, "1.3" and
        // "v1.3.0" do not.
        static const QRegularExpression mainVersion(QStringLiteral("^v[0-9]{1,2}\\.[0-9]{1,2}$"));
        if (!mainVersion.match(plan.expectMain).hasMatch())
            problems << QStringLiteral("\"expect.main\" must be a version as the window shows it, like \"v1.3\"");
        if (plan.expectCapture.isEmpty())
            problems << QStringLiteral("\"expect.capture\" must be the capture version text, like \"V1.03.0001\"");
    }

    const QJsonValue edid = object.value(QStringLiteral("edid"));
    if (!edid.isUndefined()) {
        if (!edid.isObject()) {
            problems << QStringLiteral("\"edid\" must be an object of slot: file");
        } else {
            const QJsonObject slotFiles = edid.toObject();
            for (auto it = slotFiles.begin(); it != slotFiles.end(); ++it) {
                bool isNumber = false;
                // The number is turned back into text and compared with the key, so a slot has a
                // single spelling. "03" converts to 3 but is refused; otherwise "3" and "03" could
                // both name slot 3 and one file would silently replace the other.
                const int slot = it.key().toInt(&isNumber);
                if (!isNumber || slot < 0 || slot >= sig::kFlashEdidSlots || it.key() != QString::number(slot)) {
                    problems << QStringLiteral("\"edid\" slot \"%1\" must be 0 to 6").arg(it.key());
                    continue;
                }
                if (!it.value().isString() || it.value().toString().isEmpty()) {
                    problems << QStringLiteral("\"edid.%1\" must be a file name").arg(it.key());
                    continue;
                }
                plan.edid[slot] = absolute(planDirectory, it.value().toString());
            }
        }
    }
    // The mode is a position in the list of mode names, so the highest value allowed follows the
    // length of that list.
    plan.edidMode = read.integer(QStringLiteral("edid_mode"), 0, int(sig::edidModeNames().size()) - 1);
    plan.defaultSlot = read.integer(QStringLiteral("default_slot"), 0, sig::kFlashEdidSlots - 1);

    // A database store keeps the counter and the keys itself: the plan names
    // neither a counter file nor a key folder then.
    const QString store = read.text(QStringLiteral("store"), false);
    // Presence decides, not validity: a store text that is refused below still selects the store's
    // rules for "serial" and "hdcp_keys".
    const bool databaseStore = object.contains(QStringLiteral("store"));
    if (!store.isEmpty()) {
        QString why;
        if (const std::optional<QString> resolved = resolveStoreText(store, planDirectory, &why))
            plan.store = *resolved;
        else
            problems << QStringLiteral("\"store\": %1").arg(why);
    }

    const QJsonValue serial = object.value(QStringLiteral("serial"));
    if (!serial.isUndefined()) {
        // Anything but an object gives an empty one here. The code runs on without a special case,
        // and the isObject test further down reports it.
        const QJsonObject s = serial.toObject();
        SerialPlan sp;
        sp.prefix = s.value(QStringLiteral("prefix")).toString();
        // A width of 4.5 is stored as 4, and the later comparison of 4.5 with 4 refuses it. A
        // missing width, or one that is not a number, reads as 0 and is refused too.
        const double width = s.value(QStringLiteral("width")).toDouble(0);
        // Only a width that can be right is converted (see Reader::integer);
        // any other stays 0 and is refused below.
        if (width >= 1 && width <= firmware::kSerialNumberMaxLength)
            sp.width = int(width);
        const QString counter = s.value(QStringLiteral("counter")).toString();
        // "first" is known only with a store and "counter" only without one. A counter beside a
        // store gets its own message, since the key is right in the other kind of plan.
        for (auto it = s.begin(); it != s.end(); ++it) {
            const bool known = it.key() == QLatin1String("prefix") || it.key() == QLatin1String("width") ||
                               (databaseStore ? it.key() == QLatin1String("first") : it.key() == QLatin1String("counter"));
            if (databaseStore && it.key() == QLatin1String("counter"))
                problems << QStringLiteral("\"serial.counter\" does not go with \"store\": the store keeps the counter");
            else if (!known)
                problems << QStringLiteral("unknown key \"serial.%1\"").arg(it.key());
        }
        // Stays true when "first" is absent, and the default of 1 is used. When "first" is
        // refused, the last two branches of the chain below are skipped, so the plan gets no
        // serial and no second message about the same value.
        bool firstRight = true;
        if (databaseStore && s.contains(QStringLiteral("first"))) {
            const QJsonValue first = s.value(QStringLiteral("first"));
            // Whole numbers up to kCounterLimit lie below 2^53, so a double holds them exactly.
            // Converting to an integer and back then reveals only fractions: 7.5 becomes 7 and is
            // refused.
            const double number = first.toDouble();
            if (!first.isDouble() || !(number >= 1 && number <= double(kCounterLimit)) || number != double(qint64(number))) {
                problems << QStringLiteral("\"serial.first\" must be a whole number from 1 to %1").arg(kCounterLimit);
                firstRight = false;
            } else {
                sp.first = qint64(number);
            }
        }
        // The order matters, and at most one of these problems is reported. A prefix shorter than
        // the maximum leaves room for at least one digit, so the width range in the later message
        // is not empty. The last test compares digits: a first number of 1000 needs four and is
        // refused with a width of 3. plan.serial is set only when all the tests pass.
        if (!serial.isObject() || sp.prefix.isEmpty() || (!databaseStore && counter.isEmpty()))
            problems << (databaseStore ? QStringLiteral("\"serial\" must have a \"prefix\" and a \"width\"")
                                       : QStringLiteral("\"serial\" must have a \"prefix\", a \"width\" and a \"counter\" file"));
        else if (const QString bad = firmware::serialNumberCharacterProblem(sp.prefix); !bad.isEmpty())
            problems << QStringLiteral("\"serial.prefix\": %1").arg(bad);
        else if (sp.prefix.size() >= firmware::kSerialNumberMaxLength)
            problems << QStringLiteral("\"serial.prefix\" must be at most %1 characters (the prefix and the digits "
                                       "make at most %2 characters)")
                            .arg(firmware::kSerialNumberMaxLength - 1)
                            .arg(firmware::kSerialNumberMaxLength);
        else if (width != double(sp.width) || sp.width < 1 || sp.prefix.size() + sp.width > firmware::kSerialNumberMaxLength)
            problems << QStringLiteral("\"serial.width\" must be a whole number from 1 to %1 (the prefix and the "
                                       "digits make at most %2 characters)")
                            .arg(firmware::kSerialNumberMaxLength - sp.prefix.size())
                            .arg(firmware::kSerialNumberMaxLength);
        else if (firstRight && QString::number(sp.first).size() > sp.width)
            problems << QStringLiteral("\"serial.first\" (%1) does not fit in %2 digits").arg(sp.first).arg(sp.width);
        else if (firstRight)
            plan.serial = SerialPlan{sp.prefix, sp.width, databaseStore ? QString() : absolute(planDirectory, counter),
                                     sp.first};
    }
    // With a store, hdcpKeys stays empty, and that makes readStationPlan skip its checks of the
    // key folder.
    if (databaseStore && object.contains(QStringLiteral("hdcp_keys")))
        problems << QStringLiteral("\"hdcp_keys\" does not go with \"store\": the keys are imported into the store "
                                   "(uvccap keys import)");
    else
        plan.hdcpKeys = read.path(QStringLiteral("hdcp_keys"), false);

    const QJsonValue reboot = object.value(QStringLiteral("reboot"));
    if (!reboot.isUndefined() && !reboot.isBool())
        problems << QStringLiteral("\"reboot\" must be true or false");
    plan.reboot = reboot.toBool(false);
    plan.log = read.path(QStringLiteral("log"), true);
    // Tests for the key itself, so "checks": null still reaches parseChecks and is not taken for
    // an absent key.
    if (object.contains(QStringLiteral("checks")))
        plan.checks = parseChecks(object.value(QStringLiteral("checks")), problems);

    // The comparison covers type and exact text, so "Auto" or true is refused. An absent key
    // leaves the default, StartMode::Key.
    const QJsonValue start = object.value(QStringLiteral("start"));
    if (start == QJsonValue(QStringLiteral("auto")))
        plan.start = StartMode::Auto;
    else if (!start.isUndefined() && start != QJsonValue(QStringLiteral("key")))
        problems << QStringLiteral("\"start\" must be \"key\" or \"auto\"");

    const QJsonValue scan = object.value(QStringLiteral("scan"));
    if (!scan.isUndefined()) {
        const QJsonObject s = scan.toObject();
        for (auto it = s.begin(); it != s.end(); ++it) {
            if (it.key() != QLatin1String("label") && it.key() != QLatin1String("pattern"))
                problems << QStringLiteral("unknown key \"scan.%1\"").arg(it.key());
        }
        // The label is trimmed before it is tested and stored, so one made of blanks is refused.
        // The pattern is kept as written, because blanks count in a regular expression.
        const QJsonValue label = s.value(QStringLiteral("label"));
        const QJsonValue pattern = s.value(QStringLiteral("pattern"));
        if (!scan.isObject() || !label.isString() || label.toString().trimmed().isEmpty() || !pattern.isString() ||
            pattern.toString().isEmpty()) {
            problems << QStringLiteral("\"scan\" must have a \"label\" (what the operator scans) and a "
                                       "\"pattern\" (a regular expression the whole scan must match)");
        } else {
            // Compiled here only to find a syntax error while the plan is being checked. The plan
            // keeps the text, and scanProblem compiles it again with anchors.
            const QRegularExpression expression(pattern.toString());
            if (!expression.isValid())
                problems << QStringLiteral("\"scan.pattern\" is not a regular expression: %1 at offset %2")
                                .arg(expression.errorString())
                                .arg(expression.patternErrorOffset());
            else
                plan.scan = ScanPlan{label.toString().trimmed(), pattern.toString()};
        }
    }
    return reading;
}

// Runs the file checks even when parsing found problems, so both kinds are reported together. Each
// check is guarded by its own field, which is empty when the step is absent or its value was
// refused.
PlanReading readStationPlan(const QString &path)
{
    PlanReading reading;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        reading.problems << QStringLiteral("cannot open the plan %1: %2").arg(path, file.errorString());
        return reading;
    }
    // The extra byte shows an oversized file: 1048577 bytes read means too large, and the plan is
    // refused instead of being parsed cut short. An empty file passes here and then fails as JSON.
    const QByteArray json = file.read(kPlanFileLimit + 1);
    if (file.error() != QFileDevice::NoError || json.size() > kPlanFileLimit) {
        reading.problems << QStringLiteral("cannot read the plan %1").arg(path);
        return reading;
    }
    reading = parseStationPlan(json, QFileInfo(path).absolutePath());
    StationPlan &plan = reading.plan;
    QStringList &problems = reading.problems;

    if (!plan.mcuImage.isEmpty()) {
        checkReadableFile(QStringLiteral("the MCU image"), plan.mcuImage, problems);
        // The models do not say which MCU family they carry: an image that
        // some family takes may be right for the line.
        if (QFileInfo(plan.mcuImage).isFile() && QFileInfo(plan.mcuImage).size() > 0) {
            // Asked only of a regular file with something in it. A missing or empty image has been
            // reported just above and would otherwise be named twice.
            if (const QString why = mcuImageFileProblem(plan.mcuImage); !why.isEmpty())
                problems << why;
        }
    }
    if (!plan.captureImage.isEmpty()) {
        checkReadableFile(QStringLiteral("the capture image"), plan.captureImage, problems);
        // The model is null when its name was missing or unknown, so it must be tested before it
        // is dereferenced.
        if (plan.model && QFileInfo(plan.captureImage).isFile() &&
            firmware::checkCaptureImage(plan.captureImage, *plan.model) == firmware::CaptureImageCheck::WrongModel)
            problems << QStringLiteral("the capture image %1 is not an image for %2 (\"You may load the error file!\")")
                            .arg(plan.captureImage, QString::fromLatin1(plan.model->name));
    }
    for (const auto &slot : plan.edid) {
        // Reading and checking are separate steps: a file that could not be read has no table to
        // check, so the loop moves on to the next slot.
        const edid::EdidFileContents table = edid::readEdidFile(slot.second);
        if (!table.ok) {
            problems << QStringLiteral("EDID for slot %1: %2").arg(slot.first).arg(table.error);
            continue;
        }
        const QString why = edid::checkEdidTable(table.table);
        if (!why.isEmpty())
            problems << QStringLiteral("EDID for slot %1 (%2): %3").arg(slot.first).arg(slot.second, why);
    }
    if (!plan.store.isEmpty()) {
        QString error;
        // The store is opened only for this check and let go at the end of the block. A null store
        // means that opening failed, with the reason in `error`.
        const std::unique_ptr<Store> store = openStore(plan, &error);
        if (!store)
            problems << error;
        else if (const QString why = store->check(); !why.isEmpty())
            problems << why;
    }
    if (plan.serial && plan.store.isEmpty()) {
        QString error;
        // A serial number may not outgrow its digits: a counter at 1000 with a width of 3 is
        // reported here, before a unit is started.
        const std::optional<qint64> next = readSerialCounter(plan.serial->counter, &error);
        if (!next)
            problems << error;
        else if (QString::number(*next).size() > plan.serial->width)
            problems << QStringLiteral("the serial counter %1 (%2) no longer fits in %3 digits")
                            .arg(plan.serial->counter)
                            .arg(*next)
                            .arg(plan.serial->width);
        // The counter is replaced whole (a new file beside it, then a rename);
        // found out only at the serial step, the unit's key would be spent.
        QSaveFile probe(plan.serial->counter);
        // Tried only when the counter could be read, so an unreadable one is not reported a second
        // time.
        if (next && !probe.open(QIODevice::WriteOnly))
            problems << QStringLiteral("the serial counter %1 cannot be written: %2")
                            .arg(plan.serial->counter, probe.errorString());
        // Nothing has been committed, so the counter file keeps its number and the temporary file
        // beside it is dropped.
        probe.cancelWriting();
    }
    if (!plan.hdcpKeys.isEmpty()) {
        if (!QFileInfo(plan.hdcpKeys).isDir())
            problems << QStringLiteral("the key folder %1 does not exist").arg(plan.hdcpKeys);
        else if (waitingKeys(plan.hdcpKeys).isEmpty())
            problems << QStringLiteral("the key folder %1 is empty").arg(plan.hdcpKeys);
        // A folder that does not exist gives an empty list, so this loop adds nothing to the
        // problem reported above.
        for (const QString &name : waitingKeys(plan.hdcpKeys)) {
            // One gone since the folder was listed was claimed by another
            // station meanwhile: no problem of the plan.
            const QString path = QDir(plan.hdcpKeys).filePath(name);
            // Existence is tested after the size, and the order matters: a file that has vanished
            // has size 0 and looks empty, and the later test then drops that false problem.
            if (const QString why = hdcpKeyFileProblem(path); !why.isEmpty() && QFileInfo::exists(path))
                problems << why;
        }
    }
    if (!plan.log.isEmpty()) {
        QFile log(plan.log);
        if (log.exists()) {
            // Append keeps the lines already in the record; opening with WriteOnly alone would cut
            // the file to nothing.
            if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
                problems << QStringLiteral("the record %1 cannot be written: %2").arg(plan.log, log.errorString());
        } else {
            // Checking must leave nothing behind, and never remove a record
            // another station has meanwhile begun: a file of its own beside it.
            QTemporaryFile probe(plan.log + QStringLiteral(".probe-XXXXXX"));
            // The X's are replaced by characters that make the name unique, and the file is
            // removed when `probe` goes out of scope.
            if (!probe.open())
                problems << QStringLiteral("the record %1 cannot be written: %2").arg(plan.log, probe.errorString());
        }
    }
    return reading;
}

// There is no filter on names, so a stray note left in the folder counts as a key file. Subfolders
// are left out, and a missing folder gives an empty list.
QStringList waitingKeys(const QString &keyFolder)
{
    return QDir(keyFolder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

// Judges the size alone, not the contents. A missing file also has size 0 and is called empty, so
// a caller that shares the folder with other stations must check that the file still exists.
QString hdcpKeyFileProblem(const QString &path)
{
    const qint64 size = QFileInfo(path).size();
    if (size == 0)
        return QStringLiteral("the key file %1 is empty").arg(path);
    if (size > firmware::kHdcpKeyMaxBytes)
        return QStringLiteral("the key file %1 is %2 bytes; an HDCP key file is at most %3 bytes")
            .arg(path)
            .arg(size)
            .arg(firmware::kHdcpKeyMaxBytes);
    return QString();
}

// The first family that takes the image settles it. The sizes gathered on the way serve only the
// message for an image that none of them takes.
QString mcuImageFileProblem(const QString &path)
{
    const qint64 size = QFileInfo(path).size();
    if (size == 0)
        return QStringLiteral("the MCU image %1 is empty").arg(path);
    QStringList areas;
    for (const firmware::McuFamily &family : firmware::mcuFamilies()) {
        if (firmware::mcuImageFits(size, family))
            return QString();
        // The family code is shown as at least two hexadecimal digits: a code of 5 reads "0x05".
        areas << QStringLiteral("family 0x%1 takes %2")
                     .arg(int(family.code), 2, 16, QLatin1Char('0'))
                     .arg(family.applicationBytes);
    }
    return QStringLiteral("the MCU image %1 is %2 bytes, more than any MCU takes (%3)")
        .arg(path)
        .arg(size)
        .arg(areas.join(QStringLiteral(", ")));
}

// scanProblem judges this same trimmed value, so what is checked and what is recorded agree.
// Blanks inside stay: " AB 12" followed by a line end gives "AB 12".
QString scanValue(const QString &scanned)
{
    return scanned.trimmed();
}

// The tests run in a deliberate order: the last message quotes the value as it is, so control
// characters must have been ruled out before it. The length message gives only the size.
QString scanProblem(const ScanPlan &scan, const QString &scanned)
{
    const QString value = scanValue(scanned);
    if (value.isEmpty())
        return QStringLiteral("nothing was scanned: scan the %1").arg(scan.label);
    if (value.size() > kScanMaxLength)
        return QStringLiteral("the %1 is %2 characters long; a scan is at most %3").arg(scan.label).arg(value.size()).arg(kScanMaxLength);
    // Covers invisible format characters as well as control codes, since a label holding one would
    // look right on the screen and yet differ from the printed one.
    const auto isControl = [](QChar c) { return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format; };
    for (const QChar c : value) {
        if (!isControl(c))
            continue;
        // Shown with each control character as "?": the message goes to a
        // terminal, where one could be an escape sequence.
        QString shown = value;
        // For a tab between A and B the message shows "A?B" and U+0009. Only the first such
        // character is named, though all of them are replaced.
        std::replace_if(shown.begin(), shown.end(), isControl, QLatin1Char('?'));
        return QStringLiteral("the %1 \"%2\" holds a control character (U+%3)")
            .arg(scan.label, shown)
            .arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
    }
    // Anchored: a pattern without ^ and $ must not take a label that only
    // contains a right one.
    const QRegularExpression expression(QRegularExpression::anchoredPattern(scan.pattern));
    // The anchors hold for the whole pattern, alternatives included: "AB|CD" takes "CD" but not
    // "CDE".
    if (!expression.match(value).hasMatch())
        return QStringLiteral("\"%1\" is not a %2: it does not match %3").arg(value, scan.label, scan.pattern);
    return QString();
}

// `error` is written without a test, so it must not be null; it is left untouched on success.
std::optional<qint64> readSerialCounter(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the serial counter %1 cannot be read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // The read is bounded, so a wrong file named as the counter is not loaded whole. Trimming lets
    // the number end with a line break.
    const QByteArray text = file.read(64).trimmed();
    // Signs, blanks inside and an empty file are refused. Leading zeros are allowed and the number
    // stays decimal: "0042" gives 42.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,12}$"));
    if (!digits.match(QString::fromLatin1(text)).hasMatch()) {
        *error = QStringLiteral("the serial counter %1 must hold the next number, in decimal").arg(path);
        return std::nullopt;
    }
    const qint64 number = text.toLongLong();
    // Twelve nines is both the largest number the pattern lets through and the value of
    // kCounterLimit, so the two have to be changed together.
    if (number > kCounterLimit) {
        *error = QStringLiteral("the serial counter %1 is out of range").arg(path);
        return std::nullopt;
    }
    return number;
}

// With the prefix "AB" and a width of 5, 42 becomes "AB00042". The width is a minimum: a longer
// number is not cut, so its fit must be checked beforehand. The prefix is joined on and not used
// as a format, so a "%1" inside it would stay as it is.
QString serialNumberText(const SerialPlan &serial, qint64 number)
{
    return serial.prefix + QStringLiteral("%1").arg(number, serial.width, 10, QLatin1Char('0'));
}

} // namespace station
