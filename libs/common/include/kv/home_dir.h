// The user's home directory, for the data directory (libs/config) and the per-user
// certificate store the interception check reads (libs/intercept).
#pragma once

#include <filesystem>
#include <optional>

namespace kv {

// HOME when it is an absolute path, else the home of this user's password-database
// entry (read with getpwuid_r, safe from any thread); none when neither is absolute.
std::optional<std::filesystem::path> home_dir();

}  // namespace kv
