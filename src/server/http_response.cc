/*
 * Builds a handler's answer in memory. Header edits go to a list until the first WriteHeader
 * commits the status. After that, SetHeader, AddHeader and DelHeader do nothing. Write and Stream
 * commit 200 when nothing was committed yet, and Error and Redirect are built on these calls.
 */
#include "server/http_response.h"

#include "base/strings.h"
#include "server/html.h"

namespace vl::http {

void Response::SetHeader(std::string_view name, std::string value) {
  if (committed_) return;
  // Removes every field of that name, in any case, so exactly one remains, unlike AddHeader.
  DelHeader(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::AddHeader(std::string_view name, std::string value) {
  if (committed_) return;
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::DelHeader(std::string_view name) {
  if (committed_) return;
  std::erase_if(headers_, [&](const auto& h) { return EqualFold(h.first, name); });
}

void Response::WriteHeader(int status) {
  if (committed_) return;
  committed_ = true;
  status_ = status;
}

void Response::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void Response::Stream(Producer producer, std::optional<uint64_t> length) {
  WriteHeader(200);
  producer_ = std::move(producer);
  streamLength_ = length;
}

void Response::Reset() {
  // The streaming ability is kept across the reset because it belongs to the connection, not to
  // the answer.
  const bool canStream = canStream_;
  *this = Response();
  canStream_ = canStream;
}

void Error(Response& w, std::string_view text, int status) {
  // The headers are set before WriteHeader because they would be ignored after it. On an already
  // committed answer, the old status and headers stay and only the text is appended.
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void Redirect(Response& w, const Request& r, std::string_view location, int status) {
  w.SetHeader("Location", std::string(location));
  // HEAD gets the Content-Type but, by the check below, no body.
  const bool withBody = r.Method == "GET" || r.Method == "HEAD";
  if (withBody) w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // A short hint for clients that do not follow redirects.
  if (withBody && r.Method == "GET") w.Write("<a href=\"" + EscapeHTML(location) + "\">See Other</a>.\n\n");
}

void NotFound(Response& w, Request&) { Error(w, "404 page not found", 404); }

}  // namespace vl::http
