/*
 * Reports whether the main window is attended, meaning focused and visible. The check runs on the
 * main thread.
 */
#include "commands.h"

namespace kv::shell {

asio::awaitable<bool> main_window_attended(App& app, const std::string& window) {
  if (window != "main") co_return false;
  co_return co_await app.on_main([&app]() -> bool {
    platform::Window* w = app.main_window();
    if (!w) return false;
    auto focused = w->is_focused();
    auto visible = w->is_visible();
    // A focus or visibility query that returns no value counts as not attended.
    return focused && *focused && visible && *visible;
  });
}

json state_answer(App&, bool) { throw std::runtime_error("the status snapshot is not built yet"); }

}  // namespace kv::shell
