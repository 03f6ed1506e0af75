#pragma once

#include <filesystem>
#include <string>

namespace mevane {

// What the folder "lecteur" beside the launcher holds.
enum class PlayerFolder {
  kComplete,       // the stand-in player as ruffle.exe, and an SWF file
  kWithoutSwf,     // the player alone
  kWithoutPlayer,  // the SWF file alone
  kMissing,        // no lecteur at all
  kFile,           // a file named lecteur
};

// An install folder: the launcher under test beside a player folder.
struct Install {
  std::filesystem::path root;
  std::filesystem::path launcher;
  std::wstring folder() const { return (root / L"lecteur").wstring(); }
  std::wstring program() const { return folder() + L"\\ruffle.exe"; }
  std::wstring swf() const { return folder() + L"\\Mevane2015.swf"; }
};

// The folder of the running test program, where the build puts the
// Mevane.exe under test and the stand-in player.
std::filesystem::path OwnFolder();

// Makes an install folder at `root` (created with its parents) with the
// Mevane.exe under test named `launcher_name` and `layout` beside it.
// Throws std::filesystem::filesystem_error if a file cannot be made.
Install MakeInstall(const std::filesystem::path& root, PlayerFolder layout,
                    const wchar_t* launcher_name = L"Mevane.exe");

}  // namespace mevane
