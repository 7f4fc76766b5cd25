// The recorded launch in a real terminal: tmux runs a shell, the shell runs
// zel-launch-driver (spawnSSH with fixed inputs), and the stand-in ssh runs
// on the launch's pseudo-terminal.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "json/reader.h"
#include "launch_fixture.h"
#include "support/process.h"

namespace zel::session {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::SplitLines;
using testing::StandInEnv;
using testing::WaitFor;

const std::string kTmux = "/usr/bin/tmux";
const std::string kDriver = std::string(ZEL_BUILD_DIR) + "/tools/zel-launch-driver";

struct CastEvent {
  double offset;
  std::string code;
  std::string data;
};

struct Cast {
  json::Value header;
  std::vector<CastEvent> events;
  std::string Joined(const std::string& code) const {
    std::string out;
    for (const auto& e : events) {
      if (e.code == code) out += e.data;
    }
    return out;
  }
};

// Reads a cast file, checking that every line is whole and well-formed.
Cast ReadCast(const std::string& path) {
  Cast cast;
  std::string text = testing::Slurp(path);
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << "cast file must end with a whole line";
  auto lines = SplitLines(text);
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return cast;
  auto h = json::Parse(lines[0]);
  EXPECT_TRUE(h && h->IsObject()) << lines[0];
  if (h) cast.header = *h;
  double last = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto v = json::Parse(lines[i]);
    EXPECT_TRUE(v && v->IsArray() && v->AsArray().size() == 3) << lines[i];
    if (!v || !v->IsArray() || v->AsArray().size() != 3) continue;
    const auto& a = v->AsArray();
    CastEvent e{a[0].AsDouble(), a[1].AsString(), a[2].AsString()};
    EXPECT_LE(last, e.offset);
    last = e.offset;
    cast.events.push_back(std::move(e));
  }
  return cast;
}

bool ProcessGone(const std::string& pid_text) {
  if (pid_text.empty()) return false;
  int pid = std::atoi(pid_text.c_str());
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A tmux server of its own with one detached session running /bin/sh in an
// environment where the stand-in is ssh.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kTmux.c_str(), X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    sock_ = env_.Root() + "/tmux.sock";
  }
  void TearDown() override {
    if (!sock_.empty()) Tmux({"kill-server"});
  }

  zel::testing::RunResult Tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {kTmux, "-S", sock_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return zel::testing::RunProgram(argv, {.env = {}, .stdin_text = {}, .timeout = 10s, .cwd = {}});
  }

  void StartShell(int cols, int rows, const std::string& home = "") {
    std::string cmd = "env PATH=" + env_.Path() + " HOME=" + (home.empty() ? env_.Home() : home) +
                      " TMPDIR=" + env_.Tmp() + " STANDIN_DIR=" + env_.Log() + " /bin/sh";
    auto r = Tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(cols), "-y", std::to_string(rows), cmd});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void Type(const std::string& text) {
    auto r = Tmux({"send-keys", "-t", "t", "-l", text});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Tmux({"send-keys", "-t", "t", "Enter"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string Screen() { return Tmux({"capture-pane", "-p", "-t", "t"}).out; }

  // The shell line that runs the driver between two snapshots of the
  // terminal mode and notes its exit status. The inner shell is not
  // interactive, so it goes on after a child ended by SIGINT.
  std::string DriverLine(const std::string& tag, const std::string& env, const std::string& redirect = "",
                         const std::string& flags = "") {
    std::string l = env_.Log() + "/" + tag;
    return "stty -g > " + l + ".before; sh -c '" + env + kDriver + flags + " --session-id " + tag + " --result " + l +
           ".result alice db1" + redirect + "; echo $? > " + l + ".rc'; stty -g > " + l + ".after; touch " + l +
           ".done";
  }
  bool WaitLog(const std::string& name) {
    return WaitFor([&] { return Exists(env_.Log() + "/" + name); }, 15s);
  }
  std::string Log(const std::string& name) { return env_.LogFile(name); }
  std::string CastPath(const std::string& tag) { return env_.Home() + "/.zel/sessions/" + tag + ".cast"; }

  StandInEnv env_;
  std::string sock_;
};

TEST_F(TerminalTest, RecordsOutputInputAndResizeOnATerminalOfItsOwn) {
  StartShell(120, 40);
  Type(DriverLine("s1", "STANDIN_MODE=interactive "));
  ASSERT_TRUE(WaitLog("ready")) << Screen();

  Type("hello <world>");
  ASSERT_TRUE(WaitFor([&] { return Screen().find("got:hello <world>") != std::string::npos; }, 10s)) << Screen();
  ASSERT_EQ(Tmux({"resize-window", "-t", "t", "-x", "90", "-y", "25"}).exit_code, 0);
  ASSERT_TRUE(
      WaitFor([&] { return testing::Slurp(CastPath("s1")).find("\"r\",\"90x25\"") != std::string::npos; }, 10s));
  Type("size");
  ASSERT_TRUE(WaitLog("size"));
  Type("exit 3");
  ASSERT_TRUE(WaitLog("s1.done")) << Screen();

  EXPECT_EQ(Log("s1.result"), "ssh exited 3\n");
  EXPECT_EQ(Log("s1.rc"), "1\n");
  EXPECT_EQ(Log("s1.before"), Log("s1.after")) << "terminal mode not restored";
  EXPECT_FALSE(Log("s1.before").empty());

  // The child ran on a terminal of its own: forced, sized like the user's,
  // controlling, and resized with it.
  auto argv = SplitLines(Log("argv"));
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-tt"), argv.end());
  EXPECT_EQ(Log("size"), "25 90\n");
  EXPECT_FALSE(Exists(SplitLines(Log("tmpdir"))[0]));
  EXPECT_TRUE(std::filesystem::is_empty(env_.Tmp()));

  Cast cast = ReadCast(CastPath("s1"));
  ASSERT_TRUE(cast.header.IsObject());
  EXPECT_EQ(cast.header.Find("width")->AsDouble(), 120);
  EXPECT_EQ(cast.header.Find("height")->AsDouble(), 40);
  EXPECT_EQ(cast.header.Find("meta")->Find("session_id")->AsString(), "s1");
  std::string out = cast.Joined("o");
  EXPECT_NE(out.find("size: 40 120\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CTTY_OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("got:hello <world>\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("size: 25 90\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("WINCH 25 90"), std::string::npos) << out;
  EXPECT_EQ(cast.Joined("i"), "hello <world>\rsize\rexit 3\r");
  EXPECT_EQ(cast.Joined("r"), "90x25");

  // A standard player takes the file (it needs a terminal, so it runs in the pane).
  std::string played = env_.Log() + "/played";
  Type("asciinema cat " + CastPath("s1") + " > " + played + "; echo $? > " + played + ".rc");
  ASSERT_TRUE(WaitLog("played.rc")) << Screen();
  EXPECT_EQ(Log("played.rc"), "0\n");
  EXPECT_NE(Log("played").find("got:hello <world>\r\n"), std::string::npos) << Log("played");
}

TEST_F(TerminalTest, ExitStatusOnTheRecordedPathAndOutputJustBeforeExit) {
  StartShell(80, 24);
  struct Case {
    std::string tag;
    std::string env;
    std::string want;
  };
  const Case cases[] = {
      {"ok", "STANDIN_MODE=exit STANDIN_CODE=0 ", "ok\n"},
      {"e255", "STANDIN_MODE=exit STANDIN_CODE=255 ", "ssh exited 255\n"},
      {"sig", "STANDIN_MODE=signal ", "ssh exited -1\n"},
      {"burst", "STANDIN_MODE=burst ", "ok\n"},
      {"nossh", "PATH=" + env_.Home() + " ", "start ssh: exec: \"ssh\": executable file not found in $PATH\n"},
      // A process left behind holding the terminal must not keep the launch.
      {"orphan", "STANDIN_MODE=orphan ", "ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    Type(DriverLine(c.tag, c.env));
    ASSERT_TRUE(WaitLog(c.tag + ".done")) << Screen();
    EXPECT_EQ(Log(c.tag + ".result"), c.want);
    EXPECT_EQ(Log(c.tag + ".rc"), c.want == "ok\n" ? "0\n" : "1\n");
    EXPECT_EQ(Log(c.tag + ".before"), Log(c.tag + ".after"));
    EXPECT_TRUE(std::filesystem::is_empty(env_.Tmp()));
  }
  // Both of the child's streams arrive on its terminal and are recorded.
  EXPECT_EQ(ReadCast(CastPath("e255")).Joined("o"), "out line\r\nerr line\r\n");
  // Everything written right before the exit reached the file and the screen.
  std::string burst = ReadCast(CastPath("burst")).Joined("o");
  EXPECT_TRUE(burst.starts_with("1\r\n2\r\n3\r\n"));
  EXPECT_TRUE(burst.ends_with("\r\n19999\r\n20000\r\n")) << burst.substr(burst.size() - 40);
  EXPECT_EQ(std::count(burst.begin(), burst.end(), '\n'), 20000);
  EXPECT_NE(Screen().find("20000"), std::string::npos);
  EXPECT_NE(ReadCast(CastPath("orphan")).Joined("o").find("left one behind"), std::string::npos);
  ::kill(std::atoi(Log("orphan").c_str()), SIGKILL);
  // A child that could not start leaves a closed recording with its header only.
  Cast nossh = ReadCast(CastPath("nossh"));
  EXPECT_TRUE(nossh.header.IsObject());
  EXPECT_TRUE(nossh.events.empty());
}

// A flood of output mixing escapes, controls and characters of two to four
// bytes: the cast's output events, joined, are exactly the bytes the child
// wrote, and so is what reached the program's output, however the relay cut
// and joined its reads. No event carries more than 32 KiB.
TEST_F(TerminalTest, OutputEventsJoinToExactlyWhatTheChildWrote) {
  const std::string pieces[] = {"plain words ", "\x1b[32m",     "\x1b[0m",          "\r\n",         "\t",    "<&>\"\\",
                                "\xC3\xA9",     "\xE2\x94\x80", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\x7f/", "\x01"};
  std::string data;
  uint32_t x = 12345;
  while (data.size() < 600 * 1024) {
    x = x * 1103515245 + 12345;
    data += pieces[(x >> 16) % std::size(pieces)];
  }
  ASSERT_TRUE(WriteFile(env_.Root() + "/data", data, 0600));

  StartShell(80, 24);
  Type(DriverLine("flood", "STANDIN_MODE=stream STANDIN_DATA=" + env_.Root() + "/data ",
                  " > " + env_.Log() + "/stdout"));
  ASSERT_TRUE(WaitLog("flood.done")) << Screen();
  EXPECT_EQ(Log("flood.result"), "ok\n");

  Cast cast = ReadCast(CastPath("flood"));
  std::string joined = cast.Joined("o");
  EXPECT_EQ(joined.size(), data.size());
  EXPECT_TRUE(joined == data) << "first difference at byte "
                              << std::mismatch(joined.begin(), joined.end(), data.begin(), data.end()).first -
                                     joined.begin();
  EXPECT_TRUE(Log("stdout") == data) << "the program's output differs from the child's";
  size_t largest = 0;
  for (const auto& e : cast.events) largest = std::max(largest, e.data.size());
  EXPECT_LE(largest, 32u * 1024);
  EXPECT_GT(cast.events.size(), 1u);
}

// The child's output and what it writes to its terminal (a question, the
// echo of the answer) both reach the screen and the cast file; the output
// gets the terminal's processing of the moment: line feeds become CR LF
// before raw mode and stay as they are in it.
TEST_F(TerminalTest, QuestionsOnTheTerminalAndOutputInEachMode) {
  StartShell(80, 24);
  Type(DriverLine("ask", "STANDIN_MODE=prompt "));
  ASSERT_TRUE(WaitFor([&] { return Screen().find("Continue?") != std::string::npos; }, 10s)) << Screen();
  Type("yes");
  ASSERT_TRUE(WaitLog("ask.done")) << Screen();
  EXPECT_EQ(Log("ask.result"), "ok\n");
  EXPECT_EQ(ReadCast(CastPath("ask")).Joined("o"), "before\r\nContinue? yes\r\nanswer:yes\r\n\tindented\r\nraw\nline");
  EXPECT_NE(Screen().find("answer:yes"), std::string::npos) << Screen();
}

TEST_F(TerminalTest, UnavailableRecorderFallsBackToPassthrough) {
  ASSERT_TRUE(WriteFile(env_.Root() + "/notadir", "x", 0600));
  StartShell(80, 24, env_.Root() + "/notadir");
  Type(DriverLine("norec", "STANDIN_MODE=exit STANDIN_CODE=0 ", " > " + env_.Log() + "/stdout"));
  ASSERT_TRUE(WaitLog("norec.done")) << Screen();
  EXPECT_EQ(Log("norec.result"), "ok\n");
  std::string out = Log("stdout");
  EXPECT_NE(out.find(" [zel] WARNING: recorder unavailable (create sessions dir: mkdir " + env_.Root() +
                     "/notadir: Not a directory) — running without recording\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("out line\n"), std::string::npos) << out;
  auto argv = SplitLines(Log("argv"));
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "-tt"), argv.end());
  EXPECT_TRUE(std::filesystem::is_empty(env_.Tmp()));
}

// The program ended from outside while ssh runs: the clean-up still runs
// (terminal mode, recorder, key directory), the child is hung up, and the
// program ends as the signal would have ended it.
// Every signal that would end the program by default gets the clean-up
// first, then ends it the same way. With a lookup thread left over from a
// stalled probe (it started before the launch), neither a terminating
// signal nor a window change goes astray.
TEST_F(TerminalTest, TerminatingSignalsCleanUpThenEndTheProgram) {
  StartShell(80, 24);
  struct Case {
    const char* tag;
    int sig;
    bool stalled_lookup;
  };
  const Case cases[] = {
      {"term", SIGTERM, false}, {"int", SIGINT, false},     {"hup", SIGHUP, false},   {"quit", SIGQUIT, false},
      {"usr1", SIGUSR1, false}, {"alrm", SIGALRM, false},   {"pipe", SIGPIPE, false}, {"xcpu", SIGXCPU, false},
      {"rt", SIGRTMIN, false},  {"stalled", SIGTERM, true},
  };
  int cols = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::string tag = c.tag;
    ::unlink((env_.Log() + "/ready").c_str());
    Type(DriverLine(tag, "STANDIN_MODE=interactive ", "", c.stalled_lookup ? " --stalled-lookup" : ""));
    ASSERT_TRUE(WaitLog("ready")) << Screen();
    std::string tmpdir = SplitLines(Log("tmpdir"))[0];
    ASSERT_TRUE(Exists(tmpdir + "/id_ed25519"));
    int driver = std::atoi(Log("ppid").c_str());
    ASSERT_GT(driver, 1);
    if (c.stalled_lookup) {
      // The change reaches the launch (it records it) and the child.
      --cols;
      ASSERT_EQ(Tmux({"resize-window", "-t", "t", "-x", std::to_string(cols), "-y", "24"}).exit_code, 0);
      const std::string event = "\"r\",\"" + std::to_string(cols) + "x24\"";
      EXPECT_TRUE(WaitFor([&] { return testing::Slurp(CastPath(tag)).find(event) != std::string::npos; }, 10s));
      Type("size");
      const std::string size = "size: 24 " + std::to_string(cols);
      EXPECT_TRUE(WaitFor([&] { return Screen().find(size) != std::string::npos; }, 10s)) << Screen();
    }
    ASSERT_EQ(::kill(driver, c.sig), 0);

    ASSERT_TRUE(WaitLog(tag + ".done")) << Screen();
    EXPECT_EQ(Log(tag + ".rc"), std::to_string(128 + c.sig) + "\n");
    EXPECT_FALSE(Exists(env_.Log() + "/" + tag + ".result")) << "the driver must not have returned normally";
    EXPECT_EQ(Log(tag + ".before"), Log(tag + ".after")) << "terminal mode not restored";
    EXPECT_FALSE(Exists(tmpdir));
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(Log("pid")); }, 5s)) << "stand-in still running";
    Cast cast = ReadCast(CastPath(tag));
    EXPECT_NE(cast.Joined("o").find("CTTY_OK"), std::string::npos);
  }
}

// Text typed while the approval is awaited is echoed once, by the user's
// own terminal, as it would be with ssh alone: the child's terminal does not
// echo it a second time, on the screen or in the recording.
TEST_F(TerminalTest, TypeaheadIsEchoedOnce) {
  StartShell(80, 24);
  Type("sleep 2; " + DriverLine("ahead", "STANDIN_MODE=interactive "));
  Type("typed-ahead");
  ASSERT_TRUE(WaitLog("ready")) << Screen();
  ASSERT_TRUE(WaitFor([&] { return Screen().find("got:typed-ahead") != std::string::npos; }, 10s)) << Screen();
  Type("exit 0");
  ASSERT_TRUE(WaitLog("ahead.done")) << Screen();
  EXPECT_EQ(Log("ahead.result"), "ok\n");

  // The child's terminal started in the user's mode, echo included (ssh
  // gives the remote terminal that mode); the text typed ahead waited until
  // the child had turned echo off, so it shows once.
  EXPECT_TRUE(std::regex_search(Log("tty-start"), std::regex("(^|[ ;])echo[ ;]"))) << Log("tty-start");
  const std::string screen = Screen();
  size_t seen = 0;
  for (size_t at = screen.find("typed-ahead"); at != std::string::npos; at = screen.find("typed-ahead", at + 1)) ++seen;
  EXPECT_EQ(seen, 2u) << "the terminal's echo and the stand-in's answer, nothing more:\n" << screen;
  Cast cast = ReadCast(CastPath("ahead"));
  EXPECT_EQ(cast.Joined("i"), "typed-ahead\nexit 0\r");
  const std::string out = cast.Joined("o");
  EXPECT_EQ(out.find("typed-ahead"), out.find("got:typed-ahead") + 4) << out;
  EXPECT_EQ(out.find("typed-ahead", out.find("got:typed-ahead") + 5), std::string::npos) << out;
}

TEST_F(TerminalTest, ClosingTheTerminalWindowRemovesTheKey) {
  StartShell(80, 24);
  Type(DriverLine("closed", "STANDIN_MODE=interactive "));
  ASSERT_TRUE(WaitLog("ready")) << Screen();
  std::string tmpdir = SplitLines(Log("tmpdir"))[0];
  ASSERT_TRUE(Exists(tmpdir + "/id_ed25519"));

  // The window goes away: its terminal hangs up on the shell and the driver.
  ASSERT_EQ(Tmux({"kill-server"}).exit_code, 0);
  EXPECT_TRUE(WaitFor([&] { return !Exists(tmpdir); }, 10s)) << "key directory left behind";
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(Log("pid")); }, 10s)) << "stand-in still running";
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(Log("ppid")); }, 10s)) << "driver still running";
  EXPECT_FALSE(Exists(env_.Log() + "/closed.result"));
  Cast cast = ReadCast(CastPath("closed"));
  EXPECT_NE(cast.Joined("o").find("CTTY_OK"), std::string::npos);
}

}  // namespace
}  // namespace zel::session
