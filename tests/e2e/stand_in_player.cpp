// Stands in for ruffle.exe in end-to-end tests: writes what it received from
// its creator to the file named by MEVANE_TEST_REPORT, then, if
// MEVANE_TEST_RELEASE names an event, keeps running until it is set (at
// most a minute), so that a test can see it outlive the launcher.
//
// The report is UTF-16LE, one "key=value" line each:
//   commandline=  the raw command line
//   arg=          each element as CommandLineToArgvW splits it, argv[0] first
//   cwd=          the current folder
//   mark=         the value of MEVANE_TEST_MARK
//   stdin= stdout= stderr=   "null" for the null device, else what it is
//   pid=          this process's id
// It is written under another name and then renamed, so that it appears
// whole.

#include <string>

#include "windows/win32.h"

#include <shellapi.h>

namespace {

struct IoStatusBlock {
  union {
    LONG status;
    PVOID pointer;
  };
  ULONG_PTR information;
};
struct FileFsDeviceInformation {
  ULONG device_type;
  ULONG characteristics;
};
constexpr int kFileFsDeviceInformation = 4;
constexpr ULONG kFileDeviceNull = 0x15;

extern "C" LONG NTAPI NtQueryVolumeInformationFile(HANDLE, IoStatusBlock*,
                                                   PVOID, ULONG, int);

std::wstring Variable(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD length = ::GetEnvironmentVariableW(name, value, 4096);
  return length > 0 && length < 4096 ? std::wstring(value, length) : L"";
}

std::wstring DescribeHandle(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return L"none";
  IoStatusBlock status = {};
  FileFsDeviceInformation device = {};
  if (NtQueryVolumeInformationFile(handle, &status, &device, sizeof(device),
                                   kFileFsDeviceInformation) == 0) {
    if (device.device_type == kFileDeviceNull) return L"null";
    return L"device " + std::to_wstring(device.device_type);
  }
  return L"file type " + std::to_wstring(::GetFileType(handle));
}

}  // namespace

int main() {
  const std::wstring report_path = Variable(L"MEVANE_TEST_REPORT");
  if (report_path.empty()) return 3;

  std::wstring report = L"commandline=" + std::wstring(::GetCommandLineW()) + L"\n";
  int count = 0;
  if (LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) report += L"arg=" + std::wstring(argv[i]) + L"\n";
    ::LocalFree(argv);
  }
  wchar_t folder[4096];
  const DWORD folder_length = ::GetCurrentDirectoryW(4096, folder);
  report += L"cwd=" + std::wstring(folder, folder_length) + L"\n";
  report += L"mark=" + Variable(L"MEVANE_TEST_MARK") + L"\n";
  report += L"stdin=" + DescribeHandle(STD_INPUT_HANDLE) + L"\n";
  report += L"stdout=" + DescribeHandle(STD_OUTPUT_HANDLE) + L"\n";
  report += L"stderr=" + DescribeHandle(STD_ERROR_HANDLE) + L"\n";
  report += L"pid=" + std::to_wstring(::GetCurrentProcessId()) + L"\n";

  const std::wstring partial = report_path + L".part";
  const HANDLE file = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  const BOOL wrote = ::WriteFile(file, report.data(),
                                 static_cast<DWORD>(report.size() * sizeof(wchar_t)),
                                 &written, nullptr);
  ::CloseHandle(file);
  if (!wrote || !::MoveFileExW(partial.c_str(), report_path.c_str(),
                               MOVEFILE_REPLACE_EXISTING)) {
    return 5;
  }

  const std::wstring release = Variable(L"MEVANE_TEST_RELEASE");
  if (!release.empty()) {
    if (const HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, release.c_str())) {
      ::WaitForSingleObject(event, 60'000);
      ::CloseHandle(event);
    }
  }
  return 0;
}
