#include "client/cli/completion.h"

#include <cstdio>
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
  std::string path;
  std::vector<Word> words;
};

struct Table {
  std::vector<Row> rows;
  std::vector<std::string> value_flags;  // flags whose next word is their value
};

void Collect(const Command& cmd, Table& table) {
  Row row{cmd.Path(), {}};
  for (auto& child : cmd.Children()) row.words.push_back({child->Name(), child->Short()});
  auto add_flags = [&](const std::vector<Flag>& flags) {
    for (const Flag& f : flags) {
      row.words.push_back({"--" + f.long_name, f.help});
      if (f.short_name) row.words.push_back({std::string("-") + f.short_name, f.help});
      if (f.TakesValue()) {
        for (const std::string& name :
             {"--" + f.long_name, f.short_name ? std::string("-") + f.short_name : std::string()}) {
          if (name.empty()) continue;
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
  for (auto& child : cmd.Children()) Collect(*child, table);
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

std::string JoinWords(const Row& row) {
  std::string out;
  for (auto& w : row.words) out += (out.empty() ? "" : " ") + w.text;
  return out;
}

std::string Bash(const std::string& name, const Table& t) {
  std::string fn = "__" + name;
  std::string s = "# bash completion for " + name + "\n\n";
  s += fn + "_words() {\n  case \"$1\" in\n";
  for (auto& r : t.rows) s += "    " + shellQuote(r.path) + ") printf '%s\\n' " + shellQuote(JoinWords(r)) + " ;;\n";
  s += "  esac\n}\n\n";
  s += fn + "_paths='|";
  for (auto& r : t.rows) s += r.path + "|";
  s += "'\n" + fn + "_value_flags=' ";
  for (auto& v : t.value_flags) s += v + " ";
  s += "'\n\n";
  s += "_" + name +
       "() {\n"
       "  local cur=${COMP_WORDS[COMP_CWORD]} path=" +
       name +
       " w i\n"
       "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
       "    w=${COMP_WORDS[i]}\n"
       "    if [[ $" +
       fn +
       "_value_flags == *\" $w \"* ]]; then\n"
       "      ((i++))\n"
       "      continue\n"
       "    fi\n"
       "    [[ $w == -* ]] && continue\n"
       "    [[ $" +
       fn +
       "_paths == *\"|$path $w|\"* ]] && path=\"$path $w\"\n"
       "  done\n"
       "  if ((COMP_CWORD > 1)) && [[ $" +
       fn +
       "_value_flags == *\" ${COMP_WORDS[COMP_CWORD-1]} \"* ]]; then\n"
       "    COMPREPLY=()\n"
       "    return 0\n"
       "  fi\n"
       "  local IFS=$' \\t\\n'\n"
       "  COMPREPLY=($(compgen -W \"$(" +
       fn +
       "_words \"$path\")\" -- \"$cur\"))\n"
       "}\n\n"
       "complete -o default -F _" +
       name + " " + name + "\n";
  return s;
}

std::string Zsh(const std::string& name, const Table& t) {
  std::string fn = "__" + name;
  std::string s = "#compdef " + name + "\n# zsh completion for " + name + "\n\n";
  s += fn + "_words() {\n  case \"$1\" in\n";
  for (auto& r : t.rows) {
    s += "    " + shellQuote(r.path) + ") print -rl --";
    for (auto& w : r.words) s += " " + shellQuote(ZshDescribed(w));
    s += " ;;\n";
  }
  s += "  esac\n}\n\n";
  s += "_" + name +
       "() {\n"
       "  local path=" +
       name +
       " w i\n"
       "  local -a value_flags candidates\n"
       "  value_flags=(";
  for (auto& v : t.value_flags) s += " " + shellQuote(v);
  s += " )\n  local paths=" + shellQuote([&] {
         std::string p = "|";
         for (auto& r : t.rows) p += r.path + "|";
         return p;
       }()) +
       "\n"
       "  for ((i = 2; i < CURRENT; i++)); do\n"
       "    w=${words[i]}\n"
       "    if (( ${value_flags[(Ie)$w]} )); then\n"
       "      ((i++))\n"
       "      continue\n"
       "    fi\n"
       "    [[ $w == -* ]] && continue\n"
       "    [[ $paths == *\"|$path $w|\"* ]] && path=\"$path $w\"\n"
       "  done\n"
       "  if (( CURRENT > 2 )) && (( ${value_flags[(Ie)${words[CURRENT-1]}]} )); then\n"
       "    _default\n"
       "    return\n"
       "  fi\n"
       "  candidates=(${(f)\"$(" +
       fn +
       "_words \"$path\")\"})\n"
       "  _describe -t commands '" +
       name +
       "' candidates\n"
       "}\n\n"
       "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n"
       "  _" +
       name +
       " \"$@\"\n"
       "else\n"
       "  compdef _" +
       name + " " + name +
       "\n"
       "fi\n";
  return s;
}

std::string Fish(const std::string& name, const Table& t) {
  std::string fn = "__" + name;
  std::string s = "# fish completion for " + name + "\n\n";
  s += "function " + fn +
       "_complete\n"
       "    set -l tokens (commandline -opc)\n"
       "    set -l path " +
       name +
       "\n"
       "    set -l paths";
  for (auto& r : t.rows) s += " " + FishQuote(r.path);
  s += "\n    set -l value_flags";
  for (auto& v : t.value_flags) s += " " + FishQuote(v);
  s += "\n"
       "    set -l skip 0\n"
       "    for w in $tokens[2..-1]\n"
       "        if test $skip -eq 1\n"
       "            set skip 0\n"
       "            continue\n"
       "        end\n"
       "        if contains -- $w $value_flags\n"
       "            set skip 1\n"
       "            continue\n"
       "        end\n"
       "        string match -q -- '-*' $w; and continue\n"
       "        contains -- \"$path $w\" $paths; and set path \"$path $w\"\n"
       "    end\n"
       "    test $skip -eq 1; and return\n"
       "    switch $path\n";
  for (auto& r : t.rows) {
    s += "        case " + FishQuote(r.path) + "\n";
    for (auto& w : r.words)
      s += "            printf '%s\\t%s\\n' " + FishQuote(w.text) + " " + FishQuote(w.description) + "\n";
  }
  s += "    end\n"
       "end\n\n"
       "complete -c " +
       name + " -f -a '(" + fn + "_complete)'\n";
  return s;
}

std::string PowerShell(const std::string& name, const Table& t) {
  std::string s = "# powershell completion for " + name + "\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + PsQuote(name) +
       " -ScriptBlock {\n"
       "    param($wordToComplete, $commandAst, $cursorPosition)\n"
       "    $words = @{\n";
  for (auto& r : t.rows) {
    s += "        " + PsQuote(r.path) + " = @(";
    bool first = true;
    for (auto& w : r.words) {
      s += (first ? "" : ", ") + std::string("@(") + PsQuote(w.text) + ", " +
           PsQuote(w.description.empty() ? w.text : w.description) + ")";
      first = false;
    }
    s += ")\n";
  }
  s += "    }\n"
       "    $valueFlags = @(";
  bool first = true;
  for (auto& v : t.value_flags) {
    s += (first ? "" : ", ") + PsQuote(v);
    first = false;
  }
  s +=
      ")\n"
      "    $path = " +
      PsQuote(name) +
      "\n"
      "    $skip = $false\n"
      "    $elements = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })\n"
      "    if ($wordToComplete -ne '' -and $elements.Count -gt 0) { $elements = $elements[0..($elements.Count - 2)] }\n"
      "    foreach ($w in $elements) {\n"
      "        if ($skip) { $skip = $false; continue }\n"
      "        if ($valueFlags -contains $w) { $skip = $true; continue }\n"
      "        if ($w.StartsWith('-')) { continue }\n"
      "        if ($words.ContainsKey(\"$path $w\")) { $path = \"$path $w\" }\n"
      "    }\n"
      "    if ($skip) { return }\n"
      "    foreach ($pair in $words[$path]) {\n"
      "        if ($pair[0] -like \"$wordToComplete*\") {\n"
      "            [System.Management.Automation.CompletionResult]::new($pair[0], $pair[0], 'ParameterValue', "
      "$pair[1])\n"
      "        }\n"
      "    }\n"
      "}\n";
  return s;
}

const Command& RootOf(const Command& cmd) {
  const Command* c = &cmd;
  while (c->Parent() != nullptr) c = c->Parent();
  return *c;
}

}  // namespace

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
      auto script = GenerateCompletion(RootOf(self), shell);
      if (!script) return Fail(script.error());
      std::fwrite(script->data(), 1, script->size(), stdout);
      std::fflush(stdout);
      return {};
    });
    cmd->AddCommand(std::move(sub));
  }
  return cmd;
}

}  // namespace zel::cli
