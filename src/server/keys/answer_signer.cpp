/*
 * Wraps one signing key and turns poll answers into signed JSON text. The key is either generated
 * or read through ReadKeyFile, and the constructor is reached only once that has succeeded.
 * Signing encodes the answer, parses that text, signs the parsed value and encodes again with the
 * signature in place.
 */
#include "server/keys/answer_signer.h"

#include "base/crypto.h"
#include "json/reader.h"
#include "server/keys/key_file.h"

namespace zel::server::keys {
namespace {

constexpr std::string_view kKeySource = "software";

}  // namespace

Result<AnswerSigner> AnswerSigner::Generate(std::string_view key_type) {
  auto key = protocol::SigningKey::Generate(key_type);
  if (!key) return Fail(key.error());
  return AnswerSigner(std::move(*key));
}

Result<AnswerSigner> AnswerSigner::Load(const std::string& path) {
  auto pem = ReadKeyFile(path);
  if (!pem) return Fail(pem.error());
  auto key = protocol::SigningKey::FromPEM(*pem);
  // Wiped before the result is checked, so the PEM text is cleared whether or not it parsed.
  crypto::Wipe({reinterpret_cast<std::uint8_t*>(pem->data()), pem->size()});
  if (!key) return Fail(key.error().Wrap(path));
  return AnswerSigner(std::move(*key));
}

Result<void> AnswerSigner::Save(const std::string& path) const {
  if (auto r = RefuseExisting(path); !r) return r;
  return key_.Save(path);
}

protocol::GatewayIdentity AnswerSigner::Identity() const {
  return {SignerID(), PublicKey(), KeyType(), std::string(kKeySource)};
}

Result<std::string> AnswerSigner::SignPollResponse(protocol::CertPollResponse answer, const Time& now) const {
  // The signature covers the answer exactly as the client will read it, so
  // it is made over the encoder's own text.
  answer.GatewaySig = {};
  // An encoding without the signature, used only as input for signing; `answer` is a by-value
  // copy, so clearing its field leaves the caller's untouched.
  auto text = protocol::EncodeCertPollResponse(answer);
  if (!text) return Fail(text.error().Wrap("encode answer"));
  auto value = json::Parse(*text);
  if (!value) return Fail(value.error().Wrap("encode answer"));
  auto sig = protocol::SignAnswer(key_, *value, now);
  if (!sig) return Fail(sig.error().Wrap("sign answer"));
  answer.GatewaySig = std::move(*sig);
  // Encoded a second time, now with the signature; the other fields must stay as they were signed.
  return protocol::EncodeCertPollResponse(answer);
}

}  // namespace zel::server::keys
