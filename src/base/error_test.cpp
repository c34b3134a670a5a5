#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace orra::base {
namespace {

const Error& ErrSentinel() {
  static const Error err = Error::New("sentinel");
  return err;
}

TEST(ErrorTest, SuccessIsEmptyAndPrintsNil) {
  const Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(static_cast<bool>(ok));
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
  const Error inner = Wrapf(ErrSentinel(), "read {}: {}", "k2", ErrSentinel());
  const Error middle = Error::Wrap(inner, "load keys");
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

TEST(ErrorTest, ResultCarriesValueOrError) {
  ASSERT_TRUE(Half(4));
  EXPECT_EQ(*Half(4), 2);
  const Result<int> r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSentinel()));
  EXPECT_EQ(fmt::format("{}", r.error()), "odd 3");
}

}  // namespace
}  // namespace orra::base
