/*
 * Builds the launcher's fixed configuration and answers questions on it. build_config fills one
 * record from constants, the build's version and the updater's built-in section; policy_text joins
 * its directives into one policy string, and the two updater functions read single values back out
 * of its addons JSON. SemVer parses and prints the version, and a version that does not parse
 * makes build_config fail.
 */
#include "shell/config.hpp"

#include <charconv>

#include "shell/window_icon.hpp"
#include "updater/client.hpp"
#include "sys/build_config.hpp"

namespace shell {

namespace {

// The loopback origins a website run locally during development is served from.
const std::vector<std::string> kDevOrigins = {"http://localhost:3000", "http://localhost", "http://127.0.0.1"};

// The three loopback origins follow the given sources: img-src starts with four and ends with
// seven.
std::vector<std::string> with_dev_origins(std::vector<std::string> sources) {
  sources.insert(sources.end(), kDevOrigins.begin(), kDevOrigins.end());
  return sources;
}

std::vector<Directive> security_policy() {
  return {
      {"default-src", {"'self'"}},
      {"img-src", with_dev_origins({"'self'", "data:", "blob:", "https:"})},
      {"media-src", with_dev_origins({"'self'", "https:"})},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'"}},
      {"connect-src", with_dev_origins({"'self'", "ipc:", "http://ipc.localhost"})},
      {"font-src", {"'self'", "data:"}},
  };
}

// A numeric identifier of a version: digits only, no leading zero.
bool read_number(std::string_view part, uint64_t& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  // An overflow of 64 bits sets ec, and a stop before the end means a character that is not a
  // digit, as in "3.4".
  return ec == std::errc() && end == part.data() + part.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  // The loop runs one step past the last character so that the end closes the final identifier as
  // a dot does. "rc.1" closes at 2 and 4; "rc." fails at 3, where an identifier would be empty.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      start = i + 1;
      continue;
    }
    char c = s[i];
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

common::Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part is cut first because it may hold a hyphen: in "1.2.3+a-b" an earlier search for
  // "-" would cut inside it. "1.2.3-rc.1+5" gives build "5", then pre "rc.1", and leaves "1.2.3".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build)) return common::failf("invalid build metadata in version `{}`", text);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return common::failf("invalid pre-release in version `{}`", text);
    rest = rest.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if ((i < 2 && dot == std::string_view::npos) || !read_number(part, *parts[i]))
      return common::failf("`{}` is not a semantic version (major.minor.patch)", text);
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

common::Result<AppConfig> build_config() {
  AppConfig c;
  c.product_name = "Lunvar";
  TRY(c.version, SemVer::parse(sys::build_config::version));
  c.identifier = "com.brivane.launcher";
  c.package = {"Lunvar", "Lunvar", "Lunvar desktop launcher", "brivane-launcher"};

  c.main_window.label = "main";
  c.main_window.page = "index.html";
  c.main_window.title = "Lunvar";
  c.main_window.width = 1100;
  c.main_window.height = 700;
  c.main_window.min_width = 900;
  c.main_window.min_height = 600;
  c.main_window.visible = false;
  c.main_window.decorations = false;
  c.main_window.resizable = true;
  c.main_window.focus = true;

  c.security_policy = security_policy();

  // The self-update's section, from the one place the self-update itself takes it.
  const updater::Config built_in = updater::built_in_config();
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["active"] = true;
  updater["endpoints"] = built_in.endpoints;
  updater["pubkey"] = built_in.pubkey;
  c.addons = nlohmann::ordered_json::object();
  c.addons["updater"] = std::move(updater);

  c.default_window_icon = default_window_icon();
  return c;
}

std::string policy_text(const AppConfig& config, std::span<const std::string> extra_script_sources) {
  std::string out;
  for (const Directive& d : config.security_policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) out += " " + s;
    // Hashes go only into the directive of exactly this name; a policy without it drops them.
    if (d.name == "script-src") {
      for (const std::string& h : config.global_script_hashes) out += " " + h;
      for (const std::string& h : extra_script_sources) out += " " + h;
    }
  }
  return out;
}

std::string updater_endpoint(const AppConfig& config) {
  auto u = config.addons.find("updater");
  if (u == config.addons.end() || !u->is_object()) return {};
  auto e = u->find("endpoints");
  // The tests run left to right, so the first element is looked at only in a non-empty array.
  // Further endpoints are not reported.
  if (e == u->end() || !e->is_array() || e->empty() || !(*e)[0].is_string()) return {};
  return (*e)[0].get<std::string>();
}

std::string updater_pubkey(const AppConfig& config) {
  auto u = config.addons.find("updater");
  // A missing or mistyped section reads as an empty key, which pubkey_fingerprint in turn maps to
  // an empty fingerprint.
  if (u == config.addons.end() || !u->is_object()) return {};
  auto k = u->find("pubkey");
  if (k == u->end() || !k->is_string()) return {};
  return k->get<std::string>();
}

}  // namespace shell
