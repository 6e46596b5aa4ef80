// The commands over the runs a line's store keeps: one unit's history and
// the export of every run for a plant's own tools.
#pragma once

#include "cli/commands.h"

namespace cli {

Result runUnitHistory(Context &c);
Result runStationExport(Context &c);

} // namespace cli
