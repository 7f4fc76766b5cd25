// The "Press Enter" hold needs a real terminal: drive the binary in tmux.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "support/process.h"
#include "support/tmux.h"

namespace zel::testing {
namespace {

// The status file appears only after zel has exited, so its absence shows that zel is still
// waiting and its content gives the exit code.
TEST(HoldWindow, WaitsForEnterOnATerminalAfterAnError) {
  if (RunProgram({"/bin/sh", "-c", "command -v tmux"}).exit_code != 0) GTEST_SKIP() << "no tmux";
  auto dir = TempDir::Create("zel-hold-test-");
  ASSERT_TRUE(dir);
  std::string done = dir->Path() + "/status";
  // Declared after dir and so destroyed before it, while the directory holding the socket still
  // exists.
  Tmux tmux(dir->Path() + "/tmux.sock");
  // The final sleep keeps the session alive after zel ends, so the screen can still be captured.
  std::string cmd = "ZEL_HOLD_WINDOW=1 " + ZelBinary() + " nope:1; echo $? > " + done + "; sleep 30";
  ASSERT_EQ(tmux.Cmd({"new-session", "-d", "-s", "t", "-x", "80", "-y", "10", "/bin/sh", "-c", cmd}).exit_code, 0);
  ASSERT_TRUE(tmux.WaitFor("Press Enter to close this window...")) << tmux.Capture();
  EXPECT_NE(tmux.Capture().find("unknown command \"nope:1\" for \"zel\"\n\nPress Enter"), std::string::npos);
  // Gives a zel that does not wait the time to exit and the shell the time to write the file;
  // without the pause the next check could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::ifstream(done).good()) << "zel did not wait for Enter";
  tmux.Cmd({"send-keys", "-t", "t", "Enter"});
  // Polls for up to 100 times 50 ms, about 5 seconds. If the file never appears, status stays
  // empty and the comparison fails.
  for (int i = 0; i < 100 && !std::ifstream(done).good(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string status;
  std::ifstream(done) >> status;
  EXPECT_EQ(status, "1");
}

TEST(HoldWindow, SuccessNeverWaits) {
  if (RunProgram({"/bin/sh", "-c", "command -v tmux"}).exit_code != 0) GTEST_SKIP() << "no tmux";
  auto dir = TempDir::Create("zel-hold-test-");
  ASSERT_TRUE(dir);
  std::string done = dir->Path() + "/status";
  Tmux tmux(dir->Path() + "/tmux.sock");
  std::string cmd = "ZEL_HOLD_WINDOW=1 " + ZelBinary() + " version; echo $? > " + done + "; sleep 30";
  ASSERT_EQ(tmux.Cmd({"new-session", "-d", "-s", "t", "-x", "80", "-y", "10", "/bin/sh", "-c", cmd}).exit_code, 0);
  // No Enter is sent in this test, so a zel that waited would leave the file unwritten and status
  // empty.
  for (int i = 0; i < 100 && !std::ifstream(done).good(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string status;
  std::ifstream(done) >> status;
  EXPECT_EQ(status, "0");
  EXPECT_EQ(tmux.Capture().find("Press Enter"), std::string::npos);
}

}  // namespace
}  // namespace zel::testing
