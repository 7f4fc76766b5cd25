#pragma once
// The development Gateway's SSH certificate authority: an Ed25519 CA key in
// an OpenSSH private-key file, and real OpenSSH user certificates signed with
// it by the same certificate code as zel-gateway's (protocol/ssh_cert.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"

namespace zel::devgw {

class SshCA {
 public:
  // Uses the unencrypted OpenSSH Ed25519 private key at key_path, creating it
  // there (0600, with a .pub beside it) first when the file does not exist;
  // an empty path keeps a new key in memory only.
  static Result<SshCA> Open(const std::string& key_path);

  // "ssh-ed25519 AAAA... zel-devgw-ca": the line for TrustedUserCAKeys.
  const std::string& PublicKeyLine() const { return public_line_; }

  // A user certificate for the raw 32-byte Ed25519 key, valid for the one
  // principal from a minute ago for `validity`, with the given key identity
  // and a random serial, granting the extensions (empty: the default pair,
  // a terminal and port forwarding). Returns the certificate in its OpenSSH
  // wire encoding.
  Result<Bytes> Issue(std::span<const std::uint8_t> ed25519_public_key, const std::string& principal,
                      const std::string& identity, std::chrono::seconds validity,
                      const std::vector<std::string>& extensions = {}) const;

 private:
  std::shared_ptr<crypto::Ed25519KeyPair> key_;  // shared by copies; wiped when the last goes
  std::string public_line_;
};

}  // namespace zel::devgw
