#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mevane {

// A new, empty folder under the system's temporary folder that belongs to
// this object alone, removed with everything in it when the object goes.
//
// Its name is `stem`, a dash and a token no earlier folder of that stem
// had: the folder is created fresh (never reused), so a folder left behind
// by a run that was killed cannot get in the way of a later run, even when
// the system hands out the same process id again. The token also serves to
// name kernel objects that must be this run's own.
class ScratchFolder {
 public:
  // Throws std::runtime_error if no folder can be made.
  explicit ScratchFolder(std::wstring_view stem);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder's own name: `stem`, a dash and the token.
  std::wstring name() const { return path_.filename().wstring(); }

 private:
  std::filesystem::path path_;
};

}  // namespace mevane
