/*
 * Runs an io_context on a fixed set of worker threads, which a work guard keeps running until
 * stop(), next to a blocking pool that stop() shuts down and joins after them. Detached coroutines
 * each go onto a fresh strand and report failures to the log, and sleep_for awaits a timer.
 */
#include "core/runtime.h"

#include "kv/log.h"

namespace kv::shell {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) {
      // A worker that calls stop() itself, or through the destructor, cannot join its own thread,
      // so it is detached instead.
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

void Runtime::spawn(std::function<asio::awaitable<void>()> task, const char* name) {
  asio::co_spawn(task_executor(), std::move(task), [name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error("quessel_shell_lib", "background task failed", {log::display("task", name), log::str("message", ex.what())});
    } catch (...) {
      log::error("quessel_shell_lib", "background task failed", {log::display("task", name)});
    }
  });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kv::shell
