# Cross-compiling the 32-bit Windows program with MinGW-w64 (i686).
#
# The posix thread model gives std::thread (the win32 model's g++ does not build it); everything is linked
# statically, so the programs and layers need nothing but the system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KALIBREX_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KALIBREX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KALIBREX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KALIBREX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KALIBREX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
