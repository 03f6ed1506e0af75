#include "message_box.h"

#include "wait_for.h"

namespace mevane {
namespace {

std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The message box that process `pid` shows, if any: a top-level window of
// the dialog class. (FindWindowW would not do: it looks at every process.)
HWND FindMessageBox(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } search{pid, nullptr};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        wchar_t name[64];
        if (owner == s->pid && ::GetClassNameW(window, name, 64) > 0 &&
            std::wstring(name) == L"#32770") {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

MessageBoxSeen AwaitMessageBox(HANDLE process, DWORD pid, std::chrono::milliseconds limit) {
  MessageBoxSeen seen;
  HWND window = nullptr;
  WaitFor(
      [&] {
        window = FindMessageBox(pid);
        return window != nullptr || ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
      },
      limit);
  // The window exists before its controls are set up; it is shown after.
  if (window == nullptr || !WaitFor([&] { return ::IsWindowVisible(window) != FALSE; }, limit)) {
    return seen;
  }
  seen.window = window;
  seen.caption = WindowText(window);
  // The text of a message box is its static control 0xFFFF.
  seen.text = WindowText(::GetDlgItem(window, 0xFFFF));
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t name[64];
        // The dialog may keep unused buttons as hidden controls.
        if (::GetClassNameW(child, name, 64) > 0 && _wcsicmp(name, L"Button") == 0 &&
            ::IsWindowVisible(child)) {
          reinterpret_cast<MessageBoxSeen*>(data)->buttons.push_back(::GetDlgCtrlID(child));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen));
  return seen;
}

void PressOk(const MessageBoxSeen& box) { ::PostMessageW(box.window, WM_COMMAND, IDOK, 0); }

std::wstring SystemText(DWORD code) {
  wchar_t text[512];
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0x0409, text, 512, nullptr);
  while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r')) --length;
  return std::wstring(text, length);
}

}  // namespace mevane
