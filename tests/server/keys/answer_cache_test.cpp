#include "server/keys/answer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zel::server::keys {
namespace {

// A signer that counts its calls and names request and version in its answer.
struct CountingSigner {
  // Atomic because the concurrent test signs from four threads at once.
  std::atomic<int> calls{0};
  std::function<Result<std::string>()> For(const std::string& id, std::uint64_t version) {
    // The id and version are copied into the function, but the counter is reached through this, so
    // the signer must outlive the functions it hands out.
    return [this, id, version]() -> Result<std::string> {
      ++calls;
      return id + "@" + std::to_string(version);
    };
  }
};

TEST(AnswerCache, SignsEachVersionOnceAndKeepsOnlyTheLatest) {
  AnswerCache cache(8);
  CountingSigner s;
  for (int i = 0; i < 3; ++i) {
    auto a = cache.Get("r1", 1, s.For("r1", 1));
    ASSERT_TRUE(a);
    EXPECT_EQ(**a, "r1@1");
  }
  EXPECT_EQ(s.calls, 1);

  auto b = cache.Get("r1", 2, s.For("r1", 2));
  ASSERT_TRUE(b);
  EXPECT_EQ(**b, "r1@2");
  EXPECT_EQ(**cache.Get("r1", 2, s.For("r1", 2)), "r1@2");
  EXPECT_EQ(s.calls, 2);
  EXPECT_EQ(cache.Size(), 1u);
  // Two repeats of version 1 and one of version 2 make three hits. The first call for each version
  // makes the two misses.
  EXPECT_EQ(cache.Hits(), 3u);
  EXPECT_EQ(cache.Misses(), 2u);

  // A reader that saw an older version gets its own answer; the newer stays.
  EXPECT_EQ(**cache.Get("r1", 1, s.For("r1", 1)), "r1@1");
  // Had the late reader's version 1 replaced version 2, this call would sign again and the count
  // would be 4, not 3.
  EXPECT_EQ(**cache.Get("r1", 2, s.For("r1", 2)), "r1@2");
  EXPECT_EQ(s.calls, 3);

  cache.Forget("r1");
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(AnswerCache, FullCacheDropsTheLeastRecentlyUsedRequest) {
  AnswerCache cache(2);
  CountingSigner s;
  ASSERT_TRUE(cache.Get("a", 1, s.For("a", 1)));
  ASSERT_TRUE(cache.Get("b", 1, s.For("b", 1)));
  ASSERT_TRUE(cache.Get("a", 1, s.For("a", 1)));  // a is now the most recent
  ASSERT_TRUE(cache.Get("c", 1, s.For("c", 1)));  // b goes
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(s.calls, 3);
  // The order matters: a is asked for first, as a hit. Asking for b first would push out a, by
  // then the least recently used.
  ASSERT_TRUE(cache.Get("a", 1, s.For("a", 1)));
  EXPECT_EQ(s.calls, 3);
  ASSERT_TRUE(cache.Get("b", 1, s.For("b", 1)));
  EXPECT_EQ(s.calls, 4);
}

TEST(AnswerCache, AFailedSignatureIsNotKept) {
  AnswerCache cache;
  int calls = 0;
  auto failing = [&]() -> Result<std::string> {
    ++calls;
    return Fail(Error::New("sign failed"));
  };
  EXPECT_FALSE(cache.Get("r", 1, failing));
  EXPECT_FALSE(cache.Get("r", 1, failing));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(AnswerCache, ConcurrentPollersOfChangingRequestsGetTheirVersionsAnswer) {
  AnswerCache cache(16);
  CountingSigner s;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 24 ids compete for 16 places, so entries are dropped all the time, and i / 500 moves the
        // version from 0 to 3 during the run. The offset t makes the threads ask for different ids
        // at the same step.
        std::string id = "r" + std::to_string((i + t) % 24);
        std::uint64_t version = static_cast<std::uint64_t>(i / 500);
        auto a = cache.Get(id, version, s.For(id, version));
        if (!a || **a != id + "@" + std::to_string(version)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(cache.Size(), 16u);
  // Four threads with 2000 calls each: every call must count as exactly one hit or one miss.
  EXPECT_EQ(cache.Hits() + cache.Misses(), 8000u);
}

// A change told while a poller was reading its request (the read saw the
// old version) does not come back with the answer the poller keeps; the
// next read confirms the version, and then it is served again. A final
// answer survives "anything may have changed", open ones do not.
TEST(AnswerCache, AChangeToldDuringAReadIsNotUndoneByWhatTheReaderKeeps) {
  std::chrono::steady_clock::time_point now{};
  AnswerCache cache(8, std::chrono::seconds(60), [&] { return now; });
  CountingSigner s;

  for (bool kept_before : {false, true}) {
    SCOPED_TRACE(kept_before ? "answer kept before the read" : "nothing kept before the read");
    cache.Forget("r1");
    if (kept_before) {
      ASSERT_TRUE(cache.Get("r1", 1, s.For("r1", 1)));
    }
    const auto read = cache.Mark("r1");
    cache.Forget("r1");  // the notice arrives while the reader reads version 1
    ASSERT_TRUE(cache.Get("r1", 1, s.For("r1", 1), false, &read));
    EXPECT_EQ(cache.Peek("r1"), nullptr);
    const auto again = cache.Mark("r1");
    ASSERT_TRUE(cache.Get("r1", 1, s.For("r1", 1), false, &again));
    ASSERT_NE(cache.Peek("r1"), nullptr);
    EXPECT_EQ(*cache.Peek("r1"), "r1@1");
  }

  ASSERT_TRUE(cache.Get("done", 3, s.For("done", 3), true));
  const auto read = cache.Mark("r1");
  cache.ForgetOpen();
  EXPECT_EQ(cache.Peek("r1"), nullptr);
  ASSERT_NE(cache.Peek("done"), nullptr);
  ASSERT_TRUE(cache.Get("r1", 1, s.For("r1", 1), false, &read));
  EXPECT_EQ(cache.Peek("r1"), nullptr);
  // A request in another slot is not held back by a Forget of r1.
  const auto other = cache.Mark("r2");
  cache.Forget("r1");
  ASSERT_TRUE(cache.Get("r2", 1, s.For("r2", 1), false, &other));
  EXPECT_NE(cache.Peek("r2"), nullptr);
}

}  // namespace
}  // namespace zel::server::keys
