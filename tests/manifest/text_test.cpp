#include "manifest/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/heap.hpp"
#include "manifest/manifest.hpp"

using manifest::Manifest;
using manifest::Text;
using manifest::TextBlocks;

// Texts packed into shared blocks outlive the packer and one another, keep their bytes
// (embedded NULs, empty texts, texts larger than a block) and compare like strings.
TEST(Text, PackedTextsAreIndependentValues) {
  std::vector<Text> kept;
  std::string big(3 << 20, 'x');
  big[17] = '\0';
  {
    TextBlocks blocks;
    for (int i = 0; i < 50000; ++i) kept.push_back(blocks.add("Dofus.app/Contents/Resources/f" + std::to_string(i)));
    kept.push_back(blocks.add(""));
    kept.push_back(blocks.add(big));
    kept.push_back(blocks.add(std::string_view("a\0b", 3)));
  }
  // Dropping most of them (and copies moving between threads) leaves the others intact.
  std::vector<Text> copies(kept.begin(), kept.end());
  std::thread t([moved = std::move(copies)]() mutable { moved.erase(moved.begin(), moved.begin() + 40000); });
  kept.erase(kept.begin() + 10, kept.begin() + 49990);
  t.join();
  EXPECT_EQ(kept[3], "Dofus.app/Contents/Resources/f3");
  EXPECT_EQ(kept[12], "Dofus.app/Contents/Resources/f49992");
  EXPECT_TRUE(kept[kept.size() - 3].empty());
  EXPECT_EQ(kept[kept.size() - 2].view(), big);
  EXPECT_EQ(kept.back().view(), std::string_view("a\0b", 3));
  EXPECT_STREQ(kept[3].c_str(), "Dofus.app/Contents/Resources/f3");

  Text own = std::string("p");
  Text copy = own;
  own = Text();
  EXPECT_EQ(copy, "p");
  EXPECT_TRUE(own.empty());
  EXPECT_STREQ(own.c_str(), "");
  EXPECT_LT(Text("a"), Text("b"));
  EXPECT_EQ(fmt::format("{:?}", Text("q\"")), "\"q\\\"\"");
}

namespace {

// A release of `n` blobs, pretty-printed.
Manifest release(int n) {
  Manifest m;
  m.version = "1";
  m.platforms = {manifest::Platform::Macos};
  for (int i = 0; i < n; ++i)
    m.blobs.push_back({manifest::ContentHash::of(std::to_string(i)),
                       static_cast<uint64_t>(i),
                       std::nullopt,
                       manifest::ContentHash::of("bundle"),
                       {{manifest::Platform::Macos, fmt::format("Game.app/d{:03}/f{:05}.bin", i / 100, i), 0100644}}});
  m.bundles.push_back({manifest::ContentHash::of("bundle"), 1, {{"n", 1, 0}}});
  return m;
}

}  // namespace

// Read from pages handed back as the reader passes them, a release reads as from a whole
// text; an error after pages were handed back still names its own line and column.
TEST(ManifestReader, TextHandedBackWhileReadReadsTheSame) {
  const Manifest m = release(30000);
  const std::string text = m.serialize();
  ASSERT_GT(text.size(), size_t{4} << 20);

  auto buffer = common::PageBuffer::reserve(text.size());
  ASSERT_TRUE(buffer);
  ASSERT_TRUE(buffer->append(text));
  EXPECT_FALSE(buffer->append("x"));  // no room past the reservation
  std::vector<size_t> passed;
  auto back = Manifest::parse(buffer->view(), [&](size_t n) {
    passed.push_back(n);
    buffer->give_back_before(n);
  });
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_GT(passed.size(), 2u);
  EXPECT_TRUE(*back == m);
  EXPECT_EQ(buffer->view().substr(0, 4096), std::string(4096, '\0'));  // the first page went back

  // The same text, broken near its end.
  std::string broken = text;
  const size_t at = broken.rfind("\"bundles\"");
  broken.insert(at, "x");
  auto whole = Manifest::parse(broken);
  ASSERT_FALSE(whole);
  auto again = common::PageBuffer::reserve(broken.size());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->append(broken));
  auto handed = Manifest::parse(again->view(), [&](size_t n) { again->give_back_before(n); });
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().message(), whole.error().message());
  EXPECT_NE(whole.error().message().find("at line "), std::string::npos);
}
