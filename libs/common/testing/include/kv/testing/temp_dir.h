// Test support: a fresh folder under the system's temporary directory for the life of
// the value (removed with everything in it), the same folder as HOME, and whole-file
// reading for assertions.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kv::testing
