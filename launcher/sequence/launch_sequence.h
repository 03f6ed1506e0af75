#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sequence/platform.h"

namespace mevane {

// The install layout, the player's command line and the failure dialog.
inline constexpr std::wstring_view kPlayerFolderName = L"lecteur";
inline constexpr std::wstring_view kPlayerProgramName = L"ruffle.exe";
inline constexpr std::wstring_view kSwfFileName = L"Mevane2015.swf";
inline constexpr std::wstring_view kNoGuiOption = L"--no-gui";

inline constexpr std::wstring_view kDialogCaption = L"Mévane";
inline constexpr std::wstring_view kDialogTextPrefix =
    L"Impossible de lancer Mévane. Extrayez le ZIP en entier et conservez le "
    L"dossier lecteur à côté de Mevane.exe.\n\n";
inline constexpr std::uint32_t kDialogStyle = 0x10;  // MB_OK | MB_ICONERROR

inline constexpr int kExitStarted = 0;
inline constexpr int kExitFailed = 1;

// Where the player is and how it is to be started, for one launcher path.
struct PlayerLaunch {
  std::wstring program;
  std::vector<std::wstring> arguments;  // the program path not included
  std::wstring working_folder;
};

// Forms the player's paths from the full path of the launcher's executable:
// the folder "lecteur" beside it holds the player and the SWF file.
PlayerLaunch PlanPlayerLaunch(std::wstring_view launcher_path);

// The text of the failure dialog for a platform operation's failure.
std::wstring FailureDialogText(const LaunchError& error);

// The whole launcher, run once: starts the player and returns the process
// exit code, kExitStarted at once, or kExitFailed after the failure dialog
// was closed. Nothing is checked beforehand: a missing player shows up as
// a failed start, a missing SWF file not at all.
int RunLauncher(Platform& platform);

}  // namespace mevane
