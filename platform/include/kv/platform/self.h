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

// Starts `program` with `argv` (argv[0] included) as a new process and ends this one
// with exit code 0; returns only when the new process could not be started.
Status spawn_and_exit(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace kv::platform
