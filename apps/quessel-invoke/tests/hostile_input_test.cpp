// quessel-invoke against what a hostile machine hands it: a home folder whose name is
// not UTF-8, arguments nested far too deep, a huge file in the data directory. Each
// run is a child process with its own HOME, ended if it outlives its time limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "kv/testing/temp_dir.h"
#include "kv_test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HostileRun {
  int exit_code = -1;  // -1: killed by a signal or by the time limit
  std::string out, err;
  std::chrono::milliseconds took{};
};

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "kv-hostile-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { fs::remove_all(dir); }

  HostileRun invoke(const fs::path& home, std::vector<std::string> args, std::chrono::seconds limit = 30s) {
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "KESTRELON_MANAGED_CONFIG_PATH=" + (dir / "none.json").string(),
                                    "PATH=/usr/bin:/bin"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    args.insert(args.begin(), std::string(KV_BIN_DIR) + "/quessel-invoke");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path out = dir / "out", err = dir / "err";
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    HostileRun r;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - start > limit) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "quessel-invoke outlived " << limit.count() << " s";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.out = kv::testing::read_file(out);
    r.err = kv::testing::read_file(err);
    return r;
  }
};

// A Latin-1 home folder once made the answer's serialisation throw: SIGABRT here, the
// agent ended with 101 in the window.
TEST(HostileInput, DiagnosticsOfAHomeWhoseNameIsNotUtf8) {
  Scratch s;
  const fs::path home = s.dir / "h\xE9me";
  fs::create_directories(home);
  HostileRun r = s.invoke(home, {"copy_diagnostics"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("logs: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("h\xEF\xBF\xBDme"), std::string::npos) << r.out;  // U+FFFD in place of the byte
}

// Recursive copies of 65,000 levels once ended the process on its stack.
TEST(HostileInput, ArgumentsNestedFarTooDeepAreAnArgumentError) {
  Scratch s;
  fs::create_directories(s.dir / "home");
  std::string deep = "{\"enabled\":" + std::string(65000, '[') + std::string(65000, ']') + "}";
  HostileRun r = s.invoke(s.dir / "home", {"set_protection", deep});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "ARGS_JSON is not valid JSON\n");
}

// A 300 MB update.json was read whole by every `state`: seconds and its size in memory.
TEST(HostileInput, AHugeUpdateFileIsTheDefaultsWithoutBeingRead) {
  Scratch s;
  const fs::path data = s.dir / "home" / ".kestrelon";
  fs::create_directories(data);
  std::ofstream(data / "update.json") << R"({"mode":"off"})";
  fs::resize_file(data / "update.json", 300u << 20);  // sparse
  HostileRun state = s.invoke(s.dir / "home", {"state"});
  ASSERT_EQ(state.exit_code, 0) << state.err;
  EXPECT_LT(state.took, 10s);
}

}  // namespace
