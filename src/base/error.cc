/*
 * Builds an Error from an errno value, with an optional context prefix.
 */
#include "base/error.h"

#include <cstring>

namespace vl {

Error Error::FromErrno(int err, std::string_view context) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  // ENOENT becomes kNotFound; any other errno becomes kIO.
  return Error(std::move(text), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO);
}

}  // namespace vl
