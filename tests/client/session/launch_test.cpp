// The ssh launch on the passthrough path (standard input not a terminal),
// run in this process against a stand-in ssh; the recorded path needs a real
// terminal and is driven through tmux in pty_test.cpp.

#include "client/session/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "client/session/launch.h"
#include "client/session/launch_child.h"
#include "launch_fixture.h"

namespace zel::session {
namespace {

// The user's options and command, and zel's known-hosts file.
SshExtras Extras(std::vector<std::string> options, std::vector<std::string> command = {},
                 std::string known_hosts = {}) {
  SshExtras e;
  e.options = std::move(options);
  e.command = std::move(command);
  e.known_hosts = std::move(known_hosts);
  return e;
}

using testing::Exists;
using testing::ScopedEnv;
using testing::SplitLines;
using testing::StandInEnv;

TEST(BuildSSHArgs, ExactVectors) {
  const std::vector<std::string> common = {"-o", "StrictHostKeyChecking=accept-new",
                                           "-o", "ConnectTimeout=10",
                                           "-o", "CertificateFile=/t/id_ed25519-cert.pub",
                                           "-o", "IdentitiesOnly=yes",
                                           "-i", "/t/id_ed25519"};
  // Appends the part that varies to the fixed options, so each case spells out only what follows
  // the identity file.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = common;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    const char* name;
    std::int64_t port;
    bool tty;
    std::vector<std::string> want;
  };
  // The port appears only when it is positive and not 22: 2222 gives "-p 2222", while 0, -5 and 22
  // add nothing. "-tt" follows the tty flag alone.
  const Case cases[] = {
      {"recorded, port 23", 23, true, with({"-tt", "-p", "23", "alice@db1"})},
      {"port 22 is never passed", 22, true, with({"-tt", "alice@db1"})},
      {"port 0", 0, false, with({"alice@db1"})},
      {"negative port", -5, false, with({"alice@db1"})},
      {"passthrough, port 2222", 2222, false, with({"-p", "2222", "alice@db1"})},
      {"large port", 65535, false, with({"-p", "65535", "alice@db1"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildSSHArgs("alice", "db1", c.port, "/t/id_ed25519", "/t/id_ed25519-cert.pub", c.tty), c.want);
  }
}

TEST(BuildSSHArgs, UserAdditionsComeAfterZelsOptions) {
  const std::vector<std::string> common = {"-o", "StrictHostKeyChecking=accept-new",
                                           "-o", "ConnectTimeout=10",
                                           "-o", "CertificateFile=/t/c",
                                           "-o", "IdentitiesOnly=yes",
                                           "-i", "/t/k"};
  // Takes a head as well as a tail because scp's "-S" and program path come before the shared
  // options.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), common.begin(), common.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The remote command has a "-p" of its own. The "--" before the destination keeps ssh from
  // reading it as a port option.
  SshExtras extras = Extras({"-L", "8080:localhost:80", "-D", "1080"}, {"uptime", "-p"});
  EXPECT_EQ(
      buildSSHArgs("alice", "db1", 2222, "/t/k", "/t/c", true, extras),
      with({}, {"-tt", "-p", "2222", "-L", "8080:localhost:80", "-D", "1080", "--", "alice@db1", "uptime", "-p"}));
  EXPECT_EQ(buildSSHArgs("alice", "db1", 22, "/t/k", "/t/c", false, Extras({"-R", "9:h:9"})),
            with({}, {"-R", "9:h:9", "alice@db1"}))
      << "no -- without a remote command";

  // scp spells the port "-P", unlike ssh. The operand "-x" looks like an option, so "--" has to
  // stand before the operands.
  EXPECT_EQ(buildSCPArgs(2222, "/usr/bin/ssh", "/t/k", "/t/c", {"-r"}, {"-x", "alice@db1:/srv"}),
            with({"-S", "/usr/bin/ssh"}, {"-P", "2222", "-r", "--", "-x", "alice@db1:/srv"}));
  EXPECT_EQ(buildSCPArgs(22, "/usr/bin/ssh", "/t/k", "/t/c", {}, {"a", "alice@db1:"}),
            with({"-S", "/usr/bin/ssh"}, {"--", "a", "alice@db1:"}));
}

TEST(BuildSSHArgs, AKnownHostsFileOfZelsOwnIsCheckedStrictlyAndAlone) {
  const std::vector<std::string> tail = {"-o", "ConnectTimeout=10",  "-o", "CertificateFile=/t/c",
                                         "-o", "IdentitiesOnly=yes", "-i", "/t/k"};
  // Expected arguments once zel's own file is in use: checking is "yes" instead of "accept-new",
  // and the file option follows at once, ahead of the unchanged rest.
  auto strict = [&](const std::string& file_option, std::vector<std::string> rest) {
    std::vector<std::string> args = {"-o", "StrictHostKeyChecking=yes", "-o", file_option};
    args.insert(args.end(), tail.begin(), tail.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  EXPECT_EQ(buildSSHArgs("alice", "db1", 0, "/t/k", "/t/c", false, Extras({}, {}, "/h/.zel/known_hosts")),
            strict("UserKnownHostsFile=/h/.zel/known_hosts", {"alice@db1"}));
  // ssh splits the value at white space outside double quotes.
  EXPECT_EQ(buildSSHArgs("alice", "db1", 0, "/t/k", "/t/c", false, Extras({}, {}, "/h/a b/.zel/known_hosts")),
            strict("UserKnownHostsFile=\"/h/a b/.zel/known_hosts\"", {"alice@db1"}));
  // The approved host's canonical name is what the host certificate names;
  // one ssh could not read as a single name is left out.
  SshExtras aliased = Extras({}, {}, "/h/.zel/known_hosts");
  aliased.host_key_alias = "db1.example.com";
  auto args = buildSSHArgs("alice", "DB1.", 0, "/t/k", "/t/c", false, aliased);
  // Guards the iterator arithmetic below. Two option pairs, strict checking and the file, fill
  // indexes 0 to 3, so the alias pair is at 4 and 5.
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.begin() + 6),
            (std::vector<std::string>{"-o", "HostKeyAlias=db1.example.com"}));
  // The alias changes only the name used for checking the key; the destination stays as the user
  // typed it.
  EXPECT_EQ(args.back(), "alice@DB1.");
  // An upper-case letter, a leading dash, a space and a newline each make the alias unfit. The
  // whole vector is compared, so the launch goes ahead with no alias option at all.
  for (const char* unfit : {"DB1", "-F/x", "db1 ProxyCommand=x", "db1\nx"}) {
    aliased.host_key_alias = unfit;
    EXPECT_EQ(buildSSHArgs("alice", "db1", 0, "/t/k", "/t/c", false, aliased),
              strict("UserKnownHostsFile=/h/.zel/known_hosts", {"alice@db1"}))
        << unfit;
  }
  // Without zel's known-hosts file ssh keeps its own checking, and no alias.
  aliased = Extras({});
  aliased.host_key_alias = "db1.example.com";
  EXPECT_EQ(std::ranges::count(buildSSHArgs("alice", "db1", 0, "/t/k", "/t/c", false, aliased),
                               std::string("HostKeyAlias=db1.example.com")),
            0);
  auto scp = buildSCPArgs(22, "/usr/bin/ssh", "/t/k", "/t/c", {}, {"a", "alice@db1:"}, "/h/.zel/known_hosts");
  std::vector<std::string> want = {"-S", "/usr/bin/ssh"};
  for (auto& a : strict("UserKnownHostsFile=/h/.zel/known_hosts", {"--", "a", "alice@db1:"})) want.push_back(a);
  EXPECT_EQ(scp, want);
  scp = buildSCPArgs(22, "/usr/bin/ssh", "/t/k", "/t/c", {}, {"a", "alice@DB1:"}, "/h/.zel/known_hosts", "db1");
  // The "-S" pair in front moves everything by two, so the alias pair found at 4 and 5 for ssh is
  // at 6 and 7 here.
  EXPECT_EQ(std::vector<std::string>(scp.begin() + 6, scp.begin() + 8),
            (std::vector<std::string>{"-o", "HostKeyAlias=db1"}));
}

// The inputs are raw wait statuses: an exit code sits in the second byte, so 255 << 8 is exit 255,
// while a signal number sits in the low seven bits with 0x80 marking a core dump.
TEST(ExitText, DescribesStatusAndSignal) {
  EXPECT_EQ(exitText(0), "");
  EXPECT_EQ(exitText(255 << 8), "exit status 255");
  EXPECT_EQ(exitText(SIGTERM), "signal: terminated");
  EXPECT_EQ(exitText(SIGKILL), "signal: killed");
  EXPECT_EQ(exitText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
}

// Runs the launch with standard input, output and error redirected:
// input from a pipe holding `input`, output and error into files.
class PassthroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_.emplace("PATH", env_.Path());
    home_.emplace("HOME", env_.Home());
    tmp_.emplace("TMPDIR", env_.Tmp());
    dir_.emplace("STANDIN_DIR", env_.Log());
    // The sink appends under the mutex, and Logged copies under the same one, so a line logged
    // from another thread can't race with a reader.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    });
  }
  // The sink captures this fixture, so it has to be removed before the members it writes to are
  // destroyed.
  void TearDown() override { log::SetSink(nullptr); }

  template <class F>
  Result<void> Redirected(const std::string& input, F&& fn) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // The whole input is written before any reader exists, so it must fit in the pipe's buffer or
    // this write would block. Closing the write end afterwards lets the child see end of input.
    EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(p[1]);
    // Truncating on open means the two files hold only the output of the latest call. The
    // descriptors close on exec, but their dup2 copies at 0 to 2 don't, so the child inherits just
    // those.
    UniqueFd out(::open((env_.Root() + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd err(::open((env_.Root() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Text still buffered by stdio belongs to the test's real streams, so it must go out before
    // descriptors 1 and 2 are replaced.
    std::fflush(stdout);
    std::fflush(stderr);
    int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
    ::dup2(p[0], 0);
    ::dup2(out.Get(), 1);
    ::dup2(err.Get(), 2);
    ::close(p[0]);
    Result<void> r = fn();
    // Anything the launch left in the stdio buffers has to reach the files before the original
    // descriptors come back, or it would show up in the test's own output.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved[fd], fd);
      ::close(saved[fd]);
    }
    return r;
  }

  Result<void> Launch(const std::string& input, std::int64_t port = 0) {
    return Redirected(input, [&] { return spawnSSH("alice", "db1", port, key_.priv, cert_, meta_); });
  }

  std::string Out() const { return testing::Slurp(env_.Root() + "/stdout"); }
  std::string Err() const { return testing::Slurp(env_.Root() + "/stderr"); }
  std::string TmpDirUsed() const {
    auto lines = SplitLines(env_.LogFile("tmpdir"));
    return lines.empty() ? "" : lines[0];
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return log_;
  }

  StandInEnv env_;
  testing::TestKey key_ = testing::MakeTestKey();
  // The zero byte and the bytes above 0x7f show that the certificate is handled as binary. These
  // nine bytes encode to exactly twelve base64 characters with no padding.
  Bytes cert_ = {'c', 'e', 'r', 't', 0, 1, 2, 0xff, 0xfe};
  recorder::SessionMeta meta_{"req-1", "alice", "db1", "dev", "http://gw", "req-1", "2026-01-01T00:00:00Z"};
  std::optional<ScopedEnv> path_, home_, tmp_, dir_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(PassthroughTest, WritesKeyFilesRunsSshOnOwnStreamsAndRemovesThem) {
  ScopedEnv mode("STANDIN_MODE", "cat");
  auto r = Launch("first line\nsecond\n", 2222);
  ASSERT_TRUE(r) << r.error().Text();

  auto logged = Logged();
  ASSERT_EQ(logged.size(), 1u);
  // Only the end of the line is compared, leaving whatever the logger puts in front of the message
  // open.
  EXPECT_TRUE(logged[0].ends_with(" [zel] stdin is not a terminal — falling back to passthrough (no recording)\n"))
      << logged[0];

  // A fresh private directory under TMPDIR, gone afterwards.
  std::string dir = TmpDirUsed();
  EXPECT_TRUE(dir.starts_with(env_.Tmp() + "/zel-")) << dir;
  // "/zel-" is five characters and mkdtemp fills in six more, hence 5 + 6.
  EXPECT_EQ(dir.size(), env_.Tmp().size() + 5 + 6);
  EXPECT_FALSE(Exists(dir));
  EXPECT_TRUE(std::filesystem::is_empty(env_.Tmp()));

  std::vector<std::string> want = {"-o",       "StrictHostKeyChecking=accept-new",
                                   "-o",       "ConnectTimeout=10",
                                   "-o",       "CertificateFile=" + dir + "/id_ed25519-cert.pub",
                                   "-o",       "IdentitiesOnly=yes",
                                   "-i",       dir + "/id_ed25519",
                                   "-p",       "2222",
                                   "alice@db1"};
  EXPECT_EQ(SplitLines(env_.LogFile("argv")), want);
  EXPECT_EQ(env_.LogFile("modes"), "700\n600\n644\n");
  EXPECT_EQ(env_.LogFile("cert"), "ssh-ed25519-cert-v01@openssh.com Y2VydAABAv/+\n");
  // ssh-keygen derived this line from the private key file, so a match proves the file was both
  // readable and the right key. A prefix is enough, as a comment or newline may follow.
  EXPECT_TRUE(env_.LogFile("pub").starts_with(key_.authorized)) << env_.LogFile("pub");

  // The child read the program's own (redirected) input and wrote to its output.
  EXPECT_EQ(Out(), "got:first line\ngot:second\n");
  EXPECT_FALSE(Exists(env_.Home() + "/.zel")) << "no recording on this path";
}

TEST_F(PassthroughTest, ExitStatusAndStartFailuresInThePlatformsWords) {
  struct Case {
    const char* mode;
    const char* code;
    const char* want;  // "" for success
  };
  const Case cases[] = {
      {"exit", "0", ""},
      {"exit", "1", "exit status 1"},
      {"exit", "255", "exit status 255"},
      {"signal", "0", "signal: terminated"},
  };
  // All cases share one fixture, so each also checks that the launch before it left nothing in the
  // temporary directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.code);
    ScopedEnv mode("STANDIN_MODE", c.mode);
    ScopedEnv code("STANDIN_CODE", c.code);
    auto r = Launch("");
    if (*c.want == '\0') {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
    EXPECT_FALSE(Exists(TmpDirUsed()));
    EXPECT_TRUE(std::filesystem::is_empty(env_.Tmp()));
  }
  // Each launch truncates the output files, so these two checks see only the last case.
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Err(), "");  // the signal case printed nothing
}

TEST_F(PassthroughTest, ChildOutputAndErrorReachTheProgramsStreams) {
  auto r = Launch("");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Out(), "out line\n");
  EXPECT_EQ(Err(), "err line\n");
}

TEST_F(PassthroughTest, SpawnSSHPassthroughRunsWithoutForcedTerminal) {
  ScopedEnv code("STANDIN_CODE", "7");
  auto r = Redirected(
      "", [&] { return spawnSSHPassthrough("bob", "h.example", 22, "/k/id_ed25519", "/k/id_ed25519-cert.pub"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exit status 7");
  auto argv = SplitLines(env_.LogFile("argv"));
  EXPECT_EQ(argv.back(), "bob@h.example");
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "-tt"), argv.end());
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "-p"), argv.end());
}

TEST_F(PassthroughTest, NoSshOnPathFailsAndRemovesKeyDirectory) {
  ScopedEnv path("PATH", env_.Home());  // a directory without ssh
  auto r = Launch("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exec: \"ssh\": executable file not found in $PATH");
  EXPECT_TRUE(std::filesystem::is_empty(env_.Tmp()));
}

TEST_F(PassthroughTest, SshInWorkingDirectoryIsNotFoundThroughEmptyPathEntry) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(env_.Bin());
  ScopedEnv path("PATH", ":/nonexistent");  // "" would mean the working directory
  auto r = Launch("");
  // Goes back before the assertions, since a failing ASSERT returns at once and would leave later
  // tests in a directory that is about to be removed.
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exec: \"ssh\": executable file not found in $PATH");
  EXPECT_EQ(env_.LogFile("argv"), "") << "the stand-in must not have run";
  EXPECT_TRUE(std::filesystem::is_empty(env_.Tmp()));
}

TEST_F(PassthroughTest, TempDirectoryFailure) {
  ScopedEnv tmp("TMPDIR", env_.Root() + "/missing");
  auto r = Launch("");
  ASSERT_FALSE(r);
  // The error must name the step, the call and the path tried. The rest of the template is left
  // open, and the system's reason is checked at the end of the text.
  EXPECT_TRUE(r.error().Text().starts_with("create temp dir: mkdtemp " + env_.Root() + "/missing/zel-"))
      << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(": No such file or directory")) << r.error().Text();
  // A missing log file reads as "", so this shows that ssh was not started once the directory
  // could not be made.
  EXPECT_EQ(env_.LogFile("argv"), "");
}

}  // namespace
}  // namespace zel::session
