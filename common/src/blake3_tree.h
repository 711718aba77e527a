// Chaining values of BLAKE3 subtrees (1 KiB chunks below, parent nodes above). A subtree
// starting at chunk `counter` is one the tree of the whole input really has when its start is
// a multiple of its own size rounded up to a power of two of chunks.
#ifndef BRIVANE_BLAKE3_TREE_H
#define BRIVANE_BLAKE3_TREE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Chaining value (not the root) of the subtree over `len` bytes (at least 1) at chunk `counter`.
void brivane_b3_subtree_cv(const uint8_t *input, size_t len, uint64_t counter, uint8_t out[32]);
// Chaining value of a parent node; with `root` set, the first 32 bytes of the root's output,
// that is the digest.
void brivane_b3_parent_cv(const uint8_t left[32], const uint8_t right[32], int root, uint8_t out[32]);
// Bytes under the left child of a node over `len` bytes (more than one chunk).
uint64_t brivane_b3_left_len(uint64_t len);

#ifdef __cplusplus
}
#endif

#endif
