#include "app/disclosure_notice.h"

namespace kv::shell {

DisclosureNotice disclosure_notice_for(const config::EffectiveSettings& s) {
  return DisclosureNotice{std::string(config::disclosure_name(s.disclosure)),
                          s.custom_engine ? "self_hosted" : "cloud",
                          s.is_locked(config::SettingId::Disclosure)};
}

DisclosureNotice build_disclosure_notice() {
  return disclosure_notice_for(config::resolve_settings(config::read_managed_settings()));
}

json serialize_disclosure_notice(const DisclosureNotice& n) {
  return json{{"disclosure", n.disclosure}, {"deployment", n.deployment}, {"organisation_set", n.organisation_set}};
}

json disclosure_notice_answer() { return serialize_disclosure_notice(build_disclosure_notice()); }

}  // namespace kv::shell
