// The lock a burst of proxies shares: the second taker waits and is told
// once, and a holder killed outright leaves it free.

#include "client/session/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_home.h"

namespace zel::session {
namespace {

using std::chrono::milliseconds;

class FileLockTest : public testing::TempHomeTest {};

TEST_F(FileLockTest, OneHolderAtATimeAndAKilledOneLetsGo) {
  auto dir = privateZelDir("locks");
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string path = *dir + "/alice@db1";

  auto first = takeFileLock(path, milliseconds(100));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->waited);
  int told = 0;
  auto second = takeFileLock(path, milliseconds(200), nullptr, [&] { ++told; });
  ASSERT_FALSE(second.has_value()) << "taken while held";
  EXPECT_EQ(told, 1);
  first->fd.Reset();
  EXPECT_TRUE(takeFileLock(path, milliseconds(100)).has_value());

  // Held by a process that is then killed with SIGKILL: no clean-up ran,
  // and the next taker gets it after waiting.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto held = takeFileLock(path, milliseconds(1000));
    (void)!::write(ready[1], held ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::thread killer([child] {
    std::this_thread::sleep_for(milliseconds(100));
    ::kill(child, SIGKILL);
  });
  auto after = takeFileLock(path, milliseconds(5000), nullptr, [&] { ++told; });
  killer.join();
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->waited);
  EXPECT_EQ(told, 2);
}

}  // namespace
}  // namespace zel::session
