/*
 * Turns the words of a copy into arguments for the system's scp and runs them through a session.
 * planCopy sends each word through splitScpWord, which decides whether it is local or remote, and
 * checks that the remote ones agree on one user and host. The command's callback then passes the
 * plan to Session::Copy; a bad word list fails before a session is created.
 */
#include "client/cli/scp.h"

#include "base/strings.h"
#include "client/cli/connect.h"
#include "client/session/session.h"

namespace zel::cli {

ScpWord splitScpWord(std::string_view word) {
  ScpWord w;
  w.path = std::string(word);
  // The word starts out as local with the whole text as its path, so each early return below means
  // "a local file".
  if (word.empty() || word[0] == ':') return w;
  std::size_t colon = std::string_view::npos;
  if (auto open = word.find("@["); word[0] == '[' || open != std::string_view::npos) {
    // [host]:path or user@[host]:path
    std::size_t close = word.find(']');
    // The bracket form needs "]:" to be remote, so "[::1]" alone stays local. For
    // "user@[::1]:/tmp/f" the target becomes "user@::1" and the path "/tmp/f".
    if (close == std::string_view::npos || close + 1 >= word.size() || word[close + 1] != ':') return w;
    if (word.substr(0, close).find('/') != std::string_view::npos) return w;
    std::string target(word.substr(0, close + 1));
    std::erase(target, '[');
    std::erase(target, ']');
    w.remote = true;
    w.target = std::move(target);
    w.path = std::string(word.substr(close + 2));
    return w;
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Whichever comes first decides: "./a:b" is local because of its slash, while "db1:/tmp/a:b"
    // splits at the first colon into "db1" and "/tmp/a:b".
    if (word[i] == '/') return w;
    if (word[i] == ':') {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return w;
  w.remote = true;
  w.target = std::string(word.substr(0, colon));
  w.path = std::string(word.substr(colon + 1));
  return w;
}

Result<ScpPlan> planCopy(const std::vector<std::string>& words) {
  if (words.size() < 2) return Fail(Error::New("zel scp needs a source and a destination: zel scp SRC... DST"));
  ScpPlan plan;
  std::optional<Target> target;
  for (const std::string& word : words) {
    if (word.starts_with("scp://")) {
      return Fail(Errorf("%s: write remote files as host:path", Quote(word).c_str()));
    }
    ScpWord w = splitScpWord(word);
    if (!w.remote) {
      // Local words go in unchanged and in order, as scp takes the last word as the destination.
      plan.files.push_back(word);
      continue;
    }
    Target t = parseTarget(w.target);
    if (t.host.empty()) return Fail(Errorf("%s names no host", Quote(word).c_str()));
    // Compares the parsed user and host, not the text as written. Several remote words are fine as
    // long as they agree, even as both source and destination.
    if (target && (target->user != t.user || target->host != t.host)) {
      return Fail(Errorf("zel scp copies to or from one host, but %s and %s are named",
                         Quote(target->user + "@" + target->host).c_str(), Quote(t.user + "@" + t.host).c_str()));
    }
    target = t;
    // splitScpWord removed the brackets, so a host with a colon needs them back. Without them scp
    // would cut "alice@::1:/f" at the first colon and take "alice@" as the target.
    const bool bracket = t.host.find(':') != std::string::npos;
    plan.files.push_back(t.user + "@" + (bracket ? "[" + t.host + "]" : t.host) + ":" + w.path);
  }
  if (!target) return Fail(Error::New("zel scp needs a remote file (host:path) on one side"));
  plan.user = target->user;
  plan.host = target->host;
  return plan;
}

std::unique_ptr<Command> newScpCmd() {
  auto cmd =
      std::make_unique<Command>("scp [-P port] SRC... DST", "Copy files to or from a host with zero-trust approval");
  cmd->Long(
      "Copy files to or from one host, named as scp names it (host:path or user@host:path), after the same\n"
      "approval as zel connect. The system's scp copies them with the short-lived certificate; nothing is\n"
      "recorded.");
  cmd->AddFlag(Flag::Int("port", 'P', "SSH port of the target (default: the port registered on the gateway, else 22)",
                         &Settings::connectPort));
  cmd->AddFlag(Flag::Bool("recursive", "Copy whole directories (scp -r)", &Settings::scpRecursive));
  cmd->AddFlag(Flag::String("reason", "Why you connect, shown to approvers [env ZEL_REASON]", &Settings::connectReason,
                            DefaultSettings().connectReason));
  cmd->WithArgs(Args::kAny).Run([](Command& self, const Settings& settings) -> Result<void> {
    // The command accepts any number of words, so planCopy is what enforces at least a source and
    // a destination.
    ZEL_TRY_ASSIGN(auto plan, planCopy(self.Positionals()));
    auto s = session::NewSession(settings.gatewayURL, settings.logServerAddr);
    s.SetReason(settings.connectReason);
    return s.Copy(plan.user, plan.host, settings.connectPort,
                  settings.scpRecursive ? std::vector<std::string>{"-r"} : std::vector<std::string>{}, plan.files);
  });
  return cmd;
}

}  // namespace zel::cli
