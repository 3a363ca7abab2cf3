// Process entry: the command line, then the service (app/service.h) started,
// serving until the stop signal, and stopped; and the two start-up steps of
// the service that read the flags.
#pragma once

#include <set>
#include <string>

#include "app/flags.h"
#include "base/error.h"
#include "data/service_data.h"

namespace vl {

// Runs the process: answers its exit status (0 after -v / -h, 1 when
// start-up or serving ends with an error, 2 for flag errors).
int RunMain(int argc, char** argv);

// Loads the existing configuration file into `data`'s, or creates it from
// the flags (after a clean start when "clean" reads true); the data file it
// names is claimed for `data`'s store either way.
Status writeConfigSettings(ServiceData& data, const Flags& flags);
// Settings applied at every start: test mode, developer defaults, the cloud
// TLS flag and directory certificate check, cloud host and port, the
// operator settings (`given`: the flags the command line gave, which win
// over the App Configuration page), schedule.
Status applySelectedFlags(ServiceData& data, const Flags& flags, const std::set<std::string>& given = {});

}  // namespace vl
