/*
 * Turns an OpenSSH public key line into a checked host CA key, and turns pinned host CAs into the
 * known-hosts file ssh reads. parseHostCALine accepts a key only when the type in the text and the
 * type inside the blob agree. writeKnownHosts loads the pins, renders them with knownHostsText and
 * replaces the file, so the pins stay the source and the known-hosts file can be rebuilt from
 * them.
 */
#include "client/gateway/host_ca.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "protocol/ssh_wire.h"

namespace zel::gateway {
namespace {

// OpenSSH shows fingerprints without padding: a 32-byte digest encodes to 44 characters ending in
// one '=', so 43 remain.
std::string unpaddedBase64(std::span<const std::uint8_t> data) {
  std::string b = Base64Encode(data);
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

}  // namespace

std::string HostCA::Line() const { return KeyType + " " + Base64Encode(Blob); }

std::string HostCA::Fingerprint() const {
  auto digest = crypto::Sha256(Blob);
  return "SHA256:" + unpaddedBase64(digest);
}

Result<HostCA> parseHostCALine(std::string_view line) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0) return Fail(Error::New("not an OpenSSH public key line"));
  std::string_view b64 = line.substr(sp + 1);
  // Cuts off the comment; without a second space, find gives npos and the whole rest is kept. Two
  // spaces after the type leave b64 empty, which ends in the refusal below.
  b64 = b64.substr(0, b64.find(' '));
  HostCA ca;
  ca.KeyType = std::string(line.substr(0, sp));
  if (ca.KeyType != "ssh-ed25519" && ca.KeyType != "ecdsa-sha2-nistp256") {
    return Fail(Errorf("key type %s is not one a host CA may have", Quote(ca.KeyType).c_str()));
  }
  auto blob = Base64Decode(b64);
  if (!blob || blob->empty()) return Fail(Error::New("not an OpenSSH public key line"));
  protocol::SSHReader r(*blob);
  std::string_view inner;
  // The blob opens with its own length-prefixed type name. Empty() after reading it means that no
  // key material follows.
  if (!r.String(inner) || inner != ca.KeyType || r.Empty()) return Fail(Error::New("the key does not match its type"));
  ca.Blob = std::move(*blob);
  return ca;
}

std::string knownHostsPath() {
  std::string home = HomeDir().value_or("");
  if (!home.empty() && !home.ends_with('/')) home += '/';
  return home + ".zel/known_hosts";
}

std::string knownHostsText(const std::vector<GatewayPin>& host_cas) {
  std::string text =
      "# Written by zel from the host CAs pinned in known_gateways; zel replaces this file whole.\n"
      "# ssh reads it with StrictHostKeyChecking yes: a host is trusted only with a certificate from one of them.\n";
  for (const GatewayPin& p : host_cas) {
    // loadPins returns both kinds of pin, and signing keys must not become certificate authorities
    // for ssh.
    if (!p.HostCA) continue;
    // A comment line cannot be broken out of: savePin refuses line breaks.
    text += "# host CA of " + TerminalSafe(p.Address) + "\n";
    text += "@cert-authority * " + p.KeyType + " " + Base64Encode(p.PublicKey) + "\n";
  }
  return text;
}

Result<void> writeKnownHosts(const std::string& pins_path, const std::string& known_hosts_path) {
  // Loaded before anything is written, so unreadable pins leave the existing known-hosts file as
  // it was. With no host CA pinned, the file is still written, holding just its heading.
  ZEL_TRY_ASSIGN(auto pins, loadPins(pins_path));
  auto slash = known_hosts_path.rfind('/');
  if (slash != std::string::npos) ZEL_TRY_WRAP(MakeDirs(known_hosts_path.substr(0, slash), 0700), "known hosts");
  ZEL_TRY_WRAP(WriteFileAtomic(known_hosts_path, knownHostsText(pins), 0600), "known hosts");
  return {};
}

}  // namespace zel::gateway
