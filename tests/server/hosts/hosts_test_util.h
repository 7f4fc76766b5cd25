#pragma once
// Helpers for the host setup tests: a CA and a user key made by ssh-keygen,
// a generated setup script, and a root directory to install it under.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "server/hosts/krl.h"
#include "server/hosts/setup_script.h"
#include "support/process.h"
#include "support/sshd.h"

namespace zel::server::hosts::testing {

using zel::testing::RunProgram;
using zel::testing::RunQuiet;
using zel::testing::RunResult;

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("zel-hosts-test-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    ASSERT_TRUE(Keygen("ca", "test-ca"));
    auto line = ReadFile(Path("ca.pub"));
    ASSERT_TRUE(line);
    input_.host = "db1";
    input_.ca_line = *line;
    input_.gateway_url = "https://gateway.example.com";
    input_.krl = EmptyKrl(1700000000);
    // A host whose sshd reads sshd_config.d, as Debian's does.
    ASSERT_TRUE(MakeDirs(Root() + "/etc/ssh", 0755));
    ASSERT_TRUE(WriteFile(Root() + "/etc/ssh/sshd_config", "Include /etc/ssh/sshd_config.d/*.conf\n", 0644));
  }

  std::string Path(const std::string& name) const { return dir_->Path() + "/" + name; }
  std::string Root() const { return Path("root"); }

  // An ed25519 key pair made by ssh-keygen at Path(name) and name.pub.
  bool Keygen(const std::string& name, const std::string& comment = "key") {
    std::string out;
    bool ok = RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", Path(name)}, &out);
    EXPECT_TRUE(ok) << out;
    return ok;
  }

  // Writes the script for input_ and runs it with these arguments.
  RunResult RunSetup(std::vector<std::string> args) {
    auto script = SetupScript(input_);
    EXPECT_TRUE(script) << script.error().Text();
    if (!script) return {};
    EXPECT_TRUE(WriteFile(Path("setup.sh"), *script, 0600));
    args.insert(args.begin(), {"/bin/sh", Path("setup.sh")});
    return RunProgram(args);
  }

  std::optional<TempDir> dir_;
  SetupInput input_;
};

}  // namespace zel::server::hosts::testing
