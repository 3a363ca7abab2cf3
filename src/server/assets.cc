#include "server/assets.h"

namespace vl::assets {

std::optional<std::string_view> Find(std::string_view path) {
  for (const EmbeddedFile* f = kFiles; f->path != nullptr; ++f) {
    if (path == f->path) return std::string_view(f->data, f->size);
  }
  return std::nullopt;
}

}  // namespace vl::assets
