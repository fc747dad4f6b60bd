// Test support: runs GLib's default main context on the test's thread until a condition
// holds. The limit guards against a hang; it is not what the test measures.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace kv::platform::testing {

inline bool loop_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A tick, so a blocking iteration comes back to look at the condition and the limit.
  guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Runs what is ready to run now, and what that makes ready, until nothing is.
inline void loop_settle() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace kv::platform::testing
