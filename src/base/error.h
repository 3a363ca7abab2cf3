// Errors are values: every fallible operation answers std::expected<T, Error>.
// An Error carries a kind that callers may branch on and a text that is shown
// to people (logs, flash messages, standard error). Never branch on the text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vl {

enum class ErrorKind {
  kGeneric,
  kNotFound,         // an absent key or object ("not found")
  kInvalidArgument,  // bad input from a caller or a user
  kParse,            // text that does not parse (numbers, JSON, truth values)
  kIO,               // file system failures
  kCorruption,       // damaged data file
  kNetwork,          // connection failures, time-outs
  kAuth,             // refused credentials
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  bool IsNotFound() const { return kind_ == ErrorKind::kNotFound; }

  // The store's "not found".
  static Error NotFound() { return Error("not found", ErrorKind::kNotFound); }
  // Maps errno to an IO error whose text is "<context>: <strerror>".
  static Error FromErrno(int err, std::string_view context);

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kGeneric;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace vl
