// `uvccap station PLAN`: takes each unit on a production line from connect
// to PASS or FAIL, and records what happened.
#pragma once

#include "cli/commands.h"

namespace cli {

Result runStation(Context &context);

} // namespace cli
