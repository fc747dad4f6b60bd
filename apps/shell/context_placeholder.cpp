// Placeholder until the front-end pipeline lands.
#include "lib.h"

namespace kv::shell {

const platform::AssetTable& build_context() {
  static const platform::AssetTable table{};
  return table;
}

}  // namespace kv::shell
