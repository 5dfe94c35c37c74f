# fenbridge_include_root(NAME ENTRIES ... [THROUGH ...] [BEHIND ...] [BASE dir]): a folder
# under the build tree that holds one forwarding header for each entry of BASE (src/ unless
# told) it names: a folder ("tally") gives every header in it, a file ("tally/tally_models.h")
# just that one. Sources include our headers as "folder/file.h" from BASE; a library whose
# only include folder is its root can reach nothing else by such a path, so an include that
# crosses the rules fails to build. A header named "*_p.h" is its folder's private one: no
# root holds it, and only the files beside it reach it (by its plain name).
# BEHIND entries (those not also in ENTRIES) are in the root only for what the THROUGH
# entries (some of ENTRIES) bring: their forwarding header stops the build unless it is read
# while a THROUGH header is, since a header a library may include may need more than the
# library may. Returns the folder in NAME_DIR.
function(fenbridge_include_root name)
  cmake_parse_arguments(ARG "" "BASE" "ENTRIES;THROUGH;BEHIND" ${ARGN})
  set(_src ${PROJECT_SOURCE_DIR}/src)
  if(ARG_BASE)
    set(_src ${ARG_BASE})
  endif()
  set(_root ${PROJECT_BINARY_DIR}/include_roots/${name})
  foreach(_kind ENTRIES THROUGH BEHIND)
    set(_${_kind} "")
    foreach(_entry ${ARG_${_kind}})
      if(IS_DIRECTORY ${_src}/${_entry})
        file(GLOB _headers CONFIGURE_DEPENDS RELATIVE ${_src} ${_src}/${_entry}/*.h)
        list(FILTER _headers EXCLUDE REGEX "_p\\.h$")
        list(APPEND _${_kind} ${_headers})
      elseif(EXISTS ${_src}/${_entry})
        list(APPEND _${_kind} ${_entry})
      endif()
    endforeach()
  endforeach()
  if(_ENTRIES)
    list(REMOVE_ITEM _BEHIND ${_ENTRIES})
  endif()
  set(_wanted ${_ENTRIES} ${_BEHIND})
  foreach(_header ${_wanted})
    set(_path "${_src}/${_header}")
    set(_note "${name} may include this header")
    if(_header IN_LIST _BEHIND)
      set(_note "${name} reaches this header only through the headers it may include")
      set(_body "#ifndef FENBRIDGE_INCLUDED_THROUGH\n#error \"${name} may not include ${_header}\"\n#endif\n#include \"${_path}\"\n")
    elseif(_header IN_LIST _THROUGH)
      set(_body "#ifdef FENBRIDGE_INCLUDED_THROUGH\n#include \"${_path}\"\n#else\n#define FENBRIDGE_INCLUDED_THROUGH\n#include \"${_path}\"\n#undef FENBRIDGE_INCLUDED_THROUGH\n#endif\n")
    else()
      set(_body "#include \"${_path}\"\n")
    endif()
    # Written only when it changes, so a configure run rebuilds nothing.
    file(CONFIGURE OUTPUT ${_root}/${_header}
      CONTENT "// Generated: ${_note}.\n${_body}" @ONLY)
  endforeach()
  file(GLOB_RECURSE _present RELATIVE ${_root} ${_root}/*.h)
  foreach(_old ${_present})
    if(NOT _old IN_LIST _wanted)
      file(REMOVE ${_root}/${_old})
    endif()
  endforeach()
  set(${name}_DIR ${_root} PARENT_SCOPE)
endfunction()

# fenbridge_library(NAME DIR dir LINKS ... MAY_INCLUDE ... [THROUGH ...] [BEHIND ...]):
# a static library of every .cpp/.h in DIR (not recursive), compiled with an include root
# (above) of the MAY_INCLUDE entries and nothing else of ours; it passes no include folder on
# to who links it. A folder with no sources yet gives an INTERFACE library, so the tree
# configures while parts are still being written. What the roots cannot see (an include by a
# ".." path) the house test (tests/house) reads from the sources.
function(fenbridge_library name)
  cmake_parse_arguments(ARG "" "DIR" "LINKS;EXCLUDE;MAY_INCLUDE;THROUGH;BEHIND" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  file(GLOB _headers CONFIGURE_DEPENDS ${ARG_DIR}/*.h)
  foreach(_ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM _sources ${ARG_DIR}/${_ex}.cpp)
    list(REMOVE_ITEM _headers ${ARG_DIR}/${_ex}.h)
  endforeach()
  if(_sources)
    add_library(${name} STATIC ${_sources} ${_headers})
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
    if(ARG_MAY_INCLUDE)
      fenbridge_include_root(${name} ENTRIES ${ARG_MAY_INCLUDE}
        THROUGH ${ARG_THROUGH} BEHIND ${ARG_BEHIND})
      target_include_directories(${name} PRIVATE ${${name}_DIR})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# fenbridge_test(NAME DIR dir [LEAKS_CHECKED] LINKS ...): one Qt Test executable of every .cpp
# in DIR, registered with CTest, run offscreen. LEAKS_CHECKED turns LeakSanitizer on: for the
# folders whose fixtures release everything. The others stand on a world that, like the
# program, never tears down a controller that work started without waiting may still resume in.
function(fenbridge_test name)
  cmake_parse_arguments(ARG "LEAKS_CHECKED" "DIR" "LINKS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources} ${PROJECT_SOURCE_DIR}/tests/common/test_main.cpp)
  target_link_libraries(${name} PRIVATE fenbridge_testing Qt6::Test ${ARG_LINKS})
  # A test may include whatever it tests, and the simulators.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE FENBRIDGE_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  add_test(NAME ${name} COMMAND ${name})
  if(ARG_LEAKS_CHECKED)
    set(_leaks 1)
  else()
    set(_leaks 0)
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=${_leaks}:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    TIMEOUT 600)
endfunction()
