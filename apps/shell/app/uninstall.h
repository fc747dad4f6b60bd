// Removal commands: the agent does not remove itself; it is uninstalled the way it was
// installed. removal_offer answers that there is no offer, remove_kestrelon refuses.
#pragma once

#include <string>

#include "core/app.h"
#include "core/json.h"
#include "kv/result.h"

namespace kv::shell {

extern const char* const kRemovalRefusal;

json removal_offer();
Result<std::string> refuse_removal(App& app);
}  // namespace kv::shell
