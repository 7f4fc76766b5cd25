/*
 * Runs the completion scripts that the built binary prints, in the shells they are meant for. Each
 * test writes the script it needs into a temporary directory, then has the shell parse it, calls
 * its completion function directly or presses Tab in a real terminal. Tests and steps for a shell
 * or tmux depend on its being installed, while bash is taken for granted.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/fs.h"
#include "support/process.h"
#include "support/tmux.h"

namespace zel::testing {
namespace {

// The name goes into the shell text unquoted, so it has to be a plain word.
bool Have(const std::string& program) { return RunProgram({"/bin/sh", "-c", "command -v " + program}).exit_code == 0; }

class Completion : public ::testing::Test {
 protected:
  // A failed assertion here keeps GoogleTest from running the test body, so the tests can use dir_
  // without checking it.
  void SetUp() override {
    auto dir = TempDir::Create("zel-completion-test-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  std::string Script(const std::string& shell) {
    auto r = RunProgram({ZelBinary(), "completion", shell});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string path = dir_->Path() + "/zel." + shell;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // shell reads it.
    std::ofstream(path) << r.out;
    return path;
  }
  std::optional<TempDir> dir_;
};

TEST_F(Completion, BashCompletesCommandsSubcommandsAndFlags) {
  std::string script = Script("bash");
  // Calls the completion function the way bash does and prints COMPREPLY.
  std::string driver = "source " + script +
                       "\n"
                       "t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); COMPREPLY=(); _zel;"
                       " printf '%s\\n' \"${COMPREPLY[*]}\"; }\n"
                       "t zel co\n"
                       "t zel completion ''\n"
                       "t zel --gateway http://gw con\n"
                       "t zel config --l\n"
                       "t zel --gateway ''\n"
                       "t zel connect -p 22 --\n"
                       "t zel ssh-config --\n";
  // Each call to t treats its last argument as the word being completed: "t zel co" gives two
  // words and index 1. The replies are joined into one line, so seven calls give seven lines. The
  // empty fifth line is the value after --gateway, for which nothing is offered; in the third call
  // that value is stepped over and commands are completed again.
  auto r = RunProgram({"/bin/bash", "-c", driver});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "connect config completion\n"
            "bash fish powershell zsh --help -h --gateway --log-server\n"
            "connect config\n"
            "--log-server\n"
            "\n"
            "--dynamic-forward --forward-agent --forward-x11 --help --local-forward --port --reason --remote-forward "
            "--gateway --log-server\n"
            "--help --install --pattern --uninstall --gateway --log-server\n");
}

TEST_F(Completion, EveryScriptParsesInItsShell) {
  for (const char* shell : {"zsh", "fish"}) {
    SCOPED_TRACE(shell);
    if (!Have(shell)) GTEST_SKIP() << shell << " is not installed";
    // With -n the shell parses the script without executing it, so this finds syntax errors and
    // says nothing about the completions offered.
    auto r = RunProgram({std::string("/usr/bin/") + shell, "-n", Script(shell)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  auto bash = RunProgram({"/bin/bash", "-n", Script("bash")});
  EXPECT_EQ(bash.exit_code, 0) << bash.err;
  // There is no PowerShell on Debian; check at least that it names the command tree.
  std::ifstream ps(Script("powershell"));
  std::string text((std::istreambuf_iterator<char>(ps)), {});
  EXPECT_NE(text.find("Register-ArgumentCompleter -Native -CommandName 'zel'"), std::string::npos);
  EXPECT_NE(text.find("'zel completion' = @("), std::string::npos);
}

TEST_F(Completion, FishOffersDescriptions) {
  if (!Have("fish")) GTEST_SKIP() << "fish is not installed";
  // complete -C prints what fish would offer for the given line, with a tab between each word and
  // its description.
  auto r = RunProgram({"/usr/bin/fish", "-c", "source " + Script("fish") + "; complete -C 'zel ver'"});
  EXPECT_EQ(r.out, "version\tPrint the ZEL version\n");
}

TEST_F(Completion, HostNamesFromTheCacheInBashAndFish) {
  // A fresh cache: completion asks no Gateway.
  const std::string home = dir_->Path() + "/home";
  ASSERT_TRUE(MakeDirs(home + "/.zel", 0700));
  std::ofstream(home + "/.zel/hosts.cache") << "db1\nweb.lan\n";
  // The binary's directory goes first in PATH, so that "zel" typed in the shell is the one under
  // test. HOME points at the prepared cache and keeps the user's own files out.
  const std::string bin = ZelBinary().substr(0, ZelBinary().rfind('/'));
  const std::string env = "HOME=" + home + " PATH=" + bin + ":/usr/bin:/bin ";

  if (Tmux::Available()) {
    Tmux tmux(dir_->Path() + "/tmux.sock");
    // Tab completion needs an interactive bash on a terminal, which tmux provides. The two options
    // keep start-up files from bringing in settings of their own.
    ASSERT_TRUE(tmux.Start(env + "/bin/bash --norc --noprofile", 100, 10));
    tmux.Keys({"source " + Script("bash"), "Enter"});
    // One cached host starts with "w", so a single Tab completes it in place.
    tmux.Keys({"zel connect w", "Tab"});
    EXPECT_TRUE(tmux.WaitFor("zel connect web.lan")) << tmux.Capture();
    // C-u clears the line first. "d" fits both the host db1 and the command doctor, which share no
    // further letter, so the second Tab makes bash list them.
    tmux.Keys({"C-u", "zel d", "Tab", "Tab"});
    EXPECT_TRUE(tmux.WaitFor("db1")) << tmux.Capture();
    EXPECT_TRUE(tmux.WaitFor("doctor")) << tmux.Capture();
  }
  if (Have("fish")) {
    // Three levels of quoting: sh runs the text, single quotes hold the fish program and double
    // quotes the line to complete. The script's path must therefore contain no quotes or spaces.
    auto r = RunProgram(
        {"/bin/sh", "-c", env + "/usr/bin/fish -c 'source " + Script("fish") + "; complete -C \"zel connect w\"'"});
    EXPECT_EQ(r.out, "web.lan\n") << r.err;
  }
  if (Have("zsh")) {
    auto r = RunProgram({"/usr/bin/zsh", "-n", Script("zsh")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

TEST_F(Completion, UnknownShellIsAnError) {
  auto r = RunProgram({ZelBinary(), "completion", "tcsh"});
  EXPECT_EQ(r.exit_code, 1);
  // The whole of standard error is compared, so a usage text printed along with the message would
  // fail the test.
  EXPECT_EQ(r.err, "unknown command \"tcsh\" for \"zel completion\"\n");
}

}  // namespace
}  // namespace zel::testing
