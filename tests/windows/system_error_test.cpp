/*
 * Compares SystemErrorText with a direct FormatMessageW call in language 0x0409, whose text must
 * end in a line break that SystemErrorText drops, and checks that a code without system text gives
 * its decimal form.
 */
#include <gtest/gtest.h>

#include "windows/system_error.h"

namespace mevane {
namespace {

// The real FormatMessageW, through both of its lookups.
TEST(SystemErrorText, GivesTheSystemTextOrTheCode) {
  wchar_t text[300];
  const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED,
                                        0x0409, text, 300, nullptr);
  ASSERT_GT(length, 2u);
  ASSERT_EQ(text[length - 1], L'\n') << "the system's text ends in a line break";
  EXPECT_EQ(SystemErrorText(ERROR_ACCESS_DENIED) + L"\r\n", std::wstring(text, length));
  EXPECT_EQ(SystemErrorText(0x2000BEEF), L"winapi error #536919791");
}

}  // namespace
}  // namespace mevane
