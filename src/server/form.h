// Form text ("a=1&b=2", as in a query string or a url-encoded body).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/http_request.h"

namespace vl::http {

// Form text into `out`; the first error is returned and the remaining pairs
// are still parsed. Errors: an invalid %-escape, a ";".
Status ParseQuery(std::string_view text, Values& out);
// Percent-decoding for form text ("+" is a blank). Error on a bad escape.
Result<std::string> QueryUnescape(std::string_view text);

}  // namespace vl::http
