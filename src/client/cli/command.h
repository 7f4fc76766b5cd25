#pragma once
// A small command tree over CLI11. CLI11 does the tokenising, flag matching
// and subcommand selection; this layer adds what the program promises its
// users: help on standard output, usage text on standard error only for flag
// and argument-count errors, argument-count rules, typed flags with exact
// error texts, and a tree that help and shell completion are generated from.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/cli/settings.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zel::cli {

enum class Args { kAny, kNone, kExactlyOne };

struct Flag {
  enum class Kind { kBool, kString, kInt, kStringList, kDouble };

  // A flag is bound to the member of Settings that its value goes to.
  using StringSetting = std::string Settings::*;
  using BoolSetting = bool Settings::*;
  using IntSetting = long Settings::*;
  using ListSetting = std::vector<std::string> Settings::*;
  using DoubleSetting = double Settings::*;

  static Flag String(std::string long_name, std::string help, StringSetting value, std::string default_text = {});
  static Flag Bool(std::string long_name, std::string help, BoolSetting value);
  static Flag Bool(std::string long_name, char short_name, std::string help, BoolSetting value);
  static Flag Int(std::string long_name, char short_name, std::string help, IntSetting value,
                  std::string default_text = {});
  // Repeatable: every value given, in order.
  static Flag List(std::string long_name, char short_name, std::string help, ListSetting value);
  static Flag Double(std::string long_name, std::string help, DoubleSetting value, std::string default_text = {});
  Flag& Persistent() {
    persistent = true;
    return *this;
  }

  std::string long_name;  // without dashes
  char short_name = 0;    // 0 when there is none
  std::string help;
  Kind kind = Kind::kString;
  std::string default_text;  // shown in help; empty shows nothing
  bool persistent = false;   // valid on every command, before or after its word
  // Where the parsed value goes; null for the flags the parser adds itself.
  StringSetting string_value = nullptr;
  BoolSetting bool_value = nullptr;
  IntSetting int_value = nullptr;
  ListSetting list_value = nullptr;
  DoubleSetting double_value = nullptr;

  // Parser state of one Execute.
  std::string raw;
  std::vector<std::string> raw_list;
  bool raw_bool = false;
  CLI::Option* option = nullptr;

  std::string Names() const;  // "-p, --port" or "--gateway"
  bool TakesValue() const { return kind != Kind::kBool; }
  std::string TypeName() const;  // "string", "int", "" for booleans
};

class Command {
 public:
  // A command's work, given the command (for its words) and the settings
  // of this run (defaults with the given flags applied).
  using Action = std::function<Result<void>(Command&, const Settings&)>;

  Command(std::string use, std::string short_desc);

  // The first word of the use line.
  const std::string& Name() const { return name_; }
  const std::string& Use() const { return use_; }
  const std::string& Short() const { return short_; }
  Command& Long(std::string text) {
    long_ = std::move(text);
    return *this;
  }
  const std::string& LongText() const { return long_; }
  Command& WithArgs(Args rule) {
    args_rule_ = rule;
    return *this;
  }
  Command& Run(Action action) {
    action_ = std::move(action);
    return *this;
  }
  bool Runnable() const { return static_cast<bool>(action_); }
  // Left out of help and completion (a helper the completion scripts run).
  Command& Hidden() {
    hidden_ = true;
    return *this;
  }
  bool IsHidden() const { return hidden_; }
  // The words after "--" go to this setting instead of the positionals
  // (a command to run remotely).
  Command& WithTrailing(Flag::ListSetting setting) {
    trailing_ = setting;
    return *this;
  }

  Command& AddFlag(Flag flag);
  Command& AddCommand(std::unique_ptr<Command> child);

  const std::vector<std::string>& Positionals() const { return positionals_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  const std::vector<std::unique_ptr<Flag>>& Flags() const { return flags_; }
  const Command* Parent() const { return parent_; }
  // "zel completion bash"
  std::string Path() const;
  // The flags valid on this command: its own, then the persistent ones of its ancestors.
  // Both sorted by long name; the local ones include -h/--help (and
  // -v/--version on the root), which the parser adds by itself.
  std::vector<Flag> LocalFlags() const;
  std::vector<Flag> InheritedFlags() const;

  std::string HelpText() const;
  std::string UsageText() const;

 private:
  friend class RootCommand;
  std::string name_, use_, short_, long_;
  Args args_rule_ = Args::kAny;
  Action action_;
  Flag::ListSetting trailing_ = nullptr;
  bool hidden_ = false;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::vector<std::string> positionals_;
  bool help_requested_ = false;
};

// The root command with its whole tree and the settings' defaults; Execute
// parses and runs one command.
class RootCommand {
 public:
  RootCommand(std::unique_ptr<Command> root, Settings defaults, std::string version);
  ~RootCommand();

  Command& Root() { return *root_; }
  const Command& Root() const { return *root_; }
  // Parses args (without the program name), runs the selected command's
  // action and returns its error. Help and version output go to standard
  // output; usage text for flag and argument errors to standard error.
  Result<void> Execute(const std::vector<std::string>& args);

 private:
  void Build(Command& cmd, CLI::App& app);
  Result<void> Dispatch(Command& cmd);
  // The unknown-command error for the first command word (skipping flags
  // and their values) that names no command of a command that has some, as
  // in "zel -p 222 db1"; empty when there is none.
  std::string unknownCommandWord(const std::vector<std::string>& args) const;
  bool takesNoValue(const Command& cmd, const std::string& name, bool is_long) const;

  std::unique_ptr<Command> root_;
  const Settings defaults_;
  std::string version_;
  // State of one Execute: CLI11's apps, which of our commands each one
  // stands for, and what was asked for.
  std::unique_ptr<CLI::App> app_;
  std::map<const CLI::App*, Command*> commands_;
  bool version_requested_ = false;
  std::vector<std::string> trailing_;  // the words after the first "--"
  bool has_trailing_ = false;
};

}  // namespace zel::cli
