#include "line_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kv::platform {
namespace {

TEST(LineLink, LinesCutAcrossManyReadsComeWhole) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<json> got;
  bool closed = false;
  LineLink link(fds[0], [&](json m) { got.push_back(std::move(m)); }, [&] { closed = true; });

  const std::string big(3u << 20, 'x');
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
