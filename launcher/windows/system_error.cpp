/*
 * Turns a system error code into its message text, through SystemMessage with FormatMessageW as
 * the reader.
 */
#include "windows/system_error.h"

#include "windows/system_message.h"

namespace mevane {

std::wstring SystemErrorText(DWORD code) {
  return SystemMessage(code, [](std::uint32_t message, std::uint32_t language,
                                wchar_t* buffer, std::size_t capacity) {
    // With inserts ignored, the message's placeholders stay as written and no arguments are read.
    return static_cast<std::size_t>(::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, message, language, buffer, static_cast<DWORD>(capacity),
        nullptr));
  });
}

}  // namespace mevane
