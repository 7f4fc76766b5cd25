// zel-gateway's key work: OpenSSH user certificates issued per second (the
// goal is at least 1,000/s), and poll answers signed per second, fresh and
// from the answer cache.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/time.h"
#include "protocol/ssh_wire.h"
#include "server/ca/ca_key.h"
#include "server/ca/cert.h"
#include "server/keys/answer_cache.h"
#include "server/keys/answer_signer.h"

namespace {

namespace ca = zel::server::ca;
namespace keys = zel::server::keys;

// Unwraps a set-up result or ends the run: without its key a benchmark has nothing to measure, so
// the error is printed and the process aborts. Taking the result by value lets its content be
// moved out.
template <class T>
T Must(zel::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "server_keys_bench: %s: %s\n", what, r.error().Text().c_str());
    std::abort();
  }
  return std::move(*r);
}

void BM_IssueCertificate(benchmark::State& state) {
  // Keys and the constant certificate fields are made before the loop, so the timing covers
  // issuing alone.
  ca::CAKey key = Must(ca::CAKey::Generate(), "CA key");
  auto subject = Must(zel::crypto::GenerateEd25519(), "subject key");
  ca::CertSpec spec;
  spec.subject_key = zel::protocol::Ed25519PublicKeyBlob(subject.public_key);
  spec.key_id = "req-2f8c0d6e-5b1a-4c8e-9d0b-7a3e1f2c4b5d";
  spec.principals = {"alice"};
  spec.source_address = "192.0.2.7/32";
  ca::Validity v = ca::ValidityFrom(zel::Time::Now());
  spec.valid_after = v.after;
  spec.valid_before = v.before;
  // Local to the call, and so to each thread: with two threads both count 1, 2, 3 under a CA key
  // of their own, sharing neither.
  std::uint64_t serial = 0;
  for (auto _ : state) {
    spec.serial = ++serial;
    auto cert = ca::IssueCertificate(key, ca::CertType::kUser, spec);
    if (!cert) state.SkipWithError(cert.error().Text().c_str());
    benchmark::DoNotOptimize(cert);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueCertificate)->UseRealTime();
// Rates are taken from wall-clock time, so this run shows how far a second thread raises total
// throughput.
BENCHMARK(BM_IssueCertificate)->UseRealTime()->Threads(2);

zel::protocol::CertPollResponse PollAnswer() {
  zel::protocol::CertPollResponse r;
  r.Type = "cert_response";
  r.RequestID = "req-2f8c0d6e-5b1a-4c8e-9d0b-7a3e1f2c4b5d";
  r.Status = "approved";
  r.Certificate.resize(450);  // about the size of an Ed25519 certificate
  // The cast keeps the low eight bits: index 36 gives 252, index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < r.Certificate.size(); ++i) r.Certificate[i] = static_cast<std::uint8_t>(i * 7);
  r.ExpiresAt = zel::Time::Now().Add(std::chrono::minutes(5));
  return r;
}

// A fresh signature for every answer: what a poll of a changed request costs.
void BM_SignPollAnswer(benchmark::State& state, const char* key_type) {
  keys::AnswerSigner signer = Must(keys::AnswerSigner::Generate(key_type), "signing key");
  zel::protocol::CertPollResponse answer = PollAnswer();
  for (auto _ : state) {
    auto body = signer.SignPollResponse(answer, zel::Time::Now());
    if (!body) state.SkipWithError(body.error().Text().c_str());
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SignPollAnswer, ed25519, "ed25519")->UseRealTime();
BENCHMARK_CAPTURE(BM_SignPollAnswer, p256, "p256")->UseRealTime();

// Polls of unchanged requests: answers come from the cache.
void BM_CachedPollAnswer(benchmark::State& state) {
  // Static, so the threads of a run share one cache and its content outlives a single call; the
  // signer below is made anew by each thread.
  static keys::AnswerCache cache(4096);
  keys::AnswerSigner signer = Must(keys::AnswerSigner::Generate("ed25519"), "signing key");
  zel::protocol::CertPollResponse answer = PollAnswer();
  int i = 0;
  for (auto _ : state) {
    // Ids cycle from req-0 to req-999, and the 1001st poll asks for req-0 again. Each thread
    // starts at 0, so two threads ask for the same ids.
    std::string id = "req-" + std::to_string(i++ % 1000);
    auto body = cache.Get(id, 1, [&] { return signer.SignPollResponse(answer, zel::Time::Now()); });
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedPollAnswer)->UseRealTime()->Threads(1)->Threads(2);

}  // namespace
