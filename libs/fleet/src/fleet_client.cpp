/*
 * Talks to the engine's /fleet endpoints using the device's API key and converts the replies into
 * Identity, DeviceList or FleetError. send builds and performs each request. read_answer maps
 * transport failure, a non-2xx status, a truncated body and a failed parse to FleetError kinds, in
 * that order, before the body reaches parse_identity or parse_device_list. Those parsers reject
 * the whole reply if any member has the wrong type. identity_json and device_view_json write
 * parsed values back out with null for absent text, and pick_own_device picks the single
 * attributed device.
 */
#include "kv/fleet/fleet_client.h"

#include "kv/log.h"
#include "kv/strict_json.h"

namespace kv::fleet {
namespace {

using json = nlohmann::ordered_json;

// Reads member `name` of `obj` into `slot`: absent or null is none, a text is taken,
// anything else fails.
bool optional_text(const json& obj, const char* name, std::optional<std::string>& slot) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  slot = it->get<std::string>();
  return true;
}

// Unlike optional_text, a null or missing member fails here.
bool required_text(const json& obj, const char* name, std::string& slot) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return false;
  slot = it->get<std::string>();
  return true;
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// revoke only changes the wording for Refused; a 401 on revoke arrives as AlreadyRevoked with its
// own text.
std::string fleet_error_text(const FleetError& e, bool revoke) {
  switch (e.kind) {
    case FleetError::Kind::Unreachable: return "could not reach the engine: " + e.description;
    case FleetError::Kind::Refused:
      return std::string(revoke ? "the engine refused the revoke (HTTP " : "the engine refused the request (HTTP ") +
             std::to_string(e.status) + ")";
    case FleetError::Kind::Unreadable: return "the engine sent something this version cannot read: " + e.description;
    case FleetError::Kind::AlreadyRevoked: return "the engine refused the revoke (HTTP 401)";
  }
  // Reached only for a kind outside the listed ones, which gives empty text.
  return {};
}

std::optional<Identity> parse_identity(std::string_view body) {
  auto doc = parse_strict_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  Identity id;
  auto verified = doc->find("identity_verified");
  // Members not named here are ignored; identity_verified must be present and boolean, so a
  // missing one fails the parse.
  if (!required_text(*doc, "device_id", id.device_id) || !optional_text(*doc, "device_name", id.device_name) ||
      !required_text(*doc, "organization_id", id.organization_id) ||
      !optional_text(*doc, "organization_name", id.organization_name) || verified == doc->end() ||
      !verified->is_boolean() || !optional_text(*doc, "account_email", id.account_email) ||
      !optional_text(*doc, "account_name", id.account_name) ||
      !optional_text(*doc, "attribution_label", id.attribution_label)) {
    return std::nullopt;
  }
  id.identity_verified = verified->get<bool>();
  return id;
}

std::optional<DeviceList> parse_device_list(std::string_view body) {
  auto doc = parse_strict_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  DeviceList list;
  auto it = doc->find("devices");
  // A missing "devices" member means an empty list, but one that is present and not an array fails
  // the parse.
  if (it == doc->end()) return list;
  if (!it->is_array()) return std::nullopt;
  for (const json& e : *it) {
    // One bad entry rejects the whole list rather than being skipped.
    if (!e.is_object()) return std::nullopt;
    Device d;
    if (!required_text(e, "id", d.id) || !optional_text(e, "name", d.name) ||
        !optional_text(e, "platform", d.platform) || !optional_text(e, "last_seen_at", d.last_seen_at) ||
        !optional_text(e, "end_user_id", d.end_user_id)) {
      return std::nullopt;
    }
    list.devices.push_back(std::move(d));
  }
  return list;
}

json identity_json(const Identity& id) {
  json out = json::object();
  out["device_id"] = id.device_id;
  out["device_name"] = text_or_null(id.device_name);
  out["organization_id"] = id.organization_id;
  out["organization_name"] = text_or_null(id.organization_name);
  // identity_verified is written out under the name "linked".
  out["linked"] = id.identity_verified;
  out["account_email"] = text_or_null(id.account_email);
  out["account_name"] = text_or_null(id.account_name);
  out["attribution_label"] = text_or_null(id.attribution_label);
  return out;
}

json device_view_json(const DeviceView& v) {
  json out = json::object();
  out["name"] = text_or_null(v.name);
  out["platform"] = text_or_null(v.platform);
  out["last_seen_at"] = text_or_null(v.last_seen_at);
  out["attribution_label"] = text_or_null(v.attribution_label);
  return out;
}

// Counts devices that carry an end_user_id. Exactly one gives its view, with end_user_id used as
// the attribution label; zero gives none, and more than one gives none and logs a warning.
std::optional<DeviceView> pick_own_device(const std::vector<Device>& devices) {
  const Device* own = nullptr;
  std::size_t attributed = 0;
  for (const Device& d : devices) {
    if (!d.end_user_id) continue;
    ++attributed;
    own = &d;
  }
  if (attributed == 0) return std::nullopt;
  if (attributed > 1) {
    log::warn("quessel_shell_lib::devices",
              "the platform returned more than one device carrying an attribution label; it withholds every "
              "device but the caller's, so this machine cannot be identified from the answer");
    return std::nullopt;
  }
  return DeviceView{own->name, own->platform, own->last_seen_at, own->end_user_id};
}

std::string fleet_url(std::string_view base_url, std::string_view path) {
  std::string url(trim_trailing_slashes(base_url));
  url += "/fleet";
  url += path;
  return url;
}

FleetClient::FleetClient(std::string base_url, std::string api_key, std::chrono::milliseconds limit)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), limit_(limit) {}

std::variant<http::Response, FleetError> FleetClient::send(const char* method, std::string_view path) const {
  http::Request req;
  req.method = method;
  req.url = fleet_url(base_url_, path);
  req.headers = {{"X-API-Key", api_key_}, {"X-Kestrelon-SDK", "vantle-desktop"}};
  // The API key travels in a header, so http::perform refuses plain http unless the engine is on
  // loopback.
  req.transport = http::Transport::SecretBearing;
  req.total_limit = limit_;
  http::Outcome out = http::perform(req);
  if (auto* f = std::get_if<http::Failure>(&out)) {
    return FleetError{FleetError::Kind::Unreachable, f->description, 0};
  }
  return std::get<http::Response>(std::move(out));
}

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

FleetError refused(long status) { return FleetError{FleetError::Kind::Refused, "", static_cast<std::uint16_t>(status)}; }

template <class T, class Parse>
std::variant<T, FleetError> read_answer(std::variant<http::Response, FleetError> sent, Parse parse) {
  if (auto* e = std::get_if<FleetError>(&sent)) return *e;
  const http::Response& r = std::get<http::Response>(sent);
  // The status is checked before body completeness, so a refusal with a truncated body still
  // reports its status.
  if (!is_success(r.status)) return refused(r.status);
  if (!r.body_complete) return FleetError{FleetError::Kind::Unreadable, std::string(http::kBodyErrorText), 0};
  std::optional<T> value = parse(r.body);
  if (!value) return FleetError{FleetError::Kind::Unreadable, std::string(http::kDecodeErrorText), 0};
  return std::move(*value);
}

}  // namespace

std::variant<Identity, FleetError> FleetClient::identity() const {
  return read_answer<Identity>(send("GET", "/identity"), parse_identity);
}

std::variant<DeviceList, FleetError> FleetClient::devices() const {
  return read_answer<DeviceList>(send("GET", "/devices"), parse_device_list);
}

std::optional<FleetError> FleetClient::revoke_self() const {
  auto sent = send("DELETE", "/devices/self");
  if (auto* e = std::get_if<FleetError>(&sent)) return *e;
  long status = std::get<http::Response>(sent).status;
  if (is_success(status)) return std::nullopt;
  // A 401 is reported as AlreadyRevoked rather than Refused; revoke never reads the body.
  if (status == 401) return FleetError{FleetError::Kind::AlreadyRevoked, "", 401};
  return refused(status);
}

}  // namespace kv::fleet
