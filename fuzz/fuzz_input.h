#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mevane::fuzz {

// The fuzzer's bytes as UTF-16 code units, two bytes each, as Windows
// would hand them over (wchar_t is wider on Linux; only 16 bits are used).
inline std::wstring Units(const std::uint8_t* data, std::size_t size) {
  std::wstring units;
  units.reserve(size / 2);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    units += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
  }
  return units;
}

}  // namespace mevane::fuzz
