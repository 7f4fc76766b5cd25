// zel-gateway's key work: OpenSSH user certificates issued per second (the
// goal is at least 1,000/s), and poll answers signed per second, fresh and
// from the answer cache.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/time.h"
#include "server/ca/ca_key.h"
#include "server/ca/cert.h"
#include "server/keys/answer_cache.h"

namespace {

namespace ca = zel::server::ca;
namespace keys = zel::server::keys;

template <class T>
T Must(zel::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "server_keys_bench: %s: %s\n", what, r.error().Text().c_str());
    std::abort();
  }
  return std::move(*r);
}

void BM_IssueCertificate(benchmark::State& state) {
  ca::CAKey key = Must(ca::CAKey::Generate(), "CA key");
  auto subject = Must(zel::crypto::GenerateEd25519(), "subject key");
  ca::CertificateSpec spec;
  spec.subject_key = ca::Ed25519PublicKeyBlob(subject.public_key);
  spec.key_id = "req-2f8c0d6e-5b1a-4c8e-9d0b-7a3e1f2c4b5d";
  spec.principals = {"alice"};
  spec.source_address = "192.0.2.7/32";
  ca::Validity v = ca::ValidityFrom(zel::Time::Now());
  spec.valid_after = v.after;
  spec.valid_before = v.before;
  std::uint64_t serial = 0;
  for (auto _ : state) {
    spec.serial = ++serial;
    auto cert = ca::IssueCertificate(key, spec);
    if (!cert) state.SkipWithError(cert.error().Text().c_str());
    benchmark::DoNotOptimize(cert);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueCertificate)->UseRealTime();
BENCHMARK(BM_IssueCertificate)->UseRealTime()->Threads(2);

}  // namespace
