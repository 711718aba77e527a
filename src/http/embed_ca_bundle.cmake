# Writes a C++ source holding the PEM bundle IN as http::ca_bundle_pem(), into OUT.
# Run as: cmake -DIN=bundle.pem -DOUT=ca_bundle.cpp -P embed_ca_bundle.cmake
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "root certificate bundle ${IN} not found (install ca-certificates)")
endif()
file(READ "${IN}" pem)
string(FIND "${pem}" "BEGIN CERTIFICATE" has_cert)
if(has_cert EQUAL -1)
  message(FATAL_ERROR "${IN} holds no certificate")
endif()
string(FIND "${pem}" ")PEM\"" bad)
if(NOT bad EQUAL -1)
  message(FATAL_ERROR "${IN} cannot be embedded as a raw string")
endif()
# Split into pieces: compilers limit the length of one string literal.
string(LENGTH "${pem}" len)
set(pieces "")
set(pos 0)
while(pos LESS len)
  string(SUBSTRING "${pem}" ${pos} 16000 part)
  string(APPEND pieces "    R\"PEM(${part})PEM\"\n")
  math(EXPR pos "${pos} + 16000")
endwhile()
set(content "// Generated at build time from ${IN}. Do not edit.
#include \"http/ca_bundle.hpp\"

namespace http {

namespace {
const char kPem[] =
${pieces};
}  // namespace

std::string_view ca_bundle_pem() { return std::string_view(kPem, sizeof kPem - 1); }

}  // namespace http
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
