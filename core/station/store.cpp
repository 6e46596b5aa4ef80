/*
 * Chooses the store a plan asks for by the start of its text, and turns key states and keys into
 * the words messages use.
 */
#include "core/station/store.h"

#include "core/station/folder_store.h"
#include "core/station/shown_text.h"
#include "core/station/sql_store.h"

namespace station {

QLatin1String keyStateName(KeyState state)
{
    // Indexed by the enum's value, so the order here must match KeyState's; a new state needs its
    // name in the same place.
    static const char *const names[] = {"free", "claimed", "used", "failed"};
    return QLatin1String(names[int(state)]);
}

QString keyShownName(const QString &name, const QString &sha256)
{
    return QStringLiteral("%1 (%2)").arg(shownText(name), sha256.left(12));
}

std::unique_ptr<Store> openStore(const StationPlan &plan, Failure *failure)
{
    if (plan.store.isEmpty())
        return std::make_unique<FolderStore>(plan);
    if (plan.store.startsWith(QLatin1String("sqlite:")) || plan.store.startsWith(QLatin1String("postgresql://")))
        return openSqlStore(plan, failure);
    *failure = Failure::of(FailureKind::StoreTextInvalid, QStringLiteral("unknown store \"%1\"").arg(plan.store));
    return nullptr;
}

} // namespace station
