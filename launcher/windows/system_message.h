#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sequence/launch_error.h"

namespace mevane {

// Looks up the system's text for an error code in one language, the way
// FormatMessageW does: writes at most `capacity` units to `buffer` and
// returns how many, 0 on failure.
using MessageLookup = std::function<std::size_t(
    std::uint32_t code, std::uint32_t language, wchar_t* buffer,
    std::size_t capacity)>;

inline constexpr std::uint32_t kLanguageEnglishUs = 0x0409;
inline constexpr std::uint32_t kLanguageSystemDefault = 0;
inline constexpr std::size_t kMessageCapacity = 300;

// The system's text for `code`: in US English, else in the language the
// system chooses, else "winapi error #<code>". Trailing CR and LF removed.
std::wstring SystemMessage(std::uint32_t code, const MessageLookup& lookup);

// "<operation> <path>: <message>", the form of a failure on a path.
LaunchError PathFailure(std::wstring_view operation, std::wstring_view path,
                        std::wstring_view message);

}  // namespace mevane
