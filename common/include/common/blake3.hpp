// BLAKE3-256 over the official C implementation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace common {

using Digest = std::array<uint8_t, 32>;

class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;

  void update(const void* data, size_t size);
  void update(std::span<const uint8_t> data) { update(data.data(), data.size()); }
  void update(std::string_view data) { update(data.data(), data.size()); }
  Digest finalize() const;
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest blake3(const void* data, size_t size);
inline Digest blake3(std::string_view data) { return blake3(data.data(), data.size()); }
inline Digest blake3(std::span<const uint8_t> data) { return blake3(data.data(), data.size()); }
// 64 lowercase hexadecimal digits.
std::string digest_hex(const Digest& d);

}  // namespace common
