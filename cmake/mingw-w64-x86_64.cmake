# Cross-compiles for Windows x86-64 with Debian's MinGW-w64 compilers of the
# POSIX thread model (std::thread, std::mutex and std::jthread need it). Every
# runtime and library is linked in statically, so the .exe needs nothing beside
# the DLLs Windows ships. QURO_WINDOWS_DEPS lists the prefixes of the
# cross-built libraries (scripts/build-windows.sh passes them).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QURO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QURO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QURO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QURO_MINGW}-windres)
set(CMAKE_AR ${QURO_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QURO_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine; CTest starts each through this loader.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

set(CMAKE_FIND_ROOT_PATH /usr/${QURO_MINGW} ${QURO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the cross-built libraries.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QURO_WINDOWS_DEPS)
set(quro_pkgconfig_dirs "")
foreach(prefix IN LISTS QURO_WINDOWS_DEPS)
  list(APPEND quro_pkgconfig_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(JOIN ":" quro_pkgconfig_path ${quro_pkgconfig_dirs})
set(ENV{PKG_CONFIG_LIBDIR} "${quro_pkgconfig_path}")
set(ENV{PKG_CONFIG_PATH} "")
