/*
 * Holds protection_status_answer, which throws std::runtime_error on every call.
 */
#include "commands.h"

namespace kv::shell {

json protection_status_answer(App&) { throw std::runtime_error("the protection status is not built yet"); }

}  // namespace kv::shell
