# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads variant, which
# C++ threads need). HCS_WINDOWS_PREFIX names the folder that scripts/windows-toolchain.sh
# filled with Qt, OpenSSL and MariaDB Connector/C built for Windows; libraries, headers and
# CMake packages are looked for there and in mingw's own tree, never in the build machine's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HCS_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HCS_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HCS_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HCS_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${HCS_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${HCS_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${HCS_MINGW_TRIPLET}-strip CACHE FILEPATH "")

# The prefix reaches try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HCS_WINDOWS_PREFIX)
if(NOT HCS_WINDOWS_PREFIX AND DEFINED ENV{HCS_WINDOWS_PREFIX})
    set(HCS_WINDOWS_PREFIX $ENV{HCS_WINDOWS_PREFIX})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${HCS_MINGW_TRIPLET})
if(HCS_WINDOWS_PREFIX)
    list(PREPEND CMAKE_FIND_ROOT_PATH ${HCS_WINDOWS_PREFIX})
    list(APPEND CMAKE_PREFIX_PATH ${HCS_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows tree (where Connector/C leaves no .pc of its own).
set(ENV{PKG_CONFIG_LIBDIR} "${HCS_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
