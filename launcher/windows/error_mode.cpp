/*
 * ORs the no-dialog flags and the no-UI flag into the current settings, so no flag already set is
 * ever cleared.
 */
#include "windows/error_mode.h"

namespace mevane {

void PrepareErrorMode(const ErrorModeCalls& calls) {
  calls.set_error_mode(calls.get_error_mode() | kNoDialogErrorMode);
  calls.set_wer_flags(calls.get_wer_flags().value_or(0) |
                      kWerFaultReportingNoUi);
}

}  // namespace mevane
