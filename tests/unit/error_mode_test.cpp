/*
 * Checks PrepareErrorMode through injected getter and setter lambdas, recording the values it
 * passes to each setter.
 */
#include <gtest/gtest.h>

#include <optional>

#include "windows/error_mode.h"

namespace mevane {
namespace {

TEST(PrepareErrorMode, AddsNoDialogFlagsAndKeepsTheOthers) {
  struct Case {
    std::uint32_t error_mode;
    std::optional<std::uint32_t> wer_flags;  // nullopt: WerGetFlags fails
    std::uint32_t expected_error_mode;
    std::uint32_t expected_wer_flags;
  };
  // In these cases the error mode gains bits 0x8003 and the WER flags gain 0x20, with other bits
  // kept. When WerGetFlags fails, the flags are set as though they had been zero.
  const Case cases[] = {
      {0x0000, 0x00, 0x8003, 0x20},
      {0x0004, 0x04, 0x8007, 0x24},
      {0x8003, 0x20, 0x8003, 0x20},
      {0x0001, std::nullopt, 0x8003, 0x20},
  };
  for (const Case& c : cases) {
    std::optional<std::uint32_t> set_mode, set_flags;
    PrepareErrorMode(ErrorModeCalls{
        .get_error_mode = [&] { return c.error_mode; },
        .set_error_mode = [&](std::uint32_t mode) { set_mode = mode; },
        .get_wer_flags = [&] { return c.wer_flags; },
        .set_wer_flags = [&](std::uint32_t flags) { set_flags = flags; },
    });
    EXPECT_EQ(set_mode, c.expected_error_mode);
    EXPECT_EQ(set_flags, c.expected_wer_flags);
  }
}

}  // namespace
}  // namespace mevane
