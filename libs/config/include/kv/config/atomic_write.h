// The one way the agent replaces a file's whole content: write a temporary file beside
// it, flush it, rename it over the target and flush the folder. A reader sees either the
// old or the new content, also after a crash.
//
// Each save has a temporary file of its own ("<file>.tmp.XXXXXXXX", created exclusively,
// never through a link), so saves of one file from several processes never trip over
// one another: the last rename wins whole. Writers of one path in this process are also
// serialised. A failed save removes only its own temporary file. One that a killed
// process left is removed by a later save of the same file once it is 10 minutes old and
// no process holds it (a writer keeps an flock on its temporary file until the rename).
//
// The atomic write alone does not keep a read-modify-write from losing another's change:
// that is file_lock.h.
//
// Its error names the step that failed and the file; the clean-up's own failure is only
// logged, so the error stays the one of the step that failed.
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
