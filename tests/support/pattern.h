// Regular expressions for tests. std::regex costs every file that uses it
// seconds of compile time; behind this class it is compiled once, in
// pattern.cc. ECMAScript syntax, as std::regex's default.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vl::testing {

class Pattern {
 public:
  // Throws std::regex_error for a malformed pattern (a test failure).
  explicit Pattern(const std::string& pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Whether the pattern matches the whole of `text`.
  bool FullMatch(const std::string& text) const;
  // The groups of a whole-text match (index 0: the text itself); nullopt
  // when it does not match.
  std::optional<std::vector<std::string>> FullMatchGroups(const std::string& text) const;
  // The groups of the first match anywhere in `text` (index 0: the match).
  std::optional<std::vector<std::string>> Search(const std::string& text) const;

 private:
  struct Compiled;
  std::unique_ptr<const Compiled> compiled_;
};

// One-off forms of the above.
bool FullMatch(const std::string& text, const std::string& pattern);
std::optional<std::vector<std::string>> Search(const std::string& text, const std::string& pattern);

}  // namespace vl::testing
