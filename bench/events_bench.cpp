// events_bench [ROWS ...]: how long the `state` snapshot and the `list_tools` answer take
// on a large events.db, next to the plain queries of the same run. For each size
// (default 10,000, 100,000 and 1,000,000 rows) it builds an events.db in a temporary
// HOME whose rows are spread over the last 30 days and inserted in time order, as the
// sidecar appends them. With EVENTS_BENCH_KEEP set to a folder, the database of each
// size is built there once and copied in by later runs (building a million rows takes
// longer than the measuring). Then it prints medians of:
// - the plain queries: the snapshot's five queries, and the all-time grouped query of
//   `list_tools`;
// - `list_tools` first, in a fresh process that has never seen the database;
// - the first `state` in a fresh process, without and with the activity aggregates the
//   agent saves in its data directory;
// - `quessel-invoke state` as a whole process (start to exit), with and without the
//   aggregates saved;
// - warm `state` in one process: no new rows, 5 new rows before each call from a
//   connection of its own, and 5 new rows before each call appended by another process
//   as the sidecar does (one connection for its life, one transaction per row). That
//   process is started once, as the agent starts the sidecar: a fork before each call
//   would write-protect all of this process's memory, and the first write to each page
//   after it (the reader dropping its page cache, for one) would cost a copy-on-write
//   fault, tens of milliseconds in all that the agent never pays on a poll;
// - warm `list_tools`.
// The fresh-process figures come from this program started again with --child.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kv/config/paths.h"
#include "kv/events/activity.h"
#include "kv/events/event_store.h"
#include "kv/process.h"
#include "protection/state.h"
#include "protection/tools.h"

namespace {

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Between two calls with new rows. The page polls every 3 s; what an answer leaves to do
// in the background (the exact count that rules out deletions) is done long before the
// next poll, and this gap lets it finish as it would there.
constexpr std::chrono::milliseconds kPollGap{250};

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

const std::vector<std::pair<const char*, const char*>> kDestinations = {
    {"ChatGPT", "chatgpt.com"},           {"ChatGPT", "chat.openai.com"},    {"Claude", "claude.ai"},
    {"Claude Code", "api.anthropic.com"}, {"Gemini", "gemini.google.com"}, {"OpenAI API", "api.openai.com"},
    {"Copilot", "api.githubcopilot.com"}, {"Perplexity", "www.perplexity.ai"}, {"Cursor", "api2.cursor.sh"},
    {"DeepSeek", "chat.deepseek.com"},    {"Mistral", "mistral.ai"},         {"Poe", "poe.com"},
    {"Groq", "api.groq.com"},             {"xAI", "api.x.ai"},               {"Hugging Face", "huggingface.co"}};
const char* const kDecisions[] = {"allow", "allow", "allow", "allow", "redact", "block", "hold"};

// Appends `rows` rows with times from `from` to `to`, ascending, in one transaction.
void append(sqlite3* h, long rows, double from, double to, std::mt19937_64& rng) {
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO events (ts, host, app, decision, tier, preview, event_id, findings) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     -1, &st, nullptr);
  std::string preview(120, 'x');
  double step = rows > 0 ? (to - from) / static_cast<double>(rows) : 0;
  for (long i = 0; i < rows; ++i) {
    auto [app, host] = kDestinations[rng() % kDestinations.size()];
    sqlite3_bind_double(st, 1, from + step * static_cast<double>(i));
    sqlite3_bind_text(st, 2, host, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, app, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, kDecisions[rng() % 7], -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, rng() % 4 ? "web" : "api", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 6, preview.c_str(), -1, SQLITE_STATIC);
    std::string eid = "evt-" + std::to_string(rng());
    sqlite3_bind_text(st, 7, eid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, "[\"email\"]", -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
}

kv::events::Db open_writer(const fs::path& db_path) {
  auto db = kv::events::open_events_db(kv::events::EventStore{db_path}, kv::events::Role::Writer);
  if (!db) {
    std::fprintf(stderr, "cannot open %s: %s\n", db_path.c_str(), db.error().c_str());
    std::exit(1);
  }
  return std::move(*db);
}

// The time one call takes in a fresh process: this program again, in the same HOME.
double child_ms(const char* mode) {
  fs::path self = fs::read_symlink("/proc/self/exe");
  auto r = kv::process::run_hidden(self, {"--child", mode}, std::chrono::minutes(10));
  if (!r.success) {
    std::fprintf(stderr, "child %s failed: %s\n", mode, r.output.c_str());
    std::exit(1);
  }
  return std::atof(r.output.c_str());
}

double process_ms(const fs::path& program, const std::vector<std::string>& args) {
  auto t = clock_type::now();
  auto r = kv::process::run_hidden(program, args, std::chrono::minutes(10));
  double ms = ms_since(t);
  if (!r.success) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.output.c_str());
    std::exit(1);
  }
  return ms;
}

std::string state_text() { return kv::shell::to_json(kv::shell::build_status(true)).dump(); }

// The sidecar: one connection for its life. For each byte read from descriptor 3 it
// appends 5 rows, each in a transaction of its own, and answers with a byte; it ends
// when the other side closes.
int append_as_sidecar() {
  kv::events::Db db = open_writer(kv::config::events_db_path());
  std::mt19937_64 rng(std::random_device{}());
  char go;
  while (::read(3, &go, 1) == 1) {
    for (int i = 0; i < 5; ++i) {
      double at = kv::events::unix_now();
      append(db.get(), 1, at, at, rng);
    }
    if (::write(3, &go, 1) != 1) return 1;
  }
  return 0;
}

// The sidecar process of the run: started once, asked for 5 rows before each call.
class Sidecar {
 public:
  Sidecar() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    fs::path self = fs::read_symlink("/proc/self/exe");
    auto child = kv::process::ChildProcess::spawn(self, {"--child", "sidecar"}, {.pass_fd = fds[1]});
    ::close(fds[1]);
    if (!child) fail(child.error().c_str());
    child_ = std::move(*child);
    fd_ = fds[0];
  }
  ~Sidecar() {
    ::close(fd_);  // the sidecar ends on it
    while (child_->next_event(std::chrono::seconds(10))) {
    }
  }
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  void append_rows() {
    char go = 1;
    if (::write(fd_, &go, 1) != 1 || ::read(fd_, &go, 1) != 1) fail("the sidecar stopped");
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "sidecar: %s\n", what);
    std::exit(1);
  }
  std::unique_ptr<kv::process::ChildProcess> child_;
  int fd_ = -1;
};

int child(const std::string& mode) {
  if (mode == "sidecar") return append_as_sidecar();
  auto t = clock_type::now();
  if (mode == "state") (void)state_text();
  else if (mode == "list_tools") (void)kv::shell::list_tools_answer().dump();
  else return 2;
  std::printf("%.3f\n", ms_since(t));
  return 0;
}

void row(const char* what, double agent, double plain) {
  std::printf("  %-48s %10.2f ms   %10.1f ms   %8.0fx\n", what, agent, plain, agent > 0 ? plain / agent : 0);
}

void build(const fs::path& db_path, long rows, std::mt19937_64& rng) {
  double now = kv::events::unix_now();
  auto t = clock_type::now();
  kv::events::Db db = open_writer(db_path);
  append(db.get(), rows, now - 30 * 86400.0, now - 60, rng);
  sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  std::printf("%ld rows over 30 days, in time order (built in %.1f s)\n", rows, ms_since(t) / 1000);
}

// The database of `rows` rows at `db_path`: built, or copied from the kept folder. A kept
// one ages by the time since it was built; its rows still end before the appends.
void provide(const fs::path& db_path, long rows, std::mt19937_64& rng) {
  const char* keep = std::getenv("EVENTS_BENCH_KEEP");
  if (!keep || !*keep) return build(db_path, rows, rng);
  fs::path kept = fs::path(keep) / ("events-" + std::to_string(rows) + ".db");
  if (!fs::exists(kept)) {
    fs::create_directories(kept.parent_path());
    build(kept, rows, rng);
  } else {
    std::printf("%ld rows over 30 days, in time order (kept)\n", rows);
  }
  fs::create_directories(db_path.parent_path());
  fs::copy_file(kept, db_path, fs::copy_options::overwrite_existing);
  ::chmod(db_path.c_str(), 0600);
}

void run(long rows) {
  char tmpl[] = "/tmp/kv-bench-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  fs::path db_path = kv::config::events_db_path();
  fs::path saved = kv::config::activity_aggregates_path();
  kv::events::EventStore store{db_path};
  std::mt19937_64 rng(1);
  provide(db_path, rows, rng);
  auto t = clock_type::now();

  std::vector<double> plain, grouped;
  for (int i = 0; i < 3; ++i) {
    t = clock_type::now();
    auto a = kv::events::read_activity_plain(store, kv::events::unix_now());
    plain.push_back(ms_since(t));
    t = clock_type::now();
    auto g = kv::events::app_summary(store, std::nullopt, 200);
    grouped.push_back(ms_since(t));
  }
  double p = median(plain), g = median(grouped);

  std::printf("  %-48s %13s   %13s   %9s\n", "", "agent", "plain queries", "ratio");
  std::error_code ec;
  fs::remove(saved, ec);
  row("list_tools first, fresh process", child_ms("list_tools"), g);
  std::vector<double> first_none, invoke_none, first, invoke;
  fs::path invoke_path = fs::read_symlink("/proc/self/exe").parent_path() / "quessel-invoke";
  for (int i = 0; i < 3; ++i) {
    fs::remove(saved, ec);
    first_none.push_back(child_ms("state"));
  }
  row("first state, fresh process, none saved", median(first_none), p);
  for (int i = 0; i < 3; ++i) {
    fs::remove(saved, ec);
    invoke_none.push_back(process_ms(invoke_path, {"state"}));
  }
  row("quessel-invoke state, whole process, none saved", median(invoke_none), p);
  // A process that lives long enough saves the summary after its first answers.
  (void)state_text();
  (void)kv::shell::list_tools_answer().dump();
  for (int i = 0; i < 1000 && !fs::exists(saved); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 5; ++i) first.push_back(child_ms("state"));
  row("first state, fresh process, saved", median(first), p);
  for (int i = 0; i < 5; ++i) invoke.push_back(process_ms(invoke_path, {"state"}));
  row("quessel-invoke state, whole process", median(invoke), p);
  std::vector<double> tools_first;
  for (int i = 0; i < 5; ++i) tools_first.push_back(child_ms("list_tools"));
  row("list_tools first, fresh process, saved", median(tools_first), g);

  std::vector<double> idle, busy, sidecar, tools;
  for (int i = 0; i < 31; ++i) {
    t = clock_type::now();
    (void)state_text();
    idle.push_back(ms_since(t));
  }
  row("warm state, no new rows", median(idle), p);
  {
    kv::events::Db db = open_writer(db_path);
    for (int i = 0; i < 31; ++i) {
      std::this_thread::sleep_for(kPollGap);
      double at = kv::events::unix_now();
      append(db.get(), 5, at - 1, at, rng);
      t = clock_type::now();
      (void)state_text();
      busy.push_back(ms_since(t));
    }
  }
  row("warm state, 5 new rows per call", median(busy), p);
  {
    Sidecar other;
    for (int i = 0; i < 31; ++i) {
      std::this_thread::sleep_for(kPollGap);
      other.append_rows();
      t = clock_type::now();
      (void)state_text();
      sidecar.push_back(ms_since(t));
    }
  }
  row("warm state, 5 rows appended by another process", median(sidecar), p);
  for (int i = 0; i < 31; ++i) {
    t = clock_type::now();
    (void)kv::shell::list_tools_answer().dump();
    tools.push_back(ms_since(t));
  }
  row("warm list_tools", median(tools), g);
  std::fflush(stdout);
  fs::remove_all(home, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {10'000, 100'000, 1'000'000};
  for (long rows : sizes) run(rows);
  return 0;
}
