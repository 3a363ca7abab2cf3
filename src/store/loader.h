// Replays a data file (see store_format.h): reads its commands one by one and
// hands each to a callback. Works on a file descriptor (start-up) or on a
// byte buffer (tests, the fuzzer).
//
// Errors (all kCorruption unless noted), reported for the first bad command;
// nothing read after it is applied:
//   "invalid database"  a header or length line that is not "*digits" /
//                       "$digits" CR LF, part data not followed by CR LF, an
//                       unknown command name or a wrong number of parts;
//   "unexpected EOF"    the input ends inside a line or inside part data;
//   "EOF"               the input ends right after a complete line of an
//                       unfinished command;
//   a kParse error      "set .. ex N" whose N is not a decimal integer;
//   a kIO error         a failed read.
// A torn last command is reported, never skipped: the caller decides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vl {

// One replayed command. The callback may move the strings out.
struct ReplayCommand {
  enum class Kind { kSet, kDel, kFlush };
  Kind kind = Kind::kSet;
  std::string key;
  std::string value;
  bool hasEx = false;   // "set key value ex exSeconds"
  int64_t exSeconds = 0;
};

// A source of the bytes to replay, read front to back.
class ReplaySource {
 public:
  virtual ~ReplaySource() = default;
  // The next chunk of input; an empty view at the end. The view stays valid
  // until the next call.
  virtual Result<std::string_view> Next() = 0;
};

// The whole input is one buffer (no copy). The buffer must outlive the source.
class BufferSource : public ReplaySource {
 public:
  explicit BufferSource(std::string_view data) : data_(data) {}
  Result<std::string_view> Next() override;

 private:
  std::string_view data_;
  bool done_ = false;
};

// Reads an open file descriptor from its current position in chunks of
// `chunkSize` bytes. Does not own the descriptor.
class FdSource : public ReplaySource {
 public:
  explicit FdSource(int fd, size_t chunkSize = 256 * 1024) : fd_(fd), buf_(chunkSize) {}
  Result<std::string_view> Next() override;

 private:
  int fd_;
  std::vector<char> buf_;
};

using ReplayCallback = std::function<Status(ReplayCommand&)>;

// Replays every command of `src`, calling `onCommand` for each in order; an
// error from the callback stops the replay and is returned. Answers the
// number of bytes consumed (the end of the last command) on success. On
// failure `failedAt`, when given, receives the byte offset at which the
// command that could not be replayed begins (the end of the last good one).
Result<int64_t> ReplayCommands(ReplaySource& src, const ReplayCallback& onCommand, int64_t* failedAt = nullptr);

}  // namespace vl
