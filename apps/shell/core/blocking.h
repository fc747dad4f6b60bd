// run_blocking: runs a piece of work on the blocking pool and awaits it without holding
// the task's thread. A failure of the work (an exception) becomes the error text
// "the command failed unexpectedly: task N panicked with message \"...\"".
//
// A cancellation of the task is not handed on to the pool: the work ends as begun.
#pragma once

#include <asio.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "kv/result.h"
#include "core/runtime.h"

namespace kv::shell {

namespace detail {
std::uint64_t next_task_id();
std::string failure_text(std::uint64_t task, std::exception_ptr e);
void report_contained_failure(const std::string& text);

// How run_blocking awaits the pool: without the awaiting task's cancellation. The work
// cannot stop partway, and asio would deliver a cancellation (the losing branch of an
// `a || b`) to the pool's thread from the task's worker with nothing ordering the two;
// the cancelled task ends at its first await after the work instead.
inline auto uncancelled() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class R>
struct Flatten {
  using type = Result<R>;
};
template <class T>
struct Flatten<Result<T>> {
  using type = Result<T>;
};
template <>
struct Flatten<Status> {
  using type = Status;
};
template <>
struct Flatten<void> {
  using type = Status;
};
}  // namespace detail

// The work's value (or, for a work that returns Result/Status, that result unchanged).
template <class F, class R = std::invoke_result_t<F>>
asio::awaitable<typename detail::Flatten<R>::type> run_blocking(Runtime& rt, F work) {
  using Out = typename detail::Flatten<R>::type;
  const std::uint64_t id = detail::next_task_id();
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await asio::co_spawn(
          rt.blocking_pool(), [w = std::move(work)]() mutable -> asio::awaitable<void> { w(); co_return; },
          detail::uncancelled());
      co_return Status{};
    } else {
      // The work's value need not be default-constructible: it lands in `out`.
      std::optional<R> out;
      co_await asio::co_spawn(
          rt.blocking_pool(),
          [&out, w = std::move(work)]() mutable -> asio::awaitable<void> {
            out.emplace(w());
            co_return;
          },
          detail::uncancelled());
      co_return Out(std::move(*out));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::string text = detail::failure_text(id, failure);
  detail::report_contained_failure(text);
  co_return Out(err(std::move(text)));
}

}  // namespace kv::shell
