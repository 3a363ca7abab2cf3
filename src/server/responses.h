// Answers the handlers repeat: JSON, file downloads, embedded static files.
// The standard plain-text error reply is http::Error (http_response.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "codec/json.h"
#include "server/http_request.h"
#include "server/http_response.h"

namespace vl {

// 200 (or `status`) with "application/json" and `body` as it is.
void WriteJSON(http::Response& w, std::string_view body, int status = 200);
// A record in its JSON form (codec/json.h).
template <class T>
void WriteJSONValue(http::Response& w, const T& value, int status = 200) {
  WriteJSON(w, json::Encode(value), status);
}

// The content type of a static file by the text after the name's last "."
// (a name without a dot is its own extension); "text/plain" when unknown.
std::string_view StaticContentType(std::string_view name);
// 200 with the bytes and the content type of `name`; no caching headers.
void WriteStatic(http::Response& w, std::string_view name, std::string_view bytes);

struct Download {
  std::string path;         // the file to send
  std::string fileName;     // offered to the browser in Content-Disposition
  std::string contentType = "application/octet-stream";
  // A temporary file: removed once the answer is under way, whatever
  // becomes of it (finished, cut off, or the client gone before it began).
  bool removeAfter = false;
};

// Sends a file as an attachment: Content-Disposition, Last-Modified,
// Accept-Ranges; a conditional GET (If-Modified-Since) that is fresh gets
// 304; one "Range: bytes=" range gets 206 with Content-Range (416 when it
// lies beyond the end; an If-Range date that does not match, or several
// ranges, get the whole file). The body is read from the file while it is
// sent. Errors (nothing answered, the caller answers): the file cannot be
// opened or read; a temporary file is removed in that case too.
Status ServeDownload(http::Response& w, const http::Request& r, const Download& d);

}  // namespace vl
