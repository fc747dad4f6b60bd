// Test support: a fresh folder under the system's temporary directory for the life of
// the value (removed with everything in it), the same folder as HOME, whole-file reading
// and a folder's names for assertions.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <string_view>
#include <vector>

#include "kv/testing/scoped_env.h"

namespace kv::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A TempDir that is HOME for the life of the value; the previous HOME (or its absence)
// comes back afterwards, so a test never touches the real user's files.
struct TempHome : TempDir {
  ScopedEnv home_env{"HOME", path.c_str()};
};

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The permission bits of `p` itself (a link is not followed); 0 when it is not there.
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in `dir` that start with `prefix`, sorted (e.g. the temporary files a save
// left behind: names_starting_with(dir, "tools.json.tmp")).
inline std::vector<std::string> names_starting_with(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kv::testing
