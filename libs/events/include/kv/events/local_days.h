// Local calendar days as Unix-time windows, for the per-day trend. A day runs from its
// first local instant to the next day's first local instant, so a day on which the
// clocks change lasts 23 or 25 hours instead of shifting the following days by an hour.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kv::events {

// The first instant (Unix seconds) whose local date is year-month-day: local midnight;
// when midnight occurs twice, the earlier one; when the clocks skip midnight, the end of
// the skipped interval.
std::int64_t local_day_start(int year, unsigned month, unsigned day);

// [start, end) of the `days` local days ending with the local day of `now`, oldest first.
std::vector<std::pair<double, double>> local_day_windows(double now, std::int64_t days);

}  // namespace kv::events
