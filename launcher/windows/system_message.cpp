#include "windows/system_message.h"

namespace mevane {

std::wstring SystemMessage(std::uint32_t code, const MessageLookup& lookup) {
  wchar_t buffer[kMessageCapacity];
  for (const std::uint32_t language :
       {kLanguageEnglishUs, kLanguageSystemDefault}) {
    std::size_t length = lookup(code, language, buffer, kMessageCapacity);
    if (length == 0) continue;
    if (length > kMessageCapacity) length = kMessageCapacity;
    while (length > 0 &&
           (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r')) {
      --length;
    }
    return std::wstring(buffer, length);
  }
  return L"winapi error #" + std::to_wstring(code);
}

LaunchError PathFailure(std::wstring_view operation, std::wstring_view path,
                        std::wstring_view message) {
  std::wstring description(operation);
  description += L' ';
  description += path;
  description += L": ";
  description += message;
  return LaunchError{std::move(description)};
}

}  // namespace mevane
