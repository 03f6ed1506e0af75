// The least a launcher can do, as the yardstick for Mevane.exe: find its
// own folder, start lecteur\ruffle.exe on the game with the same command
// line and working folder through one plain CreateProcessW, close both
// handles and return 0. Nothing else: no handle list, no error mode, no
// dialog, no C++ library, and a failure is only an exit code: that of
// CreateProcessW's error, so that the benchmark can tell Wine's 1359.

#include "windows/win32.h"

namespace {

constexpr DWORD kCapacity = 32768;

// Appends `text` at `end`, returning the new end.
wchar_t* Append(wchar_t* end, const wchar_t* text) {
  while (*text != L'\0') *end++ = *text++;
  *end = L'\0';
  return end;
}

}  // namespace

int main() {
  // On the stack: as globals they would be stored in the executable.
  wchar_t module[kCapacity];
  wchar_t player_folder[kCapacity];
  wchar_t player[kCapacity];
  wchar_t command_line[kCapacity];
  const DWORD length = ::GetModuleFileNameW(nullptr, module, kCapacity);
  if (length == 0 || length >= kCapacity - 64) return 1;
  DWORD folder_length = length;
  while (folder_length > 0 && module[folder_length - 1] != L'\\') --folder_length;
  module[folder_length] = L'\0';

  Append(Append(player_folder, module), L"lecteur");
  Append(Append(player, player_folder), L"\\ruffle.exe");
  wchar_t* end = Append(Append(Append(command_line, L"\""), player), L"\" --no-gui \"");
  Append(Append(end, player_folder), L"\\Mevane2015.swf\"");

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(player, command_line, nullptr, nullptr, FALSE, 0, nullptr,
                        player_folder, &startup, &info)) {
    return static_cast<int>(::GetLastError());
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return 0;
}
