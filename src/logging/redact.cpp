/*
 * Replaces sensitive parts of a JSON value with fixed marker texts. A sensitive key hides its
 * whole value without descending into it; other strings are judged by their shape.
 */
#include <string>

#include "common/text.hpp"
#include "logging/logging.hpp"

namespace logging {

namespace {

bool looks_like_email(const std::string& s) {
  size_t at = s.find('@');
  if (at == std::string::npos || at == 0) return false;
  if (s.size() - at - 1 < 2) return false;
  return s.find('.', at + 1) != std::string::npos;
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  const std::string k = common::text::ascii_lower(key);
  // Matches anywhere in the key, so "token_count" is hidden too.
  for (std::string_view part : {"token", "password", "secret", "authorization"})
    if (k.find(part) != std::string::npos) return true;
  return k == "email" || k == "set-cookie" || k == "cookie";
}

namespace {

nlohmann::json redact_at(nlohmann::json value, size_t depth) {
  // Tested before descending, which bounds the recursion: the root is depth 0, so containers
  // survive down to depth 63.
  if (value.is_structured() && depth >= kMaxRedactDepth) return std::string(kTooDeep);
  if (value.is_string()) {
    if (looks_like_email(value.get_ref<const std::string&>())) return std::string(kRedacted);
  } else if (value.is_array()) {
    for (auto& e : value) e = redact_at(std::move(e), depth + 1);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_sensitive_key(it.key()))
        it.value() = std::string(kRedacted);
      else
        it.value() = redact_at(std::move(it.value()), depth + 1);
    }
  }
  return value;
}

}  // namespace

nlohmann::json redact_value(nlohmann::json value) { return redact_at(std::move(value), 0); }

}  // namespace logging
