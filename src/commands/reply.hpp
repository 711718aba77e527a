// The answer of a command body: a JSON value (null for actions) or the error text the page
// receives.
//
// The error stays a text, not a common::Error: it is the wire answer (the bridge and the
// harness send it as it is), and a page sees only an error's outermost message, which
// err(Error) takes.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace commands {

using Json = nlohmann::ordered_json;
using Reply = std::expected<Json, std::string>;

inline Reply ok(Json v = nullptr) { return Reply(std::move(v)); }
inline Reply err(std::string text) { return std::unexpected<std::string>(std::move(text)); }
// What a page gets of an error: its outermost message.
inline Reply err(const common::Error& e) { return err(e.message()); }

}  // namespace commands
