// The disclosure notice: what the agent discloses to the Engine, whether the Engine is
// the maker's or the organisation's own, and whether the organisation set it. Body of
// the command `disclosure_notice` (run on the blocking pool by the dispatcher).
#pragma once

#include <string>

#include "core/json.h"
#include "kv/config/settings.h"

namespace kv::shell {

struct DisclosureNotice {
  std::string disclosure;  // "masked" | "metadata_only"
  std::string deployment;  // "cloud" | "self_hosted"
  bool organisation_set = false;
};

// Reads the policy and config.json afresh; logs nothing.
DisclosureNotice build_disclosure_notice();

DisclosureNotice disclosure_notice_for(const config::EffectiveSettings& settings);

// {"disclosure":..,"deployment":..,"organisation_set":..}
json serialize_disclosure_notice(const DisclosureNotice& notice);

// The body of `disclosure_notice` (blocking).
json disclosure_notice_answer();

}  // namespace kv::shell
