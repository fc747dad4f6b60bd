/*
 * Writes log lines to one file per UTC day, named prefix.YYYY-MM-DD in the options' folder. accept
 * queues each line under mu_, or drops and counts it when the queue is at capacity. A writer
 * thread in run swaps out the whole queue, joins it into one buffer and writes it under file_mu_,
 * opening the new day's file when the name changes. Sequence counters let flush wait until every
 * line queued before it has been handled, and the destructor stops the writer only after it has
 * emptied the queue.
 */
#include "kv/log_file_sink.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::log {

DailyFileSink::DailyFileSink(Options options) : options_(std::move(options)) {
  // Without a supplied clock the system clock decides the day and the file name.
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (options_.start_writer) start_writer();
}

DailyFileSink::~DailyFileSink() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

void DailyFileSink::start_writer() {
  std::lock_guard l(mu_);
  if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
}

std::string DailyFileSink::file_name(std::string_view prefix, std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Status DailyFileSink::open_now() {
  std::lock_guard l(file_mu_);
  return ensure_open(options_.clock());
}

Status DailyFileSink::ensure_open(std::chrono::system_clock::time_point now) {
  std::string name = file_name(options_.prefix, now);
  // The same day's file is already open; a new name (midnight UTC has passed) opens the new file
  // before the old one is closed.
  if (fd_ >= 0 && name == open_name_) return Status::success();
  if (options_.before_open) {
    Status ready = options_.before_open();
    if (!ready) return ready;
  }
  std::filesystem::path path = options_.dir / name;
  // O_NOFOLLOW refuses a symbolic link as the file itself; O_APPEND puts each write at the file's
  // end.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    int e = errno;
    return err(fmt::format("could not open {}: {} (os error {})", path.string(), std::strerror(e), e));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  open_name_ = std::move(name);
  return Status::success();
}

void DailyFileSink::accept(Level, std::string line) {
  {
    std::lock_guard l(mu_);
    if (queue_.size() >= options_.capacity) {
      ++dropped_;
      return;
    }
    line += '\n';
    queue_.push_back(std::move(line));
    ++queued_seq_;
  }
  wake_.notify_one();
}

std::uint64_t DailyFileSink::dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}

void DailyFileSink::flush() {
  std::unique_lock l(mu_);
  // Without a writer nothing drains the queue, and the writer waiting on itself would never
  // return; otherwise the wait lasts at most 5 seconds.
  if (!writer_.joinable() || writer_.get_id() == std::this_thread::get_id()) return;
  std::uint64_t target = queued_seq_;
  written_cv_.wait_for(l, std::chrono::seconds(5), [&] { return written_seq_ >= target; });
}

void DailyFileSink::write_batch(const std::string& bytes) {
  std::lock_guard l(file_mu_);
  // A file that cannot be opened (folder removed, disk trouble) costs these lines; the
  // next batch tries again.
  if (!ensure_open(options_.clock())) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A partial write goes on from where it stopped; any error but an interrupt drops the rest of
    // the batch.
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void DailyFileSink::run() {
  std::unique_lock l(mu_);
  while (true) {
    wake_.wait(l, [&] { return stop_ || !queue_.empty(); });
    // The loop ends only once the queue is empty, so lines accepted before the destructor are
    // still written.
    if (queue_.empty() && stop_) break;
    std::deque<std::string> batch;
    batch.swap(queue_);
    l.unlock();
    std::string bytes;
    for (const std::string& line : batch) bytes += line;
    write_batch(bytes);
    l.lock();
    // Counted after the write, failed or not, so flush returns only once its lines have been
    // handled.
    written_seq_ += batch.size();
    written_cv_.notify_all();
  }
}

}  // namespace kv::log
