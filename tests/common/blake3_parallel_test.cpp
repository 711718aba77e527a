#include <fcntl.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blake3.hpp"
#include "common/fd.hpp"
#include "packer/splitmix.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr size_t kLargest = (size_t{1} << 26) + 1;

const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> data = testing_input::splitmix_bytes(0xB1A4E3, kLargest);
  return data;
}

// Every power of two from 1 to 2^26 bytes, one byte either side of it, and no bytes at all.
std::vector<size_t> sizes_around_powers_of_two() {
  std::vector<size_t> sizes{0};
  for (int k = 0; k <= 26; ++k) {
    const size_t p = size_t{1} << k;
    for (size_t s : {p - 1, p, p + 1})
      if (s != 0 && s != sizes.back()) sizes.push_back(s);
  }
  return sizes;
}

// The official one-thread hasher is the reference.
TEST(Blake3Parallel, EqualsTheOneThreadHasherAtEverySizeAndWorkerCount) {
  for (size_t size : sizes_around_powers_of_two()) {
    const common::Digest want = common::blake3(input().data(), size);
    for (unsigned workers = 1; workers <= 16; ++workers) {
      // Parts as small as one chunk, so that small inputs are split too.
      ASSERT_EQ(common::blake3_parallel(input().data(), size, workers, 1024), want)
          << size << " bytes, " << workers << " workers";
    }
    ASSERT_EQ(common::blake3_parallel(input().data(), size, 8), want) << size << " bytes, default parts";
  }
}

TEST(Blake3Parallel, PiecesHashedApartJoinToTheDigest) {
  const size_t size = 300 * 1024 + 7;
  for (size_t piece : {size_t{1024}, size_t{4096}, size_t{65536}}) {
    std::vector<common::ChainingValue> cvs;
    for (size_t at = 0; at < size; at += piece)
      cvs.push_back(common::piece_cv(input().data() + at, std::min(piece, size - at), at));
    EXPECT_EQ(common::join_pieces(cvs), common::blake3(input().data(), size)) << piece;
  }
}

TEST(Blake3Parallel, FileHashReadsToTheEndOnAnyWorkerCount) {
  testing_support::TempDir dir;
  const std::filesystem::path file = dir.path() / "f";
  for (size_t size : {size_t{0}, size_t{1}, (size_t{1} << 20) - 1, (size_t{4} << 20) + 1, (size_t{9} << 20) + 3}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(input().data()), static_cast<std::streamsize>(size));
    const common::Digest want = common::blake3(input().data(), size);
    auto fd = common::Fd::open(file, O_RDONLY);
    ASSERT_TRUE(fd);
    for (unsigned workers : {1u, 2u, 3u, 8u, 16u}) {
      for (size_t unit : {size_t{1024}, common::kHashUnit}) {
        auto got = common::blake3_fd(*fd, workers, unit);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, want) << size << " bytes, " << workers << " workers, parts of " << unit;
      }
    }
  }
}

// Another process may cut a file short while it is hashed: the workers find less than its size
// told them. Every hash still ends in a digest (of whatever the file held), never in a crash,
// and the file left alone hashes to its content.
TEST(Blake3Parallel, FileCutShortWhileHashedNeverCrashes) {
  testing_support::TempDir dir;
  const std::filesystem::path file = dir.path() / "f";
  const size_t size = size_t{32} << 20;
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(input().data()), size);
  auto fd = common::Fd::open(file, O_RDWR);
  ASSERT_TRUE(fd);
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    while (!done) {
      ASSERT_EQ(::ftruncate(fd->get(), 4096), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // short for a while
      ASSERT_EQ(::ftruncate(fd->get(), static_cast<off_t>(size)), 0);
    }
  });
  for (int round = 0; round < 100; ++round) {
    auto got = common::blake3_fd(*fd, 8);
    EXPECT_TRUE(got) << got.error().message();
  }
  done = true;
  cutter.join();
  ASSERT_EQ(::ftruncate(fd->get(), 0), 0);
  ASSERT_EQ(::pwrite(fd->get(), input().data(), size, 0), static_cast<ssize_t>(size));
  auto got = common::blake3_fd(*fd, 8);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, common::blake3(input().data(), size));
}

TEST(Blake3Parallel, FileReadFailureIsTheSystemText) {
  testing_support::TempDir dir;
  auto fd = common::Fd::open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  auto got = common::blake3_fd(*fd, 4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Is a directory (os error 21)");
}

}  // namespace
