/*
 * Checks that PrepareErrorMode turns on all three no-dialog error-mode flags; the mode is cleared
 * first so they cannot be inherited.
 */
#include <gtest/gtest.h>

#include "windows/win32.h"
#include "windows/windows_platform.h"

namespace mevane {
namespace {

TEST(WindowsPrepareErrorMode, SetsTheNoDialogFlags) {
  ::SetErrorMode(0);
  WindowsPlatform().PrepareErrorMode();
  const UINT no_dialogs =
      SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
  EXPECT_EQ(::GetErrorMode() & no_dialogs, no_dialogs);
}

}  // namespace
}  // namespace mevane
