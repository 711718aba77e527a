# brivane_link_check(LIBRARY): links the whole of the static library LIBRARY (every object in
# it, whether a program needs it or not) against only the libraries it declares, into a
# throw-away program that is never run. A library that calls into a library it does not link
# (one above it in the layers) fails here with an undefined reference, even when no program
# or test happens to pull in the object that makes the call. Built unless BRIVANE_LINK_CHECK is
# OFF (the sanitizer build's default).
set(BRIVANE_LINK_CHECK_MAIN ${CMAKE_BINARY_DIR}/generated/link_check_main.cpp)
file(CONFIGURE OUTPUT ${BRIVANE_LINK_CHECK_MAIN} CONTENT "int main() { return 0; }\n")

function(brivane_link_check library)
  if(NOT BRIVANE_LINK_CHECK)
    return()
  endif()
  set(check ${library}_link_check)
  add_executable(${check} ${BRIVANE_LINK_CHECK_MAIN})
  target_link_libraries(${check} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
  # Only the symbols matter: leave the debug information out of the output.
  target_link_options(${check} PRIVATE -Wl,--strip-debug)
  set_target_properties(${check} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/link-check)
endfunction()
