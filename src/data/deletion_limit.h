// The deletion limit: the most objects of one kind (users, or groups) that
// one sync run may delete, as a count ("250") or as a percentage of the
// cached objects of that kind ("10%"). Off unless set. A run that would
// delete more of either kind deletes nothing (sync/engine.h).
//
// It is a setting of the application configuration ("deletionLimit", a
// JSON text) and of the command line ("-deletion-limit"). While it is off
// the member is left out of the configuration file, so the file stays as it
// was before the setting existed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl {

class DeletionLimit {
 public:
  DeletionLimit() = default;

  // "" (or "off") is off; "N" a count, "N%" a percentage (0..100), N a
  // decimal integer without sign. Anything else is a kInvalidArgument error
  // that names the accepted forms.
  static Result<DeletionLimit> Parse(std::string_view text);

  bool On() const { return on_; }
  // Whether deleting `deletions` objects of a kind with `cached` cached
  // objects stays within the limit. Always true while off. Deleting exactly
  // the limit is allowed.
  bool Allows(int64_t deletions, int64_t cached) const;
  // The limit as written ("250", "10%"); "" while off.
  std::string Text() const;

  // Field protocol (base/fields.h): a JSON text, left out while off. A
  // value that does not parse turns the limit off and is kept in
  // ReadError() for the configuration loader to report.
  std::string JsonText() const;
  void ReadJson(std::string_view json);
  bool OmitFromJson() const { return !on_ && readError_.empty(); }
  const std::string& ReadError() const { return readError_; }

  bool operator==(const DeletionLimit&) const = default;

 private:
  bool on_ = false;
  bool percent_ = false;
  int64_t value_ = 0;
  std::string readError_;
};

}  // namespace vl
