#include "client/cli/completion.h"

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace zel::cli {
namespace {

struct Word {
  std::string text;
  std::string description;
};

// One row per command: the words that may follow it.
struct Row {
  // The full path from the program's name down, such as "zel enroll". The scripts rebuild the same
  // string word by word to find their row.
  std::string path;
  std::vector<Word> words;
};

struct Table {
  std::vector<Row> rows;
  std::vector<std::string> value_flags;  // flags whose next word is their value
};

// Adds the row for cmd, then recurses into its children. A hidden command is neither offered nor
// entered, which leaves its whole subtree out; cmd itself is not tested, so the root gets a row
// regardless.
void Collect(const Command& cmd, Table& table) {
  Row row{cmd.Path(), {}};
  for (auto& child : cmd.Children()) {
    if (!child->IsHidden()) row.words.push_back({child->Name(), child->Short()});
  }
  auto add_flags = [&](const std::vector<Flag>& flags) {
    for (const Flag& f : flags) {
      row.words.push_back({"--" + f.long_name, f.help});
      if (f.short_name) row.words.push_back({std::string("-") + f.short_name, f.help});
      if (f.TakesValue()) {
        for (const std::string& name :
             {"--" + f.long_name, f.short_name ? std::string("-") + f.short_name : std::string()}) {
          if (name.empty()) continue;
          // An inherited flag turns up again in the commands below its owner, so a name is added
          // once. The list is pooled over the tree: a name that takes a value in one command makes
          // the scripts step over the next word under the others too.
          bool seen = false;
          for (auto& v : table.value_flags) seen = seen || v == name;
          if (!seen) table.value_flags.push_back(name);
        }
      }
    }
  };
  add_flags(cmd.LocalFlags());
  add_flags(cmd.InheritedFlags());
  table.rows.push_back(std::move(row));
  for (auto& child : cmd.Children()) {
    if (!child->IsHidden()) Collect(*child, table);
  }
}

// Single-quoted for PowerShell: ' inside becomes ''.
std::string PsQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}
// fish single quotes escape ' and \ with a backslash.
std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}
std::string ZshDescribed(const Word& w) {
  std::string out = w.text;
  out += ':';
  for (char c : w.description) out += c;
  return out;
}

// One space-separated string for bash, which splits it again in compgen -W, so a word must not
// contain a space. Descriptions are dropped.
std::string JoinWords(const Row& row) {
  std::string out;
  for (auto& w : row.words) out += (out.empty() ? "" : " ") + w.text;
  return out;
}

// The scripts are templates: {{name}} is the program's name, {{fn}} the
// prefix of its helper functions, and the other {{...}} the parts drawn from
// the command tree. Each template reads as the script it makes.
using Vars = std::vector<std::pair<std::string_view, std::string>>;

// Scans left to right, cutting the handled part off tmpl. Inserted values go straight to out and
// are not scanned again, so help text containing {{name}} stays as written. An opening pair that
// is never closed is copied with the rest.
std::string Expand(std::string_view tmpl, const Vars& vars) {
  std::string out;
  for (;;) {
    auto open = tmpl.find("{{");
    if (open == std::string_view::npos) break;
    auto close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view key = tmpl.substr(open + 2, close - open - 2);
    out += tmpl.substr(0, open);
    bool known = false;
    for (const auto& [k, v] : vars) {
      if (k == key) {
        out += v;
        known = true;
        break;
      }
    }
    // A key that vars does not hold stays in the output, braces included, instead of vanishing.
    if (!known) out += tmpl.substr(open, close + 2 - open);
    tmpl.remove_prefix(close + 2);
  }
  out += tmpl;
  return out;
}

// "|zel|zel enroll|...|": every command path, for a match on "|path word|".
std::string PathList(const Table& t) {
  // The bar at both ends of a path makes the match exact: "|zel en|" is not found in "|zel|zel
  // enroll|", while "|zel enroll|" is. Neighbouring paths share one bar.
  std::string p = "|";
  for (auto& r : t.rows) p += r.path + "|";
  return p;
}

// clang-format off
constexpr std::string_view kBash = R"sh(# bash completion for {{name}}

{{fn}}_words() {
  case "$1" in
{{cases}}  esac
}

{{fn}}_paths='{{paths}}'
{{fn}}_value_flags=' {{value_flags}}'

# Host names from the Gateway's server list, through zel's small cache.
{{fn}}_hosts() {
  command {{name}} __complete-hosts 2>/dev/null
}

_{{name}}() {
  local cur=${COMP_WORDS[COMP_CWORD]} path={{name}} w i
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [[ ${{fn}}_value_flags == *" $w "* ]]; then
      ((i++))
      continue
    fi
    [[ $w == -* ]] && continue
    [[ ${{fn}}_paths == *"|$path $w|"* ]] && path="$path $w"
  done
  if ((COMP_CWORD > 1)) && [[ ${{fn}}_value_flags == *" ${COMP_WORDS[COMP_CWORD-1]} "* ]]; then
    COMPREPLY=()
    return 0
  fi
  local IFS=$' \t\n' words
  words=$({{fn}}_words "$path")
  if [[ $cur != -* && ($path == "{{name}}" || $path == "{{name}} connect") ]]; then
    words="$words $({{fn}}_hosts)"
  fi
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}

complete -o default -F _{{name}} {{name}}
)sh";

// compinit looks for #compdef on a file's first line, so the text starts right after the opening
// parenthesis. The closing test serves two ways of loading: autoloaded from fpath, the file's body
// is itself the first completion call and must run the function; sourced, it only registers the
// function with compdef.
constexpr std::string_view kZsh = R"sh(#compdef {{name}}
# zsh completion for {{name}}

{{fn}}_words() {
  case "$1" in
{{cases}}  esac
}

_{{name}}() {
  local path={{name}} w i
  local -a value_flags candidates
  value_flags=({{value_flags}} )
  local paths={{paths}}
  for ((i = 2; i < CURRENT; i++)); do
    w=${words[i]}
    if (( ${value_flags[(Ie)$w]} )); then
      ((i++))
      continue
    fi
    [[ $w == -* ]] && continue
    [[ $paths == *"|$path $w|"* ]] && path="$path $w"
  done
  if (( CURRENT > 2 )) && (( ${value_flags[(Ie)${words[CURRENT-1]}]} )); then
    _default
    return
  fi
  candidates=(${(f)"$({{fn}}_words "$path")"})
  _describe -t commands '{{name}}' candidates
  if [[ ${words[CURRENT]} != -* && ( $path == {{name}} || $path == "{{name}} connect" ) ]]; then
    local -a hosts
    hosts=(${(f)"$(command {{name}} __complete-hosts 2>/dev/null)"})
    (( ${#hosts} )) && compadd -- $hosts
  fi
}

if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
  _{{name}} "$@"
else
  compdef _{{name}} {{name}}
fi
)sh";

// commandline -opc gives the finished tokens before the cursor, so a skip still set after the loop
// means a flag's value is being typed, and nothing is offered. The list placeholders touch the
// variable names because Fish puts a space before each item.
constexpr std::string_view kFish = R"sh(# fish completion for {{name}}

function {{fn}}_complete
    set -l tokens (commandline -opc)
    set -l path {{name}}
    set -l paths{{paths}}
    set -l value_flags{{value_flags}}
    set -l skip 0
    for w in $tokens[2..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        if contains -- $w $value_flags
            set skip 1
            continue
        end
        string match -q -- '-*' $w; and continue
        contains -- "$path $w" $paths; and set path "$path $w"
    end
    test $skip -eq 1; and return
    switch $path
{{cases}}    end
    if test "$path" = '{{name}}' -o "$path" = '{{name}} connect'
        command {{name}} __complete-hosts 2>/dev/null
    end
end

complete -c {{name}} -f -a '({{fn}}_complete)'
)sh";

// $words doubles as the list of known paths: ContainsKey decides whether a typed word leads
// further down. Outside the heading the program's name is a quoted string, and & is what runs such
// a string as a command.
constexpr std::string_view kPowerShell = R"ps(# powershell completion for {{name}}

Register-ArgumentCompleter -Native -CommandName {{quoted_name}} -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @{
{{cases}}    }
    $valueFlags = @({{value_flags}})
    $path = {{quoted_name}}
    $skip = $false
    $elements = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -ne '' -and $elements.Count -gt 0) { $elements = $elements[0..($elements.Count - 2)] }
    foreach ($w in $elements) {
        if ($skip) { $skip = $false; continue }
        if ($valueFlags -contains $w) { $skip = $true; continue }
        if ($w.StartsWith('-')) { continue }
        if ($words.ContainsKey("$path $w")) { $path = "$path $w" }
    }
    if ($skip) { return }
    foreach ($pair in $words[$path]) {
        if ($pair[0] -like "$wordToComplete*") {
            [System.Management.Automation.CompletionResult]::new($pair[0], $pair[0], 'ParameterValue', $pair[1])
        }
    }
    if (-not $wordToComplete.StartsWith('-') -and ($path -eq {{quoted_name}} -or $path -eq ({{quoted_name}} + ' connect'))) {
        foreach ($h in @(& {{quoted_name}} __complete-hosts 2>$null)) {
            if ($h -like "$wordToComplete*") {
                [System.Management.Automation.CompletionResult]::new($h, $h, 'ParameterValue', 'host')
            }
        }
    }
}
)ps";
// clang-format on

std::string Bash(const std::string& name, const Table& t) {
  std::string cases, flags;
  for (auto& r : t.rows) {
    // The words are an argument to printf and not its format, so a percent sign in one is printed
    // as it is.
    cases += "    " + shellQuote(r.path) + ") printf '%s\\n' " + shellQuote(JoinWords(r)) + " ;;\n";
  }
  for (auto& v : t.value_flags) flags += v + " ";
  return Expand(
      kBash, {{"name", name}, {"fn", "__" + name}, {"cases", cases}, {"paths", PathList(t)}, {"value_flags", flags}});
}

std::string Zsh(const std::string& name, const Table& t) {
  std::string cases, flags;
  for (auto& r : t.rows) {
    cases += "    " + shellQuote(r.path) + ") print -rl --";
    // One argument per word, because descriptions may contain spaces; print -l puts them on
    // separate lines and the script splits at line ends only.
    for (auto& w : r.words) cases += " " + shellQuote(ZshDescribed(w));
    cases += " ;;\n";
  }
  for (auto& v : t.value_flags) flags += " " + shellQuote(v);
  return Expand(kZsh, {{"name", name},
                       {"fn", "__" + name},
                       {"cases", cases},
                       {"paths", shellQuote(PathList(t))},
                       {"value_flags", flags}});
}

std::string Fish(const std::string& name, const Table& t) {
  std::string cases, paths, flags;
  for (auto& r : t.rows) {
    paths += " " + FishQuote(r.path);
    cases += "        case " + FishQuote(r.path) + "\n";
    for (auto& w : r.words) {
      // fish takes the text after a tab as the description. A --force flag with help "Overwrite"
      // gives: printf '%s\t%s\n' '--force' 'Overwrite'
      cases += "            printf '%s\\t%s\\n' " + FishQuote(w.text) + " " + FishQuote(w.description) + "\n";
    }
  }
  for (auto& v : t.value_flags) flags += " " + FishQuote(v);
  return Expand(kFish,
                {{"name", name}, {"fn", "__" + name}, {"cases", cases}, {"paths", paths}, {"value_flags", flags}});
}

std::string PowerShell(const std::string& name, const Table& t) {
  std::string cases, flags;
  for (auto& r : t.rows) {
    std::string pairs;
    for (auto& w : r.words) {
      if (!pairs.empty()) pairs += ", ";
      // CompletionResult rejects an empty tooltip, so a word without a description shows its own
      // text there.
      pairs += "@(" + PsQuote(w.text) + ", " + PsQuote(w.description.empty() ? w.text : w.description) + ")";
    }
    cases += "        " + PsQuote(r.path) + " = @(" + pairs + ")\n";
  }
  for (auto& v : t.value_flags) flags += (flags.empty() ? "" : ", ") + PsQuote(v);
  return Expand(kPowerShell,
                {{"name", name}, {"quoted_name", PsQuote(name)}, {"cases", cases}, {"value_flags", flags}});
}

const Command& RootOf(const Command& cmd) {
  const Command* c = &cmd;
  while (c->Parent() != nullptr) c = c->Parent();
  return *c;
}

}  // namespace

// Pass the top of the tree: the scripts begin their walk at root.Name(), which must equal the path
// of the first row. The shell name is compared exactly, so "Bash" is refused like an unknown
// shell.
Result<std::string> GenerateCompletion(const Command& root, std::string_view shell) {
  Table table;
  Collect(root, table);
  const std::string& name = root.Name();
  if (shell == "bash") return Bash(name, table);
  if (shell == "zsh") return Zsh(name, table);
  if (shell == "fish") return Fish(name, table);
  if (shell == "powershell") return PowerShell(name, table);
  return Fail(Errorf("unsupported shell \"%.*s\"", static_cast<int>(shell.size()), shell.data()));
}

std::unique_ptr<Command> newCompletionCmd() {
  auto cmd = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  cmd->Long(
      "Generate the autocompletion script for zel for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.");
  struct ShellDoc {
    const char* shell;
    const char* how;
  };
  const ShellDoc docs[] = {
      {"bash",
       "To load completions in your current shell session:\n\n  source <(zel completion bash)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "  zel completion bash > /etc/bash_completion.d/zel"},
      {"fish",
       "To load completions in your current shell session:\n\n  zel completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "  zel completion fish > ~/.config/fish/completions/zel.fish"},
      {"powershell",
       "To load completions in your current shell session:\n\n  zel completion powershell | Out-String | "
       "Invoke-Expression"},
      {"zsh",
       "To load completions in your current shell session:\n\n  source <(zel completion zsh)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "  zel completion zsh > \"${fpath[1]}/_zel\""},
  };
  for (const ShellDoc& d : docs) {
    auto sub = std::make_unique<Command>(d.shell, std::string("Generate the autocompletion script for ") + d.shell);
    sub->Long(std::string("Generate the autocompletion script for the ") + d.shell + " shell.\n\n" + d.how);
    std::string shell = d.shell;
    sub->WithArgs(Args::kNone).Run([shell](Command& self, const Settings&) -> Result<void> {
      ZEL_TRY_ASSIGN(auto script, GenerateCompletion(RootOf(self), shell));
      std::fwrite(script.data(), 1, script.size(), stdout);
      std::fflush(stdout);
      return {};
    });
    cmd->AddCommand(std::move(sub));
  }
  return cmd;
}

}  // namespace zel::cli
