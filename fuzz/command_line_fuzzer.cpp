// Command line quoting: any list of elements, quoted and joined, splits back
// into the same list under the rules by which CommandLineToArgvW and the C
// runtime split a command line. The parser below is written from those
// rules, independently of the quoting code.

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "windows/command_line.h"

namespace mevane {
namespace {

std::vector<std::wstring> Split(const std::wstring& line) {
  std::vector<std::wstring> elements;
  std::size_t i = 0;
  // The program name: up to the closing quote if it begins with one, else
  // up to the first space or tab; backslashes are plain characters here.
  std::wstring program;
  if (i < line.size() && line[i] == L'"') {
    for (++i; i < line.size() && line[i] != L'"'; ++i) program += line[i];
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && line[i] != L' ' && line[i] != L'\t'; ++i) program += line[i];
  }
  elements.push_back(program);

  for (;;) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= line.size()) break;
    std::wstring element;
    bool quoted = false;
    while (i < line.size()) {
      const wchar_t c = line[i];
      if (!quoted && (c == L' ' || c == L'\t')) break;
      if (c == L'\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == L'\\') ++run, ++i;
        if (i < line.size() && line[i] == L'"') {
          element.append(run / 2, L'\\');
          if (run % 2 == 1) {  // an escaped quote
            element += L'"';
            ++i;
          }
        } else {
          element.append(run, L'\\');
        }
      } else if (c == L'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          element += L'"';  // "" inside quotes stands for one quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        element += c;
        ++i;
      }
    }
    elements.push_back(element);
  }
  return elements;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Elements are separated by NUL, which no command line can hold.
  const std::wstring units = fuzz::Units(data, size);
  std::vector<std::wstring> arguments;
  std::size_t start = 0;
  while (start <= units.size()) {
    const std::size_t end = std::min(units.find(L'\0', start), units.size());
    arguments.push_back(units.substr(start, end - start));
    start = end + 1;
  }

  const std::wstring program = L"C:\\Program Files\\Mévane\\lecteur\\ruffle.exe";
  std::vector<std::wstring> expected = {program};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  if (Split(BuildCommandLine(program, arguments)) != expected) std::abort();
  return 0;
}

}  // namespace
}  // namespace mevane
