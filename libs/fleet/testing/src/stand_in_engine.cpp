/*
 * Runs a scripted HTTP or HTTPS server on a loopback port for tests, plus a raw capture server for
 * a single request. StandInEngine routes every listed method and path to Impl::handle. That
 * handler records the request and looks up its scripted answer under one mutex, then applies the
 * answer's delay, truncation or chunking. The destructor sets stopping and wakes all waiters, so
 * held or trickling answers end before the server thread is joined. RawCapture's thread accepts
 * one connection, reads up to the blank line, answers 204 and hands the head over through a
 * promise.
 */
#include "kv/fleet/testing/stand_in_engine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "kv/process.h"

namespace kv::fleet::testing {
namespace fs = std::filesystem;

// Answers the value of the first header whose name matches ignoring ASCII case; a repeated header
// yields only its first value.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

namespace {

// A throwaway CA and a server certificate for 127.0.0.1 and localhost, made by the
// openssl tool in `dir`.
void make_certificates(const fs::path& dir) {
  // Each openssl run gets 60 seconds; a failure throws with the subcommand and the tool's output.
  auto run = [](std::vector<std::string> args) {
    auto r = kv::process::run_hidden("/usr/bin/openssl", args, std::chrono::seconds(60));
    if (!r.success) throw std::runtime_error("openssl " + args[0] + " failed: " + r.output);
  };
  const std::string d = dir.string();
  // Makes a self-signed P-256 CA valid for two days, with an unencrypted key.
  run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Kestrelon test CA"});
  run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost"});
  {
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
  }
  // -CAcreateserial writes a serial file into the same directory, which the destructor removes
  // along with everything else.
  run({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"});
}

}  // namespace

struct StandInEngine::Impl {
  bool tls = false;
  fs::path dir;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<RecordedRequest> recorded;
  // Keyed by method and query-less path; a later answer() for the same pair replaces the earlier
  // one.
  std::map<std::pair<std::string, std::string>, std::function<Answer(const RecordedRequest&)>> routes;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    std::function<Answer(const RecordedRequest&)> fn;
    {
      std::lock_guard l(mu);
      // The request is recorded before any route is chosen, so unscripted requests, which get 404,
      // still show up in requests().
      recorded.push_back(r);
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) fn = it->second;
    }
    // The answer function runs outside the lock, so it may itself call answer() or requests()
    // without deadlocking.
    Answer a = fn ? fn(r) : Answer(404, R"({"detail":"Not Found"})");
    if (a.delay.count() > 0) {
      std::unique_lock l(mu);
      // The delay waits on stop_cv, so destroying the engine cuts it short; a wait ended by
      // stopping answers 500 with no body.
      if (stop_cv.wait_for(l, a.delay, [&] { return stopping; })) {
        res.status = 500;
        return;
      }
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.missing_bytes > 0) {
      // The announced length is the body plus missing_bytes. A 10-byte body with cut_short(5)
      // announces 15 and sends 10; the provider then returns false at offset 10, which drops the
      // connection.
      auto body = std::make_shared<std::string>(a.body);
      res.set_content_provider(body->size() + a.missing_bytes, a.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < body->size()) {
                                   sink.write(body->data() + offset, body->size() - offset);
                                   return true;
                                 }
                                 return false;  // drops the connection short of the promised length
                               });
    } else if (a.chunk_bytes > 0) {
      auto body = std::make_shared<std::string>(std::move(a.body));
      // Before each chunk the provider waits the pause and gives up once stopping is set. Each
      // write sends at most chunk_bytes, so a 10-byte body in chunks of 4 goes out as 4, 4 and 2.
      res.set_content_provider(body->size(), a.content_type,
                               [this, body, chunk = a.chunk_bytes, pause = a.chunk_pause](
                                   size_t offset, size_t, httplib::DataSink& sink) {
                                 {
                                   std::unique_lock l(mu);
                                   if (stop_cv.wait_for(l, pause, [&] { return stopping; })) return false;
                                 }
                                 return sink.write(body->data() + offset, std::min(chunk, body->size() - offset));
                               });
    } else {
      res.set_content(a.body, a.content_type);
    }
  }
};

StandInEngine::StandInEngine(Tls tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls == Tls::On;
  if (impl_->tls) {
    std::string tmpl = (fs::temp_directory_path() / "kv-engine-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the template string becomes the new
    // directory's path.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    impl_->dir = tmpl;
    make_certificates(impl_->dir);
    impl_->server = std::make_unique<httplib::SSLServer>((impl_->dir / "server.pem").c_str(),
                                                         (impl_->dir / "server.key").c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  // Each listed method shares one handler that matches any path, leaving dispatch to the routes
  // map.
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Delete(".*", handler);
  impl_->server->Patch(".*", handler);
  impl_->server->Options(".*", handler);
  // Allows one request per connection, so every request arrives on a fresh connection.
  impl_->server->set_keep_alive_max_count(1);
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("the stand-in Engine could not bind a loopback port");
  // listen_after_bind blocks on its own thread. The loop below waits until the server reports
  // running, so requests sent right after construction are served.
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StandInEngine::~StandInEngine() {
  {
    std::lock_guard l(impl_->mu);
    // stopping is set under the lock before notify_all, so no delayed or trickling answer misses
    // the wake-up; the server is stopped only after that.
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (!impl_->dir.empty()) {
    std::error_code ec;
    // Errors are ignored here; only a TLS engine has a directory to remove.
    fs::remove_all(impl_->dir, ec);
  }
}

int StandInEngine::port() const { return impl_->port; }

std::string StandInEngine::origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string StandInEngine::base_url() const { return origin() + "/api/v1"; }

// Answers an empty path for a plain engine.
fs::path StandInEngine::ca_file() const { return impl_->dir.empty() ? fs::path() : impl_->dir / "ca.pem"; }

void StandInEngine::answer(const std::string& method, const std::string& path, Answer answer) {
  // A fixed answer becomes a function that returns a copy of it on every request.
  this->answer(method, path, [answer](const RecordedRequest&) { return answer; });
}

void StandInEngine::answer(const std::string& method, const std::string& path,
                           std::function<Answer(const RecordedRequest&)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->routes[{method, path}] = std::move(fn);
}

std::vector<RecordedRequest> StandInEngine::requests() const {
  std::lock_guard l(impl_->mu);
  // Returns a copy, so a caller can inspect it while more requests arrive.
  return impl_->recorded;
}

void StandInEngine::clear_requests() {
  std::lock_guard l(impl_->mu);
  impl_->recorded.clear();
}

struct RawCapture::Impl {
  int listener = -1;
  int port = 0;
  std::promise<std::string> head;
  std::future<std::string> future = head.get_future();
  std::thread thread;
  std::atomic<bool> stop{false};
};

RawCapture::RawCapture() : impl_(std::make_unique<Impl>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so bind picks a free port, which getsockname then
  // reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("the capture server could not listen");
  }
  impl_->listener = fd;
  impl_->port = ntohs(a.sin_port);
  auto* impl = impl_.get();
  impl_->thread = std::thread([impl] {
    std::string got;
    pollfd p{impl->listener, POLLIN, 0};
    // Polls in 100 ms steps, so the destructor's stop flag is seen even if no connection ever
    // arrives; stopping then answers an empty head.
    while (!impl->stop && ::poll(&p, 1, 100) == 0) {
    }
    if (impl->stop) {
      impl->head.set_value("");
      return;
    }
    int c = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      impl->head.set_value("");
      return;
    }
    char buf[4096];
    // Reads until the blank line that ends the head, until stop is set, or until the peer closes
    // or errors.
    while (got.find("\r\n\r\n") == std::string::npos && !impl->stop) {
      pollfd cp{c, POLLIN, 0};
      if (::poll(&cp, 1, 100) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // sizeof reply - 1 leaves out the literal's NUL; MSG_NOSIGNAL keeps a peer that has already
    // closed from raising SIGPIPE.
    const char reply[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto w = ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(c);
    // Bytes after the blank line are cut off; without a blank line, everything received is handed
    // over.
    impl->head.set_value(got.substr(0, got.find("\r\n\r\n") == std::string::npos ? got.size()
                                                                                   : got.find("\r\n\r\n") + 4));
  });
}

RawCapture::~RawCapture() {
  // The thread may sit up to about 100 ms in poll before it sees stop, so the join can take that
  // long.
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->listener);
}

int RawCapture::port() const { return impl_->port; }

std::string RawCapture::head(std::chrono::milliseconds limit) {
  // A timeout leaves the future unread; a std::future can be read only once, so the head is
  // answered once.
  if (impl_->future.wait_for(limit) != std::future_status::ready) return "";
  return impl_->future.get();
}

}  // namespace kv::fleet::testing
