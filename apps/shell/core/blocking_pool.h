// The blocking pool: threads for work that blocks (files, databases, probes, child
// processes). A thread starts when work finds none waiting for it, up to a limit, and
// ends after a while without work, so an idle agent holds none. Its executor is an asio
// executor: asio::post and co_spawn take the pool as they take an asio::thread_pool.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace kv::shell {

class BlockingPool : public asio::execution_context {
 public:
  class executor_type;
  using clock = std::chrono::steady_clock;

  static constexpr clock::duration kIdleTimeout = std::chrono::seconds(30);

  explicit BlockingPool(unsigned max_threads, clock::duration idle_timeout = kIdleTimeout);
  // Stops and joins; work not yet started is dropped.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept;

  // No work starts after stop(); what runs finishes. join() waits for the threads to end.
  void stop();
  void join();

  // Threads running work or waiting for it.
  unsigned threads() const;
  unsigned max_threads() const { return max_threads_; }
  // Waits until at most `n` threads are left, or `timeout` passes; whether they were.
  bool wait_threads_at_most(unsigned n, clock::duration timeout) const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct JobOf final : Job {
    F f;
    explicit JobOf(F&& fn) : f(std::move(fn)) {}
    void run() override { std::move(f)(); }
  };
  using Threads = std::list<std::thread>;

  void enqueue(std::unique_ptr<Job> job);
  void work(Threads::iterator self);
  Threads take_ended();

  const unsigned max_threads_;
  const clock::duration idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  mutable std::condition_variable thread_ended_;
  std::deque<std::unique_ptr<Job>> queue_;
  Threads threads_;  // running or idle
  Threads ended_;    // left their loop; joined by the next post or by join()
  unsigned idle_ = 0;
  bool stopped_ = false;
};

class BlockingPool::executor_type {
 public:
  BlockingPool& query(asio::execution::context_t) const noexcept { return *pool_; }
  // execute() only queues the work: the caller never waits for it.
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  template <class F>
  void execute(F&& f) const {
    pool_->enqueue(std::make_unique<JobOf<std::decay_t<F>>>(std::decay_t<F>(std::forward<F>(f))));
  }
  friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

 private:
  friend class BlockingPool;
  explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}
  BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept { return executor_type(*this); }

}  // namespace kv::shell
