// Passkey answers as a browser would pass them to zel-gateway: no input
// crashes the verifier or makes it read past its limits, and what it
// accepts holds up. The first byte picks the part that comes from the
// input; the others are those of a published ceremony (W3C Web
// Authentication Level 3 test vectors, "ES256 Credential with No
// Attestation"), so that mutations of the seeds reach the deep checks.
//   0: the attestation object   1: the registration's client data
//   2: the assertion's authenticator data   3: the stored COSE key

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/webauthn/webauthn.h"

namespace {

using zel::Bytes;
namespace webauthn = zel::server::webauthn;

Bytes Hex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

struct Vector {
  webauthn::RelyingParty rp{"example.org", {"https://example.org"}};
  // The vector's client data without its extraData member (not signed at a
  // registration with attestation "none").
  Bytes reg_challenge = Hex("00c30fb78531c464d2b6771dab8d7b603c01162f2fa486bea70f283ae556e130");
  Bytes reg_client_data = Hex(
      "7b2274797065223a22776562617574686e2e637265617465222c226368616c6c656e6765223a22414d4d507434557878475453746e6364"
      "7134313759447742466938767049612d7077386f4f755657345441222c226f726967696e223a2268747470733a2f2f6578616d706c652e"
      "6f7267222c2263726f73734f726967696e223a66616c73657d");
  Bytes attestation_object = Hex(
      "a363666d74646e6f6e656761747453746d74a068617574684461746158a4bfabc37432958b063360d3ad6461c9c4735ae7f8edd46592a5"
      "e0f01452b2e4b559000000008446ccb9ab1db374750b2367ff6f3a1f0020f91f391db4c9b2fde0ea70189cba3fb63f579ba6122b33ad94"
      "ff3ec330084be4a5010203262001215820afefa16f97ca9b2d23eb86ccb64098d20db90856062eb249c33a9b672f26df61225820930a56"
      "b87a2fca66334b03458abf879717c12cc68ed73290af2e2664796b9220");
  Bytes credential_id = Hex("f91f391db4c9b2fde0ea70189cba3fb63f579ba6122b33ad94ff3ec330084be4");
  Bytes cose_key = Hex(
      "a5010203262001215820afefa16f97ca9b2d23eb86ccb64098d20db90856062eb249c33a9b672f26df61225820930a56b87a2fca66334b"
      "03458abf879717c12cc68ed73290af2e2664796b9220");
  Bytes get_challenge = Hex("39c0e7521417ba54d43e8dc95174f423dee9bf3cd804ff6d65c857c9abf4d408");
  Bytes auth_data = Hex("bfabc37432958b063360d3ad6461c9c4735ae7f8edd46592a5e0f01452b2e4b51900000000");
  Bytes get_client_data = Hex(
      "7b2274797065223a22776562617574686e2e676574222c226368616c6c656e6765223a224f63446e55685158756c5455506f334a555854"
      "3049393770767a7a59425039745a63685879617630314167222c226f726967696e223a2268747470733a2f2f6578616d706c652e6f7267"
      "222c2263726f73734f726967696e223a66616c73657d");
  Bytes signature = Hex(
      "3046022100f50a4e2e4409249c4a853ba361282f09841df4dd4547a13a87780218deffcd380221008480ac0f0b93538174f575bf11a1dd"
      "5d78c6e486013f937295ea13653e331e87");
};

const Vector& V() {
  static const Vector v;
  return v;
}

// A registration that passed must give a credential an assertion can use.
void CheckRegistered(const zel::Result<webauthn::Credential>& c) {
  if (!c) {
    if (!c.error().Is(webauthn::ErrRefused)) std::abort();
    return;
  }
  if (c->id.empty() || c->id.size() > webauthn::kMaxCredentialId) std::abort();
  if (c->algorithm != webauthn::kES256 && c->algorithm != webauthn::kEdDSA) std::abort();
  webauthn::Assertion probe{c->id, V().get_client_data, V().auth_data, V().signature, {}};
  auto r = webauthn::VerifyAssertion(V().rp, *c, probe, V().get_challenge, false);
  // The stored key must load again: only the signature (or counter) may fail.
  if (r) return;
  const auto* refused = r.error().As<webauthn::RefusedError>();
  if (refused == nullptr || refused->check == webauthn::Check::kKey) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes in(data + 1, data + size);
  const Vector& v = V();
  webauthn::Credential stored{v.credential_id, v.cose_key, webauthn::kES256, 0, false};
  webauthn::Assertion assertion{v.credential_id, v.get_client_data, v.auth_data, v.signature, {}};
  switch (data[0] % 4) {
    case 0:
      CheckRegistered(webauthn::VerifyRegistration(v.rp, {v.reg_client_data, in}, v.reg_challenge, false));
      break;
    case 1:
      CheckRegistered(webauthn::VerifyRegistration(v.rp, {in, v.attestation_object}, v.reg_challenge, false));
      break;
    case 2: {
      // The signature covers the authenticator data: only the signed one passes.
      assertion.authenticator_data = in;
      auto r = webauthn::VerifyAssertion(v.rp, stored, assertion, v.get_challenge, false);
      if (r && in != v.auth_data) std::abort();
      break;
    }
    default: {
      stored.public_key = in;
      (void)webauthn::VerifyAssertion(v.rp, stored, assertion, v.get_challenge, false);
      stored.algorithm = webauthn::kEdDSA;
      (void)webauthn::VerifyAssertion(v.rp, stored, assertion, v.get_challenge, false);
      break;
    }
  }
  return 0;
}
