// HTTP status codes as text.
#pragma once

#include <cstdint>
#include <string>

namespace http {

// "{code} {reason phrase}" ("404 Not Found"); the bare code for an unknown status.
std::string status_line(uint16_t status);

}  // namespace http
