// The standby start (-standby): a process started on a data file that
// another vornlink process holds waits for it instead of exiting, and
// serves the standby page (server/standby_page.h) on its own port until it
// takes over.
//
// The wait polls the data file's lock every `poll` (it never blocks in the
// kernel, so a stop ends it within one interval). The configuration file,
// when there is one, is read again at every round: the data file it names
// is the one to wait for, even after the active process moved it. Once the
// lock is free, it is claimed for this process (StoreSlot::Claim on the
// service's store, which keeps the claim for its Open), the standby listener
// is closed, and start-up goes on with that same data.
//
// Thread-safety: called once, from start-up's thread; the stop may be
// requested from any thread.
#pragma once

#include <chrono>
#include <stop_token>

#include "app/flags.h"
#include "base/error.h"
#include "data/service_data.h"

namespace vl {

inline constexpr std::chrono::milliseconds kStandbyPoll{250};

// Answers true once this process holds the data file (at once, without
// serving anything, when nobody else held it), false when `stop` was
// requested first. Errors: the configuration file cannot be read, the
// standby listener cannot open or fails, or the data file cannot be
// claimed although no other process holds it.
// The configuration is read into `data`'s and the claim kept by its store.
Result<bool> WaitAsStandby(ServiceData& data, const Flags& flags, std::stop_token stop,
                           std::chrono::milliseconds poll = kStandbyPoll);

}  // namespace vl
