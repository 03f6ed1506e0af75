#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "windows/win32.h"

namespace mevane {

// How the launcher's failure dialog begins, before the system's reason.
inline const std::wstring kFailureTextPrefix =
    L"Impossible de lancer Mévane. Extrayez le ZIP en entier et conservez le "
    L"dossier lecteur à côté de Mevane.exe.\n\n";

// A message box as the user sees it.
struct MessageBoxSeen {
  HWND window = nullptr;  // null: none was shown
  std::wstring caption;
  std::wstring text;
  std::vector<int> buttons;  // control ids of its visible buttons
};

// Waits until process `pid` (whose handle is `process`) shows a message
// box, reads it once it is visible and returns it; window stays null if
// the process ends first or `limit` passes. The box is left open.
MessageBoxSeen AwaitMessageBox(HANDLE process, DWORD pid, std::chrono::milliseconds limit);

// Presses OK on a message box.
void PressOk(const MessageBoxSeen& box);

// The system's text for an error code, as FormatMessageW gives it in US
// English, without the line break it ends in.
std::wstring SystemText(DWORD code);

}  // namespace mevane
