#pragma once

// The one way into <windows.h> for this program: Windows 7 API level, no
// min/max macros, and without the rarely used headers.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef UNICODE
#define UNICODE
#endif

#include <windows.h>

// mingw-w64's <werapi.h> does not compile as shipped; kernel32 exports these.
extern "C" {
__declspec(dllimport) HRESULT WINAPI WerGetFlags(HANDLE process, PDWORD flags);
__declspec(dllimport) HRESULT WINAPI WerSetFlags(DWORD flags);
}
