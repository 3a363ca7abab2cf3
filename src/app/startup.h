// Start-up: command line, configuration file, log, data file, sessions,
// routes and the listener, in that order.
#pragma once

namespace vl {

// Runs the process: answers its exit status (0 after -v / -h, 1 when
// start-up or serving ends with an error, 2 for flag errors).
int RunMain(int argc, char** argv);

}  // namespace vl
