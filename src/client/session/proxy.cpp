// Proxy: the connect road for a ProxyCommand. The approval is asked once per
// burst (a lock per login and host that the asking run holds while it
// waits), the key and certificate go to the one ssh that started this run
// through a one-key agent in memory, and then the bytes are carried.

#include "client/session/proxy.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <optional>

#include "base/crypto.h"
#include "base/strings.h"
#include "client/session/agent.h"
#include "client/session/carry.h"
#include "client/session/file_lock.h"
#include "client/session/probe.h"
#include "client/session/session.h"
#include "client/session/signals.h"
#include "client/session/watchdog.h"

namespace zel::session {
namespace {

// How long a run waits for the approval another run of the burst is
// waiting for; each waits its own approval wait at most after that.
constexpr auto kBurstWait = std::chrono::duration_cast<std::chrono::milliseconds>(kApprovalTimeout * 2);
// How long a run waits for the runs before it to hand their key to their
// ssh; each holds the path until its ssh has signed, or kAgentServeLimit.
constexpr std::chrono::milliseconds kAgentPathWait = std::chrono::minutes(5);

Result<void> checkWord(std::string_view what, std::string_view word) {
  bool bad = word.empty() || word[0] == '-' || word.find('/') != std::string_view::npos;
  for (char c : word) bad = bad || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  if (!bad) return {};
  return Fail(Errorf("zel proxy: unusable %.*s %s", static_cast<int>(what.size()), what.data(),
                     Quote(std::string(word)).c_str()));
}

}  // namespace

Result<std::string> proxyAgentPath(const std::string& dir, std::string_view login, std::string_view host,
                                   std::string_view port) {
  ZEL_TRY(checkWord("login", login));
  ZEL_TRY(checkWord("host", host));
  ZEL_TRY(checkWord("port", port));
  std::string path = dir;
  path.append("/").append(login).append("@").append(host).append(":").append(port);
  return path;
}

Result<void> Session::Proxy(const std::string& user, const std::string& host, std::int64_t port,
                            const ProxyOptions& options) {
  ZEL_TRY(checkWord("login", user));
  ZEL_TRY(checkWord("host", host));
  // Until the bytes flow, nothing but ssh's end tells this run that ssh is
  // gone (an approval wait reads no pipe): that ends it as SIGTERM would,
  // with its clean-up.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != options.peer) return Fail(Error::New("zel proxy: ssh ended before the proxy started"));
  const std::string lock_path = options.agent_socket + ".lock";
  // Forked now, while nothing secret is in memory for it to keep a copy of.
  ZEL_TRY_ASSIGN_WRAP(auto watchdog, SocketWatchdog::Start(options.agent_socket, lock_path), "key agent");
  ZEL_TRY_ASSIGN(auto locks, privateZelDir("locks"));
  std::optional<Approval> approval;
  {
    // The first run of a burst asks and shows the wait; the others wait for
    // it, then ask too and are decided at once while its approval covers
    // them, and stay quiet unless they have to wait after all.
    ZEL_TRY_ASSIGN(auto burst, takeFileLock(locks + "/" + user + "@" + host, kBurstWait, nullptr,
                                            [this] { say("waiting for the approval asked by another connection\n"); }));
    quiet_ = burst.waited;
    auto approved = approve(user, host, port);
    if (!approved) {
      quiet_ = false;
      return Fail(approved.error());
    }
    approval.emplace(std::move(*approved));
  }

  // From here the key is held by this run: every ending passes the owners
  // below (agent, then its path's lock), and a signal ends the run only
  // after them.
  SignalWatch sigs;
  ZEL_TRY_WRAP(sigs.Start(), "watch signals");
  auto fatal = [&]() -> Result<int> {
    ZEL_TRY_ASSIGN(auto path_lock, takeFileLock(lock_path, kAgentPathWait, &sigs));
    if (path_lock.fatal != 0) return path_lock.fatal;
    auto agent = OneKeyAgent::Start(options.agent_socket, options.peer, approval->key.private_key,
                                    approval->certificate, &watchdog);
    crypto::Wipe(approval->key.private_key);
    if (!agent) return Fail(agent.error().Wrap("key agent"));
    ZEL_TRY_ASSIGN(auto conn, dialTCP(host, approval->port));
    say("Certificate received! Connected to %s.\n",
        joinHostPort(host, approval->port > 0 ? approval->port : 22).c_str());
    std::unique_ptr<OneKeyAgent>& served = *agent;
    // Once ssh has its signature the path is free for the next run of the
    // burst; the bytes go on.
    auto release = [&] {
      served.reset();
      path_lock.fd.Reset();
    };
    // From here ssh's pipes tell its end. And ssh may hand the connection to
    // a child of its own and end (ControlPersist): the connection must
    // outlive it.
    ::prctl(PR_SET_PDEATHSIG, 0);
    return carryBytes(STDIN_FILENO, STDOUT_FILENO, conn.Get(), sigs, CarryExtra{served->DoneFd(), release});
  }();
  approval.reset();
  quiet_ = false;
  if (fatal && *fatal != 0) sigs.Reraise(*fatal);
  if (!fatal) return Fail(fatal.error());
  return {};
}

}  // namespace zel::session
