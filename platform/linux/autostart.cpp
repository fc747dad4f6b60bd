#include "kv/platform/autostart.h"

namespace kv::platform {
namespace {

// Placeholder until launch at login lands: reports that it is not available.
class XdgAutostart : public Autostart {
 public:
  Result<bool> is_enabled() override { return err("launch at login is not built yet"); }
  Status enable() override { return err("launch at login is not built yet"); }
  Status disable() override { return err("launch at login is not built yet"); }
};

}  // namespace

std::unique_ptr<Autostart> make_xdg_autostart(std::string, std::filesystem::path) {
  return std::make_unique<XdgAutostart>();
}

}  // namespace kv::platform
