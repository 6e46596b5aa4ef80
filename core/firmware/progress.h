// Progress of the capture firmware burn: one process-wide percent that the
// SDK's progress callback writes (on whatever thread the SDK calls it from)
// and the GUI thread's progress timer reads.
#pragma once

#include <atomic>

namespace firmware {

// 0 to 100; 0 when the process starts.
std::atomic<int> &progressPercent();

// The SDK's progress callback: stores the report cut toward zero (99.9 is 99).
void burnProgress(float percent);

} // namespace firmware
