#include "core/station/sql_store.h"

namespace station {

std::unique_ptr<Store> openSqlStore(const StationPlan &, QString *error)
{
    *error = QStringLiteral("database stores are not built in");
    return nullptr;
}

} // namespace station
