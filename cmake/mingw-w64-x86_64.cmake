# Cross toolchain: Debian's mingw-w64 for x86-64 Windows. Programs built
# with it run under Wine through the emulator.
#
# MEVANE_MINGW_THREADS picks the compiler's thread model: "win32" (the
# default) for Mevane.exe, which needs no threads and so carries no pthread
# code; "posix" for the tests, since GoogleTest needs std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MEVANE_MINGW_TRIPLE x86_64-w64-mingw32)
if(NOT MEVANE_MINGW_THREADS)
  set(MEVANE_MINGW_THREADS win32)
endif()
set(CMAKE_C_COMPILER ${MEVANE_MINGW_TRIPLE}-gcc-${MEVANE_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${MEVANE_MINGW_TRIPLE}-g++-${MEVANE_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${MEVANE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MEVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
