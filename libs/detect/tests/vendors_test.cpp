/*
 * Checks the vendor table compiled into the detect library. It tests the table's order, each
 * vendor's icon and the sizes of its host lists. It also checks that the embedded text equals
 * vendors.json in the source tree, that host lookup maps to the right vendor, and which file
 * shapes the parser accepts or refuses.
 */
#include "kv/detect/vendors.h"
#include "kv_test_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kv::detect {
namespace {

TEST(VendorTable, SeventeenToolsWithTheirIconsInOrder) {
  struct Want {
    const char* label;
    const char* color;
    const char* letter;
    std::size_t substrings, hosts;
  } want[] = {
      {"ChatGPT", "#10A37F", "G", 3, 3},
      {"Claude Code", "#C96442", "\u2318", 1, 1},
      {"Claude", "#C96442", "C", 2, 1},
      {"Gemini", "linear-gradient(135deg,#4796E5,#9B72CB,#D96570)", "G", 3, 2},
      {"OpenAI API", "#10A37F", "O", 1, 2},
      {"Perplexity", "#1F8A8A", "P", 1, 1},
      {"Copilot", "#0078D4", "M", 2, 3},
      {"Cohere", "#39594D", "C", 1, 2},
      {"DeepSeek", "#4D6BFE", "D", 1, 2},
      {"Groq", "#F55036", "G", 1, 1},
      {"xAI", "#0D0D0D", "X", 1, 1},
      {"Cursor", "#0D0D0D", "\u2318", 1, 1},
      {"Hugging Face", "#FFB000", "H", 1, 1},
      {"Meta AI", "#0066FF", "M", 1, 1},
      {"Mistral", "#FF7000", "M", 1, 1},
      {"OpenRouter", "#6467F2", "O", 1, 1},
      {"Poe", "#5D4DF0", "P", 1, 1},
  };
  const auto& vs = vendor_table().vendors;
  // ASSERT, not EXPECT: a size mismatch stops here, before the loop would index past the end of
  // `want`.
  ASSERT_EQ(vs.size(), std::size(want));
  for (std::size_t i = 0; i < vs.size(); ++i) {
    EXPECT_EQ(vs[i].label, want[i].label);
    EXPECT_EQ(vs[i].icon.color, want[i].color) << want[i].label;
    EXPECT_EQ(vs[i].icon.letter, want[i].letter) << want[i].label;
    EXPECT_EQ(vs[i].host_substrings.size(), want[i].substrings) << want[i].label;
    EXPECT_EQ(vs[i].hosts.size(), want[i].hosts) << want[i].label;
  }
}

TEST(VendorTable, CompiledTextIsTheSourceFile) {
  // Binary mode keeps line endings as they are, so the embedded text must match the file byte for
  // byte.
  std::ifstream in(KV_SOURCE_DIR "/libs/detect/vendors.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(vendors_json_text(), ss.str());
}

TEST(VendorForHost, EarlierVendorWinsAndCaseIsIgnored) {
  // Mixed case ("CHAT.OpenAI.com") and a trailing dot ("claude.ai.") must still match. The two
  // anthropic.com hosts resolve to different vendors.
  const std::pair<const char*, const char*> cases[] = {
      {"chatgpt.com", "ChatGPT"},          {"CHAT.OpenAI.com", "ChatGPT"},    {"api.openai.com", "OpenAI API"},
      {"api.anthropic.com", "Claude Code"}, {"console.anthropic.com", "Claude"}, {"claude.ai.", "Claude"},
      {"api.githubcopilot.com", "Copilot"}, {"poe.com", "Poe"},               {"api.x.ai", "xAI"},
  };
  for (auto [host, label] : cases) {
    const Vendor* v = vendor_for_host(host);
    ASSERT_NE(v, nullptr) << host;
    EXPECT_EQ(v->label, label) << host;
  }
  // A host no vendor lists, and the empty host, both give nullptr.
  EXPECT_EQ(vendor_for_host("example.com"), nullptr);
  EXPECT_EQ(vendor_for_host(""), nullptr);
}

// A top-level "_comment" and an empty vendor list are accepted. A vendor without "icon", a number
// in "host_substrings", or a file without "vendors" is refused.
TEST(ParseVendorsFile, EveryMemberIsRequired) {
  EXPECT_TRUE(parse_vendors_file(R"({"_comment":"x","vendors":[]})"));
  EXPECT_TRUE(parse_vendors_file(
      R"({"vendors":[{"label":"A","host_substrings":[],"hosts":["a"],"icon":{"color":"#000000","letter":"A"}}]})"));
  EXPECT_FALSE(parse_vendors_file(R"({"vendors":[{"label":"A","host_substrings":[],"hosts":["a"]}]})"));
  EXPECT_FALSE(parse_vendors_file(
      R"({"vendors":[{"label":"A","host_substrings":[1],"hosts":[],"icon":{"color":"c","letter":"A"}}]})"));
  EXPECT_FALSE(parse_vendors_file(R"({"other":[]})"));
}

}  // namespace
}  // namespace kv::detect
