#include "windows/system_message.h"

#include <iterator>

namespace mevane {
namespace {

// The decimal digits of `value`. Written out here rather than with
// std::to_wstring, whose printf machinery would more than double the size
// of the executable.
std::wstring Decimal(std::uint32_t value) {
  wchar_t digits[10];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::wstring(std::make_reverse_iterator(digits + count),
                      std::make_reverse_iterator(digits));
}

}  // namespace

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
  return L"winapi error #" + Decimal(code);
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
