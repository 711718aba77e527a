// One bundle being written: its members' bytes, handed over in segments, go to its hasher and to
// its temporary strictly in turn.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/blake3.hpp"
#include "small_memory.hpp"
#include "writer.hpp"

namespace trovel::store {

struct BundleJob {
  // Members handed over together, with the memory blocks their bytes are in.
  struct Segment {
    std::vector<std::string_view> pieces;
    std::vector<size_t> blocks;
    uint64_t bytes = 0;
  };
  static constexpr size_t kStaging = size_t{256} << 10;

  unsigned slot = 0;  // of its temporary
  // Its members are hashed as they arrive but not written: the bundle is expected in the store
  // already. Should it be missing, they are read again from their files (see members).
  bool hash_only = false;
  // Each member's file (its index in the run's list), size and content hash, for that reading.
  struct Source {
    uint32_t file;
    uint64_t size;
    ContentHash hash;
  };
  std::vector<Source> members;
  ContentHash hash;
  uint64_t size = 0;  // of all its members
  // Written by the segments, strictly in turn.
  common::Blake3 hasher;
  std::optional<common::AtomicFile> file;
  std::string staging;    // bytes not yet written, so that small members are written together
                          // (kStaging at most: reserved once)
  common::Status status;  // the first failure to write the temporary
  size_t segments = 0;    // turns handed out (by the folding thread)
  std::mutex mutex;
  std::condition_variable cv;
  size_t next_turn = 0;

  common::Status open(Writer& writer);
  common::Status write_staged(Writer& writer);

  void add_in_turn(size_t turn, const Segment& segment, Writer& writer, SmallMemory& memory);
};

}  // namespace trovel::store
