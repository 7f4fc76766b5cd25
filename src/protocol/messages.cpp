#include "protocol/messages.h"

namespace zel::protocol {

bool GatewaySignature::IsZero() const { return SignerID.empty() && Signature.empty() && SignedAt.IsZero(); }
Result<std::string> EncodeCertRequest(const CertRequestMsg&) { return Fail(Error::New("not implemented")); }
Result<CertRequestMsg> DecodeCertRequest(std::string_view) { return Fail(Error::New("not implemented")); }
Result<CertPollResponse> DecodeCertPollResponse(std::string_view) { return Fail(Error::New("not implemented")); }
Result<CertPollResponse> DecodeCertPollResponse(const json::Value&) { return Fail(Error::New("not implemented")); }
Result<std::string> EncodeCertPollResponse(const CertPollResponse&) { return Fail(Error::New("not implemented")); }

}  // namespace zel::protocol
