/*
 * Checks BuildCommandLine by splitting its output with the system's CommandLineToArgvW and
 * requiring the program, followed by the arguments, to come back unchanged. Cases cover the
 * player's own command lines, hand-picked elements with quotes, backslashes, blanks and empty
 * strings, and thousands of random elements.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "windows/command_line.h"
#include "windows/win32.h"

#include <shellapi.h>

namespace mevane {
namespace {

// What the system's own parser makes of a command line.
std::vector<std::wstring> SplitWithSystem(const std::wstring& line) {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
  EXPECT_NE(argv, nullptr);
  // Strings are copied out before LocalFree releases the system's array.
  std::vector<std::wstring> elements(argv, argv + count);
  ::LocalFree(argv);
  return elements;
}

void ExpectRoundTrip(const std::wstring& program,
                     const std::vector<std::wstring>& arguments) {
  const std::wstring line = BuildCommandLine(program, arguments);
  std::vector<std::wstring> expected = {program};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(SplitWithSystem(line), expected) << "line: " << line;
}

TEST(CommandLineRoundTrip, PlayerCommandLines) {
  ExpectRoundTrip(L"C:\\Jeux\\lecteur\\ruffle.exe",
                  {L"--no-gui", L"C:\\Jeux\\lecteur\\Mevane2015.swf"});
  ExpectRoundTrip(L"C:\\Mes Jeux\\Mévane été\\lecteur\\ruffle.exe",
                  {L"--no-gui", L"C:\\Mes Jeux\\Mévane été\\lecteur\\Mevane2015.swf"});
  ExpectRoundTrip(L"\\\\srv\\share\\lecteur\\ruffle.exe",
                  {L"--no-gui", L"\\\\srv\\share\\lecteur\\Mevane2015.swf"});
}

TEST(CommandLineRoundTrip, HandPickedElements) {
  ExpectRoundTrip(L"p", {L"", L" ", L"\t", L"\"", L"\\", L"\\\\", L"\\\"",
                         L"a\\\\\"b", L"a b\\", L"a b\\\\", L"\"a b\"",
                         L"\"\"", L"a\\b\\\\c d", L"\\\"\\\"\\", L"é ü ß 中文"});
}

TEST(CommandLineRoundTrip, GeneratedElements) {
  // Elements from the characters that matter to the parser, in runs, plus
  // ordinary and non-ASCII letters.
  const std::wstring alphabet = L"\\\\\\\"\" \taé中-";
  // A fixed seed makes every run produce the same 3000 argument lists, so a failure can be
  // repeated.
  std::mt19937 random(20261215);
  // The alphabet holds the backslash three times and the double quote twice, so runs of them,
  // where escaping is hardest, come up often; a drawn length of 0 also yields empty arguments.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> count(1, 5);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::wstring> arguments(static_cast<std::size_t>(count(random)));
    for (std::wstring& argument : arguments) {
      for (int n = length(random); n > 0; --n) argument += alphabet[pick(random)];
    }
    ExpectRoundTrip(L"C:\\Program Files\\p.exe", arguments);
    // Stops after the first failing round so one fault does not print thousands of failures.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace mevane
