// The browser approval of connect: a one-shot HTTP listener on a loopback port that
// waits until the user's browser comes back from the dashboard's link page with an
// approval token, and the small pieces around it (the state value, the links, the
// request reading, the pages). connect (apps/shell/fleet/connect.cpp) binds the
// listener, opens the start link and runs await_browser_approval on the blocking pool.
//
// Only this user's connections are served: the other end of each connection is looked
// up in the kernel's TCP tables, and a connection another local account opened (or one
// whose owner can no longer be told) gets the refusal page before anything is read. The
// browser is handed the start link, which carries no state: a browser's command line
// is readable by every local account. The listener answers the start link, for this
// user only, with a redirect to the dashboard's approval link, state included.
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

// Blocking: run on the blocking pool. The approval, or the user's error text. The start
// link is answered with a redirect to `approval_link`.
Result<ApprovalResult> await_browser_approval(CallbackListener& listener, const std::string& expected_state,
                                              const std::string& approval_link, const ApprovalWait& wait = {});

// What the listener answers to one request.
struct CallbackReply {
  enum class Kind { Page, Redirect };
  Kind kind = Kind::Page;
  std::string_view page;  // the page's message (Page only)
  bool ends = false;      // the wait ends with this request
  std::optional<ApprovalResult> approval;  // set when the wait ends with success
};

// The listener's reading of what one connection has sent so far: its request line (at
// most 8192 bytes, up to its first line feed, or all of it once the client stopped
// sending: `closed`) and nothing after it. None while the line is still incomplete.
std::optional<CallbackReply> read_callback_request(std::string_view received, bool closed,
                                                   std::string_view expected_state);

// 32 random bytes in lower-case hexadecimal (64 characters).
std::string make_state();

// Equal texts, compared in time independent of where they differ.
bool state_matches(std::string_view got, std::string_view expected);

std::string approval_link(std::string_view dashboard_url, std::uint16_t port, std::string_view state);

// What the browser is given: "http://127.0.0.1:<port>/connect".
std::string start_link(std::uint16_t port);
inline constexpr std::string_view kStartTarget = "/connect";

// The decoded value of the first `name=` piece of `query` ("+" is a space, "%XX" a
// byte, any other "%" stays; invalid UTF-8 becomes U+FFFD); none without one.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The whole HTTP response of a page showing `message`.
std::string html_response(std::string_view message, std::string_view status = "200 OK");
// The whole HTTP response sending the browser on to `link`.
std::string redirect_response(std::string_view link);

inline constexpr std::string_view kMismatchText =
    "the approval callback did not match this device's request — start Connect again";
inline constexpr std::string_view kTimeoutText = "timed out waiting for browser approval";
inline constexpr std::string_view kRefusedPage =
    "Refused: only the account that started Connect on this computer can answer it.";

}  // namespace kv::fleet
