// The release manifest that an update endpoint answers with (JSON, at most 1 MiB):
// `version`, `notes`, `pub_date` (RFC 3339) and the download `url` with its minisign
// `signature`, either at the top or under `platforms["<target>-<arch>"]`. Read by the
// self-update client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kv/result.h"

namespace kv::fleet {

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  // Already in the display form of format_pub_date; none when absent or not RFC 3339.
  std::optional<std::string> pub_date;
  // Empty when the manifest names no download for this platform.
  std::string url;
  std::string signature;
};

// `platform` is the key of `platforms` for this build ("linux-x86_64"). Fails when the
// body is not a JSON object or `version` is not text that parse_version reads; the
// download may be missing (the caller needs it only for a newer version).
Result<ReleaseManifest> parse_release_manifest(std::string_view body, std::string_view platform);

// An RFC 3339 time as "2025-01-02 3:04:05.0 +00:00:00": date, the hour without a
// leading zero, minutes and seconds, the fraction without trailing zeros (at least one
// digit) and the offset as given with seconds. None when the text is not RFC 3339.
std::optional<std::string> format_pub_date(std::string_view rfc3339);

}  // namespace kv::fleet
