/*
 * Converts window geometries between a JSON file and a map keyed by window label. Reading judges
 * each entry by itself, so one bad entry is skipped and the others are kept. Saving reads the file
 * through the same checks, sets one label and rewrites the whole document, so entries that the
 * reader skips are gone from the file after the next save.
 */
#include "platform/window_state.hpp"

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "sys/folders.hpp"

namespace platform {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr size_t kMaxFileSize = 64 * 1024;
constexpr int64_t kMaxExtent = 65535;

// The range is checked on the 64-bit value, so the cast to int keeps it. A number written as
// 1100.0 is a float to the parser and is refused. On false, out is untouched.
bool read_int(const Json& obj, const char* key, int64_t lo, int64_t hi, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return false;
  int64_t v = it->get<int64_t>();
  if (v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

bool read_bool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;  // absent: false
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// All or nothing: a width of 0 or a "maximized" of 1 rejects the whole entry, even if its other
// fields are good.
std::optional<WindowGeometry> read_geometry(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  WindowGeometry g;
  if (!read_int(v, "width", 1, kMaxExtent, g.width) || !read_int(v, "height", 1, kMaxExtent, g.height) ||
      !read_int(v, "x", -kMaxExtent, kMaxExtent, g.x) || !read_int(v, "y", -kMaxExtent, kMaxExtent, g.y) ||
      !read_bool(v, "maximized", g.maximized) || !read_bool(v, "fullscreen", g.fullscreen))
    return std::nullopt;
  return g;
}

Json to_json(const WindowGeometry& g) {
  Json j = Json::object();
  j["width"] = g.width;
  j["height"] = g.height;
  j["x"] = g.x;
  j["y"] = g.y;
  j["maximized"] = g.maximized;
  j["fullscreen"] = g.fullscreen;
  return j;
}

}  // namespace

fs::path window_state_file() { return sys::folders::settings_dir() / ".window-state.json"; }

common::Result<WindowStates> read_window_states(const fs::path& file) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link is not taken for a missing
  // file and goes on to the read, which does not follow links.
  if (!fs::exists(fs::symlink_status(file, ec))) return WindowStates{};
  auto text = common::read_regular(file, kMaxFileSize, /*follow_links=*/false);
  if (!text) return common::fail(std::move(text.error()).context(fmt::format("reading {}", file.string())));
  // With exceptions off, malformed text gives a discarded value, which the next check turns into
  // an error.
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return common::failf("{} is not a JSON object", file.string());
  WindowStates out;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (auto g = read_geometry(it.value())) out.emplace(it.key(), *g);
  return out;
}

common::Status save_window_state(const fs::path& file, std::string_view label, const WindowGeometry& g) {
  Json doc = Json::object();
  if (auto existing = read_window_states(file))
    for (const auto& [name, geometry] : *existing) doc[name] = to_json(geometry);
  doc[std::string(label)] = to_json(g);
  std::error_code ec;
  // The error code is not looked at: if the folder is still missing, the write below fails and
  // reports it.
  fs::create_directories(file.parent_path(), ec);
  auto written = common::write_atomic(file, common::json::compact(doc));
  if (!written)
    return common::fail(
        std::move(written.error()).context(fmt::format("saving the window state to {}", file.string())));
  return {};
}

}  // namespace platform
