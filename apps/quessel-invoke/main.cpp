// quessel-invoke [--attended] NAME [ARGS_JSON]
// Runs one command of the agent as the page would invoke it, against the headless
// shell. Prints the JSON answer on one line to standard output and exits 0, or the
// error text on one line to standard error and exits 1. --attended makes the caller
// count as the focused, visible main window.
#include <cstdio>
#include <iostream>
#include <string>

#include "core/app.h"
#include "app/dispatcher.h"
#include "kv/log.h"
#include "kv/platform/bridge_message.h"
#include "kv/platform/headless.h"
#include "kv/platform/self.h"
#include "kv/utf8.h"
#include "kv/strict_json.h"
#include "core/logging.h"
#include "core/runtime.h"

namespace {

int usage() {
  std::cerr << "usage: quessel-invoke [--attended] NAME [ARGS_JSON]\n";
  return 2;
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  bool attended = false;
  if (i < argc && std::string(argv[i]) == "--attended") {
    attended = true;
    ++i;
  }
  if (i >= argc) return usage();
  std::string name = argv[i++];
  kv::platform::json args = kv::platform::json::object();
  if (i < argc) {
    auto parsed = kv::parse_strict_json(argv[i++]);
    if (!parsed) {
      std::cerr << "ARGS_JSON is not valid JSON\n";
      return 2;
    }
    args = std::move(*parsed);
  }
  if (i < argc) return usage();

  // Recorded before anything can replace the executable (an installed update).
  kv::platform::current_executable();
  // The command's log lines go to the agent's day's log file, as the agent's would.
  auto log_guard = kv::shell::init_tool_logging();
  auto shell = kv::platform::make_headless_shell({.attended = attended});
  kv::shell::Runtime runtime(2, 8);
  kv::shell::App app(*shell, runtime);

  int exit_code = 1;
  std::string output;
  shell->set_invoke_handler([&app](kv::platform::Invocation& inv) { return kv::shell::invoke_handler(app, inv); });
  shell->post([&] {
    kv::platform::Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    inv.window = "main";
    inv.respond = [&](kv::Result<kv::platform::json> answer) {
      shell->post([&, answer = std::move(answer)] {
        if (answer) {
          output = kv::platform::to_page_text(*answer);
          exit_code = 0;
        } else {
          output = one_line(kv::utf8_lossy(answer.error()));
          exit_code = 1;
        }
        shell->quit(exit_code);
      });
    };
    if (!kv::shell::invoke_handler(app, inv)) {
      output = kv::shell::command_not_found(name);
      shell->quit(1);
    }
  });
  shell->run(nullptr);
  runtime.stop();
  kv::log::flush();
  if (exit_code == 0) std::cout << output << std::endl;
  else std::cerr << output << std::endl;
  return exit_code;
}
