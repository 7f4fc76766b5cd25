// The recorded path: zel connect on a terminal (a tmux pane), the remote
// shell sees the pane's size and follows its changes, and the cast file
// holds output, input and resize events that asciinema can play. Also the
// clean-up of the key directory when the window goes away.

#include <algorithm>
#include <map>
#include <regex>

#include "e2e/world.h"
#include "json/reader.h"

namespace zel::e2e {
namespace {

// A tmux server of our own (private socket, no configuration file).
class Tmux {
 public:
  explicit Tmux(const std::string& dir) : sock_(dir + "/tmux.sock") {}
  ~Tmux() { Run({"kill-server"}); }

  bool Run(const std::vector<std::string>& args, std::string* out = nullptr) const {
    std::vector<std::string> argv = {"tmux", "-S", sock_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunQuiet(argv, out);
  }
  std::string Screen() const {
    std::string out;
    Run({"capture-pane", "-p", "-J", "-S", "-200", "-t", "e2e"}, &out);
    return out;
  }
  std::string Format(const std::string& fmt) const {
    std::string out;
    Run({"display-message", "-p", "-t", "e2e", fmt}, &out);
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
  }
  // Types a line into the pane.
  bool Type(const std::string& line) const {
    return Run({"send-keys", "-t", "e2e", "-l", line}) && Run({"send-keys", "-t", "e2e", "Enter"});
  }

 private:
  std::string sock_;
};

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Recorded : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    tmux_.emplace(test_dir_->Path());
  }
  void TearDown() override {
    if (HasFailure() && tmux_) std::fprintf(stderr, "--- pane ---\n%s\n", tmux_->Screen().c_str());
    tmux_.reset();
    World::TearDown();
  }

  // Starts zel connect in a 100x30 pane. With `exec`, the pane's first
  // process writes its ID to a file and then becomes zel, so the ID is zel's;
  // otherwise zel runs as its child, which writes zel's exit status to a file.
  void StartInPane(bool exec) {
    // sshd's log is shared by the tests of this run: count what was there.
    const size_t sessions = Count(sshd_->Log(), "Starting session: shell on pts");
    std::string cmd = "echo $$ > " + ShellQuote(test_dir_->Path() + "/zel.pid") + (exec ? "; exec env" : "; env");
    for (const auto& [k, v] : Env()) {
      if (v) cmd += " " + k + "=" + ShellQuote(*v);
    }
    cmd += " " + ShellQuote(ZEL_BINARY) + " connect " + ShellQuote(Target());
    if (!exec) cmd += "; echo $? > " + ShellQuote(StatusFile());
    ASSERT_TRUE(tmux_->Run({"new-session", "-d", "-s", "e2e", "-x", "100", "-y", "30", cmd, ";", "set-option", "-t",
                            "e2e", "remain-on-exit", "on"}));
    ASSERT_TRUE(WaitFor([&] { return tmux_->Screen().find("Certificate received!") != std::string::npos; }));
    // The remote shell is up once sshd has started it.
    ASSERT_TRUE(WaitFor([&] { return Count(sshd_->Log(), "Starting session: shell on pts") > sessions; }));
    pid_ = std::stoi(ReadText(test_dir_->Path() + "/zel.pid"));
  }

  std::string StatusFile() const { return test_dir_->Path() + "/zel.status"; }

  // Types a command that ends by printing MARK-<n>, and waits for that mark.
  bool RunRemote(const std::string& command, int n) {
    tmux_->Type(command + "; echo MARK-$((" + std::to_string(n) + "+0))");
    return WaitFor([&] { return tmux_->Screen().find("MARK-" + std::to_string(n) + "\n") != std::string::npos; });
  }

  std::optional<Tmux> tmux_;
  pid_t pid_ = 0;
};

TEST_F(Recorded, TerminalSizeResizeAndCastFile) {
  Enroll();
  StartInPane(false);
  ASSERT_TRUE(RunRemote("stty size", 1));
  EXPECT_NE(tmux_->Screen().find("\n30 100\n"), std::string::npos);
  // The remote terminal echoes what is typed: it took the user's mode.
  EXPECT_NE(tmux_->Screen().find("stty size; echo MARK-$((1+0))"), std::string::npos) << tmux_->Screen();
  // While the keys are out on disk, they are in one private directory.
  auto dirs = ZelTempDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(std::filesystem::status(dirs[0]).permissions(), std::filesystem::perms::owner_all);

  ASSERT_TRUE(tmux_->Run({"resize-window", "-t", "e2e", "-x", "120", "-y", "40"}));
  ASSERT_TRUE(WaitFor([&] { return tmux_->Format("#{window_width}x#{window_height}") == "120x40"; }));
  ASSERT_TRUE(RunRemote("stty size", 2));
  EXPECT_NE(tmux_->Screen().find("\n40 120\n"), std::string::npos);

  tmux_->Type("exit");
  ASSERT_TRUE(WaitFor([&] { return !ReadText(StatusFile()).empty(); }));
  EXPECT_EQ(ReadText(StatusFile()), "0\n");
  EXPECT_TRUE(ZelTempDirs().empty());

  auto casts = CastFiles();
  ASSERT_EQ(casts.size(), 1u);
  std::istringstream lines(ReadText(casts[0]));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  auto header = json::Parse(line);
  ASSERT_TRUE(header.has_value()) << line;
  ASSERT_TRUE(header->IsObject());
  EXPECT_EQ(header->Find("version")->AsDouble(), 2);
  EXPECT_EQ(header->Find("width")->AsDouble(), 100);
  EXPECT_EQ(header->Find("height")->AsDouble(), 30);
  const json::Value* meta = header->Find("meta");
  ASSERT_NE(meta, nullptr);
  const std::string id = meta->Find("session_id")->AsString();
  EXPECT_EQ(std::filesystem::path(casts[0]).filename().string(), id + ".cast");
  EXPECT_EQ(meta->Find("request_id")->AsString(), id);
  EXPECT_EQ(meta->Find("user")->AsString(), testing::CurrentUser());
  EXPECT_EQ(meta->Find("host")->AsString(), "127.0.0.1");
  EXPECT_EQ(meta->Find("gateway_url")->AsString(), gw_->URL());
  EXPECT_EQ(meta->Find("device_id")->AsString().size(), 64u);
  EXPECT_TRUE(std::regex_match(meta->Find("started_at")->AsString(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));

  std::map<std::string, int> kinds;
  std::string typed, resizes;
  double last = 0;
  while (std::getline(lines, line)) {
    auto ev = json::Parse(line);
    ASSERT_TRUE(ev.has_value() && ev->IsArray() && ev->AsArray().size() == 3) << line;
    const auto& a = ev->AsArray();
    EXPECT_GE(a[0].AsDouble(), last);
    last = a[0].AsDouble();
    const std::string& kind = a[1].AsString();
    ++kinds[kind];
    if (kind == "i") typed += a[2].AsString();
    if (kind == "r") resizes += a[2].AsString() + " ";
  }
  EXPECT_GT(kinds["o"], 0);
  EXPECT_GT(kinds["i"], 0);
  EXPECT_NE(typed.find("stty size"), std::string::npos);
  EXPECT_NE(resizes.find("120x40"), std::string::npos) << resizes;

  // asciinema wants a terminal even to print a recording: script lends it one.
  std::string played;
  ASSERT_TRUE(testing::RunQuiet({"script", "-qec", "asciinema cat " + ShellQuote(casts[0]), "/dev/null"}, &played))
      << played;
  EXPECT_NE(played.find("MARK-2"), std::string::npos);
}

TEST_F(Recorded, ClosingTheWindowRemovesTheKeyDirectory) {
  Enroll();
  StartInPane(true);
  ASSERT_TRUE(RunRemote("true", 1));
  ASSERT_EQ(ZelTempDirs().size(), 1u);
  // Killing the session hangs up the pane's terminal: zel gets SIGHUP.
  ASSERT_TRUE(tmux_->Run({"kill-server"}));
  ASSERT_TRUE(WaitFor([&] {
    return ::kill(pid_, 0) != 0 ||
           ReadText("/proc/" + std::to_string(pid_) + "/stat").find(") Z ") != std::string::npos;
  }));
  EXPECT_TRUE(ZelTempDirs().empty());
}

}  // namespace
}  // namespace zel::e2e
