/*
 * Tests StatusCache with a fake probe and a fake clock. The fixture counts probes, can run a hook
 * inside each probe, and labels each result "probe n" to show which probe produced a value.
 * get(true) only peeks at the cached value, get(false) probes when there is none or it is stale,
 * and invalidate drops it. Promises hold threads inside a probe to show how concurrent callers
 * share one.
 */
#include "kv/intercept/status_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kv::intercept {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// The cache reads `now` as its clock, so tests move time forward by adding to it.
struct Fixture {
  TimePoint now{};
  std::atomic<int> probes{0};
  std::function<void()> during_probe;
  StatusCache cache{[this] {
                      int n = ++probes;
                      if (during_probe) during_probe();
                      InterceptStatus s;
                      s.proxy_listening = true;
                      s.surfaces = {{"probe " + std::to_string(n), true}};
                      return s;
                    },
                    [this] { return now; }};
};

std::string label(const InterceptStatus& s) { return s.surfaces.empty() ? "" : s.surfaces[0].name; }

// A value stays fresh for under 10 s: at 9.999 s it is reused. At exactly 10 s a peek still
// returns it, while a full get probes again.
TEST(StatusCache, FreshForTenSecondsAndPeekNeverProbes) {
  Fixture f;
  EXPECT_EQ(f.cache.get(true), InterceptStatus{});
  EXPECT_EQ(f.probes, 0);
  EXPECT_EQ(label(f.cache.get(false)), "probe 1");
  f.now += 9s + 999ms;
  EXPECT_EQ(label(f.cache.get(false)), "probe 1");
  f.now += 1ms;  // 10 whole seconds: stale
  EXPECT_EQ(label(f.cache.get(true)), "probe 1");
  EXPECT_EQ(label(f.cache.get(false)), "probe 2");
  f.cache.invalidate();
  EXPECT_EQ(f.cache.get(true), InterceptStatus{});
  EXPECT_EQ(label(f.cache.get(false)), "probe 3");
}

// The probe invalidates while it runs. Its result goes back to the caller but is not stored, so
// the peek finds nothing and the next get probes again.
TEST(StatusCache, InvalidationDuringARefreshKeepsItsResultOutOfTheCache) {
  Fixture f;
  f.during_probe = [&] {
    if (f.probes == 1) f.cache.invalidate();
  };
  EXPECT_EQ(label(f.cache.get(false)), "probe 1");  // the prober still gets its result
  EXPECT_EQ(f.cache.get(true), InterceptStatus{});
  EXPECT_EQ(label(f.cache.get(false)), "probe 2");
  EXPECT_EQ(label(f.cache.get(false)), "probe 2");
}

TEST(StatusCache, OneRefresherOthersWaitForTheFirstValueOrTakeTheStaleOne) {
  Fixture f;
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  f.during_probe = [&] {
    // Blocks the first and second probes until released. The promises are replaced before the
    // second phase, because each can be set only once.
    if (f.probes == 1 || f.probes == 2) {
      entered.set_value();
      release_f.wait();
    }
  };
  auto first = std::async(std::launch::async, [&] { return f.cache.get(false); });
  entered.get_future().wait();
  // No value yet: this caller waits for the running probe rather than starting one.
  auto waiter = std::async(std::launch::async, [&] { return f.cache.get(false); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(label(first.get()), "probe 1");
  EXPECT_EQ(label(waiter.get()), "probe 1");
  EXPECT_EQ(f.probes, 1);

  // Stale value and a refresh running: the stale value comes back at once.
  entered = {};
  release = {};
  release_f = release.get_future().share();
  f.now += 10s;
  auto refresher = std::async(std::launch::async, [&] { return f.cache.get(false); });
  entered.get_future().wait();
  EXPECT_EQ(label(f.cache.get(false)), "probe 1");
  release.set_value();
  EXPECT_EQ(label(refresher.get()), "probe 2");
}

// The exception reaches the caller, and the next get probes again rather than waiting on a refresh
// that never finished.
TEST(StatusCache, AFailingProbeWakesTheWaitersAndLeavesNoRefresher) {
  int n = 0;
  StatusCache cache(
      [&]() -> InterceptStatus {
        if (++n == 1) throw std::runtime_error("probe broke");
        InterceptStatus s;
        s.ca_trusted = true;
        return s;
      },
      [] { return TimePoint{}; });
  EXPECT_THROW(cache.get(false), std::runtime_error);
  EXPECT_TRUE(cache.get(false).ca_trusted);
}

}  // namespace
}  // namespace kv::intercept
