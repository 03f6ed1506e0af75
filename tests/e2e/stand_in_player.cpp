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
//   stdin.read= stdin.write= stdout.read= ... stderr.write=
//                 what ReadFile of one byte and WriteFile of five bytes on
//                 that handle gave: "ok N" with the bytes moved, or
//                 "error N" with the error code; "not probed" unless it is
//                 the null device (a pipe or console could block)
//   distinct=     "yes" when the three standard handles are three handles
//   startup.flags=   dwFlags of GetStartupInfoW, as 0x... hexadecimal
//   startup.show=    its wShowWindow, decimal
//   startup.handles= "same" when its three handles are GetStdHandle's
//   error_mode=   GetErrorMode, as 0x... hexadecimal
//   wine=         "yes" under Wine (ntdll exports wine_get_version)
//   pid=          this process's id
// It is written under another name and then renamed, so that it appears
// whole.

#include <cwchar>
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

std::wstring Hex(DWORD value) {
  wchar_t text[16];
  std::swprintf(text, 16, L"0x%lx", static_cast<unsigned long>(value));
  return text;
}

std::wstring Outcome(BOOL succeeded, DWORD moved) {
  return succeeded ? L"ok " + std::to_wstring(moved)
                   : L"error " + std::to_wstring(::GetLastError());
}

// Both directions of a standard handle, tried on the null device only,
// where neither can block.
std::wstring ProbeDirections(const std::wstring& name, DWORD which) {
  if (DescribeHandle(which) != L"null") {
    return name + L".read=not probed\n" + name + L".write=not probed\n";
  }
  const HANDLE handle = ::GetStdHandle(which);
  char byte = 0;
  DWORD read = 0;
  const BOOL read_ok = ::ReadFile(handle, &byte, 1, &read, nullptr);
  const std::wstring lines = name + L".read=" + Outcome(read_ok, read) + L"\n";
  DWORD written = 0;
  const BOOL write_ok = ::WriteFile(handle, "probe", 5, &written, nullptr);
  return lines + name + L".write=" + Outcome(write_ok, written) + L"\n";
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
  report += ProbeDirections(L"stdin", STD_INPUT_HANDLE);
  report += ProbeDirections(L"stdout", STD_OUTPUT_HANDLE);
  report += ProbeDirections(L"stderr", STD_ERROR_HANDLE);

  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  const bool distinct = input != output && input != error && output != error;
  report += std::wstring(L"distinct=") + (distinct ? L"yes" : L"no") + L"\n";

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  ::GetStartupInfoW(&startup);
  report += L"startup.flags=" + Hex(startup.dwFlags) + L"\n";
  report += L"startup.show=" + std::to_wstring(startup.wShowWindow) + L"\n";
  const bool same = startup.hStdInput == input && startup.hStdOutput == output &&
                    startup.hStdError == error;
  report += std::wstring(L"startup.handles=") + (same ? L"same" : L"differ") + L"\n";

  report += L"error_mode=" + Hex(::GetErrorMode()) + L"\n";
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"),
                                     "wine_get_version") != nullptr;
  report += std::wstring(L"wine=") + (wine ? L"yes" : L"no") + L"\n";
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
