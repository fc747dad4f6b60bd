/*
 * Checks siphash<C, D> against libsodium's SipHash-2-4 on random keys and messages, and checks
 * that changing the round counts changes the result.
 */
#include "kv/fleet/siphash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <vector>

namespace kv::fleet {
namespace {

TEST(SipHash, TwoFourMatchesLibsodiumForEveryTailLength) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(7);
  // Lengths 0 to 64 hit each tail length from 0 to 7 bytes several times; the fixed seed keeps
  // every run's inputs the same.
  for (std::size_t len = 0; len <= 64; ++len) {
    std::array<std::uint8_t, 16> key{};
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> msg(len);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    unsigned char out[crypto_shorthash_siphash24_BYTES];
    crypto_shorthash_siphash24(out, msg.data(), msg.size(), key.data());
    std::uint64_t expected = 0;
    // libsodium writes the hash as 8 bytes, low byte first, so reading from out[7] down to out[0]
    // rebuilds the same 64-bit value.
    for (int i = 7; i >= 0; --i) expected = (expected << 8) | out[i];
    EXPECT_EQ((siphash<2, 4>(key, msg)), expected) << "length " << len;
  }
}

TEST(SipHash, RoundCountsMatter) {
  std::array<std::uint8_t, 16> key{};
  std::vector<std::uint8_t> msg(20, 1);
  EXPECT_NE((siphash<1, 3>(key, msg)), (siphash<2, 4>(key, msg)));
}

}  // namespace
}  // namespace kv::fleet
