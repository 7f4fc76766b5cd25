/*
 * Loads or creates an Ed25519 CA key and signs SSH user certificates with it. Open comes first: it
 * fills the key pair and the public line, and Issue afterwards only reads the pair. Issue gathers
 * the subject key, serial, principal, extensions and validity into one spec and has it signed
 * through a callback. Buffers holding the private key's text are wiped before the result of
 * parsing or writing them is checked, so failures leave none behind.
 */
#include "devgw/ssh_ca.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/fs.h"
#include "protocol/openssh_key.h"
#include "protocol/ssh_cert.h"
#include "protocol/ssh_wire.h"

namespace zel::devgw {
namespace {

// Goes into the created key files and into every public line, so a loaded key is published with
// this comment whatever its own file says.
constexpr std::string_view kComment = "zel-devgw-ca";

}  // namespace

Result<SshCA> SshCA::Open(const std::string& key_path) {
  SshCA ca;
  ca.key_ = std::make_shared<crypto::Ed25519KeyPair>();
  struct stat st {};
  if (!key_path.empty() && ::stat(key_path.c_str(), &st) == 0) {
    ZEL_TRY_ASSIGN_WRAP(auto&& text, ReadFile(key_path), "read CA key");
    auto parsed = protocol::parsePrivateKey(text);
    crypto::Wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!parsed) return Fail(parsed.error().Wrap("CA key " + key_path));
    // An empty kind stands for Ed25519 here; any other key type is named in the error.
    if (!parsed->kind.empty())
      return Fail(Errorf("CA key %s: want an Ed25519 key, not %s", key_path.c_str(), parsed->kind.c_str()));
    ca.key_->private_key = parsed->ed25519;
    // An Ed25519 private key in OpenSSH form is 64 bytes, the 32-byte seed followed by the public
    // key, so the public half is copied from offset 32.
    std::copy(parsed->ed25519.begin() + 32, parsed->ed25519.end(), ca.key_->public_key.begin());
  } else {
    ZEL_TRY_ASSIGN_WRAP(auto&& made, crypto::GenerateEd25519(), "create CA key");
    ca.key_->private_key = made.private_key;
    ca.key_->public_key = made.public_key;
    if (!key_path.empty()) {
      ZEL_TRY_ASSIGN_WRAP(auto&& text, protocol::marshalEd25519PrivateKey(ca.key_->private_key, kComment),
                          "create CA key");
      auto w = WriteFile(key_path, text, 0600);
      crypto::Wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
      if (!w) return Fail(w.error().Wrap("save CA key"));
      // Written only on creation; when a key is loaded, its .pub file is left untouched.
      if (auto p =
              WriteFile(key_path + ".pub", protocol::Ed25519PublicKeyLine(ca.key_->public_key, kComment) + "\n", 0644);
          !p)
        return Fail(p.error().Wrap("save CA public key"));
    }
  }
  ca.public_line_ = protocol::Ed25519PublicKeyLine(ca.key_->public_key, kComment);
  return ca;
}

Result<Bytes> SshCA::Issue(std::span<const std::uint8_t> key, const std::string& principal, const std::string& identity,
                           std::chrono::seconds validity, const std::vector<std::string>& extensions) const {
  // Must precede first<32>(), which is undefined on a shorter span.
  if (key.size() != 32) return Fail(Errorf("ephemeral key is %zu bytes, want 32", key.size()));
  protocol::CertSpec spec;
  spec.subject_key = protocol::Ed25519PublicKeyBlob(key.first<32>());
  std::array<std::uint8_t, 8> serial{};
  do {
    ZEL_TRY(crypto::RandomBytes(serial));
    spec.serial = 0;
    // Reads the bytes as a big-endian number: six zero bytes followed by 1 and 2 give 1 * 256 + 2
    // = 258. Zero is drawn again, as it is the serial ssh-keygen writes when none is given.
    for (std::uint8_t b : serial) spec.serial = spec.serial << 8 | b;
  } while (spec.serial == 0);
  spec.key_id = identity;
  spec.principals = {principal};
  // As ssh-keygen issued them before: a terminal and port forwarding (zel connect -L).
  spec.extensions = {"permit-port-forwarding", "permit-pty"};
  // A given list replaces the pair rather than adding to it: {"permit-pty"} alone grants no port
  // forwarding.
  if (!extensions.empty()) spec.extensions = extensions;
  const Time now = Time::Now().ToUTC();
  // Both ends of the window come from the same clock reading.
  auto window = protocol::ValidityFrom(now, validity);
  spec.valid_after = window.after;
  spec.valid_before = window.before;
  // The certificate code receives only the public key; the private key is used inside the
  // callback.
  ZEL_TRY_ASSIGN_WRAP(auto cert,
                      protocol::SignCertificate(protocol::CertType::kUser, spec, key_->public_key,
                                                [this](std::span<const std::uint8_t> m) {
                                                  return crypto::Ed25519Sign(key_->private_key, m);
                                                }),
                      "sign certificate");
  return std::move(cert.blob);
}

}  // namespace zel::devgw
