// Facts about the running program, and its restart.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kv/result.h"

namespace kv::platform {

// The running executable's absolute path as it was at start-up: read once from
// /proc/self/exe by the first call, which start-up makes. Once an update replaced the
// file, /proc/self/exe names "<path> (deleted)", so restarts, the sidecar lookup and the
// installer's target folder all use this recorded path. Empty when unknown.
std::filesystem::path current_executable();

// Starts `exe` with `args` (args[0] included) as a new process; the error names why it
// could not start ("could not restart the agent: …"). The desktop shell's restart.
Status start_replacement(const std::filesystem::path& exe, std::vector<std::string> args);

}  // namespace kv::platform
