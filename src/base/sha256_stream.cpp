/*
 * Computes SHA-256 incrementally over one OpenSSL digest context. The constructor starts the
 * context, Update feeds it, and Finish reads the digest and starts it again, so one object can
 * hash several inputs in turn.
 */
#include "base/sha256_stream.h"

#include <openssl/evp.h>

#include "base/check.h"
#include "base/openssl.h"

namespace zel::crypto {

struct Sha256Stream::State {
  MdCtxPtr ctx{ossl().EVP_MD_CTX_new()};
};

namespace {

void Start(EVP_MD_CTX* ctx) {
  // Only allocation failure makes this fail; there is no sane way on then.
  ZEL_CHECK_MSG(ctx != nullptr && ossl().EVP_DigestInit_ex(ctx, ossl().EVP_sha256(), nullptr) == 1,
                "SHA-256 context (out of memory?)");
}

}  // namespace

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { Start(state_->ctx.get()); }

// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from stream
// holds no state and may only be assigned to or destroyed.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::Update(std::string_view data) {
  if (!data.empty()) ossl().EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

Sha256Digest Sha256Stream::Finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  ossl().EVP_DigestFinal_ex(state_->ctx.get(), d.data(), &len);
  // A finalized context takes no more data until it is initialized again.
  Start(state_->ctx.get());
  return d;
}

std::string Sha256Stream::FinishHex() { return HexEncode(Finish()); }

}  // namespace zel::crypto
