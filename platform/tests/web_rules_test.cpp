// The main window's page rules: which URIs are the app's own, which navigations leave
// it, what a request on the app's scheme answers and what the page may send.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "kv/platform/app_origin.h"
#include "kv/platform/asset_response.h"
#include "kv/platform/bridge_message.h"
#include "kv_test_paths.h"

using namespace kv::platform;

// Only the app's own scheme and host yield a path, and both are matched regardless of case. A bare
// host or "/" maps to /index.html, query and fragment are dropped, and look-alike hosts, user-info
// forms and other schemes give nullopt.
TEST(AppOrigin, PathsOfTheAppsOwnOriginOnly) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"kestrelon://app/index.html", "/index.html"},
      {"kestrelon://app/", "/index.html"},
      {"kestrelon://app", "/index.html"},
      {"kestrelon://app/assets/index-B37Al8uG.js?v=1#x", "/assets/index-B37Al8uG.js"},
      {"KESTRELON://APP/index.html", "/index.html"},
      {"kestrelon://app.evil.example/index.html", std::nullopt},
      {"kestrelon://app@evil.example/index.html", std::nullopt},
      {"kestrelon://application/index.html", std::nullopt},
      {"kestrelon://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  // Each failing case prints its URI, so a failure shows which input went wrong.
  for (const auto& c : cases) EXPECT_EQ(app_path_of(c.uri), c.path) << c.uri;
}

// The window program loads the page at its section's address and reads the section back
// from the address the page keeps; a section name never carries anything else into it.
TEST(AppOrigin, TheSectionTravelsInThePagesAddress) {
  // Only a plain section name goes into the query. An empty name, or one with "&", "/" or "#",
  // gives the bare page address, the same as no section at all.
  struct Out {
    std::optional<std::string_view> section;
    const char* url;
  } outs[] = {
      {"activity", "kestrelon://app/index.html?section=activity"},
      {"default", "kestrelon://app/index.html?section=default"},
      {std::nullopt, "kestrelon://app/index.html"},
      {"", "kestrelon://app/index.html"},
      {"a&b=c", "kestrelon://app/index.html"},
      {"../x", "kestrelon://app/index.html"},
      {"Activity#x", "kestrelon://app/index.html"},
  };
  for (const auto& o : outs) EXPECT_EQ(app_url_for_section(o.section), o.url) << o.url;

  // The first "section" parameter wins, an empty value counts as none, percent-escapes are not
  // decoded, a fragment is never read, and any other origin gives nullopt.
  struct In {
    const char* uri;
    std::optional<std::string> section;
  } ins[] = {
      {"kestrelon://app/index.html?section=settings", "settings"},
      {"kestrelon://app/?theme=x&section=activity#top", "activity"},
      {"kestrelon://app/index.html?section=settings&section=about", "settings"},
      {"kestrelon://app/index.html", std::nullopt},
      {"kestrelon://app/index.html?section=", std::nullopt},
      {"kestrelon://app/index.html?section=%61bout", std::nullopt},
      {"kestrelon://app/index.html?mysection=about", std::nullopt},
      {"kestrelon://app/index.html#section=about", std::nullopt},
      {"kestrelon://app.evil.example/?section=about", std::nullopt},
      {"https://example.com/?section=about", std::nullopt},
  };
  for (const auto& i : ins) EXPECT_EQ(app_section_of(i.uri), i.section) << i.uri;
  // Round trip: each name written into an address by app_url_for_section reads back unchanged.
  for (std::string_view s : {"activity", "settings", "default", "tools"}) {
    EXPECT_EQ(app_section_of(app_url_for_section(s)), std::string(s));
  }
}

// The agent's list of the page's sections is the page's section table: a section the
// page gains and the list lacks would be dropped when the window program reports it, and
// the window would open elsewhere after its program was started again.
TEST(AppOrigin, TheAgentKnowsThePagesSectionsByName) {
  // Reads the page's own source file so that both lists are checked against the same names.
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/apps/shell/ui/src/shell/sections.tsx");
  ASSERT_TRUE(in) << "sections.tsx not found";
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::set<std::string> page;
  // Captures the quoted value of each "name: '...'" in the source; \b keeps a longer key such as
  // "filename: '...'" from matching.
  const std::regex declared(R"(\bname:\s*'([^']*)')");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), declared); it != std::sregex_iterator(); ++it) {
    page.insert((*it)[1].str());
  }
  const std::set<std::string> agent(std::begin(kPageSections), std::end(kPageSections));
  EXPECT_EQ(agent, page);
  // Equal sizes show that kPageSections holds no name twice, since the set would have dropped a
  // duplicate.
  EXPECT_EQ(agent.size(), std::size(kPageSections));
  for (std::string_view name : kPageSections) EXPECT_TRUE(is_page_section(name)) << name;
  // Near misses are refused: the empty name, a different case, a trailing space and unknown names.
  for (std::string_view name : {"", "detail", "Activity", "activity ", "nowhere"}) {
    EXPECT_FALSE(is_page_section(name)) << name;
  }
}

TEST(Navigation, OnlyTheAppStaysAndOnlyUserLinksGoOut) {
  // A navigation with no click, as a script or a redirect makes it.
  auto req = [](std::string uri) {
    NavigationRequest r;
    r.uri = std::move(uri);
    return r;
  };
  // A left-button (button 1) link click, optionally asking for a new window.
  auto click = [&](std::string uri, bool new_window) {
    NavigationRequest r = req(std::move(uri));
    r.link_click = true;
    r.mouse_button = 1;
    r.new_window = new_window;
    return r;
  };
  struct Case {
    const char* name;
    NavigationRequest r;
    NavigationDecision want;
  };
  NavigationRequest ctrl_click = click("https://example.com/", false);
  ctrl_click.ctrl = true;
  NavigationRequest shift_mail = click("mailto:it@example.com", false);
  shift_mail.shift = true;
  NavigationRequest meta_blank = click("https://example.com/", true);
  meta_blank.meta = true;
  NavigationRequest alt_blank = click("https://example.com/", true);
  alt_blank.alt = true;
  NavigationRequest middle = click("https://example.com/", true);
  middle.mouse_button = 2;
  NavigationRequest script_open = req("https://example.com/");
  script_open.new_window = true;
  // Across these cases only the app's own page opens in place. Only a left-button click asking for
  // a new window, or held with ctrl or shift, opens externally, and only for web, mailto and tel
  // links. Meta, alt, the middle button, a scripted open, javascript: and ftp are refused.
  Case cases[] = {
      {"own page", req("kestrelon://app/index.html"), NavigationDecision::Allow},
      {"own page by link", click("kestrelon://app/index.html", false), NavigationDecision::Allow},
      {"other origin", req("https://evil.example/"), NavigationDecision::Refuse},
      {"plain click on a web link", click("https://example.com/", false), NavigationDecision::Refuse},
      {"look-alike host", req("kestrelon://app.evil.example/"), NavigationDecision::Refuse},
      {"file", req("file:///etc/passwd"), NavigationDecision::Refuse},
      {"data", req("data:text/html,<script>1</script>"), NavigationDecision::Refuse},
      {"javascript link", click("javascript:alert(1)", true), NavigationDecision::Refuse},
      {"own page in a new window", click("kestrelon://app/index.html", true), NavigationDecision::Refuse},
      {"target blank", click("https://example.com/docs", true), NavigationDecision::OpenExternally},
      {"ctrl click", ctrl_click, NavigationDecision::OpenExternally},
      {"shift click mailto", shift_mail, NavigationDecision::OpenExternally},
      {"tel", click("tel:+441234", true), NavigationDecision::OpenExternally},
      {"meta held", meta_blank, NavigationDecision::Refuse},
      {"alt held", alt_blank, NavigationDecision::Refuse},
      {"middle button", middle, NavigationDecision::Refuse},
      {"window.open without a click", script_open, NavigationDecision::Refuse},
      {"ftp in a new window", click("ftp://example.com/", true), NavigationDecision::Refuse},
  };
  // Each failing case prints its name.
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.r), c.want) << c.name;
}

std::string brotli(std::string_view text) {
  // The buffer is sized to the encoder's upper bound plus 16 bytes; size goes in as the capacity
  // and comes back as the compressed length.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  // Quality 5, default window, generic mode.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(AssetResponse, ServesFilesWithThePolicyAndTheHashOnlyOnThePage) {
  static const std::string page_bytes = brotli("hello");
  // Only the first 6 bytes of a valid stream, so decoding it fails and the file is answered with
  // 500.
  static const std::string truncated = brotli("a longer text that the table holds only in part").substr(0, 6);
  const AssetEntry entries[] = {
      {"/index.html", "text/html", page_bytes},
      {"/broken.js", "text/javascript", truncated},
  };
  // Two entries, and the hash source that is added to the script policy on the page alone.
  AssetTable table{entries, 2, "'sha256-abc='"};
  const std::string policy = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

  AssetResponse page = build_asset_response(table, "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_EQ(page.body, "hello");
  ASSERT_FALSE(page.headers.empty());
  // The page's policy is the base policy followed by a space and the hash.
  EXPECT_EQ(page.headers[0], (std::pair<std::string, std::string>{"Content-Security-Policy", policy + " 'sha256-abc='"}));

  AssetResponse missing = build_asset_response(table, "/nope.js");
  EXPECT_EQ(missing.status, 404);
  // A 404 still carries the base policy, without the hash.
  EXPECT_EQ(missing.headers[0].second, policy);

  EXPECT_EQ(build_asset_response(table, "/broken.js").status, 500);
  // Any path other than the page gets the base policy.
  EXPECT_EQ(content_security_policy(table, "/assets/x.css"), policy);
}

TEST(BridgeMessage, TakesANameAndAnObject) {
  auto ok = parse_bridge_message(R"({"cmd":"set_protection","args":{"enabled":true}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "set_protection");
  EXPECT_EQ(ok->args, (json{{"enabled", true}}));

  // A missing "args" becomes an empty object, not null.
  auto no_args = parse_bridge_message(R"({"cmd":"state"})");
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(no_args->args.is_object());
  EXPECT_TRUE(no_args->args.empty());

  // Refused: empty text, an array, no "cmd", a non-string "cmd", "cmd" given twice, "args" that is
  // not an object, and text after the object.
  for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":1})", R"({"cmd":"a","cmd":"b"})",
                          R"({"cmd":"state","args":[1]})", R"({"cmd":"state"} trailing)"}) {
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
  }
}
