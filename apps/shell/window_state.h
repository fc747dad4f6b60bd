// The main window: brought up only through show_main_window, hidden instead of closed,
// its geometry saved in window-state.json and restored at start, kept on screen.
#pragma once

#include <optional>
#include <string>

#include "app.h"

namespace kv::shell {

void show_main_window(App& app, std::optional<std::string> section = std::nullopt);
void on_main_window_event(App& app, platform::Window& window, platform::WindowEvent event);
void restore_window_state(App& app, platform::Window& window);
void save_window_state(App& app);
void keep_window_on_screen(platform::Window& window);

}  // namespace kv::shell
