// The database stores of a line of several PCs: SQLite and PostgreSQL.
#pragma once

#include "core/station/store.h"

namespace station {

// The store of `plan.store` ("sqlite:" or "postgresql://"), or nullptr with
// the reason when it cannot be opened.
std::unique_ptr<Store> openSqlStore(const StationPlan &plan, QString *error);

} // namespace station
