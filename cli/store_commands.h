// The commands of a line's store: they take no device and no device lock,
// only the store (or a folder store's counter) named on the command line.
#pragma once

#include "cli/commands.h"

#include "core/station/report.h"

#include <QDateTime>

#include <memory>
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

// The store a report reads (STORE or PLAN, the first argument), opened and
// checked; `store` set when the result is ExitDone.
Result openReportStore(Context &c, std::unique_ptr<station::Store> &store);
// `station report --html FILE [--lang L] [--every SECONDS]`
// (cli/report_commands.cpp): the range already read.
Result runStationReportPage(Context &c, const station::ReportRange &range);
// A --since or --until time as station report reads it (ISO 8601; a date or
// a time without a zone is UTC); nullopt when it is none.
std::optional<QDateTime> parseTimeArgument(const QString &text);

} // namespace cli
