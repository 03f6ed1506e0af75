/*
 * Grows a buffer by kModuleNameStep units until the whole name the reader gives fits.
 */
#include "windows/module_path.h"

namespace mevane {

std::expected<std::wstring, std::uint32_t> ReadModuleName(
    const ModuleNameReader& read) {
  std::wstring buffer(kModuleNameStep, L'\0');
  for (;;) {
    const auto capacity = static_cast<std::uint32_t>(buffer.size());
    const ModuleNameRead result = read(buffer.data(), capacity);
    if (result.length == 0) return std::unexpected(result.error);
    // A length equal to the capacity means the name was cut, so a name cut at 1024 units is read
    // again with 2048.
    if (result.length < capacity) {
      buffer.resize(result.length);
      return buffer;
    }
    buffer.resize(buffer.size() + kModuleNameStep);  // the name was cut
  }
}

}  // namespace mevane
