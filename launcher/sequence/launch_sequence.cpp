/*
 * Runs the launcher once against a Platform: it sets the error mode first, locates the launcher,
 * forms the player's paths beside it and starts the player. If locating or starting fails, it
 * shows one dialog, with the fixed prefix followed by the error's text, and returns kExitFailed.
 */
#include "sequence/launch_sequence.h"

#include "sequence/paths.h"

namespace mevane {
namespace {

int ReportFailure(Platform& platform, const LaunchError& error) {
  platform.ShowLaunchFailure(std::wstring(kDialogCaption),
                             FailureDialogText(error), kDialogStyle);
  return kExitFailed;
}

}  // namespace

PlayerLaunch PlanPlayerLaunch(std::wstring_view launcher_path) {
  // For "C:\Games\Mevane.exe" this gives "C:\Games\lecteur", the program
  // "C:\Games\lecteur\ruffle.exe" and the arguments "--no-gui" and
  // "C:\Games\lecteur\Mevane2015.swf".
  const std::wstring player_folder =
      JoinPath(ParentFolder(launcher_path), kPlayerFolderName);
  return PlayerLaunch{
      .program = JoinPath(player_folder, kPlayerProgramName),
      .arguments = {std::wstring(kNoGuiOption),
                    JoinPath(player_folder, kSwfFileName)},
      .working_folder = player_folder,
  };
}

std::wstring FailureDialogText(const LaunchError& error) {
  std::wstring text(kDialogTextPrefix);
  text += error.description;
  return text;
}

int RunLauncher(Platform& platform) {
  platform.PrepareErrorMode();

  const auto launcher_path = platform.LocateLauncher();
  if (!launcher_path) return ReportFailure(platform, launcher_path.error());

  const PlayerLaunch launch = PlanPlayerLaunch(*launcher_path);
  if (const auto error = platform.StartPlayer(launch.program, launch.arguments,
                                              launch.working_folder)) {
    return ReportFailure(platform, *error);
  }
  return kExitStarted;
}

}  // namespace mevane
