// Verification of minisign signatures with libsodium, for the self-update client.
// Keys and signatures arrive as text: the public key is the base64 of a minisign
// public-key file (the form the build setting holds); a signature is the text of a
// minisign signature file, or that text in base64. Only the prehashed form ("ED":
// Ed25519 over the file's BLAKE2b-512) is accepted, and the trusted comment is bound to
// the offered version, so an older signed release cannot be replayed as a newer one.
#pragma once

#include <array>
#include <cstdint>
#include <sodium.h>
#include <string>
#include <string_view>

#include "kv/result.h"

namespace kv::fleet::minisign {

using KeyId = std::array<std::uint8_t, 8>;
using Hash = std::array<std::uint8_t, 64>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" legacy
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The base64 of a public-key file (untrusted comment line, key line).
Result<PublicKey> parse_public_key(std::string_view base64_file);
// A signature file's text, or the base64 of that text.
Result<Signature> parse_signature(std::string_view text);

// Everything that can be checked before the file is fetched: the key id, the prehashed
// form, the global signature over signature and trusted comment, and exactly one
// `version:V` token in the trusted comment with V byte-equal to `offered_version`.
Status check_signature(const PublicKey& key, const Signature& sig, std::string_view offered_version);
// The file's own signature, given its BLAKE2b-512 hash.
Status verify_file_hash(const PublicKey& key, const Signature& sig, const Hash& file_hash);

// BLAKE2b-512 fed in pieces, as a download arrives.
class FileHasher {
 public:
  FileHasher();
  void update(const void* data, std::size_t size);
  Hash finish();

 private:
  crypto_generichash_state state_;
};

}  // namespace kv::fleet::minisign
