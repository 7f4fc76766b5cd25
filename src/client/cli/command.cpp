#include "client/cli/command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/check.h"

namespace zel::cli {
namespace {

void WriteOut(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Text that is already wide enough comes back whole. The test also keeps the unsigned subtraction
// from wrapping round to a huge count.
std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Six spaces take the place of "  -p, " when there is no short name, so the long names line up in
// one column.
std::string FlagLine(const Flag& f) {
  std::string left = f.short_name ? std::string("  -") + f.short_name + ", --" : std::string("      --");
  left += f.long_name;
  if (f.TakesValue()) left += " " + f.TypeName();
  return left;
}

// Only a single string default is quoted: (default "x") against (default 22).
std::string FlagHelp(const Flag& f) {
  std::string h = f.help;
  if (!f.default_text.empty()) {
    h += f.kind == Flag::Kind::kString ? " (default \"" + f.default_text + "\")" : " (default " + f.default_text + ")";
  }
  return h;
}

// Two passes: the widest left column must be known before the first line can be padded.
std::string FlagBlock(const std::vector<Flag>& flags) {
  size_t width = 0;
  for (const Flag& f : flags) width = std::max(width, FlagLine(f).size());
  std::string out;
  for (const Flag& f : flags) out += Pad(FlagLine(f), width) + "   " + FlagHelp(f) + "\n";
  return out;
}

void SortFlags(std::vector<Flag>& flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.long_name < b.long_name; });
}

// Only what help and completion need; the parser state stays behind.
Flag Describe(const Flag& f) {
  // The setting pointers are not copied either, so a described flag cannot store a value. A new
  // field that help is to show must be added here.
  Flag d;
  d.long_name = f.long_name;
  d.short_name = f.short_name;
  d.help = f.help;
  d.kind = f.kind;
  d.default_text = f.default_text;
  d.persistent = f.persistent;
  return d;
}

// A decimal number, as a flag value.
bool ParseDouble(const std::string& text, double* out) {
  // strtod skips leading blanks by itself, so " 1.5" has to be refused before the call.
  if (text.empty() || text[0] == ' ' || text[0] == '\t') return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Three failures are told apart from success: out of range ("1e999" sets errno), nothing read
  // ("abc" leaves end at the start) and leftover text ("1.5x"). The output is untouched in each
  // case.
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

// Strict decimal integer, as a flag value.
bool ParseLong(std::string text, long* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 10 is fixed: "010" reads as ten, and "0x1F" stops at the x and is refused by the next
  // test.
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == ' ' || text[0] == '\t') return false;
  *out = v;
  return true;
}

// "-xyz" is reported as 'x' in -xyz, while "--name=1" is cut at the equals sign and reported as
// --name. Without an equals sign the whole word is kept.
Error UnknownFlag(const std::string& arg) {
  if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
    return Errorf("unknown shorthand flag: '%c' in %s", arg[1], arg.c_str());
  }
  std::string name = arg.substr(0, arg.find('='));
  return Errorf("unknown flag: %s", name.c_str());
}

// A flag of `kind` that binds `slot` (one of Flag's setting members) to `value`.
template <class Member>
Flag MakeFlag(Flag::Kind kind, std::string long_name, char short_name, std::string help, Member Flag::*slot,
              Member value, std::string default_text = {}) {
  Flag f;
  f.long_name = std::move(long_name);
  f.short_name = short_name;
  f.help = std::move(help);
  f.kind = kind;
  // Just this one setting member is filled; the others stay null, and Dispatch tests for null
  // before it stores.
  f.*slot = value;
  f.default_text = std::move(default_text);
  return f;
}

}  // namespace

Flag Flag::String(std::string long_name, std::string help, StringSetting value, std::string default_text) {
  return MakeFlag(Kind::kString, std::move(long_name), 0, std::move(help), &Flag::string_value, value,
                  std::move(default_text));
}

// The 0 means no short name; LocalFlags sets one afterwards for its help and version entries.
Flag Flag::Bool(std::string long_name, std::string help, BoolSetting value) {
  return MakeFlag(Kind::kBool, std::move(long_name), 0, std::move(help), &Flag::bool_value, value);
}

Flag Flag::Bool(std::string long_name, char short_name, std::string help, BoolSetting value) {
  return MakeFlag(Kind::kBool, std::move(long_name), short_name, std::move(help), &Flag::bool_value, value);
}

Flag Flag::Int(std::string long_name, char short_name, std::string help, IntSetting value, std::string default_text) {
  return MakeFlag(Kind::kInt, std::move(long_name), short_name, std::move(help), &Flag::int_value, value,
                  std::move(default_text));
}

Flag Flag::List(std::string long_name, char short_name, std::string help, ListSetting value) {
  return MakeFlag(Kind::kStringList, std::move(long_name), short_name, std::move(help), &Flag::list_value, value);
}

Flag Flag::Double(std::string long_name, std::string help, DoubleSetting value, std::string default_text) {
  return MakeFlag(Kind::kDouble, std::move(long_name), 0, std::move(help), &Flag::double_value, value,
                  std::move(default_text));
}

std::string Flag::Names() const {
  std::string n = short_name ? std::string("-") + short_name + ", " : std::string();
  return n + "--" + long_name;
}

std::string Flag::TypeName() const {
  switch (kind) {
    case Kind::kBool:
      return "";
    case Kind::kInt:
      return "int";
    case Kind::kDouble:
      return "float";
    case Kind::kString:
    case Kind::kStringList:
      return "string";
  }
  ZEL_UNREACHABLE("a flag kind without a type name");
}

Command::Command(std::string use, std::string short_desc) : use_(std::move(use)), short_(std::move(short_desc)) {
  // Cut from the member because the parameter has already been moved from. "copy SRC" gives
  // "copy", and a use line without a space is the name as a whole.
  name_ = use_.substr(0, use_.find(' '));
}

Command& Command::AddFlag(Flag flag) {
  // Each flag gets its own heap object, so its address holds when the vector grows; Build binds
  // CLI11 to fields inside it.
  flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *this;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The child holds a plain pointer back, so this command must stay at its address while the child
  // lives. The child must not be null.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *this;
}

std::string Command::Path() const { return parent_ ? parent_->Path() + " " + name_ : name_; }

std::vector<Flag> Command::LocalFlags() const {
  std::vector<Flag> out;
  for (auto& f : flags_) out.push_back(Describe(*f));
  // These entries are for display and bind to no setting; Build registers the working help and
  // version flags with CLI11.
  out.push_back(Flag::Bool("help", "help for " + name_, nullptr));
  out.back().short_name = 'h';
  if (parent_ == nullptr) {
    out.push_back(Flag::Bool("version", "version for " + name_, nullptr));
    out.back().short_name = 'v';
  }
  SortFlags(out);
  return out;
}

std::vector<Flag> Command::InheritedFlags() const {
  std::vector<Flag> out;
  // Starts at the parent, because the command's own persistent flags are already among the local
  // ones.
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (auto& f : p->flags_) {
      if (f->persistent) out.push_back(Describe(*f));
    }
  }
  SortFlags(out);
  return out;
}

std::string Command::UsageText() const {
  std::string out = "Usage:\n";
  if (Runnable()) {
    // The parent's path is joined with the full use line rather than the name, so the argument
    // words show up too.
    std::string line = (parent_ ? parent_->Path() + " " : std::string()) + use_;
    line += " [flags]";
    out += "  " + line + "\n";
  }
  if (!children_.empty()) out += "  " + Path() + " [command]\n";

  if (!children_.empty()) {
    std::vector<const Command*> kids;
    for (auto& c : children_) {
      if (!c->hidden_) kids.push_back(c.get());
    }
    // Sorts a list of pointers, which leaves the children in the order they were added. Hidden
    // ones are gone by now and do not widen the column.
    std::sort(kids.begin(), kids.end(), [](const Command* a, const Command* b) { return a->name_ < b->name_; });
    size_t width = 0;
    for (auto* c : kids) width = std::max(width, c->name_.size());
    out += "\nAvailable Commands:\n";
    for (auto* c : kids) out += "  " + Pad(c->name_, width) + "  " + c->short_ + "\n";
  }
  if (auto local = LocalFlags(); !local.empty()) out += "\nFlags:\n" + FlagBlock(local);
  if (auto inherited = InheritedFlags(); !inherited.empty()) out += "\nGlobal Flags:\n" + FlagBlock(inherited);
  if (!children_.empty()) {
    out += "\nUse \"" + Path() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string Command::HelpText() const {
  const std::string& desc = long_.empty() ? short_ : long_;
  std::string out;
  if (!desc.empty()) out = desc + "\n\n";
  return out + UsageText();
}

RootCommand::RootCommand(std::unique_ptr<Command> root, Settings defaults, std::string version)
    : root_(std::move(root)), defaults_(std::move(defaults)), version_(std::move(version)) {}

// Defined here because deleting the CLI11 app needs its complete type, which the header only
// declares.
RootCommand::~RootCommand() = default;

// Recurses through the tree, pairing each command with one CLI11 app and binding the parser to
// fields of the command and its flags. Those fields are reset first, since the tree outlives a
// single run.
void RootCommand::Build(Command& cmd, CLI::App& app) {
  commands_[&app] = &cmd;
  // CLI11's own help flag prints CLI11's help and throws; ours is a plain
  // flag, and Dispatch prints this tree's help text on standard output.
  app.set_help_flag();
  // A flag a command does not know is handed up to its parents: that is how
  // the root's persistent flags (--gateway) work after the command word.
  app.fallthrough();
  // One child at most per level, and none is accepted too, so a bare group word parses and reaches
  // Dispatch.
  app.require_subcommand(0, 1);
  cmd.positionals_.clear();
  cmd.help_requested_ = false;
  app.add_flag("-h,--help", cmd.help_requested_);
  if (cmd.parent_ == nullptr) {
    // Words nothing takes are kept in remaining() rather than thrown, so that
    // Execute reports them in the program's words (unknown command or flag).
    app.allow_extras();
    // With an empty version text the flag is not registered, and -v is treated as an unknown flag.
    if (!version_.empty()) app.add_flag("-v,--version", version_requested_);
  } else if (cmd.children_.empty()) {
    // Leaf commands collect their words; Dispatch applies the count rule.
    app.add_option("args", cmd.positionals_);
  }
  // Number flags are registered as plain text as well, so Dispatch decides what counts as a number
  // and words the error.
  for (auto& f : cmd.flags_) {
    std::string names = f->short_name ? std::string("-") + f->short_name + ",--" + f->long_name : "--" + f->long_name;
    f->raw.clear();
    f->raw_bool = false;
    f->raw_list.clear();
    if (f->kind == Flag::Kind::kBool) {
      f->option = app.add_flag(names, f->raw_bool);
    } else if (f->kind == Flag::Kind::kStringList) {
      // One value per occurrence, every occurrence kept.
      f->option = app.add_option(names, f->raw_list)
                      ->expected(1)
                      ->allow_extra_args(false)
                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      // Given twice, the last value counts.
      f->option = app.add_option(names, f->raw)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
  for (auto& child : cmd.children_) {
    // CLI11 keeps the sub app inside its parent, so replacing the top app frees them all.
    CLI::App* sub = app.add_subcommand(child->name_, child->short_);
    Build(*child, *sub);
  }
}

Result<void> RootCommand::Execute(const std::vector<std::string>& args) {
  // Works on the tree alone, before a parser is built, so a mistyped command word is named even
  // when a bad flag follows it.
  if (auto unknown = unknownCommandWord(args); !unknown.empty()) return Fail(Error::New(std::move(unknown)));
  // The keys are addresses of the previous run's apps, which are freed when app_ is replaced
  // below.
  commands_.clear();
  version_requested_ = false;
  app_ = std::make_unique<CLI::App>(root_->short_, root_->name_);
  Build(*root_, *app_);

  // The deepest command CLI11 selected so far.
  auto selected = [&]() -> Command* {
    CLI::App* app = app_.get();
    for (;;) {
      auto subs = app->get_subcommands();
      if (subs.empty()) break;
      // Build lets one child be chosen per level, so the first is the only one.
      app = subs.front();
    }
    return commands_[app];
  };

  // CLI11's parse(std::vector<std::string>&) takes its arguments in reverse
  // order (it pops them off the back as it goes), so the last one comes first.
  // The words after the first "--" are kept aside: a command that runs a
  // remote command takes them whole; for any other they are positionals,
  // as the parser would have made them.
  auto dashes = std::find(args.begin(), args.end(), std::string("--"));
  has_trailing_ = dashes != args.end();
  // Without "--" the range is empty; stepping one past the end iterator would be invalid.
  trailing_.assign(has_trailing_ ? dashes + 1 : args.end(), args.end());
  // Begins with the word just before "--" and runs back to the first. For a b -- c this gives b,
  // a, while trailing_ holds c; the dashes go to neither.
  std::vector<std::string> reversed(std::make_reverse_iterator(dashes), args.rend());
  try {
    app_->parse(reversed);
  } catch (const CLI::ParseError& e) {
    Command* cmd = selected();
    std::string what = e.what();
    Error err = Error::New(what);
    if (e.get_name() == "ArgumentMismatch") {
      // The parser's message starts with the flag's name, so the part before the first colon is
      // kept.
      err = Errorf("flag needs an argument: %s", what.substr(0, what.find(':')).c_str());
    } else if (e.get_name() == "ConversionError") {
      err = Errorf("invalid flag value: %s", what.c_str());
    }
    WriteOut(stderr, cmd->UsageText());
    return Fail(err);
  } catch (const std::exception& e) {
    // Passed through "%s" so that a percent sign in the message is not read as a format.
    return Fail(Errorf("%s", e.what()));
  }

  Command* cmd = selected();
  if (has_trailing_ && cmd->trailing_ == nullptr) {
    // A leaf command gets the words after its other positionals, in the order typed. A group or
    // the root has no place for them, so the first one is reported as an unknown command; a bare
    // "--" passes.
    if (cmd->children_.empty() && cmd->parent_ != nullptr) {
      cmd->positionals_.insert(cmd->positionals_.end(), trailing_.begin(), trailing_.end());
    } else if (!trailing_.empty()) {
      return Fail(Errorf("unknown command \"%s\" for \"%s\"", trailing_[0].c_str(), cmd->Path().c_str()));
    }
  }
  for (const std::string& extra : app_->remaining()) {
    if (extra == "--") continue;
    // A lone "-" counts as a word, not a flag, as in unknownCommandWord.
    if (extra.size() > 1 && extra[0] == '-') {
      WriteOut(stderr, cmd->UsageText());
      return Fail(UnknownFlag(extra));
    }
    return Fail(Errorf("unknown command \"%s\" for \"%s\"", extra.c_str(), cmd->Path().c_str()));
  }
  if (version_requested_) {
    // -v reaches the root through fallthrough even after a command word, but
    // only `zel -v` asks for the version; `zel config -v` is an unknown flag.
    if (cmd != root_.get()) {
      WriteOut(stderr, cmd->UsageText());
      return Fail(UnknownFlag("-v"));
    }
    // Answered ahead of Dispatch, so -v and -h together on the root print the version.
    WriteOut(stdout, root_->name_ + " version " + version_ + "\n");
    return {};
  }
  return Dispatch(*cmd);
}

std::string RootCommand::unknownCommandWord(const std::vector<std::string>& args) const {
  const Command* cmd = root_.get();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      // A flag; unless it carries its value ("=") or is known to take none,
      // the next word is its value.
      bool is_long = a[1] == '-';
      // For a flag -p that takes a value, "-p 222" passes over both words, whereas "-p222" and
      // "--port=222" carry the value and pass over one.
      if (a.find('=') == std::string::npos && (is_long || a.size() == 2) &&
          !takesNoValue(*cmd, is_long ? a.substr(2) : a.substr(1, 1), is_long)) {
        ++i;
      }
      continue;
    }
    if (cmd->children_.empty()) break;  // the command's own words from here
    const Command* next = nullptr;
    for (const auto& child : cmd->children_) {
      if (child->name_ == a) next = child.get();
    }
    if (next == nullptr) return Sprintf("unknown command \"%s\" for \"%s\"", a.c_str(), cmd->Path().c_str());
    // Going down a level also changes which flags takesNoValue looks up for the words that follow.
    cmd = next;
  }
  return {};
}

bool RootCommand::takesNoValue(const Command& cmd, const std::string& name, bool is_long) const {
  auto matches = [&](const Flag& f) {
    return is_long ? f.long_name == name : name.size() == 1 && f.short_name == name[0];
  };
  // -h/--help everywhere and -v/--version on the root take no value.
  if (is_long ? name == "help" || (&cmd == root_.get() && name == "version")
              : name == "h" || (&cmd == root_.get() && name == "v")) {
    return true;
  }
  // Searches from the command up to the root, and the nearest match decides. A command's own flags
  // all count, an ancestor's only when persistent.
  for (const Command* c = &cmd; c != nullptr; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if ((c == &cmd || f->persistent) && matches(*f)) return f->kind == Flag::Kind::kBool;
    }
  }
  return false;  // unknown: the parser reports it
}

Result<void> RootCommand::Dispatch(Command& cmd) {
  // Comes before the checks below, so help is shown even when a number flag or the argument count
  // is wrong.
  if (cmd.help_requested_) {
    WriteOut(stdout, cmd.HelpText());
    return {};
  }
  // Flag values: the parsed text goes to this run's settings, typed where needed.
  Settings settings = defaults_;
  // Runs from the command up to the root, so if two given flags share a setting, the ancestor's
  // value is stored last and stays.
  for (const Command* c = &cmd; c != nullptr; c = c->parent_) {
    for (auto& f : c->flags_) {
      // A flag that was not given leaves the value from defaults_ in place; default_text is only
      // shown in help and plays no part here.
      if (f->option == nullptr || f->option->count() == 0) continue;
      switch (f->kind) {
        case Flag::Kind::kBool:
          // Stores the parsed value rather than true, so a flag written with "=false" turns its
          // setting off.
          if (f->bool_value) settings.*f->bool_value = f->raw_bool;
          break;
        case Flag::Kind::kString:
          if (f->string_value) settings.*f->string_value = f->raw;
          break;
        case Flag::Kind::kStringList:
          if (f->list_value) settings.*f->list_value = f->raw_list;
          break;
        case Flag::Kind::kDouble: {
          double v = 0;
          // The text is checked even when no setting is bound to the flag.
          if (!ParseDouble(f->raw, &v)) {
            WriteOut(stderr, cmd.UsageText());
            return Fail(
                Errorf("invalid argument \"%s\" for \"%s\" flag: not a number", f->raw.c_str(), f->Names().c_str()));
          }
          if (f->double_value) settings.*f->double_value = v;
          break;
        }
        case Flag::Kind::kInt: {
          long v = 0;
          std::string text = f->raw;
          if (!ParseLong(text, &v)) {
            WriteOut(stderr, cmd.UsageText());
            return Fail(
                Errorf("invalid argument \"%s\" for \"%s\" flag: not an integer", text.c_str(), f->Names().c_str()));
          }
          if (f->int_value) settings.*f->int_value = v;
          break;
        }
      }
    }
  }
  // Assigned without regard to has_trailing_: when no "--" was given, the setting becomes an empty
  // list, whatever its default held.
  if (cmd.trailing_ != nullptr) settings.*cmd.trailing_ = trailing_;
  size_t n = cmd.positionals_.size();
  if (cmd.args_rule_ == Args::kNone && n > 0) {
    WriteOut(stderr, cmd.UsageText());
    return Fail(Errorf("unknown command \"%s\" for \"%s\"", cmd.positionals_[0].c_str(), cmd.Path().c_str()));
  }
  if (cmd.args_rule_ == Args::kExactlyOne && n != 1) {
    WriteOut(stderr, cmd.UsageText());
    return Fail(Errorf("accepts 1 arg(s), received %zu", n));
  }
  // A command without an action, such as a bare group word, prints its help and counts as a
  // success.
  if (!cmd.action_) {
    WriteOut(stdout, cmd.HelpText());
    return {};
  }
  // The settings are local to this call, so an action that needs them after it returns must copy
  // them.
  return cmd.action_(cmd, settings);
}

}  // namespace zel::cli
