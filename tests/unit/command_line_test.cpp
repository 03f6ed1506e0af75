/*
 * Checks that QuoteArgument quotes a Windows command-line element only when it must and that
 * BuildCommandLine joins the quoted elements with single spaces.
 */
#include <gtest/gtest.h>

#include "windows/command_line.h"

namespace mevane {
namespace {

TEST(QuoteArgument, WritesEachElementSoItSplitsBack) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"", L"\"\""},
      {L"--no-gui", L"--no-gui"},
      {L"été", L"été"},
      {L"a b", L"\"a b\""},
      {L"a\tb", L"\"a\tb\""},
      {L" ", L"\" \""},
      {L"C:\\Jeux\\lecteur\\ruffle.exe", L"C:\\Jeux\\lecteur\\ruffle.exe"},
      {L"C:\\Mes Jeux\\ruffle.exe", L"\"C:\\Mes Jeux\\ruffle.exe\""},
      {L"C:\\Mes Jeux\\", L"\"C:\\Mes Jeux\\\\\""},
      {L"C:\\Mes Jeux\\\\", L"\"C:\\Mes Jeux\\\\\\\\\""},
      {L"a\\", L"a\\"},
      {L"a\"b", L"a\\\"b"},
      {L"\"", L"\\\""},
      {L"a\\\"b", L"a\\\\\\\"b"},
      {L"a\\\\\"b", L"a\\\\\\\\\\\"b"},
      {L"a \"b\"", L"\"a \\\"b\\\"\""},
      {L"a\\b c\\\\d", L"\"a\\b c\\\\d\""},
      {L"\\\\srv\\share dir\\", L"\"\\\\srv\\share dir\\\\\""},
  };
  for (const auto& [element, quoted] : cases) {
    EXPECT_EQ(QuoteArgument(element), quoted) << std::wstring(element);
  }
}

TEST(BuildCommandLine, JoinsProgramAndArgumentsWithOneSpace) {
  EXPECT_EQ(BuildCommandLine(L"C:\\Mes Jeux\\lecteur\\ruffle.exe",
                             {L"--no-gui", L"C:\\Mes Jeux\\lecteur\\Mevane2015.swf"}),
            L"\"C:\\Mes Jeux\\lecteur\\ruffle.exe\" --no-gui "
            L"\"C:\\Mes Jeux\\lecteur\\Mevane2015.swf\"");
  EXPECT_EQ(BuildCommandLine(L"p", {}), L"p");
  // Empty arguments are written as "" so that they still count as elements.
  EXPECT_EQ(BuildCommandLine(L"p", {L"", L""}), L"p \"\" \"\"");
}

}  // namespace
}  // namespace mevane
