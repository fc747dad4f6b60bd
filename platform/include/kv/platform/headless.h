// The headless shell: the same contract as the desktop shell with the window kept in
// memory. Page events, tray changes and notifications are appended as JSON lines to
// the file named by KESTRELON_HEADLESS_LOG (when set), so tests can see what a user
// would have seen. Used by quessel-invoke and the backend's tests.
#pragma once

#include <memory>

#include "kv/platform/shell.h"

namespace kv::platform {

struct HeadlessOptions {
  // The caller counts as the focused, visible main window (quessel-invoke --attended).
  bool attended = false;
};

std::unique_ptr<Shell> make_headless_shell(HeadlessOptions options = {});

}  // namespace kv::platform
