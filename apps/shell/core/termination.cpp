#include "core/termination.h"

#include <csignal>

#include "kv/log.h"

namespace kv::shell {

SigtermCleanup::SigtermCleanup(Runtime& runtime, std::function<void()> cleanup)
    : signals_(runtime.io(), SIGTERM), cleanup_(std::move(cleanup)) {
  signals_.async_wait([this](const std::error_code& ec, int signal) {
    if (ec) return;  // given up (the object went)
    log::info("quessel_shell_lib", "ending on SIGTERM");
    cleanup_();
    log::flush();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  });
}

SigtermCleanup::~SigtermCleanup() {
  std::error_code ec;
  signals_.clear(ec);
  signals_.cancel(ec);
}

}  // namespace kv::shell
