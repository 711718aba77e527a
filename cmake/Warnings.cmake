# The warning flags of the project's own code, as one interface target that every target of
# ours links privately. Third-party code (the BLAKE3 sources) does not link it.
#
# -Wshadow and -Wconversion are on for every target: the tree builds clean with them, and
# CI keeps it so (BRIVANE_WERROR=ON).
option(BRIVANE_WERROR "Treat compiler warnings in the project's own code as errors" OFF)

add_library(brivane_warnings INTERFACE)
add_library(brivane::warnings ALIAS brivane_warnings)
target_compile_options(brivane_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wconversion
  # Aggregates are initialised with designated initialisers that name only the fields
  # that differ from their defaults.
  -Wno-missing-field-initializers)
if(BRIVANE_SANITIZE)
  # GCC 12 sees uninitialised reads that cannot happen in sanitizer-instrumented <regex>
  # internals (std::function moves); the normal build keeps this warning.
  target_compile_options(brivane_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
if(BRIVANE_WERROR)
  target_compile_options(brivane_warnings INTERFACE -Werror)
endif()
