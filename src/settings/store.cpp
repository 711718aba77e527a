/*
 * Keeps the current settings record in memory and in its file. load reads, checks, merges and
 * converts the file in that order, and each failing step leads to a store of fresh defaults.
 * replace writes the file first and swaps the record in memory last, while snapshot copies that
 * record out under the same lock.
 */
#include "settings/store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/folders.hpp"
#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "logging/logging.hpp"

namespace settings {

namespace fs = std::filesystem;

namespace {
constexpr logging::Logger log{"brivane_launcher_lib::settings", "settings"};
// A settings file is a few kilobytes; anything past this is not one (and is not read whole).
constexpr size_t kMaxSettingsBytes = 16 << 20;

// The innermost link of an I/O error: the system's own text.
common::Error io_error(const common::Error& e) {
  return common::Error(e.links().empty() ? std::string("unknown I/O error") : e.links().back());
}
}  // namespace

SettingsStore::SettingsStore(fs::path path, LauncherSettings current)
    : path_(std::move(path)), current_(std::move(current)) {}

std::shared_ptr<SettingsStore> SettingsStore::load(const fs::path& path) {
  auto fallback = [&] { return std::make_shared<SettingsStore>(path, LauncherSettings::defaults()); };

  auto text = common::read_regular(path, kMaxSettingsBytes);
  if (!text) {
    // Tell "no file" apart from every other failure.
    struct stat st;
    // errno is meaningful only after stat has failed, hence the order of the two tests.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      log.info("no settings file — starting from defaults");
    } else {
      std::string err = io_error(text.error()).message();
      log.warn("settings read failed — falling back to defaults", {{"error", err}});
    }
    return fallback();
  }
  if (!is_valid_utf8(*text)) {
    log.warn("settings read failed — falling back to defaults", {{"error", "stream did not contain valid UTF-8"}});
    return fallback();
  }
  auto parsed = parse_strict(*text);
  if (!parsed) {
    log.warn("settings JSON parse failed — falling back to defaults", {{"error", parsed.error().message()}});
    return fallback();
  }
  // The file lies over the defaults, so keys it lacks are filled in before the strict reader asks
  // for them. One member of a wrong type still rejects the whole record.
  Json merged = to_json(LauncherSettings::defaults());
  merge_value(merged, std::move(*parsed));
  auto record = from_json(merged);
  if (!record) {
    log.warn("settings JSON malformed — falling back to defaults", {{"error", record.error().message()}});
    return fallback();
  }
  return std::make_shared<SettingsStore>(path, std::move(*record));
}

common::Status SettingsStore::replace(LauncherSettings next) {
  // Set before the text is made, so that the file and the memory hold the same version.
  next.schema_version = 1;
  std::string text = to_pretty_text(next);
  if (!path_.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    if (ec) return common::fail(common::Error::from(ec));
  }
  // launcher-settings.json gives launcher-settings.json.tmp, in the same folder.
  fs::path tmp = path_;
  tmp.replace_extension(".json.tmp");
  TRY_STATUS(common::write_atomic(path_, text, {.temp_name = tmp.filename().string(), .bare_errors = true}));
  // Taken only after the file work, so readers do not wait for the disk; a failed write has
  // returned above with current_ untouched.
  std::unique_lock lock(mu_);
  current_ = std::move(next);
  return {};
}

LauncherSettings SettingsStore::snapshot() const {
  std::shared_lock lock(mu_);
  return current_;
}

fs::path settings_file() { return sys::folders::settings_dir() / "launcher-settings.json"; }

}  // namespace settings
