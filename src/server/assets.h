// Files compiled into the program: the views folder (templates and static
// files), looked up by their path relative to it ("templates/x.tpl.html",
// "static/css/app.css").
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vl::assets {

struct EmbeddedFile {
  const char* path;
  const char* data;
  size_t size;
};

// Terminated by an entry whose path is null.
extern const EmbeddedFile kFiles[];

std::optional<std::string_view> Find(std::string_view path);

}  // namespace vl::assets
