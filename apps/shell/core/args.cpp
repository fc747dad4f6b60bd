#include "core/args.h"

#include <fmt/format.h>

namespace kv::shell {
namespace {

std::string type_of(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_number()) return fmt::format("number {}", v.dump());
  if (v.is_array()) return "sequence";
  return "map";
}

Error missing(std::string_view command, std::string_view key) {
  return err(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                         command, key));
}

Error wrong(std::string_view command, std::string_view key, const json& v, std::string_view expected) {
  return err(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command,
                         type_of(v), expected));
}

}  // namespace

Result<bool> arg_bool(const json& args, std::string_view command, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return missing(command, key);
  if (!it->is_boolean()) return wrong(command, key, *it, "a boolean");
  return it->get<bool>();
}

Result<std::string> arg_string(const json& args, std::string_view command, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return missing(command, key);
  if (!it->is_string()) return wrong(command, key, *it, "a string");
  return it->get<std::string>();
}

}  // namespace kv::shell
