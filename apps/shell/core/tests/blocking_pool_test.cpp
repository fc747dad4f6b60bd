#include "core/blocking_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/blocking.h"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;

// A bound on waits for what must happen soon; reaching it is the failure.
constexpr auto kBound = 20s;

// Jobs that report their start and block until the gate opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  unsigned running = 0, peak = 0, done = 0;

  void job() {
    std::unique_lock lock(m);
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
    --running;
    ++done;
    cv.notify_all();
  }
  bool wait(auto pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kBound, [&] { return pred(*this); });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// Declared after the pool: a failed assertion leaves no job blocked while the pool joins.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.release(); }
};

TEST(BlockingPool, GrowsWithBlockingWorkUpToItsLimitAndNoFurther) {
  Gate gate;
  BlockingPool pool(4, 1h);
  OpenAtEnd open_at_end{gate};
  EXPECT_EQ(pool.threads(), 0u);
  asio::post(pool, [&] { gate.job(); });
  ASSERT_TRUE(gate.wait([](Gate& g) { return g.running == 1; }));
  EXPECT_EQ(pool.threads(), 1u);

  for (int i = 0; i < 9; ++i) asio::post(pool, [&] { gate.job(); });
  ASSERT_TRUE(gate.wait([](Gate& g) { return g.running == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  gate.release();
  ASSERT_TRUE(gate.wait([](Gate& g) { return g.done == 10; }));
  EXPECT_EQ(gate.peak, 4u);
  EXPECT_EQ(pool.threads(), 4u);  // idle, not yet ended
}

TEST(BlockingPool, IdleThreadsEndAndTheNextWorkStartsOneAgain) {
  Gate gate, again;
  BlockingPool pool(3, 10ms);
  OpenAtEnd open_at_end{gate}, open_again_at_end{again};
  for (int i = 0; i < 3; ++i) asio::post(pool, [&] { gate.job(); });
  ASSERT_TRUE(gate.wait([](Gate& g) { return g.running == 3; }));
  gate.release();
  ASSERT_TRUE(pool.wait_threads_at_most(0, kBound));

  asio::post(pool, [&] { again.job(); });
  ASSERT_TRUE(again.wait([](Gate& g) { return g.running == 1; }));
  EXPECT_EQ(pool.threads(), 1u);
  again.release();
  ASSERT_TRUE(pool.wait_threads_at_most(0, kBound));
}

TEST(BlockingPool, WorkPostedWhileThreadsEndStillRuns) {
  // Threads end as soon as they find no work: every post races a thread leaving.
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  BlockingPool pool(2, 0s);
  constexpr int kJobs = 3000;
  for (int i = 0; i < kJobs; ++i) {
    asio::post(pool, [&] {
      std::lock_guard lock(m);
      ++done;
      cv.notify_all();
    });
    if (i % 3 == 0) {
      // Let the pool run dry now and then, so the next post meets ending threads.
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return done == i + 1; }));
    }
  }
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return done == kJobs; })) << done;
  lock.unlock();
  EXPECT_LE(pool.threads(), 2u);
  EXPECT_TRUE(pool.wait_threads_at_most(0, kBound));
}

TEST(BlockingPool, RunBlockingUsesTheGrowingPool) {
  Gate gate;
  std::mutex m;
  std::condition_variable cv;
  int answered = 0;
  Runtime rt(1, 3);
  OpenAtEnd open_at_end{gate};
  EXPECT_EQ(rt.blocking_pool().threads(), 0u);
  for (int i = 0; i < 3; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      auto r = co_await run_blocking(rt, [&] {
        gate.job();
        return 1;
      });
      std::lock_guard lock(m);
      answered += r.ok() ? *r : 0;
      cv.notify_all();
    });
  }
  ASSERT_TRUE(gate.wait([](Gate& g) { return g.running == 3; }));
  EXPECT_EQ(rt.blocking_pool().threads(), 3u);
  gate.release();
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return answered == 3; }));
}

}  // namespace
}  // namespace kv::shell
