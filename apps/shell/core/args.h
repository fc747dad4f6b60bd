// Typed access to a command's JSON arguments. A missing or ill-typed argument is the
// shell's argument error, and the command's work does not run.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "kv/result.h"

namespace kv::shell {

using json = nlohmann::ordered_json;

Result<bool> arg_bool(const json& args, std::string_view command, std::string_view key);
Result<std::string> arg_string(const json& args, std::string_view command, std::string_view key);

}  // namespace kv::shell
