#include "server/assets.h"

// Laid out by the generated assembler file.
extern "C" const vl::assets::EmbeddedFile vl_embedded_files[];

namespace vl::assets {

const EmbeddedFile* Files() { return vl_embedded_files; }

std::optional<std::string_view> Find(std::string_view path) {
  for (const EmbeddedFile* f = vl_embedded_files; f->path != nullptr; ++f) {
    if (path == f->path) return std::string_view(f->data, f->size);
  }
  return std::nullopt;
}

}  // namespace vl::assets
