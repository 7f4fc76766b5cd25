#include "server/http/write_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace zel::server::http {
namespace {

// Places are the threads and the queue; what was handed over runs, even
// when the pool stops with it still waiting.
TEST(WritePool, ReservesThreadsPlusQueueAndRunsWhatWaitsWhenStopped) {
  WritePool pool(1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Reserve()) << i;
    pool.Run([&] {
      released.wait();
      ++ran;
    });
  }
  EXPECT_FALSE(pool.Reserve());
  release.set_value();
  pool.Stop();
  EXPECT_EQ(ran, 3);
  EXPECT_FALSE(pool.Reserve());
}

TEST(WritePool, AJobsPlaceIsFreeByTheTimeItsAnswerIsHandedOn) {
  WritePool pool(1, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Reserve()) << i;
    std::promise<void> handed;
    pool.Run([] {}, [&] { handed.set_value(); });
    handed.get_future().wait();
  }
}

}  // namespace
}  // namespace zel::server::http
