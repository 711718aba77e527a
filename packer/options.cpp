/*
 * Probes the option values with open and stat, and reads only the key and cache files, so that a
 * bad argument surfaces early. Small helpers each judge one kind of value and return an error
 * built from option, path and problem; check runs them one after another and stops at the first
 * failure. The probes create nothing: a missing output folder or cache file passes when its
 * parents allow it. The seed and the parsed cache are all that is handed on.
 */
#include "options.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "emit.hpp"
#include "inputs.hpp"

namespace trovel::options {

namespace {

std::string shown(const fs::path& path) { return inputs::lossy_text(path.native()); }

std::unexpected<common::Error> refused(std::string_view option, const fs::path& path, std::string_view problem) {
  return common::failf("{} {} {}", option, shown(path), problem);
}

// Keeps the system or parser error as the cause beneath the line that names the option.
std::unexpected<common::Error> refused(std::string_view option, const fs::path& path, std::string_view problem,
                                       common::Error cause) {
  return common::fail(std::move(cause).context(fmt::format("{} {} {}", option, shown(path), problem)));
}

// A folder that can be listed (links followed).
common::Status listable_folder(std::string_view option, const fs::path& path) {
  // Opening tests the read permission as well, which stat would not; O_DIRECTORY makes anything
  // but a folder fail with ENOTDIR.
  const common::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) return {};
  if (errno == ENOTDIR) return refused(option, path, "is not a folder");
  return refused(option, path, "cannot be read", common::last_os_error());
}

// A path that does not exist yet can be made when its nearest existing parent is a folder.
common::Status makeable(std::string_view option, const fs::path& path) {
  struct stat st;
  // Made absolute so that a bare name like "out" has the working folder as its parent. For /a/b/c
  // where only /a exists, /a/b is missing, then /a is found and accepted.
  for (fs::path p = fs::absolute(path).parent_path();; p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return refused(option, path, "cannot be made", common::Error(fmt::format("{} is not a folder", shown(p))));
      return {};
    }
    // ENOTDIR climbs too: for /a/f/x/y with f a file, /a/f/x fails that way, then /a/f is found
    // and named as the obstacle.
    if (errno != ENOENT && errno != ENOTDIR) return refused(option, path, "cannot be made", common::last_os_error());
    // The root is its own parent, which ends the climb.
    if (p == p.parent_path()) return {};
  }
}

// Missing, or below a file: its parents tell which.
bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

// A folder, or a missing path that can be made as one.
common::Status folder_or_makeable(std::string_view option, const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return refused(option, path, "is not a folder");
    return {};
  }
  if (!missing(errno)) return refused(option, path, "cannot be read", common::last_os_error());
  return makeable(option, path);
}

common::Status usable_version(const std::string& version) {
  // The longer of the two names it goes into: "manifest-{}.json.sig".
  constexpr size_t kMaxName = 255, kAround = sizeof("manifest-.json.sig") - 1;
  if (version.find('/') != std::string::npos)
    return common::failf("--version {} cannot name the manifest file: it holds \"/\"", version);
  // The fixed text takes 18 bytes, its terminating null not counted, which leaves 255 - 18 = 237
  // bytes for the version.
  if (version.size() + kAround > kMaxName)
    return common::failf("--version {} cannot name the manifest file: it is longer than {} bytes", version,
                         kMaxName - kAround);
  return {};
}

common::Result<hash_cache::HashCache> cache_file(const fs::path& path) {
  constexpr std::string_view kOption = "--hash-cache";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file counts as an empty cache; one that exists but cannot be reached, read or
    // parsed stops the run.
    if (!missing(errno)) return refused(kOption, path, "cannot be read", common::last_os_error());
    // It is made at the end of the run.
    TRY_STATUS(makeable(kOption, path));
    return hash_cache::HashCache{};
  }
  auto text = common::read_regular(path, hash_cache::kMaxFileBytes);
  if (!text) return refused(kOption, path, "cannot be read", std::move(text.error()));
  auto cache = hash_cache::parse(*text);
  if (!cache) return refused(kOption, path, "is not a hash cache", std::move(cache.error()));
  return cache;
}

}  // namespace

bool is_store_address(std::string_view base) {
  // Bytes above 127 are refused whether char is signed or not: they are then either negative, and
  // so below the space, or greater than '~'.
  for (char c : base)
    if (c <= ' ' || c > '~' || c == '?' || c == '#') return false;
  std::string_view rest;
  // The scheme matches in any letter case. When neither fits, rest stays empty, so the host is
  // empty and the address is refused.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (base.size() >= scheme.size() && common::text::iequals_ascii(base.substr(0, scheme.size()), scheme))
      rest = base.substr(scheme.size());
  }
  const std::string_view host = rest.substr(0, rest.find('/'));
  return !host.empty() && host.front() != ':' && host.back() != '@';
}

common::Result<Checked> check(const cli::Args& args) {
  TRY_STATUS(listable_folder("--shared", args.shared));
  TRY_STATUS(listable_folder("--windows-overlay", args.windows_overlay));
  TRY_STATUS(listable_folder("--macos-overlay", args.macos_overlay));
  TRY_STATUS(folder_or_makeable("--output", args.output));
  TRY_STATUS(usable_version(args.version));
  if (!is_store_address(args.chunk_store_base))
    return common::failf("--chunk-store-base \"{}\" is not an absolute http or https address", args.chunk_store_base);
  Checked checked;
  {
    TRY(manifest::SigningSeed seed, emit::load_sign_key_hex(args.sign_key));
    // The bytes are copied into the result, and the block ends the life of the loaded seed right
    // after.
    checked.seed.bytes() = seed.bytes();
  }
  if (args.upstream_store) TRY_STATUS(listable_folder("--upstream-store", *args.upstream_store));
  if (args.hash_cache) {
    TRY(checked.cache, cache_file(*args.hash_cache));
  }
  return checked;
}

}  // namespace trovel::options
