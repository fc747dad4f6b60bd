#include "commands.h"

namespace kv::shell {

json disclosure_notice_answer() { throw std::runtime_error("the disclosure notice is not built yet"); }

}  // namespace kv::shell
