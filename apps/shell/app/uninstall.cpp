#include "app/uninstall.h"

namespace kv::shell {

const char* const kRemovalRefusal =
    "removing Kestrelon from inside the app is not offered here \u2014 on this platform, uninstall it the way you "
    "installed it";

json removal_offer() { return json(nullptr); }

Result<std::string> refuse_removal(App&) { return err(kRemovalRefusal); }

}  // namespace kv::shell
