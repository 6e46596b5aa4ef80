// The commands of a line's store: they take no device and no device lock,
// only the store (or a folder store's counter) named on the command line.
#pragma once

#include "cli/commands.h"

namespace cli {

Result runStoreInit(Context &c);
Result runStoreMigrate(Context &c);
Result runKeysImport(Context &c);
Result runKeysStatus(Context &c);
Result runKeysScrap(Context &c);
Result runKeysVoid(Context &c);
Result runStationReport(Context &c);
Result runStoreUnlock(Context &c);

} // namespace cli
