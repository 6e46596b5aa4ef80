// `uvccap station PLAN`: takes each unit on a production line from connect
// to PASS or FAIL, and records what happened.
#pragma once

#include "cli/commands.h"

namespace cli {

Result runStation(Context &context);

// `uvccap station pin PLAN`: asks twice for the supervisor's PIN and keeps its
// salted hash in the plan ("supervisor").
Result runStationPin(Context &context);

} // namespace cli
