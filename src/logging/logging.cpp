// Placeholder writer until the full logging module lands: JSON lines on standard error.
#include "logging/logging.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace logging {

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  nlohmann::ordered_json f;
  f["message"] = message;
  for (const auto& fl : fields) {
    auto& v = f[std::string(fl.key)];
    switch (fl.value.kind) {
      case Value::Kind::Str: v = fl.value.s; break;
      case Value::Kind::I64: v = fl.value.i; break;
      case Value::Kind::U64: v = fl.value.u; break;
      case Value::Kind::F64: v = fl.value.f; break;
      case Value::Kind::Bool: v = fl.value.b; break;
      case Value::Kind::Json: v = *fl.value.j; break;
    }
  }
  static const char* names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  nlohmann::ordered_json line;
  line["level"] = names[static_cast<int>(level)];
  line["fields"] = f;
  line["target"] = target;
  std::fprintf(stderr, "%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

}  // namespace logging
