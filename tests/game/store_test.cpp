// The installed manifest, planning, the disk gate and the store cleanup.
#include <gtest/gtest.h>

#include "content_support.hpp"
#include "game/gc.hpp"
#include "game/install.hpp"

using namespace content_test;
namespace install = game::install;

// A missing file is a success holding an empty optional, while a file that exists but can't be
// read or parsed is an error. Callers must therefore test the result first and the optional
// second.
TEST(InstalledManifest, AbsentEmptyFolderAndValid) {
  TempDir tmp;
  auto none = install::installed(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // An empty file counts as a broken manifest, not as an absent one. message() gives only the
  // outer context; chain() adds the parser's cause after a colon.
  write_file(tmp.path() / "installed-manifest.json", "");
  auto empty = install::installed(tmp.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "installed manifest JSON parse failed");
  EXPECT_EQ(empty.error().chain(),
            "installed manifest JSON parse failed: EOF while parsing a value at line 1 column 0");

  TempDir tmp2;
  // A folder in the file's place exists but can't be read, so it must not pass for "nothing
  // installed".
  fs::create_directory(tmp2.path() / "installed-manifest.json");
  auto folder = install::installed(tmp2.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "reading " + (tmp2.path() / "installed-manifest.json").string());

  // Written over the empty file from above. Parsing must give back an equal manifest, including
  // the absent chunk list and the bundle.
  Manifest m = manifest_of({{hx('1'), 3, std::nullopt, hx('2'), {{Platform::Macos, "a", 0100644}}}});
  write_file(tmp.path() / "installed-manifest.json", m.serialize());
  auto back = install::installed(tmp.path());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, m);
}

TEST(Planning, RequiredObjectsPerPlatform) {
  Manifest m = manifest_of({
      {hx('a'),
       10,
       std::vector<ContentHash>{hx('1'), hx('2')},
       std::nullopt,
       {{Platform::Macos, "a", 0100644}, {Platform::Macos, "a2", 0100644}}},
      {hx('b'), 5, std::vector<ContentHash>{hx('2')}, hx('9'), {{Platform::Macos, "b", 0100644}}},
      {hx('c'), 5, std::vector<ContentHash>{hx('3')}, std::nullopt, {{Platform::Windows, "c", 0100644}}},
  });
  using Set = std::unordered_set<ContentHash>;
  // Blob a gives chunks 1 and 2, blob b gives chunk 2 again and bundle 9. The set keeps 2 once,
  // and the second destination of blob a adds nothing.
  EXPECT_EQ(install::required_objects(m, Platform::Macos), (Set{hx('1'), hx('2'), hx('9')}));
  EXPECT_EQ(install::required_objects(m, Platform::Windows), (Set{hx('3')}));
}

TEST(Planning, EstimatesAndMissingObjects) {
  TempDir tmp;
  // Size 10 in three chunks: 4, 3, 3. The shared chunk keeps the first blob's estimate; the
  // bundle is estimated at its own size; a Windows-only blob adds nothing.
  Manifest m = manifest_of(
      {
          {hx('a'), 10, std::vector<ContentHash>{hx('1'), hx('2'), hx('3')}, std::nullopt, {{Platform::Macos, "a", 0}}},
          {hx('b'), 100, std::vector<ContentHash>{hx('3'), hx('4')}, std::nullopt, {{Platform::Macos, "b", 0}}},
          {hx('c'), 7, std::nullopt, hx('5'), {{Platform::Macos, "c", 0}}},
          {hx('d'), 9, std::vector<ContentHash>{hx('6')}, std::nullopt, {{Platform::Windows, "d", 0}}},
          {hx('e'), 1, std::vector<ContentHash>{hx('7')}, std::nullopt, {{Platform::Macos, "e", 0}}},
      },
      {{hx('5'), 1000, {}}});
  // Blob a's 10 bytes split as 4, 3, 3 for chunks 1, 2, 3. Blob b gives 100 / 2 = 50 per chunk,
  // but chunk 3 is already counted, so only chunk 4 adds 50. Bundle 5 counts 1000, not blob c's 7,
  // and chunk 7 adds 1. That is 6 objects and 1061 bytes.
  auto plan = install::plan_install(tmp.path(), m);
  EXPECT_EQ(plan.count, 6u);
  EXPECT_EQ(plan.missing.size(), 6u);
  EXPECT_EQ(plan.bytes, 4u + 3 + 3 + 50 + 1000 + 1);

  // Objects present (whatever their contents) are not planned.
  for (char c : {'1', '2', '3', '4', '5'}) write_file(game::paths::cas_object_path(tmp.path(), hx(c)), "x");
  // Objects 1 to 5 now exist as one-byte files, which leaves chunk 7 with blob e's single byte.
  plan = install::plan_install(tmp.path(), m);
  EXPECT_EQ(plan.missing, std::vector<ContentHash>{hx('7')});
  EXPECT_EQ(plan.bytes, 1u);

  Manifest complete = m;
  // Blob e comes last and is the sole user of chunk 7, so without it the plan has nothing left to
  // fetch.
  complete.blobs.pop_back();
  plan = install::plan_install(tmp.path(), complete);
  EXPECT_TRUE(plan.missing.empty());
  EXPECT_EQ(plan.count, 0u);
}

TEST(DiskGate, MeasuresNearestAncestorAndSaturates) {
  TempDir tmp;
  // None of the three folders exists, so the measurement climbs to the temporary folder. A first
  // install can thus be checked before its folder is created.
  auto r = install::check_disk_space(tmp.path() / "not" / "yet" / "there", 1000);
  ASSERT_TRUE(r) << r.error().chain();
  // Twice the requested bytes plus 256 MiB: 2 * 1000 + 268435456 = 268437456.
  EXPECT_EQ(r->required, 268437456u);
  EXPECT_GT(r->available, 0u);
  // Having exactly the required space is enough.
  EXPECT_EQ(r->ok, r->available >= r->required);

  // Doubling 2^63 doesn't fit in 64 bits. The sum must stop at the maximum, since a wrapped value
  // would be small and let a huge install through.
  auto big = install::check_disk_space(tmp.path(), uint64_t{1} << 63);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->required, UINT64_MAX);
  EXPECT_FALSE(big->ok);
  EXPECT_EQ(install::insufficient_disk_space_message(*big),
            fmt::format("insufficient-disk-space:{}:{}", UINT64_MAX, big->available));

  // Climbing a relative path ends at an empty one without meeting a folder that exists, which is
  // an error and not a zero amount of space.
  auto none = install::check_disk_space("relative/nowhere", 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no existing ancestor for relative/nowhere");
}

TEST(StoreCleanup, KeepsWhatEitherPlatformNeedsAndLeavesOddEntries) {
  TempDir tmp;
  const fs::path& root = tmp.path();
  EXPECT_EQ(*game::gc::collect(root, manifest_of({})), 0u);  // no store yet

  // Three objects that the manifest below refers to, by a macOS chunk, a Windows chunk and a macOS
  // bundle, then two that nothing refers to.
  ContentHash mac = put_object(root, "mac chunk"), win = put_object(root, "win chunk"),
              bundle = put_object(root, "bndl");
  ContentHash stale1 = put_object(root, "old 1"), stale2 = put_object(root, "old 2");
  Manifest m = manifest_of({
      {hx('a'), 9, std::vector<ContentHash>{mac}, std::nullopt, {{Platform::Macos, "a", 0}}},
      {hx('b'), 9, std::vector<ContentHash>{win}, std::nullopt, {{Platform::Windows, "b", 0}}},
      {hx('c'), 4, std::nullopt, bundle, {{Platform::Macos, "c", 0}}},
  });
  // The odd entries go beside stale1, in a folder the cleanup must enter to delete it, so they are
  // spared by choice and not because the folder was skipped.
  fs::path shard = game::paths::cas_object_path(root, stale1).parent_path();
  write_file(shard / "0123.tmp", "scratch");
  write_file(root / "_cas" / "stray", "stray");
  fs::create_directories(shard / "sub");
  // A link inside a shard is never followed nor deleted, and a shard that is a link is not entered.
  TempDir outside;
  write_file(outside.path() / "sentinel", "keep");
  fs::create_symlink(outside.path() / "sentinel", shard / std::string(64, 'e'));
  fs::create_directory_symlink(outside.path(), root / "_cas" / "zz");

  auto n = game::gc::collect(root, m);
  ASSERT_TRUE(n) << n.error().chain();
  // Only the two unreferenced objects count as removed; the entries left in place don't.
  EXPECT_EQ(*n, 2u);
  for (const auto& h : {mac, win, bundle}) EXPECT_TRUE(fs::exists(game::paths::cas_object_path(root, h)));
  for (const auto& h : {stale1, stale2}) EXPECT_FALSE(fs::exists(game::paths::cas_object_path(root, h)));
  EXPECT_TRUE(fs::exists(shard / "0123.tmp"));
  EXPECT_TRUE(fs::exists(root / "_cas" / "stray"));
  EXPECT_TRUE(fs::is_directory(shard / "sub"));
  // is_symlink looks at the link itself, whereas exists would follow it and report on the target.
  EXPECT_TRUE(fs::is_symlink(shard / std::string(64, 'e')));
  EXPECT_EQ(read_file(outside.path() / "sentinel"), "keep");
}
