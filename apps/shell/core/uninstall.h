// Removal commands: the agent does not remove itself; it is uninstalled the way it was
// installed. removal_offer answers that there is no offer, remove_kestrelon refuses.
#pragma once

#include "core/commands.h"

namespace kv::shell {

extern const char* const kRemovalRefusal;

}  // namespace kv::shell
