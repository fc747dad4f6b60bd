/*
 * Tests the embed_assets bundle reader on a front-end build written to a temporary folder.
 * read_bundle must key each file by its URL path, find the page's single module script and hash
 * it. A table built from the bundle's entries must then decompress every file and serve the page
 * with that hash in its policy. Refusals, module script matching and the rendered source are
 * checked separately.
 */
#include "asset_bundle.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "kv/platform/asset_response.h"

namespace fs = std::filesystem;
using kv::tools::Bundle;

namespace {

// Gives each test its own fresh folder under /tmp, removed after the test.
class DistDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-dist-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }

  // What a front-end build gives: a page that loads its hashed bundle and style sheet.
  void build(const std::string& js_name, const std::string& js, const std::string& css_name) {
    // Clearing first means a second build in one test leaves no files of the first, so the count
    // stays at four.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write("index.html", "<!doctype html><html><head><title>Kestrelon Vantle</title>"
                        "<script type=\"module\" crossorigin src=\"/assets/" + js_name + "\"></script>"
                        "<link rel=\"stylesheet\" crossorigin href=\"/assets/" + css_name + "\"></head>"
                        "<body><div id=\"root\"></div></body></html>");
    write("assets/" + js_name, js);
    write("assets/" + css_name, "body{margin:0}");
    write("kestrelon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  }

  // The table the agent would compile in, over the bundle's own bytes.
  static kv::platform::AssetTable table_of(const Bundle& b, std::vector<kv::platform::AssetEntry>& entries) {
    // entries belongs to the caller: the table keeps only entries.data(), so the vector must
    // outlive the table, and it is refilled on each call.
    entries.clear();
    for (auto& f : b.files) entries.push_back({f.path, f.mime, f.compressed});
    return kv::platform::AssetTable{entries.data(), entries.size(), b.script_hash};
  }

  fs::path dir_;
};

// Computed apart from the tool with libsodium. The 32 digest bytes give 44 base64 characters;
// adding the 8 of 'sha256- and the closing quote makes 53 in all.
std::string expected_hash(const std::string& script) {
  if (sodium_init() < 0) return {};
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST_F(DistDir, NewBundleNamesGiveMatchingKeysAndHash) {
  std::vector<kv::platform::AssetEntry> entries;
  // Two builds with different names and contents, so the keys and the hash must follow each build.
  for (auto [js_name, js, css] : {std::tuple{"index-B37Al8uG.js", "console.log('one');", "index-Db8pKfKD.css"},
                                  std::tuple{"index-Zx9_q-4k.js", "console.log('two, a new build');", "index-N3w.css"}}) {
    build(js_name, js, css);
    auto bundle = kv::tools::read_bundle(dir_);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->script_path, std::string("/assets/") + js_name);
    EXPECT_EQ(bundle->script_hash, expected_hash(js));
    EXPECT_EQ(bundle->script_hash.size(), 53u);

    auto table = table_of(*bundle, entries);
    // The page, the script, the style sheet and the svg.
    ASSERT_EQ(table.count, 4u);
    EXPECT_EQ(table.read(std::string("/assets/") + js_name), js);
    EXPECT_TRUE(table.find(std::string("/assets/") + css));
    EXPECT_EQ(table.read("/kestrelon.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    auto page = kv::platform::build_asset_response(table, "/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.mime, "text/html");
    EXPECT_NE(page.body.find(js_name), std::string::npos);
    ASSERT_GE(page.headers.size(), 1u);
    EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
    // The hash is appended after the fixed policy because the path is /index.html.
    EXPECT_EQ(page.headers[0].second,
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                  expected_hash(js));
  }
}

TEST_F(DistDir, RefusesAPageWhoseScriptIsNotInTheBuild) {
  build("index-A.js", "x", "index-A.css");
  fs::remove(dir_ / "assets/index-A.js");
  auto bundle = kv::tools::read_bundle(dir_);
  ASSERT_FALSE(bundle);
  // The error names the script the page asks for.
  EXPECT_NE(bundle.error().find("/assets/index-A.js"), std::string::npos);
}

TEST_F(DistDir, RefusesFileNamesThatAreNotPlain) {
  build("index-A.js", "x", "index-A.css");
  // One file whose name holds a quote refuses the whole bundle.
  write("assets/evil\".js", "x");
  EXPECT_FALSE(kv::tools::read_bundle(dir_));
}

TEST(ModuleScript, FindsExactlyOneModuleScript) {
  EXPECT_EQ(*kv::tools::module_script_of(R"(<script type="module" crossorigin src="/assets/a.js"></script>)"),
            "/assets/a.js");
  // Tag and attribute case, quote style and attribute order do not matter, and a script without
  // type module is ignored.
  EXPECT_EQ(*kv::tools::module_script_of(R"(<SCRIPT src='/b.js' type='module'></SCRIPT><script src="/legacy.js"></script>)"),
            "/b.js");
  EXPECT_FALSE(kv::tools::module_script_of("<p>no script</p>"));
  // Two module scripts are an error, not a choice.
  EXPECT_FALSE(kv::tools::module_script_of(R"(<script type="module" src="/a.js"></script><script type="module" src="/b.js"></script>)"));
}

TEST(RenderedSource, DefinesTheTableWithEveryEntry) {
  Bundle b;
  b.files.push_back({"/index.html", "text/html", "<p>", kv::tools::brotli_compress("<p>")});
  b.script_hash = "'sha256-x'";
  std::string src = kv::tools::render_table_source(b);
  EXPECT_NE(src.find("const platform::AssetTable& build_context()"), std::string::npos);
  EXPECT_NE(src.find("{\"/index.html\", \"text/html\""), std::string::npos);
  EXPECT_NE(src.find("\"'sha256-x'\""), std::string::npos);
}

}  // namespace
