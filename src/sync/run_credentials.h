// The cloud connection of one sync run, shared by its gathering step and its
// four tasks, with the renewal of its token.
#pragma once

#include "base/thread_annotations.h"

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
  VornConnParams Params() EXCLUDES(mu_);

 private:
  Mutex mu_;  // held only to copy or replace params_, never across a renewal
  VornConnParams params_ GUARDED_BY(mu_);
};

}  // namespace vl
