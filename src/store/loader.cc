#include "store/loader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/strings.h"
#include "store/format.h"

namespace vl {

Result<std::string_view> BufferSource::Next() {
  if (done_) return std::string_view();
  done_ = true;
  return data_;
}

Result<std::string_view> FdSource::Next() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n >= 0) return std::string_view(buf_.data(), static_cast<size_t>(n));
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read"));
  }
}

namespace {

Error InvalidDatabase() { return Error("invalid database", ErrorKind::kCorruption); }
Error UnexpectedEof() { return Error("unexpected EOF", ErrorKind::kCorruption); }
Error Eof() { return Error("EOF", ErrorKind::kCorruption); }

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Walks the input window by window and counts the bytes consumed.
class CommandReader {
 public:
  explicit CommandReader(ReplaySource& src) : src_(src) {}

  int64_t Consumed() const { return consumed_; }

  // Reads one "<lead>digits" CR LF line and answers the number. When the
  // input ends before the line's first byte, `*ended` is set and no error is
  // returned, so the caller can tell a clean end (or "EOF") from a torn line.
  // A byte that cannot continue a valid line is "invalid database" at once.
  Result<uint64_t> NumberLine(char lead, bool* ended) {
    *ended = false;
    enum { kLead, kFirstDigit, kDigits, kLf } state = kLead;
    uint64_t n = 0;
    int digits = 0;
    for (;;) {
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) {
        if (state == kLead) {
          *ended = true;
          return 0;
        }
        return Fail(UnexpectedEof());
      }
      char c = *p_;
      advance(1);
      switch (state) {
        case kLead:
          if (c != lead) return Fail(InvalidDatabase());
          state = kFirstDigit;
          break;
        case kFirstDigit:
        case kDigits:
          if (c >= '0' && c <= '9') {
            if (++digits > storefmt::kMaxDigits) return Fail(InvalidDatabase());
            n = n * 10 + static_cast<uint64_t>(c - '0');
            state = kDigits;
          } else if (c == '\r' && state == kDigits) {
            state = kLf;
          } else {
            return Fail(InvalidDatabase());
          }
          break;
        case kLf:
          if (c != '\n') return Fail(InvalidDatabase());
          return n;
      }
    }
  }

  // Reads `len` bytes of part data and the CR LF after them into `out`
  // (discarded when null). The input ending before the first byte is "EOF",
  // later "unexpected EOF".
  Status PartData(uint64_t len, std::string* out) {
    if (out != nullptr) out->clear();
    bool readAny = false;
    uint64_t need = len;
    while (need > 0) {
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(readAny ? UnexpectedEof() : Eof());
      size_t take = static_cast<size_t>(std::min<uint64_t>(need, static_cast<uint64_t>(end_ - p_)));
      if (out != nullptr) out->append(p_, take);
      advance(take);
      need -= take;
      readAny = true;
    }
    for (char want : {'\r', '\n'}) {
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(readAny ? UnexpectedEof() : Eof());
      if (*p_ != want) return Fail(InvalidDatabase());
      advance(1);
      readAny = true;
    }
    return Ok();
  }

 private:
  // Makes at least one byte available; false at the end of the input.
  Result<bool> fill() {
    while (p_ == end_) {
      if (eof_) return false;
      auto chunk = src_.Next();
      if (!chunk) return Fail(chunk.error());
      if (chunk->empty()) {
        eof_ = true;
        return false;
      }
      p_ = chunk->data();
      end_ = p_ + chunk->size();
    }
    return true;
  }

  void advance(size_t n) {
    p_ += n;
    consumed_ += static_cast<int64_t>(n);
  }

  ReplaySource& src_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool eof_ = false;
  int64_t consumed_ = 0;
};

// The commands the store knows have at most five parts; any further parts
// of a (necessarily invalid) command are read and dropped.
constexpr size_t kMaxKeptParts = 5;

// Turns the parts of one command into a ReplayCommand.
Status Interpret(std::array<std::string, kMaxKeptParts>& parts, uint64_t count, ReplayCommand& cmd) {
  if (count == 0) return Fail(InvalidDatabase());
  const std::string& name = parts[0];
  if (HasPrefixFold(name, storefmt::kSet)) {
    if (count != 3 && !(count == 5 && EqualFold(parts[3], storefmt::kEx))) return Fail(InvalidDatabase());
    cmd.kind = ReplayCommand::Kind::kSet;
    cmd.hasEx = count == 5;
    cmd.exSeconds = 0;
    if (cmd.hasEx) {
      auto secs = ParseInt(parts[4]);
      if (!secs) return Fail(secs.error());
      cmd.exSeconds = *secs;
    }
    cmd.key = std::move(parts[1]);
    cmd.value = std::move(parts[2]);
    return Ok();
  }
  if (HasPrefixFold(name, storefmt::kDel)) {
    if (count != 2) return Fail(InvalidDatabase());
    cmd.kind = ReplayCommand::Kind::kDel;
    cmd.key = std::move(parts[1]);
    return Ok();
  }
  if (EqualFold(name, storefmt::kFlushDb) && count == 1) {
    cmd.kind = ReplayCommand::Kind::kFlush;
    return Ok();
  }
  return Fail(InvalidDatabase());
}

}  // namespace

Result<int64_t> ReplayCommands(ReplaySource& src, const ReplayCallback& onCommand, int64_t* failedAt) {
  CommandReader rd(src);
  std::array<std::string, kMaxKeptParts> parts;
  ReplayCommand cmd;
  int64_t start = 0;
  auto fail = [&](const Error& e) -> Result<int64_t> {
    if (failedAt != nullptr) *failedAt = start;
    return Fail(e);
  };
  for (;;) {
    start = rd.Consumed();
    bool ended = false;
    auto count = rd.NumberLine('*', &ended);
    if (!count) return fail(count.error());
    if (ended) return rd.Consumed();
    for (uint64_t i = 0; i < *count; ++i) {
      auto len = rd.NumberLine('$', &ended);
      if (!len) return fail(len.error());
      if (ended) return fail(Eof());
      auto st = rd.PartData(*len, i < kMaxKeptParts ? &parts[i] : nullptr);
      if (!st) return fail(st.error());
    }
    auto st = Interpret(parts, *count, cmd);
    if (!st) return fail(st.error());
    st = onCommand(cmd);
    if (!st) return fail(st.error());
  }
}

}  // namespace vl
