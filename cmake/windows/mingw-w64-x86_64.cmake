# Cross compiling for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread and the coroutine runtime need). The Qt, QCoro and nlohmann/json to build
# against live in one prefix of Windows builds, given as FENBRIDGE_WINDOWS_PREFIX (a cache
# variable or the environment); nothing is taken from the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

if(NOT FENBRIDGE_WINDOWS_PREFIX AND DEFINED ENV{FENBRIDGE_WINDOWS_PREFIX})
  set(FENBRIDGE_WINDOWS_PREFIX "$ENV{FENBRIDGE_WINDOWS_PREFIX}")
endif()
# try_compile projects read this file again without the cache: the environment carries it.
if(FENBRIDGE_WINDOWS_PREFIX)
  set(ENV{FENBRIDGE_WINDOWS_PREFIX} "${FENBRIDGE_WINDOWS_PREFIX}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${FENBRIDGE_WINDOWS_PREFIX})
if(FENBRIDGE_WINDOWS_PREFIX)
  list(APPEND CMAKE_PREFIX_PATH ${FENBRIDGE_WINDOWS_PREFIX})
endif()
# Programs run on the build machine; everything linked or included comes from the prefix.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
