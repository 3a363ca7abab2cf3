// The request a handler sees: method, decoded path, raw query, body and
// header fields, with the form (query string and url-encoded body) parsed on
// first use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vl::http {

// Header fields in arrival order; names compare without regard to case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Form values by name, each name's values in arrival order.
using Values = std::map<std::string, std::vector<std::string>>;

// First value of a header field in `list` ("" when absent), and all values.
std::string FirstHeader(const HeaderList& list, std::string_view name);
std::vector<std::string> AllHeaders(const HeaderList& list, std::string_view name);

// Not thread-safe: one request belongs to the one worker that serves it.
class Request {
 public:
  std::string Method;    // as sent ("GET", "POST", ...)
  std::string Path;      // decoded path without the query
  std::string RawQuery;  // the text after "?", still encoded
  std::string Body;
  HeaderList Headers;
  std::string RemoteAddr;
  bool TLS = false;
  // Path parameters captured by the router (":name" segments).
  std::map<std::string, std::string> PathParams;
  // The pattern of the route that matched, for log lines ("" before routing).
  std::string RoutePattern;

  // First value of a header field ("" when absent).
  std::string Header(std::string_view name) const { return FirstHeader(Headers, name); }
  std::vector<std::string> HeaderValues(std::string_view name) const { return AllHeaders(Headers, name); }
  std::string PathParam(std::string_view name) const;

  // Parses the query string and, for POST/PUT/PATCH with the content type
  // "application/x-www-form-urlencoded", the body. Runs once; later calls
  // answer the first result. On a malformed form the values that did parse
  // are kept and the first error is returned (kParse).
  Status ParseForm();
  // First value of a form field, body values before query values; parses
  // the form on first use, ignoring errors.
  std::string FormValue(std::string_view name);
  // Body values only.
  std::string PostFormValue(std::string_view name);
  const Values& Form();

 private:
  std::optional<Status> formStatus_;
  Values form_;      // body values first, then query values
  Values postForm_;  // body values only
};

}  // namespace vl::http
