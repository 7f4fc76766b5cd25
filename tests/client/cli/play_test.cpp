// `zel sessions` and `zel play` as a user meets them: the built program, in
// tmux where a terminal is needed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/temp_home.h"
#include "support/tmux.h"

namespace zel::testing {
namespace {

// Returns the whole file, or an empty string if it cannot be opened.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls every 50 ms, twice per tenth of a second, so the default of 50 tenths waits about 5
// seconds. The last look after the loop decides the result.
bool WaitForFile(const std::string& path, int tenths = 50) {
  for (int i = 0; i < tenths * 2 && !std::ifstream(path).good(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::ifstream(path).good();
}

class PlayTest : public TempHomeTest {
 protected:
  // The base SetUp has to run first because the paths are built from Home(). The two directories
  // are then made parent first, since mkdir creates one level at a time.
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = Home() + "/.zel/sessions";
    ::mkdir((Home() + "/.zel").c_str(), 0700);
    ::mkdir(dir_.c_str(), 0700);
  }
  // A recording of `width` columns whose events are given as lines.
  void Record(const std::string& id, const std::string& events, int width = 60) {
    std::ofstream(dir_ + "/" + id + ".cast")
        << R"({"env":{"SHELL":"/bin/sh","TERM":"xterm"},"height":5,"meta":{"session_id":")" << id
        << R"(","user":"alice","host":"db1\u001b]0;x\u0007","device_id":"d","gateway_url":"g","request_id":")" << id
        << R"(","started_at":"2026-12-14T11:03:33Z"},"timestamp":1,"title":"t","version":2,"width":)" << width << "}\n"
        << events;
  }
  RunResult Zel(std::vector<std::string> args) {
    args.insert(args.begin(), ZelBinary());
    RunOptions opts;
    opts.env = {{"HOME", Home()}, {"ZEL_HOLD_WINDOW", std::nullopt}};
    return RunProgram(args, opts);
  }
  // The shell line that runs zel in tmux, then writes its status and the
  // terminal's mode beside the recordings.
  std::string InTerminal(const std::string& args) {
    // The inner shell writes its own process id and then execs zel, which keeps that id, so a
    // signal sent to the number in the pid file reaches zel itself. The whole line is in single
    // quotes, so args must not contain one.
    return "/bin/sh -c 'echo $$ > " + Home() + "/pid; HOME=" + Home() + " exec " + ZelBinary() + " " + args + "'";
  }
  std::string dir_;
};

TEST_F(PlayTest, SessionsListsWhatWasRecorded) {
  // The directory exists but is empty, and that is reported as a plain message.
  EXPECT_EQ(Zel({"sessions"}).out, "No recorded sessions in " + dir_ + ".\n");
  // The time of the last event is the duration: 125.25 seconds is listed as 2m05s, without the
  // fraction, while the JSON keeps 125.25.
  Record("req_1", "[0.5,\"o\",\"hello\"]\n[125.25,\"o\",\"bye\"]\n");
  auto r = Zel({"sessions"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The host name in the file cannot drive the terminal.
  EXPECT_NE(r.out.find("  alice@db1\\x1b]0;x\\a  2m05s  "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("  " + dir_ + "/req_1.cast\n")) << r.out;

  auto json = Zel({"sessions", "--json"});
  EXPECT_NE(json.out.find("\"duration\":125.25"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"started_at\":\"2026-12-14T11:03:33Z\""), std::string::npos) << json.out;
}

TEST_F(PlayTest, CatPrintsTheOutputAndWarnsOnceAboutDamage) {
  // Two of the five lines, "broken" and "{", are damaged. The "i" event is valid but holds typed
  // input, so it is neither printed nor counted. The jump to 999 seconds must not be waited out
  // with --cat.
  Record("req_1", "[0.5,\"o\",\"one \"]\nbroken\n[1,\"i\",\"typed\"]\n[999,\"o\",\"two\"]\n{\n");
  auto r = Zel({"play", "--cat", "req_1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "one two");
  EXPECT_EQ(r.err, "[zel] skipped 2 damaged lines of " + dir_ + "/req_1.cast\n");

  auto missing = Zel({"play", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "no recording \"nope\" in " + dir_ + " (zel sessions lists them)\n");
  // Zero is the boundary value: the speed has to be above it, and the recording exists, so the
  // message can only be about the speed.
  auto speed = Zel({"play", "--speed", "0", "req_1"});
  EXPECT_EQ(speed.err, "--speed must be a number above 0, not 0\n");
}

TEST_F(PlayTest, PausesQuitsAndPutsTheTerminalBack) {
  if (!Tmux::Available()) GTEST_SKIP() << "no tmux";
  // The event at 60 seconds keeps playback going, so it is the q key that ends it. The width of
  // 200 is more than the terminal's 80 columns and brings up the size notice.
  Record("req_1", "[0.1,\"o\",\"first\\r\\n\"]\n[0.9,\"o\",\"second\\r\\n\"]\n[60,\"o\",\"never\\r\\n\"]\n", 200);
  Tmux tmux(Home() + "/tmux.sock");
  // stty runs in the same terminal after zel has ended, so it records the mode zel left behind.
  const std::string after = "; echo status=$?; stty -a > " + Home() + "/stty; sleep 30";
  ASSERT_TRUE(tmux.Start(InTerminal("play req_1") + after));
  ASSERT_TRUE(tmux.WaitFor("first")) << tmux.Capture();
  EXPECT_NE(tmux.Capture().find("[zel] this recording is 200x5 but the terminal is 80x10"), std::string::npos);
  tmux.Keys({"Space"});
  // "second" is due 0.8 seconds after "first", so 1.5 seconds is long enough for it to appear if
  // the pause did not work.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(tmux.Capture().find("second"), std::string::npos) << "space did not pause";
  tmux.Keys({"Space"});
  ASSERT_TRUE(tmux.WaitFor("second")) << tmux.Capture();
  tmux.Keys({"q"});
  ASSERT_TRUE(tmux.WaitFor("status=0")) << tmux.Capture();
  ASSERT_TRUE(WaitForFile(Home() + "/stty"));
  std::string mode = Slurp(Home() + "/stty");
  // stty puts a minus before a setting that is off, so finding -icanon would mean that line mode
  // was not restored.
  EXPECT_EQ(mode.find("-icanon"), std::string::npos) << mode;
  // The space after -echo matters: stty -a also prints names such as -echonl and -echoprt, which
  // are normally off and would match without it.
  EXPECT_EQ(mode.find("-echo "), std::string::npos) << mode;
}

TEST_F(PlayTest, ASignalEndsItWithTheTerminalPutBack) {
  if (!Tmux::Available()) GTEST_SKIP() << "no tmux";
  // The event at 60 seconds keeps zel playing while the signal is sent.
  Record("req_1", "[0.1,\"o\",\"first\\r\\n\"]\n[60,\"o\",\"never\\r\\n\"]\n");
  Tmux tmux(Home() + "/tmux.sock");
  ASSERT_TRUE(tmux.Start(InTerminal("play req_1") + "; echo status=$?; stty -a > " + Home() + "/stty; sleep 30"));
  ASSERT_TRUE(tmux.WaitFor("first")) << tmux.Capture();
  // The pid file is written before zel starts, but the test still has to see it before reading the
  // number.
  ASSERT_TRUE(WaitForFile(Home() + "/pid"));
  pid_t pid = std::stoi(Slurp(Home() + "/pid"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // 143 is 128 plus 15, the number of SIGTERM, which is how a shell reports a program ended by
  // that signal.
  ASSERT_TRUE(tmux.WaitFor("status=143")) << tmux.Capture();
  ASSERT_TRUE(WaitForFile(Home() + "/stty"));
  std::string mode = Slurp(Home() + "/stty");
  EXPECT_EQ(mode.find("-icanon"), std::string::npos) << mode;
  EXPECT_EQ(mode.find("-echo "), std::string::npos) << mode;
}

}  // namespace
}  // namespace zel::testing
