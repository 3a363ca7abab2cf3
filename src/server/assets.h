// Files compiled into the program: the views folder (templates and our own
// static files) and the npm browser files, looked up by their path in the
// embedded set ("templates/x.tpl.html", "static/css/global.css"). The table
// is generated at build time (cmake/embed.cmake).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vl::assets {

struct EmbeddedFile {
  const char* path;
  const char* data;  // followed by a NUL byte
  size_t size;
};

// Every embedded file; terminated by an entry whose path is null.
const EmbeddedFile* Files();

std::optional<std::string_view> Find(std::string_view path);

}  // namespace vl::assets
