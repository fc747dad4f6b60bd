#include "core/async_lock.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <future>
#include <vector>

#include "core/runtime.h"

namespace kv::shell {
namespace {

// The tray toggle's shape, many times over: tasks on several workers race a wait for
// the lock against a timer that ends at once, so the grant (from another task's
// release, on another worker), the loser's cancellation and the abandoned waiter's
// exit meet again and again. The lock must stay exclusive and end free.
TEST(AsyncLock, WaitsAbandonedByARaceLeaveItExclusiveAndFree) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kTasks = 4, kRounds = 300;
  Runtime rt(4, 1);
  AsyncLock lock;
  std::atomic<int> holders{0}, most{0}, won{0};
  std::vector<std::promise<void>> done(kTasks);
  for (auto& d : done) {
    rt.spawn([&, d = &d]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto r = co_await (lock.acquire() || sleep_for(std::chrono::steady_clock::duration::zero()));
        if (r.index() == 0) {
          ++won;
          int now = ++holders;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          // Held across a step of the task, so that others queue behind it.
          auto ex = co_await asio::this_coro::executor;
          co_await asio::post(ex, asio::use_awaitable);
          --holders;
        }
      }
      d->set_value();
    });
  }
  for (auto& d : done) d.get_future().get();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(won.load(), 0);
  // Nothing abandoned is left holding it or queued ahead: the next waiter gets it.
  std::promise<bool> last;
  rt.spawn([&]() -> asio::awaitable<void> {
    auto held = co_await lock.acquire();
    last.set_value(held != nullptr);
  });
  EXPECT_TRUE(last.get_future().get());
}

}  // namespace
}  // namespace kv::shell
