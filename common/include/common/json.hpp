// JSON helpers shared by the modules.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace common::json {

using nlohmann::json;
using nlohmann::ordered_json;

// Compact text as the pages and log lines receive it.
inline std::string compact(const ordered_json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
// Two-space pretty text without a final line feed.
inline std::string pretty(const ordered_json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }

}  // namespace common::json
