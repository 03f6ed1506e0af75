#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sequence/launch_error.h"

namespace mevane {

// The four services the launch sequence needs from the system. Windows
// provides them in launcher/windows; tests provide fakes.
class Platform {
 public:
  virtual ~Platform() = default;

  // Keeps the system's error dialogs away from the launcher and the player.
  // Runs before everything else and cannot fail.
  virtual void PrepareErrorMode() = 0;

  // The full path of the launcher's own executable, as the system gives it.
  virtual std::expected<std::wstring, LaunchError> LocateLauncher() = 0;

  // Starts `program` with `arguments` (the program path not included) in
  // `working_folder`. Returns as soon as the process exists, or the reason
  // it could not be created; never waits for it.
  virtual std::optional<LaunchError> StartPlayer(
      const std::wstring& program, const std::vector<std::wstring>& arguments,
      const std::wstring& working_folder) = 0;

  // Shows a modal message box and returns once the user has closed it.
  virtual void ShowLaunchFailure(const std::wstring& caption,
                                 const std::wstring& text,
                                 std::uint32_t style) = 0;
};

}  // namespace mevane
