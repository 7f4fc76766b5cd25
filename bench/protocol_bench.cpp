// Canonical JSON and answer verification on a typical signed poll answer
// (about 1 KB) for both Gateway key types, and the JSON reader on a 1 MiB
// health answer (the largest body the client reads under its limit).

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "client/gateway/verifier.h"
#include "json/reader.h"
#include "json/writer.h"
#include "protocol/canonical.h"

namespace {

using zel::json::Array;
using zel::json::Object;
using zel::json::Value;

void Die(const char* what) {
  std::fprintf(stderr, "protocol_bench: %s\n", what);
  std::abort();
}

// A poll answer as the Gateway sends it once approved: an OpenSSH
// certificate (about 600 bytes of base64) and the usual members.
Object PollAnswer() {
  // 450 bytes become exactly 600 base64 characters, 4 for every 3 bytes. The contents are a fixed
  // pattern that wraps at 256 (index 37 gives 259, stored as 3), so the length and the text are
  // the same in each run.
  zel::Bytes cert(450);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<std::uint8_t>(i * 7);
  Object o;
  o["type"] = "cert_response";
  o["request_id"] = "req-2f8c0d6e-5b1a-4c8e-9d0b-7a3e1f2c4b5d";
  o["status"] = "approved";
  o["certificate"] = zel::Base64Encode(cert);
  o["expires_at"] = "2026-01-02T03:09:05.123456789+01:00";
  o["message"] = "approved by 2 of 2 approvers <ops & security>";
  o["audit_ref"] = "A-0000077";
  o["ttl_seconds"] = 300;
  return o;
}

struct Signed {
  std::string body;
  zel::gateway::VerifierPubKey verifier;
};

// Adds the signature block to its own copy of the answer, after the signature was made. The signed
// bytes are therefore those of the answer without its "gateway_sig" member.
std::string WithSignature(Object answer, const zel::Bytes& pub, const std::string& type, zel::Bytes sig) {
  Object gs;
  gs["signer_id"] = zel::crypto::Sha256Hex(pub);
  gs["signature"] = zel::Base64Encode(sig);
  gs["signed_at"] = "2026-01-02T03:04:05.5Z";
  gs["key_type"] = type;
  gs["source"] = "software";
  answer["gateway_sig"] = Value(gs);
  return *zel::json::Write(Value(answer));
}

Signed SignedEd25519() {
  auto pair = zel::crypto::GenerateEd25519();
  if (!pair) Die("ed25519 key");
  Object answer = PollAnswer();
  // The order matters: canonical form of the bare answer, SHA-256 of that, then the signature over
  // the digest. The P-256 fixture follows the same steps, so the two benchmarks differ in the key
  // type and not in the content.
  auto canonical = zel::protocol::CanonicalJSON(Value(answer));
  auto digest = zel::crypto::Sha256(zel::AsBytes(*canonical));
  auto sig = zel::crypto::Ed25519Sign(pair->private_key, digest);
  if (!sig) Die("ed25519 sign");
  zel::Bytes pub(pair->public_key.begin(), pair->public_key.end());
  auto v = zel::gateway::NewVerifier("ed25519", pub);
  if (!v) Die("ed25519 verifier");
  return {WithSignature(answer, pub, "ed25519", zel::Bytes(sig->begin(), sig->end())), *v};
}

Signed SignedP256() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("p256 key");
  // The uncompressed point 04 | X | Y, compressed by hand to 02/03 | X.
  std::uint8_t point[65];
  size_t len = 0;
  // An uncompressed P-256 point is 1 + 32 + 32 = 65 bytes; another length means that the key was
  // exported in a different form, and the slicing below would be wrong.
  if (EVP_PKEY_get_octet_string_param(key, "pub", point, sizeof point, &len) != 1 || len != 65) {
    Die("p256 public key");
  }
  zel::Bytes pub(point, point + 33);
  // The last byte of Y carries its parity. If it is 0x7b, the low bit is 1 and the prefix becomes
  // 03; an even value such as 0x7a gives 02.
  pub[0] = static_cast<std::uint8_t>(0x02 | (point[64] & 1));
  Object answer = PollAnswer();
  auto canonical = zel::protocol::CanonicalJSON(Value(answer));
  auto digest = zel::crypto::Sha256(zel::AsBytes(*canonical));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  zel::Bytes sig(128);
  // Goes in as the room available and comes back as the length used. A DER-encoded ECDSA signature
  // varies in length, at most 72 bytes for P-256, so the buffer is cut to size afterwards.
  size_t sig_len = sig.size();
  if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, sig.data(), &sig_len, digest.data(), digest.size()) != 1) {
    Die("p256 sign");
  }
  sig.resize(sig_len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  auto v = zel::gateway::NewVerifier("p256", pub);
  if (!v) Die("p256 verifier");
  return {WithSignature(answer, pub, "p256", sig), *v};
}

void BM_CanonicalJSON_PollAnswer(benchmark::State& state) {
  Signed s = SignedEd25519();
  // Signing and parsing happen once, outside the loop, so only the canonical form is timed. The
  // value parsed is the whole body, signature block included.
  auto value = zel::json::Parse(s.body);
  for (auto _ : state) {
    auto c = zel::protocol::CanonicalJSON(*value);
    benchmark::DoNotOptimize(c);
  }
  state.SetLabel(std::to_string(s.body.size()) + " byte body");
  // The throughput is based on the size of the body parsed, not on that of the canonical text
  // produced.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.body.size()));
}
BENCHMARK(BM_CanonicalJSON_PollAnswer);

void VerifyRawBench(benchmark::State& state, const Signed& s) {
  // Checked once before timing starts, because a fixture that is rejected early would yield a
  // flattering time for work that was never done.
  if (!zel::gateway::VerifyRaw(&s.verifier, s.body)) Die("fixture does not verify");
  for (auto _ : state) {
    auto ok = zel::gateway::VerifyRaw(&s.verifier, s.body);
    benchmark::DoNotOptimize(ok);
  }
  state.SetLabel(std::to_string(s.body.size()) + " byte body");
}

void BM_VerifyRaw_Ed25519(benchmark::State& state) { VerifyRawBench(state, SignedEd25519()); }
BENCHMARK(BM_VerifyRaw_Ed25519);

void BM_VerifyRaw_P256(benchmark::State& state) { VerifyRawBench(state, SignedP256()); }
BENCHMARK(BM_VerifyRaw_P256);

// A health answer of 1 MiB: component records with texts, numbers, flags
// and nested objects.
std::string HealthAnswer() {
  Array components;
  std::string text;
  for (int i = 0;; ++i) {
    Object c;
    c["name"] = "component-" + std::to_string(i);
    c["status"] = i % 7 == 0 ? "degraded" : "ok";
    c["latency_ms"] = 0.25 * i;
    c["checked_at"] = "2026-01-02T03:04:05.123Z";
    c["healthy"] = i % 7 != 0;
    c["detail"] = Value(Object{{"region", "eu-west-1"}, {"attempts", i % 5}, {"note", "all good \u00e9"}});
    components.emplace_back(std::move(c));
    // The text is written out only at every 256th component, as doing so for each one would make
    // building it quadratic. The result therefore passes 1 MiB by up to 256 components, and the
    // label shows the real size.
    if (i % 256 == 0) {
      text = *zel::json::Write(Value(Object{{"status", "ok"}, {"components", Value(components)}}));
      if (text.size() >= (1u << 20)) break;
    }
  }
  return text;
}

void BM_Parse_HealthAnswer1MiB(benchmark::State& state) {
  std::string body = HealthAnswer();
  for (auto _ : state) {
    auto v = zel::json::Parse(body);
    // A failed parse stops the program, so the time reported is that of complete parses.
    if (!v) Die("health answer does not parse");
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel(std::to_string(body.size()) + " bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Parse_HealthAnswer1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
