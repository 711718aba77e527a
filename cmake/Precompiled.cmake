# Precompiled headers. Nearly every C++ file of ours includes fmt (through common/error.hpp) and
# nlohmann/json (through logging/ and http/), and every test file GoogleTest: parsing them once
# per file is most of a small machine's build. brivane_precompile_all() gives every target of
# ours one of two precompiled headers, each built once and reused (REUSE_FROM) by all the
# targets compiled with its flags: brivane_pch (fmt, nlohmann/json) and, for the tests,
# brivane_test_pch (the same and GoogleTest with its defines).
#
# Off by default for now: with the headers parsed first, GCC 12 inlines differently and its
# -Warray-bounds false positive on std::string moves (common::Error::context, reached from
# packer/emit.cpp) fails a build with warnings as errors. Under ccache, which does not cache a
# file compiled with a precompiled header unless told to (CCACHE_SLOPPINESS=pch_defines,
# time_macros), it gains nothing anyway.
option(BRIVANE_PCH "Precompile the third-party headers nearly every file includes" OFF)
if(BRIVANE_PCH)
  # -pthread on every file, as the GTK and WebKit flags put it on the window's: one set of
  # flags (one _REENTRANT) for all, so that they share one precompiled header.
  add_compile_options(-pthread)
endif()

set(BRIVANE_PCH_HEADERS <fmt/format.h> <nlohmann/json.hpp>)

# brivane_pch_target(NAME HEADERS... [LINK lib...]): an object library of one empty file that
# builds the precompiled header of HEADERS with the flags of targets that link LINK.
function(brivane_pch_target name)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "" "HEADERS;LINK")
  set(src ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// The precompiled header's own file: empty.\n")
  add_library(${name} OBJECT ${src})
  target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads brivane::warnings
                                        ${P_LINK})
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
endfunction()

# The targets of folder DIR and below.
function(brivane_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    brivane_targets_below(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every target is defined. A target of ours is one that links brivane::warnings
# (the page tables and link-check programs, which compile a generated file each, do not).
function(brivane_precompile_all)
  if(NOT BRIVANE_PCH)
    return()
  endif()
  brivane_pch_target(brivane_pch HEADERS ${BRIVANE_PCH_HEADERS})
  if(TARGET GTest::gtest)
    brivane_pch_target(brivane_test_pch HEADERS ${BRIVANE_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
                       LINK GTest::gtest GTest::gmock)
  endif()
  brivane_targets_below(targets ${CMAKE_SOURCE_DIR})
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(links ${t} LINK_LIBRARIES)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR NOT "brivane::warnings" IN_LIST links
       OR t MATCHES "^brivane(_test)?_pch$")
      continue()
    endif()
    if(TARGET brivane_test_pch AND (t MATCHES "^test_" OR t STREQUAL "brivane_test_support"))
      target_precompile_headers(${t} REUSE_FROM brivane_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM brivane_pch)
    endif()
  endforeach()
endfunction()
