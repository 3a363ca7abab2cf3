#include "base/test_mode.h"

#include <atomic>

namespace vl {
namespace {
// Process-wide: set once at start-up from the command line, read by every
// layer (the test routes, the timing records); never changes while serving.
std::atomic<bool> g_testMode{false};
}  // namespace

bool TestMode() { return g_testMode.load(std::memory_order_relaxed); }
void SetTestMode(bool on) { g_testMode.store(on, std::memory_order_relaxed); }

}  // namespace vl
