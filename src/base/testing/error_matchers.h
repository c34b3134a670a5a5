#pragma once

// GoogleMock matchers for base::Error and base::Result<T>, so a failing test says what it got:
//   EXPECT_THAT(Open(path), IsOk());
//   EXPECT_THAT(Lookup("bob"), IsError(ErrUserNotFound()));
//   EXPECT_THAT(Parse("x"), HasErrorText("invalid number \"x\""));

#include <gmock/gmock.h>

#include <ostream>
#include <string>

#include "base/error.h"

namespace orra::base {

// How GoogleTest prints an Error or a Result in a failure message.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << (e.ok() ? std::string("success") : "error \"" + e.Text() + "\"");
}
template <typename T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r.has_value()) {
    *os << "a value";
  } else {
    PrintTo(r.error(), os);
  }
}

}  // namespace orra::base

namespace orra::base::testing {

MATCHER(IsOk, negation ? "fails" : "succeeds") {
  const Error e = internal::ErrorOf(arg);
  if (e.failed()) *result_listener << "failed with \"" << e.Text() << "\"";
  return e.ok();
}

MATCHER_P(IsError, sentinel,
          std::string(negation ? "does not fail with" : "fails with") + " an error that wraps \"" +
              Error(sentinel).Text() + "\"") {
  const Error e = internal::ErrorOf(arg);
  if (e.ok()) {
    *result_listener << "succeeded";
  } else {
    *result_listener << "failed with \"" << e.Text() << "\"";
  }
  return e.Is(sentinel);
}

MATCHER_P(HasErrorText, text,
          std::string(negation ? "does not fail with" : "fails with") + " the text \"" +
              std::string(text) + "\"") {
  const Error e = internal::ErrorOf(arg);
  if (e.ok()) {
    *result_listener << "succeeded";
  } else {
    *result_listener << "failed with \"" << e.Text() << "\"";
  }
  return e.failed() && e.Text() == std::string(text);
}

}  // namespace orra::base::testing
