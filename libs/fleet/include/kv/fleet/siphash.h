// SipHash-c-d (Aumasson and Bernstein): a keyed 64-bit hash. The cohort id uses the
// 1-3 variant; the parameters are template arguments so the 2-4 form can be checked
// against the reference vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv::fleet {

namespace detail {
// Valid only for b from 1 to 63; every call here passes 13, 16, 17, 21 or 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
struct SipState {
  std::uint64_t v0, v1, v2, v3;
  // One SipRound, run C times per 8-byte block and D times in finalisation.
  constexpr void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};
// Reads n bytes little-endian into the low bytes; n of 0 gives 0, so a message whose length is a
// multiple of 8 has an empty tail.
constexpr std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace detail

template <int C, int D>
constexpr std::uint64_t siphash(const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> message) {
  const std::uint64_t k0 = detail::load_le(key.data(), 8), k1 = detail::load_le(key.data() + 8, 8);
  detail::SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                     k1 ^ 0x7465646279746573ULL};
  // whole rounds the length down to a multiple of 8: 13 bytes give one 8-byte block and a 5-byte
  // tail.
  const std::size_t n = message.size(), whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = detail::load_le(message.data() + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // The length's low byte goes in the top byte above the tail, so 13 bytes give (13 << 56) plus
  // the five tail bytes.
  std::uint64_t last = (static_cast<std::uint64_t>(n & 0xff) << 56) | detail::load_le(message.data() + whole, n - whole);
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;
  // Marks finalisation before the D rounds that mix the state into the 64-bit result.
  s.v2 ^= 0xff;
  for (int r = 0; r < D; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace kv::fleet
