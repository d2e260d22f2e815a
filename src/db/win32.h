#pragma once

// The one include of <windows.h>, for the files of the Windows build: without the min and max
// macros (which break std::min and std::max) and without the rarely used parts. Included
// before any other Windows header: mingw's ODBC and security headers use its types (HWND,
// DWORD...) without including it.

#ifndef _WIN32
#error "db/win32.h belongs to the Windows build"
#endif

#ifndef NOMINMAX // mingw's C++ library defines it already
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
