// The browser approval of connect: a one-shot HTTP listener on a loopback port that
// waits until the user's browser comes back from the dashboard's link page with an
// approval token, and the small pieces around it (the state value, the link, the
// query reading, the pages). connect (apps/shell/fleet/connect.cpp) binds the listener,
// opens the link and runs await_browser_approval on the blocking pool.
//
// The wait serves up to 16 connections side by side in its own poll loop, so an idle
// spare connection a browser opens cannot hold back the real callback. Each page is
// followed by a half-close and a short drain before the close, so a browser that is
// still sending never has its page destroyed by a reset.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv/result.h"

namespace kv::fleet {

struct ApprovalResult {
  std::string token;
  std::optional<std::string> end_user;
};

// A TCP listener on 127.0.0.1 with a port chosen by the system; closed with the value.
// Close-on-exec, so a browser started meanwhile does not inherit it.
class CallbackListener {
 public:
  // The error is the system's text.
  static Result<CallbackListener> bind();
  CallbackListener(CallbackListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  CallbackListener& operator=(CallbackListener&& other) noexcept;
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;
  ~CallbackListener();

  Result<std::uint16_t> port() const;
  int fd() const { return fd_; }
  void close();

 private:
  explicit CallbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct ApprovalWait {
  // The whole wait ends here at the latest.
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};
  // A connection that has not sent its request line by then gets "Malformed request.".
  std::chrono::milliseconds read_limit{std::chrono::seconds(10)};
  // After a page: how long what the client still sends is read and discarded.
  std::chrono::milliseconds drain_limit{std::chrono::seconds(1)};
};

inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxCallbackConnections = 16;

// Blocking: run on the blocking pool. The approval, or the user's error text.
Result<ApprovalResult> await_browser_approval(CallbackListener& listener, const std::string& expected_state,
                                              const ApprovalWait& wait = {});

// 32 random bytes in lower-case hexadecimal (64 characters).
std::string make_state();

// Equal texts, compared in time independent of where they differ.
bool state_matches(std::string_view got, std::string_view expected);

std::string approval_link(std::string_view dashboard_url, std::uint16_t port, std::string_view state);

// The decoded value of the first `name=` piece of `query` ("+" is a space, "%XX" a
// byte, any other "%" stays; invalid UTF-8 becomes U+FFFD); none without one.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The whole HTTP response of a page showing `message`.
std::string html_response(std::string_view message);

inline constexpr std::string_view kMismatchText =
    "the approval callback did not match this device's request — start Connect again";
inline constexpr std::string_view kTimeoutText = "timed out waiting for browser approval";

}  // namespace kv::fleet
