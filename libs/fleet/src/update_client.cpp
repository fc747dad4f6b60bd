#include "kv/fleet/update_client.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "kv/config/settings.h"
#include "kv/fleet/http.h"
#include "kv/fleet/release_manifest.h"
#include "kv/fleet/update_files.h"
#include "kv/process.h"

namespace kv::fleet {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kManifestLimit = 1024 * 1024;
constexpr int kMaxRedirects = 5;
constexpr std::string_view kFolderPrefix = "update-";

// This process's download folders, so that SIGTERM can remove them. The folder is made
// and entered under the same mutex, so a termination sees every folder that exists.
struct Downloads {
  std::mutex mu;
  std::set<fs::path> folders;
  bool stopping = false;
};
// Never destroyed: a termination may come while static objects are being destroyed.
Downloads& downloads() {
  static Downloads* d = new Downloads;
  return *d;
}

// The folder opened for its lock, without following a link.
int open_folder(const fs::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A URL as texts show it: parsed and without user information (a text that does not
// parse loses what looks like user information all the same).
std::string shown(std::string_view url) {
  if (auto d = http::display_url(url)) return *d;
  return config::without_user_info(url);
}

// Replaces every case-insensitive occurrence of `needle` (ASCII) in `text`.
void replace_all_nocase(std::string& text, std::string_view needle, std::string_view with) {
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  std::size_t pos = 0;
  while (pos + needle.size() <= text.size()) {
    bool match = true;
    for (std::size_t i = 0; i < needle.size() && match; ++i) match = lower(text[pos + i]) == lower(needle[i]);
    if (match) {
      text.replace(pos, needle.size(), with);
      pos += with.size();
    } else {
      ++pos;
    }
  }
}

std::vector<http::Header> request_headers(const UpdaterOptions& o) {
  std::vector<http::Header> headers;
  for (const auto& [name, value] : o.headers) headers.push_back({name, value});
  return headers;
}

// The download's bytes go to a file opened in a private folder and into the hash.
struct DownloadSink {
  int fd = -1;
  minisign::FileHasher hasher;
  std::string write_error;

  bool write(std::string_view chunk) {
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = std::strerror(n < 0 ? errno : EIO);
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    hasher.update(chunk.data(), chunk.size());
    return true;
  }
};

}  // namespace

const char* build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#else
  return "unknown";
#endif
}

std::string fill_placeholders(std::string_view endpoint, std::string_view target, std::string_view arch,
                              std::string_view current_version) {
  std::string url(endpoint);
  const std::pair<std::string_view, std::string_view> names[] = {
      {"target", target}, {"arch", arch}, {"current_version", current_version}};
  for (const auto& [name, value] : names) {
    replace_all_nocase(url, "{{" + std::string(name) + "}}", value);
    replace_all_nocase(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return url;
}

DownloadedRelease::DownloadedRelease(fs::path folder, int lock_fd, std::string version)
    : folder_(std::move(folder)), lock_fd_(lock_fd), version_(std::move(version)) {}

DownloadedRelease::DownloadedRelease(DownloadedRelease&& other) noexcept
    : folder_(std::move(other.folder_)), lock_fd_(std::exchange(other.lock_fd_, -1)),
      version_(std::move(other.version_)) {
  other.folder_.clear();
}

DownloadedRelease::~DownloadedRelease() {
  if (!folder_.empty()) {
    Downloads& d = downloads();
    std::lock_guard l(d.mu);
    std::error_code ec;
    fs::remove_all(folder_, ec);
    d.folders.erase(folder_);
  }
  // Only once the folder is gone: until then a sweep must leave it alone.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<DownloadedRelease> DownloadedRelease::make_folder(const fs::path& work_dir, std::string version) {
  Downloads& d = downloads();
  std::lock_guard l(d.mu);
  if (d.stopping) return err("the agent is stopping");
  // Between mkdtemp and the lock, another process's sweep may take the new folder for a
  // leftover; a folder removed under us is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string pattern = (work_dir / (std::string(kFolderPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      return err(fmt::format("could not make a folder for the update in {}: {}", work_dir.string(),
                             std::strerror(errno)));
    }
    int fd = open_folder(pattern);
    struct stat st {};
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      d.folders.insert(pattern);
      return DownloadedRelease(fs::path(pattern), fd, std::move(version));
    }
    if (fd >= 0) ::close(fd);
  }
  return err(fmt::format("could not make a folder for the update in {}: it was removed as it was made",
                         work_dir.string()));
}

std::vector<fs::path> sweep_update_folders(const fs::path& work_dir) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!path.filename().native().starts_with(kFolderPrefix)) continue;
    int fd = open_folder(path);  // not a folder, or a link: not ours to remove
    if (fd < 0) continue;
    struct stat st {};
    // A lock that cannot be had is a download that is still running, here or in another
    // process of this user.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rm;
      fs::remove_all(path, rm);
      if (!rm) removed.push_back(path);
    }
    ::close(fd);
  }
  return removed;
}

std::vector<fs::path> remove_downloads_in_progress() {
  Downloads& d = downloads();
  std::lock_guard l(d.mu);
  d.stopping = true;
  std::vector<fs::path> removed;
  for (const auto& folder : d.folders) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec) removed.push_back(folder);
  }
  d.folders.clear();
  return removed;
}

Result<Updater> Updater::build(UpdaterOptions options) {
  auto key = minisign::parse_public_key(options.public_key);
  if (!key) return err(key.error());
  if (options.endpoints.empty()) return err("no update source is configured");
  for (const auto& endpoint : options.endpoints) {
    // Named as it would be requested: a reader has no use for the template's placeholders.
    if (!http::uses_https(endpoint)) {
      return err(fmt::format("update endpoint {} does not use HTTPS",
                             shown(fill_placeholders(endpoint, options.target, options.arch, options.current_version))));
    }
  }
  return Updater(std::move(options), *key);
}

Result<std::optional<Release>> Updater::check() const {
  const auto& o = options_;
  const std::string platform = o.target + "-" + o.arch;
  const auto current = parse_version(o.current_version);
  std::string last_cause = "no endpoint was tried";
  for (const auto& endpoint : o.endpoints) {
    http::Request req;
    req.url = fill_placeholders(endpoint, o.target, o.arch, o.current_version);
    req.headers = request_headers(o);
    req.headers.push_back({"Accept", "application/json"});
    req.transport = http::Transport::HttpsOnly;
    req.total_limit = o.manifest_limit;
    req.connect_limit = o.connect_limit;
    req.body_limit = kManifestLimit;
    req.max_redirects = kMaxRedirects;
    http::Outcome outcome = http::perform(req);
    if (auto* failure = std::get_if<http::Failure>(&outcome)) {
      last_cause = failure->description;
      continue;
    }
    const auto& resp = std::get<http::Response>(outcome);
    if (resp.status == 204) return std::optional<Release>{};
    if (resp.status < 200 || resp.status > 299) {
      last_cause = fmt::format("update endpoint {} answered with status {}", shown(req.url), resp.status);
      continue;
    }
    if (!resp.body_complete) {
      last_cause = resp.body_too_large
                       ? fmt::format("the update manifest of {} is larger than {} bytes", shown(req.url), kManifestLimit)
                       : std::string(http::kBodyErrorText);
      continue;
    }
    auto manifest = parse_release_manifest(resp.body, platform);
    if (!manifest) {
      last_cause = fmt::format("{} ({})", manifest.error(), shown(req.url));
      continue;
    }
    auto offered = parse_version(manifest->version);
    if (!current || !offered || !(*current < *offered)) return std::optional<Release>{};
    if (manifest->url.empty() || manifest->signature.empty()) {
      last_cause = fmt::format("the update manifest of {} names no download for {}", shown(req.url), platform);
      continue;
    }
    Release release{manifest->version, o.current_version, manifest->notes, manifest->pub_date, manifest->url,
                    manifest->signature};
    return std::optional<Release>(std::move(release));
  }
  return err("no update endpoint gave a usable answer: " + last_cause);
}

Result<DownloadedRelease> Updater::download(const Release& release) const {
  const auto& o = options_;
  // Everything that can be refused is refused before a byte is fetched.
  if (!http::uses_https(release.url)) return err(fmt::format("the update download {} does not use HTTPS", shown(release.url)));
  auto sig = minisign::parse_signature(release.signature);
  if (!sig) return err(sig.error());
  if (Status s = minisign::check_signature(key_, *sig, release.version); !s) return err(s.error());

  // The system's temporary folder is often mounted noexec: the folder is made in the
  // data directory, readable by this user alone.
  std::error_code ec;
  fs::create_directories(o.work_dir, ec);
  // Up to 256 MiB each: what killed downloads left goes before another one starts.
  (void)sweep_update_folders(o.work_dir);
  auto made = DownloadedRelease::make_folder(o.work_dir, release.version);
  if (!made) return err(made.error());
  DownloadedRelease out = std::move(*made);
  DownloadSink sink;
  sink.fd = ::open(out.installer().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (sink.fd < 0) return err(fmt::format("could not create the update file: {}", std::strerror(errno)));

  http::Request req;
  req.url = release.url;
  req.headers = request_headers(o);
  req.transport = http::Transport::HttpsOnly;
  req.total_limit = o.download_limit;
  req.connect_limit = o.connect_limit;
  req.low_speed_bytes = o.low_speed_bytes;
  req.low_speed_time = o.low_speed_time;
  req.body_limit = o.max_bytes;
  req.max_redirects = kMaxRedirects;
  req.body_sink = [&sink](std::string_view chunk) { return sink.write(chunk); };
  http::Outcome outcome = http::perform(req);

  auto fail = [&sink](std::string text) -> Result<DownloadedRelease> {
    ::close(sink.fd);
    return err(std::move(text));
  };
  if (auto* failure = std::get_if<http::Failure>(&outcome)) return fail(failure->description);
  const auto& resp = std::get<http::Response>(outcome);
  if (resp.body_too_large) return fail(fmt::format("the update is larger than {} bytes", o.max_bytes));
  if (resp.status < 200 || resp.status > 299) {
    return fail(fmt::format("the update download {} answered with status {}", shown(release.url), resp.status));
  }
  if (!sink.write_error.empty()) return fail("could not write the update: " + sink.write_error);
  if (!resp.body_complete) return fail(std::string(http::kBodyErrorText));
  if (Status s = minisign::verify_file_hash(key_, *sig, sink.hasher.finish()); !s) return fail(s.error());
  // Executable only now that the bytes are known to be the signed ones.
  if (::fchmod(sink.fd, 0700) != 0 || ::close(sink.fd) != 0) {
    return err(fmt::format("could not prepare the update: {}", std::strerror(errno)));
  }
  return out;
}

Status Updater::install(const DownloadedRelease& release) const {
  const auto& o = options_;
  process::HiddenResult ran = process::run_hidden(release.installer(), {"--install-dir", o.install_dir.string()},
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(o.installer_deadline));
  if (ran.success) return Status::success();
  if (ran.timed_out) return err(fmt::format("the installer did not finish within {} s", o.installer_deadline.count()));
  if (ran.exit_code) return err(fmt::format("the installer ended with exit code {}", *ran.exit_code));
  if (ran.signal) return err(fmt::format("the installer was ended by signal {}", *ran.signal));
  return err("the installer could not be started: " + ran.output);
}

}  // namespace kv::fleet
