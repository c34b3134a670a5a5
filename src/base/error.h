#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace orra::base {

// An immutable error value; a default-constructed Error means success.
// Identity, not text, decides equality: a sentinel is one Error instance
// shared by everyone, and Is() walks the wrap chain looking for it.
// There is deliberately no operator bool: say ok() or failed().
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // A new error that carries an integer code (an OS status, an errno).
  static Error WithCode(int code, std::string text);
  // An error whose text is `text` and that keeps `cause` for Is() and Code() (a %w wrap).
  static Error Wrap(const Error& cause, std::string text);

  bool ok() const { return node_ == nullptr; }
  bool failed() const { return node_ != nullptr; }

  // The full text; empty for success.
  const std::string& Text() const;
  // The wrapped cause, or success when there is none.
  Error Cause() const;
  // True when this error, or any error it wraps, is `target` itself.
  bool Is(const Error& target) const;
  // The code of this error or of the nearest wrapped error that has one.
  std::optional<int> Code() const;

  // Says that a failure is deliberately not acted on (a close on a path that is already failing).
  void IgnoreError() const {}

  // Same identity (not same text).
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::optional<int> code;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the error that prevented it. Must be looked at.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result(tl::expected<T, Error> other) : tl::expected<T, Error>(std::move(other)) {}
};

// `return base::Fail(err);` from a function returning Result<T>.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

// A new error from a format (fmt syntax); arguments print in their default form (a %v).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// A formatted error that keeps `cause` (a %w wrap); `cause` usually is among the arguments too.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// An error for a failed system call: "<what>: <strerror(errnum)>", with errnum as its code.
Error ErrnoError(std::string_view what, int errnum);

namespace internal {

// What the propagation macros return: converts to an Error or to any Result<T>.
struct Propagated {
  Error error;
  operator Error() && { return std::move(error); }
  template <typename T>
  operator Result<T>() && {
    return Fail(std::move(error));
  }
};

inline Error ErrorOf(const Error& e) { return e; }
template <typename T>
Error ErrorOf(const tl::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}

inline Error WrapIf(Error e) { return e; }
// The wrap text's last placeholder receives the error itself; any earlier ones, `args`.
template <typename... Args>
Error WrapIf(Error e, fmt::format_string<const Args&..., const Error&> text, const Args&... args) {
  const Error& cause = e;
  return Error::Wrap(cause, fmt::format(text, args..., cause));
}

}  // namespace internal
}  // namespace orra::base

// Errors print as their text; success prints as "<nil>", so a log shows no error was given.
template <>
struct fmt::formatter<orra::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orra::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? std::string_view("<nil>") : e.Text(),
                                                    ctx);
  }
};

#define ORRA_ERROR_CONCAT_INNER(a, b) a##b
#define ORRA_ERROR_CONCAT(a, b) ORRA_ERROR_CONCAT_INNER(a, b)

// Returns the error of `expr` (an Error or a Result) when it failed, optionally wrapped; the
// error fills the last placeholder: ORRA_RETURN_IF_ERROR(Open(path), "open {}: {}", path);
#define ORRA_RETURN_IF_ERROR(expr, ...)                                                       \
  do {                                                                                        \
    if (::orra::base::Error orra_error_ = ::orra::base::internal::ErrorOf(expr);              \
        orra_error_.failed()) {                                                               \
      return ::orra::base::internal::Propagated{                                              \
          ::orra::base::internal::WrapIf(std::move(orra_error_) __VA_OPT__(, ) __VA_ARGS__)}; \
    }                                                                                         \
  } while (false)

// Declares or assigns `lhs` from the value of the Result `expr`, or returns its error,
// optionally wrapped as above: ORRA_ASSIGN_OR_RETURN(auto key, ReadKey(), "read key: {}");
#define ORRA_ASSIGN_OR_RETURN(lhs, expr, ...)                                \
  ORRA_ASSIGN_OR_RETURN_IMPL(ORRA_ERROR_CONCAT(orra_result_, __LINE__), lhs, \
                             expr __VA_OPT__(, ) __VA_ARGS__)
#define ORRA_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ...)                                     \
  auto tmp = (expr);                                                                        \
  if (!tmp.has_value()) {                                                                   \
    return ::orra::base::internal::Propagated{                                              \
        ::orra::base::internal::WrapIf(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)}; \
  }                                                                                         \
  lhs = std::move(*tmp)
