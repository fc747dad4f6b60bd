// Enrolment: exchanges a one-time credential (the approval token from the browser, or
// the organisation's enrolment token) for this device's key with one POST to the fleet
// service's /enroll. Also the texts users read for its failures on each road of
// connect, and two small text helpers. Called by connect (apps/shell/fleet/connect.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kv::fleet {

struct EnrolResult {
  std::string api_key;  // never empty: an empty key is refused as unreadable
  std::string label;
  std::optional<std::string> account_email;
  std::optional<std::string> account_name;
  bool identity_verified = false;
};

struct EnrolError {
  enum class Kind { Unreachable, Unreadable, Http };
  Kind kind = Kind::Unreachable;
  std::string description;            // Unreachable, Unreadable
  std::uint16_t status = 0;           // Http
  std::optional<std::string> detail;  // Http
};

struct EnrolRequest {
  std::string base_url;
  std::chrono::milliseconds limit{20000};
  std::string token;
  std::string device_name;
  std::string platform;
  std::optional<std::string> end_user_id;
};

inline constexpr std::chrono::seconds kEnrolLimit{20};

// The request's JSON body (compact, members in the service's order).
std::string enrol_body(const EnrolRequest& request);

// Blocking: run on the blocking pool.
std::variant<EnrolResult, EnrolError> enrol(const EnrolRequest& request);

// The browser road's and the managed road's texts for a failed enrolment.
std::string enrolment_error_text(const EnrolError& error);
std::string managed_enrolment_error_text(const EnrolError& error);

// The trimmed `detail` text of a JSON error body when it has 1 to 200 characters.
std::optional<std::string> error_detail(std::string_view body);

// The first `n` characters (code points) of UTF-8 `text`, never cutting one.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace kv::fleet
