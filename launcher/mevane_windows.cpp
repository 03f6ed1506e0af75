// Mevane.exe: starts the game's SWF player on the game beside it and ends.

#include <cstdlib>

#include "sequence/launch_sequence.h"
#include "windows/windows_platform.h"

// The C++ runtime's default answer to an uncaught exception prints the
// exception's demangled type to standard error before aborting. A GUI
// program has no standard error to read, and the demangler with the printf
// behind it would be most of this executable: abort straight away instead.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

int main() {
  mevane::WindowsPlatform platform;
  return mevane::RunLauncher(platform);
}
