/*
 * Checks the hashing of installed files against the manifest, for a whole installation and for one
 * named file. The tests put chunks in a store, let the assembler build the files from them, then
 * delete, alter or replace some and look at the answer. A file that is missing or differs is a
 * normal result, while one that can be opened but not read ends the run with an error. Paths are
 * taken per platform, so another platform's destinations are not looked at.
 */
#include "game/verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "content_support.hpp"
#include "game/assemble.hpp"

using namespace content_test;
namespace verify = game::verify;

TEST(HashFile, ContentHashTextAndOpenError) {
  TempDir tmp;
  // The extra 17 bytes make the last piece a short one. The result must equal the hash of the
  // whole text taken at once.
  std::string big(3 * 1048576 + 17, 'q');  // several 1 MiB pieces
  write_file(tmp.path() / "f", big);
  EXPECT_EQ(*verify::hash_file(tmp.path() / "f"), manifest::ContentHash::of(big));
  auto r = verify::hash_file(tmp.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "opening " + (tmp.path() / "missing").string());
}

TEST(VerifyInstall, ReportsMissingAndAlteredInManifestOrder) {
  TempDir tmp;
  const fs::path root = tmp.path();
  std::vector<Blob> blobs;
  for (int i = 0; i < 40; ++i) {
    Blob b = chunked_blob(root, fmt::format("file number {}", i), 4, fmt::format("d{}/f{}.txt", i % 3, i));
    // Blob 5 gets a second macOS copy and blob 7 a Windows one, so the number of files checked
    // differs from the number of blobs.
    if (i == 5) b.destinations.push_back({Platform::Macos, "dup/f5.txt", 0100644});
    if (i == 7) b.destinations.push_back({Platform::Windows, "win/f7.txt", 0100644});
    blobs.push_back(b);
  }
  // This destination climbs out of the install folder. It is left out of the assembled manifest
  // but stays in the verified one, where it must count as a mismatch.
  blobs.push_back({hx('e'), 1, std::nullopt, std::nullopt, {{Platform::Macos, "../refused", 0100644}}});
  Manifest m = manifest_of(blobs);
  Manifest installable = m;
  installable.blobs.pop_back();
  ASSERT_TRUE(game::assemble::assemble_all(root, installable, Platform::Macos));

  fs::remove(root / "d1/f31.txt");
  write_file(root / "d2/f8.txt", "altered");
  fs::remove(root / "dup/f5.txt");
  auto r = verify::verify_install(root, m, Platform::Macos);
  ASSERT_TRUE(r) << r.error().chain();
  // 40 numbered files, the second copy of file 5 and the refused path make 42; the Windows copy of
  // file 7 is not counted.
  EXPECT_EQ(r->checked, 42u);
  // Damage was done in the order 31, 8, 5, but the report follows the manifest. Blob 5 is listed
  // although its copy in d2 is intact: one bad destination is enough.
  EXPECT_EQ(r->mismatches, (std::vector<ContentHash>{blobs[5].hash, blobs[8].hash, blobs[31].hash, hx('e')}));
  EXPECT_EQ(verify::verify_install(root, m, Platform::Windows)->checked, 1u);

  // An existing file that cannot be hashed ends it with that error.
  fs::remove(root / "d0/f3.txt");
  // A folder exists and can be opened, but reading it fails, which is neither a missing file nor
  // an altered one.
  fs::create_directory(root / "d0/f3.txt");
  auto err = verify::verify_install(root, m, Platform::Macos);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().chain().find("Is a directory"), std::string::npos) << err.error().chain();

  // A FIFO or a device in a file's place is a mismatch, at once: nothing waits for a writer.
  fs::remove(root / "d0/f3.txt");
  // Opening a FIFO for reading normally blocks until someone writes, and /dev/zero, reached
  // through a link below, never ends. Hashing either would hang the check.
  ASSERT_EQ(::mkfifo((root / "d0/f3.txt").c_str(), 0600), 0);
  fs::remove(root / "d1/f4.txt");
  fs::create_symlink("/dev/zero", root / "d1/f4.txt");
  auto fifo = verify::verify_install(root, m, Platform::Macos);
  ASSERT_TRUE(fifo) << fifo.error().chain();
  // The four mismatches from before plus files 3 and 4.
  EXPECT_EQ(fifo->mismatches.size(), 6u);
}

TEST(VerifyInstall, NoInstallationAtAll) {
  TempDir tmp;
  Manifest m = manifest_of({{hx('1'), 1, std::nullopt, std::nullopt, {{Platform::Macos, "a", 0}}}});
  // A missing install folder is not an error: its files are checked and reported like other
  // missing ones.
  auto r = verify::verify_install(tmp.path() / "absent", m, Platform::Macos);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->checked, 1u);
  EXPECT_EQ(r->mismatches.size(), 1u);
}

TEST(VerifySingleFile, OnlyTheFirstMatchingDestination) {
  TempDir tmp;
  const fs::path root = tmp.path();
  Blob first = chunked_blob(root, "invoker", 3, "Dofus.app/Contents/Resources/DofusInvoker.swf");
  Blob second = chunked_blob(root, "other", 3, "backup/DofusInvoker.swf");
  Manifest m = manifest_of({first, second});
  // So far only the chunks are in the store. A file that isn't there gives false, not an error.
  EXPECT_FALSE(*verify::verify_single_file(root, m, Platform::Macos, "DofusInvoker.swf"));  // not there yet
  ASSERT_TRUE(game::assemble::assemble_all(root, m, Platform::Macos));
  EXPECT_TRUE(*verify::verify_single_file(root, m, Platform::Macos, "DofusInvoker.swf"));
  write_file(root / "backup/DofusInvoker.swf", "altered");  // not the first match: ignored
  EXPECT_TRUE(*verify::verify_single_file(root, m, Platform::Macos, "DofusInvoker.swf"));
  write_file(root / "Dofus.app/Contents/Resources/DofusInvoker.swf", "altered");
  EXPECT_FALSE(*verify::verify_single_file(root, m, Platform::Macos, "DofusInvoker.swf"));
  // With no destination to match, by name or by platform, the answer is also false, so it can't be
  // told apart from an altered file.
  EXPECT_FALSE(*verify::verify_single_file(root, m, Platform::Macos, "NoSuch.swf"));
  EXPECT_FALSE(*verify::verify_single_file(root, m, Platform::Windows, "DofusInvoker.swf"));
}
