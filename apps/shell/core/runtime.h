// The async runtime: an io_context run by worker threads (command tasks, background
// tasks) and a separate blocking pool (file, database, probe and child-process work)
// that grows with the work up to `blocking_threads` and lets idle threads go.
// Tasks are C++20 coroutines; spawn() starts one detached, on a strand of its own.
//
// Because each task has its own strand, the branches of an `a || b` and the loser's
// cancellation never run at once.
#pragma once

#include <asio.hpp>
#include <functional>
#include <thread>
#include <vector>

#include "core/blocking_pool.h"

namespace kv::shell {

class Runtime {
 public:
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  // Where a new task runs: a strand of the workers of its own, so that no two steps of
  // one task run at once. asio's per-operation cancellation is not synchronised: in
  // `a || b` the branch that ends first cancels the other from its own worker, which
  // is safe only while both branches share a strand.
  asio::any_io_executor task_executor() { return asio::make_strand(io_); }
  BlockingPool& blocking_pool() { return blocking_; }

  // Starts a detached task. A task that throws is logged; the agent keeps running.
  void spawn(std::function<asio::awaitable<void>()> task, const char* name = "task");

  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
};

// Suspends the calling task for `d` without holding a thread.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace kv::shell
