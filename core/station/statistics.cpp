#include "core/station/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace station {

std::optional<double> median(const std::vector<double> &values)
{
    if (values.empty())
        return std::nullopt;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    // An even count has two middle values: their mean.
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

std::optional<double> percentile(const std::vector<double> &values, double p)
{
    if (values.empty())
        return std::nullopt;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank, from 1 to the count: a value some unit really took.
    const double share = p > 0 ? std::min(p, 1.0) : 0.0; // NaN: 0
    const std::size_t rank = std::size_t(std::ceil(share * double(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

} // namespace station
