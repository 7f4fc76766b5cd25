/*
 * Makes, loads and saves the key that signs answers, and turns an answer record into its signed
 * text. Both signing methods hand their record and its encoder to one template, which encodes
 * twice: first without a signature, to get the text that is parsed and signed, then with it, for
 * the body returned. They work on their own copy of the answer and leave the key unchanged.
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
  ZEL_TRY_ASSIGN(auto&& key, protocol::SigningKey::Generate(key_type));
  return AnswerSigner(std::move(key));
}

Result<AnswerSigner> AnswerSigner::Load(const std::string& path) {
  ZEL_TRY_ASSIGN(auto&& pem, ReadKeyFile(path));
  auto key = protocol::SigningKey::FromPEM(pem);
  // Wiped before the result is looked at, so the PEM text is cleared from this buffer when parsing
  // fails as well.
  crypto::Wipe({reinterpret_cast<std::uint8_t*>(pem.data()), pem.size()});
  if (!key) return Fail(key.error().Wrap(path));
  return AnswerSigner(std::move(*key));
}

Result<void> AnswerSigner::Save(const std::string& path) const {
  ZEL_TRY(RefuseExisting(path));
  return key_.Save(path);
}

protocol::GatewayIdentity AnswerSigner::Identity() const {
  return {SignerID(), PublicKey(), KeyType(), std::string(kKeySource)};
}

namespace {

// Signs a record whose encoder leaves out a zero gateway_sig: the signature
// covers the answer exactly as the client will read it, so it is made over
// the encoder's own text.
template <class Answer>
Result<std::string> signEncoded(const protocol::SigningKey& key, Answer answer, const Time& now,
                                Result<std::string> (*encode)(const Answer&)) {
  // A signature left in the record would be encoded into the text and so become part of what is
  // signed.
  answer.GatewaySig = {};
  ZEL_TRY_ASSIGN_WRAP(auto text, encode(answer), "encode answer");
  ZEL_TRY_ASSIGN_WRAP(auto value, json::Parse(text), "encode answer");
  ZEL_TRY_ASSIGN_WRAP(auto sig, protocol::SignAnswer(key, value, now), "sign answer");
  answer.GatewaySig = std::move(sig);
  return encode(answer);
}

}  // namespace

Result<std::string> AnswerSigner::SignPollResponse(protocol::CertPollResponse answer, const Time& now) const {
  return signEncoded(key_, std::move(answer), now, &protocol::EncodeCertPollResponse);
}

Result<std::string> AnswerSigner::SignHostCA(protocol::HostCAAnswer answer, const Time& now) const {
  return signEncoded(key_, std::move(answer), now, &protocol::EncodeHostCAAnswer);
}

}  // namespace zel::server::keys
