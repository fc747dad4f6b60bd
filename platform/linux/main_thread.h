// The thread that runs GLib's default main context: the agent's event loop (tray,
// window host, hand-over) and the window program's GTK loop, where every GTK and WebKit
// call runs. `post` queues work on the default main context from any thread (at once
// when already on the main thread); `call` does the same and waits for the value. Work
// that throws is handed to the fatal handler, which ends the event loop (the process
// then exits 101).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kv/result.h"

namespace kv::platform {

class MainThread {
 public:
  explicit MainThread(std::function<void(std::string)> on_fatal)
      : id_(std::this_thread::get_id()), on_fatal_(std::move(on_fatal)) {}

  bool current() const { return std::this_thread::get_id() == id_; }

  void post(std::function<void()> fn);

  // Marks the loop as gone: later calls from other threads fail instead of waiting for
  // a loop that will never run them.
  void stop() { stopped_ = true; }

  // Runs `fn` on the main thread and gives its value. From another thread it waits at
  // most a few seconds: a main loop that does not answer must not hang the caller.
  template <class T>
  Result<T> call(std::function<Result<T>()> fn) {
    if (current()) return guarded(fn);
    if (stopped_) return err("the event loop has stopped");
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Result<T>> value;
    };
    auto slot = std::make_shared<Slot>();
    post([slot, fn = std::move(fn), this] {
      Result<T> v = guarded(fn);
      std::lock_guard l(slot->mu);
      slot->value.emplace(std::move(v));
      slot->cv.notify_all();
    });
    std::unique_lock l(slot->mu);
    if (!slot->cv.wait_for(l, std::chrono::seconds(10), [&] { return slot->value.has_value(); })) {
      return err("the window did not answer in time");
    }
    return std::move(*slot->value);
  }

  // Runs `fn`, turning an exception into the fatal path.
  void run_guarded(const std::function<void()>& fn);

 private:
  template <class T>
  Result<T> guarded(const std::function<Result<T>()>& fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      on_fatal_(e.what());
      return err(e.what());
    }
  }

  std::thread::id id_;
  std::function<void(std::string)> on_fatal_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kv::platform
