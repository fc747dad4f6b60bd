// The application handle: the shell layer and the async runtime of this process.
// One per process; commands, tasks and hooks receive it by reference.
#pragma once

#include <asio.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeindex>

#include "kv/platform/shell.h"
#include "core/runtime.h"

namespace kv::shell {

class App {
 public:
  App(platform::Shell& shell, Runtime& runtime) : shell_(shell), runtime_(runtime) {}

  platform::Shell& shell() { return shell_; }
  Runtime& runtime() { return runtime_; }

  // The window labelled "main", or nullptr.
  platform::Window* main_window() { return shell_.window("main"); }

  // Runs `fn` on the event-loop thread and awaits its value from a task.
  template <class F, class R = std::invoke_result_t<F>>
  asio::awaitable<R> on_main(F fn) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [this, fn = std::move(fn), ex](auto handler) mutable {
          // The shell's queue takes copyable functions; the handler is move-only.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          shell_.post([fn = std::move(fn), ex, h]() mutable {
            auto value = std::make_shared<R>(fn());
            asio::post(ex, [h, value]() mutable { std::move(*h)(std::move(*value)); });
          });
        },
        asio::use_awaitable);
  }

  // Application-managed state: one value per type, registered once (a later
  // registration of the same type is dropped and gives false). Any thread.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard l(managed_mu_);
    return managed_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The registered value of type T, or nullptr.
  template <class T>
  std::shared_ptr<T> managed() {
    std::lock_guard l(managed_mu_);
    auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  platform::Shell& shell_;
  Runtime& runtime_;
  std::mutex managed_mu_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
};

}  // namespace kv::shell
