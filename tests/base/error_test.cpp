#include "base/error.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

constexpr Code kErrSentinel{"sentinel"};
constexpr Code kErrOther{"other"};

struct StatusError {
  int code;
  std::string Text() const { return Sprintf("status %d", code); }
};

TEST(Error, WrappingKeepsIdentityAndTypeThroughEveryLevel) {
  Error e = Error::Fixed(kErrSentinel).Wrap("inner").Wrapf("outer: %w (tail)");
  EXPECT_EQ(e.Text(), "outer: inner: sentinel (tail)");
  EXPECT_TRUE(e.Is(kErrSentinel));
  EXPECT_FALSE(e.Is(kErrOther));

  Error typed = Error::Of(StatusError{401}).Wrap("a").Wrap("b");
  ASSERT_NE(typed.As<StatusError>(), nullptr);
  EXPECT_EQ(typed.As<StatusError>()->code, 401);
  EXPECT_EQ(typed.Text(), "b: a: status 401");
  EXPECT_EQ(e.As<StatusError>(), nullptr);
}

TEST(Error, SameTextIsNotSameIdentity) {
  Error look_alike = Error::New("sentinel");
  EXPECT_FALSE(look_alike.Is(kErrSentinel));
  EXPECT_FALSE(Errorf("%s", "sentinel").Is(kErrSentinel));
}

TEST(Error, MatchingShowsOwnTextButMatchesFixedValue) {
  Error e = Error::New("this zel-cli (0.5.0) is too old").Matching(kErrSentinel);
  EXPECT_EQ(e.Text(), "this zel-cli (0.5.0) is too old");
  EXPECT_TRUE(e.Is(kErrSentinel));
  EXPECT_TRUE(e.Wrap("health").Is(kErrSentinel));
}

TEST(Error, TypedErrorWithCauseUnwrapsToIt) {
  Error cause = Error::Fixed(kErrOther);
  Error e = Error::Of(StatusError{500}, cause);
  EXPECT_TRUE(e.Is(kErrOther));
  ASSERT_TRUE(e.Cause().has_value());
  EXPECT_EQ(e.Cause()->Text(), "other");
}

TEST(Error, InsertedTextDoesNotKeepCause) {
  Error inner = Error::Fixed(kErrSentinel);
  Error e = Errorf("poll cert: %s", inner.Text().c_str());
  EXPECT_EQ(e.Text(), "poll cert: sentinel");
  EXPECT_FALSE(e.Is(kErrSentinel));
}

}  // namespace
}  // namespace zel
