// The HTTP/HTTPS server behind the web application: our own request and
// response types and a listener that runs one handler for every request.
// This is the only server-side file that knows the HTTP library.
//
// Threading: every request runs on a worker of a pool that grows with the
// number of open connections (up to ServerOptions::maxWorkers), so long-lived
// streams never starve page requests. Handlers run concurrently and must
// guard whatever they share.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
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

  // First value of a header field ("" when absent).
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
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

// Writes a streamed body: used from the producer given to Response::Stream.
// Not thread-safe: the producer's thread alone writes.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Queues bytes for the client. False once the client has gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends what was queued now. False once the client has gone.
  virtual bool Flush() = 0;
  // True once a write failed: the client closed the connection or stopped
  // reading for longer than the write time-out.
  virtual bool ClientGone() const = 0;
};

// The answer a handler builds. The status and header fields are committed
// by the first WriteHeader (or Write, Error, Redirect); changes to them after
// that are ignored, as on the wire.
class Response {
 public:
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string_view name, std::string value);
  void DelHeader(std::string_view name);
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;

  // Commits the status and header; later calls do nothing.
  void WriteHeader(int status);
  // Appends to the body, committing status 200 first if nothing was committed.
  void Write(std::string_view data);

  // Makes the body a stream: once the handler has returned, the status and
  // header are sent and `producer` runs on the same worker, writing and
  // flushing pieces until it returns. Commits status 200 if nothing was
  // committed. The producer must return when the server stops (see the
  // event server) or when the client has gone.
  void Stream(std::function<void(StreamWriter&)> producer);
  // Whether this response can send a body piecewise.
  bool CanStream() const { return canStream_; }
  void SetCanStream(bool on) { canStream_ = on; }

  int Status() const { return committed_ ? status_ : 200; }
  bool Committed() const { return committed_; }
  const HeaderList& Headers() const { return headers_; }
  const std::string& Body() const { return body_; }
  const std::function<void(StreamWriter&)>& Producer() const { return producer_; }

 private:
  bool committed_ = false;
  bool canStream_ = true;
  int status_ = 200;
  HeaderList headers_;
  std::string body_;
  std::function<void(StreamWriter&)> producer_;
};

using Handler = std::function<void(Response&, Request&)>;

// Answers `status` with a plain-text body of `text` and a newline.
void Error(Response& w, std::string_view text, int status);
// Answers `status` (a 3xx) with a Location header.
void Redirect(Response& w, const Request& r, std::string_view location, int status);
// The standard not-found answer: 404 "404 page not found".
void NotFound(Response& w, Request& r);

// Form text ("a=1&b=2") into `out`; the first error is returned and the
// remaining pairs are still parsed. Errors: an invalid %-escape, a ";".
Status ParseQuery(std::string_view text, Values& out);
// Percent-decoding for form text ("+" is a blank). Error on a bad escape.
Result<std::string> QueryUnescape(std::string_view text);

struct TLSFiles {
  bool enabled = false;  // HTTPS
  std::string certPath;  // PEM chain
  std::string keyPath;   // PEM private key
};

struct ServerOptions {
  size_t minWorkers = 8;
  size_t maxWorkers = 1024;
  size_t maxBodyBytes = 1 << 20;                    // larger bodies: 413
  std::chrono::seconds readTimeout{10};             // per read of a request
  std::chrono::seconds writeTimeout{10};            // per write of an answer
  std::chrono::seconds keepAliveTimeout{5};         // idle connection
  size_t keepAliveMaxCount = 1000;                  // requests per connection
};

class ServerImpl;

// One listener with one handler.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();  // stops and joins the workers
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on hostPort ("host:port"; an empty host listens on
  // every interface; port 0 picks a free one), with TLS when `tls` names
  // files. Errors: a malformed address, a listen failure, unreadable or
  // mismatched certificate and key.
  Status Listen(const std::string& hostPort, const TLSFiles& tls = {});
  // The bound port after Listen.
  int Port() const;
  // Accepts connections until Stop; answers an error when the listener fails.
  Status Serve();
  // Closes the listener and waits for the workers (callers end their
  // streams first). Safe from any thread, more than once.
  void Stop();
  // Connections accepted and not yet finished, and the pool's thread count.
  size_t Workers() const;

 private:
  std::unique_ptr<ServerImpl> impl_;
};

// Listen and Serve in one: returns only with an error.
Status ListenAndServe(const std::string& hostPort, const TLSFiles& tls, Handler handler,
                      ServerOptions opts = {});

// Splits "host:port" as the listener does. Errors name the address.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view hostPort);

}  // namespace vl::http
