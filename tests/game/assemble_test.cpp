/*
 * Exercises assemble_all end to end on real folders: each test fills a temporary store with
 * objects, describes the wanted files in a manifest, runs the assembly, then checks the resulting
 * tree and the error text. chunked_blob and put_object supply sound objects; damage is done
 * afterwards by overwriting or removing the file at cas_object_path, so the manifest still carries
 * the hashes of the sound bytes. One failing destination does not stop the others, so many tests
 * mix good and bad blobs in a single run. Failures are joined into one message in manifest order,
 * and several tests compare it whole, so a change of wording or order there breaks them.
 */
#include "game/assemble.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "sys/environment.hpp"
#include "content_support.hpp"
#include "game/verify.hpp"

using namespace content_test;
namespace assemble = game::assemble;

namespace {

// Repeatable filler: the same length and seed give the same bytes, so a test can call it again to
// get the expected contents instead of keeping a copy.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  // The cast to unsigned char keeps a negative char from being sign-extended, and the unsigned
  // arithmetic wraps by definition, so the bytes are the same on every platform.
  uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator modulo 2^32 repeat after very
    // short periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Tells a file left alone from one replaced by a rename: equal contents can be written anew, but a
// new file put in its place while the old one exists has another inode. lstat looks at the name
// itself, not at what a link points to.
ino_t inode_of(const fs::path& p) {
  // Zeroed so that a failed lstat gives 0 rather than a stray value.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

// Runs /usr/bin/tar in `dir` with fixed arguments (test set-up only).
void tar(const fs::path& dir, const std::string& args) {
  std::string cmd = "cd '" + dir.string() + "' && /usr/bin/tar " + args + " 2>/dev/null";
  // ASSERT returns from this helper only, which is why it must be void; the calling test goes on
  // with the failure recorded.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Every path below `top`, except those below `skip`.
std::set<std::string> listing(const fs::path& top, const fs::path& skip) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    // The skipped folder itself is left out as well, since the loop moves on before the insert.
    // Recursion has to be switched off before the iterator advances, or it would step into the
    // folder.
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(it->path().string());
  }
  // Links to folders are listed but not entered, the default of the iterator, so the result holds
  // names really standing below the top.
  return out;
}

// A blob with no chunk list, so its bytes can come only from the bundle. Hash and size are taken
// from the bytes given, whether or not the bundle holds them; tests use that to ask for contents
// no member has.
Blob bundle_blob(std::string_view bytes, const ContentHash& bundle_hash, std::string path, uint32_t mode = 0100644) {
  return {manifest::ContentHash::of(bytes),
          bytes.size(),
          std::nullopt,
          bundle_hash,
          {{Platform::Macos, std::move(path), mode}}};
}

}  // namespace

// One manifest covers every source of bytes: chunks, bundle members, an empty chunk list, and both
// kinds at once. The modes given show the reduction: 0104755 becomes 0755, 0102777 becomes 0755,
// and 0100600 stays 0600.
TEST(Assemble, FromChunksAndBundleMembersWithModes) {
  TempDir tmp;
  const fs::path root = tmp.path() / "game";
  std::string big = pattern(300000, 'b');
  Blob chunked = chunked_blob(root, big, 65536, "Dofus.app/Contents/MacOS/Dofus", 0104755);  // setuid dropped
  chunked.destinations.push_back({Platform::Macos, "copy/Dofus", 0100600});
  chunked.destinations.push_back({Platform::Macos, "shared/Dofus", 0102777});  // setgid, group and world write
  // Left out by the run for Macos; the missing "app" folder below shows that not even the parent
  // is created.
  chunked.destinations.push_back({Platform::Windows, "app/Dofus.exe", 0100644});

  std::string small1 = "first small file", small2 = "second";
  std::string bundle_bytes = small1 + small2;
  ContentHash bundle_hash = put_object(root, bundle_bytes);
  // Members are cut by offset and size: a.txt is bytes 0 to 15 and b.txt is the 6 bytes from 16
  // on, 22 in all.
  Bundle bundle{bundle_hash,
                bundle_bytes.size(),
                {{"a.txt", small1.size(), 0}, {"b.txt", small2.size(), small1.size()}}};

  // A chunk list that is present but empty is a valid source and makes a file of 0 bytes. With no
  // list at all and no bundle, the blob would be refused as having neither.
  Blob empty{manifest::ContentHash::of(std::string_view{}),
             0,
             std::vector<ContentHash>{},
             std::nullopt,
             {{Platform::Macos, "empty.dat", 0100644}}};
  // Both a chunk list and a bundle: the chunks win.
  Blob both = chunked_blob(root, "chunks win", 4, "both.txt");
  // The bundle holds members of 16 and 6 bytes, so it could not supply these 10; a run that
  // preferred the bundle would fail here.
  both.bundle = bundle_hash;

  Manifest m = manifest_of({chunked, bundle_blob(small1, bundle_hash, "ui/a.txt"),
                            bundle_blob(small2, bundle_hash, "ui/b.txt", 0100755), empty, both},
                           {bundle});
  auto r = assemble::assemble_all(root, m, Platform::Macos);
  ASSERT_TRUE(r) << r.error().chain();

  EXPECT_EQ(read_file(root / "Dofus.app/Contents/MacOS/Dofus"), big);
  EXPECT_EQ(mode_of(root / "Dofus.app/Contents/MacOS/Dofus"), 0755u);
  EXPECT_EQ(read_file(root / "copy/Dofus"), big);
  EXPECT_EQ(mode_of(root / "copy/Dofus"), 0600u);
  EXPECT_EQ(mode_of(root / "shared/Dofus"), 0755u);
  EXPECT_FALSE(fs::exists(root / "app"));  // other platform
  EXPECT_EQ(read_file(root / "ui/a.txt"), small1);
  EXPECT_EQ(read_file(root / "ui/b.txt"), small2);
  EXPECT_EQ(mode_of(root / "ui/b.txt"), 0755u);
  EXPECT_TRUE(fs::exists(root / "empty.dat"));
  EXPECT_EQ(fs::file_size(root / "empty.dat"), 0u);
  EXPECT_EQ(read_file(root / "both.txt"), "chunks win");
  // No temporaries left beside the files.
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_EQ(e.path().string().find("brivane-tmp"), std::string::npos) << e.path();
}

// Four states a destination can be in before the run: right contents, wrong contents, an empty
// folder, and a folder with something in it. Only the last one fails, and the other three still
// come out as wanted.
TEST(Assemble, FileAlreadyInPlaceIsUntouchedAndOldFilesAreReplacedByRename) {
  TempDir tmp;
  const fs::path root = tmp.path();
  Blob same = chunked_blob(root, "already right", 5, "same.txt", 0100755);
  Blob changed = chunked_blob(root, "new contents", 5, "changed.txt");
  write_file(root / "same.txt", "already right");
  fs::permissions(root / "same.txt", fs::perms(0600));
  write_file(root / "changed.txt", "old contents");
  fs::create_directories(root / "was-a-folder");
  Blob over_folder = chunked_blob(root, "file now", 5, "was-a-folder");
  fs::create_directories(root / "full-folder" / "child");
  Blob over_full = chunked_blob(root, "cannot", 5, "full-folder");
  // Must be read before the run, to be compared with the inode found after it.
  ino_t same_inode = inode_of(root / "same.txt");

  auto r = assemble::assemble_all(root, manifest_of({same, changed, over_folder, over_full}), Platform::Macos);
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest of the message depends on the temporary path and
  // the system's error text.
  EXPECT_TRUE(r.error().message().starts_with("1 file(s) could not be materialized: full-folder: rename "))
      << r.error().message();
  EXPECT_EQ(inode_of(root / "same.txt"), same_inode);
  EXPECT_EQ(mode_of(root / "same.txt"), 0600u);  // permissions not touched either
  EXPECT_EQ(read_file(root / "changed.txt"), "new contents");
  EXPECT_EQ(read_file(root / "was-a-folder"), "file now");
  EXPECT_TRUE(fs::is_directory(root / "full-folder" / "child"));  // never removed recursively
}

// A member is a candidate when its size equals the blob's; the name only decides which candidate
// is tried first, and the hash decides whether it is used.
TEST(Assemble, BundleMemberChoice) {
  TempDir tmp;
  const fs::path root = tmp.path();
  // Two members of the blob's size: the one named like the destination (or like the end of its
  // path, as a member of a folder below the game's is) is tried first, but only used when its
  // bytes hash right.
  std::string right = "RIGHT", wrong = "WRONG";
  std::string bytes = wrong + right + right;
  ContentHash bh = put_object(root, bytes);
  // Layout: WRONG at 0, RIGHT at 5, RIGHT at 10. For x/named.txt the member of that name holds
  // WRONG, so its hash fails and another of the three must be taken; for y/named2.txt the member
  // of that name is already right.
  Bundle bundle{bh, bytes.size(), {{"x/named.txt", 5, 0}, {"other", 5, 5}, {"y/named2.txt", 5, 10}}};
  Manifest m = manifest_of({bundle_blob(right, bh, "x/named.txt"), bundle_blob(right, bh, "y/named2.txt"),
                            bundle_blob(right, bh, "Game/x/named.txt"), bundle_blob(right, bh, "Game/y/named2.txt")},
                           {bundle});
  ASSERT_TRUE(assemble::assemble_all(root, m, Platform::Macos));
  for (const char* path : {"x/named.txt", "y/named2.txt", "Game/x/named.txt", "Game/y/named2.txt"})
    EXPECT_EQ(read_file(root / path), right) << path;

  // Two different failures: "NOPE!" has 5 bytes, so all three members are tried and none hashes
  // right, while "sixsix" has 6 and finds no candidate at all.
  Manifest none = manifest_of({bundle_blob("NOPE!", bh, "z.txt"), bundle_blob("sixsix", bh, "s.txt")}, {bundle});
  auto r = assemble::assemble_all(root, none, Platform::Macos);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      fmt::format("2 file(s) could not be materialized: z.txt: bundle {} has 3 candidate(s) of size 5 but none hash "
                  "to {} (destination z.txt); s.txt: bundle {} has no member of size 6 for destination s.txt",
                  bh, manifest::ContentHash::of(std::string_view("NOPE!")), bh));
  // No match among the members is not proof of damage: the bundle still matches its own hash, so
  // purging it would only force a useless download.
  EXPECT_TRUE(fs::exists(game::paths::cas_object_path(root, bh)));  // sound bundle kept

  // The only member of a size, cut beside other destinations without hashing it first: bytes
  // that do not make the blob are found on disk, and the file is reported as one by one.
  std::string odd = "sevens7", eights = "eightsss";
  std::string sole_bytes = odd + eights;
  ContentHash sh = put_object(root, sole_bytes);
  // Each size occurs once here, 7 bytes at 0 and 8 bytes at 7, so either blob has a single
  // candidate.
  Bundle sole{sh, sole_bytes.size(), {{"odd.txt", 7, 0}, {"eights.txt", 8, 7}}};
  Manifest lying = manifest_of({bundle_blob("SEVENS7", sh, "odd.txt"), bundle_blob(eights, sh, "eights.txt")}, {sole});
  auto l = assemble::assemble_all(root, lying, Platform::Macos);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(),
            fmt::format("1 file(s) could not be materialized: odd.txt: bundle {} has 1 candidate(s) of size 7 but none "
                        "hash to {} (destination odd.txt)",
                        sh, manifest::ContentHash::of(std::string_view("SEVENS7"))));
  // The bytes cut from the member were wrong, so neither the destination nor a temporary may
  // remain, while the neighbour from the same bundle is still built.
  EXPECT_FALSE(fs::exists(root / "odd.txt"));
  EXPECT_EQ(read_file(root / "eights.txt"), eights);
  EXPECT_TRUE(fs::exists(game::paths::cas_object_path(root, sh)));
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_EQ(e.path().string().find("brivane-tmp"), std::string::npos) << e.path();
}

// Three failures that look alike from outside but need different handling: a chunk that no longer
// matches its hash is purged, sound chunks under a wrong blob hash are kept, and a bundle that no
// longer matches its own hash is purged.
TEST(Assemble, CorruptObjectsArePurgedWithTheirMessages) {
  TempDir tmp;
  const fs::path root = tmp.path();
  std::string content = pattern(1000, 'c');
  Blob blob = chunked_blob(root, content, 400, "data.bin");
  write_file(root / "data.bin", "old file stays readable");
  fs::path bad_chunk = game::paths::cas_object_path(root, (*blob.chunks)[1]);
  // The 1000 bytes are cut at 400 and 800, so index 1 is the middle chunk. It is altered after the
  // blob was made, so the manifest still names the sound hash.
  write_file(bad_chunk, "altered");

  // Every chunk sound but the manifest's blob hash wrong: nothing deleted.
  Blob inconsistent = chunked_blob(root, "abcdef", 3, "inconsistent.bin");
  // Set after the chunks are stored, so each chunk matches its own hash and only the hash of the
  // whole is wrong.
  inconsistent.hash = hx('0');

  std::string bundle_bytes = "bundle bytes";
  ContentHash bh = manifest::ContentHash::of(bundle_bytes);
  // The altered bytes stand under the hash of the sound ones. The member b.txt is then cut as
  // "damage" instead of "bundle", its hash fails, and the check of the whole bundle that follows
  // finds the damage.
  write_file(game::paths::cas_object_path(root, bh), "damaged bundle");
  Bundle bundle{bh, bundle_bytes.size(), {{"b.txt", 6, 0}}};

  Manifest m = manifest_of({blob, inconsistent, bundle_blob("bundle", bh, "b.txt")}, {bundle});
  auto r = assemble::assemble_all(root, m, Platform::Macos);
  ASSERT_FALSE(r);
  // The reported hash is that of what the store really gave: 400 sound bytes, the 7 of "altered",
  // then the last 200.
  ContentHash got_blob = manifest::ContentHash::of(content.substr(0, 400) + "altered" + content.substr(800));
  std::string expected = fmt::format(
      "3 file(s) could not be materialized: "
      "data.bin: reassembly hash mismatch for blob {}: got {}. Purged 1 corrupt chunk(s) from the local cache; they "
      "will "
      "be re-downloaded; "
      "inconsistent.bin: reassembly hash mismatch for blob {}: got {}. Every chunk matches its hash, so the local "
      "cache "
      "is intact and the manifest is inconsistent; "
      "b.txt: purged corrupt bundle {} from the local cache; it will be re-downloaded: bundle {} has 1 candidate(s) of "
      "size 6 but none hash to {} (destination b.txt)",
      blob.hash, got_blob, hx('0'), manifest::ContentHash::of(std::string_view("abcdef")), bh, bh,
      manifest::ContentHash::of(std::string_view("bundle")));
  EXPECT_EQ(r.error().message(), expected);
  EXPECT_EQ(r.error().links().size(), 1u);  // no cause below the summary

  EXPECT_FALSE(fs::exists(bad_chunk));
  // Only the chunk that fails its own hash goes; its sound neighbours would otherwise be
  // downloaded again for nothing.
  EXPECT_TRUE(fs::exists(game::paths::cas_object_path(root, (*blob.chunks)[0])));
  for (const auto& c : *inconsistent.chunks) EXPECT_TRUE(fs::exists(game::paths::cas_object_path(root, c)));
  EXPECT_FALSE(fs::exists(game::paths::cas_object_path(root, bh)));
  // A failed rebuild must leave the previous file whole, so the destination cannot be written in
  // place before the hash is known to be right.
  EXPECT_EQ(read_file(root / "data.bin"), "old file stays readable");

  // Direct purge: sound objects stay, missing ones are not reported.
  ContentHash sound = put_object(root, "sound");
  // The result names the objects that were purged, so it is empty both for an object that matches
  // its hash and for one that is not there.
  EXPECT_EQ(assemble::purge_corrupt_objects(root, {sound, hx('9')}), std::vector<ContentHash>{});
  EXPECT_TRUE(fs::exists(game::paths::cas_object_path(root, sound)));
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. The
// run must therefore find out that the chunk is no regular file without waiting; if that breaks,
// this test hangs rather than fails.
TEST(Assemble, AFifoInTheStoreFailsItsDestinationAtOnce) {
  TempDir tmp;
  const fs::path root = tmp.path();
  Blob blob = chunked_blob(root, "contents", 4, "f.txt");
  fs::path chunk = game::paths::cas_object_path(root, (*blob.chunks)[0]);
  // mkfifo fails on a name that exists, so the real chunk has to go first.
  fs::remove(chunk);
  ASSERT_EQ(::mkfifo(chunk.c_str(), 0600), 0);
  auto r = assemble::assemble_all(root, manifest_of({blob}), Platform::Macos);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("1 file(s) could not be materialized: f.txt: open chunk {}: not a "
                                             "regular file",
                                             chunk.string()));
  EXPECT_FALSE(fs::exists(root / "f.txt"));
}

// The message lists the first 20 failures and counts the rest: 25 fail, f00 to f19 are named, and
// "and 5 more" stands for f20 to f24.
TEST(Assemble, FailuresAreCollectedFirstTwentyThenACount) {
  TempDir tmp;
  std::vector<Blob> blobs;
  for (int i = 0; i < 25; ++i)
    blobs.push_back({hx('a'), 1, std::nullopt, std::nullopt, {{Platform::Macos, fmt::format("f{:02}", i), 0100644}}});
  Blob good = chunked_blob(tmp.path(), "fine", 2, "good.txt");
  // Stands between f11 and f12. Successes are not listed, so the expected names below run on
  // without a gap.
  blobs.insert(blobs.begin() + 12, good);
  auto r = assemble::assemble_all(tmp.path(), manifest_of(blobs), Platform::Macos);
  ASSERT_FALSE(r);
  std::string list;
  for (int i = 0; i < 20; ++i)
    list += fmt::format("{}f{:02}: blob {} has neither chunks nor bundle", i ? "; " : "", i, hx('a'));
  EXPECT_EQ(r.error().message(), fmt::format("25 file(s) could not be materialized: {}; and 5 more", list));
  EXPECT_EQ(read_file(tmp.path() / "good.txt"), "fine");  // assembled between failures
}

// A destination that is a tar archive is written like any other file and then unpacked into the
// folder it stands in; the archive itself stays. Three runs over one root show when the unpacking
// happens: on a new archive, not when nothing is missing, and again when the unpacked folder is
// gone.
TEST(Assemble, ArchiveIsUnpackedBesideItselfOnce) {
  TempDir tmp;
  const fs::path root = tmp.path() / "game";
  fs::path src = tmp.path() / "src";
  write_file(src / "Frameworks/lib.dylib", "library");
  write_file(src / "Frameworks/Sub/inner.txt", "inner");
  // Sources and archive lie beside the root, not in it, so whatever appears under Contents was put
  // there by the run.
  tar(src, "-cf ../fw.tar Frameworks");
  std::string archive = read_file(tmp.path() / "fw.tar");

  // The user's TAR_OPTIONS never reach the fixed argument vector.
  sys::environment::set("TAR_OPTIONS", "--to-stdout");
  // An older unpacked folder is replaced by the archive's entries.
  write_file(root / "Contents/Frameworks/stale.txt", "stale");
  Manifest m = manifest_of({chunked_blob(root, archive, 4096, "Contents/Frameworks.tar")});
  ASSERT_TRUE(assemble::assemble_all(root, m, Platform::Macos));
  EXPECT_EQ(read_file(root / "Contents/Frameworks/lib.dylib"), "library");
  EXPECT_EQ(read_file(root / "Contents/Frameworks/Sub/inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(root / "Contents/Frameworks/stale.txt"));
  EXPECT_TRUE(fs::exists(root / "Contents/Frameworks.tar"));
  // The working folder used for unpacking must be gone once the entries are in place.
  EXPECT_FALSE(fs::exists(root / "Contents/.Frameworks.tar.brivane-untar"));

  // Archive in place and its unpacked path present: not unpacked again.
  write_file(root / "Contents/Frameworks/marker", "mine");
  // The marker is not in the archive, so a second unpacking, which replaces the folder, would
  // remove it.
  ASSERT_TRUE(assemble::assemble_all(root, m, Platform::Macos));
  EXPECT_TRUE(fs::exists(root / "Contents/Frameworks/marker"));

  // Unpacked path missing: unpacked again.
  fs::remove_all(root / "Contents/Frameworks");
  // The archive is still in place and right, so its presence alone must not count as unpacked.
  ASSERT_TRUE(assemble::assemble_all(root, m, Platform::Macos));
  EXPECT_EQ(read_file(root / "Contents/Frameworks/lib.dylib"), "library");
}

// Hostile manifests and archives: each is refused, nothing is written outside the install
// root, and a sentinel file outside it keeps its contents.
TEST(Assemble, HostileInputsStayInsideTheRoot) {
  TempDir tmp;
  const fs::path root = tmp.path() / "r1" / "r2" / "root";
  fs::create_directories(root);
  // Where a naive join of "b3:../../sentinel" below the store would land.
  const fs::path sentinel = (root / "_cas" / ".." / "../../sentinel").lexically_normal();
  // The first sentinel comes out as r1/sentinel below the temporary folder; this one stands two
  // levels higher than r2, next to r1, and is the target of the absolute link in abs.tar.
  const fs::path sentinel2 = tmp.path() / "sentinel";
  write_file(sentinel, "sentinel");
  write_file(sentinel2, "sentinel");
  fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  // A link inside the root to a real folder outside it: writing escape/x by plain path would
  // create outside/x.
  fs::create_directory_symlink(outside, root / "escape");

  std::string payload = "payload";
  Blob ok = chunked_blob(root, payload, 3, "placeholder");
  // The same sound payload under different paths, so that a refusal can only be due to the path.
  auto at = [&](std::string path) {
    Blob b = ok;
    b.destinations = {{Platform::Macos, std::move(path), 0100644}};
    return b;
  };
  // Hash texts like "b3:../../sentinel" never get this far: the manifest reader refuses them.
  Blob bad_bundle = bundle_blob(payload, hx('8'), "bad-bundle.txt");

  // A bundle whose member lies far past its real end: refused before any allocation.
  std::string bundle_bytes = "tiny";
  ContentHash bh = put_object(root, bundle_bytes);
  // The size equals that of the member declared below, so the member is a candidate by size. It
  // would start at byte 2 and run for 2^62 bytes in a bundle of 4, which has to be noticed from
  // the numbers alone.
  Blob huge{hx('7'), uint64_t{1} << 62, std::nullopt, bh, {{Platform::Macos, "huge.bin", 0100644}}};
  Bundle bundle{
      bh,
      4,
      {{"huge.bin", uint64_t{1} << 62, 2}},
  };

  // An archive holding an absolute link, one holding a link that climbs out, and one that
  // writes through a link.
  fs::path src = tmp.path() / "src";
  fs::create_directories(src / "a");
  fs::create_symlink(sentinel2, src / "a" / "abs");
  write_file(src / "a" / "file", "x");
  tar(src, "-cf ../abs.tar a");
  fs::remove_all(src);
  fs::create_directories(src / "b");
  // Seen from the folder b in the root, the first ".." reaches the root and the second already
  // leaves it.
  fs::create_symlink("../../../../../outside", src / "b" / "up");
  tar(src, "-cf ../up.tar b");
  fs::remove_all(src);
  fs::create_directories(src);
  fs::create_symlink("../../outside", src / "link");
  tar(src, "-cf ../through.tar link");
  // The link has to be removed before the next write, or link/planted would be written through it
  // instead of into a real folder.
  fs::remove_all(src);
  write_file(src / "link" / "planted", "planted");
  // Appending gives an archive whose first entry is the link and whose later entry is a file below
  // the same name. Unpacked in order without checks, the file would go through the link just made.
  tar(src, "-rf ../through.tar link/planted");
  fs::remove_all(src);

  Manifest m = manifest_of({at("../../x"), at("/etc/x"), at("a/./b"), at("escape/x"), at("_cas/ab/x"),
                            at("installed-manifest.json"), bad_bundle, huge,
                            chunked_blob(root, read_file(tmp.path() / "abs.tar"), 512, "abs.tar"),
                            chunked_blob(root, read_file(tmp.path() / "up.tar"), 512, "up.tar"),
                            chunked_blob(root, read_file(tmp.path() / "through.tar"), 512, "through.tar")},
                           {bundle});
  // Taken once all the set-up is done, so that any difference afterwards comes from the run. The
  // root is left out because the run may write there.
  auto before = listing(tmp.path(), root);
  auto r = assemble::assemble_all(root, m, Platform::Macos);
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  // Eleven is the whole manifest: six paths, the missing bundle, the oversized member and three
  // archives.
  EXPECT_TRUE(msg.starts_with("11 file(s) could not be materialized: ")) << msg;
  for (std::string part : {
           std::string("../../x: destination path \"../../x\" refused: it has a \".\" or \"..\" piece"),
           std::string("/etc/x: destination path \"/etc/x\" refused: it is absolute"),
           std::string("a/./b: destination path \"a/./b\" refused"),
           "escape/x: destination escape/x refused: " + (root / "escape").string() +
               " is a link (game files are written only through real folders)",
           std::string("_cas/ab/x: destination path \"_cas/ab/x\" refused"),
           std::string("installed-manifest.json: destination path \"installed-manifest.json\" refused"),
           "bad-bundle.txt: blob references missing bundle " + hx('8').text(),
           fmt::format("huge.bin: member \"huge.bin\" (offset 2, size {}) lies past the end of bundle {} (4 bytes)",
                       uint64_t{1} << 62, bh),
           "abs.tar: unpack " + (root / "abs.tar").string() + " refused: a/abs is a link to the absolute path " +
               sentinel2.string(),
           "up.tar: unpack " + (root / "up.tar").string() +
               " refused: b/up is a link that leads out of the install root",
       }) {
    EXPECT_NE(msg.find(part), std::string::npos) << part << "\n in: " << msg;
  }
  // Only the archive and the failure to unpack it are pinned here, not the reason given.
  EXPECT_NE(msg.find("through.tar: unpack " + (root / "through.tar").string()), std::string::npos) << msg;

  EXPECT_EQ(listing(tmp.path(), root), before);
  EXPECT_EQ(read_file(sentinel), "sentinel");
  EXPECT_EQ(read_file(sentinel2), "sentinel");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists("/etc/x"));
  // symlink_status looks at the name itself. Plain exists follows links and would report a
  // dangling one as absent, hiding a link left behind by an archive.
  for (const char* gone : {"a", "b", "link", ".abs.tar.brivane-untar", ".up.tar.brivane-untar"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / gone))) << gone;
  EXPECT_TRUE(fs::exists(game::paths::cas_object_path(root, bh)));  // the sound bundle stays
}

// A file big enough to be copied by chunk ranges on several workers: its bytes, and its
// failures as when its chunks are written one after another — a damaged chunk purged with the
// same message, the first missing chunk in order reported — alone or beside other files.
TEST(Assemble, BigFilesByChunkRanges) {
  // Both numbers are deliberately uneven: 34615353 bytes in chunks of 3145745 make 11 full chunks
  // and a last one of 12158, so no chunk boundary falls on a round offset and the end is a short
  // piece.
  const size_t size = (size_t{33} << 20) + 12345, chunk = (size_t{3} << 20) + 17;
  const std::string content = pattern(size, 'R');
  for (bool beside_others : {false, true}) {
    SCOPED_TRACE(beside_others ? "beside other files" : "alone");
    TempDir tmp;
    const fs::path root = tmp.path();
    Blob big = chunked_blob(root, content, chunk, "data/big.d2p", 0100755);
    std::vector<Blob> blobs{big};
    if (beside_others) blobs.push_back(chunked_blob(root, "small", 2, "data/small.bin"));
    Manifest m = manifest_of(blobs);

    ASSERT_TRUE(assemble::assemble_all(root, m, Platform::Macos));
    EXPECT_EQ(read_file(root / "data" / "big.d2p"), content);
    EXPECT_EQ(mode_of(root / "data" / "big.d2p"), 0755u);

    // With the right file still in place the next run would have nothing to rebuild and would not
    // read the damaged chunk.
    fs::remove(root / "data" / "big.d2p");
    const fs::path damaged = game::paths::cas_object_path(root, (*big.chunks)[5]);
    write_file(damaged, "altered");
    auto r = assemble::assemble_all(root, m, Platform::Macos);
    ASSERT_FALSE(r);
    // The expected hash is over the chunks laid end to end. "altered" is 7 bytes long instead of
    // 3145745, so all that follows moves up; hashing a file filled at the planned offsets would
    // give another value.
    ContentHash got = manifest::ContentHash::of(content.substr(0, 5 * chunk) + "altered" + content.substr(6 * chunk));
    EXPECT_EQ(r.error().message(),
              fmt::format("1 file(s) could not be materialized: data/big.d2p: reassembly hash mismatch for blob {}: "
                          "got {}. Purged 1 corrupt chunk(s) from the local cache; they will be re-downloaded",
                          big.hash, got));
    EXPECT_FALSE(fs::exists(damaged));

    // Chunk 5 was purged by the run before, so now 5 and 9 are both missing. The message must name
    // 5, the first in order, whichever worker meets its gap first.
    fs::remove(game::paths::cas_object_path(root, (*big.chunks)[9]));
    r = assemble::assemble_all(root, m, Platform::Macos);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("1 file(s) could not be materialized: data/big.d2p: open chunk {}: No such file or directory "
                          "(os error 2)",
                          damaged.string()));
    EXPECT_FALSE(fs::exists(root / "data" / "big.d2p"));
    // No temporary may remain after the failures: the folder holds small.bin when it was asked
    // for, and nothing otherwise.
    for (const auto& e : fs::directory_iterator(root / "data")) EXPECT_EQ(e.path().filename(), "small.bin");
  }
}

// A blob whose size in the manifest is one more or one less than its chunks make is refused,
// naming the file: built one by one, built beside others, and when the right bytes already
// stand in place. Nothing is purged (the chunks are sound) and nothing is left in its place.
TEST(Assemble, BlobSizeOtherThanTheChunksMakeIsRefused) {
  for (int64_t off : {-1, 1}) {
    for (bool beside : {false, true}) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(
            fmt::format("size {:+}, {}, {}", off, beside ? "beside" : "alone", in_place ? "in place" : "absent"));
        TempDir tmp;
        const fs::path root = tmp.path();
        const std::string bytes = pattern(5000, 's');
        Blob bad = chunked_blob(root, bytes, 1024, "data/odd.bin");
        if (in_place) write_file(root / "data/odd.bin", bytes);
        // Changed after the blob was made, so the hash and the chunks still agree and only the
        // size is off: 4999 or 5001 for 5000 real bytes. A check of the hash alone would let it
        // pass.
        bad.size = static_cast<uint64_t>(static_cast<int64_t>(bad.size) + off);
        std::vector<Blob> blobs{bad};
        if (beside) blobs.push_back(chunked_blob(root, pattern(3000, 't'), 1024, "data/even.bin"));

        auto r = assemble::assemble_all(root, manifest_of(blobs), Platform::Macos);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("1 file(s) could not be materialized: data/odd.bin: "))
            << r.error().message();
        // The number is what the chunks add up to, four of 1024 and one of 904, not the size the
        // manifest claims.
        EXPECT_NE(r.error().message().find((root / "data/odd.bin").string() + " would hold 5000 bytes"),
                  std::string::npos)
            << r.error().message();
        // The refusal changes nothing on disk: a file that stood there stays, and an absent one is
        // not created.
        EXPECT_EQ(fs::exists(root / "data/odd.bin"), in_place);
        for (const auto& chunk : *bad.chunks) EXPECT_TRUE(fs::exists(game::paths::cas_object_path(root, chunk)));
        if (beside) {
          EXPECT_EQ(read_file(root / "data/even.bin"), pattern(3000, 't'));
        }
      }
    }
  }
}
