// The /proc/net/tcp reader.
#include "fuzz_support.h"
#include "kv/intercept/intercept.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::string_view table = kv::fuzz::text(data + 2, size - 2);
  (void)kv::intercept::loopback_listeners(table, port);
  (void)kv::intercept::listener_owned_by(table, port, 1000);
  return 0;
}
