#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace mevane {

// What GetModuleFileNameW gives: the length written (the capacity itself
// when the name was cut), and the error code at that moment when it is 0.
struct ModuleNameRead {
  std::uint32_t length;
  std::uint32_t error;
};
using ModuleNameReader =
    std::function<ModuleNameRead(wchar_t* buffer, std::uint32_t capacity)>;

inline constexpr std::uint32_t kModuleNameStep = 1024;

// The whole module name, read into a buffer of 1024 units that grows by
// 1024 while the name does not fit; or the error code of a failed read.
std::expected<std::wstring, std::uint32_t> ReadModuleName(
    const ModuleNameReader& read);

}  // namespace mevane
