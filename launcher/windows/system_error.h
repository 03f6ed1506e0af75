#pragma once

#include <string>

#include "windows/win32.h"

namespace mevane {

// The system's text for a Windows error code, in US English where the
// system has it, else in its own language, else "winapi error #<code>".
std::wstring SystemErrorText(DWORD code);

}  // namespace mevane
