// Placeholder until the single-instance guard lands: every launch is the instance.
#include "kv/platform/single_instance.h"

namespace kv::platform {
namespace {
class NoGuard : public InstanceGuard {
 public:
  void set_callback(std::function<void(std::vector<std::string>, std::string)>) override {}
  void release() override {}
};
}  // namespace

InstanceOutcome acquire_single_instance(const std::string&, const std::vector<std::string>&) {
  InstanceOutcome out;
  out.guard = std::make_unique<NoGuard>();
  return out;
}

}  // namespace kv::platform
