// A lock that tasks await without holding a thread: holders in arrival order, the
// holding ends when the returned token goes, and a waiter whose task is abandoned
// leaves the queue. The protection change and the update work each hold one.
#pragma once

#include <asio.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kv::shell {

class AsyncLock {
 public:
  // The token; the lock is released when the last copy goes.
  using Holding = std::shared_ptr<void>;

  asio::awaitable<Holding> acquire();

 private:
  using Waiter = std::function<void(bool granted)>;
  std::shared_ptr<void> enqueue(Waiter grant);
  void cancel(const std::shared_ptr<void>& ticket);
  void release();

  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kv::shell
