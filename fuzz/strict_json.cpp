// The strict JSON reader: any bytes; a document it accepts prints, and its printed form
// reads back and prints the same (a number too large for a double prints as null).
#include "fuzz_support.h"
#include "kv/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = kv::parse_strict_json(kv::fuzz::text(data, size));
  if (!doc) return 0;
  std::string printed = doc->dump();
  auto again = kv::parse_strict_json(printed);
  kv::fuzz::require(again && again->dump() == printed, "an accepted document prints stably");
  return 0;
}
