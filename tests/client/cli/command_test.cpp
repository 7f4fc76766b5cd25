// The command tree's settings: flags land in the settings of their own run.
#include "client/cli/command.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zel::cli {
namespace {

// A root with a persistent --gateway and one command with -p, recording the
// settings each run hands to the action.
struct Tree {
  // One copy of the settings for each run that reached an action, in the order of the Execute
  // calls.
  std::vector<Settings> seen;
  std::vector<std::string> words;
  std::unique_ptr<RootCommand> root;

  // Both actions capture `this`, so a Tree must stay where it was built. Flags and actions are
  // attached before a command is moved into its parent, because the local pointer is empty after
  // the move.
  explicit Tree(Settings defaults) {
    auto top = std::make_unique<Command>("zel", "test root");
    // Reads defaults.gatewayURL here, before the constructor's last step moves `defaults` into the
    // root.
    top->AddFlag(Flag::String("gateway", "Gateway URL", &Settings::gatewayURL, defaults.gatewayURL).Persistent());
    auto connect = std::make_unique<Command>("connect", "test command");
    connect->AddFlag(Flag::Int("port", 'p', "port", &Settings::connectPort));
    connect->AddFlag(Flag::List("local-forward", 'L', "forward", &Settings::localForwards));
    // Sends the words after `--` to remoteCommand. The `other` command leaves this out and so gets
    // them among its positionals.
    connect->WithTrailing(&Settings::remoteCommand);
    connect->WithArgs(Args::kAny).Run([this](Command&, const Settings& s) -> Result<void> {
      seen.push_back(s);
      return {};
    });
    top->AddCommand(std::move(connect));
    auto other = std::make_unique<Command>("other", "takes no remote command");
    other->WithArgs(Args::kAny).Run([this](Command& self, const Settings& s) -> Result<void> {
      seen.push_back(s);
      words = self.Positionals();
      return {};
    });
    top->AddCommand(std::move(other));
    root = std::make_unique<RootCommand>(std::move(top), std::move(defaults), "1.0");
  }
};

// Three runs on one tree, with --gateway once after the command name and once before it. The
// middle run has no flags: a port of 2222 left over from the first would show there instead of 0.
TEST(RootCommand, EveryRunStartsFromTheDefaults) {
  Settings defaults;
  defaults.gatewayURL = "http://default:1";
  Tree t(defaults);
  ASSERT_TRUE(t.root->Execute({"connect", "-p", "2222", "--gateway", "http://other:2"}));
  ASSERT_TRUE(t.root->Execute({"connect"}));
  ASSERT_TRUE(t.root->Execute({"--gateway=http://third:3", "connect", "--port=7"}));
  ASSERT_EQ(t.seen.size(), 3u);
  EXPECT_EQ(t.seen[0].connectPort, 2222);
  EXPECT_EQ(t.seen[0].gatewayURL, "http://other:2");
  EXPECT_EQ(t.seen[1].connectPort, 0) << "a flag of the previous run stayed";
  EXPECT_EQ(t.seen[1].gatewayURL, "http://default:1");
  EXPECT_EQ(t.seen[2].connectPort, 7);
  EXPECT_EQ(t.seen[2].gatewayURL, "http://third:3");
}

TEST(RootCommand, TwoTreesShareNoSettings) {
  Settings a_defaults, b_defaults;
  a_defaults.gatewayURL = "http://a:1";
  b_defaults.gatewayURL = "http://b:1";
  Tree a(a_defaults), b(b_defaults);
  ASSERT_TRUE(a.root->Execute({"connect", "--gateway", "http://a:2", "-p", "1"}));
  ASSERT_TRUE(b.root->Execute({"connect"}));
  ASSERT_EQ(b.seen.size(), 1u);
  EXPECT_EQ(b.seen[0].gatewayURL, "http://b:1");
  EXPECT_EQ(b.seen[0].connectPort, 0);
}

// Only the first `--` ends the flags. The second is kept as a word, and `-p x` behind it is not
// parsed, so the port stays 2. The short and long forms of the list flag add to one list in the
// order given.
TEST(RootCommand, RepeatedListFlagsAndTheWordsAfterDashes) {
  Tree t(Settings{});
  ASSERT_TRUE(t.root->Execute({"connect", "-L", "8080:localhost:80", "db1", "--local-forward=9", "-p", "2", "--", "ls",
                               "-l", "--", "-p", "x"}));
  ASSERT_EQ(t.seen.size(), 1u);
  EXPECT_EQ(t.seen[0].localForwards, (std::vector<std::string>{"8080:localhost:80", "9"}));
  EXPECT_EQ(t.seen[0].connectPort, 2) << "a flag after the words after -- was taken";
  EXPECT_EQ(t.seen[0].remoteCommand, (std::vector<std::string>{"ls", "-l", "--", "-p", "x"}));

  // The list must be emptied between runs, not just appended to, or the two forwards of the first
  // run would show up here.
  ASSERT_TRUE(t.root->Execute({"connect", "db1"}));
  EXPECT_TRUE(t.seen[1].localForwards.empty());
  EXPECT_TRUE(t.seen[1].remoteCommand.empty());

  // A command that takes no remote command gets the words as positionals.
  ASSERT_TRUE(t.root->Execute({"other", "a", "--", "-b"}));
  EXPECT_EQ(t.words, (std::vector<std::string>{"a", "-b"}));
  EXPECT_TRUE(t.seen[2].remoteCommand.empty());
}

}  // namespace
}  // namespace zel::cli
