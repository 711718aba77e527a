#include "gamelink/peer.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"

namespace gamelink::peer {

namespace {

// The kernel's tables are small text files; this bounds a read of a very busy machine's.
constexpr size_t kTableCap = size_t{64} << 20;

std::optional<uint32_t> hex32(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "0100007F:1F90" (tcp) or 32 digits then ":1F90" (tcp6), as the kernel prints the address
// words in memory order: compared with the endpoint as IPv4 or as IPv4 mapped into IPv6.
bool same_endpoint(std::string_view field, bool v6, const Endpoint& e) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = field.substr(0, colon), port = field.substr(colon + 1);
  auto p = hex32(port);
  if (!p || *p != e.port) return false;
  if (!v6) {
    auto a = hex32(addr);
    return addr.size() == 8 && a && *a == e.addr;
  }
  if (addr.size() != 32) return false;
  static const uint32_t mapped_marker = [] {
    const unsigned char bytes[4] = {0, 0, 0xFF, 0xFF};
    uint32_t w;
    std::memcpy(&w, bytes, 4);
    return w;
  }();
  const std::array<uint32_t, 4> want = {0, 0, mapped_marker, e.addr};
  for (size_t i = 0; i < 4; ++i) {
    auto w = hex32(addr.substr(i * 8, 8));
    if (!w || *w != want[i]) return false;
  }
  return true;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string Endpoint::text() const {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return fmt::format("{}:{}", buf, port);
}

std::optional<uid_t> find_owner(std::string_view table, bool v6, const Endpoint& local, const Endpoint& remote) {
  size_t pos = 0;
  bool header = true;
  while (pos < table.size()) {
    size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(pos, end - pos);
    pos = end + 1;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    auto w = words(line);
    if (w.size() < 10) continue;
    if (!same_endpoint(w[1], v6, local) || !same_endpoint(w[2], v6, remote)) continue;
    if (w[9] == "0") continue;
    uid_t uid = 0;
    auto [p, ec] = std::from_chars(w[7].data(), w[7].data() + w[7].size(), uid);
    if (ec != std::errc() || p != w[7].data() + w[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

common::Result<uid_t> socket_owner(const Endpoint& peer, const Endpoint& us) {
  for (auto [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    auto table = common::read_regular(path, kTableCap);
    if (!table) {
      // A system without IPv6 has no tcp6 table; the IPv4 one must be readable.
      if (v6) continue;
      return common::fail(std::move(table.error()).context(fmt::format("reading {}", path)));
    }
    if (auto uid = find_owner(*table, v6, peer, us)) return *uid;
  }
  return common::failf("no socket of {} connected to {} is listed", peer.text(), us.text());
}

}  // namespace gamelink::peer
