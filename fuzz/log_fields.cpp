// Outside text in a log line's fields (the message and the names are the program's own):
// the line never breaks, whatever the fields hold.
#include "fuzz_support.h"
#include "kv/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view t = kv::fuzz::text(data, size);
  auto half = t.size() / 2;
  std::string line = kv::log::format_line(0, kv::log::Level::Warn, "fuzz", "m",
                                          {kv::log::str("quoted", t.substr(0, half)),
                                           kv::log::display("shown", t.substr(half))});
  kv::fuzz::require(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos,
                    "a log line never breaks");
  return 0;
}
