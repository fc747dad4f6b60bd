/*
 * Reads the kernel's TCP socket tables (/proc/net/tcp and tcp6) and finds which user owns the
 * other end of a local connection. parse_tcp_tables splits each row into fields and decodes the
 * hex address:port pairs into 16-byte addresses, with IPv4 in the IPv4-mapped IPv6 form. It also
 * decodes the decimal uid and inode, and skips any row that does not parse. connection_peer_owner
 * then matches rows whose local end is the peer and whose remote end is ours.
 */
#include "kv/proc_net_tcp.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace kv::proc_net {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A whole field of hex digits, at most `max`.
std::optional<unsigned long> hex_number(std::string_view hex, unsigned long max) {
  // At most 8 digits, so the value fits the 32 bits an unsigned long holds at the least.
  if (hex.empty() || hex.size() > 8) return std::nullopt;
  unsigned long v = 0;
  for (char c : hex) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<unsigned long>(d);
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<unsigned long> decimal_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  return v;
}

// The kernel prints each 32-bit word of the address as it lies in memory, read as a
// host-order number: the words' bytes come back by copying the numbers.
bool parse_address(std::string_view hex, Address& out) {
  const std::size_t words = hex.size() / 8;
  if (hex.size() % 8 != 0 || (words != 1 && words != 4)) return false;
  unsigned char bytes[16];
  for (std::size_t w = 0; w < words; ++w) {
    auto v = hex_number(hex.substr(w * 8, 8), 0xFFFFFFFFul);
    if (!v) return false;
    const std::uint32_t word = static_cast<std::uint32_t>(*v);
    std::memcpy(bytes + 4 * w, &word, 4);
  }
  if (words == 4) {
    std::memcpy(out.data(), bytes, 16);
  } else {
    // An IPv4 word becomes ::ffff:a.b.c.d, with bytes 10 and 11 set to 0xFF and the address in the
    // last four, the same form ipv4_address builds.
    out = Address{};
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, bytes, 4);
  }
  return true;
}

bool parse_endpoint(std::string_view text, Address& address, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto p = hex_number(text.substr(colon + 1), 0xFFFF);
  if (!p || !parse_address(text.substr(0, colon), address)) return false;
  port = static_cast<std::uint16_t>(*p);
  return true;
}

}  // namespace

// Takes the number with its most significant byte first, so 0x7F000001 becomes ::ffff:127.0.0.1.
Address ipv4_address(std::uint32_t host_order) {
  Address a{};
  a[10] = a[11] = 0xFF;
  a[12] = static_cast<unsigned char>(host_order >> 24);
  a[13] = static_cast<unsigned char>(host_order >> 16);
  a[14] = static_cast<unsigned char>(host_order >> 8);
  a[15] = static_cast<unsigned char>(host_order);
  return a;
}

std::vector<TcpSocket> parse_tcp_tables(std::string_view text) {
  std::vector<TcpSocket> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, owner, timeout, inode;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> owner >> timeout >> inode)) continue;
    TcpSocket s;
    // The header row fails here, because its state field is a word and not hex.
    auto st = hex_number(state, 0xFF);
    if (!st || !parse_endpoint(local, s.local, s.local_port) ||
        !parse_endpoint(remote, s.remote, s.remote_port)) {
      continue;
    }
    s.state = static_cast<unsigned>(*st);
    // A uid above 32 bits leaves uid unset, which connection_peer_owner treats as an unknown
    // owner.
    if (auto u = decimal_number(owner); u && *u <= 0xFFFFFFFFul) s.uid = static_cast<unsigned>(*u);
    // An inode that does not parse counts as 0, which is read as a row with no open file.
    s.inode = decimal_number(inode).value_or(0);
    out.push_back(s);
  }
  return out;
}

std::string read_tcp_tables() {
  std::string all;
  // A missing file adds nothing but the line feed; the line feed keeps the last row of one table
  // from joining the first row of the next.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
    all += '\n';
  }
  return all;
}

std::optional<unsigned> connection_peer_owner(std::string_view tables, const Address& peer, std::uint16_t peer_port,
                                              const Address& local, std::uint16_t local_port) {
  std::optional<unsigned> owner;
  for (const TcpSocket& s : parse_tcp_tables(tables)) {
    // Our connection appears in the peer's row with its two ends swapped.
    if (s.local != peer || s.local_port != peer_port || s.remote != local || s.remote_port != local_port) continue;
    // A row without an open file (an earlier connection of the same addresses still in
    // TIME_WAIT, or this one's client already gone) tells nothing about a live owner.
    if (s.inode == 0) continue;
    // An unknown uid, or two live rows with different owners, gives no answer rather than a guess.
    if (!s.uid) return std::nullopt;
    if (owner && *owner != *s.uid) return std::nullopt;
    owner = s.uid;
  }
  return owner;
}

}  // namespace kv::proc_net
