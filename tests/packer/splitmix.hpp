// The deterministic test input of the chunking vectors: SplitMix64 words, little-endian.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace testing_input {

inline std::vector<uint8_t> splitmix_bytes(uint64_t seed, size_t n) {
  std::vector<uint8_t> out((n + 7) / 8 * 8);
  uint64_t x = seed;
  for (size_t at = 0; at < out.size(); at += 8) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (int b = 0; b < 8; ++b) out[at + b] = static_cast<uint8_t>(z >> (8 * b));
  }
  out.resize(n);
  return out;
}

}  // namespace testing_input
