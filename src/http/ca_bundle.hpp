// The public root certificates that the launcher trusts, built into the program from the
// ca-certificates bundle at build time (PEM text).
#pragma once

#include <string_view>

namespace http {

std::string_view ca_bundle_pem();

}  // namespace http
