/*
 * Strips an optional "/static/" prefix from the request path, looks the rest up among embedded
 * "static" assets, and answers 500 when absent.
 */
#include "server/static_files.h"

#include "server/assets.h"
#include "server/responses.h"

namespace vl {

void handleStatic(http::Response& w, http::Request& r) {
  std::string_view name = r.Path;
  if (name.starts_with("/static/")) name.remove_prefix(8);
  auto bytes = assets::Find("static/" + std::string(name));
  if (!bytes) {
    http::Error(w, "open " + std::string(name) + ": file does not exist", 500);
    return;
  }
  WriteStatic(w, name, *bytes);
}

}  // namespace vl
