#include "main_thread.h"

#include <glib.h>

namespace kv::platform {

void MainThread::run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    on_fatal_(e.what());
  } catch (...) {
    on_fatal_("<non-string panic payload>");
  }
}

void MainThread::post(std::function<void()> fn) {
  if (current()) {
    run_guarded(fn);
    return;
  }
  // An idle source always queues, whoever owns the context right now: work meant for
  // the main thread never runs on the caller's thread, even before the loop starts.
  struct Job {
    MainThread* self;
    std::function<void()> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->self->run_guarded(job->fn);
        return G_SOURCE_REMOVE;
      },
      new Job{this, std::move(fn)}, [](gpointer data) { delete static_cast<Job*>(data); });
}

}  // namespace kv::platform
