// The cloud connection of one sync run, shared by its gathering step and its
// four tasks, with the renewal of its token.
#pragma once

#include <mutex>

#include "cloud/request.h"

namespace vl {

// Every request takes a copy of the parameters; a token that is missing or
// about to expire is renewed through RenewVornAuthToken (cloud/tokens.h),
// the one renewal path, where concurrent batches share one grant. A renewal
// that fails leaves the parameters as they are, so the request reports the
// failure itself. Thread-safe.
class RunCredentials {
 public:
  explicit RunCredentials(VornConnParams params) : params_(std::move(params)) {}
  VornConnParams Params();

 private:
  std::mutex mu_;  // guards params_; held only to copy or replace them, never across a renewal
  VornConnParams params_;
};

}  // namespace vl
