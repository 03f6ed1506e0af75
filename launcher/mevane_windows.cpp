// Mevane.exe: starts the game's SWF player on the game beside it and ends.
// What the C++ library would throw ends it at once: windows/no_exceptions.cpp.

#include "sequence/launch_sequence.h"
#include "windows/windows_platform.h"

int main() {
  mevane::WindowsPlatform platform;
  return mevane::RunLauncher(platform);
}
