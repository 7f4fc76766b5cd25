// Key material on the launch's unhappy paths: a key file that cannot be
// written is an error ("write key: ...") with nothing left on disk and no
// ssh started, and on the passthrough path a terminating signal still
// removes the key directory, ends ssh and then ends the program as the
// signal would.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "client/session/launch.h"
#include "launch_fixture.h"
#include "support/process.h"

namespace zel::session {
namespace {

using testing::Exists;
using testing::SplitLines;
using testing::StandInEnv;
using testing::WaitFor;
using namespace std::chrono_literals;

const std::string kDriver = std::string(ZEL_BUILD_DIR) + "/tools/zel-launch-driver";

TEST(LaunchCleanup, KeyFileThatCannotBeWrittenIsAnErrorAndLeavesNothing) {
  StandInEnv env;
  testing::TestKey key = testing::MakeTestKey();
  Bytes cert = {'c', 'e', 'r', 't'};
  recorder::SessionMeta meta{"req-1", "alice", "db1", "dev", "http://gw", "req-1", "2026-01-01T00:00:00Z"};

  // In a child: files may grow to 64 bytes, less than the armoured key.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::setenv("PATH", env.Path().c_str(), 1);
    ::setenv("TMPDIR", env.Tmp().c_str(), 1);
    ::setenv("HOME", env.Home().c_str(), 1);
    ::setenv("STANDIN_DIR", env.Log().c_str(), 1);
    auto r = spawnSSH("alice", "db1", 0, key.priv, cert, meta);
    if (r) ::_exit(1);
    const std::string text = r.error().Text();
    if (!text.starts_with("write key: write " + env.Tmp() + "/zel-") || !text.ends_with(": File too large")) {
      std::fprintf(stderr, "error text: %s\n", text.c_str());
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::is_empty(env.Tmp())) << "key directory left behind";
  EXPECT_FALSE(Exists(env.Log() + "/argv")) << "ssh ran";
}

// ssh that notes its key directory and its parent's ID, then waits.
constexpr const char* kWaitingSsh = R"sh(#!/bin/sh
key=""; prev=""
for a in "$@"; do [ "$prev" = "-i" ] && key="$a"; prev="$a"; done
dirname "$key" > "$STANDIN_DIR/tmpdir"
echo $$ > "$STANDIN_DIR/pid"
echo $PPID > "$STANDIN_DIR/ppid"
exec sleep 60
)sh";

// Every signal that ends the program on the passthrough path ends ssh too.
// One the program can handle also removes the key directory first, and the
// program then ends as the signal would. Killed outright, the program cannot
// clean up, but ssh still does not outlive it: it is told to end when its
// parent goes.
TEST(LaunchCleanup, EverySignalThatEndsTheProgramEndsSsh) {
  const struct {
    int sig;
    bool handled;  // the program removes the key directory before it ends
  } cases[] = {
      {SIGTERM, true}, {SIGINT, true},    {SIGHUP, true},   {SIGQUIT, true},  {SIGUSR2, true},
      {SIGPIPE, true}, {SIGVTALRM, true}, {SIGRTMAX, true}, {SIGKILL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(c.sig, nullptr, &sa), 0);
    if (sa.sa_handler == SIG_IGN) continue;  // inherited as ignored: the launch leaves it alone
    StandInEnv env;
    ASSERT_TRUE(WriteFile(env.Bin() + "/ssh", kWaitingSsh, 0755));
    auto run = std::async(std::launch::async, [&] {
      zel::testing::RunOptions opts;
      opts.env = {{"PATH", env.Path()}, {"HOME", env.Home()}, {"TMPDIR", env.Tmp()}, {"STANDIN_DIR", env.Log()}};
      opts.timeout = 30s;
      // Standard input is a pipe: the passthrough path.
      return zel::testing::RunProgram({kDriver, "alice", "db1"}, opts);
    });
    ASSERT_TRUE(WaitFor([&] { return !env.LogFile("ppid").empty(); }, 15s));
    const std::string tmpdir = SplitLines(env.LogFile("tmpdir"))[0];
    ASSERT_TRUE(Exists(tmpdir + "/id_ed25519"));
    const pid_t driver = std::atoi(env.LogFile("ppid").c_str());
    const pid_t ssh = std::atoi(env.LogFile("pid").c_str());
    ASSERT_GT(driver, 1);
    ASSERT_EQ(::kill(driver, c.sig), 0);

    zel::testing::RunResult r = run.get();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, c.sig) << r.out << r.err;
    if (c.handled) {
      EXPECT_FALSE(Exists(tmpdir)) << "key directory left behind";
      EXPECT_TRUE(std::filesystem::is_empty(env.Tmp()));
      EXPECT_TRUE(WaitFor([&] { return ::kill(ssh, 0) != 0; }, 5s)) << "ssh still running";
    } else {
      // Gone, or a zombie waiting for whoever adopted it.
      auto gone = [&] {
        if (::kill(ssh, 0) != 0) return true;
        std::string stat = testing::Slurp("/proc/" + std::to_string(ssh) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
      };
      EXPECT_TRUE(WaitFor(gone, 5s)) << "ssh outlived the program";
    }
  }
}

}  // namespace
}  // namespace zel::session
