// The page's command message, and the answer text that must never throw.
#include "fuzz_support.h"
#include "kv/platform/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = kv::platform::parse_bridge_message(kv::fuzz::text(data, size));
  if (call) kv::fuzz::require(call->args.is_object(), "args is always an object");
  // Raw bytes as an answer's text: replaced, never thrown.
  (void)kv::platform::to_page_text(kv::platform::json(std::string(kv::fuzz::text(data, size))));
  return 0;
}
