#include "core/termination.h"

#include <csignal>
#include <string>
#include <unistd.h>

#include "kv/log.h"

namespace kv::shell {
namespace {

const char* signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
  }
  return "a signal";
}

bool ignored_now(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == SIG_IGN;
}

}  // namespace

Termination::Termination(Runtime& runtime, std::function<void()> cleanup)
    : signals_(runtime.io()), cleanup_(std::move(cleanup)) {
  for (int signal : kSignals) {
    if (!ignored_now(signal)) signals_.add(signal);
  }
  // Waited for once only: the signals after the first stay caught (asio counts them and
  // nothing takes them), so none ends the process while the first one's clean-up runs.
  signals_.async_wait([this](const std::error_code& ec, int signal) {
    if (ec) return;  // given up (the object went)
    // Quit's clean-up runs already, and Quit ends the process when it is done.
    if (begun_.exchange(true)) return;
    log::info("quessel_shell_lib", std::string("ending on ") + signal_name(signal));
    cleanup_();
    log::flush();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  });
}

Termination::~Termination() {
  std::error_code ec;
  signals_.clear(ec);
  signals_.cancel(ec);
}

void Termination::clean_up() {
  if (begun_.exchange(true)) {
    // A signal's clean-up runs on a runtime worker and ends the process when it is done.
    for (;;) ::pause();
  }
  cleanup_();
}

}  // namespace kv::shell
