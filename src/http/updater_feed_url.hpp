// The update feed's address as the connection test shows and probes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The first of `override_url` (BRIVANE_UPDATER_URL as the caller read it) and
// `configured_endpoint` that is not blank, trimmed (not checked as an address); else the
// base with every trailing "/" removed, then "/launcher-updates/latest.json".
std::string updater_feed_url(std::optional<std::string_view> override_url,
                             std::optional<std::string_view> configured_endpoint, std::string_view base);

}  // namespace http
