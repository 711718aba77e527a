// Assembly builds independent destinations at the same time; these cases pin down that the
// outcome is still exactly that of a one-by-one run in manifest order.
#include <gtest/gtest.h>

#include "content_support.hpp"
#include "game/assemble.hpp"
#include "game/assemble_plan.hpp"

using namespace content_test;
namespace assemble = game::assemble;
namespace plan = game::assemble_plan;

namespace {

std::string bytes_of(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::vector<std::vector<std::vector<size_t>>> groups_of(const std::vector<plan::Step>& steps) {
  std::vector<std::vector<std::vector<size_t>>> out;
  for (const auto& s : steps) out.push_back(s.groups);
  return out;
}

}  // namespace

TEST(AssemblePlan, GroupsBarriersAndFallback) {
  using G = std::vector<std::vector<std::vector<size_t>>>;
  struct Case {
    const char* name;
    std::vector<plan::Target> targets;
    std::vector<bool> parallel;
    G groups;
  };
  const Case cases[] = {
      {"same file under other spellings is one ordered group",
       {{"a/x", true}, {"b", true}, {"a//X", true}, {"A/x/", true}},
       {true},
       G{{{0, 2, 3}, {1}}}},
      {"an archive splits the work",
       {{"a", true}, {"p.tar", true, true}, {"a", true}, {"b", true}},
       {true, false, true},
       G{{{0}}, {{1}}, {{2}, {3}}}},
      {"a file that is another's folder keeps the manifest order",
       {{"x/y", true}, {"z", true}, {"X", true}},
       {false},
       G{{{0, 1, 2}}}},
      {"refused texts stand alone and make no conflict",
       {{"../a", false}, {"../a/b", false}, {"../a", false}},
       {true},
       G{{{0}, {1}, {2}}}},
  };
  for (const auto& c : cases) {
    auto steps = plan::schedule(c.targets);
    ASSERT_EQ(steps.size(), c.parallel.size()) << c.name;
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].parallel, c.parallel[i]) << c.name;
    EXPECT_EQ(groups_of(steps), c.groups) << c.name;
  }
  EXPECT_EQ(plan::path_key("/Dofus.app//Contents/"), "dofus.app/contents");
}

// A damaged bundle and a damaged chunk shared by two blobs, among many sound destinations: the
// first destination that meets the damage purges it, the later ones find the object gone, and
// nothing after the purge is published, exactly as one by one.
TEST(AssembleParallel, DamageIsMetInManifestOrder) {
  TempDir tmp;
  const fs::path root = tmp.path();
  constexpr int kMembers = 60, kDamaged = 17;
  std::string bundle_bytes;
  std::vector<BundleMember> members;
  std::vector<std::string> contents;
  for (int k = 0; k < kMembers; ++k) {
    contents.push_back(bytes_of(700 + k, k));
    members.push_back({fmt::format("f/{:03}", k), contents.back().size(), bundle_bytes.size()});
    bundle_bytes += contents.back();
  }
  ContentHash bh = manifest::ContentHash::of(bundle_bytes);
  std::string damaged = bundle_bytes;
  damaged[members[kDamaged].offset + 3] ^= 0x5a;
  fs::path bundle_file = game::paths::cas_object_path(root, bh);
  write_file(bundle_file, damaged);
  Bundle bundle{bh, bundle_bytes.size(), members};

  std::vector<Blob> blobs;
  for (int k = 0; k < kMembers; ++k)
    blobs.push_back({manifest::ContentHash::of(contents[k]),
                     contents[k].size(),
                     std::nullopt,
                     bh,
                     {{Platform::Macos, members[k].name, 0100644}}});
  // Two blobs sharing a chunk whose store file is altered; a sound chunked blob between them.
  std::string shared = bytes_of(5000, 99);
  Blob first = chunked_blob(root, shared + "one", 5000, "c/first");
  Blob sound = chunked_blob(root, bytes_of(300000, 7), 65536, "c/sound");
  Blob second = chunked_blob(root, shared + "two", 5000, "c/second");
  fs::path bad_chunk = game::paths::cas_object_path(root, (*first.chunks)[0]);
  write_file(bad_chunk, "altered");
  blobs.insert(blobs.begin() + 5, first);
  blobs.push_back(sound);
  blobs.push_back(second);

  auto r = assemble::assemble_all(root, manifest_of(blobs, {bundle}), Platform::Macos);
  ASSERT_FALSE(r);
  const int failed = 1 + (kMembers - kDamaged) + 1;  // the first chunked blob, the bundle's tail, the second
  std::string list = fmt::format(
      "c/first: reassembly hash mismatch for blob {}: got {}. Purged 1 corrupt chunk(s) from the local cache; they "
      "will be re-downloaded; f/{:03}: purged corrupt bundle {} from the local cache; it will be re-downloaded: "
      "bundle {} has 1 candidate(s) of size {} but none hash to {} (destination f/{:03})",
      first.hash, manifest::ContentHash::of(std::string("altered") + "one"), kDamaged, bh, bh,
      contents[kDamaged].size(), manifest::ContentHash::of(contents[kDamaged]), kDamaged);
  for (int k = kDamaged + 1, listed = 2; listed < 20; ++k, ++listed)
    list += fmt::format("; f/{:03}: open bundle {}: No such file or directory (os error 2)", k, bundle_file.string());
  EXPECT_EQ(r.error().message(),
            fmt::format("{} file(s) could not be materialized: {}; and {} more", failed, list, failed - 20));

  for (int k = 0; k < kMembers; ++k)
    if (k < kDamaged)
      EXPECT_EQ(read_file(root / members[k].name), contents[k]) << k;
    else
      EXPECT_FALSE(fs::exists(root / members[k].name)) << k;
  EXPECT_TRUE(fs::exists(root / "c/sound"));
  EXPECT_FALSE(fs::exists(root / "c/first"));
  EXPECT_FALSE(fs::exists(root / "c/second"));
  EXPECT_FALSE(fs::exists(bundle_file));
  EXPECT_FALSE(fs::exists(bad_chunk));
}

// Destinations that name one file end with the contents of the last one, one through a link is
// refused, and a file standing where another needs a folder fails the one that comes second.
TEST(AssembleParallel, OneFileNamedTwiceAndFileFolderClashesFollowTheOrder) {
  TempDir tmp;
  const fs::path root = tmp.path();
  std::vector<Blob> blobs;
  for (int k = 0; k < 40; ++k) {
    blobs.push_back(chunked_blob(root, bytes_of(3000, k), 1024, fmt::format("d/{}", k % 10)));
    blobs.back().destinations.push_back({Platform::Macos, fmt::format("other/{}", k), 0100644});
  }
  ASSERT_TRUE(assemble::assemble_all(root, manifest_of(blobs), Platform::Macos));
  for (int k = 0; k < 10; ++k) EXPECT_EQ(read_file(root / fmt::format("d/{}", k)), bytes_of(3000, 30 + k)) << k;
  for (int k = 0; k < 40; ++k) EXPECT_EQ(read_file(root / fmt::format("other/{}", k)), bytes_of(3000, k)) << k;

  // Through a link inside the root: refused, every one of them, while those in the real folder
  // are built.
  fs::create_directories(root / "real");
  fs::create_directory_symlink("real", root / "alias");
  std::vector<Blob> linked;
  for (int k = 0; k < 30; ++k) {
    std::string path = fmt::format("{}/{}", k % 2 ? "alias" : "real", k / 6);
    linked.push_back(chunked_blob(root, bytes_of(2000, 100 + k), 512, path));
  }
  auto through = assemble::assemble_all(root, manifest_of(linked), Platform::Macos);
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().message().starts_with(
      fmt::format("15 file(s) could not be materialized: alias/0: destination alias/0 refused: {} is a link",
                  (root / "alias").string())))
      << through.error().message();
  for (int f = 0; f < 5; ++f) EXPECT_EQ(read_file(root / "real" / std::to_string(f)), bytes_of(2000, 100 + f * 6 + 4));

  // A file where a later destination needs a folder, and the other way round.
  auto r = assemble::assemble_all(
      root,
      manifest_of({chunked_blob(root, "file", 2, "clash"), chunked_blob(root, "inner", 2, "clash/inner"),
                   chunked_blob(root, "deep", 2, "nest/deep"), chunked_blob(root, "nest", 2, "nest")}),
      Platform::Macos);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(fmt::format(
      "2 file(s) could not be materialized: clash/inner: destination clash/inner refused: {} is not a folder; nest: "
      "rename ",
      (root / "clash").string())))
      << r.error().message();
  EXPECT_EQ(read_file(root / "clash"), "file");
  EXPECT_EQ(read_file(root / "nest/deep"), "deep");
}
