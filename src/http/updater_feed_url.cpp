/*
 * Picks the update feed address by taking the first non-blank candidate in order of precedence,
 * else by joining a fixed path to the base.
 */
#include "http/updater_feed_url.hpp"

#include "common/text.hpp"

namespace http {

std::string updater_feed_url(std::optional<std::string_view> override_url,
                             std::optional<std::string_view> configured_endpoint, std::string_view base) {
  for (const auto& candidate : {override_url, configured_endpoint}) {
    if (!candidate) continue;
    std::string_view t = common::text::trim_unicode(*candidate);
    if (!t.empty()) return std::string(t);
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // So "x//" gives "x/launcher-updates/latest.json".
  return std::string(base) + "/launcher-updates/latest.json";
}

}  // namespace http
