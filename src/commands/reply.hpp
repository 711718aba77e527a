// The answer of a command body: a JSON value (null for actions) or the error text the page
// receives.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace commands {

using Json = nlohmann::ordered_json;
using Reply = std::expected<Json, std::string>;

inline Reply ok(Json v = nullptr) { return Reply(std::move(v)); }
inline Reply err(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace commands
