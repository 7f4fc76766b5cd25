#include "devgw/ssh_ca.h"

#include <sys/stat.h>

#include "devgw/run.h"
#include "protocol/ssh_wire.h"

namespace zel::devgw {
namespace {

std::string FirstLine(std::string text) {
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

}  // namespace

Result<SshCA> SshCA::Open(const std::string& key_path) {
  SshCA ca;
  if (key_path.empty()) {
    auto dir = TempDir::Create("zel-devgw-ca-");
    if (!dir) return Fail(dir.error().Wrap("CA directory"));
    ca.dir_ = std::make_shared<TempDir>(std::move(*dir));
    ca.key_path_ = ca.dir_->Path() + "/ca";
  } else {
    ca.key_path_ = key_path;
  }
  struct stat st {};
  if (::stat(ca.key_path_.c_str(), &st) != 0) {
    auto made = RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "zel-devgw-ca", "-f", ca.key_path_});
    if (!made) return Fail(made.error().Wrap("create CA key"));
  }
  auto pub = ReadFile(ca.key_path_ + ".pub");
  if (!pub) {
    // Derive the public half when only the private key file is there.
    auto derived = RunProgram({"ssh-keygen", "-y", "-f", ca.key_path_});
    if (!derived) return Fail(derived.error().Wrap("read CA public key"));
    pub = std::move(*derived);
  }
  ca.public_line_ = FirstLine(*pub);
  if (!ca.public_line_.starts_with("ssh-"))
    return Fail(Errorf("CA public key %s.pub is unusable", ca.key_path_.c_str()));
  return ca;
}

Result<Bytes> SshCA::Issue(std::span<const std::uint8_t> key, const std::string& principal, const std::string& identity,
                           const std::string& validity) const {
  if (key.size() != 32) return Fail(Errorf("ephemeral key is %zu bytes, want 32", key.size()));
  auto dir = TempDir::Create("zel-devgw-cert-");
  if (!dir) return Fail(dir.error().Wrap("certificate directory"));
  const std::string pub = dir->Path() + "/key.pub";
  if (auto w = WriteFile(pub, protocol::Ed25519PublicKeyLine(key.first<32>(), "ephemeral") + "\n", 0600); !w)
    return Fail(w.error());
  auto signed_ok =
      RunProgram({"ssh-keygen", "-q", "-s", key_path_, "-I", identity, "-n", principal, "-V", validity, pub});
  if (!signed_ok) return Fail(signed_ok.error().Wrap("sign certificate"));
  auto line = ReadFile(dir->Path() + "/key-cert.pub");
  if (!line) return Fail(line.error().Wrap("read certificate"));
  // "<type> <base64 wire encoding> <comment>"
  std::string text = FirstLine(*line);
  std::size_t sp = text.find(' ');
  if (sp == std::string::npos) return Fail(Error::New("certificate line has no key"));
  std::size_t end = text.find(' ', sp + 1);
  return Base64Decode(text.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1));
}

}  // namespace zel::devgw
