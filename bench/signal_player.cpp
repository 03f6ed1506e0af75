// Stands in for the player when timing launches: its first act is to set
// the event named by MEVANE_BENCH_EVENT, then it ends.

#include "windows/win32.h"

int main() {
  wchar_t name[256];
  const DWORD length = ::GetEnvironmentVariableW(L"MEVANE_BENCH_EVENT", name, 256);
  if (length == 0 || length >= 256) return 2;
  const HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (event == nullptr) return 3;
  ::SetEvent(event);
  ::CloseHandle(event);
  return 0;
}
