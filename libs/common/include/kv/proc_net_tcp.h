// The kernel's tables of TCP sockets, /proc/net/tcp and /proc/net/tcp6, read as text:
// which local account owns a socket. The interception checks ask it who owns this
// user's proxy and PAC listeners; the approval listener asks who owns the other end of
// each callback connection. Both tables are those of the reader's network namespace.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::proc_net {

// An address in IPv6 form. IPv4 rows are held as ::ffff:a.b.c.d, the form in which a
// dual-stack socket's row in tcp6 prints the same IPv4 address.
using Address = std::array<unsigned char, 16>;

// a.b.c.d (host byte order) as ::ffff:a.b.c.d.
Address ipv4_address(std::uint32_t host_order);

inline constexpr unsigned kStateEstablished = 0x01;
inline constexpr unsigned kStateListen = 0x0A;

struct TcpSocket {
  Address local{};
  std::uint16_t local_port = 0;
  Address remote{};
  std::uint16_t remote_port = 0;
  unsigned state = 0;
  // None when the column does not read as a number.
  std::optional<unsigned> uid;
  // 0 once no open file holds the socket (a closed end still finishing, or a
  // TIME_WAIT row, which the kernel prints with uid 0).
  unsigned long inode = 0;
};

// Every row of the text that parses; the heading lines and anything malformed are
// skipped.
std::vector<TcpSocket> parse_tcp_tables(std::string_view text);

// /proc/net/tcp followed by /proc/net/tcp6 (a table that cannot be read adds nothing).
std::string read_tcp_tables();

// The owner of the socket at `peer`:`peer_port` whose other end is `local`:`local_port`,
// while a process still holds it open: none when there is no such row, when its owner
// does not read, or when two rows disagree. A connection whose client already closed
// its end has no owner: its row no longer says whose it was.
std::optional<unsigned> connection_peer_owner(std::string_view tables, const Address& peer, std::uint16_t peer_port,
                                              const Address& local, std::uint16_t local_port);

}  // namespace kv::proc_net
