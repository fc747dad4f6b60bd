// The self-update client: asks the release endpoints for a newer release, downloads it
// with its minisign signature checked, and runs the installer. Platform-free apart from
// the child process; blocking, so callers run it on the blocking pool. Built by the
// update check and install_update (apps/shell/fleet).
//
// - Check: endpoints are tried in order with the caller's headers (X-KT-Cohort), after
//   "{{target}}", "{{arch}}" and "{{current_version}}" (also percent-encoded) are filled
//   in. 204 means no release and decides; a transport error, another status or an
//   unusable manifest moves on to the next endpoint.
// - Download: https only, also across redirects; the signature is checked against the
//   key and the offered version before a byte is fetched; the file is streamed into a
//   private folder ("update-*", made with mkdtemp) in `work_dir` (the data directory),
//   hashed as it arrives, capped at 256 MiB, and made executable only once its
//   signature verifies. The folder goes with the
//   DownloadedRelease, whatever the outcome.
// - Leftovers: a process that dies mid-download cannot remove its folder. Each folder is
//   held by an flock on the folder itself for as long as its DownloadedRelease lives;
//   the kernel drops that lock when the holder dies, so `sweep_update_folders` removes
//   exactly the folders nobody holds. A download sweeps before it starts; the agent also
//   sweeps at start, and at its end (Quit or a signal) removes its own folders in
//   progress (remove_downloads_in_progress).
// - Install: the release is a self-contained installer program, run directly (through
//   kv/process.h) as `installer --install-dir <install_dir>`; exit 0 means the new
//   version is in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/fleet/minisign.h"
#include "kv/result.h"

namespace kv::fleet {

inline constexpr std::uint64_t kMaxUpdateBytes = 268435456;  // 256 MiB

struct UpdaterOptions {
  std::string public_key;  // base64 of a minisign public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch;
  std::vector<std::string> endpoints;
  std::vector<std::pair<std::string, std::string>> headers;  // on every release request
  std::filesystem::path work_dir;                            // where the download folder is made
  std::filesystem::path install_dir;
  std::chrono::seconds installer_deadline{600};
  std::uint64_t max_bytes = kMaxUpdateBytes;
  // Transfer limits; tests shorten them.
  std::chrono::milliseconds manifest_limit{30000};
  std::chrono::milliseconds connect_limit{10000};
  std::chrono::milliseconds download_limit{30 * 60 * 1000};
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
};

struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // display form
  std::string url;
  std::string signature;
};

// A verified installer in its private folder; the folder is held (locked) while this
// object lives and removed with it.
class DownloadedRelease {
 public:
  // A new folder "update-XXXXXX" in `work_dir`, already held.
  static Result<DownloadedRelease> make_folder(const std::filesystem::path& work_dir, std::string version);
  ~DownloadedRelease();
  DownloadedRelease(DownloadedRelease&& other) noexcept;
  DownloadedRelease& operator=(DownloadedRelease&&) = delete;
  DownloadedRelease(const DownloadedRelease&) = delete;

  std::filesystem::path installer() const { return folder_ / "installer"; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::string& version() const { return version_; }

 private:
  DownloadedRelease(std::filesystem::path folder, int lock_fd, std::string version);
  std::filesystem::path folder_;
  int lock_fd_ = -1;
  std::string version_;
};

// Removes the "update-*" folders in `work_dir` that no live download holds (left by a
// process that was killed); gives the folders it removed.
std::vector<std::filesystem::path> sweep_update_folders(const std::filesystem::path& work_dir);

// For the end of the process (Quit, or a signal that ends it): removes the folders of
// this process's downloads in progress and refuses any download from then on; gives the
// folders it removed. Not for a signal handler: it takes a mutex and removes files.
std::vector<std::filesystem::path> remove_downloads_in_progress();

// The name of the architecture the agent was built for ("x86_64", "aarch64").
const char* build_arch();

// "{{name}}" placeholders in literal or percent-encoded form (either case) replaced.
std::string fill_placeholders(std::string_view endpoint, std::string_view target, std::string_view arch,
                              std::string_view current_version);

class Updater {
 public:
  // Fails on a public key that is not one, an empty endpoint list or an endpoint that
  // does not use HTTPS.
  static Result<Updater> build(UpdaterOptions options);

  // A newer release, none, or why no endpoint gave a usable answer.
  Result<std::optional<Release>> check() const;
  Result<DownloadedRelease> download(const Release& release) const;
  Status install(const DownloadedRelease& release) const;

  const UpdaterOptions& options() const { return options_; }

 private:
  Updater(UpdaterOptions options, minisign::PublicKey key) : options_(std::move(options)), key_(key) {}
  UpdaterOptions options_;
  minisign::PublicKey key_;
};

}  // namespace kv::fleet
