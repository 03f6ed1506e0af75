#pragma once

#include <utility>

#include "windows/win32.h"

namespace mevane {

// Owns one kernel handle and closes it when it goes. Closing keeps the
// thread's last error, so that an error code read after a failed call is
// still that call's even when handles were closed on the way out.
// Traits::Invalid() is the value the creating function returns on failure.
template <typename Traits>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  bool valid() const { return handle_ != Traits::Invalid(); }
  explicit operator bool() const { return valid(); }
  HANDLE get() const { return handle_; }

  HANDLE release() { return std::exchange(handle_, Traits::Invalid()); }
  void reset(HANDLE handle = Traits::Invalid()) {
    const HANDLE old = std::exchange(handle_, handle);
    if (old != Traits::Invalid()) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(old);
      ::SetLastError(error);
    }
  }

 private:
  HANDLE handle_ = Traits::Invalid();
};

// Handles of files and devices: CreateFileW fails with INVALID_HANDLE_VALUE.
struct FileHandleTraits {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
};
// Handles of processes, threads and duplicates: failure gives null.
struct KernelHandleTraits {
  static HANDLE Invalid() { return nullptr; }
};

using FileHandle = UniqueHandle<FileHandleTraits>;
using KernelHandle = UniqueHandle<KernelHandleTraits>;

}  // namespace mevane
