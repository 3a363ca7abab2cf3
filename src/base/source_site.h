// Where a call was made: the file and line a log line or a timing record
// names.
#pragma once

#include <source_location>

namespace vl {

// Where a log call was made. std::source_location where the standard
// library offers it; clang before 15 with libstdc++ lacks the builtin it
// needs (the clang check build), and gets file and line from older builtins.
#if defined(__cpp_lib_source_location)
using SourceSite = std::source_location;
#else
class SourceSite {
 public:
  static constexpr SourceSite current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    SourceSite s;
    s.file_ = file;
    s.line_ = line;
    return s;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

}  // namespace vl
