// One agent per login session. The first launch takes an exclusive flock on a lock
// file and listens on a Unix socket beside it, both in a private folder of ours under
// XDG_RUNTIME_DIR (without one, in the data folder in our home); a later launch that
// finds the lock held connects and hands over its working directory and arguments, then
// ends. When the socket's path is too long for an address the instance listens on an
// abstract socket instead, named with a random token that it writes into the lock file
// once it listens: only this user can read the file, so no other account can take the
// name first or predict it. Both sides check the other's uid with SO_PEERCRED, so no
// other user can feed or receive a hand-over.
//
// Only the launch that holds the lock is the agent. Any other launch hands over, or waits
// for the holder to listen (it may be starting at this moment) and tries again until its
// deadline, or takes the lock itself if the holder ended meanwhile; failing all of these
// it gives up with an error, never becoming a second agent beside the holder. A launch
// that cannot set the guard up at all (no folder of ours, no lock file) gives up too:
// unguarded, it could not tell whether an agent runs already.
#include "kv/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <array>
#include <chrono>
#include <vector>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "kv/config/paths.h"
#include "kv/log.h"
#include "kv/utf8.h"

namespace kv::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quessel_shell_lib::single_instance";
// A hand-over is a directory and a command line; anything larger is not one of ours.
constexpr std::uint32_t kMaxHandoverBytes = 1 << 20;
constexpr int kIoTimeoutMs = 2000;
// The whole request of one connection must arrive within this time.
constexpr std::chrono::milliseconds kRequestDeadline{2000};
// Connections read at once; a new one beyond this ends one that has sent nothing yet
// (else the oldest).
constexpr std::size_t kMaxClients = 64;
// How long a second launch keeps trying to hand over to an instance that holds the lock.
constexpr std::chrono::seconds kHandoverDeadline{5};
// The pause between two tries: short at first, as a holder that is starting listens
// within moments of taking the lock.
constexpr std::chrono::milliseconds kFirstPause{2};
constexpr std::chrono::milliseconds kLongestPause{100};
// The abstract name's random part, as the lock file holds it: hex digits and a newline.
constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kTokenText = 2 * kTokenBytes + 1;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Waits for `events` on fd; false on time-out or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do rc = ::poll(&p, 1, timeout_ms);
  while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & events);
}

bool write_all(int fd, std::string_view data, int timeout_ms) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, timeout_ms)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_all(int fd, char* out, std::size_t size, int timeout_ms) {
  while (size > 0) {
    if (!wait_for(fd, POLLIN, timeout_ms)) return false;
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Where the instance listens: its socket file in the private folder, or, when that path
// does not fit an address (a long XDG_RUNTIME_DIR), a name in Linux's abstract namespace.
// An abstract name has no file permissions and is anyone's to bind: its random token,
// kept in the lock file, is what keeps other accounts from binding it first; SO_PEERCRED
// keeps other users out on both sides either way.
struct Endpoint {
  sockaddr_un addr{};
  socklen_t len = 0;
  fs::path path;      // empty for an abstract name
  std::string shown;  // for the log
};

// The files of one instance folder.
struct Place {
  std::string app_id;
  fs::path lock_path;
  fs::path socket_path;

  bool socket_path_fits() const { return socket_path.native().size() < sizeof(sockaddr_un{}.sun_path); }
};

Endpoint path_endpoint(const Place& place) {
  Endpoint e;
  e.addr.sun_family = AF_UNIX;
  const std::string& s = place.socket_path.native();
  std::memcpy(e.addr.sun_path, s.c_str(), s.size() + 1);
  e.len = sizeof e.addr;
  e.path = place.socket_path;
  e.shown = s;
  return e;
}

// `token` is the lock file's text, newline included.
std::optional<Endpoint> abstract_endpoint(const Place& place, std::string_view token) {
  token.remove_suffix(1);
  const std::string name = place.app_id + "-" + std::to_string(::getuid()) + "-" + std::string(token) + "-sic";
  Endpoint e;
  e.addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof e.addr.sun_path) return std::nullopt;
  e.addr.sun_path[0] = '\0';
  std::memcpy(e.addr.sun_path + 1, name.data(), name.size());
  e.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  e.shown = "@" + name;
  return e;
}

std::optional<std::string> new_token() {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xf]);
  }
  text.push_back('\n');
  return text;
}

// The token the holder of the lock wrote, or none while it has not written one yet
// (it writes it once it listens).
std::optional<std::string> read_token(int lock_fd) {
  char buf[kTokenText + 1];
  ssize_t n;
  do n = ::pread(lock_fd, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(kTokenText) || buf[kTokenText - 1] != '\n') return std::nullopt;
  std::string text(buf, kTokenText);
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!std::all_of(text.begin(), text.end() - 1, hex)) return std::nullopt;
  return text;
}

// Where the holder of the lock listens, as a launch that does not hold it finds it: none
// while the holder has not told its abstract name yet.
std::optional<Endpoint> holder_endpoint(const Place& place, int lock_fd) {
  if (place.socket_path_fits()) return path_endpoint(place);
  std::optional<std::string> token = read_token(lock_fd);
  if (!token) return std::nullopt;
  return abstract_endpoint(place, *token);
}

Fd open_lock(const fs::path& path) {
  return Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

Fd listen_on(const Endpoint& at) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));  // accepted until none is left
  if (!s) return Fd{};
  if (!at.path.empty()) ::unlink(at.path.c_str());  // a socket left by an instance that died; we hold the lock
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&at.addr), at.len) != 0) return Fd{};
  if (::listen(s.fd, SOMAXCONN) != 0) return Fd{};
  return s;
}

// Tells launches the abstract name: the lock file holds only the token.
bool write_token(int lock_fd, const std::string& token) {
  if (::ftruncate(lock_fd, 0) != 0) return false;
  ssize_t n;
  do n = ::pwrite(lock_fd, token.data(), token.size(), 0);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(token.size());
}

// The listener of the instance that holds `lock_fd`, or none (logged).
Fd listen_for(const Place& place, int lock_fd, std::optional<Endpoint>& at) {
  at.reset();
  std::string error;
  Fd listener;
  if (place.socket_path_fits()) {
    at = path_endpoint(place);
    listener = listen_on(*at);
    if (!listener) error = std::strerror(errno);
  } else if (std::optional<std::string> token = new_token(); !token) {
    error = std::string("no random token: ") + std::strerror(errno);
  } else if (at = abstract_endpoint(place, *token); !at) {
    error = "no socket address fits";
  } else if (listener = listen_on(*at); !listener) {
    error = std::strerror(errno);
  } else if (!write_token(lock_fd, *token)) {
    error = std::string("cannot write the lock file: ") + std::strerror(errno);
    listener.reset();
  }
  if (!listener) {
    log::warn(kTarget, "cannot listen for second launches",
              {log::display("path", at ? at->shown : place.socket_path.string()), log::display("error", error)});
  }
  return listener;
}

class SocketGuard : public InstanceGuard {
 public:
  SocketGuard(Place place, Fd lock, Fd listener, std::optional<Endpoint> endpoint)
      : place_(std::move(place)),
        lock_(std::move(lock)),
        listener_(std::move(listener)),
        endpoint_(std::move(endpoint)) {
    start_serving();
  }
  ~SocketGuard() override { release(); }

  void set_callback(std::function<void(std::vector<std::string>, std::string)> cb) override {
    std::vector<Handover> pending;
    {
      std::lock_guard l(mu_);
      callback_ = std::move(cb);
      pending.swap(pending_);
    }
    for (auto& h : pending) deliver(std::move(h));
  }

  void release() override {
    std::lock_guard l(release_mu_);
    if (released_) return;
    released_ = true;
    if (thread_.joinable()) {
      char c = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
      thread_.join();
    }
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (listener_) {
      listener_.reset();
      if (endpoint_ && !endpoint_->path.empty()) ::unlink(endpoint_->path.c_str());
    }
    lock_.reset();  // closing the descriptor drops the flock
  }

  Status take_back() override {
    std::lock_guard l(release_mu_);
    if (!released_) return Status::success();
    Fd lock = open_lock(place_.lock_path);
    if (!lock) return err("cannot open " + place_.lock_path.string() + ": " + std::strerror(errno));
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return err("another launch holds the single-instance lock");
    listener_ = listen_for(place_, lock.fd, endpoint_);
    lock_ = std::move(lock);
    released_ = false;
    start_serving();
    return Status::success();
  }

 private:
  // One connection being read: its bytes so far and the moment it must be complete by.
  struct Client {
    Fd fd;
    std::chrono::steady_clock::time_point deadline;
    std::string bytes;
  };

  void start_serving() {
    if (listener_ && ::pipe2(wake_, O_CLOEXEC) == 0) thread_ = std::thread([this] { serve(); });
  }

  // Every connection is served side by side, each with one deadline for its whole
  // request: an idle or byte-by-byte client can hold only its own slot, never a real
  // second launch, which is answered as soon as its bytes arrive.
  void serve() {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(clients, [&](const Client& c) { return c.deadline <= now; });
      int timeout_ms = -1;
      for (const Client& c : clients) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
        timeout_ms = timeout_ms < 0 ? static_cast<int>(left) : std::min(timeout_ms, static_cast<int>(left));
      }
      fds.assign({{listener_.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}});
      for (const Client& c : clients) fds.push_back({c.fd.fd, POLLIN, 0});
      int rc = ::poll(fds.data(), fds.size(), timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN)) return;
      // Clients first, from the back, so that erasing keeps the indices of the rest.
      for (std::size_t i = clients.size(); i-- > 0;) {
        if (fds[i + 2].revents != 0 && !read_some(clients[i])) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (fds[0].revents & POLLIN) accept_all(clients);
    }
  }

  void accept_all(std::vector<Client>& clients) {
    while (true) {
      Fd conn(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) return;  // none left (EAGAIN) or a failed accept
      if (!peer_is_us(conn.fd)) {
        log::warn(kTarget, "refused a hand-over from another user");
        continue;
      }
      // A second launch writes as soon as it is connected: its request is usually here
      // already and is served before any slot is given up.
      Client c{std::move(conn), std::chrono::steady_clock::now() + kRequestDeadline, {}};
      if (!read_some(c)) continue;
      // Full: a connection that has sent nothing yet gives its slot up before one that is
      // part-way through a request; among equals, the oldest.
      if (clients.size() >= kMaxClients) {
        auto idle = std::find_if(clients.begin(), clients.end(), [](const Client& k) { return k.bytes.empty(); });
        clients.erase(idle != clients.end() ? idle : clients.begin());
      }
      clients.push_back(std::move(c));
    }
  }

  // Reads what has arrived; false when the connection is done with (the request came
  // whole and was handled, or it is refused, closed or broken).
  bool read_some(Client& c) {
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(c.fd.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      c.bytes.append(buf, static_cast<std::size_t>(n));
      if (c.bytes.size() < 8) continue;
      std::uint32_t size = get_u32(c.bytes.data() + 4);
      if (size > kMaxHandoverBytes) return false;
      if (c.bytes.size() < 8 + std::size_t{size}) continue;
      // Acknowledge whatever arrived complete, so the sender does not wait on us.
      [[maybe_unused]] ssize_t sent = ::send(c.fd.fd, "\x01", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (get_u32(c.bytes.data()) == kHandoverTag) handle(decode_handover(std::string_view(c.bytes).substr(8, size)));
      return false;
    }
  }

  void handle(Handover h) {
    std::unique_lock l(mu_);
    if (!callback_) {
      pending_.push_back(std::move(h));
      return;
    }
    l.unlock();
    deliver(std::move(h));
  }

  void deliver(Handover h) {
    std::function<void(std::vector<std::string>, std::string)> cb;
    {
      std::lock_guard l(mu_);
      cb = callback_;
    }
    if (cb) cb(std::move(h.args), std::move(h.cwd));
  }

  Place place_;
  Fd lock_;
  Fd listener_;
  std::optional<Endpoint> endpoint_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::function<void(std::vector<std::string>, std::string)> callback_;
  std::vector<Handover> pending_;  // hand-overs that came before the callback was set
  std::mutex release_mu_;
  bool released_ = false;
};

// True when the instance at `at` acknowledged the hand-over; false when nobody (of ours)
// listens there, or the hand-over was dropped or not answered in time.
bool hand_over(const std::optional<Endpoint>& at, const std::vector<std::string>& argv,
               std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  const int timeout_ms = static_cast<int>(std::clamp<long long>(left, 1, kIoTimeoutMs));
  if (!at) return false;
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  // A full backlog makes connect wait: no longer than this attempt may take.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&at->addr), at->len) != 0) return false;
  if (!peer_is_us(s.fd)) return false;
  std::string cwd;
  if (char* c = ::getcwd(nullptr, 0)) {
    cwd = c;
    std::free(c);
  }
  // The running instance reads the directory as text: one that is not valid UTF-8 is sent empty.
  if (!valid_utf8(cwd)) cwd.clear();
  std::string text = encode_handover(cwd, argv);
  std::string msg;
  put_u32(msg, kHandoverTag);
  put_u32(msg, static_cast<std::uint32_t>(text.size()));
  msg += text;
  if (!write_all(s.fd, msg, timeout_ms)) return false;
  char ack = 0;
  return read_all(s.fd, &ack, 1, timeout_ms);
}

}  // namespace

std::string encode_handover(std::string_view cwd, const std::vector<std::string>& args) {
  std::string text(cwd);
  for (const auto& a : args) {
    text += '|';
    text += a;
  }
  text.push_back('\0');
  return text;
}

Handover decode_handover(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string text = utf8_lossy(bytes);
  Handover h;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t bar = text.find('|', start);
    std::string piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (first) h.cwd = std::move(piece);
    else h.args.push_back(std::move(piece));
    first = false;
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return h;
}

Result<fs::path> instance_dir(const std::string& app_id) {
  if (app_id.empty() || app_id.find('/') != std::string::npos || app_id.starts_with(".")) {
    return err("invalid application identifier");
  }
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  fs::path dir;
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    dir = fs::path(xdg) / app_id;
  } else {
    // Not /tmp: another account could make the folder there first and so leave every
    // launch without a guard. The data folder is in our home, where nobody else can
    // create it; the host's name keeps a home shared between machines from joining
    // agents that cannot reach each other's sockets.
    const fs::path data = config::data_dir();
    if (Status made = config::create_private_dirs(data); !made) return err(made.error());
    char host[256] = {};
    std::string name = app_id;
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && std::strchr(host, '/') == nullptr) {
      name += std::string("-") + host;
    }
    dir = data / name;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  // Whoever made the folder first decides who can reach the socket: it must be ours.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!d || ::fstat(d.fd, &st) != 0) return err("cannot open " + dir.string() + ": " + std::strerror(errno));
  if (st.st_uid != getuid()) return err(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::fchmod(d.fd, 0700) != 0) {
    return err("cannot make " + dir.string() + " private: " + std::strerror(errno));
  }
  return dir;
}

InstanceOutcome acquire_single_instance(const std::string& app_id, const std::vector<std::string>& argv) {
  InstanceOutcome out;
  // Without the lock nothing would stop a second agent: this launch ends instead.
  auto no_guard = [&](const std::string& why) {
    out.error = "cannot set up the single-instance lock: " + why;
    log::warn(kTarget, "single-instance guard unavailable; not starting an unguarded agent",
              {log::display("error", why)});
    return std::move(out);
  };
  auto dir = instance_dir(app_id);
  if (!dir) return no_guard(dir.error());
  Place place{app_id, *dir / (app_id + "-sim.lock"), *dir / (app_id + "-sic.sock")};
  Fd lock = open_lock(place.lock_path);
  if (!lock) {
    const int e = errno;
    return no_guard("cannot open " + place.lock_path.string() + ": " + std::strerror(e));
  }
  auto become_instance = [&] {
    std::optional<Endpoint> at;
    Fd listener = listen_for(place, lock.fd, at);
    out.guard = std::make_unique<SocketGuard>(std::move(place), std::move(lock), std::move(listener), std::move(at));
  };
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
    become_instance();
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + kHandoverDeadline;
  std::chrono::milliseconds pause = kFirstPause;
  while (true) {
    // Found again on each try: the holder may have ended and another taken its place.
    if (hand_over(holder_endpoint(place, lock.fd), argv, deadline)) {
      out.handed_over = true;
      return out;
    }
    // Not listening yet, dropped, or going away: it may have ended meanwhile, and then
    // this launch is the instance.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
      become_instance();
      return out;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
  out.error = "another instance of the agent is running but did not take the hand-over within " +
              std::to_string(kHandoverDeadline.count()) + " s";
  log::warn(kTarget, "the running instance did not take the hand-over; not starting a second agent");
  return out;
}

}  // namespace kv::platform
