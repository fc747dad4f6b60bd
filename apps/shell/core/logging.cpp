#include "core/logging.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kv/config/paths.h"
#include "kv/log.h"
#include "kv/log_file_sink.h"
#include "kv/log_stdout_sink.h"
#include "kv/utf8.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr const char* kLoggingLog = "quessel_shell_lib::logging";
constexpr const char* kVersion = KV_VERSION;
constexpr const char* kDefaultFilter = "info,quessel=debug";
constexpr auto kRetention = std::chrono::seconds(604800);
constexpr std::size_t kShownLines = 200;

// Set once file logging works: the panic hook records fatal errors only then.
std::atomic<bool> g_file_logging{false};

// KESTRELON_LOG when it is set and parses, else the default; read once per start.
std::string filter_from_env() {
  const char* v = std::getenv("KESTRELON_LOG");
  if (v && log::valid_filter(v)) return v;
  return kDefaultFilter;
}

// The writer lives for the rest of the process (the facade keeps pointing at it);
// the guard only makes sure that what is queued reaches the file when it is dropped.
class FileGuard : public LogGuard {
 public:
  ~FileGuard() override { log::flush(); }
};

bool is_log_name(std::string_view name) {
  return name.size() >= kLogPrefix.size() && name.substr(0, kLogPrefix.size()) == kLogPrefix && valid_utf8(name);
}

// "vantle.log.YYYY-MM-DD": the files the agent writes. Names in this form sort by date.
bool is_dated_log_name(std::string_view name) {
  constexpr std::string_view pattern = "####-##-##";
  if (name.size() != kLogPrefix.size() + 1 + pattern.size()) return false;
  if (name.substr(0, kLogPrefix.size()) != kLogPrefix || name[kLogPrefix.size()] != '.') return false;
  std::string_view date = name.substr(kLogPrefix.size() + 1);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    bool digit = date[i] >= '0' && date[i] <= '9';
    if (pattern[i] == '#' ? !digit : date[i] != '-') return false;
  }
  return true;
}

// The names of the log files of `dir`; an unlistable folder gives none.
template <class F>
void for_each_log_name(const fs::path& dir, F&& fn) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (is_log_name(name)) fn(::dirfd(d), name);
  }
  ::closedir(d);
}

// The last lines of the file, read from its end: only as much as `kShownLines` needs,
// decoded lossily so that one torn character does not hide the log. nullopt when the
// file cannot be read.
std::optional<std::vector<std::string>> tail_lines(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // Chunks from the end backwards, joined once at the end: the cost is linear in what is
  // read, however long the last line.
  std::vector<std::string> chunks;
  std::size_t total = 0;
  off_t end = st.st_size;
  std::size_t line_feeds = 0;
  std::size_t trailing = 0;  // 1 when the file ends with a line feed
  constexpr off_t kChunk = 64 * 1024;
  // One line feed more than the lines shown marks the start of the first shown line;
  // a line feed that ends the file ends the last line rather than starting one.
  while (end > 0) {
    off_t start = std::max<off_t>(0, end - kChunk);
    std::string chunk(static_cast<std::size_t>(end - start), '\0');
    std::size_t got = 0;
    while (got < chunk.size()) {
      ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < chunk.size()) {
      ::close(fd);
      return std::nullopt;
    }
    if (chunks.empty() && !chunk.empty() && chunk.back() == '\n') trailing = 1;
    line_feeds += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    total += chunk.size();
    chunks.push_back(std::move(chunk));
    end = start;
    if (line_feeds > kShownLines + trailing) break;
  }
  ::close(fd);
  std::string data;
  data.reserve(total);
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) data += *it;
  chunks.clear();
  if (end > 0) data.erase(0, data.find('\n') + 1);  // a line cut by the read

  std::string text = utf8_lossy(data);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::size_t stop = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
    lines.push_back(text.substr(pos, stop - pos));
    pos = lf + 1;
  }
  return lines;
}

}  // namespace

std::vector<fs::path> list_log_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for_each_log_name(dir, [&](int, std::string_view name) { out.push_back(dir / std::string(name)); });
  return out;
}

void purge_old_logs(const fs::path& dir, system_clock::time_point now) {
  system_clock::time_point cutoff = now - kRetention;
  for_each_log_name(dir, [&](int dfd, std::string_view name) {
    std::string n(name);
    struct stat st{};
    // The entry itself (a link is judged and removed as a link), never a file's content.
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    auto written = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (written < cutoff) (void)::unlinkat(dfd, n.c_str(), 0);
  });
}

std::unique_ptr<LogGuard> init_logging() {
  fs::path dir = config::logs_dir();
  std::string filter = filter_from_env();
  auto to_stdout = [&](const char* message, std::initializer_list<log::Field> fields) -> std::unique_ptr<LogGuard> {
    static log::StdoutSink stdout_sink(log::StdoutSink::colour_from_env());
    log::install(&stdout_sink, filter);
    log::warn(kLoggingLog, message, fields);
    return nullptr;
  };

  Status made = config::create_private_dirs(dir);
  if (!made) {
    return to_stdout("could not create log dir; logging to stdout only",
                     {log::display("error", made.error()), log::display("dir", dir.string())});
  }
  purge_old_logs(dir, system_clock::now());

  log::DailyFileSink::Options options;
  options.dir = dir;
  auto* sink = new log::DailyFileSink(std::move(options));
  if (Status opened = sink->open_now(); !opened) {
    delete sink;
    return to_stdout("could not open log file; logging to stdout only",
                     {log::display("error", opened.error()), log::display("dir", dir.string())});
  }
  if (!log::install(sink, filter)) delete sink;  // a sink is installed already: keep it
  // Exits that bypass run_app's own (a library calling exit()) still write what is queued.
  std::atexit([] { log::flush(); });
  g_file_logging = true;
  log::info(kLoggingLog, "agent starting", {log::str("version", kVersion), log::display("dir", dir.string())});
  return std::make_unique<FileGuard>();
}

std::unique_ptr<LogGuard> init_tool_logging() {
  fs::path dir = config::logs_dir();
  struct stat st{};
  // `logs` taken by something else: keep the default (standard error).
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return nullptr;
  log::DailyFileSink::Options options;
  options.dir = dir;
  options.before_open = [dir] { return config::create_private_dirs(dir); };
  auto* sink = new log::DailyFileSink(std::move(options));
  if (!log::install(sink, filter_from_env())) {
    delete sink;
    return nullptr;
  }
  std::atexit([] { log::flush(); });
  return std::make_unique<FileGuard>();
}

namespace {
// Replaced ones are never freed: a panic on another thread may be running one.
std::atomic<const std::function<void()>*> g_panic_cleanup{nullptr};
}  // namespace

void set_panic_cleanup(std::function<void()> cleanup) {
  g_panic_cleanup.store(cleanup ? new std::function<void()>(std::move(cleanup)) : nullptr);
}

void panic_hook(const std::string& location, const std::string& message) {
  if (g_file_logging) {
    log::error(kLoggingLog, "PANIC - the agent is aborting",
               {log::display("location", location), log::display("message", message)});
    if (const std::function<void()>* cleanup = g_panic_cleanup.load()) (*cleanup)();
    log::flush();
  }
  std::string line = "the agent panicked at " + location + ":\n" + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string diagnostics_text_for(const fs::path& dir) {
  std::string text = std::string("Kestrelon Vantle ") + kVersion + "\nplatform: linux\nlogs: " + utf8_lossy(dir.string()) + "\n";
  // The newest day by the date in the name: a stray "vantle.logs-old" or a ".bak" copy
  // sorts after the dated files but is not the current log.
  std::string newest;
  for_each_log_name(dir, [&](int, std::string_view name) {
    if (is_dated_log_name(name) && name > newest) newest = std::string(name);
  });
  if (!newest.empty()) {
    if (auto lines = tail_lines(dir / newest)) {
      std::size_t shown = std::min(lines->size(), kShownLines);
      text += "\n--- last " + std::to_string(shown) + " lines ---\n";
      for (std::size_t i = lines->size() - shown; i < lines->size(); ++i) {
        if (i != lines->size() - shown) text += '\n';
        text += (*lines)[i];
      }
      return text;
    }
  }
  return text + "\n(no log file yet \u2014 this agent has not written one)";
}

std::string diagnostics_text() { return diagnostics_text_for(config::logs_dir()); }

}  // namespace kv::shell
