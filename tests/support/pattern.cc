/*
 * Keeps std::regex out of the header by holding the compiled expression in the privately defined
 * Compiled struct behind a unique_ptr. Each Pattern compiles its expression once in the
 * constructor and reuses it for every match. The free functions build a fresh Pattern on each
 * call.
 */
#include "support/pattern.h"

#include <regex>

namespace vl::testing {

namespace {

// Copies every group into a string, with unmatched groups as empty strings, because the smatch
// only refers into the searched text.
std::vector<std::string> groups(const std::smatch& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& g : m) out.push_back(g.str());
  return out;
}

}  // namespace

struct Pattern::Compiled {
  std::regex re;
};

Pattern::Pattern(const std::string& pattern) : compiled_(new Compiled{std::regex(pattern)}) {}
Pattern::~Pattern() = default;

bool Pattern::FullMatch(const std::string& text) const { return std::regex_match(text, compiled_->re); }

std::optional<std::vector<std::string>> Pattern::FullMatchGroups(const std::string& text) const {
  std::smatch m;
  if (!std::regex_match(text, m, compiled_->re)) return std::nullopt;
  return groups(m);
}

std::optional<std::vector<std::string>> Pattern::Search(const std::string& text) const {
  std::smatch m;
  if (!std::regex_search(text, m, compiled_->re)) return std::nullopt;
  return groups(m);
}

bool FullMatch(const std::string& text, const std::string& pattern) { return Pattern(pattern).FullMatch(text); }

std::optional<std::vector<std::string>> Search(const std::string& text, const std::string& pattern) {
  return Pattern(pattern).Search(text);
}

}  // namespace vl::testing
