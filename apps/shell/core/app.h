// The application handle: the shell layer and the async runtime of this process, and
// what start-up and the set-up step hand to the rooms below them (the health display,
// the restart's guard and arguments), and notify, through which every room raises its
// notifications. One per process; commands, tasks and hooks receive it by reference. The
// rooms above keep their mutable state in it too (see room_state), never in globals, so
// each test's App starts from nothing.
#pragma once

#include <asio.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "core/health.h"
#include "core/runtime.h"
#include "kv/platform/shell.h"
#include "kv/platform/single_instance.h"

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
    const auto frame_ex = co_await asio::this_coro::executor;
    // The closure holds pointers to this frame's locals, not copies: GCC 12 relocates a
    // closure temporary of a co_await expression bitwise (see the dispatcher), and a
    // task's executor is a strand, whose copies are counted.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [this, pfn = &fn, pex = &frame_ex](auto handler) {
          // The shell's queue takes copyable functions; the handler is move-only.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          shell_.post([fn = std::move(*pfn), ex = *pex, h]() mutable {
            auto value = std::make_shared<R>(fn());
            asio::post(ex, [h, value]() mutable { std::move(*h)(std::move(*value)); });
          });
        },
        asio::use_awaitable);
  }

  // The health display (the tray), set by the set-up step once it is built; until
  // then show_health shows nothing. Any thread.
  void set_health_display(std::shared_ptr<HealthDisplay> display);
  std::shared_ptr<HealthDisplay> health_display();
  void show_health(ProtectionHealth health);

  // A desktop notification; a failure is logged, never returned. Any thread.
  void notify(std::string_view title, std::string_view body);

  // What a restart needs, handed over by start-up: the single-instance guard the new
  // process must be able to take, and the arguments this one was started with (empty:
  // the executable alone).
  void set_restart(platform::InstanceGuard* guard, std::vector<std::string> argv) {
    guard_ = guard;
    argv_ = std::move(argv);
  }
  platform::InstanceGuard* instance_guard() const { return guard_; }
  const std::vector<std::string>& argv() const { return argv_; }

  // The state a room above this one keeps for this App (T: the protection switch, the
  // fleet's state), made by the first call for T. The core never sees T: each room
  // reaches its own through an accessor of its own. Shared, so that a task abandoned
  // when its runtime ends after the App can still release what it holds. Any thread.
  template <class T>
  std::shared_ptr<T> room_state() {
    std::lock_guard l(rooms_mu_);
    std::shared_ptr<void>& slot = rooms_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  platform::Shell& shell_;
  Runtime& runtime_;
  std::mutex display_mu_;
  std::shared_ptr<HealthDisplay> display_;
  platform::InstanceGuard* guard_ = nullptr;
  std::vector<std::string> argv_;
  std::mutex rooms_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> rooms_;
};

}  // namespace kv::shell
