// The station plan reader on any bytes: parseStationPlan must answer every
// input with a plan or its problems, and what it puts in a plan must hold the
// ranges its problems speak of.
#include "fuzz_support.h"

#include "core/station/plan.h"
#include "core/firmware/identity_reads.h"
#include "core/signal/controls.h"

#include <QByteArray>
#include <QDir>
#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace {

// Whether some object in the text repeats a key (compared as written). Qt
// 5.15's parser leaks the earlier value of a repeated key when it is an
// object (lsan.supp); such inputs are left out so that a long run does not
// grow without bound. Qt keeps the last value, so our code never sees the
// repetition.
bool repeatsAKey(const QByteArray &json)
{
    struct Level {
        bool object = false;
        bool expectingKey = false;
        std::set<QByteArray> keys;
    };
    std::vector<Level> levels;
    for (int i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            levels.push_back(Level{c == '{', c == '{', {}});
        } else if ((c == '}' || c == ']') && !levels.empty()) {
            levels.pop_back();
        } else if (c == ',' && !levels.empty()) {
            levels.back().expectingKey = levels.back().object;
        } else if (c == '"') {
            const int start = ++i;
            while (i < json.size() && json[i] != '"')
                i += json[i] == '\\' ? 2 : 1;
            if (!levels.empty() && levels.back().expectingKey) {
                if (!levels.back().keys.insert(json.mid(start, i - start)).second)
                    return true;
                levels.back().expectingKey = false;
            }
        }
    }
    return false;
}

void checkPath(const QString &path)
{
    FUZZ_CHECK(path.isEmpty() || QDir::isAbsolutePath(path));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // readStationPlan reads no more than a MiB.
    if (size > 1024 * 1024)
        return -1;
    const QByteArray json(reinterpret_cast<const char *>(data), int(size));
    if (repeatsAKey(json))
        return -1;
    const QString directory = QStringLiteral("/srv/station/plans");
    const station::PlanReading reading = station::parseStationPlan(json, directory);
    const station::StationPlan &plan = reading.plan;

    FUZZ_CHECK(plan.planDirectory == directory);
    checkPath(plan.mcuImage);
    checkPath(plan.captureImage);
    checkPath(plan.hdcpKeys);
    checkPath(plan.log);
    for (const auto &slot : plan.edid) {
        FUZZ_CHECK(slot.first >= 0 && slot.first < sig::kFlashEdidSlots);
        FUZZ_CHECK(!slot.second.isEmpty());
        checkPath(slot.second);
    }
    if (plan.edidMode)
        FUZZ_CHECK(*plan.edidMode >= 0 && *plan.edidMode < sig::edidModeNames().size());
    if (plan.defaultSlot)
        FUZZ_CHECK(*plan.defaultSlot >= 0 && *plan.defaultSlot < sig::kFlashEdidSlots);
    if (plan.serial) {
        FUZZ_CHECK(!plan.serial->prefix.isEmpty() && !plan.serial->counter.isEmpty());
        // In 64 bits: a width near INT_MAX must fail here, not overflow.
        FUZZ_CHECK(plan.serial->width >= 1);
        FUZZ_CHECK(qint64(plan.serial->prefix.size()) + plan.serial->width <= firmware::kSerialNumberMaxLength);
        checkPath(plan.serial->counter);
        // The widest number the counter can hold still gives a serial number of the planned length.
        const QString text = station::serialNumberText(*plan.serial, 999999999999LL);
        FUZZ_CHECK(text.startsWith(plan.serial->prefix));
    }
    // Each problem speaks of the key and member it is filed under, so that a
    // caller deciding by the key decides about what the operator reads.
    for (const station::PlanProblem &problem : reading.problems) {
        FUZZ_CHECK(!problem.text.isEmpty());
        FUZZ_CHECK(problem.text.contains(problem.key) && problem.text.contains(problem.member));
    }

    if (reading.problems.isEmpty()) {
        // A plan that can run has everything a unit's run needs.
        FUZZ_CHECK(plan.model != nullptr);
        FUZZ_CHECK(!plan.log.isEmpty());
        static const QRegularExpression mainVersion(QStringLiteral("^v[0-9]{1,2}\\.[0-9]{1,2}$"));
        FUZZ_CHECK(mainVersion.match(plan.expectMain).hasMatch());
        FUZZ_CHECK(!plan.expectCapture.isEmpty());
    }
    return 0;
}
