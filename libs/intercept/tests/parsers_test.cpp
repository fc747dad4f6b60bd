/*
 * Table tests for the intercept library's pure text functions: the PAC answer marker check, the
 * listener owner check over kernel TCP socket tables, registry and gsettings output parsing, the
 * gsettings literal writer, the coverage warning and the status JSON. Each test passes strings or
 * hand-built InterceptStatus values straight to one function, so nothing here touches the network,
 * the registry or the desktop.
 */
#include <gtest/gtest.h>

#include "kv/intercept/intercept.h"

namespace kv::intercept {
namespace {

// An id matches only when a line end or a non-digit follows it, so id 1 is not found in "12001"
// but is found in "1 (also)". When the text ends right after the id, `complete` decides, because a
// cut-off read could go on with more digits.
TEST(PacMarker, MustEndAtALineEndOrANonDigit) {
  struct Case {
    std::string answer;
    std::uint32_t id;
    bool complete;
    bool want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n// kestrelon-user: 1\nfunction", 1, true, true},
      {"// kestrelon-user: 1\r\n", 1, true, true},
      {"// kestrelon-user: 12001\n", 1, true, false},  // another user sharing the ports
      {"// kestrelon-user: 12001\n// kestrelon-user: 1 (also)\n", 1, true, true},
      {"// kestrelon-user: 1", 1, true, true},
      {"// kestrelon-user: 1", 1, false, false},  // cut at the buffer's end: next byte unknown
      {"// kestrelon-user: 2\n", 1, true, false},
      {"//kestrelon-user: 1\n", 1, true, false},
      {"", 1, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pac_answer_has_marker(c.answer, c.id, c.complete), c.want) << c.answer;
}

// Lines as the kernel prints them; 4E20 = 20000, 0100007F = 127.0.0.1 on little-endian.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// Builds one table row with the given local address, port, state and uid. Passing 32-digit
// addresses makes IPv6 rows, since the helper only joins text.
std::string v4(const char* addr, const char* port, const char* state, int uid) {
  return std::string("   0: ") + addr + ":" + port + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + " 0 4242 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ListenerOwner, OnlyThisUidsLoopbackListenerCounts) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {kHeader + v4("0100007F", "4E20", "0A", 1000), true},
      {kHeader + v4("00000000", "4E20", "0A", 1000), true},                   // every address
      {kHeader + v4("0100007F", "4E20", "0A", 1001), false},                  // someone else's
      {kHeader + v4("0100007F", "4E21", "0A", 1000), false},                  // other port
      {kHeader + v4("0100007F", "4E20", "01", 1000), false},                  // a connection, not a listener
      {kHeader + v4("0200007F", "4E20", "0A", 1000), false},                  // 127.0.0.2 does not take 127.0.0.1
      {kHeader + v4("0100007F", "4E20", "0A", 1000) + v4("00000000", "4E20", "0A", 0), false},
      {kHeader + v4("00000000000000000000000000000000", "4E20", "0A", 1000), true},  // "::"
      {kHeader + v4("0000000000000000FFFF00000100007F", "4E20", "0A", 1000), true},  // ::ffff:127.0.0.1
      {kHeader + v4("00000000000000000000000001000000", "4E20", "0A", 1000), false}, // ::1
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(listener_owned_by(c.text, 20000, 1000), c.want) << c.text;
}

// The name match is case-sensitive, only REG_SZ counts, and the value runs to the line end with
// its spaces. An empty AutoConfigURL line does not stop the search, so the later URL is returned.
TEST(RegOutput, AutoConfigUrlValue) {
  const std::string two =
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
      "    AutoConfigURL    REG_SZ    \r\n"
      "    AutoConfigURL    REG_SZ    http://127.0.0.1:23004/u/1001/proxy.pac\r\n\r\n";
  EXPECT_EQ(parse_auto_config_url(two), "http://127.0.0.1:23004/u/1001/proxy.pac");
  EXPECT_EQ(parse_auto_config_url("    autoconfigurl    REG_SZ    http://x\n"), std::nullopt);
  EXPECT_EQ(parse_auto_config_url("    AutoConfigURL    REG_DWORD    0x1\n"), std::nullopt);
  EXPECT_EQ(parse_auto_config_url("ERROR: The system was unable to find the specified registry key or value.\n"),
            std::nullopt);
  EXPECT_EQ(parse_auto_config_url("AutoConfigURL REG_SZ http://a b\n"), "http://a b");
}

// A quoted '' gives an empty string. This differs from nullopt, which is returned for text that is
// not one quoted string: a typed value, an unescaped inner quote, or nothing at all.
TEST(GsettingsOutput, QuotedString) {
  EXPECT_EQ(parse_gsettings_string("'http://127.0.0.1:20001/u/0/proxy.pac'\n"), "http://127.0.0.1:20001/u/0/proxy.pac");
  EXPECT_EQ(parse_gsettings_string("''\n"), "");
  EXPECT_EQ(parse_gsettings_string("\"it's\"\n"), "it's");
  EXPECT_EQ(parse_gsettings_string("'a\\'b\\\\c'"), "a'b\\c");
  EXPECT_EQ(parse_gsettings_string("'auto'"), "auto");
  EXPECT_EQ(parse_gsettings_string("@as []"), std::nullopt);
  EXPECT_EQ(parse_gsettings_string("'a'b'"), std::nullopt);
  EXPECT_EQ(parse_gsettings_string(""), std::nullopt);
  // gsettings succeeds but GLib warns on standard error, which the runner appends.
  EXPECT_EQ(parse_gsettings_string("'auto'\n\n(process:16395): GLib-GIO-WARNING **: 14:11:00.669: Failed to create "
                                   "file monitor for /home/u/.config/glib-2.0/settings/keyfile: Unable to find "
                                   "default local file monitor type\n"),
            "auto");
  // Trailing text is tolerated only after the value. Output that opens with a blank line is
  // rejected even though a quoted string follows.
  EXPECT_EQ(parse_gsettings_string("\n(process:1): GLib-GIO-WARNING **: 'x'\n"), std::nullopt);
}

// Each value goes through the writer and back through the parser, so any quote, backslash, tab or
// non-ASCII byte left unescaped shows up as a mismatch.
TEST(GsettingsLiteral, QuotesAndEscapesSoTheValueComesBackUnchanged) {
  for (const char* v : {"", "http://127.0.0.1:20001/u/0/proxy.pac", "'quoted'", "\"double\"", "a\\b'c", "tab\there",
                        "@as []", "caf\xC3\xA9"}) {
    EXPECT_EQ(parse_gsettings_string(gsettings_string_literal(v)), v) << v;
  }
  EXPECT_EQ(gsettings_string_literal("it's"), "'it\\'s'");
}

InterceptStatus status(bool ca, std::vector<Surface> surfaces, bool proxy, bool pac) {
  InterceptStatus s;
  s.ca_trusted = ca;
  s.surfaces = std::move(surfaces);
  s.proxy_listening = proxy;
  s.pac_serving = pac;
  return s;
}

// The rules apply in this order. No trusted CA or no routed surface means no warning. A stopped
// PAC server comes before a stopped proxy, so with both down only the PAC message shows. Then
// comes a stopped proxy, then the unrouted surface names, comma-separated in list order.
TEST(CoverageWarning, InTheOrderOfItsRules) {
  const std::vector<Surface> routed{{"GNOME", true}};
  const std::vector<Surface> unrouted{{"GNOME", false}};
  const std::vector<Surface> mixed{{"GNOME", true}, {"Firefox", false}, {"KDE", false}};
  struct Case {
    InterceptStatus s;
    std::optional<std::string> want;
  } cases[] = {
      {status(false, {}, false, false), std::nullopt},
      {status(false, routed, false, false), std::nullopt},
      {status(true, unrouted, false, false), std::nullopt},
      {status(true, routed, false, true), "the inspection proxy is not running"},
      {status(true, routed, false, false), "the PAC server is not running, so this PC is sending AI traffic directly"},
      {status(true, routed, true, false), "the PAC server is not running, so this PC is sending AI traffic directly"},
      {status(true, mixed, true, true), "not covering Firefox, KDE"},
      {status(true, routed, true, true), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(coverage_warning(c.s), c.want);
  EXPECT_EQ(unrouted_surface_names(mixed), (std::vector<std::string>{"Firefox", "KDE"}));
}

// Surfaces are written under "services" as objects with "service" and "covered". A default status
// still writes all four members, with an empty array.
TEST(InterceptStatusJson, MembersInOrder) {
  EXPECT_EQ(to_json(status(true, {{"GNOME", false}}, true, false)).dump(),
            R"({"ca_trusted":true,"services":[{"service":"GNOME","covered":false}],"proxy_listening":true,"pac_serving":false})");
  EXPECT_EQ(to_json(InterceptStatus{}).dump(),
            R"({"ca_trusted":false,"services":[],"proxy_listening":false,"pac_serving":false})");
}

}  // namespace
}  // namespace kv::intercept
