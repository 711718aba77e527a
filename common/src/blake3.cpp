/*
 * Wraps the BLAKE3 library's hasher for input arriving in pieces, with a one-shot form for data
 * already in memory.
 */
#include "common/blake3.hpp"

#include <blake3.h>

#include "common/hex.hpp"

namespace common {

struct Blake3::State {
  blake3_hasher h;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
Blake3::~Blake3() = default;
// A moved-from hasher holds no state: it may only be destroyed or assigned to.
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;

void Blake3::update(const void* data, size_t size) { blake3_hasher_update(&state_->h, data, size); }

// Leaves the hasher untouched, so update() may continue afterwards; reset() starts a new message.
Digest Blake3::finalize() const {
  Digest d;
  blake3_hasher_finalize(&state_->h, d.data(), d.size());
  return d;
}

void Blake3::reset() { blake3_hasher_init(&state_->h); }

Digest blake3(const void* data, size_t size) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, size);
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

std::string digest_hex(const Digest& d) { return hex::encode(d); }

}  // namespace common
