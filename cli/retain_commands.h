// A plant's store kept to the months it needs (store retain) and what it
// holds and how it is replicated (store status).
#pragma once

#include "cli/commands.h"

namespace cli {

Result runStoreRetain(Context &c);
Result runStoreStatus(Context &c);

} // namespace cli
