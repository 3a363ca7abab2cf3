/*
 * Builds the answers handlers share: JSON bodies, embedded static files typed by extension, and
 * file downloads. ServeDownload opens the file, sets the disposition, range and date headers,
 * answers a fresh conditional GET with 304, then uses pickRange to choose one byte span from the
 * Range header and streams that span with pread in 64 KiB chunks. The stream callback holds a
 * shared pointer to the OpenFile, so the descriptor stays open until streaming ends, however it
 * ends.
 */
#include "server/responses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "base/time.h"
#include "server/cookies.h"

namespace vl {

void WriteJSON(http::Response& w, std::string_view body, int status) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// The extension is the text after the last dot: "app.min.js" gives "js", while "LICENSE" has no
// dot and is compared whole, matches nothing and gets "text/plain"; matching is case-sensitive, so
// "APP.JS" is also "text/plain".
std::string_view StaticContentType(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "application/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"ttf", "application/x-font-ttf"},
      {"otf", "application/x-font-opentype"},
      {"eot", "application/vnd.ms-fontobject"},
      {"woff", "application/font-woff"},
      {"woff2", "application/font-woff2"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "text/plain";
}

void WriteStatic(http::Response& w, std::string_view name, std::string_view bytes) {
  w.SetHeader("Content-Type", std::string(StaticContentType(name)));
  w.WriteHeader(200);
  w.Write(bytes);
}

namespace {

// An open file that is closed when the last answer holding it ends.
struct OpenFile {
  int fd = -1;
  // The descriptor is -1 when open failed, and then nothing is closed.
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<int64_t> parseHttpDate(const std::string& text) {
  std::tm tm{};
  // Only the fixed "Sun, 06 Nov 1994 08:49:37 GMT" layout is accepted and the whole text must be
  // consumed; an empty or differently shaped header gives nullopt and is ignored by the caller.
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, giving seconds since the epoch, the same unit as the file's
  // mtime.
  return static_cast<int64_t>(::timegm(&tm));
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Rejects empty text, a sign, trailing characters and values past uint64_t, so "12a" or "+5"
  // count as not understood.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

struct Span {
  uint64_t first = 0;
  uint64_t length = 0;
};

enum class RangeKind { kWhole, kPart, kUnsatisfiable };

// One "bytes=" range of a file of `size` bytes. Anything this does not
// understand is answered with the whole file, as RFC 9110 allows.
RangeKind pickRange(std::string_view header, uint64_t size, Span& span) {
  // The span starts as the whole file, so every kWhole return leaves it usable.
  span = {0, size};
  header = TrimSpace(header);
  if (!header.starts_with("bytes=")) return RangeKind::kWhole;
  std::string_view range = TrimSpace(header.substr(6));
  // Several ranges are not supported and fall back to the whole file.
  if (range.find(',') != std::string_view::npos) return RangeKind::kWhole;
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return RangeKind::kWhole;
  const std::string_view a = TrimSpace(range.substr(0, dash));
  const std::string_view b = TrimSpace(range.substr(dash + 1));
  // Suffix form: with size 1000, "bytes=-200" gives span {800, 200}, and "bytes=-5000" is clamped
  // to {0, 1000}; "bytes=-0" asks for nothing and is unsatisfiable.
  if (a.empty()) {  // the last n bytes
    auto n = parseNumber(b);
    if (!n) return RangeKind::kWhole;
    if (*n == 0) return RangeKind::kUnsatisfiable;
    const uint64_t len = std::min(*n, size);
    span = {size - len, len};
    return RangeKind::kPart;
  }
  auto first = parseNumber(a);
  if (!first) return RangeKind::kWhole;
  // A first byte at or past the end is 416; for an empty file every "n-" range lands here.
  if (*first >= size) return RangeKind::kUnsatisfiable;
  uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = parseNumber(b);
    // A last byte before the first is treated as a header not understood, not as unsatisfiable.
    if (!l || *l < *first) return RangeKind::kWhole;
    // With size 1000, "bytes=900-2000" clamps the last byte to 999, giving span {900, 100};
    // "bytes=0-99" gives {0, 100}.
    last = std::min(*l, size - 1);
  }
  span = {*first, last - *first + 1};
  return RangeKind::kPart;
}

// Quotes a file name for Content-Disposition, dropping what a header value
// cannot carry.
std::string dispositionName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Quotes, backslashes, control characters and DEL are dropped, so a"b.txt becomes
    // filename="ab.txt"; bytes of 0x80 and above are kept.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    out.push_back(c);
  }
  return "attachment; filename=\"" + out + "\"";
}

}  // namespace

Status ServeDownload(http::Response& w, const http::Request& r, const Download& d) {
  // Shared ownership lets the stream callback keep the descriptor open after this function
  // returns.
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(d.path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is saved before unlink, which could overwrite it.
  const int openErr = errno;
  // A temporary file goes at once: the open descriptor keeps its bytes for
  // this answer, and no path can leave it behind.
  if (d.removeAfter) ::unlink(d.path.c_str());
  // Returning before any header is written leaves the caller free to answer the error.
  if (file->fd < 0) return Fail(Error::FromErrno(openErr, "open " + d.path));
  struct stat st {};
  // On this failure the OpenFile destructor closes the descriptor when `file` goes out of scope.
  if (::fstat(file->fd, &st) != 0) return Fail(Error::FromErrno(errno, "stat " + d.path));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Only whole seconds are kept, matching the second resolution of HTTP dates compared below.
  const int64_t mtime = st.st_mtim.tv_sec;

  w.SetHeader("Content-Disposition", dispositionName(d.fileName));
  w.SetHeader("Accept-Ranges", "bytes");
  // Last-Modified is set before the freshness check, so a 304 carries it too.
  w.SetHeader("Last-Modified", HttpDate(Time::FromSystem(std::chrono::system_clock::from_time_t(mtime), true)));

  // Fresh means not modified after the client's date; the exact timestamp also counts as fresh.
  if (auto since = parseHttpDate(r.Header("If-Modified-Since")); since && mtime <= *since) {
    w.WriteHeader(304);
    return Ok();
  }

  Span span;
  RangeKind kind = RangeKind::kWhole;
  const std::string range = r.Header("Range");
  if (!range.empty()) {
    const std::string ifRange = r.Header("If-Range");
    const auto ifRangeDate = parseHttpDate(ifRange);
    // A Range is honoured only without If-Range or when If-Range is a date equal to mtime; an
    // entity-tag If-Range does not parse as a date, so the whole file is sent.
    if (ifRange.empty() || (ifRangeDate && *ifRangeDate == mtime)) kind = pickRange(range, size, span);
  }
  // Without a Range header pickRange never ran and span is still {0, 0}; this makes it the whole
  // file.
  if (kind != RangeKind::kPart) span = {0, size};
  if (kind == RangeKind::kUnsatisfiable) {
    w.SetHeader("Content-Range", Sprintf("bytes */%llu", static_cast<unsigned long long>(size)));
    http::Error(w, "416 requested range not satisfiable", 416);
    return Ok();
  }
  w.SetHeader("Content-Type", d.contentType);
  if (kind == RangeKind::kPart) {
    // The last byte is inclusive: span {900, 100} of 1000 bytes gives "bytes 900-999/1000".
    w.SetHeader("Content-Range",
                Sprintf("bytes %llu-%llu/%llu", static_cast<unsigned long long>(span.first),
                        static_cast<unsigned long long>(span.first + span.length - 1),
                        static_cast<unsigned long long>(size)));
    w.WriteHeader(206);
  } else {
    w.WriteHeader(200);
  }
  // A zero-length body, such as an empty file sent whole, gets no stream.
  if (span.length == 0) {
    w.Write("");
    return Ok();
  }
  w.Stream(
      [file, span](http::StreamWriter& out) {
        std::string buf(64 * 1024, '\0');
        uint64_t offset = span.first;
        uint64_t left = span.length;
        while (left > 0 && !out.ClientGone()) {
          const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
          // pread takes an explicit offset, so no shared file position has to be kept or moved.
          const ssize_t n = ::pread(file->fd, buf.data(), want, static_cast<off_t>(offset));
          if (n <= 0) return;  // the file shrank or failed: the answer is cut off
          // A failed write or flush ends the stream; the loop also stops once the client is gone.
          if (!out.Write(std::string_view(buf.data(), static_cast<size_t>(n))) || !out.Flush()) return;
          offset += static_cast<uint64_t>(n);
          left -= static_cast<uint64_t>(n);
        }
      },
      span.length);
  return Ok();
}

}  // namespace vl
