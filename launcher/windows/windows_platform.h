#pragma once

#include "sequence/platform.h"
#include "windows/unique_handle.h"

namespace mevane {

// The launcher's services on Windows.
class WindowsPlatform final : public Platform {
 public:
  // Sets the no-dialog error mode (SetErrorMode), inherited by the player,
  // and no fault-reporting UI for this process (WerSetFlags).
  void PrepareErrorMode() override;

  // GetModuleFileNameW of this executable, read whole whatever its length;
  // on failure the system's text for the error.
  std::expected<std::wstring, LaunchError> LocateLauncher() override;

  // See CreatePlayerProcess. The player's process handle is kept as long
  // as this object lives and never waited on.
  std::optional<LaunchError> StartPlayer(
      const std::wstring& program, const std::vector<std::wstring>& arguments,
      const std::wstring& working_folder) override;

  // MessageBoxW with no owner. user32.dll is loaded here, from the system
  // folder only, and stays loaded; a launch that succeeds never loads it.
  // If it or MessageBoxW cannot be had, returns without a dialog.
  void ShowLaunchFailure(const std::wstring& caption, const std::wstring& text,
                         std::uint32_t style) override;

 private:
  KernelHandle player_;
};

}  // namespace mevane
