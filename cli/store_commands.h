// The commands of a line's store: they take no device and no device lock,
// only the store (or a folder store's counter) named on the command line.
#pragma once

#include "cli/commands.h"

#include "core/station/report.h"

#include <QDateTime>

#include <memory>

namespace station {
class SqlStore;
}
#include <optional>
namespace cli {

Result runStoreInit(Context &c);
Result runStoreMigrate(Context &c);
Result runKeysImport(Context &c);
Result runKeysStatus(Context &c);
Result runKeysScrap(Context &c);
Result runKeysVoid(Context &c);
Result runStationReport(Context &c);
Result runStoreUnlock(Context &c);
// store publish / subscribe / unsubscribe (cli/plant_commands.cpp).
Result runStorePublish(Context &c);
Result runStoreSubscribe(Context &c);
Result runStoreUnsubscribe(Context &c);

// The database store `given` names, reached; with `schema` also of this
// version (exit 2 otherwise); `store` set when the result is ExitDone.
Result openDatabaseStore(Context &c, const QString &given, bool schema, bool create,
                         std::unique_ptr<station::SqlStore> &store);

// The store a report reads (STORE or PLAN, the first argument), opened and
// checked; `store` set when the result is ExitDone.
Result openReportStore(Context &c, std::unique_ptr<station::Store> &store);
// `station report --html FILE [--lang L] [--every SECONDS]`
// (cli/report_commands.cpp): the range already read.
Result runStationReportPage(Context &c, const station::ReportRange &range);
// The range of --since and --until as station report reads them (ISO 8601;
// a date or a time without a zone is UTC): a usage error when a time is none
// or --until is not after --since.
Result rangeArgument(const Context &c, station::ReportRange *range);
// --plant on a store that keeps no plant's name: refused (exit 2).
Result plantRangeRefused(const station::Store &store, const station::ReportRange &range);

} // namespace cli
