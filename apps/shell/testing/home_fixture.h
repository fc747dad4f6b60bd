// Tests of the data-directory commands: a fresh HOME per test and a way to run
// quessel-invoke against it as a real child process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kv/testing/temp_dir.h"
#include "kv_test_paths.h"

namespace kv::shell::testing {

struct FreshHome : ::testing::Test {
  kv::testing::TempHome temp_home;
  const std::filesystem::path home = temp_home.path;

  std::filesystem::path data(const char* name) const { return home / ".kestrelon" / name; }

  void write(const char* name, const std::string& text) const {
    std::filesystem::create_directories(home / ".kestrelon");
    std::ofstream(data(name), std::ios::binary) << text;
  }
  std::string read(const char* name) const {
    std::ifstream in(data(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  struct Run {
    int exit_code = -1;
    std::string out;
  };
  // quessel-invoke NAME [ARGS] with this HOME; standard output only.
  Run invoke(const std::string& name, const std::string& args = "") const {
    std::string cmd = "'" KV_BIN_DIR "/quessel-invoke' " + name;
    if (!args.empty()) cmd += " '" + args + "'";
    cmd += " 2>/dev/null";
    Run r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r;
  }
};

}  // namespace kv::shell::testing
