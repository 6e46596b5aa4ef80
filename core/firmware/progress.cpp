#include "core/firmware/progress.h"

#include <cmath>

namespace firmware {

std::atomic<int> &progressPercent()
{
    static std::atomic<int> percent{0};
    return percent;
}

void burnProgress(float percent)
{
    // Converting a NaN or an out-of-range float to int is undefined, and a
    // report past 100 must not read as more than done: keep to 0..100.
    if (std::isnan(percent))
        return;
    if (percent <= 0.0f)
        progressPercent().store(0);
    else if (percent >= 100.0f)
        progressPercent().store(100);
    else
        progressPercent().store(static_cast<int>(percent));
}

} // namespace firmware
