/*
 * Lists the pinned Gateway keys and forgets the pins of one address. Both actions work on the pin
 * file named by knownGatewaysPath; resetting also brings the known-hosts file that ssh reads back
 * in line with the pins that remain. newTrustCmd binds listing to the bare command and resetting
 * to its subcommand.
 */
#include "client/cli/trust.h"

#include <unistd.h>
#include "base/strings.h"

#include "client/gateway/host_ca.h"
#include "client/gateway/pins.h"

namespace zel::cli {

// Signing keys and host CAs come from the same list of pins, told apart by the HostCA flag, so
// each entry prints its own address line. Addresses pass through TerminalSafe before they reach
// the terminal.
Result<void> runTrustList(std::FILE* out) {
  const std::string path = gateway::knownGatewaysPath();
  ZEL_TRY_ASSIGN(auto pins, gateway::loadPins(path));
  if (pins.empty()) {
    std::fprintf(out, "No Gateway key is pinned yet (%s).\n", path.c_str());
    return {};
  }
  std::fprintf(out, "Gateway keys pinned on first use (%s):\n", path.c_str());
  for (const gateway::GatewayPin& p : pins) {
    if (p.HostCA) {
      // As ssh-keygen -l shows the CA key, to compare with the Gateway's.
      std::fprintf(out, "%s\n  Host CA:  %s %s\n", TerminalSafe(p.Address).c_str(), p.KeyType.c_str(),
                   gateway::HostCA{p.KeyType, p.PublicKey}.Fingerprint().c_str());
      continue;
    }
    std::fprintf(out, "%s\n  Key type: %s\n  Key ID:   %s\n", TerminalSafe(p.Address).c_str(), p.KeyType.c_str(),
                 p.KeyID().c_str());
  }
  return {};
}

Result<void> runTrustReset(const std::string& address, std::FILE* out) {
  const std::string pins = gateway::knownGatewaysPath();
  // The pin must go first: writeKnownHosts below is given the pin file's path and has to find it
  // without the forgotten entry.
  ZEL_TRY_ASSIGN(auto removed, gateway::removePin(pins, address));
  if (!removed) return Fail(Errorf("no Gateway key is pinned for %s", Quote(address).c_str()));
  // ssh reads the host CAs from this file, also through an installed
  // ssh-config block: a forgotten one must stop counting now.
  const std::string known_hosts = gateway::knownHostsPath();
  // The file is rewritten only when it exists, so a reset does not create one where none was in
  // use.
  if (::access(known_hosts.c_str(), F_OK) == 0) ZEL_TRY(gateway::writeKnownHosts(pins, known_hosts));
  std::fprintf(out, "Forgot the pinned key of %s; the next connect pins the key it presents.\n",
               TerminalSafe(address).c_str());
  return {};
}

std::unique_ptr<Command> newTrustCmd() {
  auto cmd = std::make_unique<Command>("trust", "Show the Gateway signing keys pinned on first use");
  cmd->Long(
      "zel remembers each Gateway's signing key the first time it connects through it (in ~/.zel/known_gateways)\n"
      "and refuses to connect when that Gateway later presents another key or none. The host CA a Gateway\n"
      "publishes (in a signed answer) is remembered beside it and refused likewise when it changes.\n"
      "\n"
      "If a Gateway's key was replaced on purpose, forget the old one (and its host CA) with 'zel trust reset\n"
      "GATEWAY'.");
  cmd->WithArgs(Args::kNone).Run([](Command&, const Settings&) { return runTrustList(stdout); });
  auto reset = std::make_unique<Command>("reset GATEWAY", "Forget the pinned key of a Gateway address");
  // kExactlyOne has the argument count checked before the action runs, which is what makes
  // Positionals()[0] valid.
  reset->WithArgs(Args::kExactlyOne).Run([](Command& self, const Settings&) {
    return runTrustReset(self.Positionals()[0], stdout);
  });
  cmd->AddCommand(std::move(reset));
  return cmd;
}

}  // namespace zel::cli
