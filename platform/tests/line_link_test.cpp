/*
 * Tests the line link over a Unix socket pair. A peer that never reads is let go once unsent
 * output passes max_unsent. Dropped input lines are logged once with their reason and afterwards
 * as a count. A line longer than max_line ends the link. Lines cut across many reads still arrive
 * whole.
 */
#include "line_link.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "glib_loop.h"
#include "kv/testing/captured_log.h"

namespace kv::platform {
namespace {

using testing::loop_until;

struct Pair {
  int ours = -1, theirs = -1;
  // ours is handed to the LineLink under test; the destructor closes only theirs.
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) ours = sv[0], theirs = sv[1];
  }
  ~Pair() {
    if (theirs >= 0) ::close(theirs);
  }
  void write_all(const std::string& bytes) const {
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::write(theirs, bytes.data() + at, bytes.size() - at);
      // A failing ASSERT inside this void helper returns from the helper only, not from the test.
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
  }
};

std::vector<std::string> lines_with(std::string_view what) {
  std::vector<std::string> out;
  // take() empties the capture, so each call sees only the lines logged since the previous one.
  for (std::string& line : kv::testing::CapturedLog::get().take()) {
    if (line.find(what) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

TEST(LineLink, APeerThatNeverReadsIsLetGoOnceItsUnsentLinesPassTheBound) {
  Pair pair;
  std::optional<LinkEnd> ended;
  LineLink link(
      pair.ours, [](json) { return Status{}; }, [&](LinkEnd how) { ended = how; },
      {.max_line = 1 << 20, .max_unsent = 1 << 20});
  const json line = {{"op", "reply"}, {"id", 1}, {"value", std::string(4096, 'x')}};
  std::size_t sent = 0;
  // The loop stops at 64 MiB in case the link never ends, so the test cannot write forever.
  while (!ended && sent < (64u << 20)) {
    link.send(line);
    sent += 4096;
  }
  ASSERT_EQ(ended, LinkEnd::PeerUnfit);
  EXPECT_FALSE(link.open());
  // The bound plus what the socket itself holds, never more.
  int socket_buffer = 0;
  socklen_t len = sizeof socket_buffer;
  ::getsockopt(pair.theirs, SOL_SOCKET, SO_RCVBUF, &socket_buffer, &len);
  // With a 1 MiB bound, sent may pass it only by both socket buffers (twice SO_RCVBUF) plus three
  // 4096-byte lines in flight.
  EXPECT_LE(sent, (1u << 20) + 2u * static_cast<unsigned>(socket_buffer) + 3 * 4096u);
  // The peer sees the end.
  char c;
  // Reading until EOF would hang if the link still held its end open.
  while (::read(pair.theirs, &c, 1) > 0) {
  }
}

TEST(LineLink, TheLogTakesTheFirstDroppedLineAndThenACount) {
  // This clears lines logged by earlier tests.
  kv::testing::CapturedLog::get().take();
  Pair pair;
  std::vector<json> taken;
  auto link = std::make_unique<LineLink>(
      pair.ours,
      [&](json message) -> Status {
        if (message.contains("refused")) return err("refused by its reader");
        taken.push_back(std::move(message));
        return {};
      },
      [](LinkEnd) {});
  std::string garbage;
  for (int i = 0; i < 10000; ++i) {
    garbage += i % 3 == 0 ? "not json\n" : i % 3 == 1 ? "[1,2]\n" : "{\"refused\":1}\n";
  }
  // The one good line shows that every bad line before it has been handled.
  garbage += "{\"op\":\"last\"}\n";
  pair.write_all(garbage);
  ASSERT_TRUE(loop_until([&] { return !taken.empty(); }));
  EXPECT_EQ(taken.front(), (json{{"op", "last"}}));
  std::vector<std::string> first = lines_with("window link");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("dropped a line of the window link"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find("not json"), std::string::npos) << first[0];
  // The count is checked after the link is destroyed: 10000 dropped minus the one logged in full
  // gives 9999.
  link.reset();
  std::vector<std::string> count = lines_with("window link");
  ASSERT_EQ(count.size(), 1u);
  EXPECT_NE(count[0].find("dropped 9999 lines of the window link"), std::string::npos) << count[0];
}

// The log says what was wrong with a dropped line: a repeated key logged as "not a JSON
// object" sends whoever reads it looking for the wrong fault.
TEST(LineLink, TheLogSaysWhatWasWrongWithADroppedLine) {
  struct Case {
    std::string line;
    const char* why;
  } cases[] = {
      {R"({"op":"invoke","id":1,"id":2})", "why=a repeated key "},
      {R"({"op":"size","width":1e309})", "why=a number out of range "},
      {"not json", "why=not JSON: parse error at line 1, column 2"},
      {R"({"op":"show")", "why=not JSON: parse error at line 1, column 13"},
      {R"([{"op":"show"}])", "why=not an object "},
      {R"("text")", "why=not an object "},
      {R"({"refused":1})", "why=refused by its reader "},
  };
  for (const Case& c : cases) {
    kv::testing::CapturedLog::get().take();
    Pair pair;
    std::vector<json> taken;
    LineLink link(
        pair.ours,
        [&](json message) -> Status {
          if (message.contains("refused")) return err("refused by its reader");
          taken.push_back(std::move(message));
          return {};
        },
        [](LinkEnd) {});
    // A good line follows each bad one so loop_until knows the bad line was processed.
    pair.write_all(c.line + "\n{\"op\":\"last\"}\n");
    ASSERT_TRUE(loop_until([&] { return !taken.empty(); })) << c.line;
    std::vector<std::string> dropped = lines_with("dropped a line of the window link");
    ASSERT_EQ(dropped.size(), 1u) << c.line;
    EXPECT_NE(dropped[0].find(c.why), std::string::npos) << dropped[0];
  }
}

TEST(LineLink, ALineTooLongToTakeClosesTheLink) {
  Pair pair;
  std::optional<LinkEnd> ended;
  LineLink link(
      pair.ours, [](json) { return Status{}; }, [&](LinkEnd how) { ended = how; },
      {.max_line = 1 << 16, .max_unsent = 1 << 20});
  // 128 KiB with no newline against a 64 KiB max_line: the link has to end by length, not wait for
  // a line end.
  pair.write_all("{\"op\":\"" + std::string(1 << 17, 'x'));
  ASSERT_TRUE(loop_until([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, LinkEnd::PeerUnfit);
}

TEST(LineLink, LinesCutAcrossManyReadsComeWhole) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<json> got;
  bool closed = false;
  LineLink link(
      fds[0],
      [&](json m) {
        got.push_back(std::move(m));
        return Status{};
      },
      [&](LinkEnd) { closed = true; }, {.max_line = 8u << 20, .max_unsent = 1 << 20});

  // 3 MiB, under the 8 MiB max_line but far larger than one read.
  const std::string big(3u << 20, 'x');
  // The last object has no newline, so only three lines are expected; the unfinished one is not
  // delivered when the writer closes.
  const std::string text = "{\"a\":1}\n{\"big\":\"" + big + "\"}\n{\"b\":2}\n{\"unfinished\":3}";
  // Pieces of an odd size, so line ends fall at every place in a read.
  std::thread writer([&text, fd = fds[1]] {
    for (std::size_t at = 0; at < text.size(); at += 997) {
      std::string_view piece = std::string_view(text).substr(at, 997);
      while (!piece.empty()) {
        ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n <= 0) return;
        piece.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
  });
  while (!closed) g_main_context_iteration(nullptr, TRUE);
  writer.join();

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], json({{"a", 1}}));
  EXPECT_EQ(got[1]["big"].get<std::string>().size(), big.size());
  EXPECT_EQ(got[2], json({{"b", 2}}));
}

}  // namespace
}  // namespace kv::platform
