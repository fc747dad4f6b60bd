// events_bench [ROWS]: how long the `state` snapshot and the `list_tools` answer take on
// a large events.db. Builds two databases of ROWS rows (default 1,000,000) in a
// temporary HOME, one whose rows all lie in the last 7 days and one spread over 30 days,
// then prints for each the median time of the plain queries (one pass each) and of the
// `state` answer as the agent builds it (cached activity reader, warm), and their ratio;
// then the all-time grouped query alone and the median of repeated `list_tools` answers
// in the same process (goal: at most 50 ms at 1 million rows).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kv/config/paths.h"
#include "kv/events/activity.h"
#include "kv/events/event_store.h"
#include "protection/tools.h"
#include "protection/state.h"

namespace {

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void fill(const fs::path& db_path, long rows, double now, double span_days) {
  kv::events::EventStore store{db_path};
  auto db = kv::events::open_events_db(store, kv::events::Role::Writer);
  if (!db) {
    std::fprintf(stderr, "cannot open %s: %s\n", db_path.c_str(), db.error().c_str());
    std::exit(1);
  }
  sqlite3* h = db->get();
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO events (ts, host, app, decision, tier, preview, event_id, findings) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     -1, &st, nullptr);
  const std::vector<std::pair<const char*, const char*>> dest = {
      {"ChatGPT", "chatgpt.com"},       {"ChatGPT", "chat.openai.com"},    {"Claude", "claude.ai"},
      {"Claude Code", "api.anthropic.com"}, {"Gemini", "gemini.google.com"}, {"OpenAI API", "api.openai.com"},
      {"Copilot", "api.githubcopilot.com"}, {"Perplexity", "www.perplexity.ai"}, {"Cursor", "api2.cursor.sh"},
      {"DeepSeek", "chat.deepseek.com"}, {"Mistral", "mistral.ai"},         {"Poe", "poe.com"},
      {"Groq", "api.groq.com"},         {"xAI", "api.x.ai"},               {"Hugging Face", "huggingface.co"}};
  const char* decisions[] = {"allow", "allow", "allow", "allow", "redact", "block", "hold"};
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> age(0, span_days * 86400.0);
  std::string preview(120, 'x');
  for (long i = 0; i < rows; ++i) {
    auto [app, host] = dest[rng() % dest.size()];
    sqlite3_bind_double(st, 1, now - age(rng));
    sqlite3_bind_text(st, 2, host, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, app, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, decisions[rng() % 7], -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, rng() % 4 ? "web" : "api", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 6, preview.c_str(), -1, SQLITE_STATIC);
    std::string eid = "evt-" + std::to_string(i);
    sqlite3_bind_text(st, 7, eid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, "[\"email\"]", -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void run(const char* label, long rows, double span_days) {
  char tmpl[] = "/tmp/kv-bench-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  fs::path db = kv::config::events_db_path();
  const double now = kv::events::unix_now();
  auto t = clock_type::now();
  fill(db, rows, now, span_days);
  std::printf("%s: %ld rows built in %.1f s\n", label, rows, ms_since(t) / 1000);

  kv::events::EventStore store{db};
  std::vector<double> plain;
  for (int i = 0; i < 3; ++i) {
    t = clock_type::now();
    auto a = kv::events::read_activity_plain(store, kv::events::unix_now());
    plain.push_back(ms_since(t));
    if (i == 0) std::printf("  week total %lld, destinations %zu\n", static_cast<long long>(a.week.total),
                            a.destinations.size());
  }
  t = clock_type::now();
  auto first = kv::shell::to_json(kv::shell::build_status(true)).dump();
  double first_ms = ms_since(t);
  std::vector<double> state;
  for (int i = 0; i < 31; ++i) {
    t = clock_type::now();
    auto answer = kv::shell::to_json(kv::shell::build_status(true)).dump();
    state.push_back(ms_since(t));
  }
  double p = median(plain), s = median(state);
  std::printf("  plain queries: median %.1f ms\n", p);
  std::printf("  state: first %.1f ms (builds the cache), median %.2f ms, ratio %.1fx\n", first_ms, s, p / s);

  std::vector<double> grouped;
  for (int i = 0; i < 3; ++i) {
    t = clock_type::now();
    auto rows = kv::events::app_summary(store, std::nullopt, 200);
    grouped.push_back(ms_since(t));
  }
  t = clock_type::now();
  auto tools_first = kv::shell::list_tools_answer().dump();
  double tools_first_ms = ms_since(t);
  std::vector<double> tools;
  for (int i = 0; i < 31; ++i) {
    t = clock_type::now();
    auto answer = kv::shell::list_tools_answer().dump();
    tools.push_back(ms_since(t));
    if (answer != tools_first) std::printf("  list_tools: answers differ between calls\n");
  }
  double g = median(grouped), l = median(tools);
  std::printf("  all-time grouped query: median %.1f ms\n", g);
  std::printf("  list_tools: first %.1f ms, median %.2f ms (goal <= 50 ms), ratio %.1fx\n", tools_first_ms, l, g / l);
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  run("7 days", rows, 7.0 - 0.01);
  run("30 days", rows, 30.0);
  return 0;
}
