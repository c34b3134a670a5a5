#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace orra::base {

// An immutable error value; a default-constructed Error means success.
// Identity, not text, decides equality: a sentinel is one Error instance
// shared by everyone, and Is() walks the wrap chain looking for it.
class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // An error whose text is `text` and that keeps `cause` for Is() (Go's %w).
  static Error Wrap(const Error& cause, std::string text);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full text; empty for success.
  const std::string& Text() const;
  // The wrapped cause, or success when there is none.
  Error Cause() const;
  // True when this error, or any error it wraps, is `target` itself.
  bool Is(const Error& target) const;

  // Same identity (not same text).
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// `return base::Fail(err);` from a function returning Result<T>.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

// A new error from a format (fmt syntax); arguments print in their default form (Go's %v).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// A formatted error that keeps `cause` (Go's %w); `cause` usually also appears among the arguments.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// An error for a failed system call: "<what>: <strerror(errnum)>".
Error ErrnoError(std::string_view what, int errnum);

}  // namespace orra::base

// Errors print as their text; success prints as "<nil>" like Go.
template <>
struct fmt::formatter<orra::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orra::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? std::string_view("<nil>") : e.Text(),
                                                    ctx);
  }
};
