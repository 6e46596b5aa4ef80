// The station's figures of a list of values (cycle times): the median and
// the percentiles, each with one definition for every front end.
//
// The two are defined differently on purpose, and each caller keeps the one
// it has always shown:
//
// - median(): the middle value of the sorted values; for an even count the
//   mean of the two middle ones. The engine's line summary (median cycle
//   time, units per hour) and the station view's time left use it.
// - percentile(): nearest rank, a value some unit really took: the value of
//   rank ceil(p x n) (at least 1) in the sorted values. `station report`'s
//   cycle_ms p50 and p90 use it, so its p50 on an even count is the lower of
//   the two middle values, not median().
//
// An empty list has neither: both give std::nullopt.
#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace station {

// {} -> none; {4} -> 4; {1, 3, 2} -> 2; {4, 1, 3, 2} -> 2.5.
std::optional<double> median(const std::vector<double> &values);

// p from 0 to 1 (outside that, the nearer end; NaN as 0): {} -> none; p90 of ten values
// is the 9th smallest, of eleven the 10th; p50 of {1, 2, 3, 4} is 2.
std::optional<double> percentile(const std::vector<double> &values, double p);

// Which runs are one unit: those that share a serial number, the one the
// unit came with or the one it left with (a unit that failed before its
// serial step keeps its factory serial; its retest leaves with the line's).
// Given each run's (serial before, serial after) in order, the index of each
// run's unit's first run: a run is its unit's first exactly when that is its
// own index. A run with neither serial is a unit of its own.
std::vector<std::size_t> firstRunOfEachUnit(const std::vector<std::pair<QString, QString>> &serials);

} // namespace station
