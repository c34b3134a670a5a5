/*
 * Checks that errors compare by identity and not by text, that Is and Code see through every level
 * of wrapping, and that Errorf prints a cause without keeping it. Small helpers built on Half and
 * Check drive the propagation macros through success, early failure and wrapped failure. The
 * ErrSentinel instance is shared by every test.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/testing/error_matchers.h"

namespace orra::base {
namespace {

// The function-local static is built once, so every call returns the same node and Is can find it.
const Error& ErrSentinel() {
  static const Error err = Error::New("sentinel");
  return err;
}

TEST(ErrorTest, SuccessIsEmptyAndPrintsNil) {
  const Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok.failed());
  EXPECT_EQ(ok.Text(), "");
  EXPECT_TRUE(ok.Cause().ok());
  EXPECT_EQ(fmt::format("failed ({})", ok), "failed (<nil>)");
}

TEST(ErrorTest, IdentityNotTextDecides) {
  const Error same_text = Error::New("sentinel");
  EXPECT_FALSE(same_text.Is(ErrSentinel()));
  EXPECT_FALSE(same_text == ErrSentinel());
  const Error copy = ErrSentinel();
  EXPECT_TRUE(copy == ErrSentinel());
  EXPECT_TRUE(copy.Is(ErrSentinel()));
  EXPECT_FALSE(ErrSentinel().Is(Error()));
  EXPECT_FALSE(Error().Is(ErrSentinel()));
  EXPECT_TRUE(Error().Is(Error()));
}

TEST(ErrorTest, IsWalksTheWholeWrapChain) {
  // Only the first argument becomes the cause; the trailing ErrSentinel() merely fills the second
  // placeholder with the text "sentinel".
  const Error inner = Wrapf(ErrSentinel(), "read {}: {}", "k2", ErrSentinel());
  const Error middle = Error::Wrap(inner, "load keys");
  // middle's own text is "load keys", so outer reads "start: load keys" even though the sentinel
  // sits two links below.
  const Error outer = Wrapf(middle, "start: {}", middle);
  EXPECT_EQ(inner.Text(), "read k2: sentinel");
  EXPECT_EQ(outer.Text(), "start: load keys");
  for (const Error& e : {inner, middle, outer}) {
    EXPECT_TRUE(e.Is(ErrSentinel())) << e.Text();
  }
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(inner.Is(outer));
  EXPECT_TRUE(outer.Cause() == middle);
  EXPECT_TRUE(middle.Cause() == inner);
}

TEST(ErrorTest, ErrorfOnlyPrintsItsArguments) {
  // Errorf formats the error's text but keeps no link, so the result has no cause and Is fails.
  const Error e = Errorf("open {} failed: {}", "random.db", ErrSentinel());
  EXPECT_EQ(e.Text(), "open random.db failed: sentinel");
  EXPECT_FALSE(e.Is(ErrSentinel()));
  EXPECT_TRUE(e.Cause().ok());
}

TEST(ErrorTest, ErrnoErrorNamesCallAndReason) {
  EXPECT_EQ(ErrnoError("open /x", ENOENT).Text(), "open /x: No such file or directory");
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(Wrapf(ErrSentinel(), "odd {}", n));
  return n / 2;
}

TEST(ErrorTest, CodeIsSeenThroughTheWrapChain) {
  const Error coded = Error::WithCode(2221, "user name not found");
  // The outer Wrapf has no placeholder for its cause, yet Code still reaches the code two links
  // down.
  const Error wrapped = Wrapf(Wrapf(coded, "get user: {}", coded), "sync: get user");
  EXPECT_EQ(wrapped.Code(), 2221);
  EXPECT_EQ(Error::New("plain").Code(), std::nullopt);
  EXPECT_EQ(Error().Code(), std::nullopt);
  // The nearest code wins.
  EXPECT_EQ(Error::Wrap(Error::WithCode(5, "inner"), "outer").Code(), 5);
  EXPECT_EQ(ErrnoError("open /x", ENOENT).Code(), ENOENT);
}

Error Check(int n) { return n < 0 ? Wrapf(ErrSentinel(), "negative {}", n) : Error(); }

Result<int> QuarterOf(int n) {
  // With no extra arguments the error fills the only placeholder; Check(-4) gives "negative -4",
  // which becomes "quarter: negative -4".
  ORRA_RETURN_IF_ERROR(Check(n), "quarter: {}");
  ORRA_ASSIGN_OR_RETURN(const int half, Half(n));
  // For n = 6, half is 3 and Half(3) fails with "odd 3"; n fills the first placeholder and the
  // error the last, giving "second half of 6: odd 3".
  ORRA_ASSIGN_OR_RETURN(int quarter, Half(half), "second half of {}: {}", n);
  return quarter;
}

Error CheckAll(int a, int b) {
  ORRA_RETURN_IF_ERROR(Check(a));
  // A Result also works here, since ErrorOf turns a Result holding a value into success and
  // discards that value.
  ORRA_RETURN_IF_ERROR(Half(b));
  return {};
}

TEST(ErrorTest, PropagationMacrosReturnTheErrorWrappedOrNot) {
  using testing::HasErrorText;
  using testing::IsError;
  using testing::IsOk;
  EXPECT_EQ(*QuarterOf(8), 2);
  EXPECT_THAT(QuarterOf(-4), HasErrorText("quarter: negative -4"));
  EXPECT_THAT(QuarterOf(-4), IsError(ErrSentinel())) << "the wrap keeps the cause";
  EXPECT_THAT(QuarterOf(3), HasErrorText("odd 3"));
  EXPECT_THAT(QuarterOf(6), HasErrorText("second half of 6: odd 3"));
  EXPECT_THAT(QuarterOf(6), IsError(ErrSentinel()));
  EXPECT_THAT(CheckAll(1, 2), IsOk());
  EXPECT_THAT(CheckAll(-1, 2), HasErrorText("negative -1"));
  EXPECT_THAT(CheckAll(1, 3), HasErrorText("odd 3"));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  ASSERT_TRUE(Half(4));
  EXPECT_EQ(*Half(4), 2);
  const Result<int> r = Half(3);
  // A Result holding an error converts to false, like any tl::expected.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSentinel()));
  EXPECT_EQ(fmt::format("{}", r.error()), "odd 3");
}

}  // namespace
}  // namespace orra::base
