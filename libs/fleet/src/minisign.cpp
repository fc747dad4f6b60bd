/*
 * Reads minisign public keys and signatures and checks them with libsodium in two stages.
 * check_signature runs before any download: it verifies the global signature over the signature
 * bytes and trusted comment, and it requires exactly one version token in that comment, matching
 * the offered version. verify_file_hash runs afterwards on the digest that FileHasher builds from
 * the streamed bytes. Both stages require the signature's key id to equal the key's, and they
 * accept only the "ED" algorithm bytes. Every public entry calls init_sodium first, so libsodium
 * is ready before any of its calls.
 */
#include "kv/fleet/minisign.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace kv::fleet::minisign {
namespace {

// kTrusted keeps its trailing space, so sizeof(kTrusted) - 1 is the length of the prefix that
// parse_signature strips from the trusted comment.
const char kUntrusted[] = "untrusted comment:";
const char kTrusted[] = "trusted comment: ";

bool init_sodium() {
  // A function-local static, so sodium_init runs once even with concurrent first callers; later
  // calls return the cached result.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Nothing decodes to nothing; libsodium must not be handed the null pointers of empty
  // buffers (a finding of the fuzz target).
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Decoded base64 is never longer than its text, so a buffer the size of the input cannot
  // overflow; it is cut to the real length afterwards.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // With no ignore set, any stray character fails the decode; checking `end` also rejects text
  // where the decoder stopped before the last character.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Lines without their "\n" or "\r\n" ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // An empty input gives no lines, and a final "\n" adds no empty last line; "a\n\nb" gives "a",
  // "", "b".
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// substr clamps to the string, so a string shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// The setting is base64 of the whole key file. Its second line is itself base64 of 42 bytes: 2
// algorithm bytes that must be 'E','d', an 8-byte key id and a 32-byte key (2 + 8 + 32 = 42).
Result<PublicKey> parse_public_key(std::string_view base64_file) {
  init_sodium();
  const Error bad = err("the update public key is not a minisign public key");
  auto file = base64_decode(base64_file);
  if (!file) return bad;
  // The lines below are views into this string, so it must outlive them.
  std::string text(file->begin(), file->end());
  auto lines = lines_of(text);
  if (lines.size() < 2 || !starts_with(lines[0], kUntrusted)) return bad;
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return bad;
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// Accepts either the signature file's text or base64 of it. In the base64 case, line breaks and
// spaces are dropped before decoding, and the decoded text must still begin with the untrusted
// comment.
Result<Signature> parse_signature(std::string_view text) {
  init_sodium();
  const Error bad = err("the update signature is not a minisign signature");
  std::string owned;
  if (!starts_with(text, kUntrusted)) {
    // The manifest may carry the file's text in base64, as the public key is given.
    std::string compact;
    for (char c : text) {
      if (c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
    }
    auto decoded = base64_decode(compact);
    if (!decoded) return bad;
    owned.assign(decoded->begin(), decoded->end());
    // text now views `owned`, which lives until the function returns.
    text = owned;
    if (!starts_with(text, kUntrusted)) return bad;
  }
  auto lines = lines_of(text);
  if (lines.size() < 4 || !starts_with(lines[2], kTrusted)) return bad;
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes = 2 algorithm + 8 key id + 64 signature.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return bad;
  Signature sig;
  std::copy_n(raw->begin(), 2, sig.algorithm.begin());
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(sizeof(kTrusted) - 1));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Status check_signature(const PublicKey& key, const Signature& sig, std::string_view offered_version) {
  init_sodium();
  if (sig.key_id != key.key_id) return err("the update is signed with an unknown key");
  if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D') return err("the update signature is not in the prehashed form");
  // The signed message for the global signature is the 64 signature bytes followed by the trusted
  // comment text.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return err("the update's trusted comment is not signed by the update key");
  }
  // Exactly one version token, equal byte for byte to the version on offer.
  int found = 0;
  bool equal = false;
  std::string_view rest = sig.trusted_comment;
  // Tokens are split on spaces and tabs. For the comment "timestamp:1 version:1.2.3" and an
  // offered "1.2.3", found is 1 and equal is true. Two version tokens fail even when both match.
  // The comparison is exact, so "1.2.3 " or "v1.2.3" would not match.
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \t");
    std::string_view token = rest.substr(0, end);
    if (starts_with(token, "version:")) {
      ++found;
      equal = token.substr(8) == offered_version;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (found != 1 || !equal) {
    return err("the update's signed version does not match the offered version " + std::string(offered_version));
  }
  return Status::success();
}

Status verify_file_hash(const PublicKey& key, const Signature& sig, const Hash& file_hash) {
  init_sodium();
  if (sig.key_id != key.key_id) return err("the update is signed with an unknown key");
  if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D') return err("the update signature is not in the prehashed form");
  // The detached signature covers the file's digest, not its bytes, so the whole file never needs
  // to be held in memory.
  if (crypto_sign_verify_detached(sig.signature.data(), file_hash.data(), file_hash.size(), key.key.data()) != 0) {
    return err("the update's signature does not match the downloaded file");
  }
  return Status::success();
}

FileHasher::FileHasher() {
  init_sodium();
  // An unkeyed state with a 64-byte output length; finish must request the same length.
  crypto_generichash_init(&state_, nullptr, 0, 64);
}

void FileHasher::update(const void* data, std::size_t size) {
  crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), size);
}

// Call once, after the last update.
Hash FileHasher::finish() {
  Hash h{};
  crypto_generichash_final(&state_, h.data(), h.size());
  return h;
}

}  // namespace kv::fleet::minisign
