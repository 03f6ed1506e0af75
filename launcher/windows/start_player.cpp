#include "windows/start_player.h"

#include <array>
#include <cstddef>
#include <memory>

#include "windows/command_line.h"
#include "windows/system_error.h"
#include "windows/system_message.h"

namespace mevane {
namespace {

// This process's environment block, handed back to the system when done.
class EnvironmentBlock {
 public:
  EnvironmentBlock() : block_(::GetEnvironmentStringsW()) {}
  ~EnvironmentBlock() {
    if (block_ != nullptr) ::FreeEnvironmentStringsW(block_);
  }
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;

  // Null if the block could not be had; the child then inherits the same
  // environment from the system.
  wchar_t* get() const { return block_; }

 private:
  wchar_t* block_;
};

// A start-up attribute list that names the only handles a new process
// inherits. It points into its own array, which therefore lives as long as
// the list and never moves.
class InheritedHandleList {
 public:
  static constexpr std::size_t kCount = 3;

  explicit InheritedHandleList(const std::array<HANDLE, kCount>& handles)
      : handles_(handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<std::byte[]>(size);
    auto* list =
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = ::GetLastError();
      return;
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0,
                                     PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     handles_.data(), sizeof(handles_),
                                     nullptr, nullptr)) {
      error_ = ::GetLastError();
    }
  }
  ~InheritedHandleList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;

  // ERROR_SUCCESS once the list is ready, else why it could not be built.
  DWORD error() const { return error_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::array<HANDLE, kCount> handles_;
  std::unique_ptr<std::byte[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

// Both handles of a new process, owned from the moment it exists.
struct OwnedProcessInformation {
  explicit OwnedProcessInformation(const PROCESS_INFORMATION& info)
      : process(info.hProcess), thread(info.hThread) {}
  KernelHandle process;
  KernelHandle thread;
};

FileHandle OpenNullDevice(DWORD access) {
  return FileHandle(::CreateFileW(L"NUL", access,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
}

KernelHandle DuplicateInheritable(HANDLE handle) {
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(),
                         &duplicate, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return KernelHandle();
  }
  return KernelHandle(duplicate);
}

// ERROR_SUCCESS when `path` can be reached, else the error of the last
// attempt. A file does as well as a folder: only reachability is asked.
DWORD QueryPath(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard,
                             &attributes)) {
    return ERROR_SUCCESS;
  }
  // Some paths refuse an attribute query but can be opened; backup
  // semantics lets a folder be opened at all.
  const FileHandle opened(::CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return opened ? ERROR_SUCCESS : ::GetLastError();
}

}  // namespace

std::expected<KernelHandle, LaunchError> CreatePlayerProcess(
    const std::wstring& program, const std::vector<std::wstring>& arguments,
    const std::wstring& working_folder) {
  const auto fail = [&program](DWORD error) {
    return std::unexpected(
        PathFailure(L"fork/exec", program, SystemErrorText(error)));
  };

  const FileHandle null_input = OpenNullDevice(GENERIC_READ);
  if (!null_input) return fail(::GetLastError());
  const FileHandle null_output = OpenNullDevice(GENERIC_WRITE);
  if (!null_output) return fail(::GetLastError());
  const FileHandle null_error = OpenNullDevice(GENERIC_WRITE);
  if (!null_error) return fail(::GetLastError());

  const EnvironmentBlock environment;

  if (const DWORD error = QueryPath(working_folder); error != ERROR_SUCCESS) {
    return std::unexpected(
        PathFailure(L"chdir", working_folder, SystemErrorText(error)));
  }

  // CreateProcessW may write into the command line: it gets its own copy.
  std::wstring command_line = BuildCommandLine(program, arguments);

  // The handles above are not inheritable, so that nothing else started
  // meanwhile could get them; these duplicates are, and only they are
  // named in the list.
  const KernelHandle child_input = DuplicateInheritable(null_input.get());
  if (!child_input) return fail(::GetLastError());
  const KernelHandle child_output = DuplicateInheritable(null_output.get());
  if (!child_output) return fail(::GetLastError());
  const KernelHandle child_error = DuplicateInheritable(null_error.get());
  if (!child_error) return fail(::GetLastError());

  const InheritedHandleList inherited(
      {child_input.get(), child_output.get(), child_error.get()});
  if (inherited.error() != ERROR_SUCCESS) return fail(inherited.error());

  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_input.get();
  startup.StartupInfo.hStdOutput = child_output.get();
  startup.StartupInfo.hStdError = child_error.get();
  startup.lpAttributeList = inherited.get();

  // No CREATE_DEFAULT_ERROR_MODE: the player keeps this process's
  // no-dialog error mode.
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                        TRUE,
                        CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        environment.get(), working_folder.c_str(),
                        &startup.StartupInfo, &info)) {
    return fail(::GetLastError());
  }
  OwnedProcessInformation created(info);
  created.thread.reset();
  return std::move(created.process);
}

}  // namespace mevane
