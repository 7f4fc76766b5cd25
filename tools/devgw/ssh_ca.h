#pragma once
// The development Gateway's SSH certificate authority: an Ed25519 CA key and
// ssh-keygen, which signs real OpenSSH user certificates with it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"

namespace zel::devgw {

class SshCA {
 public:
  // Uses the OpenSSH private key at key_path, creating it there first when
  // the file does not exist; an empty path makes a key in a private
  // temporary directory that goes away with this object.
  static Result<SshCA> Open(const std::string& key_path);

  // "ssh-ed25519 AAAA... zel-devgw-ca": the line for TrustedUserCAKeys.
  const std::string& PublicKeyLine() const { return public_line_; }

  // A user certificate for the raw 32-byte Ed25519 key, valid for the one
  // principal, with the given key identity and ssh-keygen validity ("+5m").
  // Returns the certificate in its OpenSSH wire encoding. The principal must
  // already be checked (a comma would name several).
  Result<Bytes> Issue(std::span<const std::uint8_t> ed25519_public_key, const std::string& principal,
                      const std::string& identity, const std::string& validity) const;

 private:
  std::shared_ptr<TempDir> dir_;  // when the key is temporary
  std::string key_path_;
  std::string public_line_;
};

}  // namespace zel::devgw
