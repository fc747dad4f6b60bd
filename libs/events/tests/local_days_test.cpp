/*
 * Checks local_day_start and local_day_windows under fixed time zones. A local date must map to
 * its first instant that exists on the clock, including a 23-hour day, a skipped midnight and a
 * repeated one. Windows must be consecutive days, each ending where the next begins, with the last
 * one holding the given time.
 */
#include "kv/events/local_days.h"

#include <gtest/gtest.h>

#include "test_db.h"

namespace kv::events {
namespace {

struct DayCase {
  const char* tz;
  int y;
  unsigned m, d;
  std::int64_t start;
};

TEST(LocalDayStart, FirstInstantOfTheLocalDate) {
  const DayCase cases[] = {
      {"UTC", 2026, 12, 16, 1797379200},
      {"Europe/Berlin", 2026, 3, 29, 1774738800},   // 23-hour day
      {"Europe/Berlin", 2026, 3, 30, 1774821600},   // first day of summer time
      {"America/Sao_Paulo", 2018, 11, 4, 1541300400},  // midnight skipped: the day begins at 01:00
      {"America/Havana", 2025, 11, 2, 1762056000},  // midnight twice: the earlier one
  };
  for (const auto& c : cases) {
    // The zone stays set only for this loop iteration, so each case runs under its own zone.
    testing::ScopedTz tz(c.tz);
    EXPECT_EQ(local_day_start(c.y, c.m, c.d), c.start) << c.tz << " " << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(LocalDayWindows, ConsecutiveDaysEndingToday) {
  testing::ScopedTz tz("Europe/Berlin");
  auto w = local_day_windows(1774821600 + 5.0, 3);  // early on 2026-03-30
  ASSERT_EQ(w.size(), 3u);
  // The day before the short one is a full 24 hours, ending where the 29th begins.
  EXPECT_EQ(w[0].first, 1774738800 - 86400);
  EXPECT_EQ(w[1].first, 1774738800);
  EXPECT_EQ(w[1].second - w[1].first, 23 * 3600);
  EXPECT_EQ(w[2].first, 1774821600);
  EXPECT_EQ(w[2].second, 1774821600 + 86400);
  EXPECT_EQ(w[0].second, w[1].first);
  // Asking for zero days returns no windows.
  EXPECT_TRUE(local_day_windows(0, 0).empty());
}

}  // namespace
}  // namespace kv::events
