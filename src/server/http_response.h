// The answer a handler builds, the writer of streamed bodies, and the
// handler type itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_request.h"

namespace vl::http {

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

using Producer = std::function<void(StreamWriter&)>;

// The status and header fields are committed by the first WriteHeader (or
// Write, Error, Redirect); changes to them after that are ignored, as on the
// wire. Not thread-safe: it belongs to the worker serving the request.
class Response {
 public:
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string_view name, std::string value);
  void DelHeader(std::string_view name);
  std::string Header(std::string_view name) const { return FirstHeader(headers_, name); }
  std::vector<std::string> HeaderValues(std::string_view name) const { return AllHeaders(headers_, name); }

  // Commits the status and header; later calls do nothing.
  void WriteHeader(int status);
  // Appends to the body, committing status 200 first if nothing was committed.
  void Write(std::string_view data);

  // Makes the body a stream: once the handler has returned, the status and
  // header are sent and `producer` runs on the same worker, writing and
  // flushing pieces until it returns. Commits status 200 if nothing was
  // committed. The producer must return when the server stops (see the
  // event server) or when the client has gone. With `length` the body is
  // sent with that Content-Length (the producer must write exactly that
  // many bytes), else chunked. The producer is destroyed once the answer
  // has ended, whether it ran or not (the client may have gone first).
  void Stream(Producer producer, std::optional<uint64_t> length = std::nullopt);
  // Whether this response can send a body piecewise.
  bool CanStream() const { return canStream_; }
  void SetCanStream(bool on) { canStream_ = on; }

  // Forgets everything written so far (for the 500 answer that replaces
  // a handler's half-built one).
  void Reset();

  int Status() const { return committed_ ? status_ : 200; }
  bool Committed() const { return committed_; }
  const HeaderList& Headers() const { return headers_; }
  const std::string& Body() const { return body_; }
  const Producer& StreamProducer() const { return producer_; }
  std::optional<uint64_t> StreamLength() const { return streamLength_; }

 private:
  bool committed_ = false;
  bool canStream_ = true;
  int status_ = 200;
  HeaderList headers_;
  std::string body_;
  Producer producer_;
  std::optional<uint64_t> streamLength_;
};

using Handler = std::function<void(Response&, Request&)>;

// The standard error reply: `status` with a plain-text body of `text` and a
// newline.
void Error(Response& w, std::string_view text, int status);
// Answers `status` (a 3xx) with a Location header.
void Redirect(Response& w, const Request& r, std::string_view location, int status);
// The standard not-found answer: 404 "404 page not found".
void NotFound(Response& w, Request& r);

}  // namespace vl::http
