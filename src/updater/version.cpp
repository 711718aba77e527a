/*
 * Reads and orders versions in two separate ways. The lenient one turns any text into a list of
 * numbers and cannot fail; version_lt compares two such lists. The strict one is Semver::parse,
 * which cuts its text from the right, build part first, then pre-release, then the three numbers,
 * and refuses anything malformed. compare relies on what parse enforces, such as numeric
 * identifiers without leading zeros, so a Semver filled in by hand has to keep the same rules.
 */
#include "updater/version.hpp"

#include <charconv>

#include <fmt/format.h>

namespace updater {

namespace {

// One piece of the lenient rule: "+"? digits, within 64 bits; anything else is 0.
uint64_t lenient_piece(std::string_view piece) {
  // std::from_chars does not accept a plus sign, so one is taken off here; a second one still
  // makes the piece 0.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars stops at the first non-digit, so the end check is what makes "3rc" count as 0 and
  // not 3.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

std::vector<uint64_t> lenient_numbers(std::string_view text) {
  // Without a dash, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('-'));
  std::vector<uint64_t> out;
  for (;;) {
    size_t dot = text.find('.');
    out.push_back(lenient_piece(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<uint64_t> strict_number(std::string_view s) {
  // "0" passes and "01" does not; an empty piece fails in is_digits.
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool version_lt(std::string_view a, std::string_view b) {
  std::vector<uint64_t> x = lenient_numbers(a), y = lenient_numbers(b);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q;
  }
  return false;
}

common::Result<Semver> Semver::parse(std::string_view text) {
  auto bad = [&] { return common::failf("not a semantic version: {:?}", std::string(text)); };
  Semver v;
  std::string_view rest = text;
  // The build part goes first because it may hold dashes: in "1.0.0+a-b" the dash must not start a
  // pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : split_dots(build))
      if (!is_identifier(id)) return bad();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-a-b" has the single identifier "a-b". A trailing dash
  // leaves one empty identifier, which is refused.
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id.front() == '0')) return bad();
      v.prerelease.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return bad();
  auto ma = strict_number(core[0]), mi = strict_number(core[1]), pa = strict_number(core[2]);
  if (!ma || !mi || !pa) return bad();
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::string Semver::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (size_t i = 0; i < prerelease.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += prerelease[i];
  }
  if (!build.empty()) out += "+" + build;
  return out;
}

int compare(const Semver& a, const Semver& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string &x = a.prerelease[i], &y = b.prerelease[i];
    bool xn = is_digits(x), yn = is_digits(y);
    // By length first, 9 sorts below 10, where a text comparison would put it above; no conversion
    // means no overflow on long identifiers.
    if (xn && yn) {
      // Equal-length digit strings without leading zeros order like their values.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list is higher: alpha is below alpha.1.
  return cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace updater
