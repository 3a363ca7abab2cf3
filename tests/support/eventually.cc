/*
 * Polls a condition until it holds or the deadline passes, sleeping 1, 2, 4, 8, 16 and then 20 ms
 * between tries; one last check at the deadline counts a late success.
 */
#include "support/eventually.h"

#include <algorithm>
#include <thread>

namespace vl::testing {

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{1};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vl::testing
