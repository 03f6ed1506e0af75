#pragma once

#include <string>

namespace mevane {

// Why a platform operation failed: one line of text, without a trailing line
// break, composed by the operation. The launch sequence shows it as it is.
struct LaunchError {
  std::wstring description;
};

}  // namespace mevane
