/*
 * Exchanges an approval token for a device key and turns the reply into an EnrolResult or a
 * classified EnrolError. enrol_body builds the JSON body with length-capped text, and enrol posts
 * it through http::perform to the trimmed base URL plus "/enroll". A successful reply must carry a
 * non-empty api_key. error_detail pulls a short message from error bodies, and the two error-text
 * functions turn an EnrolError into user wording that differs only for HTTP 403.
 */
#include "kv/fleet/enrolment.h"

#include <nlohmann/json.hpp>

#include "kv/config/text.h"
#include "kv/fleet/http.h"
#include "kv/strict_json.h"
#include "kv/utf8.h"

namespace kv::fleet {
namespace {

using json = nlohmann::ordered_json;

// Counts code points by skipping UTF-8 continuation bytes of the form 10xxxxxx, so the two-byte
// "é" counts as one.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Compact output. Invalid UTF-8 is replaced instead of throwing, and with ensure_ascii false,
// non-ASCII characters stay as raw bytes.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Cuts before the lead byte of character n+1, so a multi-byte character is never split: "aé" plus
// "b" with n = 2 gives "aé".
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::optional<std::string> error_detail(std::string_view body) {
  auto doc = parse_strict_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("detail");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  // The detail is trimmed of Unicode space first; one that is empty afterwards or longer than 200
  // characters is dropped.
  std::string detail(config::trim_unicode(it->get_ref<const std::string&>()));
  std::size_t chars = count_chars(detail);
  if (chars == 0 || chars > 200) return std::nullopt;
  return detail;
}

std::string enrol_body(const EnrolRequest& r) {
  json body = json::object();
  body["token"] = r.token;
  body["device_name"] = truncate_chars(r.device_name, 255);
  body["platform"] = r.platform;
  // An absent end user is sent as JSON null, not left out of the body.
  body["end_user_id"] = r.end_user_id ? json(truncate_chars(*r.end_user_id, 255)) : json(nullptr);
  body["coverage"] = "proxy";
  return dump(body);
}

std::variant<EnrolResult, EnrolError> enrol(const EnrolRequest& r) {
  std::string_view base = r.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  http::Request req;
  req.method = "POST";
  req.url = std::string(base) + "/enroll";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = enrol_body(r);
  // The token is an organisation-wide secret: never over plain http to another machine.
  req.transport = http::Transport::SecretBearing;
  req.total_limit = r.limit;
  http::Outcome out = http::perform(req);
  if (auto* f = std::get_if<http::Failure>(&out)) {
    return EnrolError{EnrolError::Kind::Unreachable, f->description, 0, std::nullopt};
  }
  const http::Response& res = std::get<http::Response>(out);
  // For a status outside 2xx, the detail is read only from a complete body.
  if (res.status < 200 || res.status > 299) {
    std::string text = res.body_complete ? utf8_lossy(res.body) : std::string();
    return EnrolError{EnrolError::Kind::Http, "", static_cast<std::uint16_t>(res.status), error_detail(text)};
  }
  // A 2xx body that arrived truncated is never parsed.
  if (!res.body_complete) {
    return EnrolError{EnrolError::Kind::Unreadable, std::string(http::kBodyErrorText), 0, std::nullopt};
  }
  auto doc = parse_strict_json(res.body);
  if (!doc) return EnrolError{EnrolError::Kind::Unreadable, std::string(http::kDecodeErrorText), 0, std::nullopt};
  const json* key = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("api_key");
    if (it != doc->end() && it->is_string()) key = &*it;
  }
  // A reply without a usable key must not count as connected: an empty key would show
  // "Device connected" with a credential that works nowhere.
  if (!key || key->get_ref<const std::string&>().empty()) {
    return EnrolError{EnrolError::Kind::Unreadable, "the server did not return a device key", 0, std::nullopt};
  }
  EnrolResult result;
  result.api_key = key->get<std::string>();
  auto verified = doc->find("identity_verified");
  // Verified only when the member is the literal boolean true.
  result.identity_verified = verified != doc->end() && verified->is_boolean() && verified->get<bool>();
  // account_email is kept only when the identity is verified.
  if (auto it = doc->find("account_email"); result.identity_verified && it != doc->end() && it->is_string()) {
    result.account_email = it->get<std::string>();
  }
  if (auto it = doc->find("account_name"); it != doc->end() && it->is_string()) {
    result.account_name = it->get<std::string>();
  }
  // The label falls back from the server's end_user_label to the requested end user id, then to
  // the device name.
  if (auto it = doc->find("end_user_label"); it != doc->end() && it->is_string()) {
    result.label = it->get<std::string>();
  } else if (r.end_user_id) {
    result.label = *r.end_user_id;
  } else {
    result.label = r.device_name;
  }
  return result;
}

namespace {

std::string common_text(const EnrolError& e) {
  if (e.kind == EnrolError::Kind::Unreachable) return "could not reach the server: " + e.description;
  if (e.kind == EnrolError::Kind::Unreadable) return "unreadable server response: " + e.description;
  std::string text = "enrollment failed (HTTP " + std::to_string(e.status) + ")";
  if (e.detail) text += ": " + *e.detail;
  return text;
}

}  // namespace

std::string enrolment_error_text(const EnrolError& e) {
  // A 403 shows the server's detail alone when there is one, otherwise a fixed hint to start
  // again.
  if (e.kind == EnrolError::Kind::Http && e.status == 403) {
    return e.detail ? *e.detail : "this enrollment link is invalid or has expired — start Connect again";
  }
  return common_text(e);
}

std::string managed_enrolment_error_text(const EnrolError& e) {
  if (e.kind == EnrolError::Kind::Http && e.status == 403) {
    // The advice about the organisation token is always appended, after the detail or after the
    // generic sentence.
    return (e.detail ? *e.detail : std::string("this device could not be enrolled")) +
           " — your organisation's enrolment token was not accepted; ask your IT administrator for a new one";
  }
  return common_text(e);
}

}  // namespace kv::fleet
