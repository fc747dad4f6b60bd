/*
 * Holds the managed settings answer that the page's commands call.
 */
#include "commands.h"

namespace kv::shell {

json managed_settings_answer() { throw std::runtime_error("the managed settings view is not built yet"); }

}  // namespace kv::shell
