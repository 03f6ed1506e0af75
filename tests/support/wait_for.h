#pragma once

#include <chrono>

#include "windows/win32.h"

namespace mevane {

// Polls `done` every 20 ms until it holds (true) or `limit` has passed
// (false).
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::Sleep(20);
  }
  return true;
}

}  // namespace mevane
