#include "windows/windows_platform.h"

#include "windows/error_mode.h"
#include "windows/module_path.h"
#include "windows/start_player.h"
#include "windows/system_error.h"

namespace mevane {
namespace {

static_assert(kNoDialogErrorMode == (SEM_FAILCRITICALERRORS |
                                     SEM_NOGPFAULTERRORBOX |
                                     SEM_NOOPENFILEERRORBOX));
static_assert(sizeof(wchar_t) == sizeof(WCHAR));

// Loads a DLL from the system folder, never from the launcher's own folder
// (which may be Downloads, full of whatever else was fetched).
HMODULE LoadSystemLibrary(const wchar_t* name) {
  if (HMODULE module =
          ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return module;
  }
  // Systems without the search flags refuse them as an invalid parameter;
  // a full path under the system folder is just as safe there.
  if (::GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::wstring path(folder, length);
  path += L'\\';
  path += name;
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

void WindowsPlatform::PrepareErrorMode() {
  mevane::PrepareErrorMode(ErrorModeCalls{
      .get_error_mode = [] { return static_cast<std::uint32_t>(::GetErrorMode()); },
      .set_error_mode = [](std::uint32_t mode) { ::SetErrorMode(mode); },
      .get_wer_flags = []() -> std::optional<std::uint32_t> {
        DWORD flags = 0;
        if (FAILED(::WerGetFlags(::GetCurrentProcess(), &flags))) {
          return std::nullopt;
        }
        return flags;
      },
      .set_wer_flags = [](std::uint32_t flags) { ::WerSetFlags(flags); },
  });
}

std::expected<std::wstring, LaunchError> WindowsPlatform::LocateLauncher() {
  auto path = ReadModuleName([](wchar_t* buffer, std::uint32_t capacity) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, capacity);
    return ModuleNameRead{length, length == 0 ? ::GetLastError() : 0};
  });
  if (!path) return std::unexpected(LaunchError{SystemErrorText(path.error())});
  return std::move(*path);
}

std::optional<LaunchError> WindowsPlatform::StartPlayer(
    const std::wstring& program, const std::vector<std::wstring>& arguments,
    const std::wstring& working_folder) {
  auto process = CreatePlayerProcess(program, arguments, working_folder);
  if (!process) return std::move(process.error());
  player_ = std::move(*process);
  return std::nullopt;
}

void WindowsPlatform::ShowLaunchFailure(const std::wstring& caption,
                                        const std::wstring& text,
                                        std::uint32_t style) {
  using MessageBoxWFunction = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  // Deliberately never freed: the dialog is the last thing the launcher does.
  const HMODULE user32 = LoadSystemLibrary(L"user32.dll");
  if (user32 == nullptr) return;
  const auto message_box = reinterpret_cast<MessageBoxWFunction>(
      reinterpret_cast<void (*)()>(::GetProcAddress(user32, "MessageBoxW")));
  if (message_box == nullptr) return;
  message_box(nullptr, text.c_str(), caption.c_str(), style);
}

}  // namespace mevane
