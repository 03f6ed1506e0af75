#include "scratch_folder.h"

#include <cwchar>
#include <stdexcept>
#include <system_error>

#include "windows/win32.h"

namespace mevane {
namespace {

namespace fs = std::filesystem;

// The temporary folder in its long form, so that paths built on it are
// those the launcher and the player will see.
fs::path TemporaryFolder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  wchar_t full[32768];
  const DWORD full_length = ::GetLongPathNameW(temp, full, 32768);
  if (full_length == 0 || full_length >= 32768) return fs::path(std::wstring(temp, length));
  return fs::path(std::wstring(full, full_length));
}

}  // namespace

ScratchFolder::ScratchFolder(std::wstring_view stem) {
  const fs::path parent = TemporaryFolder();
  // The performance counter never repeats on one machine's uptime, nor in
  // practice across boots; CreateDirectoryW fails on an existing name, so
  // a clash only costs another try.
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    wchar_t token[32];
    std::swprintf(token, 32, L"%llx%03x", static_cast<unsigned long long>(counter.QuadPart),
                  attempt);
    const fs::path candidate = parent / (std::wstring(stem) + L"-" + token);
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a scratch folder under the temporary folder");
}

ScratchFolder::~ScratchFolder() {
  // A process that has just ended may still hold its executable for a
  // moment: try again briefly before leaving anything behind.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code error;
    fs::remove_all(path_, error);
    if (!error) return;
    ::Sleep(100);
  }
}

}  // namespace mevane
