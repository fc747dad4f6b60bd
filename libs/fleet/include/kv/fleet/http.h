// The one way the agent makes an HTTP request: one libcurl easy handle per request,
// blocking, so callers run it on the blocking pool. Used by the fleet client, the
// enrolment request and the update code.
//
// What every request gets, whatever the caller asks:
// - The URL is parsed once with libcurl's URL API and that parse is what is sent to
//   (no second, textual reading of the URL); only http and https are spoken.
// - A total time limit, no signals, a cap on the body kept (counted as it arrives).
// - Header values with control characters are refused before anything is sent, so
//   outside text can never add a header line.
// - Environment proxies apply, but never to a loopback host.
// - TLS verification is on against the system store; builds made for testing alone
//   read KESTRELON_TEST_CA_FILE to trust a throwaway CA instead.
// - No redirect is followed unless the caller allows it.
//
// Failures before a status line arrived come back as a Failure with the description
// users see inside the caller's own text; once a status line arrived, the caller gets
// a Response and decides by the status.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::fleet::http {

inline constexpr std::size_t kDefaultBodyLimit = 16u * 1024u * 1024u;

struct Header {
  std::string name;
  std::string value;  // an empty value is sent as an empty header, not dropped
};

// Which schemes a request may use.
enum class Transport {
  // http or https.
  Any,
  // https, or plain http to a loopback host (config::is_loopback_url) only: for
  // requests that carry the device key or an enrolment token.
  SecretBearing,
  // https only.
  HttpsOnly,
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::optional<std::string> body;
  Transport transport = Transport::Any;
  // The whole request, from connecting to the end of the body.
  std::chrono::milliseconds total_limit{15000};
  // Zero leaves libcurl's own connect limit (bounded by the total limit anyway).
  std::chrono::milliseconds connect_limit{0};
  // Abort when fewer than low_speed_bytes per second arrive for low_speed_time; off
  // when either is zero.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // The most body bytes accepted; past it the body counts as not read to its end.
  std::size_t body_limit = kDefaultBodyLimit;
  // Redirects followed; 0 follows none (a 3xx comes back as the response). Every hop
  // keeps to `transport`.
  int max_redirects = 0;
  // When set, body bytes go here instead of Response::body (still counted against
  // body_limit); returning false aborts the transfer and the body counts as cut short.
  std::function<bool(std::string_view chunk)> body_sink;
};

struct Response {
  long status = 0;
  std::string body;            // empty when body_sink took the bytes
  std::size_t body_bytes = 0;  // bytes received (also those handed to body_sink)
  // False when the body was cut short, overran body_limit or was refused by body_sink.
  bool body_complete = true;
  bool body_too_large = false;
  // The last URL requested (after redirects), without user information.
  std::string effective_url;
};

struct Failure {
  enum class Kind {
    // The request could not be built: no usable URL, a scheme other than http(s), a
    // bad header value. Nothing was sent and no name looked up.
    Builder,
    // Refused by `transport`: plain http where it is not allowed. Nothing sent.
    Insecure,
    // Sent or tried, but no status line arrived: refused, lookup, TLS, time limit.
    Send,
  };
  Kind kind = Kind::Send;
  // The request URL without user information (empty when it could not be parsed).
  std::string url;
  // The text shown to users inside the caller's own sentence, e.g.
  // "builder error", "builder error for url (URL)",
  // "builder error for url (URL): an Engine on another machine must use https",
  // "error sending request for url (URL): <libcurl's error text>".
  std::string description;
};

using Outcome = std::variant<Response, Failure>;

// Performs one request. Blocking; any thread.
Outcome perform(const Request& request);

// The description of a 2xx body that was not read to its end.
inline constexpr std::string_view kBodyErrorText = "request or response body error";
// The description of a 2xx body that is not the expected record.
inline constexpr std::string_view kDecodeErrorText = "error decoding response body";

// The URL as libcurl parses it, without user and password; none when it is not an
// absolute URL. Texts shown or logged carry URLs only in this form.
std::optional<std::string> display_url(std::string_view url);

// Why libcurl's URL parser refuses `url` as an absolute URL, in its own words; none
// when it parses. The update check shows this inside its own text.
std::optional<std::string> url_error(std::string_view url);

// The one https test of a URL: whether `url`, as libcurl parses it, uses https (the
// scheme's case does not count; a text libcurl refuses is not https).
bool uses_https(std::string_view url);


// Whether every byte of a header value may be sent (tab allowed; other bytes below
// 0x20 and 0x7F refused).
bool is_valid_header_value(std::string_view value);

}  // namespace kv::fleet::http
