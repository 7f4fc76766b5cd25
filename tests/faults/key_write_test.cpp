// The writer under the key store: a process killed while it writes leaves
// either nothing or the whole file, and no file under any other name.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "faults/harness.h"

namespace zel::faults {
namespace {

TEST(KeyWrite, KilledWhileWritingLeavesNothingOrTheWholeFile) {
  auto dir = TempDir::Create("zel-faults-write-");
  ASSERT_TRUE(dir.has_value());
  const std::string data(64 << 20, 'k');

  // How long one write takes here, to kill the next ones part of the way.
  const std::string timed = dir->Path() + "/timed";
  auto t0 = Clock::now();
  ASSERT_TRUE(WriteFileAtomic(timed, data, 0600));
  const auto took = Clock::now() - t0;
  ::unlink(timed.c_str());

  const std::string path = dir->Path() + "/device_key";
  for (int tenth : {1, 3, 5, 7, 9}) {
    SCOPED_TRACE(std::to_string(tenth) + "/10 of the way");
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto r = WriteFileAtomic(path, data, 0600);
      ::_exit(r ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(took * tenth / 10);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    auto names = List(dir->Path());
    if (names.empty()) continue;
    EXPECT_EQ(Joined(names), "device_key");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), data.size());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::unlink(path.c_str());
  }
}

TEST(KeyWrite, ReplacesAnExistingFileWhole) {
  auto dir = TempDir::Create("zel-faults-write-");
  ASSERT_TRUE(dir.has_value());
  const std::string path = dir->Path() + "/device_key";
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "second, longer", 0640));
  EXPECT_EQ(ReadText(path), "second, longer");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Joined(List(dir->Path())), "device_key");
  // A directory that is not there is the caller's error, named as before.
  auto r = WriteFileAtomic(dir->Path() + "/missing/device_key", "x", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open " + dir->Path() + "/missing/device_key: No such file or directory");
}

}  // namespace
}  // namespace zel::faults
