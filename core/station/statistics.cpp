/*
 * Works out two figures from a list of numbers and groups test runs into units by the serial
 * numbers they share. The figures come from a sorted copy, so the caller's order stays as it was.
 * The grouping holds one parent index per run and joins two runs when a serial comes up again.
 */
#include "core/station/statistics.h"

#include <algorithm>
#include <map>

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
    // Rank 0, from p = 0, is raised to 1 so the index cannot wrap below zero.
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// Union-find whose links point to a lower index, so a group's root is its first run. For (A, B),
// (C, empty), (C, B): C links run 2 to run 1, then B links run 1 to run 0, giving {0, 0, 0}.
std::vector<std::size_t> firstRunOfEachUnit(const std::vector<std::pair<QString, QString>> &serials)
{
    std::vector<std::size_t> first(serials.size());
    for (std::size_t i = 0; i < serials.size(); ++i)
        first[i] = i;
    const auto find = [&first](std::size_t i) {
        while (first[i] != i) {
            first[i] = first[first[i]];
            i = first[i];
        }
        return i;
    };
    std::map<QString, std::size_t> runBySerial;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        for (const QString &serial : {serials[i].first, serials[i].second}) {
            if (serial.isEmpty())
                continue;
            const auto [seen, fresh] = runBySerial.emplace(serial, i);
            if (fresh)
                continue;
            // The earlier run stands for both.
            const std::size_t a = find(seen->second), b = find(i);
            first[std::max(a, b)] = std::min(a, b);
        }
    }
    // Links may still stop at a run in between: flatten them.
    for (std::size_t i = 0; i < serials.size(); ++i)
        first[i] = find(i);
    return first;
}

} // namespace station
