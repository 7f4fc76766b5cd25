// The record decoders and RFC 3339 times: no crash on any input; a poll
// answer that decodes writes and decodes back to the same fields; a time
// that parses formats and parses back to the same instant and offset.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/time.h"
#include "protocol/messages.h"
#include "protocol/records.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "records_fuzz: %s\n", what);
    std::abort();
  }
}

bool SameSig(const zel::protocol::GatewaySignature& a, const zel::protocol::GatewaySignature& b) {
  if (a.IsZero() && b.IsZero()) return true;
  return a.SignerID == b.SignerID && a.Signature == b.Signature && a.SignedAt.Equal(b.SignedAt) &&
         a.KeyType == b.KeyType && a.Source == b.Source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zel::protocol::DecodeGatewayIdentity(text);
  (void)zel::protocol::DecodeErrorBody(text);
  (void)zel::protocol::DecodeServerList(text);
  (void)zel::protocol::DecodeMinVersionBody(text);
  (void)zel::protocol::DecodeHealthAnswer(text);
  (void)zel::protocol::DecodeEnrollRequest(text);
  (void)zel::protocol::DecodeEnrollAnswer(text);
  (void)zel::protocol::DecodeCertRequest(text);

  if (auto r = zel::protocol::DecodeCertPollResponse(text)) {
    auto written = zel::protocol::EncodeCertPollResponse(*r);
    Check(written.has_value(), "decoded poll answer cannot be written");
    auto back = zel::protocol::DecodeCertPollResponse(*written);
    Check(back.has_value(), "written poll answer does not decode");
    Check(back->Type == r->Type && back->RequestID == r->RequestID && back->Status == r->Status &&
              back->Certificate == r->Certificate && back->ExpiresAt.Equal(r->ExpiresAt) &&
              back->Message == r->Message && SameSig(back->GatewaySig, r->GatewaySig),
          "poll answer changed on the way round");
  }

  if (auto t = zel::ParseRFC3339(text)) {
    std::string formatted = zel::FormatRFC3339(*t);
    auto back = zel::ParseRFC3339(formatted);
    Check(back.has_value(), "formatted time does not parse");
    Check(back->Equal(*t) && back->Offset() == t->Offset(), "time changed on the way round");
  }
  return 0;
}
