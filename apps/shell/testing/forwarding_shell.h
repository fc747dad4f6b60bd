// Test support: a shell that forwards every operation to another one (the headless
// shell), so a test can replace just the operation it needs to steer, such as the
// tray's build or its icon.
#pragma once

#include "kv/platform/shell.h"

namespace kv::shell::testing {

class ForwardingShell : public platform::Shell {
 public:
  explicit ForwardingShell(platform::Shell& inner) : inner_(inner) {}

  void set_invoke_handler(std::function<bool(platform::Invocation&)> h) override { inner_.set_invoke_handler(std::move(h)); }
  void set_window_event_hook(std::function<void(platform::Window&, platform::WindowEvent)> h) override {
    inner_.set_window_event_hook(std::move(h));
  }
  int run(std::function<Status()> ready) override { return inner_.run(std::move(ready)); }
  void quit(int code) override { inner_.quit(code); }
  void post(std::function<void()> fn) override { inner_.post(std::move(fn)); }
  bool on_main_thread() const override { return inner_.on_main_thread(); }
  platform::Window* window(std::string_view label) override { return inner_.window(label); }
  Result<platform::Tray*> build_tray(platform::TraySpec spec, platform::TrayHandlers handlers) override {
    return inner_.build_tray(std::move(spec), std::move(handlers));
  }
  platform::Tray* tray(std::string_view id) override { return inner_.tray(id); }
  void remove_tray(std::string_view id) override { inner_.remove_tray(id); }
  Status notify(std::string_view title, std::string_view body) override { return inner_.notify(title, body); }
  platform::Autostart& autostart() override { return inner_.autostart(); }
  Status open_url(std::string_view url) override { return inner_.open_url(url); }
  Status restart(const std::filesystem::path& program, const std::vector<std::string>& argv) override {
    return inner_.restart(program, argv);
  }

 protected:
  platform::Shell& inner_;
};

}  // namespace kv::shell::testing
