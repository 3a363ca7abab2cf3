// Waiting in a test for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace vl::testing {

// Polls `done` until it answers true, for at most `limit`, and answers
// whether it did. The limit only ends a failing test: a passing one returns
// as soon as the condition holds, so keep it generous (CI machines are
// loaded). Polls often at first and then every 20 ms.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace vl::testing
