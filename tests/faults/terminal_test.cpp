// A recorded `zel connect` in a tmux pane, ended in each way it can end:
// the remote shell exits, ssh is killed, zel is told to terminate or to quit
// (with core dumps enabled) or gets another signal that ends a program, the
// window is closed (SIGHUP). The pane's terminal mode is back as it was
// (stty -g before and after, in the same pane), the key directory is gone,
// ssh does not outlive zel, no core file holds the keys, and the cast file
// is valid line by line. Killed outright (SIGKILL), zel cannot clean up, but
// ssh still ends with it.

#include <signal.h>

#include "faults/harness.h"

namespace zel::faults {
namespace {

class TerminalEndings : public FaultTest {};

TEST_F(TerminalEndings, TerminalModeKeyDirectoryAndRecordingAfterEveryEnding) {
  auto gw = NewGateway();
  ASSERT_TRUE(gw->ok()) << gw->error();
  Tmux tmux(Dir());

  enum class Ending { kExit, kSshKilled, kZelSignalled, kWindowClosed };
  struct Case {
    const char* name;
    Ending ending;
    const char* rc;  // the pane shell's $? for zel
    int sig = 0;     // for kZelSignalled
  };
  const Case cases[] = {
      {"exit", Ending::kExit, "0\n"},
      {"ssh-killed", Ending::kSshKilled, "1\n"},
      {"zel-terminated", Ending::kZelSignalled, "143\n", SIGTERM},
      {"zel-quit", Ending::kZelSignalled, "131\n", SIGQUIT},
      {"zel-usr1", Ending::kZelSignalled, "138\n", SIGUSR1},
      {"zel-killed", Ending::kZelSignalled, "137\n", SIGKILL},
      {"window-closed", Ending::kWindowClosed, nullptr},
  };
  std::vector<std::pair<std::string, std::function<void()>>> runs;
  for (const Case& c : cases) {
    runs.emplace_back(c.name, [&, c] {
      Home h = NewHome(c.name);
      ASSERT_FALSE(Enroll(h, gw->URL()).empty());
      // Core files, were one written, land in zel's working directory.
      PaneOptions options;
      options.setup = "ulimit -c unlimited";
      ASSERT_TRUE(StartPane(tmux, c.name, h, gw->URL(), options));
      ASSERT_TRUE(tmux.WaitScreen(c.name, "Certificate received!")) << tmux.Screen(c.name);
      tmux.Type(c.name, "echo READY-$((20+22))");
      ASSERT_TRUE(tmux.WaitScreen(c.name, "READY-42")) << tmux.Screen(c.name);
      const pid_t zel = std::stoi(ReadText(h.root + "/zel.pid"));
      auto ssh = ChildrenNamed(zel, "ssh");
      ASSERT_EQ(ssh.size(), 1u) << tmux.Screen(c.name);
      ASSERT_EQ(h.ZelTempDirs().size(), 1u);

      switch (c.ending) {
        case Ending::kExit:
          tmux.Type(c.name, "exit");
          break;
        case Ending::kSshKilled:
          ::kill(ssh[0], SIGKILL);
          break;
        case Ending::kZelSignalled:
          ::kill(zel, c.sig);
          break;
        case Ending::kWindowClosed:
          tmux.Run({"kill-window", "-t", c.name});
          break;
      }

      const bool killed = c.sig == SIGKILL;
      if (c.rc != nullptr) {
        ASSERT_TRUE(WaitFor([&] { return PathExists(h.root + "/done"); }, 20s)) << tmux.Screen(c.name);
        EXPECT_EQ(ReadText(h.root + "/rc"), c.rc) << tmux.Screen(c.name);
        const std::string before = ReadText(h.root + "/stty.before");
        EXPECT_FALSE(before.empty());
        if (!killed) {
          EXPECT_EQ(ReadText(h.root + "/stty.after"), before) << "terminal mode not restored";
        }
      } else {
        // The pane is gone with its terminal; what is left to see is that
        // zel cleaned up before it went.
        EXPECT_TRUE(WaitFor([&] { return ProcessGone(zel); }, 20s));
      }
      if (c.ending == Ending::kSshKilled) {
        EXPECT_NE(tmux.Screen(c.name).find("ssh exited -1"), std::string::npos) << tmux.Screen(c.name);
      }
      EXPECT_TRUE(WaitFor([&] { return ProcessGone(ssh[0]); }, 10s)) << "ssh outlived zel";
      for (const auto& name : List(h.root)) EXPECT_FALSE(name.starts_with("core")) << "core file " << name;
      if (killed) return;  // nothing could clean up after a SIGKILL
      EXPECT_EQ(Joined(List(h.tmp)), "");

      auto casts = List(h.SessionsDir());
      ASSERT_EQ(casts.size(), 1u) << Joined(casts);
      int events = 0;
      EXPECT_EQ(CastProblems(h.SessionsDir() + "/" + casts[0], &events), "");
      EXPECT_GT(events, 0);
      EXPECT_NE(CastOutput(h.SessionsDir() + "/" + casts[0]).find("READY-42"), std::string::npos);
    });
  }
  RunParallel(runs);
}

}  // namespace
}  // namespace zel::faults
