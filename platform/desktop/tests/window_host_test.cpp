// The agent's side of the window link, without a display: a host serving one end of a
// real socketpair whose other end the test writes as a window program would (adopt), and
// hosts that start stand-in window programs (small shell scripts) that die.
#include "window_host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "glib_loop.h"
#include "kv/testing/captured_log.h"
#include "kv/testing/temp_dir.h"
#include "line_link.h"

namespace kv::platform {
namespace {

using testing::loop_settle;
using testing::loop_until;

std::size_t logged(std::vector<std::string>& lines, std::string_view what) {
  for (std::string& line : kv::testing::CapturedLog::get().take()) lines.push_back(std::move(line));
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.find(what) != std::string::npos;
  return n;
}

struct Notice {
  std::string title, body;
};

// A host whose invoke handler answers `state` at once, keeps `hold` calls unanswered,
// and answers `big` with a megabyte.
struct Host {
  std::optional<std::string> fatal;
  MainThread main{[this](std::string e) { fatal = std::move(e); }};
  std::vector<Notice> notices;
  std::vector<Invocation> held;
  std::unique_ptr<WindowHost> host;

  explicit Host(WindowHostOptions options = {}) {
    options.notify = [this](std::string_view title, std::string_view body) {
      notices.push_back({std::string(title), std::string(body)});
    };
    options.restart_unit = std::chrono::milliseconds(1);
    host = std::make_unique<WindowHost>(main, std::move(options));
    host->set_invoke_handler([this](Invocation& inv) {
      if (inv.name == "state") {
        inv.respond(json{{"answered", true}});
      } else if (inv.name == "hold") {
        held.push_back(std::move(inv));
      } else if (inv.name == "big") {
        inv.respond(json(std::string(1 << 20, 'x')));
      } else {
        return false;
      }
      return true;
    });
  }
};

// The window program's end of an adopted link: raw lines out, replies in.
struct Program {
  int fd = -1;
  std::vector<json> replies;
  std::unique_ptr<LineLink> link;
  bool gone = false;

  explicit Program(WindowHost& host, bool reads = true) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    host.adopt(sv[0]);
    fd = sv[1];
    if (reads) {
      link = std::make_unique<LineLink>(
          fd,
          [this](json m) {
            if (m.value("op", "") == "reply") replies.push_back(std::move(m));
            return Status{};
          },
          [this](LinkEnd) { gone = true; });
    }
    write(R"({"op":"state","visible":true,"focused":true,"width":900,"height":640})");
  }
  ~Program() {
    if (!link) ::close(fd);
  }
  void write(const std::string& line) const {
    std::string bytes = line + "\n";
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  const json* reply(std::uint64_t id) const {
    for (const json& r : replies) {
      if (r["id"] == id) return &r;
    }
    return nullptr;
  }
};

TEST(WindowHost, NoSingleLineStopsTheAgentServing) {
  struct Case {
    const char* line;
    const char* answer;  // the error answered to id 3, or null for no answer to anything
  } cases[] = {
      {R"({"op":5})", nullptr},
      {R"({"op":null})", nullptr},
      {R"({"op":"invoke","id":3,"name":5})", nullptr},
      {R"({"op":"invoke","id":"3","name":"state"})", nullptr},
      {R"({"op":"window-event","event":5})", nullptr},
      {R"({"op":"invoke","id":3,"name":"state","args":5})", nullptr},
      {R"({"op":"invoke","id":3,"name":"state","args":"{}"})", nullptr},
      {R"({"op":"section","section":5})", nullptr},
      {R"({"op":"state","visible":"no","width":"wide"})", nullptr},
      {R"({"op":"state","current":{"scale":"2"}})", nullptr},
      {R"({"op":"invoke","id":-1,"name":"state"})", nullptr},
      {R"({"op":"invoke","id":1.5,"name":"state"})", nullptr},
      {R"({"op":"invoke","id":1e30,"name":"state"})", nullptr},
      {R"({"op":"invoke","id":3,"name":"no-such-command"})", "Command no-such-command not found"},
      {R"(not json)", nullptr},
      {R"([{"op":"invoke","id":3,"name":"state"}])", nullptr},
  };
  for (const auto& c : cases) {
    Host h;
    Program program(*h.host);
    program.write(c.line);
    program.write(R"({"op":"invoke","id":77,"name":"state"})");
    ASSERT_TRUE(loop_until([&] { return program.reply(77) != nullptr; })) << c.line;
    EXPECT_FALSE(h.fatal) << c.line << ": " << h.fatal.value_or("");
    EXPECT_EQ((*program.reply(77))["value"], (json{{"answered", true}})) << c.line;
    const json* answer = program.reply(3);
    if (c.answer) {
      ASSERT_TRUE(answer) << c.line;
      EXPECT_EQ((*answer)["error"], c.answer) << c.line;
    } else {
      EXPECT_FALSE(answer) << c.line;
    }
    // A state line with a field of another type is dropped whole, not read as defaults.
    EXPECT_TRUE(*h.host->is_visible()) << c.line;
    EXPECT_EQ(h.host->inner_size()->width, 900u) << c.line;
  }
}

TEST(WindowHost, CommandsBeyondTheBoundAreAnsweredBusyUntilTheOthersAreAnswered) {
  Host h;
  Program program(*h.host);
  const std::uint64_t n = kMaxInvokesInFlight + 8;
  for (std::uint64_t id = 1; id <= n; ++id) program.write(R"({"op":"invoke","name":"hold","id":)" + std::to_string(id) + "}");
  ASSERT_TRUE(loop_until([&] { return program.replies.size() == 8; }));
  EXPECT_EQ(h.held.size(), kMaxInvokesInFlight);
  for (std::uint64_t id = kMaxInvokesInFlight + 1; id <= n; ++id) {
    ASSERT_TRUE(program.reply(id)) << id;
    EXPECT_EQ((*program.reply(id))["error"], "busy: too many commands at once");
  }
  // Answered from another thread, as the pool's commands are.
  std::thread([&] {
    for (Invocation& inv : h.held) inv.respond(json("done"));
  }).join();
  ASSERT_TRUE(loop_until([&] { return program.replies.size() == n; }));
  EXPECT_EQ((*program.reply(1))["value"], "done");
  program.write(R"({"op":"invoke","id":100,"name":"hold"})");
  ASSERT_TRUE(loop_until([&] { return h.held.size() == kMaxInvokesInFlight + 1; }));
  EXPECT_FALSE(program.reply(100));
}

TEST(WindowHost, AProgramThatNeverReadsItsAnswersIsLetGo) {
  std::vector<std::string> log;
  logged(log, "");
  log.clear();
  Host h;
  Program program(*h.host, /*reads=*/false);
  // Each answer is a megabyte; the program reads none of them.
  for (int id = 1; id <= 40; ++id) program.write(R"({"op":"invoke","name":"big","id":)" + std::to_string(id) + "}");
  ASSERT_TRUE(loop_until([&] { return logged(log, "stopped reading") > 0; }));
  // Its end is closed: what it writes next finds nobody.
  char c = '\n';
  EXPECT_LT(::send(program.fd, &c, 1, MSG_NOSIGNAL), 0);
  EXPECT_FALSE(h.fatal);
}

// A stand-in window program: a shell script given as the host's program.
std::filesystem::path script(const kv::testing::TempDir& dir, const std::string& name, const std::string& body) {
  std::filesystem::path path = dir.path / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0700);
  return path;
}

WindowHostOptions program_options(std::filesystem::path program) {
  WindowHostOptions options;
  options.program = std::move(program);
  return options;
}

constexpr const char* kHello = R"(printf '%s\n' '{"op":"state","visible":true}' >&3)";

struct Dying {
  const char* name;
  std::string body;
  const char* title;
};

// The section a program reports is the next program's argument. One the page does not
// have is dropped as a bad line: a 200,000-byte one would make every later start fail
// ("Argument list too long"), and the window opens on the last section the page has.
TEST(WindowHost, TheNextShowOpensOnTheLastSectionThePageHas) {
  struct Case {
    const char* name;
    const char* bad;  // shell text that writes the bad section line to the link
  } cases[] = {
      {"too-long", R"sh(printf '{"op":"section","section":"%s"}\n' "$(head -c 200000 /dev/zero | tr '\0' x)" >&3)sh"},
      {"unknown-name", R"(printf '%s\n' '{"op":"section","section":"nowhere"}' >&3)"},
  };
  for (const Case& c : cases) {
    kv::testing::TempDir dir;
    const std::filesystem::path args = dir.path / "args";
    std::vector<std::string> log;
    logged(log, "");
    log.clear();
    // Each program records its arguments, opens its window, reports a good section and
    // then the bad one, and asks for a command that the host holds: the sign that the
    // host has read the lines before it.
    WindowHostOptions options = program_options(script(
        dir, c.name,
        "printf '%s\\n' \"$*\" >>'" + args.string() + "'\n" + kHello +
            "\nprintf '%s\\n' '{\"op\":\"section\",\"section\":\"activity\"}' >&3\n" + c.bad +
            "\nprintf '%s\\n' '{\"op\":\"invoke\",\"id\":1,\"name\":\"hold\"}' >&3\nexec cat <&3 >/dev/null\n"));
    options.end_after_hide = std::chrono::milliseconds(0);
    Host h(std::move(options));
    ASSERT_TRUE(h.host->show());
    ASSERT_TRUE(loop_until([&] { return h.held.size() == 1; })) << c.name;
    EXPECT_EQ(logged(log, "a section the page does not have"), 1u) << c.name;
    ASSERT_TRUE(h.host->hide());
    ASSERT_TRUE(loop_until([&] { return logged(log, "window program ended") == 1; })) << c.name;
    ASSERT_TRUE(h.host->show());
    ASSERT_TRUE(loop_until([&] {
      return !h.notices.empty() || kv::testing::read_file(args).find("\n--section") != std::string::npos;
    })) << c.name;
    EXPECT_EQ(kv::testing::read_file(args), "\n--section activity\n") << c.name;
    EXPECT_TRUE(h.notices.empty()) << c.name << ": " << (h.notices.empty() ? "" : h.notices[0].title);
    EXPECT_FALSE(h.fatal);
  }
}

TEST(WindowHost, AProgramThatKeepsEndingIsStartedAgainThenTheUserIsToldWhatHappened) {
  const Dying cases[] = {
      // It opens its window, then ends (once the agent has seen it open).
      {"crashes", std::string(kHello) + "\nread -r line <&3\nexit 3\n", "Kestrelon's window closed unexpectedly"},
      // It never opens its window.
      {"cannot-open", "exit 1\n", "Couldn't open Kestrelon"},
  };
  for (const Dying& c : cases) {
    kv::testing::TempDir dir;
    std::vector<std::string> log;
    logged(log, "");
    log.clear();
    Host h(program_options(script(dir, c.name, c.body)));
    ASSERT_TRUE(h.host->show());
    ASSERT_TRUE(loop_until([&] { return !h.notices.empty(); })) << c.name;
    loop_settle();
    // Started, then started again at once and after each back-off, before a word.
    EXPECT_EQ(logged(log, "window program started"), 1 + kRestartsBeforeTelling) << c.name;
    EXPECT_EQ(logged(log, "starting it again"), kRestartsBeforeTelling) << c.name;
    ASSERT_EQ(h.notices.size(), 1u) << c.name;
    EXPECT_EQ(h.notices[0].title, c.title) << c.name;
    EXPECT_NE(h.notices[0].body.find("Protection keeps running"), std::string::npos) << c.name;
    EXPECT_FALSE(h.fatal);
    // The next show starts over.
    ASSERT_TRUE(h.host->show());
    ASSERT_TRUE(loop_until([&] { return logged(log, "window program started") == 2 + kRestartsBeforeTelling; }));
    ASSERT_TRUE(loop_until([&] { return h.notices.size() == 2; }));
  }
}

TEST(WindowHost, AProgramThatEndsOnceComesBackWithoutAWord) {
  kv::testing::TempDir dir;
  const std::string marker = (dir.path / "ended-once").string();
  std::vector<std::string> log;
  logged(log, "");
  log.clear();
  Host h(program_options(script(dir, "ends-once",
                                             std::string(kHello) + "\nif [ -e '" + marker + "' ]; then exec cat <&3 >/dev/null; fi\n"
                                             "touch '" + marker + "'\nread -r line <&3\nexit 3\n")));
  ASSERT_TRUE(h.host->show());
  ASSERT_TRUE(loop_until([&] { return logged(log, "window program started") == 2 && *h.host->is_visible(); }));
  EXPECT_EQ(logged(log, "starting it again"), 1u);
  EXPECT_TRUE(h.notices.empty());
  // Ending it as the agent does at its end: asked, so not started again.
  h.host->stop();
  ASSERT_TRUE(loop_until([&] { return logged(log, "window program ended") == 1; }));
  loop_settle();
  EXPECT_EQ(logged(log, "window program started"), 2u);
  EXPECT_TRUE(h.notices.empty());
}

TEST(WindowHost, AProgramThatEndsWhileTheWindowIsNotWantedIsLeftEnded) {
  kv::testing::TempDir dir;
  std::vector<std::string> log;
  logged(log, "");
  log.clear();
  Host h(program_options(script(dir, "crashes", std::string(kHello) + "\nread -r line <&3\nexit 3\n")));
  h.host->start();  // running, its window not shown
  ASSERT_TRUE(loop_until([&] { return logged(log, "ended unexpectedly") == 1; }));
  loop_settle();
  EXPECT_EQ(logged(log, "window program started"), 1u);
  EXPECT_TRUE(h.notices.empty());
}

}  // namespace
}  // namespace kv::platform
