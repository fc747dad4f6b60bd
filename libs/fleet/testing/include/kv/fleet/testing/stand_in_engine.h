// Test support: a stand-in for the organisation's Engine (cpp-httplib) on a loopback
// port, plain or over TLS with a throwaway CA made by the `openssl` tool. Every request
// is recorded; each answer is scripted per method and path (or computed by a function),
// can be held back, and can promise more body than it sends. Unscripted requests get 404. Used by
// the HTTP helper's tests, the fleet and connect tests and the update tests.
//
// An answer can also trickle its body; RawCapture records a request's header lines in the
// order they were sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::fleet::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::string body;
  // Header names as the server read them (lower-cased order is not the wire order;
  // see RawCapture for that).
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

struct Answer {
  Answer(int status = 200, std::string body = {}) : status(status), body(std::move(body)) {}
  Answer& type(std::string value) { content_type = std::move(value); return *this; }
  Answer& header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); return *this; }
  Answer& after(std::chrono::milliseconds wait) { delay = wait; return *this; }
  Answer& cut_short(std::size_t missing) { missing_bytes = missing; return *this; }
  Answer& trickle(std::size_t bytes, std::chrono::milliseconds every) {
    chunk_bytes = bytes;
    chunk_pause = every;
    return *this;
  }

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Held back this long before the status line is sent (cut short when the server
  // stops).
  std::chrono::milliseconds delay{0};
  // Announces the body's length plus this many bytes, sends the body, then drops the
  // connection: a body cut short.
  std::size_t missing_bytes = 0;
  // When set, the body goes out `chunk_bytes` at a time with this pause before each
  // chunk: a download that is still under way when the test acts.
  std::size_t chunk_bytes = 0;
  std::chrono::milliseconds chunk_pause{0};
};

class StandInEngine {
 public:
  enum class Tls { Off, On };

  // Listens on 127.0.0.1 with a port chosen by the system.
  explicit StandInEngine(Tls tls = Tls::Off);
  ~StandInEngine();
  StandInEngine(const StandInEngine&) = delete;
  StandInEngine& operator=(const StandInEngine&) = delete;

  int port() const;
  // "http://127.0.0.1:P" or "https://127.0.0.1:P".
  std::string origin() const;
  // origin() + "/api/v1": what config.json's base_url holds in the tests.
  std::string base_url() const;
  // TLS only: the PEM file of the throwaway CA that signed the server's certificate
  // (for 127.0.0.1 and localhost). Set KESTRELON_TEST_CA_FILE to it.
  std::filesystem::path ca_file() const;

  // The answer to `method` `path` (path without query) from now on.
  void answer(const std::string& method, const std::string& path, Answer answer);
  void answer(const std::string& method, const std::string& path,
              std::function<Answer(const RecordedRequest&)> fn);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Test support: on its own thread, accepts one connection on 127.0.0.1, reads one
// request's head (up to the empty line) exactly as it came over the wire, answers
// "204 No Content" and closes. For checks of header order and spelling.
class RawCapture {
 public:
  RawCapture();
  ~RawCapture();
  RawCapture(const RawCapture&) = delete;
  RawCapture& operator=(const RawCapture&) = delete;
  int port() const;
  // The request head as received; empty when none came within `limit`.
  std::string head(std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::fleet::testing
