#include "windows/command_line.h"

namespace mevane {

std::wstring QuoteArgument(std::wstring_view element) {
  if (element.empty()) return L"\"\"";
  const bool has_space = element.find_first_of(L" \t") != element.npos;
  const bool has_escapable = element.find_first_of(L"\"\\") != element.npos;
  if (!has_escapable) {
    return has_space ? L"\"" + std::wstring(element) + L"\""
                     : std::wstring(element);
  }

  std::wstring quoted;
  quoted.reserve(element.size() + 8);
  if (has_space) quoted += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : element) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // The backslashes before a quote escape each other; one more
      // escapes the quote itself.
      quoted.append(backslashes + 1, L'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    quoted += c;
  }
  if (has_space) {
    // Backslashes before the closing quote would escape it: double them.
    quoted.append(backslashes, L'\\');
    quoted += L'"';
  }
  return quoted;
}

std::wstring BuildCommandLine(std::wstring_view program,
                              const std::vector<std::wstring>& arguments) {
  std::wstring line = QuoteArgument(program);
  for (const std::wstring& argument : arguments) {
    line += L' ';
    line += QuoteArgument(argument);
  }
  return line;
}

}  // namespace mevane
