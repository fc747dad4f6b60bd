// The one way the agent replaces a file's whole content: write a temporary file beside
// it, flush it, rename it over the target and flush the folder. A reader sees either the
// old or the new content, also after a crash. Writers of one path in this process are
// serialised, so two saves of the same file never interleave.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "kv/result.h"

namespace kv::config {

// `mode` is the new file's permission bits (0600 for files that hold the device key);
// without one the file gets 0644 less the umask. The file's folder must exist.
Status atomic_write(const std::filesystem::path& path, std::string_view bytes,
                    std::optional<mode_t> mode = std::nullopt);

}  // namespace kv::config
