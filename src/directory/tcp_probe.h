// TCP reachability probe used before every directory connection and by the
// health report (directory and cloud host).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace vl {

// Why a dial failed, for messages to people.
enum class DialFailure { kNone, kHostNotFound, kConnectionRefused, kTimedOut, kOther };

// Opens a TCP connection to host:port (every address the name resolves to,
// in order) and closes it at once. The whole attempt, name resolution
// excluded, is bounded by `timeout`. Errors are kNetwork with Go-like texts
// such as "dial tcp 127.0.0.1:1: connect: connection refused" or
// "dial tcp 127.0.0.1:1: i/o timeout"; `failure`, when given, receives the
// cause (that of the first address tried). Thread-safe.
Status DialTCP(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
               DialFailure* failure = nullptr);

// True when a TCP connection to host:port can be made within one second. On
// failure logs "Host '<host:port>' unreachable, <error>" at ERROR, echoed.
bool ReachableTCPHost(const std::string& host, const std::string& port);
// The same, answering the dial's error and its cause.
Status ProbeTCPHost(const std::string& host, const std::string& port, DialFailure* failure = nullptr);

}  // namespace vl
