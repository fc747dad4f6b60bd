// The JSON value every command answers with: keys keep the order they were written in.
#pragma once

#include <nlohmann/json.hpp>

namespace kv::shell {

using json = nlohmann::ordered_json;

}  // namespace kv::shell
