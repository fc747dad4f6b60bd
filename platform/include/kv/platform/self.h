// Facts about the running program.
#pragma once

#include <filesystem>

namespace kv::platform {

// The running executable's absolute path (/proc/self/exe); empty when unknown.
std::filesystem::path current_executable();

}  // namespace kv::platform
