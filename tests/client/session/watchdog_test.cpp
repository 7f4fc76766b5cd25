// The socket watchdog: an owner killed with SIGKILL leaves no socket behind;
// while another run holds the path's lock, the watchdog waits for it.

#include "client/session/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "client/session/file_lock.h"

namespace zel::session {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// An owner in a child process: watchdog, lock, socket, armed; then it waits
// to be killed. Returns its process ID once it is ready.
pid_t StartOwner(const std::string& path, const std::string& lock_path, bool take_lock) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto dog = SocketWatchdog::Start(path, lock_path);
    std::optional<FileLock> lock;
    if (take_lock) {
      auto taken = takeFileLock(lock_path, std::chrono::seconds(1));
      if (taken) lock.emplace(std::move(*taken));
    }
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    bool ok = dog && (lock || !take_lock) && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              dog->Arm(path);
    (void)!::write(ready[1], ok ? "y" : "n", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  ::close(ready[0]);
  return pid;
}

TEST(SocketWatchdog, RemovesTheSocketOfAKilledOwnerButNotTheNextRuns) {
  auto dir = TempDir::Create("watchdog-test-");
  ASSERT_TRUE(dir.has_value());
  const std::string path = dir->Path() + "/sock", lock_path = path + ".lock";

  pid_t owner = StartOwner(path, lock_path, true);
  ASSERT_TRUE(Exists(path));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(Eventually([&] { return !Exists(path); })) << "the socket outlived its owner";

  // The lock is held by another run when the watchdog wakes: the path is
  // that run's for now.
  auto other = takeFileLock(lock_path, std::chrono::seconds(1));
  ASSERT_TRUE(other.has_value());
  owner = StartOwner(path, lock_path, false);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Exists(path)) << "removed while another run held the path";
  // That run let go without taking the path: what stands there is stale.
  other->fd.Reset();
  EXPECT_TRUE(Eventually([&] { return !Exists(path); }));
}

}  // namespace
}  // namespace zel::session
