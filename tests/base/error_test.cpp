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

// Functions written with the check-and-return helpers, to see what each returns.
Result<> failIf(bool fail) {
  if (fail) return Fail(Error::Fixed(kErrSentinel));
  return {};
}
Result<std::string> textOrFail(bool fail) {
  if (fail) return Fail(Error::Of(StatusError{403}));
  return std::string("value");
}
struct Trace {
  int context_evaluated = 0;
  std::string reached;
};
std::string contextFor(Trace& t) {
  ++t.context_evaluated;
  return "step " + std::to_string(t.context_evaluated);
}

Result<int> tryVoid(bool fail, Trace& t) {
  ZEL_TRY(failIf(fail));
  t.reached = "after try";
  return 1;
}
Result<> tryWrap(bool fail, Trace& t) {
  ZEL_TRY_WRAP(failIf(fail), contextFor(t));
  t.reached = "after wrap";
  return {};
}
Result<size_t> tryAssign(bool fail, bool wrap, Trace& t) {
  if (wrap) {
    ZEL_TRY_ASSIGN_WRAP(auto v, textOrFail(fail), contextFor(t));
    t.reached = v;
    return v.size();
  }
  ZEL_TRY_ASSIGN(const auto& v, textOrFail(fail));
  ZEL_TRY_ASSIGN(std::string again, textOrFail(false));  // two on one scope: distinct temporaries
  t.reached = v + "/" + again;
  return v.size();
}

TEST(Try, PassesOnSuccessAndReturnsTheErrorOnFailure) {
  Trace ok;
  EXPECT_EQ(tryVoid(false, ok), 1);
  EXPECT_EQ(ok.reached, "after try");

  Trace bad;
  auto r = tryVoid(true, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSentinel));
  EXPECT_EQ(r.error().Text(), "sentinel");
  EXPECT_EQ(bad.reached, "");
}

TEST(Try, WrapAddsContextOnlyOnFailureAndKeepsCauseMatchable) {
  Trace ok;
  ASSERT_TRUE(tryWrap(false, ok));
  EXPECT_EQ(ok.context_evaluated, 0);

  Trace bad;
  auto r = tryWrap(true, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "step 1: sentinel");
  EXPECT_TRUE(r.error().Is(kErrSentinel));
  EXPECT_EQ(bad.context_evaluated, 1);
  EXPECT_EQ(bad.reached, "");

  Trace typed;
  auto a = tryAssign(true, true, typed);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "step 1: status 403");
  ASSERT_NE(a.error().As<StatusError>(), nullptr);
  EXPECT_EQ(a.error().As<StatusError>()->code, 403);
}

TEST(Try, AssignGivesTheValueOrReturnsTheError) {
  Trace plain;
  EXPECT_EQ(tryAssign(false, false, plain), 5u);
  EXPECT_EQ(plain.reached, "value/value");

  Trace wrapped;
  EXPECT_EQ(tryAssign(false, true, wrapped), 5u);
  EXPECT_EQ(wrapped.reached, "value");
  EXPECT_EQ(wrapped.context_evaluated, 0);

  Trace bad;
  auto r = tryAssign(true, false, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "status 403");
  EXPECT_NE(r.error().As<StatusError>(), nullptr);
  EXPECT_EQ(bad.reached, "");
}

TEST(Try, NamedResultIsLeftIntact) {
  // ZEL_TRY on a named Result copies its error out rather than moving it.
  Result<> held = failIf(true);
  auto propagate = [&]() -> Result<> {
    ZEL_TRY(held);
    return {};
  };
  ASSERT_FALSE(propagate());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Text(), "sentinel");
}

}  // namespace
}  // namespace zel
