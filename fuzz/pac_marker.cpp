// The PAC answer's marker check: any answer, any id.
#include <cstring>

#include "fuzz_support.h"
#include "kv/intercept/intercept.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::uint32_t id;
  std::memcpy(&id, data, 4);
  const bool complete = data[4] & 1;
  (void)kv::intercept::pac_answer_has_marker(kv::fuzz::text(data + 5, size - 5), id % 100000, complete);
  return 0;
}
