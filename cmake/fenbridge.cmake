# fenbridge_library(NAME DIR dir LINKS ...): a static library of every .cpp/.h in DIR
# (not recursive). A folder with no sources yet gives an INTERFACE library, so the
# tree configures while parts are still being written.
function(fenbridge_library name)
  cmake_parse_arguments(ARG "" "DIR" "LINKS;EXCLUDE" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  file(GLOB _headers CONFIGURE_DEPENDS ${ARG_DIR}/*.h)
  foreach(_ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM _sources ${ARG_DIR}/${_ex}.cpp)
    list(REMOVE_ITEM _headers ${ARG_DIR}/${_ex}.h)
  endforeach()
  if(_sources)
    add_library(${name} STATIC ${_sources} ${_headers})
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# fenbridge_test(NAME DIR dir LINKS ...): one Qt Test executable of every .cpp in DIR,
# registered with CTest, run offscreen.
function(fenbridge_test name)
  cmake_parse_arguments(ARG "" "DIR" "LINKS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources} ${PROJECT_SOURCE_DIR}/tests/common/test_main.cpp)
  target_link_libraries(${name} PRIVATE fenbridge_testing Qt6::Test ${ARG_LINKS})
  target_compile_definitions(${name} PRIVATE FENBRIDGE_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    TIMEOUT 600)
endfunction()
