// TestMode: set once at start-up by the leftover word test-mode; turns on
// DEBUG logging, timing records and the test-mode information routes.
#pragma once

namespace vl {

bool TestMode();
void SetTestMode(bool on);

}  // namespace vl
