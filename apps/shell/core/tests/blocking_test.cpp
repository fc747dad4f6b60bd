#include "core/blocking.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <future>
#include <regex>

namespace kv::shell {
namespace {

template <class T>
T await(Runtime& rt, asio::awaitable<T> a) {
  std::promise<T> p;
  asio::co_spawn(rt.io(), [&]() -> asio::awaitable<void> { p.set_value(co_await std::move(a)); }, asio::detached);
  return p.get_future().get();
}

TEST(RunBlocking, ValueErrorAndFailure) {
  Runtime rt(1, 2);
  auto v = await(rt, run_blocking(rt, [] { return 42; }));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);

  auto e = await(rt, run_blocking(rt, []() -> Result<int> { return err("work said no"); }));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "work said no");

  auto f = await(rt, run_blocking(rt, []() -> int { throw std::runtime_error("bad \"input\""); }));
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(std::regex_match(
      f.error(), std::regex(R"(the command failed unexpectedly: task \d+ panicked with message "bad \\"input\\"")")))
      << f.error();

  auto g = await(rt, run_blocking(rt, []() -> int { throw 7; }));
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(std::regex_match(g.error(), std::regex(R"(the command failed unexpectedly: task \d+ panicked)")));

  // The pool goes on working after a failure.
  auto again = await(rt, run_blocking(rt, [] { return std::string("fine"); }));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "fine");
}

// The losing branch of an `a || b` may be a wait for work on the pool. The work cannot
// stop partway, so it always runs to its end and is never reported as failed: a
// cancellation handed on to the pool would skip a work not yet begun (and, coming from
// the task's worker, race the pool's thread).
TEST(RunBlocking, AnAbandonedWaitStillRunsTheWorkAndReportsNoFailure) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kRounds = 500;
  Runtime rt(2, 2);
  std::atomic<int> ran{0};
  int failed = 0;
  std::promise<void> done;
  rt.spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await (run_blocking(rt, [&ran] { ++ran; }) || sleep_for(std::chrono::steady_clock::duration::zero()));
      if (r.index() == 0 && !std::get<0>(r)) ++failed;
    }
    done.set_value();
  });
  done.get_future().get();
  // `||` ends once both branches have: every work has ended by now.
  EXPECT_EQ(ran.load(), kRounds);
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace kv::shell
