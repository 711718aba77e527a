# Unity builds (-DBRIVANE_UNITY=ON): each library of ours is compiled as a few large files, its
# sources included into one file per batch, so that the headers they share are parsed and their
# templates instantiated once per batch instead of once per file. The sanitizer tree, where
# instrumenting each copy of them is the dearer part, is built so: about a third less compile
# time. The normal tree compiles every file alone, so that a file leaning on another's includes
# still fails there.
option(BRIVANE_UNITY "Compile each library of ours in batches of files (a unity build)" OFF)

# Libraries whose files each keep a file-local name that another file of theirs keeps too (a
# logger named `log`, a helper) in one namespace: a batch would define it twice.
set(BRIVANE_UNITY_APART brivane_settings brivane_auth brivane_shell_gtk)

# Called once every target is defined: the static and object libraries of ours (those that
# link brivane::warnings) with more than one file. A test program is one file: a batch gains it
# nothing.
function(brivane_unity_all)
  if(NOT BRIVANE_UNITY)
    return()
  endif()
  brivane_targets_below(targets ${CMAKE_SOURCE_DIR})
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(links ${t} LINK_LIBRARIES)
    get_target_property(sources ${t} SOURCES)
    list(LENGTH sources count)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY)$" AND "brivane::warnings" IN_LIST links AND count GREATER 1
       AND NOT t IN_LIST BRIVANE_UNITY_APART)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON)
    endif()
  endforeach()
endfunction()
