// The set-up step: the one place where the agent's subsystems are started, once, on the
// event-loop thread when the loop is ready.
#pragma once

#include "core/app.h"
#include "kv/result.h"

namespace kv::shell {

Status setup_app(App& app);

}  // namespace kv::shell
