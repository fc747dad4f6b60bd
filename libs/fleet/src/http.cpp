/*
 * Wraps libcurl in one blocking call, perform, which turns a Request into a Response or a Failure.
 * The URL is parsed once with the libcurl URL API and checked against the scheme and transport
 * rules. That same handle is then given to the easy handle, and header names and values are
 * validated before they are added. Body bytes pass through on_body, which enforces body_limit and
 * either appends each chunk or hands it to body_sink; Transfer carries that state into the
 * callback. global_init must run before any libcurl use, and each entry point that creates a URL
 * handle calls it.
 */
#include "kv/fleet/http.h"

#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <mutex>

#include "kv/config/settings.h"
#include "kv/config/text.h"

namespace kv::fleet::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

void global_init() {
  // curl_global_init is not thread-safe, so call_once runs it exactly once even when several first
  // calls overlap.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl allocates the part; it is copied and freed with curl_free, and a missing part gives
// none.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Parses an absolute URL; no scheme guessing (libcurl would otherwise take
// "engine.example/api" for http).
UrlHandle parse(std::string_view url) {
  global_init();
  UrlHandle u(curl_url());
  if (!u) return nullptr;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

std::string display_of(CURLU* u) {
  UrlHandle copy(curl_url_dup(u));
  if (!copy) return {};
  curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
  return url_part(copy.get(), CURLUPART_URL).value_or("");
}

Failure failure(Failure::Kind kind, std::string url, std::string description) {
  return Failure{kind, std::move(url), std::move(description)};
}

// Both pointers refer to locals of perform and stay valid for the whole curl_easy_perform call.
struct Transfer {
  const Request* request = nullptr;
  Response* response = nullptr;
  bool sink_refused = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  Response& r = *t->response;
  // The limit is checked on the running total before storing anything. With body_limit 10, an
  // 8-byte chunk passes and a following 4-byte chunk sets body_too_large.
  if (r.body_bytes + n > t->request->body_limit) {
    r.body_too_large = true;
    return 0;  // aborts the transfer: CURLE_WRITE_ERROR
  }
  r.body_bytes += n;
  // With a sink, body stays empty, while body_bytes still counts every byte.
  if (t->request->body_sink) {
    if (!t->request->body_sink(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
  } else {
    r.body.append(data, n);
  }
  return n;
}

// Libcurl drops a header written "Name:" with nothing after it; "Name;" is its way of
// sending an empty one.
std::string header_line(const Header& h) {
  if (h.value.empty()) return h.name + ";";
  return h.name + ": " + h.value;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds ASCII uppercase to lowercase; no other byte lands inside a–z this way.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// Only builds with KV_TESTING read the environment; otherwise this returns null and libcurl keeps
// its default CA store.
const char* test_ca_file() {
#ifdef KV_TESTING
  const char* ca = std::getenv("KESTRELON_TEST_CA_FILE");
  if (ca && *ca) return ca;
#endif
  return nullptr;
}

}  // namespace

// Tab is allowed, while CR, LF, other control bytes and DEL are rejected so a value cannot end the
// header line; bytes from 0x80 up pass.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> display_url(std::string_view url) {
  UrlHandle u = parse(url);
  if (!u) return std::nullopt;
  return display_of(u.get());
}

// Same parse as parse() but returns libcurl's description of the failure, or none when the URL is
// accepted.
std::optional<std::string> url_error(std::string_view url) {
  global_init();
  UrlHandle u(curl_url());
  if (!u) return std::string("out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc == CURLUE_OK) return std::nullopt;
  return std::string(curl_url_strerror(rc));
}

bool uses_https(std::string_view url) {
  UrlHandle u = parse(url);
  // The scheme comparison ignores case, and a URL that does not parse gives false.
  return u && kv::config::ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or("")) == "https";
}

Outcome perform(const Request& request) {
  UrlHandle u = parse(request.url);
  if (!u) return failure(Failure::Kind::Builder, "", "builder error");
  const std::string shown = display_of(u.get());

  std::string scheme = kv::config::ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") {
    return failure(Failure::Kind::Builder, shown, "builder error for url (" + shown + ")");
  }
  const bool loopback = kv::config::is_loopback_url(request.url);
  // HttpsOnly rejects every http URL, SecretBearing allows http only to a loopback URL, and other
  // transports allow it.
  if (scheme == "http") {
    if (request.transport == Transport::HttpsOnly) {
      return failure(Failure::Kind::Insecure, shown, "builder error for url (" + shown + "): https is required");
    }
    if (request.transport == Transport::SecretBearing && !loopback) {
      return failure(Failure::Kind::Insecure, shown,
                     "builder error for url (" + shown + "): an Engine on another machine must use https");
    }
  }

  HeaderList headers;
  for (const Header& h : request.headers) {
    if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value)) {
      return failure(Failure::Kind::Builder, shown, "builder error");
    }
    // If the append fails, libcurl leaves the old list intact and headers still frees it. On
    // success the old head is released first so that reset does not free the list now owned
    // through next.
    curl_slist* next = curl_slist_append(headers.get(), header_line(h).c_str());
    if (!next) return failure(Failure::Kind::Builder, shown, "builder error");
    (void)headers.release();
    headers.reset(next);
  }
  // A large body would otherwise wait a second for "100 Continue".
  if (request.body) {
    // A colon with nothing after it removes libcurl's Expect header instead of sending an empty
    // one, the opposite of header_line's ';' form.
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (!next) return failure(Failure::Kind::Builder, shown, "builder error");
    (void)headers.release();
    headers.reset(next);
  }

  EasyHandle easy(curl_easy_init());
  if (!easy) return failure(Failure::Kind::Builder, shown, "builder error");
  CURL* c = easy.get();
  // Zeroed so an empty buffer shows that libcurl wrote no message.
  char error_text[CURL_ERROR_SIZE] = {0};
  Response response;
  Transfer transfer{&request, &response, false};

  curl_easy_setopt(c, CURLOPT_CURLU, u.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Stops libcurl from using signals for timeouts, which would interfere with other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A total_limit of zero means libcurl applies no overall timeout.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
  if (request.connect_limit.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  }
  // Stall detection is on only when both values are positive; the transfer is aborted when its
  // rate stays below low_speed_bytes per second for low_speed_time.
  if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = test_ca_file()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // An empty proxy turns off the environment's proxies for this request: a loopback
  // service is never reached through another machine.
  if (loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Redirects are followed only when max_redirects is positive, and then only to https unless the
  // transport is Any, so a request carrying a secret cannot be redirected to plain http.
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                     request.transport == Transport::Any ? "http,https" : "https");
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const std::string& method = request.method;
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" && request.body) {
    // Set below with the body.
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // POSTFIELDS does not copy the data, so the body must outlive curl_easy_perform, which it does
    // because request is held by reference for the whole call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // The status stays 0 when no status line arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    // Credentials are stripped from the final URL as well; a URL that does not parse leaves it
    // empty.
    response.effective_url = display_url(effective).value_or("");
  }
  if (status <= 0) {
    std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    // A successful return code without a status gets its own text, because libcurl's text would
    // describe success.
    if (rc == CURLE_OK) text = "no status line received";
    return failure(Failure::Kind::Send, shown, "error sending request for url (" + shown + "): " + text);
  }
  // A redirect that could not be followed (too many, or to a scheme not allowed)
  // leaves the 3xx as the last status: no answer arrived from where it pointed.
  if (rc != CURLE_OK && request.max_redirects > 0 && status >= 300 && status < 400) {
    std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    return failure(Failure::Kind::Send, shown, "error sending request for url (" + shown + "): " + text);
  }
  // A failure after a status arrived, such as a timeout mid-body or on_body returning 0, still
  // yields a Response, but one marked incomplete; the callers in this library never parse such a
  // body.
  response.status = status;
  if (rc != CURLE_OK) response.body_complete = false;
  if (transfer.sink_refused || response.body_too_large) response.body_complete = false;
  return response;
}

}  // namespace kv::fleet::http
