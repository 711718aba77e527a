#include "platform/autostart.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/environment.hpp"
#include "sys/program.hpp"
#include "common/atomic_file.hpp"
#include "common/fd.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Quotes an Exec argument as the desktop entry format asks: inside double quotes, with '"',
// '`', '$' and '\' escaped by a backslash; '%' doubled (field codes). The backslashes are
// then doubled once more for the string-value escaping of the key file.
std::string quote_exec_arg(const std::string& arg) {
  std::string q = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  q += '"';
  std::string out;
  for (char c : q) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

XdgAutostart::XdgAutostart() = default;
XdgAutostart::XdgAutostart(fs::path entry_path, fs::path exec)
    : entry_path_(std::move(entry_path)), exec_(std::move(exec)) {}

common::Result<fs::path> XdgAutostart::default_entry_path() {
  fs::path base;
  auto xdg = sys::environment::get("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    base = *xdg;
  } else {
    auto home = sys::environment::get("HOME");
    if (!home || home->empty()) return common::fail("HOME is not set; cannot find the autostart folder");
    base = fs::path(*home) / ".config";
  }
  return base / "autostart" / "com.brivane.launcher.desktop";
}

std::string XdgAutostart::entry_text(const fs::path& exec) {
  std::string t;
  t += "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Version=1.0\n";
  t += "Name=Lunvar\n";
  t += "Exec=" + quote_exec_arg(exec.string()) + "\n";
  t += "Terminal=false\n";
  t += "X-GNOME-Autostart-enabled=true\n";
  return t;
}

common::Result<fs::path> XdgAutostart::entry_path() const {
  if (entry_path_) return *entry_path_;
  return default_entry_path();
}

common::Result<fs::path> XdgAutostart::exec_path() const {
  if (exec_) return *exec_;
  // Where the program is installed, read at start-up: after a self-update /proc/self/exe
  // names the replaced file.
  const auto& p = sys::program::installed_path();
  if (!p) return common::fail("finding the launcher's executable: /proc/self/exe could not be read at start-up");
  return *p;
}

common::Result<bool> XdgAutostart::is_enabled() {
  TRY(fs::path path, entry_path());
  auto text = common::read_regular(path, SIZE_MAX);
  if (!text) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
    return common::fail(std::move(text.error()).context(fmt::format("reading {}", path.string())));
  }
  // An entry switched off by the desktop counts as not enabled.
  if (text->find("\nHidden=true") != std::string::npos ||
      text->find("\nX-GNOME-Autostart-enabled=false") != std::string::npos)
    return false;
  return true;
}

common::Status XdgAutostart::enable() {
  TRY(fs::path path, entry_path());
  TRY(fs::path exec, exec_path());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return common::fail(common::Error::from(ec).context("creating " + path.parent_path().string()));
  return common::write_atomic(path, entry_text(exec));
}

common::Status XdgAutostart::disable() {
  TRY(fs::path path, entry_path());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return common::fail(common::last_os_error().context("removing " + path.string()));
  return {};
}

Autostart& autostart() {
  static XdgAutostart instance;
  return instance;
}

}  // namespace platform
