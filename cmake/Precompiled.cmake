# Precompiled headers. Nearly every C++ file of ours includes fmt (through common/error.hpp) and
# nlohmann/json (through logging/ and http/), and every test file GoogleTest: parsing them once
# per file is a large part of a small machine's build. brivane_precompile_all() gives every target of
# ours one of two precompiled headers, each built once and reused (REUSE_FROM) by all the
# targets compiled with its flags: brivane_pch (fmt, nlohmann/json) and, for the tests,
# brivane_test_pch (the same and GoogleTest with its defines).
#
# A build under ccache, which does not cache a file compiled with a precompiled header unless
# told to (CCACHE_SLOPPINESS=pch_defines,time_macros), may turn it off (-DBRIVANE_PCH=OFF).
option(BRIVANE_PCH "Precompile the third-party headers nearly every file includes" ON)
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

# Whether target T links fmt, itself or through a library of ours: brivane_links_fmt(OUT T).
function(brivane_links_fmt out t)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(links ${t} LINK_LIBRARIES)
  foreach(lib ${links})
    if(lib STREQUAL "fmt::fmt")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(TARGET ${lib} AND NOT lib MATCHES "::")
      brivane_links_fmt(below ${lib})
      if(below)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
endfunction()

# A file compiled with optimisation flags of its own (the chunker's -O3) is left out of the
# precompiled header, which was built with the tree's: GCC 12 crashes on the mix under the
# sanitizers.
function(brivane_skip_pch_on_own_flags t)
  get_target_property(sources ${t} SOURCES)
  get_target_property(dir ${t} SOURCE_DIR)
  foreach(src ${sources})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir})
    get_source_file_property(options ${src} DIRECTORY ${dir} COMPILE_OPTIONS)
    if(options MATCHES "-O")
      set_source_files_properties(${src} DIRECTORY ${dir} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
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
    # The header was built with fmt's defines (FMT_SHARED): a target without fmt cannot use it.
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR NOT "brivane::warnings" IN_LIST links
       OR t MATCHES "^brivane(_test)?_pch$")
      continue()
    endif()
    brivane_links_fmt(with_fmt ${t})
    if(NOT with_fmt)
      continue()
    endif()
    brivane_skip_pch_on_own_flags(${t})
    if(TARGET brivane_test_pch AND (t MATCHES "^test_" OR t STREQUAL "brivane_test_support"))
      target_precompile_headers(${t} REUSE_FROM brivane_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM brivane_pch)
    endif()
  endforeach()
endfunction()
