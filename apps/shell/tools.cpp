/*
 * Both monitored-tools operations fail for now: listing throws, setting returns an error Status.
 */
#include "commands.h"

namespace kv::shell {

json list_tools_answer() { throw std::runtime_error("the monitored-tools list is not built yet"); }
Status set_tool_monitored(const std::string&, bool) { return err("the monitored-tools list is not built yet"); }

}  // namespace kv::shell
