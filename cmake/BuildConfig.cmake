# Keys and addresses built into the launcher, and its version: cache variables with the
# built-in value as default, written into one generated header, sys/build_config.hpp.
# A release build sets the real values; the defaults let a plain build run the tests and
# the demo.

# Default manifest key: the public half of the development key pair in tests/fixtures/keys/.
set(MANIFEST_PUBKEY_HEX "" CACHE STRING "Ed25519 public key (64 hex digits) that release manifests must be signed with")
if(MANIFEST_PUBKEY_HEX STREQUAL "" AND EXISTS "${CMAKE_SOURCE_DIR}/tests/fixtures/keys/dev-manifest.pub.hex")
  file(READ "${CMAKE_SOURCE_DIR}/tests/fixtures/keys/dev-manifest.pub.hex" _dev_pub)
  string(STRIP "${_dev_pub}" _dev_pub)
  set(MANIFEST_PUBKEY_HEX "${_dev_pub}" CACHE STRING "" FORCE)
endif()
# Default update key: the development minisign key in tests/fixtures/keys/ (its public key file
# as one Base64 text, 152 characters).
set(BRIVANE_UPDATER_PUBKEY "" CACHE STRING "minisign public key (Base64 of the key file) that self-updates must be signed with")
if(BRIVANE_UPDATER_PUBKEY STREQUAL "" AND EXISTS "${CMAKE_SOURCE_DIR}/tests/fixtures/keys/dev-updater.pubkey.b64")
  file(READ "${CMAKE_SOURCE_DIR}/tests/fixtures/keys/dev-updater.pubkey.b64" _dev_updater_pub)
  string(STRIP "${_dev_updater_pub}" _dev_updater_pub)
  set(BRIVANE_UPDATER_PUBKEY "${_dev_updater_pub}" CACHE STRING "" FORCE)
endif()
set(BRIVANE_WEBSITE_BASE_DEFAULT "https://lunvar.fr" CACHE STRING "Built-in website base address")
set(BRIVANE_HEALTH_PING_URL_DEFAULT "https://health.lunvar.fr" CACHE STRING "Built-in health-ping address")
set(BRIVANE_LIVE_CDN_HOST "cdn.lunvar.fr" CACHE STRING "CDN host of the live channel (manifest-latest.json)")
set(BRIVANE_BETA_CDN_HOST "cdn-beta.lunvar.fr" CACHE STRING "CDN host of the beta channel (manifest-beta.json)")
set(BRIVANE_SUPPORT_EMAIL "support@lunvar.fr" CACHE STRING "Support e-mail address shown in the About tab")
# The version of the web engine the window is built on, shown by about_info.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WEBKIT_VERSION_ONLY QUIET webkit2gtk-4.1)
set(BRIVANE_SHELL_VERSION "WebKitGTK ${WEBKIT_VERSION_ONLY_VERSION}")
if(WEBKIT_VERSION_ONLY_VERSION STREQUAL "")
  set(BRIVANE_SHELL_VERSION "WebKitGTK unknown")
endif()

# Each value becomes a C++ string literal: refuse what would end the literal or need escapes.
foreach(_var PROJECT_VERSION MANIFEST_PUBKEY_HEX BRIVANE_UPDATER_PUBKEY BRIVANE_WEBSITE_BASE_DEFAULT
             BRIVANE_HEALTH_PING_URL_DEFAULT BRIVANE_LIVE_CDN_HOST BRIVANE_BETA_CDN_HOST
             BRIVANE_SUPPORT_EMAIL BRIVANE_SHELL_VERSION)
  if("${${_var}}" MATCHES "[\"\\\\\n\r]")
    message(FATAL_ERROR "${_var} may not hold a quote, a backslash or a line break: '${${_var}}'")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/sys/build_config.hpp @ONLY)
add_library(brivane_build_config INTERFACE)
add_library(brivane::build_config ALIAS brivane_build_config)
target_include_directories(brivane_build_config INTERFACE ${CMAKE_BINARY_DIR}/generated)
