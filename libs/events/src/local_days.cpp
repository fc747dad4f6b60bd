#include "kv/events/local_days.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <tuple>

namespace kv::events {
namespace {

using Ymd = std::tuple<int, unsigned, unsigned>;

Ymd local_ymd(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

// mktime of hh:00:00 on the date with the given DST hint, kept only when it converts back
// to exactly that local date and time.
std::optional<std::time_t> exact_local(int y, unsigned m, unsigned d, int hour, int isdst) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = hour;
  tm.tm_isdst = isdst;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  std::tm back{};
  localtime_r(&t, &back);
  if (back.tm_year != y - 1900 || back.tm_mon != static_cast<int>(m) - 1 || back.tm_mday != static_cast<int>(d) ||
      back.tm_hour != hour || back.tm_min != 0 || back.tm_sec != 0) {
    return std::nullopt;
  }
  return t;
}

Ymd add_days(int y, unsigned m, unsigned d, int n) {
  using namespace std::chrono;
  sys_days sd = sys_days(year_month_day(year(y), month(m), day(d))) + days(n);
  year_month_day r(sd);
  return {static_cast<int>(r.year()), static_cast<unsigned>(r.month()), static_cast<unsigned>(r.day())};
}

}  // namespace

std::int64_t local_day_start(int y, unsigned m, unsigned d) {
  std::optional<std::time_t> best;
  for (int isdst : {0, 1, -1}) {
    if (auto t = exact_local(y, m, d, 0, isdst)) {
      if (!best || *t < *best) best = t;
    }
  }
  if (best) return *best;
  // Midnight was skipped: find the first instant of the date between the previous noon
  // and this noon, where the local date only moves forward.
  auto [py, pm, pd] = add_days(y, m, d, -1);
  std::time_t lo = exact_local(py, pm, pd, 12, -1).value_or(0);
  std::time_t hi = exact_local(y, m, d, 12, -1).value_or(lo + 86400);
  Ymd target{y, m, d};
  while (lo + 1 < hi) {
    std::time_t mid = lo + (hi - lo) / 2;
    if (local_ymd(mid) >= target) hi = mid;
    else lo = mid;
  }
  return hi;
}

std::vector<std::pair<double, double>> local_day_windows(double now, std::int64_t days) {
  std::vector<std::pair<double, double>> out;
  if (days < 1) return out;
  auto [y, m, d] = local_ymd(static_cast<std::time_t>(std::floor(now)));
  out.reserve(static_cast<std::size_t>(days));
  auto start_of = [&](std::int64_t offset) {
    auto [yy, mm, dd] = add_days(y, m, d, static_cast<int>(offset));
    return static_cast<double>(local_day_start(yy, mm, dd));
  };
  double start = start_of(-(days - 1));
  for (std::int64_t i = days - 1; i >= 0; --i) {
    double end = start_of(-(i - 1));
    out.emplace_back(start, end);
    start = end;
  }
  return out;
}

}  // namespace kv::events
