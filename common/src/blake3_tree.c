// Chaining values of BLAKE3 subtrees, built on the official implementation's compression
// and many-input functions, so that parts of one input can be hashed on different threads
// and joined afterwards.
#include "blake3_tree.h"

#include <string.h>

#include "blake3_impl.h"

// Chunks hashed by one call of blake3_hash_many: a power of two, so such a group is a
// complete subtree.
#define GROUP_CHUNKS 64

static void store_cv(uint8_t out[BLAKE3_OUT_LEN], const uint32_t cv[8]) {
  for (size_t i = 0; i < 8; i++) {
    out[4 * i + 0] = (uint8_t)(cv[i] >> 0);
    out[4 * i + 1] = (uint8_t)(cv[i] >> 8);
    out[4 * i + 2] = (uint8_t)(cv[i] >> 16);
    out[4 * i + 3] = (uint8_t)(cv[i] >> 24);
  }
}

// One chunk of 1 to 1024 bytes, not the root.
static void chunk_cv(const uint8_t *input, size_t len, uint64_t counter, uint8_t out[BLAKE3_OUT_LEN]) {
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  size_t blocks = (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (size_t i = 0; i < blocks; i++) {
    uint8_t block[BLAKE3_BLOCK_LEN] = {0};
    size_t n = i + 1 == blocks ? len - i * BLAKE3_BLOCK_LEN : BLAKE3_BLOCK_LEN;
    memcpy(block, input + i * BLAKE3_BLOCK_LEN, n);
    uint8_t flags = (uint8_t)((i == 0 ? CHUNK_START : 0) | (i + 1 == blocks ? CHUNK_END : 0));
    blake3_compress_in_place(cv, block, (uint8_t)n, counter, flags);
  }
  store_cv(out, cv);
}

// A complete subtree of `chunks` full chunks, a power of two no larger than GROUP_CHUNKS.
static void group_cv(const uint8_t *input, size_t chunks, uint64_t counter, uint8_t out[BLAKE3_OUT_LEN]) {
  const uint8_t *inputs[GROUP_CHUNKS];
  uint8_t cvs[GROUP_CHUNKS * BLAKE3_OUT_LEN];
  for (size_t i = 0; i < chunks; i++) inputs[i] = input + i * BLAKE3_CHUNK_LEN;
  blake3_hash_many(inputs, chunks, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, counter, true, 0, CHUNK_START, CHUNK_END,
                   cvs);
  // Each level joins neighbouring pairs; a pair of chaining values is one parent block.
  for (size_t n = chunks; n > 1; n /= 2) {
    uint8_t parents[GROUP_CHUNKS / 2 * BLAKE3_OUT_LEN];
    for (size_t i = 0; i < n / 2; i++) inputs[i] = cvs + i * 2 * BLAKE3_OUT_LEN;
    blake3_hash_many(inputs, n / 2, 1, IV, 0, false, PARENT, 0, 0, parents);
    memcpy(cvs, parents, n / 2 * BLAKE3_OUT_LEN);
  }
  memcpy(out, cvs, BLAKE3_OUT_LEN);
}

static int is_power_of_two(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

static uint64_t round_down_to_power_of_two(uint64_t x) { return (uint64_t)1 << (63 - __builtin_clzll(x)); }

uint64_t brivane_b3_left_len(uint64_t len) {
  // The left subtree holds the largest power of two of chunks that leaves at least one byte
  // for the right.
  uint64_t full_chunks = (len - 1) / BLAKE3_CHUNK_LEN;
  return round_down_to_power_of_two(full_chunks) * BLAKE3_CHUNK_LEN;
}

void brivane_b3_parent_cv(const uint8_t left[BLAKE3_OUT_LEN], const uint8_t right[BLAKE3_OUT_LEN], int root,
                          uint8_t out[BLAKE3_OUT_LEN]) {
  uint8_t block[BLAKE3_BLOCK_LEN];
  memcpy(block, left, BLAKE3_OUT_LEN);
  memcpy(block + BLAKE3_OUT_LEN, right, BLAKE3_OUT_LEN);
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, (uint8_t)(PARENT | (root ? ROOT : 0)));
  store_cv(out, cv);
}

void brivane_b3_subtree_cv(const uint8_t *input, size_t len, uint64_t counter, uint8_t out[BLAKE3_OUT_LEN]) {
  if (len <= BLAKE3_CHUNK_LEN) {
    chunk_cv(input, len, counter, out);
    return;
  }
  if (len % BLAKE3_CHUNK_LEN == 0 && is_power_of_two(len / BLAKE3_CHUNK_LEN) &&
      len / BLAKE3_CHUNK_LEN <= GROUP_CHUNKS) {
    group_cv(input, len / BLAKE3_CHUNK_LEN, counter, out);
    return;
  }
  size_t left = (size_t)brivane_b3_left_len(len);
  uint8_t cvs[2 * BLAKE3_OUT_LEN];
  brivane_b3_subtree_cv(input, left, counter, cvs);
  brivane_b3_subtree_cv(input + left, len - left, counter + left / BLAKE3_CHUNK_LEN, cvs + BLAKE3_OUT_LEN);
  brivane_b3_parent_cv(cvs, cvs + BLAKE3_OUT_LEN, 0, out);
}
