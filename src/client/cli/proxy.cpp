/*
 * Carries one ssh connection as ssh's ProxyCommand. runProxy checks the words, settles the agent
 * socket's path and hands login, host, port and options to a session, whose Proxy call does the
 * rest. Log and session output are both turned to standard error before that call, because
 * standard output belongs to ssh.
 */
#include "client/cli/proxy.h"

#include <unistd.h>

#include <charconv>

#include "base/log.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "client/session/file_lock.h"
#include "client/session/session.h"

namespace zel::cli {
namespace {

Result<void> runProxy(const Settings& settings, const std::vector<std::string>& words) {
  // ssh reads standard output as the connection: no line may land there.
  log::SetOutput(stderr);
  // Counted here because the command itself accepts any number of words; the code below indexes
  // words[0] to words[2].
  if (words.size() != 3) return Fail(Error::New("zel proxy needs three words: zel proxy LOGIN HOST PORT (%r %h %p)"));
  // ssh starts this process, so the parent is the ssh to serve. It is asked for early, as the
  // parent's ID changes once that ssh exits.
  const pid_t peer = ::getppid();

  const std::string& port_word = words[2];
  long port = 0;
  auto [end, ec] = std::from_chars(port_word.data(), port_word.data() + port_word.size(), port);
  // from_chars stops at the first character that does not fit, so "22x" parses as 22 but leaves
  // end short of the word. It also reads "-5", which the range refuses.
  if (ec != std::errc() || end != port_word.data() + port_word.size() || port < 1 || port > 65535) {
    return Fail(Errorf("zel proxy: %s is not a port", Quote(port_word).c_str()));
  }
  session::ProxyOptions options;
  options.peer = peer;
  options.agent_socket = settings.proxyAgent;
  if (options.agent_socket.empty()) {
    ZEL_TRY_ASSIGN(auto dir, session::privateZelDir("agent"));
    // Gets the login as ssh gave it, not the lower-cased form used below, since ssh expands the
    // same %r in its IdentityAgent path.
    ZEL_TRY_ASSIGN(options.agent_socket, session::proxyAgentPath(dir, words[0], words[1], port_word));
  }
  auto s = session::NewSession(settings.gatewayURL, settings.logServerAddr);
  s.SetOutput(stderr);
  s.SetReason(settings.connectReason);
  // ssh gives 22 when nothing chose a port; the Gateway may know the host's.
  return s.Proxy(ToLower(words[0]), words[1], port == 22 ? 0 : port, options);
}

}  // namespace

std::unique_ptr<Command> newProxyCmd() {
  auto cmd = std::make_unique<Command>("proxy LOGIN HOST PORT",
                                       "Connect ssh to a host with zero-trust approval (ProxyCommand)");
  cmd->Long(
      "Run by ssh as its ProxyCommand (see zel ssh-config): asks for approval as zel connect does, hands the\n"
      "short-lived key and certificate to that ssh through a private agent, and carries the connection.\n"
      "Progress goes to standard error; standard output is the connection.");
  cmd->AddFlag(Flag::String("agent",
                            "The agent socket ssh's IdentityAgent names (default ~/.zel/agent/LOGIN@HOST:PORT)",
                            &Settings::proxyAgent, ""));
  cmd->AddFlag(Flag::String("reason", "Why you connect, shown to approvers [env ZEL_REASON]", &Settings::connectReason,
                            DefaultSettings().connectReason));
  cmd->WithArgs(Args::kAny).Run([](Command& self, const Settings& settings) -> Result<void> {
    return runProxy(settings, self.Positionals());
  });
  return cmd;
}

}  // namespace zel::cli
