#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "chunker.hpp"
#include "chunker_tables.hpp"
#include "common/blake3.hpp"
#include "splitmix.hpp"

using namespace trovel;

namespace fs = std::filesystem;

namespace {

const fs::path kDir = fs::path(BRIVANE_FIXTURES) / "content-chunking";

std::vector<chunker::Cut> read_cuts(const fs::path& file) {
  std::ifstream in(file);
  std::vector<chunker::Cut> out;
  uint64_t off, len;
  while (in >> off >> len) out.push_back({off, len});
  return out;
}

std::vector<uint64_t> read_table(const fs::path& file) {
  std::ifstream in(file);
  std::vector<uint64_t> out;
  size_t index;
  std::string value;
  while (in >> index >> value) {
    EXPECT_EQ(index, out.size());
    out.push_back(std::stoull(value, nullptr, 16));
  }
  return out;
}

struct Vector {
  const char* file;
  uint64_t seed;
  size_t size;
  chunker::Params params;
  const char* input_blake3;
};

const Vector kVectors[] = {
    {"vector-1.cuts",
     1,
     50000000,
     {1048576, 4194304, 16777216},
     "ef0df462d099fa3d8536047e3a233f5dd7cf761490ddacecdcb2ebef757f0277"},
    {"vector-2.cuts",
     2,
     4000000,
     {16384, 65536, 262144},
     "9deaf5a84ac07109aa010e9cdbbcfcab354535194d8554a72423eff507d1b48c"},
};

struct TempFile {
  fs::path path;
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    path = fs::temp_directory_path() /
           ("trovel-chunker-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { fs::remove(path); }
};

}  // namespace

TEST(Chunker, TablesMatchTheFixture) {
  const auto gear = read_table(kDir / "gear.txt");
  ASSERT_EQ(gear.size(), 256u);
  for (size_t i = 0; i < gear.size(); ++i) EXPECT_EQ(chunker::tables::kGear[i], gear[i]) << i;
  const auto masks = read_table(kDir / "masks.txt");
  ASSERT_EQ(masks.size(), chunker::tables::kMasks.size());
  for (size_t i = 0; i < masks.size(); ++i) EXPECT_EQ(chunker::tables::kMasks[i], masks[i]) << i;
}

// Both vectors, in memory and streamed from a file: the cuts equal the fixture exactly and the
// streamed chunks put back together give the input.
TEST(Chunker, VectorsMatchExactly) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.file);
    const auto input = testing_input::splitmix_bytes(v.seed, v.size);
    ASSERT_EQ(common::digest_hex(common::blake3(input.data(), input.size())), v.input_blake3);
    const auto expected = read_cuts(kDir / v.file);
    ASSERT_FALSE(expected.empty());
    const chunker::Cutter cutter(v.params);
    EXPECT_EQ(chunker::cuts(input, cutter), expected);

    TempFile file(input);
    auto fd = common::Fd::open(file.path, O_RDONLY);
    ASSERT_TRUE(fd);
    chunker::Buffer buffer;
    std::vector<chunker::Cut> streamed;
    common::Blake3 whole;
    uint64_t at = 0;
    auto st = chunker::stream(*fd, cutter, buffer, [&](std::span<const uint8_t> chunk) -> common::Status {
      streamed.push_back({at, chunk.size()});
      at += chunk.size();
      whole.update(chunk);
      return {};
    });
    ASSERT_TRUE(st) << st.error().chain();
    EXPECT_EQ(streamed, expected);
    EXPECT_EQ(common::digest_hex(whole.finalize()), v.input_blake3);
    EXPECT_EQ(buffer.size(), v.params.max_size);  // the only working memory
  }
}

// A chunk held in two parts (a ring buffer's end and start) is cut where the whole input is,
// whichever byte the split falls after: odd and even, around the minimum, the average, the
// maximum and the cut itself.
TEST(Chunker, InputInTwoPartsIsCutAsIfWhole) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.file);
    const auto input = testing_input::splitmix_bytes(v.seed, v.size);
    const chunker::Cutter cutter(v.params);
    const auto& p = cutter.params();
    for (const auto& c : chunker::cuts(input, cutter)) {
      const size_t left = input.size() - c.offset;
      const std::span<const uint8_t> rest(input.data() + c.offset, left);
      for (size_t near : {size_t{0}, p.min_size, p.avg_size, static_cast<size_t>(c.length), p.max_size}) {
        for (size_t split = near > 2 ? near - 2 : 0; split <= near + 2 && split <= left; ++split) {
          SCOPED_TRACE(fmt::format("chunk at {}, split after {}", c.offset, split));
          ASSERT_EQ(cutter.cut(rest.first(split), rest.subspan(split)), c.length);
        }
      }
    }
  }
}

// Input that arrives a few bytes at a time, each chunk asked for again as more comes, is cut
// where the whole input is: in steps of one byte, odd and even ones, and steps that pass the
// average and the maximum at once.
TEST(Chunker, InputArrivingInStepsIsCutAsIfWhole) {
  const std::vector<size_t> steps[] = {{4093, size_t{1} << 20, size_t{5} << 20, size_t{17} << 20},
                                       {1, 2, 3, 4096, 65537, 300000}};
  for (size_t k = 0; k < std::size(kVectors); ++k) {
    const auto& v = kVectors[k];
    const auto input = testing_input::splitmix_bytes(v.seed, v.size);
    const chunker::Cutter cutter(v.params);
    const auto whole = chunker::cuts(input, cutter);
    for (size_t step : steps[k]) {
      SCOPED_TRACE(fmt::format("{}, steps of {}", v.file, step));
      std::vector<chunker::Cut> cut;
      chunker::Cutter::Scan scan;
      for (size_t start = 0, held = 0; start < input.size();) {
        const std::span<const uint8_t> rest(input.data() + start, held - start);
        const auto len = cutter.resume(scan, rest, {}, held == input.size());
        if (!len) {
          held = std::min(input.size(), held + step);
          continue;
        }
        ASSERT_LE(start + *len, held);
        cut.push_back({start, *len});
        start += *len;
        scan = {};
      }
      EXPECT_EQ(cut, whole);
    }
  }
}

TEST(Chunker, SizeBoundsAndShortInputs) {
  const chunker::Cutter cutter;
  const auto& p = cutter.params();
  EXPECT_TRUE(chunker::cuts({}, cutter).empty());
  const auto input = testing_input::splitmix_bytes(7, p.min_size + 1);
  // At most min bytes left: the rest is one chunk.
  EXPECT_EQ(cutter.cut(input.data(), p.min_size), p.min_size);
  EXPECT_EQ(cutter.cut(input.data(), 1), 1u);
  // Zeros never match a mask: every chunk is max_size long but the last.
  std::vector<uint8_t> zeros(2 * p.max_size + 5, 0);
  const auto z = chunker::cuts(zeros, cutter);
  ASSERT_EQ(z.size(), 3u);
  EXPECT_EQ(z[0].length, p.max_size);
  EXPECT_EQ(z[1].length, p.max_size);
  EXPECT_EQ(z[2].length, 5u);
}

TEST(Chunker, ReadFailureIsAChunkerError) {
  auto fd = common::Fd::open(fs::temp_directory_path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  chunker::Buffer buffer;
  auto st = chunker::stream(*fd, chunker::Cutter{}, buffer, [](auto) -> common::Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("chunker error: ")) << st.error().message();
}
