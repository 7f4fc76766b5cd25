// The command-line frame as a user meets it: the built binary, its exact
// standard output, standard error and exit status.
#include <gtest/gtest.h>

#include "support/process.h"

namespace zel::testing {
namespace {

RunResult Zel(std::vector<std::string> args, RunOptions options = {}) {
  args.insert(args.begin(), ZelBinary());
  // A clean slate for the settings unless a test sets them.
  options.env.try_emplace("ZEL_GATEWAY", std::nullopt);
  options.env.try_emplace("ZEL_LOG_SERVER", std::nullopt);
  options.env.try_emplace("ZEL_HOLD_WINDOW", std::nullopt);
  return RunProgram(args, options);
}

TEST(Binary, NoCommandPrintsRootHelp) {
  auto r = Zel({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(
      r.out.starts_with("ZEL is an SSH wrapper that provides zero-trust access with multi-step approval and "
                        "short-lived certificates.\n"));
  EXPECT_NE(r.out.find("  config      Show ZEL configuration\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(Binary, VersionFormsPrintTheSameLine) {
  for (auto args : {std::vector<std::string>{"--version"}, {"-v"}, {"version"}}) {
    auto r = Zel(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "zel version 0.5.0\n");
    EXPECT_EQ(r.err, "");
  }
}

// Start-up loads neither libcrypto nor libcurl: commands that neither sign
// nor speak HTTP never load them (the commands that do, in the end-to-end
// tests, load them when first needed).
TEST(Binary, LibrariesForCryptoAndHttpAreLoadedWhenFirstNeeded) {
  RunOptions debug;
  debug.env["LD_DEBUG"] = "files";
  for (auto args : {std::vector<std::string>{"version"}, {"config"}, {"help"}}) {
    auto r = Zel(args, debug);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err.find("libcrypto"), std::string::npos) << args[0];
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << args[0];
  }
}

TEST(Binary, ConfigShowsFlagOverEnvironmentOverDefault) {
  auto plain = Zel({"config", "extra", "words"});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out, "Gateway URL:  http://127.0.0.1:8443\nLog Server:   127.0.0.1:9923\n");

  RunOptions env;
  env.env["ZEL_GATEWAY"] = "https://gw.example:9443";
  env.env["ZEL_LOG_SERVER"] = "";
  auto from_env = Zel({"config"}, env);
  EXPECT_EQ(from_env.out, "Gateway URL:  https://gw.example:9443\nLog Server:   127.0.0.1:9923\n");
  auto help = Zel({"config", "--help"}, env);
  EXPECT_NE(help.out.find("(default \"https://gw.example:9443\")"), std::string::npos);

  auto flag_after = Zel({"config", "--gateway", "http://other:1", "--log-server=10.0.0.1:1"}, env);
  EXPECT_EQ(flag_after.out, "Gateway URL:  http://other:1\nLog Server:   10.0.0.1:1\n");
  auto flag_before = Zel({"--gateway=http://before:2", "config"}, env);
  EXPECT_EQ(flag_before.out, "Gateway URL:  http://before:2\nLog Server:   127.0.0.1:9923\n");
  // Given twice, the last value counts, wherever each one stands.
  auto twice = Zel({"--gateway", "a", "config", "--gateway", "b", "--log-server=c", "--log-server", "d"}, env);
  EXPECT_EQ(twice.exit_code, 0) << twice.err;
  EXPECT_EQ(twice.out, "Gateway URL:  b\nLog Server:   d\n");

  env.env["ZEL_GATEWAY"] = "";
  EXPECT_EQ(Zel({"config"}, env).out, "Gateway URL:  http://127.0.0.1:8443\nLog Server:   127.0.0.1:9923\n");
}

TEST(Binary, UsageOnlyForFlagAndArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string last_err_line;
    bool usage;
  };
  const Case cases[] = {
      {{"version", "extra"}, "unknown command \"extra\" for \"zel version\"", true},
      {{"config", "--bogus"}, "unknown flag: --bogus", true},
      {{"config", "-x"}, "unknown shorthand flag: 'x' in -x", true},
      {{"--gateway"}, "flag needs an argument: --gateway", true},
      {{"db1:22"}, "unknown command \"db1:22\" for \"zel\"", false},
      // A flag first: no shortcut, and the root has no command "db1".
      {{"-p", "222", "db1"}, "unknown command \"db1\" for \"zel\"", false},
      {{"--gateway", "URL", "alice@db1"}, "unknown command \"alice@db1\" for \"zel\"", false},
      {{"-v", "db1"}, "unknown command \"db1\" for \"zel\"", false},
      {{"./db1"}, "unknown command \"./db1\" for \"zel\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Zel(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(r.err.ends_with(c.last_err_line + "\n")) << r.err;
    EXPECT_EQ(r.err.starts_with("Usage:\n"), c.usage) << r.err;
  }
}

TEST(Binary, HelpGoesToStandardOutput) {
  auto by_command = Zel({"help", "version"});
  auto by_flag = Zel({"version", "-h"});
  EXPECT_EQ(by_command.exit_code, 0);
  EXPECT_EQ(by_flag.exit_code, 0);
  EXPECT_EQ(by_command.out, by_flag.out);
  EXPECT_TRUE(by_flag.out.starts_with("Print the ZEL version\n\nUsage:\n  zel version [flags]\n"));
  EXPECT_EQ(by_flag.err, "");
  // An unknown topic is no error either: help says so and shows the root's usage.
  auto unknown = Zel({"help", "bogus"});
  EXPECT_EQ(unknown.exit_code, 0);
  EXPECT_EQ(unknown.err, "");
  EXPECT_TRUE(unknown.out.starts_with("Unknown help topic \"bogus\"\n\nUsage:\n  zel [command]\n")) << unknown.out;
}

TEST(Binary, HoldWindowNeedsATerminal) {
  RunOptions options;
  options.env["ZEL_HOLD_WINDOW"] = "1";
  options.stdin_text = "\n";
  auto r = Zel({"nope:1"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "unknown command \"nope:1\" for \"zel\"\n");
}

}  // namespace
}  // namespace zel::testing
