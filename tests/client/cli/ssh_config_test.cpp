// The ssh-config block read by the real ssh (ssh -G prints the configuration
// it would use for a host, without connecting), and --install/--uninstall on
// a table of starting ~/.ssh/config files.

#include "client/cli/ssh_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>

#include "base/fs.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace zel::cli {
namespace {

using zel::testing::RunProgram;

class SSHConfigTest : public zel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    null_ = std::fopen("/dev/null", "w");
  }
  void TearDown() override {
    std::fclose(null_);
    TempHomeTest::TearDown();
  }

  // What ssh would use for `host` with this configuration file: the
  // lower-cased option names of ssh -G and their values.
  std::map<std::string, std::string> Resolved(const std::string& config_file, const std::string& host) {
    auto r = RunProgram({"/usr/bin/ssh", "-G", "-F", config_file, host});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> out;
    for (std::string_view rest = r.out; !rest.empty();) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) out.emplace(line.substr(0, sp), line.substr(sp + 1));
    }
    return out;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::FILE* null_ = nullptr;
};

TEST_F(SSHConfigTest, SshSendsTheConfiguredHostsThroughZelAndChecksTheirKeysStrictly) {
  // A path with a space and a Gateway address with a % and a ' in it: ssh
  // must hand the program exactly these words. The stand-in notes them.
  ASSERT_TRUE(MakeDirs(Home() + "/my bin", 0700));
  const std::string zel = Home() + "/my bin/zel";
  ASSERT_TRUE(WriteFile(zel, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/proxy-args\"\n", 0700));
  const std::string url = "http://127.0.0.1:8443/it's%20here";
  const std::string kh = Home() + "/.zel/known_hosts";
  auto block = sshConfigText({zel, url, {"db1", "web-*", "10.0.0.?"}, kh});
  ASSERT_TRUE(block) << block.error().Text();
  const std::string file = Home() + "/block";
  ASSERT_TRUE(WriteFile(file, *block, 0600));

  for (const char* host : {"db1", "web-7", "10.0.0.5"}) {
    SCOPED_TRACE(host);
    auto c = Resolved(file, host);
    EXPECT_EQ(c.count("proxycommand"), 1u);
    EXPECT_EQ(c["userknownhostsfile"], kh);
    EXPECT_EQ(c["stricthostkeychecking"], "true");
    // The proxy's agent for this login, host and port, and its key offered.
    EXPECT_EQ(c["identityagent"], Home() + "/.zel/agent/" + c["user"] + "@" + host + ":22");
    EXPECT_EQ(c["identitiesonly"], "no");
  }
  auto other = Resolved(file, "db10");
  EXPECT_EQ(other.count("proxycommand"), 0u);
  EXPECT_NE(other["stricthostkeychecking"], "true");

  // A real run: ssh expands the tokens and the shell runs the program
  // (which then ends, so ssh fails: nothing is reached).
  RunProgram({"/usr/bin/ssh", "-F", file, "-o", "BatchMode=yes", "-p", "2200", "alice@web-7", "true"});
  EXPECT_EQ(ReadFile(Home() + "/proxy-args").value_or(""), "--gateway\n" + url + "\nproxy\nalice\nweb-7\n2200\n");

  // Without a host CA ssh keeps its own host-key checking.
  auto plain_block = sshConfigText({zel, url, {"db1"}, ""});
  ASSERT_TRUE(plain_block);
  ASSERT_TRUE(WriteFile(file, *plain_block, 0600));
  auto plain = Resolved(file, "db1");
  EXPECT_EQ(plain.count("proxycommand"), 1u);
  EXPECT_NE(plain["stricthostkeychecking"], "true");
  EXPECT_NE(plain["userknownhostsfile"], kh);
}

TEST_F(SSHConfigTest, RefusesWhatSshWouldReadAsSomethingElse) {
  const std::vector<std::string> bad_patterns = {"", "db 1", "db1\nHost *", "\"db1\"", "db1,db2", "db#1", "!"};
  for (const std::string& p : bad_patterns) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(sshConfigText({"/usr/bin/zel", "http://gw", {p}, ""}));
  }
  EXPECT_TRUE(sshConfigText({"/usr/bin/zel", "http://gw", {"!db9", "*"}, ""}));
  EXPECT_FALSE(sshConfigText({"/usr/bin/zel", "http://gw", {}, ""}));
  EXPECT_FALSE(sshConfigText({"/usr/bin/zel", "http://gw\nHost *", {"db1"}, ""}));
  EXPECT_FALSE(sshConfigText({"/usr/bin/zel", "http://gw", {"db1"}, "/h/\"x\"/known_hosts"}));
}

TEST_F(SSHConfigTest, InstallIncludesOnceAtTheTopAndUninstallLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no ~/.ssh/config
    bool symlink = false;
    unsigned mode = 0600;
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      // The first line is global: the Host line of the included block must
      // not reach past its file.
      {"host blocks", "ServerAliveInterval 30\nHost db1\n    User bob\n\nHost *\n    Compression yes\n", false, 0644},
      {"an include already", "Include ~/.ssh/config.d/*\nHost db1\n  Port 2222\n"},
      {"CRLF", "Host db1\r\n  User bob\r\n"},
      {"no trailing newline", "Host db1\n  User bob"},
      {"symlink", "Host db1\n  User bob\n", true},
  };
  const std::string config = Home() + "/.ssh/config";
  const std::string own = Home() + "/.zel/ssh_config";
  const std::string block = "Host db1\n    ProxyCommand /bin/false %r %h %p\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveAll(Home() + "/.ssh");
    RemoveAll(Home() + "/.zel");
    RemoveAll(Home() + "/dotfiles");
    std::string written = config;  // where the text lives
    if (c.before) {
      ASSERT_TRUE(MakeDirs(Home() + "/.ssh", 0700));
      if (c.symlink) {
        ASSERT_TRUE(MakeDirs(Home() + "/dotfiles", 0700));
        written = Home() + "/dotfiles/ssh_config";
        ASSERT_EQ(::symlink(written.c_str(), config.c_str()), 0);
      }
      ASSERT_TRUE(WriteFile(written, *c.before, c.mode));
      ASSERT_EQ(::chmod(written.c_str(), c.mode), 0);
    }

    ASSERT_TRUE(installSSHConfig(Home(), block, null_));
    auto after = ReadFile(written);
    ASSERT_TRUE(after);
    const std::string eol = c.before && c.before->find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string include = "Include " + own + eol;
    ASSERT_TRUE(after->ends_with(include + c.before.value_or(""))) << *after;
    EXPECT_TRUE(after->starts_with("# ")) << "a marker comment first";
    const std::string before = c.before.value_or("");
    EXPECT_EQ(std::count(after->begin(), after->end(), '\n'), std::count(before.begin(), before.end(), '\n') + 2);
    EXPECT_EQ(Mode(written), c.mode);
    EXPECT_EQ(Mode(Home() + "/.ssh"), 0700u);
    EXPECT_EQ(Mode(own), 0600u);
    EXPECT_EQ(ReadFile(own).value_or(""), block);
    struct stat st {};
    ASSERT_EQ(::lstat(config.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.symlink) << "a symlink stays one";

    // The real ssh reads the included block, and the user's own lines still
    // apply to every other host.
    EXPECT_EQ(Resolved(config, "db1")["proxycommand"], "/bin/false %r %h %p");
    if (c.before && c.before->find("ServerAliveInterval") != std::string::npos) {
      EXPECT_EQ(Resolved(config, "other")["serveraliveinterval"], "30");
      EXPECT_EQ(Resolved(config, "db1")["user"], "bob");
    }

    ASSERT_TRUE(installSSHConfig(Home(), block, null_));
    EXPECT_EQ(ReadFile(written).value_or(""), *after) << "a second install changes nothing";

    ASSERT_TRUE(uninstallSSHConfig(Home(), null_));
    EXPECT_NE(::access(own.c_str(), F_OK), 0);
    if (c.before) {
      EXPECT_EQ(ReadFile(written).value_or("<none>"), *c.before);
      EXPECT_EQ(Mode(written), c.mode);
    } else {
      EXPECT_NE(::access(config.c_str(), F_OK), 0) << "the file install created is gone";
    }
    ASSERT_TRUE(uninstallSSHConfig(Home(), null_)) << "nothing left to take out is no error";
  }
}

TEST(WithoutInclude, TakesOutOnlyTheLinesInstallAdded) {
  const std::string with = withInclude("Host a\n", "/h/.zel/ssh_config", false);
  // The user moved the lines further down and wrote a line of their own between.
  std::string moved = "Host a\n" + with.substr(0, with.find("Host a\n")) + "User x\n";
  EXPECT_EQ(withoutInclude(moved, "/h/.zel/ssh_config", nullptr), "Host a\nUser x\n");
  // A lone Include of the same file (its comment deleted) goes too; others stay.
  EXPECT_EQ(withoutInclude("Include /h/.zel/ssh_config\nInclude /h/other\n", "/h/.zel/ssh_config", nullptr),
            "Include /h/other\n");
  bool remove = true;
  EXPECT_EQ(withoutInclude(with, "/h/.zel/ssh_config", &remove), "Host a\n");
  EXPECT_FALSE(remove) << "the file was there before";
}

}  // namespace
}  // namespace zel::cli
