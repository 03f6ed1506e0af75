/*
 * Builds install folders for the end-to-end tests. MakeInstall copies the launcher under test into
 * `root`, then arranges the player folder beside it as `layout` asks. Each copy's source comes
 * from OwnFolder, the directory of the running test program.
 */
#include "install.h"

#include <fstream>

#include "windows/win32.h"

namespace mevane {

namespace fs = std::filesystem;

fs::path OwnFolder() {
  wchar_t path[32768];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, 32768);
  return fs::path(std::wstring(path, length)).parent_path();
}

Install MakeInstall(const fs::path& root, PlayerFolder layout, const wchar_t* launcher_name) {
  Install install{root, root / launcher_name};
  fs::create_directories(root);
  // Without copy options, copy_file throws if `install.launcher` already exists, so each root
  // needs a fresh folder.
  fs::copy_file(OwnFolder() / L"Mevane.exe", install.launcher);
  const fs::path folder = install.folder();
  const auto add_player = [&] {
    fs::copy_file(OwnFolder() / L"stand_in_player.exe", folder / L"ruffle.exe");
  };
  const auto add_swf = [&] { std::ofstream(folder / L"Mevane2015.swf") << "FWS"; };
  switch (layout) {
    // Nothing is created, so the path to lecteur does not exist.
    case PlayerFolder::kMissing:
      break;
    case PlayerFolder::kFile:
      // A plain file takes the folder's name, so the path exists but is not a directory.
      std::ofstream(folder) << "not a folder";
      break;
    case PlayerFolder::kComplete:
      fs::create_directory(folder);
      add_player();
      add_swf();
      break;
    case PlayerFolder::kWithoutSwf:
      fs::create_directory(folder);
      add_player();
      break;
    case PlayerFolder::kWithoutPlayer:
      fs::create_directory(folder);
      add_swf();
      break;
  }
  return install;
}

}  // namespace mevane
