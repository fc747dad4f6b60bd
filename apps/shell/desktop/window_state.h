// The main window: brought up only through show_main_window (set-up, second launch,
// tray), hidden instead of closed, its geometry saved in window-state.json when it is
// hidden or loses focus (on_main_window_event, the window-event hook of run_app) and
// restored at start (restore_window_state, from setup_app), kept on screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "desktop/geometry.h"
#include "kv/result.h"

namespace kv::shell {

void show_main_window(App& app, std::optional<std::string> section = std::nullopt);
void on_main_window_event(App& app, platform::Window& window, platform::WindowEvent event);
void restore_window_state(App& app, platform::Window& window);
void save_window_state(App& app);
void keep_window_on_screen(platform::Window& window);



}  // namespace kv::shell
