#include "kv/proc_net_tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::proc_net {
namespace {

// Rows as the kernel prints them (little-endian words): 0100007F is 127.0.0.1,
// C350 port 50000, 1F90 port 8080.
constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
std::string row(const std::string& local, const std::string& remote, const char* state, const std::string& uid,
                const char* inode) {
  return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " + uid + " 0 " +
         inode + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ProcNetTcp, ReadsRowsOfBothTablesAndSkipsTheRest) {
  const std::string text = std::string(kHeading) + row("0100007F:1F90", "00000000:0000", "0A", "1000", "77") +
                           "garbage line\n" + row("0100007F:ZZZZ", "00000000:0000", "0A", "1000", "1") +
                           row("0000000000000000FFFF00000100007F:C350", "0000000000000000FFFF00000100007F:1F90", "01",
                               "1001", "78") +
                           row("0100007F:1F91", "00000000:0000", "0A", "-", "79");
  auto rows = parse_tcp_tables(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].local, ipv4_address(INADDR_LOOPBACK));
  EXPECT_EQ(rows[0].local_port, 8080);
  EXPECT_EQ(rows[0].state, kStateListen);
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_EQ(rows[0].inode, 77u);
  // The tcp6 row of a dual-stack socket speaking IPv4 reads as the same address.
  EXPECT_EQ(rows[1].local, ipv4_address(INADDR_LOOPBACK));
  EXPECT_EQ(rows[1].remote_port, 8080);
  EXPECT_EQ(rows[1].uid, 1001u);
  EXPECT_EQ(rows[2].uid, std::nullopt);
}

TEST(ProcNetTcp, TheOwnerOfAConnectionsOtherEnd) {
  const Address lo = ipv4_address(INADDR_LOOPBACK);
  const std::string client = "0100007F:C350", server = "0100007F:1F90";
  const std::string client6 = "0000000000000000FFFF00000100007F:C350", server6 = "0000000000000000FFFF00000100007F:1F90";
  struct Case {
    std::string rows;
    std::optional<unsigned> owner;
  } cases[] = {
      // Both ends of the connection are listed; only the client's end names the peer.
      {row(server, client, "01", "0", "10") + row(client, server, "01", "65534", "11"), 65534u},
      {row(client6, server6, "01", "1000", "11"), 1000u},
      // The client already closed: its end has no file, its TIME_WAIT row says uid 0.
      {row(server, client, "01", "0", "10") + row(client, server, "06", "0", "0"), std::nullopt},
      {row(client, server, "04", "1000", "0"), std::nullopt},
      // A leftover TIME_WAIT row of the same addresses beside the live connection.
      {row(client, server, "06", "0", "0") + row(client, server, "01", "1000", "11"), 1000u},
      {row(client, server, "01", "1000", "11") + row(client6, server6, "01", "1001", "12"), std::nullopt},
      {row(client, server, "01", "x", "11"), std::nullopt},
      {row(client, "0100007F:1F91", "01", "1000", "11"), std::nullopt},  // another connection
      {row("0200007F:C350", server, "01", "1000", "11"), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connection_peer_owner(std::string(kHeading) + c.rows, lo, 50000, lo, 8080), c.owner) << c.rows;
  }
}

TEST(ProcNetTcp, FindsTheOwnerOfARealLoopbackConnection) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_in peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  ASSERT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &pl), 0);
  ASSERT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &ll), 0);
  EXPECT_EQ(connection_peer_owner(read_tcp_tables(), ipv4_address(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port),
                                  ipv4_address(ntohl(local.sin_addr.s_addr)), ntohs(local.sin_port)),
            ::geteuid());
  ::close(accepted);
  ::close(client);
  ::close(server);
}

}  // namespace
}  // namespace kv::proc_net
