// The compiled-in front end: the page that the agent serves references only files of
// its own table, and its policy carries the hash of the script bundle it serves.
#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "kv/platform/asset_response.h"
#include "app/lib.h"

namespace {

std::string sha256_source(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(CompiledContext, ServedPageCarriesThePolicyWithItsBundlesHash) {
  ASSERT_GE(sodium_init(), 0);
  const kv::platform::AssetTable& table = kv::shell::build_context();
  auto page = kv::platform::build_asset_response(table, "/index.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Kestrelon Vantle</title>"), std::string::npos);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex(R"re(<script type="module"[^>]*src="([^"]+)")re")));
  auto bundle = table.read(m[1].str());
  ASSERT_TRUE(bundle) << m[1].str() << " is not in the table";
  EXPECT_EQ(page.headers.at(0).first, "Content-Security-Policy");
  EXPECT_EQ(page.headers.at(0).second,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                sha256_source(*bundle));

  // Every local file the page links is served.
  std::string body = page.body;
  std::regex ref(R"re((?:src|href)="(/[^"]*)")re");
  int refs = 0;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), ref); it != std::sregex_iterator(); ++it, ++refs) {
    EXPECT_TRUE(table.find((*it)[1].str())) << (*it)[1].str();
  }
  EXPECT_GE(refs, 2);  // the bundle and the page icon
  EXPECT_EQ(kv::platform::build_asset_response(table, "/missing.js").status, 404);
}

}  // namespace
