// The HTTP client of the cloud service client, over libcurl.
//
// Two kinds of exchange:
//  - DoHttpFormPost: the token request. A fresh handle per call with a total
//    time-out (5 s by default) for connect, request, headers and body.
//  - DoHttpRequest: resource requests. No overall deadline, but a connect
//    time-out (10 s) and a stall time-out (the transfer is abandoned after
//    60 s without a byte), so a hung cloud cannot hang a sync forever.
//    Each thread keeps one handle, and with it its open connections
//    (HTTP keep-alive), so parallel sync batches do not pay a TCP and TLS
//    handshake per request. TLS sessions and DNS answers are shared by all
//    handles of the process.
//
// Both verify certificates (against the system store, or the CA file of the
// settings), follow redirects as a browser would (at most 10, http and https
// only, credentials never sent to another host) and speak HTTP/1.1, so the
// status line always carries the server's reason phrase. The only request
// headers are those given (plus Host and Content-Length); curl's own Accept
// and Expect headers are suppressed.
//
// Thread-safe: any thread may call either function at any time.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl {

struct HttpClientSettings {
  std::string CAFile;  // PEM bundle of trusted CAs; "" = the system store
  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::seconds StallTimeout{60};       // resource requests: no byte for this long
  std::chrono::milliseconds FormPostTimeout{5000};  // the whole token exchange
};

struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // the status line after the version: "404 Not Found"
  std::string Body;
  // The answer's header fields, names in lower case (the last of a
  // repeated name wins).
  std::map<std::string, std::string> Headers;
  // Set when the answer's head came but its body could not be read whole
  // (connection closed early, stalled); Body then holds what arrived.
  std::optional<Error> BodyError;
};

// Header name -> value.
using HttpHeaders = std::map<std::string, std::string>;

// Why an exchange got no answer, for messages to people: the host name did
// not resolve, nothing listened on the port, no answer in time, or the TLS
// handshake (certificate checks included) failed.
enum class TransportFailure { kNone, kHostNotFound, kConnectionRefused, kTimedOut, kTLS, kOther };

// POSTs `form` URL-encoded, keys in ascending order, with the content type
// "application/x-www-form-urlencoded". Transport errors (kNetwork) read
// `Post "<url>": <cause>`; `failure` (when given) receives their cause, and
// kNone when an answer came.
Result<HttpResponse> DoHttpFormPost(const std::string& url, const std::map<std::string, std::string>& form,
                                    const HttpClientSettings& settings, TransportFailure* failure = nullptr);

// One exchange: `method` on `url` with `body` (none: no body) and exactly
// `headers`. An error (kNetwork, `<Method> "<url>": <cause>`) when no answer
// head came; an answer whose body broke off carries BodyError instead.
Result<HttpResponse> DoHttpRequest(std::string_view method, const std::string& url,
                                   std::optional<std::string_view> body, const HttpHeaders& headers,
                                   const HttpClientSettings& settings);

// For the calling thread, while it lives: every exchange (the token
// request included) must end within `limit` in all, so a probe of a hung
// cloud gives up soon. Scopes nest; the innermost wins.
class HttpTimeLimit {
 public:
  explicit HttpTimeLimit(std::chrono::milliseconds limit);
  ~HttpTimeLimit();
  HttpTimeLimit(const HttpTimeLimit&) = delete;
  HttpTimeLimit& operator=(const HttpTimeLimit&) = delete;

 private:
  std::optional<std::chrono::milliseconds> outer_;
};

// "a=1&b=x%20y": keys in map order, values percent-encoded (RFC 3986
// unreserved characters kept, blank as "+" like HTML forms).
std::string EncodeForm(const std::map<std::string, std::string>& form);

}  // namespace vl
