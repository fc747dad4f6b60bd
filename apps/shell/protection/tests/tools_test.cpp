/*
 * Tests tools.json through two paths: the quessel-invoke child process, which prints a command's
 * JSON answer, and direct in-process calls. Each test runs against a fresh HOME, so tests start
 * with no tools.json unless they write one. The tests cover the first-run write, single edits,
 * invalid files, event totals and concurrent changes.
 */
#include "protection/tools.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/home_fixture.h"
#include "kv/events/event_store.h"
#include "kv/strict_json.h"

namespace kv::shell {
namespace {

using Tools = testing::FreshHome;

// The exact text the first list_tools writes: all 17 catalogue labels in catalogue order. The
// layout is serialize_tools_config's two-space dump.
const char* const ALL_LABELS =
    "{\n  \"unmonitored\": [\n    \"ChatGPT\",\n    \"Claude Code\",\n    \"Claude\",\n    \"Gemini\",\n"
    "    \"OpenAI API\",\n    \"Perplexity\",\n    \"Copilot\",\n    \"Cohere\",\n    \"DeepSeek\",\n    \"Groq\",\n"
    "    \"xAI\",\n    \"Cursor\",\n    \"Hugging Face\",\n    \"Meta AI\",\n    \"Mistral\",\n    \"OpenRouter\",\n"
    "    \"Poe\"\n  ]\n}";

// With no file, load_unmonitored_tools writes every label as unmonitored. Setting ChatGPT
// monitored then erases only that label from the list.
TEST_F(Tools, FirstListWritesEveryLabelUnmonitoredAndSetRemovesOne) {
  auto first = invoke("list_tools");
  ASSERT_EQ(first.exit_code, 0);
  auto rows = parse_strict_json(first.out);
  ASSERT_TRUE(rows && rows->is_array());
  ASSERT_EQ(rows->size(), 17u);
  // The key order (name, monitored, events, org_locked) follows the order in which to_json inserts
  // the keys.
  EXPECT_EQ((*rows)[0].dump(), R"({"name":"ChatGPT","monitored":false,"events":0,"org_locked":false})");
  for (const auto& r : *rows) EXPECT_FALSE(r["monitored"].get<bool>());
  EXPECT_EQ(read("tools.json"), ALL_LABELS);

  auto set = invoke("set_tool_monitored", R"({"name":"ChatGPT","monitored":true})");
  ASSERT_EQ(set.exit_code, 0);
  // A successful set answers with the text null; invoke strips the trailing newlines.
  EXPECT_EQ(set.out, "null");
  std::string after = read("tools.json");
  EXPECT_EQ(after.find("\"ChatGPT\""), std::string::npos);
  EXPECT_NE(after.find("\"Claude Code\""), std::string::npos);
  // The same call again changes nothing.
  ASSERT_EQ(invoke("set_tool_monitored", R"({"name":"ChatGPT","monitored":true})").exit_code, 0);
  // Erasing a name that is already absent leaves the list as it was, so the saved text is byte for
  // byte the same.
  EXPECT_EQ(read("tools.json"), after);
  auto again = parse_strict_json(invoke("list_tools").out);
  EXPECT_TRUE((*again)[0]["monitored"].get<bool>());
  EXPECT_FALSE((*again)[1]["monitored"].get<bool>());
}

// Each text fails the strict parse or the shape check: a trailing comma, a string in place of the
// array, an array at the top level, and a duplicate key. load_unmonitored_tools then returns an
// empty list without writing, so every tool reads as monitored and the file keeps its text.
TEST_F(Tools, InvalidFileReadsAsEmptyAndIsLeftAloneUntilTheNextChange) {
  for (const char* bad : {"{\"unmonitored\": [\"Poe\",]}", "{\"unmonitored\": \"Poe\"}", "[]",
                          "{\"unmonitored\": [], \"unmonitored\": []}"}) {
    write("tools.json", bad);
    auto rows = parse_strict_json(invoke("list_tools").out);
    ASSERT_TRUE(rows) << bad;
    for (const auto& r : *rows) EXPECT_TRUE(r["monitored"].get<bool>()) << bad;
    EXPECT_EQ(read("tools.json"), bad);
  }
  // The file still holds the duplicate-key text, which reads as an empty list. The save therefore
  // replaces the whole file with just Poe.
  ASSERT_TRUE(set_tool_monitored("Poe", false).ok());
  EXPECT_EQ(read("tools.json"), "{\n  \"unmonitored\": [\n    \"Poe\"\n  ]\n}");
}

// An existing object without the key parses as an empty list, so no first-run write happens and
// every tool is monitored.
TEST_F(Tools, EmptyObjectMeansEveryToolMonitored) {
  write("tools.json", "{}");
  for (const auto& r : list_tools_answer()) EXPECT_TRUE(r["monitored"].get<bool>());
  ASSERT_TRUE(set_tool_monitored("Not In Catalogue", false).ok());
  // The second call finds the name already present and does not append it again.
  ASSERT_TRUE(set_tool_monitored("Not In Catalogue", false).ok());
  EXPECT_EQ(read("tools.json"), "{\n  \"unmonitored\": [\n    \"Not In Catalogue\"\n  ]\n}");
  // Rows come only from catalogue labels, so a stored name outside the catalogue adds no row.
  EXPECT_EQ(list_tools_answer().size(), 17u);
  ASSERT_TRUE(set_tool_monitored("Not In Catalogue", true).ok());
  // Removing the last name leaves an empty array, which the dump prints inline as [].
  EXPECT_EQ(read("tools.json"), "{\n  \"unmonitored\": []\n}");
}

// Totals join on exact label equality across all of a label's hosts. ChatGPT gets 1 (chatgpt.com)
// + 2 (chat.openai.com) = 3, and the row with ts 1 still counts. The lowercase chatgpt row matches
// no label.
TEST_F(Tools, EventsSumAToolsHostsWithExactLabels) {
  events::EventStore store{data("events.db")};
  auto add = [&](const char* app, const char* host, double ts) {
    events::NewEvent e;
    e.app = app;
    e.host = host;
    e.ts = ts;
    e.decision = "allow";
    ASSERT_TRUE(events::insert_event(store, e).ok());
  };
  add("ChatGPT", "chatgpt.com", 1);  // long ago still counts
  add("ChatGPT", "chat.openai.com", events::unix_now());
  add("ChatGPT", "chat.openai.com", events::unix_now());
  add("chatgpt", "chatgpt.com", events::unix_now());
  auto rows = list_tools_answer();
  EXPECT_EQ(rows[0]["events"].get<std::uint64_t>(), 3u);
  EXPECT_EQ(rows[1]["events"].get<std::uint64_t>(), 0u);
}

// std::erase drops every copy, so {A,B,A,C} becomes {B,C}. Adding B, which is present, changes
// nothing. The match is case-sensitive, so b is appended.
TEST(ToolsConfigEdit, SetMonitoredKeepsOrderAndNeverDuplicates) {
  ToolsConfig c{{"A", "B", "A", "C"}};
  set_monitored(c, "A", true);
  EXPECT_EQ(c.unmonitored, (std::vector<std::string>{"B", "C"}));
  set_monitored(c, "B", false);
  EXPECT_EQ(c.unmonitored, (std::vector<std::string>{"B", "C"}));
  set_monitored(c, "b", false);
  EXPECT_EQ(c.unmonitored, (std::vector<std::string>{"B", "C", "b"}));
}

// Each thread reads, edits and saves under the file lock. Without the lock, one save could drop
// another thread's name; all 16 names must survive. The initial {} prevents the first-run labels
// from being added.
TEST_F(Tools, ConcurrentChangesAreAllKept) {
  write("tools.json", "{}");
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i] { ASSERT_TRUE(set_tool_monitored("T" + std::to_string(i), false).ok()); });
  }
  for (auto& t : threads) t.join();
  auto loaded = load_tools_config(data("tools.json"));
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->unmonitored.size(), 16u);
}

}  // namespace
}  // namespace kv::shell
