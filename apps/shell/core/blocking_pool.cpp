#include "core/blocking_pool.h"

#include <pthread.h>

#include "kv/log.h"

namespace kv::shell {

BlockingPool::BlockingPool(unsigned max_threads, clock::duration idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
  // Dropping a job can queue another (an abandoned coroutine hands its frame back to its
  // executor to be destroyed): drop until none is left, outside the lock.
  for (;;) {
    std::deque<std::unique_ptr<Job>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(queue_);
    }
    if (dropped.empty()) break;
  }
  shutdown();
}

void BlockingPool::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  work_ready_.notify_all();
}

void BlockingPool::join() {
  {
    std::unique_lock lock(mutex_);
    thread_ended_.wait(lock, [this] { return threads_.empty(); });
  }
  for (auto& t : take_ended()) t.join();
}

unsigned BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(threads_.size());
}

bool BlockingPool::wait_threads_at_most(unsigned n, clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return thread_ended_.wait_for(lock, timeout, [&] { return threads_.size() <= n; });
}

BlockingPool::Threads BlockingPool::take_ended() {
  std::lock_guard lock(mutex_);
  Threads ended;
  ended.splice(ended.end(), ended_);
  return ended;
}

void BlockingPool::enqueue(std::unique_ptr<Job> job) {
  Threads ended;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    ended.splice(ended.end(), ended_);
    if (stopped_) {
      // Kept until the pool goes, as asio's own pool keeps it.
    } else if (queue_.size() <= idle_ || threads_.size() >= max_threads_) {
      work_ready_.notify_one();
    } else {
      auto self = threads_.emplace(threads_.end());
      try {
        // `self` is read by the thread only under the lock, after this assignment.
        *self = std::thread([this, self] { work(self); });
      } catch (...) {
        threads_.erase(self);
        if (threads_.empty()) {
          // No thread would ever take it: the caller learns now.
          queue_.pop_back();
          throw;
        }
        work_ready_.notify_one();
      }
    }
  }
  // Threads that ended after a while without work: gone already or about to be.
  for (auto& t : ended) t.join();
}

void BlockingPool::work(Threads::iterator self) {
  // Named so that a count of the agent's threads tells them apart.
  pthread_setname_np(pthread_self(), "kv-blocking");
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (queue_.empty()) {
      ++idle_;
      bool woken = work_ready_.wait_for(lock, idle_timeout_, [this] { return stopped_ || !queue_.empty(); });
      --idle_;
      if (!woken) break;
      continue;
    }
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job->run();
    } catch (const std::exception& e) {
      log::error("quessel_shell_lib::blocking", "blocking work failed", {log::display("error", e.what())});
    } catch (...) {
      log::error("quessel_shell_lib::blocking", "blocking work failed", {});
    }
    job.reset();
    lock.lock();
  }
  ended_.splice(ended_.end(), threads_, self);
  thread_ended_.notify_all();
}

}  // namespace kv::shell
