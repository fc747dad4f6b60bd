#include "core/blocking.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kv::shell
