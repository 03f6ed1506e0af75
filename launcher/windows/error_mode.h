#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace mevane {

// SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX:
// no critical-error box, no fault dialog, no file-not-found box. A child
// created without CREATE_DEFAULT_ERROR_MODE inherits them.
inline constexpr std::uint32_t kNoDialogErrorMode = 0x8003;
// WER_FAULT_REPORTING_NO_UI, for the launcher's own process.
inline constexpr std::uint32_t kWerFaultReportingNoUi = 0x20;

// The system calls that PrepareErrorMode makes.
struct ErrorModeCalls {
  std::function<std::uint32_t()> get_error_mode;
  std::function<void(std::uint32_t)> set_error_mode;
  std::function<std::optional<std::uint32_t>()> get_wer_flags;  // nullopt on failure
  std::function<void(std::uint32_t)> set_wer_flags;
};

// Adds the no-dialog flags to the process error mode and the no-UI flag to
// the error-reporting flags, keeping the flags already set. When the
// reporting flags cannot be read, starts from none: it cannot fail.
void PrepareErrorMode(const ErrorModeCalls& calls);

}  // namespace mevane
