// Recording where the disk will not take it: the sessions directory on a
// full file system (a 64 KiB tmpfs in a private mount namespace, where the
// machine allows it), a file-size limit (RLIMIT_FSIZE, with SIGXFSZ
// ignored so that writes fail instead), and a home whose ".zel" (or its
// sessions directory) is read-only. The SSH session goes on in every case;
// the cast file, where there is one, is valid line by line; the terminal
// mode comes back and the key directory goes.

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "faults/harness.h"

namespace zel::faults {
namespace {

// The remote command that fills the disk: about 170 KB of output.
constexpr const char* kFlood = "seq 1 30000; echo FLOOD-$((1+1))";

class Recording : public FaultTest {
 protected:
  // Mounting needs a private mount namespace (and the right to make one).
  static bool CanMount() {
    static const bool ok =
        testing::RunQuiet({"unshare", "-m", "sh", "-c",
                           "d=$(mktemp -d) && mount -t tmpfs -o size=64k t \"$d\" && umount \"$d\"; r=$?; "
                           "rmdir \"$d\"; exit $r"});
    return ok;
  }

  // Connect in a pane, run `commands` on the remote shell (each ends by
  // printing a mark the test waits for), then exit.
  void RunSession(const Tmux& tmux, const std::string& name, const Home& h, const std::string& url,
                  const PaneOptions& options, const std::vector<std::string>& commands) {
    ASSERT_TRUE(StartPane(tmux, name, h, url, options));
    ASSERT_TRUE(tmux.WaitScreen(name, "Certificate received!")) << tmux.Screen(name);
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string mark = "MARK" + std::to_string(i) + "-";
      tmux.Type(name, commands[i] + "; echo " + mark + "$((40+2))");
      ASSERT_TRUE(tmux.WaitScreen(name, mark + "42", 30s)) << tmux.Screen(name);
    }
    tmux.Type(name, "exit");
    ASSERT_TRUE(WaitFor([&] { return PathExists(h.root + "/done"); }, 20s)) << tmux.Screen(name);
    EXPECT_EQ(ReadText(h.root + "/rc"), "0\n") << tmux.Screen(name);
    EXPECT_EQ(ReadText(h.root + "/stty.after"), ReadText(h.root + "/stty.before")) << "terminal mode not restored";
    EXPECT_EQ(Joined(List(h.tmp)), "");
  }

  // The one cast file, as it was left (copied to `dir` by the pane when the
  // sessions directory lived in a mount namespace).
  static std::string OnlyCast(const std::string& dir) {
    auto names = List(dir);
    EXPECT_EQ(names.size(), 1u) << Joined(names);
    return names.size() == 1 ? dir + "/" + names[0] : "";
  }

  static void ExpectCutShortButValid(const std::string& cast, size_t limit) {
    ASSERT_FALSE(cast.empty());
    int events = 0;
    EXPECT_EQ(CastProblems(cast, &events), "");
    EXPECT_GT(events, 0);
    EXPECT_LE(ReadText(cast).size(), limit);
    // The disk was full: part of the flood's 30000 lines is missing (the
    // file has gaps where events did not fit; smaller ones later may have).
    EXPECT_LT(Count(CastOutput(cast), "\r\n"), 30000u);
  }
};

TEST_F(Recording, FullDiskAndReadOnlyHome) {
  auto gw = NewGateway();
  ASSERT_TRUE(gw->ok()) << gw->error();
  Tmux tmux(Dir());
  const bool root = ::geteuid() == 0;
  const bool can_mount = CanMount();
  std::vector<std::pair<std::string, std::function<void()>>> cases;

  if (can_mount) {
    cases.emplace_back("tmpfs full", [&] {
      Home h = NewHome("tmpfs-full");
      ASSERT_FALSE(Enroll(h, gw->URL()).empty());
      std::filesystem::create_directories(h.SessionsDir());
      std::filesystem::create_directories(h.root + "/out");
      PaneOptions o;
      o.runner = "unshare -m";
      o.setup = "mount -t tmpfs -o size=64k,mode=0700 zel-full " + shellQuote(h.SessionsDir()) + " || exit 1";
      o.teardown = "cp " + shellQuote(h.SessionsDir()) + "/*.cast out/";
      RunSession(tmux, "tmpfs-full", h, gw->URL(), o, {kFlood, "echo still-here"});
      EXPECT_NE(tmux.Screen("tmpfs-full").find("still-here"), std::string::npos);
      ExpectCutShortButValid(OnlyCast(h.root + "/out"), 64 * 1024);
    });
  }
  cases.emplace_back("file size limit", [&] {
    Home h = NewHome("fsize");
    ASSERT_FALSE(Enroll(h, gw->URL()).empty());
    PaneOptions o;
    o.setup = "trap '' XFSZ";
    o.zel_prefix = "prlimit --fsize=16384:16384";
    RunSession(tmux, "fsize", h, gw->URL(), o, {kFlood, "echo still-here"});
    EXPECT_NE(tmux.Screen("fsize").find("still-here"), std::string::npos);
    ExpectCutShortButValid(OnlyCast(h.SessionsDir()), 16384);
  });

  // Read-only: for root only a read-only mount stops writes.
  if (!root || can_mount) {
    cases.emplace_back("read-only .zel", [&] {
      Home h = NewHome("ro-zel");
      ASSERT_FALSE(Enroll(h, gw->URL()).empty());
      const std::string dir = shellQuote(h.KeyDir());
      PaneOptions o;
      if (root) {
        o.runner = "unshare -m";
        o.setup = "mount --bind " + dir + " " + dir + " && mount -o remount,bind,ro " + dir + " || exit 1";
      } else {
        o.setup = "chmod 0500 " + dir;
        o.teardown = "chmod 0700 " + dir;
      }
      RunSession(tmux, "ro-zel", h, gw->URL(), o, {"echo still-here"});
      const std::string screen = tmux.Screen("ro-zel");
      EXPECT_NE(
          screen.find("[zel] WARNING: recorder unavailable (create sessions dir: mkdir " + h.SessionsDir() + ": " +
                      (root ? "Read-only file system" : "Permission denied") + ") — running without recording"),
          std::string::npos)
          << screen;
      EXPECT_NE(screen.find("still-here"), std::string::npos);
      EXPECT_FALSE(PathExists(h.SessionsDir()));
    });
    cases.emplace_back("read-only sessions directory", [&] {
      Home h = NewHome("ro-sessions");
      ASSERT_FALSE(Enroll(h, gw->URL()).empty());
      std::filesystem::create_directories(h.SessionsDir());
      const std::string dir = shellQuote(h.SessionsDir());
      PaneOptions o;
      if (root) {
        o.runner = "unshare -m";
        o.setup = "mount --bind " + dir + " " + dir + " && mount -o remount,bind,ro " + dir + " || exit 1";
      } else {
        o.setup = "chmod 0500 " + dir;
        o.teardown = "chmod 0700 " + dir;
      }
      RunSession(tmux, "ro-sessions", h, gw->URL(), o, {"echo still-here"});
      const std::string screen = tmux.Screen("ro-sessions");
      EXPECT_NE(screen.find("[zel] WARNING: recorder unavailable (create cast file: open " + h.SessionsDir() + "/"),
                std::string::npos)
          << screen;
      EXPECT_NE(screen.find(std::string(": ") + (root ? "Read-only file system" : "Permission denied") +
                            ") — running without recording"),
                std::string::npos)
          << screen;
      EXPECT_NE(screen.find("still-here"), std::string::npos);
      EXPECT_EQ(Joined(List(h.SessionsDir())), "");
    });
  }
  RunParallel(cases);
  if (!can_mount) std::printf("note: no private mount namespace here, so the tmpfs case did not run\n");
}

}  // namespace
}  // namespace zel::faults
