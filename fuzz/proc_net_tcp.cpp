// The /proc/net/tcp reader: the tables' rows, the loopback listeners of a port and the
// owner of a connection's other end.
#include <netinet/in.h>

#include "fuzz_support.h"
#include "kv/intercept/intercept.h"
#include "kv/proc_net_tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::string_view table = kv::fuzz::text(data + 2, size - 2);
  (void)kv::proc_net::parse_tcp_tables(table);
  (void)kv::intercept::loopback_listeners(table, port);
  (void)kv::intercept::listener_owned_by(table, port, 1000);
  const auto lo = kv::proc_net::ipv4_address(INADDR_LOOPBACK);
  (void)kv::proc_net::connection_peer_owner(table, lo, port, lo, 8080);
  return 0;
}
