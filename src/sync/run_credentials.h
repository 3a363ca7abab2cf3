// The cloud connection of one sync run, shared by its gathering step and its
// four tasks, with the renewal of its token.
#pragma once

#include "base/thread_annotations.h"

#include "cloud/request.h"
#include "cloud/request_context.h"
#include "cloud/tokens.h"

namespace vl {

// Every request takes a copy of the parameters; a token that is missing or
// about to expire is renewed through the service's TokenRenewals
// (cloud/tokens.h), where concurrent batches share one grant. A renewal
// that fails leaves the parameters as they are, so the request reports the
// failure itself. Thread-safe.
class RunCredentials {
 public:
  // `config`: where a token obtained is saved (null: it is not). `client`:
  // the cloud client's options (null: the defaults). Both must outlive the
  // credentials.
  RunCredentials(VornConnParams params, TokenRenewals& renewals, ConfigFile* config,
                 const CloudClientOptions* client = nullptr)
      : renewals_(renewals), config_(config), client_(client), params_(std::move(params)) {}
  VornConnParams Params() EXCLUDES(mu_);
  // The context of the run's requests: `runId` tags their log lines, and
  // they renew through the same renewals, with the same client options,
  // saving the token to the same configuration.
  RequestContext Context(std::string runId) const { return {std::move(runId), &renewals_, client_, config_}; }

 private:
  TokenRenewals& renewals_;
  ConfigFile* const config_;
  const CloudClientOptions* const client_;
  Mutex mu_;  // held only to copy or replace params_, never across a renewal
  VornConnParams params_ GUARDED_BY(mu_);
};

}  // namespace vl
