// The conversation with the organisation's fleet service once this device holds a
// device key: the records the service returns (Identity, Device, DeviceList), what the
// front end receives (DeviceView), the failure of one request (FleetError) and the
// client that makes one request per call (FleetClient). The device commands of
// apps/shell/fleet/devices.cpp build one client per command call.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kv/fleet/http.h"

namespace kv::fleet {

struct FleetError {
  enum class Kind { Unreachable, Refused, Unreadable, AlreadyRevoked };
  Kind kind = Kind::Unreachable;
  std::string description;   // Unreachable, Unreadable
  std::uint16_t status = 0;  // Refused
};

// What the user reads. `revoke` words a refusal of the sign-out request; the identity
// and device requests say "refused the request" (a 401 there means this device was
// revoked, the opposite of what "refused the revoke" would tell).
std::string fleet_error_text(const FleetError& error, bool revoke = false);

struct Identity {
  std::string device_id;
  std::optional<std::string> device_name;
  std::string organization_id;
  std::optional<std::string> organization_name;
  bool identity_verified = false;
  std::optional<std::string> account_email;
  std::optional<std::string> account_name;
  std::optional<std::string> attribution_label;
};

struct Device {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> end_user_id;
};

struct DeviceList {
  std::vector<Device> devices;
};

struct DeviceView {
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> attribution_label;
};

// Strict readers: one JSON value and nothing after it; a missing required member or a
// member of the wrong type makes the whole body unreadable (nullopt). Unknown members
// are ignored; absent or null optional members are none.
std::optional<Identity> parse_identity(std::string_view body);
std::optional<DeviceList> parse_device_list(std::string_view body);

// The compact forms the commands answer (every member present, none as null).
nlohmann::ordered_json identity_json(const Identity& identity);
nlohmann::ordered_json device_view_json(const DeviceView& view);

// This machine's record: the one device that carries an end-user id. None when no
// device or more than one does (logged: the service should have withheld the others).
std::optional<DeviceView> pick_own_device(const std::vector<Device>& devices);

// The base URL with every trailing "/" removed, then "/fleet", then `path`.
std::string fleet_url(std::string_view base_url, std::string_view path);

inline constexpr std::chrono::seconds kFleetRequestLimit{15};

class FleetClient {
 public:
  FleetClient(std::string base_url, std::string api_key,
              std::chrono::milliseconds limit = kFleetRequestLimit);

  // Blocking: run on the blocking pool.
  std::variant<Identity, FleetError> identity() const;
  std::variant<DeviceList, FleetError> devices() const;
  // Success (nullopt), AlreadyRevoked on 401, Refused or Unreachable.
  std::optional<FleetError> revoke_self() const;

 private:
  // The answer with its status, or Unreachable.
  std::variant<http::Response, FleetError> send(const char* method, std::string_view path) const;

  std::string base_url_;
  std::string api_key_;
  std::chrono::milliseconds limit_;
};

}  // namespace kv::fleet
