#pragma once
// The Gateway's answer-signing key: Ed25519 (the default) or ECDSA P-256,
// kept in a PEM file of mode 0600 (see key_file.h for what loading refuses).
// Every poll answer is signed with it over its canonical text; clients learn
// the public half from the identity endpoint. Immutable once made; safe to
// share between threads.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "protocol/messages.h"
#include "protocol/records.h"
#include "protocol/signature.h"

namespace zel::server::keys {

class AnswerSigner {
 public:
  // key_type: "ed25519" or "p256".
  static Result<AnswerSigner> Generate(std::string_view key_type);
  static Result<AnswerSigner> Load(const std::string& path);
  // Writes the key file (0600); never replaces an existing file.
  Result<void> Save(const std::string& path) const;

  const protocol::SigningKey& Key() const { return key_; }
  // "ed25519" or "p256".
  const std::string& KeyType() const { return key_.Type(); }
  // The published public key: 32 raw bytes or a 33-byte compressed point.
  const Bytes& PublicKey() const { return key_.PublicKey(); }
  // The signer ID: lower-case hex SHA-256 of PublicKey().
  const std::string& SignerID() const { return key_.KeyID(); }
  // The record the identity endpoint publishes: signer ID, public key, key
  // type and where the key is kept ("software").
  protocol::GatewayIdentity Identity() const;

  // The body of a poll answer: `answer` (its own gateway_sig ignored) with
  // "gateway_sig" signed over the rest at `now`.
  Result<std::string> SignPollResponse(protocol::CertPollResponse answer, const Time& now) const;
  // The body of the host CA answer, signed the same way.
  Result<std::string> SignHostCA(protocol::HostCAAnswer answer, const Time& now) const;

 private:
  explicit AnswerSigner(protocol::SigningKey key) : key_(std::move(key)) {}
  protocol::SigningKey key_;
};

}  // namespace zel::server::keys
