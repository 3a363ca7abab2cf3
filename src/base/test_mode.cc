#include "base/test_mode.h"

#include <atomic>

namespace vl {
namespace {
std::atomic<bool> g_testMode{false};
}  // namespace

bool TestMode() { return g_testMode.load(std::memory_order_relaxed); }
void SetTestMode(bool on) { g_testMode.store(on, std::memory_order_relaxed); }

}  // namespace vl
