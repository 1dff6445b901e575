// Error values and Result<T>, the one way failures travel in Postwick.
//
// An Error carries the exact text that a reply or log line must show, a kind
// that callers branch on (time-out, end of stream, ...), and, for SMTP, an
// optional reply code. Result<T> holds either a T or an Error; it mirrors the
// subset of std::expected that we use, so that the code reads the same, but
// builds with every compiler we use (clang 14 has no <expected>).
//
// No exception crosses a folder boundary: library exceptions are caught at the
// edge and turned into an Error.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace pw {

enum class ErrorKind {
  Other,
  Timeout,  // a deadline passed ("i/o timeout")
  Eof,      // the peer ended the stream ("EOF")
  Reset,    // the peer reset the connection ("connection reset by peer")
  Closed,   // the connection was closed locally ("use of closed network connection")
  Tls,      // the TLS layer failed (handshake, protocol)
  TooLong,  // a bounded read met more than its bound
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other, int code = 0)
      : text_(std::move(text)), kind_(kind), code_(code) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // SMTP reply code carried by the error, 0 when none.
  int code() const { return code_; }

  bool is(ErrorKind k) const { return kind_ == k; }
  bool isTimeout() const { return kind_ == ErrorKind::Timeout; }
  bool isEof() const { return kind_ == ErrorKind::Eof; }

  // Returns a copy whose text is `prefix` followed by this error's text.
  Error wrap(std::string_view prefix) const { return Error(std::string(prefix) + text_, kind_, code_); }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
};

// The failed side of a Result, as std::unexpected is for std::expected.
class Unexpected {
 public:
  explicit Unexpected(Error e) : error_(std::move(e)) {}
  Error& error() & { return error_; }
  Error&& error() && { return std::move(error_); }
  const Error& error() const& { return error_; }

 private:
  Error error_;
};

inline Unexpected fail(Error e) { return Unexpected(std::move(e)); }
inline Unexpected fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return Unexpected(Error(std::move(text), kind));
}
// fail("...{}...", args): a failure whose text is formatted with fmt.
template <typename... Args>
Unexpected failf(fmt::format_string<Args...> f, Args&&... args) {
  return Unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <typename U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(!std::is_same_v<std::remove_cvref_t<U>, Unexpected>)
          Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  Error& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const Error& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Unexpected u) : error_(std::move(u).error()), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  Error& error() & {
    assert(failed_);
    return error_;
  }
  const Error& error() const& {
    assert(failed_);
    return error_;
  }
  Error&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Error error_;
  bool failed_ = false;
};

// A Result that carries no value: success or an Error.
using Status = Result<void>;

}  // namespace pw

// "{}" of an Error prints its text, as %v does.
template <>
struct fmt::formatter<pw::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const pw::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
