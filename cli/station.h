// `uvccap station PLAN`: takes each unit on a production line from connect
// to PASS or FAIL, and records what happened.
#pragma once

#include "cli/commands.h"

namespace cli {

Result runStation(Context &context);

// Closes off a torn last line of the record (a station that died while
// appending): true when one was found. Earlier lines are never touched.
bool closeOffTornRecord(const QString &path, QString *error);

} // namespace cli
