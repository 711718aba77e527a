// Helpers of the updater tests: the minisign tool, key pairs, signatures, and gzip tar
// archives written with libarchive (hostile entries included).
#pragma once

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "support/temp_dir.hpp"

namespace updater_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A temporary folder under its canonical path (unpacking needs one).
class TempDir {
 public:
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  testing_support::TempDir dir_;
  fs::path path_ = fs::canonical(dir_.path());
};

// Runs /usr/bin/minisign; fails the test when it does not succeed.
inline void minisign(const std::vector<std::string>& args) {
  common::process::Spec spec;
  spec.program = "/usr/bin/minisign";
  spec.args = args;
  spec.err = common::process::Stream::Capture;
  spec.out = common::process::Stream::Capture;
  auto r = common::process::run(spec);
  ASSERT_TRUE(r) << "minisign could not run (scripts/setup-deps installs it): " << r.error().chain();
  ASSERT_TRUE(r->exit.success()) << "minisign failed: " << r->err << r->out;
}

// A key pair made by `minisign -G` (no password) in `dir`.
struct KeyPair {
  fs::path pub, sec;
  // The configured form: the Base64 of the public key file.
  std::string pubkey_b64() const { return base64(read_text(pub)); }
};

inline KeyPair generate_keys(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
  minisign({"-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
  return k;
}

// The development key pair of the source tree.
inline KeyPair dev_keys() {
  fs::path d = fs::path(BRIVANE_FIXTURES) / "keys";
  return {d / "dev-updater.pub", d / "dev-updater.key"};
}

// Signs `file` with minisign; answers the signature file's text.
inline std::string sign(const KeyPair& k, const fs::path& file, bool legacy = false, const std::string& trusted = "") {
  fs::path sig = file.string() + ".minisig";
  std::error_code ec;
  fs::remove(sig, ec);
  std::vector<std::string> args = {"-S", "-s", k.sec.string(), "-m", file.string(), "-x", sig.string()};
  if (legacy) args.push_back("-l");
  if (!trusted.empty()) args.insert(args.end(), {"-t", trusted});
  minisign(args);
  return read_text(sig);
}

// One entry of a test archive.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;
  std::string link;      // symbolic link target
  std::string hardlink;  // hard link target
};

inline Entry dir(std::string name, mode_t perm = 0755) { return {std::move(name), AE_IFDIR, perm, {}, {}, {}}; }
inline Entry file(std::string name, std::string data, mode_t perm = 0644) {
  return {std::move(name), AE_IFREG, perm, std::move(data), {}, {}};
}
inline Entry sym(std::string name, std::string target) {
  return {std::move(name), AE_IFLNK, 0777, {}, std::move(target), {}};
}
inline Entry hard(std::string name, std::string target) {
  return {std::move(name), AE_IFREG, 0644, {}, {}, std::move(target)};
}
inline Entry special(std::string name, mode_t type) { return {std::move(name), type, 0644, {}, {}, {}}; }

// The entries with the release's list of files added ("release-files.txt" in the first
// entry's folder, naming every other entry).
inline std::vector<Entry> with_file_list(std::vector<Entry> entries) {
  std::string top = entries.front().name;
  while (top.ends_with('/')) top.pop_back();
  std::string list;
  for (size_t i = 1; i < entries.size(); ++i) list += entries[i].name.substr(top.size() + 1) + "\n";
  entries.push_back(file(top + "/release-files.txt", list));
  return entries;
}

// A gzip-compressed pax tar of the entries, as given (no checks).
inline std::string make_tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t len) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), len);
        return static_cast<la_ssize_t>(len);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* x = archive_entry_new();
    archive_entry_set_pathname(x, e.name.c_str());
    archive_entry_set_filetype(x, e.type);
    archive_entry_set_perm(x, e.perm);
    archive_entry_set_mtime(x, 1700000000, 0);
    if (!e.link.empty()) archive_entry_set_symlink(x, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(x, e.hardlink.c_str());
    archive_entry_set_size(x, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, x);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(x);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace updater_test
