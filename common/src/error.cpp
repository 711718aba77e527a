/*
 * Turns system error numbers and std::error_code values into Error values whose text carries the
 * system's own wording.
 */
#include "common/error.hpp"

#include <cstring>

namespace common {

std::string os_error(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which need not lie in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

void Error::prepend(std::string message) {
  links_.insert(links_.begin(), std::move(message));
  shown_.clear();
}

Error Error::from(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return Error(os_error(ec.value())).with_code(ec);
  return Error(ec.message()).with_code(ec);
}

}  // namespace common
