// The trusted comment of a release signature that verifies: the harness signs every
// input's comment with a fixed test key (libsodium, from a fixed seed), writes the
// signature file, reads it back and checks it against the offered version, so the
// `version:` check is reached. The input is the offered version, a line feed, and the
// comment.
#include <sodium.h>

#include <array>
#include <string>

#include "fuzz_support.h"
#include "kv/fleet/minisign.h"

namespace {

namespace ms = kv::fleet::minisign;

struct TestKey {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  std::array<unsigned char, 8> key_id{0x4b, 0x56, 0x46, 0x55, 0x5a, 0x5a, 0x00, 0x01};
  ms::Hash file_hash{};
  unsigned char file_signature[crypto_sign_BYTES];
  ms::PublicKey parsed;
};

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string bytes_of(const void* p, std::size_t n) { return std::string(static_cast<const char*>(p), n); }

const TestKey& test_key() {
  static const TestKey key = [] {
    kv::fuzz::require(sodium_init() >= 0, "libsodium starts");
    TestKey k;
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(0x5a ^ i);
    crypto_sign_seed_keypair(k.public_key, k.secret_key, seed);
    const std::string release = "the release's bytes";
    crypto_generichash(k.file_hash.data(), k.file_hash.size(), reinterpret_cast<const unsigned char*>(release.data()),
                       release.size(), nullptr, 0);
    crypto_sign_detached(k.file_signature, nullptr, k.file_hash.data(), k.file_hash.size(), k.secret_key);
    const std::string key_file = "untrusted comment: minisign public key of the fuzz harness\n" +
                                 base64("Ed" + bytes_of(k.key_id.data(), 8) + bytes_of(k.public_key, 32)) + "\n";
    auto parsed = ms::parse_public_key(base64(key_file));
    kv::fuzz::require(parsed.ok(), "the harness's public key reads");
    k.parsed = *parsed;
    return k;
  }();
  return key;
}

// Whether `comment` holds `version:<offered>` as a token between blanks or tabs.
bool has_version_token(std::string_view comment, std::string_view offered) {
  const std::string token = "version:" + std::string(offered);
  for (std::size_t at = comment.find(token); at != std::string_view::npos; at = comment.find(token, at + 1)) {
    const bool starts = at == 0 || comment[at - 1] == ' ' || comment[at - 1] == '\t';
    const std::size_t end = at + token.size();
    const bool ends = end == comment.size() || comment[end] == ' ' || comment[end] == '\t';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kv::fuzz::require;
  const TestKey& key = test_key();
  const std::string_view input = kv::fuzz::text(data, size);
  const std::size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view offered = input.substr(0, nl);
  const std::string comment(input.substr(nl + 1));

  const std::string signature = bytes_of(key.file_signature, sizeof key.file_signature);
  const std::string signed_part = signature + comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size(), key.secret_key);
  const std::string file = "untrusted comment: signature from the fuzz harness's key\n" +
                           base64("ED" + bytes_of(key.key_id.data(), 8) + signature) + "\ntrusted comment: " + comment +
                           "\n" + base64(bytes_of(global, sizeof global)) + "\n";

  auto sig = ms::parse_signature(file);
  // A comment holding a line feed spills into the global signature's line; one ending
  // in a carriage return loses it as a line end.
  const bool one_line = comment.find('\n') == std::string::npos && (comment.empty() || comment.back() != '\r');
  if (one_line) require(sig.ok() && sig->trusted_comment == comment, "a one-line comment reads back unchanged");
  if (!sig) return 0;
  require(ms::verify_file_hash(key.parsed, *sig, key.file_hash).ok(), "the harness's file signature verifies");

  const kv::Status checked = ms::check_signature(key.parsed, *sig, offered);
  if (sig->trusted_comment != comment) {
    require(!checked.ok(), "a comment other than the signed one never passes");
    return 0;
  }
  if (checked.ok()) require(has_version_token(comment, offered), "a passing comment names the offered version");
  const bool blank_free = offered.find_first_of(" \t") == std::string_view::npos;
  if (blank_free && comment == "version:" + std::string(offered)) {
    require(checked.ok(), "a comment of just the offered version passes");
  }
  return 0;
}
