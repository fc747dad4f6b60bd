// Runs this test program again as a child process in one of the modes of its
// tests/child_modes.cpp (chosen by KV_TEST_CHILD), so that a test can see what a real
// process leaves behind: its exit code, its output and its files.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testing/test_support.h"

extern char** environ;

namespace kv::shell::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out, err;
};

// Starts the child with `env` added to (or replacing in) this process's environment;
// its standard output and error go to files in `scratch`.
inline pid_t spawn_child(const std::map<std::string, std::string>& env, const fs::path& scratch) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> strings;
  for (auto& [k, v] : all) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string self = fs::read_symlink("/proc/self/exe");
  std::string out = (scratch / "child.out").string(), err = (scratch / "child.err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

inline ChildResult wait_child(pid_t pid, const fs::path& scratch) {
  ChildResult r;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = read_file(scratch / "child.out");
  r.err = read_file(scratch / "child.err");
  return r;
}

inline ChildResult run_child(const std::map<std::string, std::string>& env, const fs::path& scratch) {
  return wait_child(spawn_child(env, scratch), scratch);
}

}  // namespace kv::shell::testing
